#include "server/servermgmt.h"

#include "database/dbbasics.h"
#include "database/protocol.h"
#include "server/protoper.h"
#include "server/vordad.h"

namespace VordadProtocol {

namespace {

const char kProtocolError[] = "database protocol error";
const char kResetNeeded[] = "Legacy-encryption password needs reset";

enum class Authorisation { Allowed, ResetNeeded, NotAdministrator };

// The rule every request but Authorize and Connections applies once its
// arguments were accepted.
Authorisation authorisation(const Process* c) {
    if (dbresetpsswd && c->adminAuthorisation == 2) return Authorisation::ResetNeeded;
    if (dbpasswdvalid && c->adminAuthorisation != 1) return Authorisation::NotAdministrator;
    return Authorisation::Allowed;
}

// KillServer ('K').
const char* mgmtKillServer(dbp_packet* p, Process* c) {
    if (p->numArgs != 0) return kProtocolError;
    switch (authorisation(c)) {
    case Authorisation::ResetNeeded:
        return serverReturnPacket(nullptr, p->packetClass, p->packetType, nullptr, kResetNeeded,
                                  1, c);
    case Authorisation::NotAdministrator:
        // Nothing tells an unauthorised client whether the server exists to
        // be stopped: no reply at all, and the connection goes on.
        return nullptr;
    case Authorisation::Allowed:
        break;
    }
    c->state = PROC_HALTED;
    shutdownserver = 1;
    return serverReturnPacket(dbp_successPacket(p, 0), p->packetClass, p->packetType, nullptr,
                              nullptr, 0, c);
}

}  // namespace

const char* serverProcessMgmtPacket(dbp_packet* p, Process* c) {
    if (!p || !c) return kProtocolError;
    switch (p->packetType) {
    case 'K':
        return mgmtKillServer(p, c);
    default:
        return kProtocolError;
    }
}

}  // namespace VordadProtocol
