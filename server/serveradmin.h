// Admin requests (class 'A'): connect and reconnect, disconnect, the
// handshake response, stored and per-connection options, messages between
// users, the notification settings, web-access session lists, and the
// requests that server security answers (Login, directory-user signing and
// saving).
//
// serverProcessAdminPacket returns null, or an error text that makes the
// main loop end the connection after whatever reply was sent. Ordinary
// failures (an option operation's text, "No such option", a message that
// could not be delivered, "Login failed", a security refusal) go out as
// failure replies and the connection goes on. The request packet stays the
// caller's. Returned texts are static or interned; callers never free them.
//
// Threads: the server's main thread only.
#ifndef VORDA_SERVER_SERVERADMIN_H
#define VORDA_SERVER_SERVERADMIN_H

namespace VordadProtocol {

struct dbp_packet;
class Process;

// The connection-id counter; every successful connect takes counter + 1.
extern int lConnId;

// Sets the counter to the current time (seconds) and returns it.
int initializeConnId();

const char* serverProcessAdminPacket(dbp_packet* packet, Process* connection);

// A failure reply carrying the text, addressed to the same request as
// `reply` (its reply class and type); `reply` is destroyed. Null when the
// failure reply cannot be made.
dbp_packet* serverBadPacket(dbp_packet* reply, const char* text);

}  // namespace VordadProtocol

#endif
