// Cache requests.
#include "server/servercache.h"

#include "database/DataChangeNotifications.h"
#include "database/DatabaseCache.h"
#include "database/protocol.h"
#include "general/strings.h"
#include "server/protoper.h"
#include "server/vordad.h"

namespace VordadProtocol {

namespace {

// Validates a cache request, then abandons the connection's top cache level or commits it and
// publishes an optional notification text. A commit that must wait for locks returns without a
// reply, and the same request later runs through here again. The deferral carries the notification
// text across those runs.
const char ProtocolError[] = "database protocol error";
const char ArgumentError[] = "protocol argument error";

// Close: the commit itself, its answer and its notification.
const char* closeCache(dbp_packet* request, Process* c, bool nested, const char* notifyText) {
    // The deferral kind marks the commit as running, so its lock waits are
    // never timed out; a run after a wait finds it set and keeps its text.
    if (c->deferralKind != DEFER_CLOSE_CACHE) {
        // The text is copied into the deferral, which holds it between runs; without a text it
        // holds null.
        SetDeferredCloseCache(c, nested ? 1 : 0,
                              notifyText ? Str_Save_Ex(nullptr, notifyText) : nullptr);
    }
    char* failure = db_close_cache_(c, nested);
    // The deferral stays set here, so the next run skips the block above and retries the commit.
    if (c->state == PROC_WAIT_LOCK) return nullptr;

    // Detached before the deferral is cleared; this function then deletes it on either outcome.
    char* text = c->deferral.commitNotifyText;
    c->deferral.commitNotifyText = nullptr;
    c->clearDeferral();
    const char* result;
    if (failure) {
        result = serverReturnPacket(nullptr, 'C', 'C', nullptr, failure, 1, c);
        Str_Delete_Ex(nullptr, failure);
    } else {
        result = serverReturnPacket(dbp_successPacket(request, 0), 'C', 'C', nullptr, nullptr, 0, c);
        // A failed commit, or a null or empty text, publishes nothing.
        if (text && *text && DataChangeNotifications::areDcnsEnabled()) publishNotification(text);
    }
    Str_Delete_Ex(nullptr, text);
    return result;
}

}  // namespace

const char* serverProcessCachePacket(dbp_packet* request, Process* c) {
    char type = request->packetType;
    if (type != 'A' && type != 'C') return serverReturnPacket(nullptr, 'C', type, ProtocolError, nullptr, 1, c);
    int nested = 0;
    const char* text = nullptr;
    // A count of 0 or 3 fails before any argument is read.
    bool ok = (request->numArgs == 1 || request->numArgs == 2) &&
              dbp_getIntegerArg(request, 0, &nested);
    if (ok && request->numArgs == 2) {
        dbp_arg* arg = dbp_getArg(request, 1);
        ok = arg && arg->kind == DBP_ARG_STRING;
        if (ok) text = arg->value.s;
    }
    if (!ok) return serverReturnPacket(nullptr, 'C', type, ArgumentError, nullptr, 1, c);
    if (type == 'C') return closeCache(request, c, nested != 0, text);
    db_abandon_cache_(c, nested != 0);
    return serverReturnPacket(dbp_successPacket(request, 0), 'C', 'A', nullptr, nullptr, 0, c);
}

}  // namespace VordadProtocol
