// Management requests (class 'M'): the administrator's operations.
//
// KillServer ('K') halts the requesting connection and stops the server.
// While an administrator password is set, only an authorised connection may
// do so; an unauthorised KillServer gets no reply at all and the connection
// goes on. The other management operations are not served yet: like an
// unknown type they get no reply and end the connection.
//
// serverProcessMgmtPacket returns null or an error text that ends the
// connection after the reply (static or interned; never freed by callers).
// The request packet stays the caller's. Threads: the server's main thread.
#ifndef VORDA_SERVER_SERVERMGMT_H
#define VORDA_SERVER_SERVERMGMT_H

namespace VordadProtocol {

struct dbp_packet;
class Process;

const char* serverProcessMgmtPacket(dbp_packet* packet, Process* connection);

}  // namespace VordadProtocol

#endif
