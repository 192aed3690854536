// protoper: request dispatch, the reply path and the connection handshake
// gate.
#include "server/protoper.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "database/dbfile.h"
#include "database/protocol.h"
#include "general/debug.h"
#include "general/strings.h"
#include "server/serveradmin.h"
#include "server/servercache.h"
#include "server/serverfile.h"
#include "server/servermgmt.h"
#include "server/vordad.h"

namespace VordadProtocol {

namespace {

using Debug::Logger;

const char ProtocolError[] = "database protocol error";
const char ProtocolReplyError[] = "protocol reply error";

// A handler returns null to let the connection go on, or a text that ends it.
typedef const char* (*ClassHandler)(dbp_packet*, Process*);

// The handler of each class letter. Classes without a handler here are
// refused like unknown ones: no reply and a connection-ending text.
ClassHandler classHandler(unsigned char packetClass) {
    switch (packetClass) {
    case 'A': return serverProcessAdminPacket;
    case 'M': return serverProcessMgmtPacket;
    case 'C': return serverProcessCachePacket;
    case 'F': return serverProcessFilePacket;
    case 'B':   // archive
    case 'D':   // data and locks
    case 'I':   // index
    case 'N':   // notify
    default:
        return nullptr;
    }
}

const char* dispatch(dbp_packet* request, Process* c) {
    ClassHandler handler = classHandler(static_cast<unsigned char>(request->packetClass));
    return handler ? handler(request, c) : ProtocolError;
}

// packetClass and packetType mark a success reply, while replyClass and replyType name the request
// it answers. A cached reply of this kind may no longer hold its file data, so it needs
// restoreStreamedFileData before it is sent again.
bool isFileStreamSuccess(const dbp_packet* p) {
    return p->packetClass == 'A' && p->packetType == 'S' && p->replyClass == 'F' &&
           p->replyType == 'S';
}

// The cache node holding the reply with this sequence number, and the node
// before it. The newest reply is looked at first: that is where a request
// that acknowledges everything stops.
dbp_packetList* findCachedReply(Process* c, int sequence, dbp_packetList** before) {
    *before = nullptr;
    dbp_packetList* tail = c->replyCacheTail;
    // The walk below counts on ascending sequence numbers, so a number above the tail's cannot be
    // in the cache. With 5, 6 and 7 cached, a lookup of 8 ends here.
    if (!tail || !tail->packet || sequence > tail->packet->seqNumber) return nullptr;
    dbp_packetList* prev = nullptr;
    for (dbp_packetList* n = c->replyCacheHead; n; prev = n, n = n->next) {
        if (!n->packet) continue;
        if (n->packet->seqNumber == sequence) {
            *before = prev;
            return n;
        }
        if (n->packet->seqNumber > sequence) break;
    }
    return nullptr;
}

// Takes a node out of the reply cache; its packet is the caller's again.
void unlinkCached(Process* c, dbp_packetList* node, dbp_packetList* before) {
    // A null before means the node is the head. If the node is the tail too, both ends become null
    // and the cache is empty.
    if (before) before->next = node->next;
    else c->replyCacheHead = node->next;
    if (c->replyCacheTail == node) c->replyCacheTail = before;
    delete node;
}

bool gatePassesToNotify(unsigned char type) {
    return type == 'A' || type == 'C' || type == 'P' || type == 'S';
}

bool gatePassesToAdmin(unsigned char type) {
    return type == 'a' || type == 'c' || type == 'r' || type == 'y';
}

}  // namespace

const char* serverProcessPacket(dbp_packet* request, Process* c) {
    if (!request) return ProtocolError;

    // A request sent before the client saw our latest reply.
    if (request->ackNumber < c->nextSendNumber) return nullptr;

    dbp_packetList* before = nullptr;
    dbp_packetList* cached = findCachedReply(c, request->ackNumber, &before);
    // The number alone does not prove a repeat: the cached reply must also answer the same type
    // letter, otherwise the request goes on as a new one.
    if (cached && cached->packet->replyType == request->packetType) {
        dbp_packet* reply = cached->packet;
        // The data is restored while the reply is still in the cache, so an error return here
        // leaves the packet with its owner.
        if (isFileStreamSuccess(reply)) {
            if (const char* err = restoreStreamedFileData(reply, c)) return err;
        }
        // Sent again under a new number, it goes back to the newest end.
        unlinkCached(c, cached, before);
        // serverReturnPacket caches the reply again, so the old node had to go first; otherwise
        // two nodes would own one packet.
        return serverReturnPacket(reply, request->packetClass, request->packetType, nullptr,
                                  nullptr, 0, c);
    }

    // A client that asked for a challenge is held here even when checkHandshake is off, until its
    // response matches.
    if (c->handshakePending && (checkHandshake || c->challengeRequested)) {
        unsigned char cls = static_cast<unsigned char>(request->packetClass);
        unsigned char type = static_cast<unsigned char>(request->packetType);
        const char* line;
        // Tested before the type letters, so after one wrong response even another 'y' packet is
        // refused.
        if (c->handshakeFailed) {
            line = "ERROR: Incorrect challenge/response";
        } else if (cls == 'N' && gatePassesToNotify(type)) {
            return dispatch(request, c);
        } else if (cls == 'A' && gatePassesToAdmin(type)) {
            return serverProcessAdminPacket(request, c);
        } else if (cls == 'A' && (type == 'A' || type == 'C' || type == 'R')) {
            line = "WARNING: Unmodified client connection attempt.";
        } else {
            line = "WARNING: Unexpected packet type received";
        }
        Logger::getLogger().writeLn(Logger::LogAlways, "%s", line);
        return ProtocolError;
    }

    return dispatch(request, c);
}

const char* serverReturnPacket(dbp_packet* reply, unsigned char requestClass,
                               unsigned char requestType, const char* error,
                               const char* message, unsigned failure, Process* c) {
    if (failure == 0 && reply) {
        // The reply is cached below even when this send fails, because a Reconnect sends the
        // cached replies again.
        const char* err = db_server_sendPacket(reply, c, true);
        // Copied before the caching step, since a reply that the cache does not take is destroyed
        // and could not be read for the stream check.
        int sequence = reply->seqNumber;
        if (!dbp_cachePacket(reply, &c->replyCacheHead, &c->replyCacheTail,
                             c->deferral.streamOffset))
            dbp_destroyPacket(reply);
        if (err) {
            char reason[1200];
            snprintf(reason, sizeof reason, "serverReturnPacket(): %s", err);
            c->setReconnectState(reason);
            return nullptr;
        }
        // A pushed stream keeps using the same request, so its ackNumber must equal the number
        // just sent and then moves one on: reply 12 leaves it at 13.
        if (c->deferralKind == DEFER_STREAM && c->streamPush) {
            if (!c->lastRequest) return nullptr;
            if (c->lastRequest->ackNumber != sequence)
                return Str_Save_Ex(nullptr, "BAD lastPacket->ackNumber!");
            c->lastRequest->ackNumber++;
        }
        return nullptr;
    }

    // A caller may pass on a null reply from a failed build with failure 0; the error set here
    // then wins over any message and ends the connection.
    if (failure == 0) error = ProtocolReplyError;
    if (reply) dbp_destroyPacket(reply);
    const char* text = error ? error : (message ? message : "");
    dbp_packet* bad = dbp_errorPacket(static_cast<char>(requestClass),
                                      static_cast<char>(requestType), text);
    // Nothing can be sent without a failure packet, so a text is returned even when the caller
    // gave only a message.
    if (!bad) return error ? error : ProtocolReplyError;
    const char* err = db_server_sendPacket(bad, c, true);
    if (!dbp_cachePacket(bad, &c->replyCacheHead, &c->replyCacheTail, c->deferral.streamOffset))
        dbp_destroyPacket(bad);
    if (err) {
        char reason[1200];
        snprintf(reason, sizeof reason, "serverReturnPacket error packet failed: %s", err);
        c->setReconnectState(reason);
        return nullptr;
    }
    return error;
}

const char* restoreStreamedFileData(dbp_packet* cached, Process* c) {
    if (!cached || !isFileStreamSuccess(cached)) return nullptr;
    dbp_arg* arg = cached->firstArg;
    // Data that is still present is not read a second time.
    if (!arg || arg->kind != DBP_ARG_DATA || arg->length <= 0 || arg->value.d) return nullptr;
    DBFILE* file = c->deferralKind == DEFER_STREAM ? c->deferral.streamFile : nullptr;
    if (!file || !file->stream) return ProtocolError;
    // fileOffset is the position after the part, so its start lies one length back: offset 96 with
    // length 32 is read again from 64.
    int64_t position = arg->fileOffset - arg->length;
    if (position < 0 || fseeko(file->stream, static_cast<off_t>(position), SEEK_SET) != 0)
        return Str_Save_Ex(nullptr, strerror(errno));
    // End-of-file marks from the earlier read do not hold for the position moved back to.
    file->flags &= static_cast<uint8_t>(~(DBFILE::FlagEof | DBFILE::FlagEofPending));
    char* data = dbp_newData(arg->length);
    if (!data) return ProtocolError;
    int got = 0;
    const char* err = db_fread(file, arg->length, data, &got);
    // The argument keeps its length, so a short read would leave part of the buffer unfilled and
    // counts as a failure.
    if (!err && got != arg->length) err = ProtocolError;
    if (err) {
        dbp_disposeData(data);
        return err;
    }
    arg->value.d = data;
    arg->owned |= 1;
    return nullptr;
}

void newChallenge(Process* c) {
    // A digest with a zero byte happens for about one challenge in
    // thirteen; a few draws are always enough.
    for (int tries = 0; tries < 64; ++tries) {
        createHandshakeKey(c->challenge, sizeof c->challenge);
        // Without key text no response can be worked out, so the first draw is kept. Key text and
        // keyKind must therefore be set before the call.
        if (c->clientKeyText.empty() ||
            challengeDigestComplete(c->challenge, c->clientKeyText.c_str(), c->keyKind == 1))
            break;
    }
}

bool Process::checkHandshakeResponse(const char* challengeText, const char* key,
                                     const char* response) {
    // Without a challenge the expected answer would be known in advance, so
    // it never matches.
    bool ok = false;
    if (challengeText && *challengeText && key && response) {
        char expected[1000] = {0};
        encodeChallengeStr(expected, sizeof expected, challengeText, key, keyKind == 1);
        // The buffer starts zeroed, and an empty expected text never matches, not even an empty
        // response.
        ok = expected[0] != '\0' && responsesEqual(expected, response);
    }
    if (ok) {
        // Clearing this opens the gate in serverProcessPacket; a mismatch leaves it set.
        handshakePending = 0;
        return true;
    }
    handshakeFailed = 1;
    return false;
}

}  // namespace VordadProtocol
