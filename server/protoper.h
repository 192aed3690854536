// protoper: the request dispatcher and the reply path of the server.
//
// serverProcessPacket takes every packet a connection received in order:
// it drops stale requests, answers a repeated request from the reply cache,
// enforces the connection handshake gate and hands the packet to the
// handler of its class. Handlers answer through serverReturnPacket, which
// sends the reply (or a failure reply), keeps it in the connection's reply
// cache and moves the connection into the reconnect wait when the send
// fails.
//
// Ownership: the request stays the caller's; a reply handed to
// serverReturnPacket belongs to the reply cache from then on (or is
// destroyed on the failure path). Error results follow the server's rule:
// null for success, else a static or interned text the caller never frees.
// Threads: the server's main thread only.
#pragma once

namespace VordadProtocol {

struct dbp_packet;
class Process;

// A non-null result ends the connection gracefully (the main loop shuts its
// stream down for sending).
const char* serverProcessPacket(dbp_packet* request, Process* connection);

// Sends a reply on the success path (failure 0 and a reply), or a failure
// reply carrying `error` (or, without one, `message`) for the request's
// class and type. Returns the error text on the failure path (null when only
// a message was given), null otherwise; a send failure moves the connection
// into the reconnect wait and gives null.
const char* serverReturnPacket(dbp_packet* reply, unsigned char requestClass,
                               unsigned char requestType, const char* error,
                               const char* message, unsigned failure, Process* connection);

// Puts the file data back into a cached File Stream reply before it is sent
// again; null for any other packet.
const char* restoreStreamedFileData(dbp_packet* cached, Process* connection);

// Draws a new challenge for the connection into its challenge field. When
// the connection's key text is known the challenge is drawn again until its
// response is a full 40 characters (a digest with a zero byte would shorten
// it).
void newChallenge(Process* connection);

}  // namespace VordadProtocol
