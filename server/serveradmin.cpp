/*
 * Answers the class 'A' requests: connecting, resuming a lost connection, login, messages,
 * options, notification settings and session lists. serverProcessAdminPacket picks the work by
 * type letter, and the handlers check the argument kinds before they use the values. Answers go
 * through serverReturnPacket, which caches them, except that connect, reconnect and disconnect
 * send theirs directly. A returned text ends the connection. Connect records the id, user, host
 * and challenge against which a later Reconnect or ChallengeResponse is checked. Login and the two
 * security hooks may park the connection, and the same request then runs again.
 */
#include "server/serveradmin.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "database/DataChangeNotifications.h"
#include "database/dbbasics.h"
#include "database/protocol.h"
#include "general/ProductVersionID.h"
#include "general/VORDACrypt.h"
#include "general/crypto_defaults.h"
#include "general/debug.h"
#include "general/ipc.h"
#include "general/runtime_info.h"
#include "general/Singleton.h"
#include "general/strings.h"
#include "general/vorda_time.h"
#include "server/AppRegistration.h"
#include "server/HpgSessionsRegistry.h"
#include "server/ServerSecurityManager.h"
#include "server/protoper.h"
#include "server/vordad.h"

namespace VordadProtocol {

// The last connection id given out; adminConnect adds 1 before use, so ids rise through the run.
int lConnId = 0;

namespace {

using Debug::Logger;

const char kArgError[] = "protocol argument error";
const char kProtocolError[] = "database protocol error";
const char kReplyError[] = "protocol reply error";
const char kVersionMismatch[] =
    "Database protocol version mismatch: check that\nyour server and client are the same "
    "version.";
const char kExcludedVersion[] =
    "The database is configured to exclude connections from this client version.";
const char kCardAuthentication[] =
    "Card authentication is enabled on the server.\nTo connect to the server, you must upgrade "
    "your client to version 9.3 or later.";
const char kOSUserAuthentication[] =
    "OS user authentication is enabled on the server.\nTo connect to the server, you must "
    "upgrade your client to version 9.3 or later.";
const char kConversionInProgress[] = "Connection refused: Database conversion in progress.";
const char kTooManyConnections[] = "Connection refused: Maximum number of connections reached.";
const char kReconnectFailed[] = "Attempt to reconnect failed: Connection timed out.";
const char kLoginFailed[] = "Login failed";

Logger& logger() { return Logger::getLogger(); }

// True when the packet's first arguments have the kinds that `kinds` lists.
bool kindsMatch(const dbp_packet* p, const char* kinds) {
    // Further arguments after the listed kinds are accepted here. adminReconnect relies on that
    // for its eighth argument; argsAre adds the exact count.
    const dbp_arg* a = p->firstArg;
    for (; *kinds; ++kinds, a = a->next)
        if (!a || a->kind != *kinds) return false;
    return true;
}

// True when the packet declares exactly the arguments whose kind letters
// `kinds` lists, in order.
bool argsAre(const dbp_packet* p, const char* kinds) {
    return p->numArgs == strlen(kinds) && kindsMatch(p, kinds);
}

// The text of string argument n (validated by argsAre), without a copy.
const char* argText(const dbp_packet* p, unsigned n) {
    // Gives an empty text rather than null, so callers can pass the result straight to strcmp or a
    // string. The pointer belongs to the packet and must be copied if it is to outlive it.
    const dbp_arg* a = dbp_getArg(p, n);
    return a && a->kind == DBP_ARG_STRING && a->value.s ? a->value.s : "";
}

// The getter's result is ignored, so callers check the argument kinds first.
int argInt(const dbp_packet* p, unsigned n) {
    int32_t v = 0;
    dbp_getIntegerArg(p, n, &v);
    return v;
}

bool optionIs(const char* name, const char* text) {
    std::string value;
    return getOptionValue(name, value) && value == text;
}

// Sends a reply (null: "protocol reply error") and keeps it in the cache.
const char* succeed(dbp_packet* request, Process* c, dbp_packet* reply) {
    return serverReturnPacket(reply, request->packetClass, request->packetType, nullptr, nullptr,
                              0, c);
}

// A failure reply after which the connection goes on.
const char* refuse(dbp_packet* request, Process* c, const char* text) {
    // The text goes in as the message, not as the error, so serverReturnPacket sends it but
    // returns null, and null keeps the connection open.
    return serverReturnPacket(nullptr, request->packetClass, request->packetType, nullptr, text, 1,
                              c);
}

// A failure reply whose text also ends the connection.
const char* refuseAndEnd(dbp_packet* request, Process* c, const char* text) {
    // Here the text is the error argument, which serverReturnPacket gives back after sending it.
    return serverReturnPacket(nullptr, request->packetClass, request->packetType, text, nullptr, 1,
                              c);
}

// A success reply with one string argument.
const char* succeedWithText(dbp_packet* request, Process* c, const char* text) {
    dbp_packet* reply = dbp_successPacket(request, 1);
    // A half-built reply is destroyed and replaced by null, which succeed turns into the protocol
    // reply error.
    if (!dbp_addStringArg(reply, text)) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return succeed(request, c, reply);
}

// Sends a reply directly, outside the reply cache; the packet is destroyed.
const char* sendDirect(dbp_packet* reply, Process* c) {
    // The packet never enters the reply cache, so resendCachedReplies cannot repeat it on a
    // resumed connection.
    const char* err = db_server_sendPacket(reply, c, true);
    dbp_destroyPacket(reply);
    return err;
}

// The send result is dropped because the callers already have an error to act on.
void sendFailureDirect(dbp_packet* request, Process* c, const char* text) {
    if (dbp_packet* reply = dbp_errorPacket(request->packetClass, request->packetType, text))
        sendDirect(reply, c);
}

// The client version rules of Connect; null when the client may connect.
const char* checkClientVersion(const ProductVersionID& client, bool useCard, bool useOS) {
    std::string text;
    // A limit that does not parse as a version is ignored, as if it were not set.
    if (getOptionValue("minClientVersion", text)) {
        const ProductVersionID minimum(text);
        if (minimum.isValid() && client < minimum) return kExcludedVersion;
    }
    // With a maximum of 10.2, client 10.3 is refused. Client 11.0 is let through and the option is
    // deleted, so from then on 10.3 is accepted as well.
    if (getOptionValue("maxClientVersion", text)) {
        const ProductVersionID maximum(text);
        if (maximum.isValid()) {
            // A client of a newer major release than the configured maximum
            // means the maximum is out of date: it is dropped.
            if (maximum.getMajor() < client.getMajor())
                deleteOptionValue("maxClientVersion");
            else if (client > maximum)
                return kExcludedVersion;
        }
    }
    if ((useCard || useOS) && client < ProductVersionID(9, 3, 0, 0))
        return useCard ? kCardAuthentication : kOSUserAuthentication;
    return nullptr;
}

// Connect ('A', 'C', 'a', 'c').
const char* adminConnect(dbp_packet* p, Process* c) {
    const char type = p->packetType;
    const bool handshake = type == 'a' || type == 'c';
    const bool versionChecks = type == 'C' || type == 'c';
    const bool useCard = optionIs("useCardAuthentication", "true");
    const bool useOS = optionIs("useOSUserAuthentication", "true");

    // All four begin with user, host, protocol major and protocol minor. 'C' adds the client
    // version, 'a' the key text, and 'c' the version, key text and key kind.
    const char* kinds = type == 'A' ? "SSII" : type == 'c' ? "SSIISSI" : "SSIIS";
    ProductVersionID clientVersion;
    const char* refusal = nullptr;
    if (!argsAre(p, kinds) || (versionChecks && !clientVersion.setString(argText(p, 4))))
        refusal = kArgError;
    else if (argInt(p, 2) != VDBP_PROTOCOL_MAJOR)
        refusal = kVersionMismatch;
    else {
        if (handshake) {
            // 'a' carries its key text as the fifth argument, 'c' as the sixth.
            c->clientKeyText = argText(p, type == 'a' ? 4 : 5);
            // Must be set before newChallenge, which uses the key text and its kind to test the
            // response of each draw.
            if (type == 'c') c->keyKind = argInt(p, 6);
            newChallenge(c);
            // This flag makes serverProcessPacket hold the connection at the gate even if
            // checkHandshake is off.
            c->challengeRequested = 1;
            c->handshakePending = 1;
        } else {
            c->challengeRequested = 0;
            c->handshakePending = checkHandshake ? 1 : 0;
        }
        if (versionChecks) refusal = checkClientVersion(clientVersion, useCard, useOS);
    }
    // The user count matters only for a request that passed the checks above, so an argument or
    // version error is reported first.
    if (!refusal) {
        int users = 0;
        serv_Users(&users, nullptr);
        std::string format;
        getOptionValue("dataFormatVersion", format);
        // A format that does not start with 9 admits a connection only while there are no users:
        // with "8.1" and one user the request is refused. Otherwise the limit applies, and with a
        // limit of 50 and 50 users the next one is refused.
        if (format.compare(0, 1, "9") != 0 && users > 0)
            refusal = kConversionInProgress;
        else if (users >= connectionLimit)
            refusal = kTooManyConnections;
    }
    if (refusal) {
        // The client gets the text in a reply, and the same text is returned to end the
        // connection.
        sendFailureDirect(p, c, refusal);
        return refusal;
    }

    // The id is taken before the reply is built because it is the first argument. If the build
    // fails, connId goes back to -1, the value adminReconnect treats as no connection, and the
    // number is not used again.
    c->connId = ++lConnId;
    dbp_packet* reply = dbp_successPacket(p, handshake ? 5 : 4);
    const std::string version = Singleton<runtime_info>::Instance().getVordaVersion();
    if (!dbp_addIntegerArg(reply, c->connId) || !dbp_addIntegerArg(reply, VDBP_PROTOCOL_MAJOR) ||
        !dbp_addIntegerArg(reply, VDBP_PROTOCOL_MINOR) ||
        !dbp_addStringArg(reply, version.c_str()) ||
        (handshake && !dbp_addStringArg(reply, c->challenge))) {
        dbp_destroyPacket(reply);
        c->connId = -1;
        sendFailureDirect(p, c, kReplyError);
        return kReplyError;
    }
    // A failed send returns before the user and host are recorded, so this request leaves no names
    // for mayResume to match.
    if (const char* err = sendDirect(reply, c)) return err;

    Str_Delete_Ex(nullptr, c->user);
    Str_Delete_Ex(nullptr, c->host);
    c->user = Str_Save_Ex(nullptr, argText(p, 0));
    c->host = Str_Save_Ex(nullptr, argText(p, 1));
    // The client's protocol version is kept because adminNotificationSettings shapes its reply by
    // it.
    c->clientProtocolMajor = argInt(p, 2);
    c->clientProtocolMinor = argInt(p, 3);
    logger().writeLn(1, "process %d connected (%s@%s)", c->connId, c->user, c->host);
    return nullptr;
}

// Null matches nothing, not even another null, so a connection without recorded names cannot be
// resumed.
bool sameText(const char* a, const char* b) {
    return a && b && strcmp(a, b) == 0;
}

// Whether `old` may be resumed by a Reconnect naming this user and host.
bool mayResume(const Process* old, const char* user, const char* host) {
    // A running connection qualifies only in the middle of a stream. Other states, such as a wait
    // for a lock, are turned down.
    const bool waiting = old->state == PROC_WAIT_INPUT || old->state == PROC_WAIT_OUTPUT ||
                         old->state == PROC_WAIT_RECONNECT ||
                         (old->state == PROC_RUNNING && old->deferralKind == DEFER_STREAM);
    return waiting && sameText(old->user, user) && sameText(old->host, host);
}

bool isStreamReply(const dbp_packet* p) {
    return p->packetClass == 'A' && p->packetType == 'S' && p->replyClass == 'F' &&
           p->replyType == 'S';
}

// Re-sends the old connection's cached replies after a Reconnect, numbered
// afresh from the client's receive number. False after a failed send (the
// connection is then waiting for a reconnect again).
bool resendCachedReplies(Process* old) {
    // Goes from head to tail, so the oldest reply is sent first. The nodes stay in the cache,
    // ready for another Reconnect.
    for (dbp_packetList* node = old->replyCacheHead; node; node = node->next) {
        dbp_packet* cached = node->packet;
        const bool stream = isStreamReply(cached);
        // A cached stream reply may lack its data, which has to be read from the file again before
        // sending.
        const char* err = stream ? restoreStreamedFileData(cached, old) : nullptr;
        if (!err) err = db_server_sendPacket(cached, old, true);
        if (err) {
            const std::string reason = std::string("ADMIN_RECONNECT, send cached packet error: ") + err;
            old->setReconnectState(reason.c_str());
            return false;
        }
        // Keeps the kept request one ahead of the reply just sent, as serverReturnPacket does:
        // reply 20 leaves ackNumber at 21.
        if (stream && old->lastRequest) old->lastRequest->ackNumber = cached->seqNumber + 1;
    }
    return true;
}

// Reconnect ('R', 'r').
const char* adminReconnect(dbp_packet* p, Process* c) {
    const bool withChallenge = p->packetType == 'r';
    const char* refusal = nullptr;
    // 'r' carries an eighth argument that must be present and is not read.
    const unsigned count = withChallenge ? 8 : 7;
    // kindsMatch covers the first seven arguments. For 'r', dbp_getArg with index 7 then shows
    // that the eighth is there, whatever its kind.
    if (p->numArgs != count || !kindsMatch(p, "SSIIIII") || !dbp_getArg(p, count - 1))
        refusal = kArgError;
    else if (argInt(p, 2) != VDBP_PROTOCOL_MAJOR)
        refusal = kVersionMismatch;
    if (refusal) {
        sendFailureDirect(p, c, refusal);
        const std::string reason = std::string("ADMIN_RECONNECT, error handler: ") + refusal;
        c->setReconnectState(reason.c_str());
        return refusal;
    }

    const char* user = argText(p, 0);
    const char* host = argText(p, 1);
    const int oldId = argInt(p, 4);
    const int clientSend = argInt(p, 5);
    const int clientReceive = argInt(p, 6);
    Process* old = oldId == -1 ? nullptr : db_proc_from_procid(oldId);
    // A connection must not resume itself: the takeover below deletes the old stream first, which
    // would then be the one in use.
    if (!old || old == c || !mayResume(old, user, host)) {
        sendFailureDirect(p, c, kReconnectFailed);
        c->state = PROC_HALTED;
        return kReconnectFailed;
    }

    // The old record takes over the new stream.
    ipcDeleteAndNull(&old->stream);
    // The pointer moves and is then cleared in c, so just one record owns the stream and the end
    // of c cannot close it under old.
    old->stream = c->stream;
    c->stream = nullptr;
    // The lower number wins: with clientSend 9 and an expected number of 7, the reply names 7.
    const int resume = std::min(clientSend, old->expectedReceiveNumber);
    // An old connection waiting for input in the middle of a stream keeps that state; the others
    // go back to running.
    if (!(old->state == PROC_WAIT_INPUT && old->deferralKind == DEFER_STREAM))
        old->state = PROC_RUNNING;
    c->state = PROC_HALTED;
    c->connId = -1;
    // The Reconnect exchange itself runs under the new connection's packet numbers, because its
    // reply travels on that stream. The old expected number is saved here and put back once the
    // reply has been sent, when nextSendNumber becomes the client's receive number.
    const int oldExpected = old->expectedReceiveNumber;
    old->nextSendNumber = c->nextSendNumber;
    old->expectedReceiveNumber = c->expectedReceiveNumber;
    logger().writeLn(Logger::LogMinimal, "process %d recovered (%s@%s)", old->connId,
                     old->user ? old->user : "", old->host ? old->host : "");
    // user and host point into the request, not into these fields, so they are still valid after
    // the deletes.
    Str_Delete_Ex(nullptr, old->user);
    Str_Delete_Ex(nullptr, old->host);
    old->user = Str_Save_Ex(nullptr, user);
    old->host = Str_Save_Ex(nullptr, host);

    dbp_packet* reply = dbp_successPacket(p, withChallenge ? 4 : 3);
    if (!dbp_addIntegerArg(reply, old->connId) || !dbp_addIntegerArg(reply, resume) ||
        !dbp_addIntegerArg(reply, clientReceive) ||
        (withChallenge && !dbp_addStringArg(reply, old->challenge))) {
        dbp_destroyPacket(reply);
        // The stream already belongs to old, so the failure goes out through it. Null is returned
        // because c is halted, while old waits for another Reconnect.
        sendFailureDirect(p, old, kReplyError);
        old->nextSendNumber = clientReceive;
        old->expectedReceiveNumber = oldExpected;
        const std::string reason = std::string("ADMIN_RECONNECT, error handler: ") + kReplyError;
        old->setReconnectState(reason.c_str());
        return nullptr;
    }
    const char* sendErr = sendDirect(reply, old);
    // The old numbering returns whether or not the send worked, so that a further Reconnect starts
    // from the right numbers.
    old->nextSendNumber = clientReceive;
    old->expectedReceiveNumber = oldExpected;
    if (sendErr) {
        const std::string reason = std::string("ADMIN_RECONNECT, sendPacket error: ") + sendErr;
        old->setReconnectState(reason.c_str());
        return nullptr;
    }

    // The cache is trimmed by the client's receive number before the resend, which sends whatever
    // is left in it.
    dbp_uncachePackets(clientReceive, &old->replyCacheHead, &old->replyCacheTail);
    // The stream's request restarts at the client's receive number; resendCachedReplies then moves
    // it on with each stream reply.
    if (old->deferralKind == DEFER_STREAM && old->streamPush && old->lastRequest)
        old->lastRequest->ackNumber = clientReceive;
    // The result is not needed: after a failed send, old is already in the reconnect wait.
    resendCachedReplies(old);
    return nullptr;
}

// ChallengeResponse ('y').
const char* adminChallengeResponse(dbp_packet* p, Process* c) {
    const char* err = nullptr;
    bool passed = false;
    if (!argsAre(p, "SS")) {
        err = refuseAndEnd(p, c, kArgError);
    } else {
        passed = c->checkHandshakeResponse(c->challenge, argText(p, 0), argText(p, 1));
        // The same empty success reply goes out whether or not the response matched. A mismatch
        // shows in handshakeFailed, which makes serverProcessPacket refuse the next packet.
        err = succeed(p, c, dbp_successPacket(p, 0));
    }
    // succeed returns null for a failed send too, so the state has to be looked at to tell whether
    // the reply went out.
    const bool sent = c->state != PROC_WAIT_RECONNECT;
    if (passed && sent && !err) {
        logger().writeLn(Logger::LogMinimal, "Admin Challenge/Response success; %s",
                         c->getLogDescription().c_str());
    } else {
        logger().writeLn(Logger::LogAlways, "ERROR during Admin Challenge/Response; %s; %s; %s",
                         err ? err : "", c->handshakeFailed ? "Handshake failed" : "",
                         c->getLogDescription().c_str());
    }
    return err;
}

// Login ('l'): the password travels enciphered with the login key.
const char* adminLogin(dbp_packet* p, Process* c) {
    int length = 0;
    if (!argsAre(p, "SD") || !dbp_getDataArgLength(p, 1, &length) || length < 0)
        return kArgError;
    // The cipher text is copied, which leaves the packet's argument unchanged for a second run of
    // a parked request.
    std::string cipherText(static_cast<size_t>(length), '\0');
    if (length > 0 && !dbp_getDataArg(p, 1, &cipherText[0])) return kArgError;

    // Rounds the length down to a multiple of 8 and adds 16: lengths 8 and 13 both give 24. That
    // leaves 9 to 16 bytes beyond the input length.
    std::string plain(static_cast<size_t>(length) + 16 - length % 8, '\0');
    bool decrypted = false;
    try {
        VORDACrypt* crypt = VORDACrypt::getInstance();
        VORDACryptContext* ctx = crypt->start(false);
        const std::string key = cryptoSetting(LOGIN_KEY_SETTING, LOGIN_KEY_DEFAULT);
        crypt->setKey(ctx, key.c_str());
        int produced = 0, last = 0;
        const bool updated = crypt->decrypt(ctx, cipherText.data(), length, &plain[0], produced);
        // finish() releases the context in every case.
        const bool finished =
            crypt->finish(ctx, &plain[static_cast<size_t>(updated ? produced : 0)], last);
        decrypted = updated && finished;
    } catch (const char*) {
        decrypted = false;
    }
    // Reading up to the first zero byte drops the unused end of the buffer.
    std::string password = decrypted ? std::string(plain.c_str()) : std::string();
    // The clear text is overwritten before any return, on the failure path as well, and password
    // is treated the same way once identifyUser has had it.
    std::fill(plain.begin(), plain.end(), '\0');
    // A failed decryption and a failed identification get the same text, and the connection stays
    // open for another try.
    if (!decrypted) return refuse(p, c, kLoginFailed);

    const bool identified = ServerSecurity::ServerSecurityManager::getInstance()->identifyUser(
        c, argText(p, 0), password, false);
    std::fill(password.begin(), password.end(), '\0');
    if (!identified) return refuse(p, c, kLoginFailed);
    // Parked until the security service answers: the request (its arguments
    // untouched) runs again then.
    if (c->state != PROC_RUNNING) return nullptr;
    return succeed(p, c, dbp_successPacket(p, 0));
}

// The answer of a security hook for 'g' and 'v'.
const char* securityAnswer(dbp_packet* p, Process* c, bool done, char* message) {
    const char* result = nullptr;
    // There are three outcomes: success, a refusal while the connection is still running, or no
    // reply because the hook has parked it. The message is freed only after refuse has used it,
    // and not at all when it is the manager's own shared text.
    if (done)
        result = succeed(p, c, dbp_successPacket(p, 0));
    else if (c->state == PROC_RUNNING)
        result = refuse(p, c, message);
    // else parked: no reply now; the request runs again with its arguments.
    if (message &&
        message != ServerSecurity::ServerSecurityManager::getErrorMessage(
                       ServerSecurity::CheckDenied))
        Str_Delete_Ex(nullptr, message);
    return result;
}

// GetNotificationSettings ('N').
const char* adminNotificationSettings(dbp_packet* p, Process* c) {
    if (!argsAre(p, "")) return refuseAndEnd(p, c, kArgError);
    DataChangeNotifications::checkDcnProducerBeforeSend();
    bool ern = false;
    DataChangeNotifications::DcnEnableState state = DataChangeNotifications::NoProducer;
    std::string uri, channel;
    DataChangeNotifications::getNotificationSettings(ern, state, uri, channel);
    // Protocol 10.5 and later get the state's full value. A 10.4 client gets 1 for any state other
    // than NoProducer, and 0 for that one.
    const bool fullState = c->clientProtocolMajor > 10 ||
                           (c->clientProtocolMajor == 10 && c->clientProtocolMinor >= 5);
    const int stateValue = fullState ? static_cast<int>(state)
                                     : (state != DataChangeNotifications::NoProducer ? 1 : 0);
    dbp_packet* reply = dbp_successPacket(p, 4);
    if (!dbp_addIntegerArg(reply, ern ? 1 : 0) || !dbp_addIntegerArg(reply, stateValue) ||
        !dbp_addStringArg(reply, uri.c_str()) || !dbp_addStringArg(reply, channel.c_str())) {
        dbp_destroyPacket(reply);
        return refuseAndEnd(p, c, kArgError);
    }
    return succeed(p, c, reply);
}

// RegisterSessions ('T'): the instance id, then its session ids. The list
// may be long, so it is walked once rather than looked up by position.
const char* adminRegisterSessions(dbp_packet* p, Process* c) {
    bool ok = p->numArgs >= 1;
    unsigned n = 0;
    for (const dbp_arg* a = p->firstArg; ok && a; a = a->next, ++n)
        ok = a->kind == DBP_ARG_STRING;
    // At least one argument is certain after this check, which is why firstArg can be followed
    // without a null test below.
    if (!ok || n != p->numArgs) return refuseAndEnd(p, c, kArgError);
    // Repeated ids collapse in the set: s1, s2, s1 registers two sessions. With the instance id
    // alone the set is empty, and that empty list replaces the former one.
    std::set<std::string> sessions;
    for (const dbp_arg* a = p->firstArg->next; a; a = a->next)
        sessions.insert(a->value.s ? a->value.s : "");
    HpgSessionsRegistry::getRegistry().replaceSessionsList(argText(p, 0), sessions);
    return succeed(p, c, dbp_successPacket(p, 0));
}

}  // namespace

int initializeConnId() {
    // The ids start from the timestamp instead of 0, so the first connection gets that value plus
    // 1. It must run before the first Connect.
    lConnId = static_cast<int>(timestamp());
    return lConnId;
}

dbp_packet* serverBadPacket(dbp_packet* reply, const char* text) {
    // The letters are read before the packet is destroyed. The function takes over the reply, so
    // the caller must use only the returned packet.
    const char cls = reply ? reply->replyClass : '0';
    const char type = reply ? reply->replyType : '0';
    dbp_destroyPacket(reply);
    return dbp_errorPacket(cls, type, text);
}

const char* serverProcessAdminPacket(dbp_packet* p, Process* c) {
    // Cases that return an error constant directly send no reply before the connection ends; those
    // using refuseAndEnd tell the client first.
    if (!p || !c) return kProtocolError;
    std::string value;
    switch (p->packetType) {
    case 'A':
    case 'C':
    case 'a':
    case 'c':
        return adminConnect(p, c);
    case 'R':
    case 'r':
        return adminReconnect(p, c);
    case 'y':
        return adminChallengeResponse(p, c);
    case 'l':
        return adminLogin(p, c);
    case 'D': {
        if (p->numArgs != 0) return kArgError;
        const char* err = sendDirect(dbp_successPacket(p, 0), c);
        // Set even if the reply could not be sent, and null is returned since the halted state
        // already ends the connection.
        c->state = PROC_HALTED;
        (void)err;   // the connection ends either way
        return nullptr;
    }
    case 'B': {
        if (!argsAre(p, "SS")) return kArgError;
        if (const char* err = db_server_broadcastPacket(p, c)) return refuse(p, c, err);
        return succeed(p, c, dbp_successPacket(p, 0));
    }
    case 'U': {
        if (!argsAre(p, "SSI")) return kArgError;
        // An id that matches no connection is not an error: nothing is delivered and the sender
        // still gets success.
        if (Process* target = db_proc_from_procid(argInt(p, 2))) {
            char* header = Str_Spr("Message from %s@%s:", argText(p, 1), c->host ? c->host : "");
            const char* err = db_server_sendMessageFrom(header, argText(p, 0), c, target);
            // The header was allocated for this message and is freed before the error test, so
            // both ways out release it.
            Str_Delete_Ex(nullptr, header);
            if (err) return refuse(p, c, err);
        }
        return succeed(p, c, dbp_successPacket(p, 0));
    }
    case 'E': {
        if (!argsAre(p, "SS")) return refuseAndEnd(p, c, kArgError);
        const char* name = argText(p, 0);
        if (const char* err = setOptionValue(name, argText(p, 1))) return refuse(p, c, err);
        // Runs after the option has been stored, since the base URL depends on the new value.
        if (strcmp(name, "urlPrefix") == 0) AppRegistration::updateBaseURL();
        return succeed(p, c, dbp_successPacket(p, 0));
    }
    case 'G':
        if (!argsAre(p, "S")) return refuseAndEnd(p, c, kArgError);
        if (!getOptionValue(argText(p, 0), value))
            return refuse(p, c, Error_NoSuchOption_Mess_EN_PRIVATE);
        return succeedWithText(p, c, value.c_str());
    case 'L':
        if (!argsAre(p, "S")) return refuseAndEnd(p, c, kArgError);
        if (const char* err = deleteOptionValue(argText(p, 0))) return refuse(p, c, err);
        return succeed(p, c, dbp_successPacket(p, 0));
    case 'X':
        if (!argsAre(p, "S")) return refuseAndEnd(p, c, kArgError);
        // 'X', 'Y' and 'Z' work on the options of this connection, while 'G', 'E' and 'L' use the
        // server-wide ones.
        if (const char* err = c->getOptionValue(argText(p, 0), value)) return refuse(p, c, err);
        return succeedWithText(p, c, value.c_str());
    case 'Y':
        if (!argsAre(p, "SS")) return refuseAndEnd(p, c, kArgError);
        c->setOptionValue(argText(p, 0), argText(p, 1));
        return succeed(p, c, dbp_successPacket(p, 0));
    case 'Z':
        if (!argsAre(p, "S")) return refuseAndEnd(p, c, kArgError);
        if (const char* err = c->deleteOptionValue(argText(p, 0))) return refuse(p, c, err);
        return succeed(p, c, dbp_successPacket(p, 0));
    case 'N':
        return adminNotificationSettings(p, c);
    case 'T':
        return adminRegisterSessions(p, c);
    case 'g': {
        if (p->numArgs != 0) return kArgError;
        char* message = nullptr;
        const bool done =
            ServerSecurity::ServerSecurityManager::getInstance()->signHrvUsers(c, message);
        // The hook may have set message, and securityAnswer takes care of freeing it, so it must
        // not be used after this call.
        return securityAnswer(p, c, done, message);
    }
    case 'v': {
        if (!argsAre(p, "SSS")) return kArgError;
        char* message = nullptr;
        const bool done = ServerSecurity::ServerSecurityManager::getInstance()->saveHrvUser(
            c, argText(p, 0), argText(p, 1), argText(p, 2), message);
        return securityAnswer(p, c, done, message);
    }
    case 'F':
    case 'S':
        return kArgError;
    default:
        return kProtocolError;
    }
}

}  // namespace VordadProtocol
