// File requests on open handles.
#include "server/serverfile.h"

#include <cstring>
#include <memory>
#include <string>

#include "database/CommandFactory.h"
#include "database/DatabaseCache.h"
#include "database/Query.h"
#include "database/dbbasics.h"
#include "database/protocol.h"
#include "general/debug.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "server/DBFILE.h"
#include "server/ServerSecurityManager.h"
#include "server/filecache.h"
#include "server/lockable.h"
#include "server/protoper.h"
#include "server/vordad.h"

namespace VordadProtocol {

bool loggedDescriptors = false;

namespace {

using Debug::Logger;
using ServerSecurity::ServerSecurityManager;

const char ProtocolError[] = "database protocol error";
const char ArgumentError[] = "protocol argument error";

constexpr int kPiece = FILE_PIECE_SIZE;
// A full path is built in a buffer of this size, as the file layer expects.
constexpr size_t kFullPathSize = 4096;
// More levels than this in one request is not a transaction a client means.
constexpr int kMaxLevelsPerRequest = 1000;

// Every stream piece is read here just before its reply goes out; the reply
// refers to it without owning it.
char streamBuffer[kPiece];

// ---- Replies ----

// A failure that ends the connection.
const char* endConnection(Process* c, char type, const char* error) {
    return serverReturnPacket(nullptr, 'F', static_cast<unsigned char>(type), error, nullptr, 1, c);
}

// A failure the client is told of; the connection goes on. The text is
// released here.
const char* report(Process* c, char type, const char* message) {
    const char* result =
        serverReturnPacket(nullptr, 'F', static_cast<unsigned char>(type), nullptr, message, 1, c);
    Str_Delete_Ex(nullptr, message);
    return result;
}

const char* succeed(Process* c, char type, dbp_packet* reply) {
    return serverReturnPacket(reply, 'F', static_cast<unsigned char>(type), nullptr, nullptr, 0, c);
}

// A reply with a handle number and a piece (the reply takes the block over).
dbp_packet* numberAndPiece(const dbp_packet* request, int number, int count, char* block) {
    dbp_packet* reply = dbp_successPacket(request, 2);
    if (reply && dbp_addIntegerArg(reply, number) && dbp_addDataArg(reply, count, block, block ? 1 : 0))
        return reply;
    if (block) dbp_disposeData(block);
    dbp_destroyPacket(reply);
    return nullptr;
}

dbp_packet* piece(const dbp_packet* request, int count, char* block, unsigned owned) {
    dbp_packet* reply = dbp_successPacket(request, 1);
    if (reply && dbp_addDataArg(reply, count, block, owned)) return reply;
    if (block && owned) dbp_disposeData(block);
    dbp_destroyPacket(reply);
    return nullptr;
}

// ---- Arguments ----

bool stringArg(const dbp_packet* p, unsigned n, const char** out) {
    dbp_arg* a = dbp_getArg(p, n);
    if (!a || a->kind != DBP_ARG_STRING) return false;
    *out = a->value.s ? a->value.s : "";
    return true;
}

bool dataArg(const dbp_packet* p, unsigned n, int* length, char** bytes) {
    dbp_arg* a = dbp_getArg(p, n);
    if (!a || a->kind != DBP_ARG_DATA) return false;
    *length = a->length;
    *bytes = a->value.d;
    return true;
}

// The path, mode, levels and policy of an Open or a Stream.
bool openArgs(const dbp_packet* p, const char** path, const char** mode, int* levels, int* policy) {
    return p->numArgs == 4 && stringArg(p, 0, path) && stringArg(p, 1, mode) &&
           dbp_getIntegerArg(p, 2, levels) && dbp_getIntegerArg(p, 3, policy);
}

// The data directory followed directly by the client path; false when the
// full path would not fit.
bool fullPathOf(const char* clientPath, char (&full)[kFullPathSize]) {
    const char* dir = db_data_dir ? db_data_dir : "";
    size_t a = strlen(dir), b = strlen(clientPath);
    if (a + b >= kFullPathSize) return false;
    memcpy(full, dir, a);
    memcpy(full + a, clientPath, b + 1);
    return true;
}

ServerSecurityManager* securityIfEnabled() {
    ServerSecurityManager* security = ServerSecurityManager::getInstance();
    return security->isServerSecurityEnabled() ? security : nullptr;
}

// Writes the near-descriptor-limit report once: every connection's open
// files, so an administrator sees who holds the descriptors.
void reportNearDescriptorLimit(int number) {
    if (loggedDescriptors || number + 10 < fileDescriptorsLimit) return;
    Logger& log = Logger::getLogger();
    log.writeLn(Logger::LogAlways, "Near file descriptor limit: number %d assigned", number);
    for (Process* p = procs.head; p; p = p->next) {
        if (p->connId == -1) continue;
        log.write(Logger::LogAlways, "Process %d:\n", p->connId);
        for (int open : p->openFiles) {
            FileNode* node = nullptr;
            if (serv_lookupFile(open, &node) != nullptr || !node) {
                log.write(Logger::LogAlways, "<unknown file>\n");
                continue;
            }
            log.write(Logger::LogAlways, "%d: %s\n", node->file ? node->file->getHandle() : 0,
                      node->name ? node->name : "<unknown filename>");
        }
    }
    loggedDescriptors = true;
}

// Opens a client path under its server lock and registers the handle. Null
// with `handle` set, or with `handle` null when the claim waits or a reply
// already went out (`result` then holds the handler's result).
DBFILE* openLocked(dbp_packet* request, Process* c, const char* path, const char* mode, int levels,
                   int policy, int* reads, const char** result) {
    char type = request->packetType;
    *result = nullptr;
    char full[kFullPathSize];
    if (!validateClientPath(path) || !fullPathOf(path, full)) {
        *result = report(c, type, Error_InvalidPath_Mess_EN_PRIVATE);
        return nullptr;
    }
    std::string storage;
    const char* lock = lockNameOf(path, storage);
    // A request run again after its lock wait finds its claim pending: it
    // pushed its levels on its first run.
    HeldLock* waited = heldLock(c, lock);
    if (!waited || !waited->pending) do_cache_policy(c, levels, policy);
    int lockMode = 0;
    const char* modeString = nullptr;
    if (do_access_modes(mode, &lockMode, &modeString, reads)) {
        *result = endConnection(c, type, ArgumentError);
        return nullptr;
    }
    bool acquired = false;
    if (const char* err = serv_addLock(c, lock, lockMode, acquired)) {
        *result = endConnection(c, type, err);
        return nullptr;
    }
    if (!acquired) return nullptr;   // runs again once the claim is granted

    DBFILE* h = nullptr;
    if (const char* err = db_fcopen_proc(full, modeString, &h, c, policy)) {
        serv_removeLock(c, lock, lockMode, 1);
        *result = report(c, type, err);
        return nullptr;
    }
    if (type == 'S') h->flags |= DBFILE::FlagStreamed;
    if (const char* err = serv_addFile(lock, h, c)) {
        serv_removeLock(c, lock, lockMode, 1);
        Str_Delete_Ex(nullptr, db_fclose(h));
        *result = endConnection(c, type, err);
        return nullptr;
    }
    return h;
}

// Closes a handle whose first or last piece was short. Null, or the
// connection-ending failure already answered.
const char* closeAfterShortPiece(dbp_packet* request, Process* c, int number) {
    const char* error = nullptr;
    const char* reported = nullptr;
    int written = 0;
    do_file_close(request, c, &error, &reported, number, 0, nullptr, &written);
    Str_Delete_Ex(nullptr, reported);
    return error;
}

// Reads the next piece of a handle into a new block: the query's result or
// the file's bytes. Null or the read's failure text.
const char* readPiece(DBFILE* h, char* block, int* count) {
    *count = 0;
    if (db_fisquery(h)) return h->query ? static_cast<char*>(h->query->fillBuffer(kPiece, block, count))
                                        : ProtocolError;
    return db_fread(h, kPiece, block, count);
}

// ---- Open ----

// Reads the first piece of a new handle into a new block. A short piece
// means the file (or result) is complete already: the handle goes at once.
// False when the request has been answered with a failure (`result` is the
// handler's result then).
bool readFirstPiece(dbp_packet* request, Process* c, DBFILE* h, int number, char** block,
                    int* count, const char** result) {
    *block = dbp_newData(kPiece);
    const char* err = readPiece(h, *block, count);
    if (!err && *count == kPiece) return true;
    if (err || *count == 0) {
        dbp_disposeData(*block);
        *block = nullptr;
        *count = 0;
    }
    if (const char* closeError = closeAfterShortPiece(request, c, number)) {
        if (*block) dbp_disposeData(*block);
        *block = nullptr;
        Str_Delete_Ex(nullptr, err);
        *result = endConnection(c, 'O', closeError);
        return false;
    }
    if (err) {
        *result = report(c, 'O', err);
        return false;
    }
    return true;
}

const char* openFile(dbp_packet* request, Process* c, const char* path, const char* mode,
                     int levels, int policy, ServerSecurityManager* security) {
    int reads = 0;
    const char* result = nullptr;
    DBFILE* h = openLocked(request, c, path, mode, levels, policy, &reads, &result);
    if (!h) return result;
    int number = h->getHandle();
    char* block = nullptr;
    int count = 0;
    if (reads && !readFirstPiece(request, c, h, number, &block, &count, &result)) return result;
    reportNearDescriptorLimit(number);
    if (security) {
        security->checkModuleIxModifyBegin(c, path, mode, number, static_cast<cachePolicy>(policy));
        security->checkUserFileModifyBegin(c, path, mode, number, static_cast<cachePolicy>(policy));
    }
    return succeed(c, 'O', numberAndPiece(request, number, count, block));
}

const char* openQuery(dbp_packet* request, Process* c, const char* path,
                      ServerSecurityManager* security) {
    std::string text = path;
    std::unique_ptr<relationaldb::Command> command;
    if (char* err = relationaldb::CommandFactory::createCommand(text, command))
        return endConnection(c, 'O', err);
    if (security) {
        char* message = nullptr;
        if (!security->verifyCommand(c, command.get(), message)) {
            command.reset();
            return message ? endConnection(c, 'O', message) : nullptr;
        }
    }
    DBFILE* h = new DBFILE(command.release());
    int number = h->getHandle();
    if (const char* err = serv_addFile(path, h, c)) {
        Str_Delete_Ex(nullptr, db_fclose(h));
        return endConnection(c, 'O', err);
    }
    char* block = nullptr;
    int count = 0;
    const char* result = nullptr;
    if (!readFirstPiece(request, c, h, number, &block, &count, &result)) return result;
    reportNearDescriptorLimit(number);
    return succeed(c, 'O', numberAndPiece(request, number, count, block));
}

const char* fileOpen(dbp_packet* request, Process* c) {
    const char* path = nullptr;
    const char* mode = nullptr;
    int levels = 0, policy = 0;
    if (!openArgs(request, &path, &mode, &levels, &policy)) return endConnection(c, 'O', ArgumentError);
    ServerSecurityManager* security = securityIfEnabled();
    if (!security) {
        return policy > cachePolicyKeepBackup ? openQuery(request, c, path, nullptr)
                                              : openFile(request, c, path, mode, levels, policy, nullptr);
    }
    char* message = nullptr;
    cachePolicy checked =
        policy > cachePolicyKeepBackup ? cachePolicyPlain : static_cast<cachePolicy>(policy);
    if (!security->checkFileOpenRequest(c, path, mode, checked, message))
        return message ? endConnection(c, 'O', message) : nullptr;
    char* checkedPath = Str_Save_Ex(nullptr, path);
    security->updatePathWithBackupFilename(c, mode, policy, checkedPath);
    const char* result = policy > cachePolicyKeepBackup
                             ? openQuery(request, c, checkedPath, security)
                             : openFile(request, c, checkedPath, mode, levels, policy, security);
    Str_Delete_Ex(nullptr, checkedPath);
    return result;
}

// ---- Read, Write, Close ----

const char* fileRead(dbp_packet* request, Process* c) {
    int number = 0;
    if (request->numArgs != 1 || !dbp_getIntegerArg(request, 0, &number))
        return endConnection(c, 'R', ArgumentError);
    FileNode* node = nullptr;
    if (const char* err = serv_lookupFile(number, &node)) return endConnection(c, 'R', err);
    char* block = dbp_newData(kPiece);
    int count = 0;
    if (const char* err = readPiece(node->file, block, &count)) {
        dbp_disposeData(block);
        return report(c, 'R', err);
    }
    if (count < kPiece) {
        if (const char* closeError = closeAfterShortPiece(request, c, number)) {
            dbp_disposeData(block);
            return endConnection(c, 'R', closeError);
        }
        if (count == 0) {
            dbp_disposeData(block);
            block = nullptr;
        }
    }
    return succeed(c, 'R', piece(request, count, block, 1));
}

const char* fileWrite(dbp_packet* request, Process* c) {
    int number = 0, length = 0;
    char* bytes = nullptr;
    if (request->numArgs != 2 || !dbp_getIntegerArg(request, 0, &number) ||
        !dataArg(request, 1, &length, &bytes))
        return endConnection(c, 'W', ArgumentError);
    FileNode* node = nullptr;
    if (c->deferralKind == DEFER_STREAM) {
        // A write stream: written at once, unanswered; a failure waits for
        // the Close.
        if (const char* err = serv_lookupFile(c->deferral.streamFileNumber, &node))
            return endConnection(c, 'W', err);
        if (!node->writeResult && length > 0) {
            int written = 0;
            node->writeResult = db_fwrite(node->file, length, bytes, &written);
            c->deferral.streamOffset += written;
        }
        return nullptr;
    }
    if (const char* err = serv_lookupFile(number, &node)) return endConnection(c, 'W', err);
    if (const char* pending = node->writeResult) {
        node->writeResult = nullptr;
        return report(c, 'W', pending);
    }
    if (length > 0) {
        // Written after the reply; the block goes with the deferral.
        dbp_getDataArgPtr(request, 1, &bytes, 0);
        SetDeferredFileWrite(c, node, length, bytes);
    }
    dbp_packet* reply = dbp_successPacket(request, 1);
    if (reply && !dbp_addIntegerArg(reply, length)) {
        dbp_destroyPacket(reply);
        reply = nullptr;
    }
    return succeed(c, 'W', reply);
}

const char* fileClose(dbp_packet* request, Process* c) {
    int number = 0, length = 0;
    char* bytes = nullptr;
    if (request->numArgs != 2 || !dbp_getIntegerArg(request, 0, &number) ||
        !dataArg(request, 1, &length, &bytes))
        return endConnection(c, 'C', ArgumentError);
    if (length != 0 && !bytes) return endConnection(c, 'C', ProtocolError);
    bool streaming = c->deferralKind == DEFER_STREAM;
    if (streaming) number = c->deferral.streamFileNumber;
    const char* result = nullptr;
    bool answered = false;
    int written = 0;
    if (c->deferralKind != DEFER_SECURITY) {
        const char* error = nullptr;
        const char* reported = nullptr;
        do_file_close(request, c, &error, &reported, number, length, bytes, &written);
        if (error) {
            result = endConnection(c, 'C', error);
            answered = true;
        } else if (reported) {
            result = report(c, 'C', reported);
            answered = true;
        }
    }
    if (!answered) {
        if (ServerSecurityManager* security = securityIfEnabled()) {
            char* message = nullptr;
            bool ok = security->checkModuleIxModifyFinalize(c, number, message) &&
                      security->checkUserFileModifyFinalize(c, number, message);
            if (!ok) {
                result = message ? endConnection(c, 'C', message) : nullptr;
                answered = true;
            }
        }
    }
    if (!answered) {
        dbp_packet* reply = dbp_successPacket(request, streaming ? 2 : 1);
        bool built = reply && dbp_addIntegerArg(reply, written) &&
                     (!streaming || dbp_addIntegerArg(reply, static_cast<int32_t>(c->deferral.streamOffset)));
        if (!built) {
            dbp_destroyPacket(reply);
            reply = nullptr;
        }
        result = succeed(c, 'C', reply);
    }
    if (streaming && c->deferralKind == DEFER_STREAM) c->clearDeferral();
    return result;
}

// ---- Stream ----

// The next piece of a read stream, run again by the main loop.
const char* nextStreamPiece(dbp_packet* request, Process* c) {
    DBFILE* h = c->deferral.streamFile;
    int number = c->deferral.streamFileNumber;
    int count = 0;
    const char* err = h ? nullptr : ProtocolError;
    // Offsets count the bytes sent; only a binary file's bytes are the same
    // as the bytes it holds, so only there does the offset name a position.
    if (!err && (h->flags & DBFILE::FlagBinary) != 0) err = db_fseek(h, c->deferral.streamOffset);
    if (!err) err = db_fread(h, kPiece, streamBuffer, &count);
    if (err) {
        const char* closeError = h ? closeAfterShortPiece(request, c, number) : nullptr;
        c->clearDeferral();
        c->lastRequest = nullptr;   // the loop destroys the request after this run
        if (closeError) {
            Str_Delete_Ex(nullptr, err);
            return endConnection(c, 'S', closeError);
        }
        return report(c, 'S', err);
    }
    if (count < kPiece) {
        // The last piece: the loop stops running the request; the handle
        // stays open until the client's Close.
        request->timestamp = 0;
        c->state = PROC_WAIT_INPUT;
    }
    c->deferral.streamOffset += count;
    return succeed(c, 'S', piece(request, count, streamBuffer, 0));
}

const char* fileStream(dbp_packet* request, Process* c) {
    if (c->deferralKind == DEFER_STREAM) {
        if (!c->streamPush || request != c->lastRequest) return endConnection(c, 'S', ArgumentError);
        return nextStreamPiece(request, c);
    }
    const char* path = nullptr;
    const char* mode = nullptr;
    int levels = 0, policy = 0;
    if (!openArgs(request, &path, &mode, &levels, &policy)) return endConnection(c, 'S', ArgumentError);
    int reads = 0;
    const char* result = nullptr;
    DBFILE* h = openLocked(request, c, path, mode, levels, policy, &reads, &result);
    if (!h) return result;
    c->clearDeferral();
    c->streamPush = reads;
    c->deferralKind = DEFER_STREAM;
    c->deferral.streamFile = h;
    c->deferral.streamFileNumber = h->getHandle();
    c->deferral.streamOffset = 0;
    // The loop runs a pushed stream's request again while its timestamp
    // word is not 0; a client that sent none still gets its pieces.
    if (reads && request->timestamp == 0) request->timestamp = 1;
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------

const char* do_access_modes(const char* mode, int* lockMode, const char** modeString, int* reads) {
    static const struct {
        const char* text;
        const char* shared;
        int lock;
        int reads;
    } modes[] = {{"r", SRead, LOCK_SHARED, 1},      {"w", SWrite, LOCK_EXCLUSIVE, 0},
                 {"rb", SReadBinary, LOCK_SHARED, 1}, {"wb", SWriteBinary, LOCK_EXCLUSIVE, 0},
                 {"a", SAppend, LOCK_EXCLUSIVE, 0},  {"ab", SAppendBinary, LOCK_EXCLUSIVE, 0}};
    for (const auto& m : modes) {
        if (!mode || strcmp(mode, m.text) != 0) continue;
        if (modeString) *modeString = m.shared;
        if (lockMode) *lockMode = m.lock;
        if (reads) *reads = m.reads;
        return nullptr;
    }
    return ArgumentError;
}

void do_cache_policy(Process* c, int levels, int policy) {
    if (policy == cachePolicyPlain || levels == -1) return;
    if (levels > 0) {
        if (levels > kMaxLevelsPerRequest) levels = kMaxLevelsPerRequest;
        for (int i = 0; i < levels; ++i) db_init_cache_(c, true);
    } else if (levels == 0) {
        db_init_cache_(c, false);
    }
}

void do_file_close(dbp_packet*, Process* c, const char** error, const char** reportedError,
                   int number, int length, const char* bytes, int* written) {
    *error = nullptr;
    *reportedError = nullptr;
    *written = 0;
    FileNode* node = nullptr;
    if (const char* err = serv_lookupFile(number, &node)) {
        *error = err;
        return;
    }
    DBFILE* h = node->file;
    char* name = node->name;
    const char* pending = node->writeResult;
    node->name = nullptr;
    node->writeResult = nullptr;
    serv_removeFile(number, c);
    if (c->deferralKind == DEFER_STREAM && c->deferral.streamFile == h) c->deferral.streamFile = nullptr;

    if (db_fisquery(h)) {
        *error = db_fclose(h);
        Str_Delete_Ex(nullptr, name);
        return;
    }
    // A write that failed after its reply is told now, whichever way the
    // handle was opened; its closing bytes are then not written.
    *reportedError = pending;
    int lockMode;
    if (db_fisread(h)) {
        lockMode = LOCK_SHARED;
        // Bytes for a file open for reading are a protocol error; the file
        // is closed and its lock released all the same, so nothing is left
        // behind when the connection ends.
        if (length > 0) *error = ProtocolError;
    } else {
        lockMode = LOCK_EXCLUSIVE;
        if (!pending && length > 0) *reportedError = db_fwrite(h, length, bytes, written);
    }
    if (const char* err = db_fclose(h)) {
        if (!*error) *error = err;
    } else if (const char* err = serv_removeLock(c, name, lockMode, 1)) {
        if (!*error) *error = err;
    }
    Str_Delete_Ex(nullptr, name);
}

const char* serverProcessFilePacket(dbp_packet* request, Process* c) {
    switch (request->packetType) {
    case 'O': return fileOpen(request, c);
    case 'R': return fileRead(request, c);
    case 'W': return fileWrite(request, c);
    case 'C': return fileClose(request, c);
    case 'S': return fileStream(request, c);
    default:
        // The other file requests are not served by this server yet: they
        // get the answer of an unknown type.
        return endConnection(c, request->packetType, ProtocolError);
    }
}

}  // namespace VordadProtocol
