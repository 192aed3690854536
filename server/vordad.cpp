// vordad: connection records, the connection list and its single poll loop,
// connection services and queries, housekeeping and teardown.
#include "server/vordad.h"

#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <vector>

#include "database/DataChangeNotifications.h"
#include "database/DatabaseCache.h"
#include "database/TokenReader.h"
#include "database/dbbasics.h"
#include "database/dbfile.h"
#include "database/protocol.h"
#include "database/tokens.h"
#include "general/ProductVersionID.h"
#include "general/VORDACrypt.h"
#include "general/VordaException.h"
#include "general/debug.h"
#include "general/error.h"
#include "general/getopt.h"
#include "general/ipc.h"
#include "general/maths.h"
#include "general/runtime_info.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "general/vorda_time.h"
#include "server/AppRegistration.h"
#include "server/ServerSecurityManager.h"
#include "server/filecache.h"
#include "server/lockable.h"
#include "server/protoper.h"
#include "server/serveradmin.h"

// Runs the database server on one thread, from start-up to exit. vordadMain guards run with an
// exception handler; run reads the settings, opens the database and the listening socket and
// enters mainProcessLoop. A pass of that loop polls the sockets of the records in procs and gives
// ready ones a step in RunProcess, which receives a packet, has it handled and then does the work
// deferred until after the reply. The parts talk through a record's state: code that wants a
// connection ended marks it halted, and the loop deletes it later. Whatever deletes a stream or
// record must keep pollIndex and pollOwners in step.
extern const char String_True_Mess_EN_PRIVATE[] = "True";
extern const char String_True_G11NID[] = "String_True";
extern const char String_False_Mess_EN_PRIVATE[] = "False";
extern const char String_False_G11NID[] = "String_False";

namespace VordadProtocol {

// Set to 1 by a KillServer request or by a failed listening socket. The loop tests it at the top
// of a pass, so after a KillServer the pass under way still serves its other ready connections.
int shutdownserver = 0;
// The steps left in the current pass: ready poll entries plus connections in PROC_RUNNING. Two
// ready sockets and one running connection give 3; a handled entry takes one off, and at zero the
// pass ends early.
int runnable_procs = 0;
// True when poll reported at least one entry in this pass. The loop reads revents only while this
// is set, because after a failed or skipped poll they say nothing.
bool got_io = false;
// The order carries meaning: a served connection goes to the tail, so those that have waited
// longer are met first.
ProcList procs;

// Connection 7 of user1 on host1 gives "7*user1@host1" when it is authorised as administrator and
// "7:user1@host1" when it is not.
const char userListFormat[] = "%d%c%s@%s";
// Connection 4 holding "/x" in mode 2 with two uses gives "4:/x:2:2:acquired".
const char lockListFormat[] = "%d:%s:%d:%d:%s";

namespace {

using Debug::Logger;
constexpr unsigned LogAlways = Logger::LogAlways;
constexpr unsigned LogMinimal = Logger::LogMinimal;

Logger& logger() { return Logger::getLogger(); }

// Whether a line of this level reaches any destination; lets callers skip
// building descriptions nobody will read.
bool logs(unsigned level) {
    // With the XML logger configured any level counts as read, so descriptions are then built even
    // when the level of the plain log is lower.
    return level == LogAlways || logger().getLevel() >= level || Logger::loggerXConfigured;
}

int now() { return static_cast<int>(timestamp()); }

const char NotConnected[] = "not connected to database server";
const char ProtocolArgumentError[] = "protocol argument error";
// Compared by text in RunProcess, because the failure comes from the receive code and not from
// this array. If the wording changes on one side, a mere wait turns into a receive error.
const char DataNotReady[] = "Data not ready at TCP/IP socket";
// Compared by address in RunProcess, which works because RunProcess itself assigns this very array
// to err.
const char OutOfSequence[] = "out-of-sequence packet received";
const char ReceivePacketFailure[] = "Internal error: failure in receive packet";
const char InvalidConnId[] = "invalid connection id received";
const char FirstPacketMustBeConnection[] = "First packet must be connection";
const char ReceiveBroadcastMessages[] = "ReceiveBroadcastMessages";

// poll reports hang-ups and errors without being asked, so they are missing from these masks;
// entryShows and entryFailed test for them on their own.
constexpr short InputEvents = POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND;
constexpr short OutputEvents = POLLOUT | POLLWRNORM | POLLWRBAND;

// -------------------------------------------------------------------------
// Work of modules that join later (server locks, open files, transaction
// caches, child processes, tree-lock notices). Each is the one place where
// the loop and the teardown reach that module.

// Exited children waiting for their completion step.
bool childExitsWaiting() { return false; }
// Runs the completion of one exited child.
void handleOneChildExit() {}
// Lock-wait time-outs of the server lock table.
void processLockTimeouts() { serv_ProcessLockTimeouts(); }
// Lock-available messages for waiting tree-lock requests.
void sendLockAvailableMessages() {}
// Releases every server lock and open file of a connection.
void abandonAllLocks(Process* c) { serv_abandonAllLocks(c); }
// Releases one use of a held lock (its own mode) and the server-wide claim.
void forceReleaseLock(Process* c, HeldLock* lock) { serv_removeLock(c, lock->name, lock->mode, 1); }
// Drops a connection's cache levels without touching files.
void clearCache(Process* c) { db_clear_cache_(c); }
// Commits a connection's transaction cache; null or the failure.
const char* commitCache(Process* c, unsigned nested) { return db_close_cache_(c, nested != 0); }
// Releases a server lock in exclusive mode with its server-wide claim.
const char* releaseCommitLock(Process* c, const char* name) {
    return serv_removeLock(c, name, LOCK_EXCLUSIVE, 1);
}

// -------------------------------------------------------------------------

bool isAllowedWithoutId(const dbp_packet* p) {
    // Class N passes with any type, class A with the six types below. An F packet on a connection
    // that has no id yet is therefore refused by RunProcess with FirstPacketMustBeConnection.
    if (p->packetClass == 'N') return true;
    if (p->packetClass != 'A') return false;
    switch (p->packetType) {
    case 'A': case 'C': case 'R': case 'a': case 'c': case 'r':
        return true;
    default:
        return false;
    }
}

// A packet that a handler built and the loop no longer needs.
void destroyPacket(dbp_packet*& p) {
    // The caller's pointer is cleared, so a second call on the same variable, or the destructor
    // after KillProcess, finds nothing left to free.
    if (p) dbp_destroyPacket(p);
    p = nullptr;
}

// The request becomes the connection's last request (to be run again).
void keepAsLastRequest(Process* c, dbp_packet* request) {
    // A request that is run again already is the last request. Without the comparison it would be
    // destroyed here and then stored as a dangling pointer.
    if (c->lastRequest && c->lastRequest != request) dbp_destroyPacket(c->lastRequest);
    c->lastRequest = request;
}

// The request is finished: it and any older last request are destroyed.
void finishRequest(Process* c, dbp_packet* request) {
    // When the request is also the last request, this line skips it, the field is cleared and the
    // final line destroys it, so it is freed once.
    if (c->lastRequest && c->lastRequest != request) dbp_destroyPacket(c->lastRequest);
    c->lastRequest = nullptr;
    if (request) dbp_destroyPacket(request);
}

// Runs the work a handler deferred until after its reply.
const char* runDeferred(Process* c, bool& keepDeferral) {
    keepDeferral = false;
    const char* result = nullptr;
    if (c->deferralKind == DEFER_CLOSE_CACHE) {
        DeferralArgs& d = c->deferral;
        result = commitCache(c, d.commitNested);
        if (d.commitNotifyText) {
            if (*d.commitNotifyText && DataChangeNotifications::areDcnsEnabled())
                publishNotification(d.commitNotifyText);
            Str_Delete_Ex(nullptr, d.commitNotifyText);
            d.commitNotifyText = nullptr;
        }
        // commitCache reports a wait through the state, not through its result. The kind and the
        // lock name stay set while lastRequest is already null, so when the connection runs again
        // RunProcess finds no request and comes straight back to this commit.
        if (c->state == PROC_WAIT_LOCK) {
            // The commit waits for its locks and runs again when granted.
            keepDeferral = true;
            return result;
        }
        // The lock is released after the commit has finished, so it covers the whole change. The
        // name is freed and the field cleared here because clearDeferral would otherwise free it a
        // second time.
        if (d.commitLockName) {
            result = releaseCommitLock(c, d.commitLockName);
            Str_Delete_Ex(nullptr, d.commitLockName);
            d.commitLockName = nullptr;
        }
        c->clearDeferral();
    } else if (c->deferralKind == DEFER_FILE_WRITE) {
        DeferralArgs& d = c->deferral;
        // The failure waits in the node for the next Write or the Close of
        // the handle; as a result here it would end the connection first.
        if (d.writeNode && d.writeNode->file) {
            int written = 0;
            d.writeNode->writeResult =
                db_fwrite(d.writeNode->file, d.writeCount, d.writeData, &written);
        }
        // This frees the bytes of the write too, so it must come after db_fwrite has returned.
        c->clearDeferral();
    }
    return result;
}

}  // namespace

void publishNotification(const char* text) {
    if (!text || !*text) return;
    // The reader gets its own string to work on. The catch-all matters: an exception that escaped
    // from here would reach vordadMain and end the server over one bad notification text.
    std::string copy(text);
    try {
        TokenReader reader(copy, nullptr);
        DataChangeNotifications::sendDcn(reader);
    } catch (...) {
        logger().writeLn(LogAlways, "Data change notification could not be read");
    }
}

// ---------------------------------------------------------------------------
// Connection record.

const char* procStateName(int state) {
    // The position in this table is the state's value, so a new state must be added here at the
    // same place as in the enumeration. Values outside the table give "UNKNOWN".
    static const char* const names[] = {
        "PROC_INITIALIZING", "PROC_WAIT_INPUT",   "PROC_WAIT_OUTPUT",
        "PROC_WAIT_CHILD",   "PROC_WAIT_RECONNECT", "PROC_WAIT_LOCK",
        "PROC_RUNNING",      "PROC_HALTED",       "PROC_SHUTDOWN"};
    if (state < 0 || state >= static_cast<int>(sizeof names / sizeof names[0])) return "UNKNOWN";
    return names[state];
}

Process::Process(IPC* accepted) : stream(accepted) {}

Process::~Process() {
    // When KillProcess deletes a record, its stream, user, host and packets are cleared already;
    // temporary directories, the deferral and the lock records go here. A map entry owns both its
    // HeldLock and the name inside it.
    deleteTmpDirs();
    clearDeferral();
    for (auto& entry : heldLocks) {
        if (entry.second) {
            Str_Delete_Ex(nullptr, entry.second->name);
            delete entry.second;
        }
    }
    heldLocks.clear();
    ipcDelete(stream);
    stream = nullptr;
    if (lastRequest) dbp_destroyPacket(lastRequest);
    if (pendingReply) dbp_destroyPacket(pendingReply);
    dbp_uncachePackets(-1, &replyCacheHead, &replyCacheTail);
    Str_Delete_Ex(nullptr, user);
    Str_Delete_Ex(nullptr, host);
}

void Process::clearDeferral() {
    // The three owned pointers are freed and then the whole struct is reset, so a second call
    // frees nothing twice. writeNode is merely pointed at and is left alone.
    if (deferral.commitLockName) Str_Delete_Ex(nullptr, deferral.commitLockName);
    if (deferral.commitNotifyText) Str_Delete_Ex(nullptr, deferral.commitNotifyText);
    if (deferral.writeData) dbp_disposeData(deferral.writeData);
    deferral = DeferralArgs();
    deferralKind = DEFER_NONE;
}

void Process::setReconnectState(const char* reason) {
    // The description is logged before the stream is deleted, while it can still name the socket.
    if (logs(LogMinimal)) {
        logger().write(LogMinimal, "Moving into WAIT_RECONNECT (%s): %s\n", reason,
                       getLogDescription().c_str());
    }
    // From here on the record's poll entry names a closed socket. Code that gets here between
    // building the set and polling it must call dropStaleEntries, as the housekeeping branch of
    // the loop does.
    if (stream) {
        logger().writeLn(LogMinimal, "  Deleting stream on this proc");
        ipcDelete(stream);
        stream = nullptr;
    }
    state = PROC_WAIT_RECONNECT;
    // At time 1000 with the default of 60 the deadline is 1060. service_periodic_timeout keeps the
    // record at 1060 and halts it on the first tick after that; until then its id and locks stay
    // for the returning client.
    reconnectDeadline = now() + reconnect_timeout;
}

bool Process::descriptorsValid() const {
    // A record without a stream counts as valid. The clean-up after a failed poll relies on this:
    // a record that returns false is sure to have a stream to delete.
    if (!stream || stream->descriptorsValid()) return true;
    std::string description = getLogDescription();
    logger().writeLn(LogAlways, "Invalid IPC: %s", description.c_str());
    if (log4cxx::LoggerPtr l = Debug::getLogger()) {
        LOG4CXX_ERROR(l, "Invalid IPC: " << description);
    }
    return false;
}

std::string Process::getLogDescription() const {
    const char* u = user ? user : "void";
    const char* h = host ? host : "void";
    // In the log, exp:-1 normally means that no reconnect is awaited. For a waiting record it is
    // the time left, which can drop below zero between the deadline and the next housekeeping
    // tick.
    int left = state == PROC_WAIT_RECONNECT ? reconnectDeadline - now() : -1;
    char line[2048];
    if (stream) {
        std::string desc = stream->getTextualDescription();
        snprintf(line, sizeof line,
                 "%s@%s[%s:%d->%d], %s, connId:%d, %s, exp:%d, idle:%d, bytesRx:%lld", u, h,
                 stream->peer ? stream->peer : "", stream->sd(), stream->sd_client(),
                 desc.c_str(), connId, procStateName(state), left,
                 now() - stream->lastActivity, static_cast<long long>(stream->bytesReceived));
    } else {
        snprintf(line, sizeof line, "%s@%s, %s, connId:%d, %s, exp:%d, no stream info.", u, h,
                 "void", connId, procStateName(state), left);
    }
    return line;
}

const char* Process::getOptionValue(const char* name, std::string& value) const {
    // Cleared before the lookup, so a caller that ignores the returned error sees an empty value
    // and not an older one.
    value.clear();
    auto it = clientOptions.find(name ? name : "");
    if (it == clientOptions.end()) return Error_NoSuchOption_Mess_EN_PRIVATE;
    value = it->second;
    return nullptr;
}

void Process::setOptionValue(const char* name, const std::string& value) {
    clientOptions[name ? name : ""] = value;
}

const char* Process::deleteOptionValue(const char* name) {
    auto it = clientOptions.find(name ? name : "");
    if (it == clientOptions.end()) return Error_NoSuchOption_Mess_EN_PRIVATE;
    clientOptions.erase(it);
    return nullptr;
}

void Process::addTmpDir(const char* name) {
    if (name) tmpDirs.insert(name);
}

const char* Process::deleteDirectory(const char* name) {
    if (!name) return Str_Save_Ex(nullptr, "No directory");
    // A directory that is already gone counts as deleted, so removeTmpDir then drops its name.
    if (!sys_unix_file_exists(name, false)) return nullptr;
    return sys_unix_dir_delete(name);
}

const char* Process::removeTmpDir(const char* name) {
    const char* err = deleteDirectory(name);
    // After a failed delete the name stays in the set, and deleteTmpDirs tries again when the
    // record is destroyed.
    if (!err && name) tmpDirs.erase(name);
    return err;
}

void Process::deleteTmpDirs() {
    for (const std::string& dir : tmpDirs) deleteDirectory(dir.c_str());
    tmpDirs.clear();
}

void ProcList::append(Process* p) {
    p->next = nullptr;
    p->prev = tail;
    if (tail) tail->next = p; else head = p;
    tail = p;
}

void ProcList::unlink(Process* p) {
    // head and tail change only if they point at this record, so unlinking one that is in no list
    // leaves the list as it was. The links are cleared afterwards, which is why a walk has to read
    // next before it unlinks or moves a record.
    if (p->prev) p->prev->next = p->next; else if (head == p) head = p->next;
    if (p->next) p->next->prev = p->prev; else if (tail == p) tail = p->prev;
    p->next = p->prev = nullptr;
}

void ProcList::moveToTail(Process* p) {
    // Putting a served connection behind the others keeps a busy client from holding the front of
    // the list.
    if (tail == p) return;
    unlink(p);
    append(p);
}

// ---------------------------------------------------------------------------
// One step of a connection.

const char* RunProcess(Process* c) {
    dbp_packet* request = nullptr;
    bool receive = false;
    // A pushed stream has three cases. A last request with a non-zero timestamp is run again; with
    // timestamp 0 the step receives a packet instead; with no last request nothing is handled and
    // the step goes on to the deferral tests further down.
    if (c->deferralKind == DEFER_STREAM && c->streamPush && c->state == PROC_RUNNING) {
        if (c->lastRequest && c->lastRequest->timestamp != 0) {
            request = c->lastRequest;
        } else if (c->lastRequest) {
            c->state = PROC_WAIT_INPUT;
            receive = true;
        }
    } else if (c->state != PROC_WAIT_INPUT) {
        // After a lock or child wait the kept request runs again from its beginning. It is null
        // when a commit was what waited, and then runDeferred is what gets repeated.
        request = c->lastRequest;
    } else {
        receive = true;
    }

    if (receive) {
        const char* err = nullptr;
        dbp_packet* packet = nullptr;
        if (!c->stream) {
            err = NotConnected;
        } else {
            err = dbp_receivePacket(c->stream, &packet);
            if (!err) {
                if (!packet) {
                    err = ReceivePacketFailure;
                } else {
                    // The delay is given in milliseconds by option w and holds up the whole
                    // server, as there is one thread. Packets without a positive connection id are
                    // not delayed.
                    if (receive_delay_ms > 0 && packet->connId > 0) usleep(receive_delay_ms * 1000);
                    // The peer's stamp is any 32-bit value: the difference
                    // wraps instead of overflowing.
                    if (packet->timestamp != 0)
                        packet->spare = static_cast<int>(static_cast<uint32_t>(now()) -
                                                         static_cast<uint32_t>(packet->timestamp));
                    // Identity is checked before order. A connection with id 7 refuses a packet
                    // for 8; while either side still has -1, the packet must pass
                    // isAllowedWithoutId; the sequence number is compared last.
                    if (c->connId != -1 && packet->connId != c->connId) {
                        err = InvalidConnId;
                    } else if ((c->connId == -1 || packet->connId == -1) &&
                               !isAllowedWithoutId(packet)) {
                        err = FirstPacketMustBeConnection;
                    } else if (packet->seqNumber != c->expectedReceiveNumber) {
                        err = OutOfSequence;
                        if (logs(LogAlways)) {
                            logger().writeLn(
                                LogAlways,
                                "ERROR: Out of sequence packet received.  Expected %d, got %d.  %s",
                                c->expectedReceiveNumber, packet->seqNumber,
                                c->getLogDescription().c_str());
                        }
                    } else {
                        // The expected number moves on for an accepted packet alone, so after a
                        // refusal the packet that was really due still fits. The peer's
                        // acknowledgement then trims the cached replies.
                        c->expectedReceiveNumber++;
                        dbp_uncachePackets(packet->ackNumber, &c->replyCacheHead,
                                           &c->replyCacheTail);
                        c->state = PROC_RUNNING;
                        request = packet;
                        packet = nullptr;
                    }
                    // An accepted packet has passed to request and this pointer is null, so what
                    // gets destroyed here is a refused packet.
                    destroyPacket(packet);
                }
            }
        }
        if (err) {
            // During a stream a packet with the wrong number is dropped and the connection carries
            // on. Outside a stream the same error falls through to the reconnect handling below.
            if (err == OutOfSequence && c->deferralKind == DEFER_STREAM) {
                logger().write(LogMinimal, "Packet Discarded.\n");
                return nullptr;
            }
            if (strcmp(err, DataNotReady) == 0) return nullptr;
            // Without an id there is nothing a client could reconnect to, so the record is halted
            // and the error goes back to the main loop, which ends the connection.
            if (c->connId == -1) {
                c->state = PROC_HALTED;
                return err;
            }
            // Null is returned because a lost stream does not end the connection: the record waits
            // for its client, and the main loop must not shut it down.
            if (!c->stream || c->stream->broken) {
                c->setReconnectState("Stream disconnected, connection exists");
                newChallenge(c);
                c->handshakePending = c->challengeRequested;
                return nullptr;
            }
            if (logs(LogAlways)) {
                logger().writeLn(LogAlways, "invalid packet received - exiting process \"%s\": %s",
                                 err, c->getLogDescription().c_str());
            }
            c->setReconnectState("Receive error - Stream still connected");
            return nullptr;
        }
    }

    // The outcome has two parts. A non-null result makes the main loop end the connection, while
    // c->state tells whether the request waits, has been answered or lost its stream.
    const char* result = request ? serverProcessPacket(request, c) : nullptr;

    switch (c->state) {
    case PROC_WAIT_RECONNECT:
        // The stream is gone; a pushed stream's request waits for the
        // reconnect, anything else is over.
        if (request && (request == c->lastRequest ||
                        (c->deferralKind == DEFER_STREAM && c->streamPush))) {
            keepAsLastRequest(c, request);
        } else if (request) {
            dbp_destroyPacket(request);
        }
        return result;
    case PROC_WAIT_LOCK:
    case PROC_WAIT_CHILD:
        // The request is kept because it is handled again from the start when the wait is over, so
        // a handler that enters one of these waits must be able to start over.
        if (request) keepAsLastRequest(c, request);
        return result;
    default:
        break;
    }

    // Both cases come back for the same request once the reply is out: the loop takes them from
    // PROC_WAIT_OUTPUT to PROC_RUNNING instead of to input.
    if ((c->deferralKind == DEFER_STREAM && c->streamPush) ||
        (c->state == PROC_WAIT_OUTPUT && c->deferralKind == DEFER_SECURITY)) {
        if (request) keepAsLastRequest(c, request);
    } else {
        // The request is destroyed before the deferred work runs, so a deferral has to own its
        // data and must not point into the packet. When the handler returned an error, the
        // deferred work is skipped.
        finishRequest(c, request);
        if (!result) {
            bool keepDeferral = false;
            result = runDeferred(c, keepDeferral);
            if (keepDeferral) return result;
        }
    }

    if (c->state == PROC_WAIT_LOCK || c->state == PROC_HALTED) {
        // stays
    } else if (c->state == PROC_RUNNING && c->deferralKind == DEFER_STREAM && !c->streamPush) {
        // A stream that takes Writes goes straight back to reading, without first waiting for its
        // socket to become writable.
        c->state = PROC_WAIT_INPUT;
    } else {
        c->state = PROC_WAIT_OUTPUT;
    }
    return result;
}

// ---------------------------------------------------------------------------
// The main loop.

namespace {

// Ends a connection gracefully: the stream is shut down for sending and the
// record waits for the peer's close; without a usable stream it is ended.
void shutdownOrKill(Process* c) {
    // A record in PROC_SHUTDOWN is still polled for input, and the peer's close then makes the
    // loop call KillProcess. If the peer stays silent, doProcessCleanup halts the record once the
    // idle interval has passed.
    if (c->stream && c->stream->shutdownSocket(SHUT_WR)) {
        c->state = PROC_SHUTDOWN;
        if (!c->stream->isAccepted()) logger().writeLn(LogAlways, "Shutdown IPC should be accepted");
    } else {
        KillProcess(c);
    }
}

bool entryShows(const std::vector<pollfd>& fds, const Process* c, short events) {
    // pollIndex is -1 for a record that has no entry in this pass, for example one that
    // dropStaleEntries detached.
    if (c->pollIndex < 0 || static_cast<size_t>(c->pollIndex) >= fds.size()) return false;
    // A hang-up counts as ready: the next receive or send then reports it.
    return (fds[c->pollIndex].revents & (events | POLLHUP)) != 0;
}

bool entryFailed(const std::vector<pollfd>& fds, const Process* c) {
    if (c->pollIndex < 0 || static_cast<size_t>(c->pollIndex) >= fds.size()) return false;
    return (fds[c->pollIndex].revents & (POLLERR | POLLNVAL)) != 0;
}

void consumeEntry(std::vector<pollfd>& fds, Process* c) {
    // An event must count once. A record moved to the tail is met again in the same walk, and with
    // its revents still set it would be sent to receive a second time with nothing new known to
    // have arrived.
    if (c->pollIndex >= 0 && static_cast<size_t>(c->pollIndex) < fds.size())
        fds[c->pollIndex].revents = 0;
}

// Entries whose record lost its stream since the set was built no longer
// name that record's socket.
void dropStaleEntries(std::vector<pollfd>& fds) {
    for (Process* p = procs.head; p; p = p->next) {
        if (p->pollIndex < 0) continue;
        if (!p->stream || ipcGetSocket(p->stream, nullptr) != fds[p->pollIndex].fd) {
            // poll skips negative descriptors, so the slot can stay in place and the indexes of
            // the entries behind it remain right.
            fds[p->pollIndex].fd = -1;
            p->pollIndex = -1;
        }
    }
}

// The connection of each poll entry of the current pass (none for the
// listening socket's); an ended connection leaves its entry.
std::vector<Process*> pollOwners;

// A run that sent a reply leaves its connection waiting for output. When
// its socket is writable at once, the connection goes back to waiting for
// input now, as the next pass's poll would take it, so a request costs one
// pass instead of two. A pushed stream or a pending security check keeps
// its turn in the next pass, so that it never runs twice in one.
void leaveOutputWaitWhenWritable(Process* c) {
    if (c->state != PROC_WAIT_OUTPUT || (c->deferralKind == DEFER_STREAM && c->streamPush) ||
        c->deferralKind == DEFER_SECURITY)
        return;
    int fd = c->stream ? ipcGetSocket(c->stream, nullptr) : -1;
    if (fd < 0) return;
    pollfd entry{fd, OutputEvents, 0};
    // The timeout of zero asks without waiting. If the socket is not writable now, the state stays
    // and the next pass polls it for output.
    if (poll(&entry, 1, 0) != 1) return;
    // Errors are left for the next pass, which reports them.
    if ((entry.revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((entry.revents & (OutputEvents | POLLHUP)) != 0) c->state = PROC_WAIT_INPUT;
}

// The listening descriptor goes bad only when something closes it, and poll
// reports that; so it is checked when the loop starts, on each housekeeping
// tick and after poll or an accept reported trouble, not on every pass.
void checkListening(IPC* listening, bool& due) {
    if (!due) return;
    due = false;
    if (!listening->descriptorsValid()) logger().write(LogMinimal, "VORDAD server IPC has invalid socket\n");
}

// False when the accept failed.
bool acceptConnection(IPC* listening) {
    logger().write(3, "Attempting to accept new connection\n");
    const char* err = ipcAccept(listening);
    // The new stream passes to the Process created below, which deletes it at its end.
    IPC* client = err ? nullptr : ipcGetServerClient(listening);
    if (!client) {
        std::string accepted = listening->clientSock ? listening->clientSock->getTextualDescription()
                                                     : std::string();
        logger().writeLn(LogAlways, "%s: %s; %s; %s", "received invalid socket", err ? err : "",
                         listening->peer ? listening->peer : "", accepted.c_str());
        return false;
    }
    Process* p = new Process(client);
    if (logs(LogMinimal)) {
        logger().writeLn(LogMinimal, "Successfully accepted %s", p->getLogDescription().c_str());
    }
    procs.append(p);
    return true;
}

}  // namespace

int mainProcessLoop(IPC* listening) {
    // The loop returns 0 after a shutdown request and 1 when the listening socket failed. A pass
    // spends its count in a fixed order: failed sockets, a new connection, writable connections,
    // and last the readable and running ones.
    procs.head = procs.tail = nullptr;
    int nextHousekeeping = now() + 5;
    // Kept across passes so a steady pass allocates nothing.
    static std::vector<pollfd> fds;
    bool listeningCheckDue = true;

    for (;;) {
        if (shutdownserver) return 0;

        // This runs before the poll set is built, so a change it makes to a connection needs no
        // repair of the set.
        ServerSecurity::ServerSecurityManager* security =
            ServerSecurity::ServerSecurityManager::getInstance();
        if (security->isServerSecurityEnabled()) {
            if (ServerSecurity::ServerSecurityProcessor* processor = security->getMessageProcessor())
                processor->processAllMessages();
            security->getCache()->clearExpiredItems();
        }

        checkListening(listening, listeningCheckDue);

        fds.clear();
        // Slot 0 belongs to the listening socket in both vectors. They must grow together, because
        // pollOwners[i] is the record behind fds[i]; a polled record's pollIndex is therefore 1 or
        // more.
        fds.push_back(pollfd{listening->sd(), InputEvents, 0});
        pollOwners.clear();
        pollOwners.push_back(nullptr);
        int running = 0;
        for (Process *p = procs.head, *nx = nullptr; p; p = nx) {
            // Read before the switch, since KillProcess may delete the record.
            nx = p->next;
            p->pollIndex = -1;
            switch (p->state) {
            case PROC_INITIALIZING:
                p->state = PROC_WAIT_INPUT;
                // fall through
            case PROC_WAIT_INPUT:
            case PROC_SHUTDOWN:
            case PROC_WAIT_OUTPUT: {
                int fd = p->stream ? ipcGetSocket(p->stream, nullptr) : -1;
                // A record in a polled state but without a socket could not wake the loop again,
                // so it is sent to wait for a reconnect, where its deadline limits the wait.
                if (fd < 0) {
                    p->setReconnectState("Attempt to select on unconnected process.");
                    logger().writeLn(LogAlways, "Attempt to select on unconnected proc %s",
                                     p->getLogDescription().c_str());
                } else {
                    p->pollIndex = static_cast<int>(fds.size());
                    fds.push_back(pollfd{fd, p->state == PROC_WAIT_OUTPUT ? OutputEvents : InputEvents, 0});
                    pollOwners.push_back(p);
                }
                break;
            }
            case PROC_HALTED:
                // Records that housekeeping, serv_shutdownProcess or a handler marked as halted
                // are ended here. At this point the new set has no entry for them.
                KillProcess(p);
                break;
            case PROC_RUNNING:
                running++;
                break;
            default:
                break;
            }
        }

        errno = 0;
        got_io = false;
        runnable_procs = 0;
        bool children = childExitsWaiting();
        if (!children) {
            bool unpolled = false;
            if (now() >= nextHousekeeping) {
                service_periodic_timeout();
                // The next tick is counted from the last due time and not from now, so a late tick
                // does not shift the schedule. After a long stall the missed ticks run on the
                // following passes.
                nextHousekeeping += 5;
                listeningCheckDue = true;
                // Housekeeping can delete streams, and the system may give a closed descriptor's
                // number to something else, so old numbers must leave the set before poll sees it.
                dropStaleEntries(fds);
                // Counted afresh, because housekeeping may have changed states since the set was
                // built.
                running = 0;
                for (Process* p = procs.head; p; p = p->next) {
                    if (p->state == PROC_RUNNING) running++;
                    // A lock wait answered by its time-out has no entry in
                    // this set: the next pass, at once, polls it.
                    if (p->pollIndex < 0 && (p->state == PROC_WAIT_OUTPUT || p->state == PROC_WAIT_INPUT))
                        unpolled = true;
                }
            }
            // The wait lasts at most five seconds, so a quiet server still gets to its
            // housekeeping. With a running connection, or one that could not be put in this set,
            // poll just looks and returns.
            int n = poll(fds.data(), fds.size(), running > 0 || unpolled ? 0 : 5000);
            runnable_procs = n;
            if (n < 0) {
                int e = errno;
                got_io = false;
                runnable_procs = 0;
                // EINTR is a signal breaking off the wait and needs no repair. For other errors
                // the descriptors of the records are tested one by one, so that a bad one is
                // removed before the next poll.
                if (e != EINTR) {
                    listeningCheckDue = true;
                    logger().writeLn(LogAlways, "%s: %s", "server select failed:", strerror(e));
                    for (Process *p = procs.head, *nx = nullptr; p; p = nx) {
                        nx = p->next;
                        if (p->descriptorsValid()) continue;
                        ipcDelete(p->stream);
                        p->stream = nullptr;
                        if (p->connId == -1) p->state = PROC_HALTED;
                        else p->setReconnectState("invalid IPC descriptor(s)");
                    }
                    dropStaleEntries(fds);
                }
            } else if (n > 0) {
                got_io = true;
            }
        }
        // Added after the error branch has set the count to 0, so running connections still get
        // their step when poll failed.
        runnable_procs += running;
        if (children) handleOneChildExit();

        if (runnable_procs <= 0) continue;

        if (got_io) {
            // Without the listening socket no client can connect or come back, so the loop gives
            // up and run ends the connections that are left.
            if (fds[0].revents & (POLLERR | POLLNVAL)) {
                listeningCheckDue = true;
                checkListening(listening, listeningCheckDue);
                shutdownserver = 1;
                return 1;
            }
            bool passOver = false;
            // Only a polled connection can show a failure: without one in
            // the set there is nothing to look for.
            bool anyFailed = false;
            for (size_t i = 1; i < fds.size() && !anyFailed; ++i)
                anyFailed = (fds[i].revents & (POLLERR | POLLNVAL)) != 0;
            for (Process *p = anyFailed ? procs.head : nullptr, *nx = nullptr; p; p = nx) {
                nx = p->next;
                if (p->state != PROC_WAIT_INPUT && p->state != PROC_WAIT_OUTPUT &&
                    p->state != PROC_SHUTDOWN)
                    continue;
                if (!entryFailed(fds, p)) continue;
                logger().writeLn(LogAlways, "process %d exiting on exception", p->connId);
                consumeEntry(fds, p);
                p->setReconnectState("socket exception");
                // passOver carries the decision out of the inner loop, where a continue would
                // merely go on to the next record.
                if (--runnable_procs <= 0) {
                    passOver = true;
                    break;
                }
            }
            if (passOver) continue;
            // One connection is accepted per pass. If more are waiting, the listening socket is
            // still ready at the next poll.
            if (fds[0].revents & (InputEvents | POLLHUP)) {
                fds[0].revents = 0;
                if (!acceptConnection(listening)) listeningCheckDue = true;
                if (--runnable_procs <= 0) continue;
            }
            // The polled connections in the order the set was built, which
            // is still their order in the list: nothing has moved since.
            for (size_t i = 1; i < pollOwners.size(); ++i) {
                Process* p = pollOwners[i];
                // The owner is null when KillProcess has ended the record, and the index differs
                // when dropStaleEntries has detached it.
                if (p == nullptr || p->pollIndex != static_cast<int>(i)) continue;
                if (p->state != PROC_WAIT_OUTPUT || !entryShows(fds, p, OutputEvents)) continue;
                consumeEntry(fds, p);
                if ((p->deferralKind == DEFER_STREAM && p->streamPush) ||
                    p->deferralKind == DEFER_SECURITY) {
                    // The count goes up here and down again below, so the step stays available for
                    // the run further down. With a count of 1 a pushed stream leaves 1 and is run
                    // in this pass; an ordinary connection leaves 0 and the pass is over.
                    p->state = PROC_RUNNING;
                    runnable_procs++;
                } else {
                    p->state = PROC_WAIT_INPUT;
                }
                procs.moveToTail(p);
                if (--runnable_procs <= 0) {
                    passOver = true;
                    break;
                }
            }
            if (passOver) continue;
        }

        while (runnable_procs > 0) {
            int handled = 0;
            for (Process *p = procs.head, *nx = nullptr; p && runnable_procs > 0; p = nx) {
                // Saved first because the record may be deleted or moved. One moved to the tail is
                // met again at the end of this same walk, where its cleared poll entry keeps it
                // from receiving twice.
                nx = p->next;
                if (got_io && p->state == PROC_SHUTDOWN && entryShows(fds, p, InputEvents)) {
                    consumeEntry(fds, p);
                    // Input in this state, be it data or a hang-up, is taken as the end of the
                    // wait for the peer and is not read.
                    p->state = PROC_HALTED;
                    KillProcess(p);
                } else if ((got_io && p->state == PROC_WAIT_INPUT && entryShows(fds, p, InputEvents)) ||
                           p->state == PROC_RUNNING) {
                    consumeEntry(fds, p);
                    const char* err = RunProcess(p);
                    if (err) {
                        if (p->state == PROC_SHUTDOWN) KillProcess(p);
                        else shutdownOrKill(p);
                    } else if (p->state == PROC_HALTED) {
                        shutdownOrKill(p);
                    } else {
                        leaveOutputWaitWhenWritable(p);
                        procs.moveToTail(p);
                    }
                } else {
                    continue;
                }
                handled++;
                runnable_procs--;
            }
            // The count can be higher than the work found, for instance when a ready record
            // changed its state in the meantime. Without this exit the outer loop would then spin
            // forever.
            if (handled == 0) break;
        }
    }
}

// ---------------------------------------------------------------------------
// Connection services.

const char* db_server_sendPacket(dbp_packet* packet, Process* c, bool take) {
    // These two message types need the client's consent from protocol 9.4 on: a 9.3 client gets
    // them as it is, while one with 9.4 or 10.0 must have set the option to exactly "True". A
    // message held back returns null, so the sender sees no failure.
    if (packet->packetClass == 'A' && (packet->packetType == 'M' || packet->packetType == 'O') &&
        (c->clientProtocolMajor > 9 || c->clientProtocolMinor > 3)) {
        auto it = c->clientOptions.find(ReceiveBroadcastMessages);
        if (it == c->clientOptions.end() || it->second != String_True_Mess_EN_PRIVATE) return nullptr;
    }
    if (!c->stream) return NotConnected;
    // With take false the packet carries the next number without using it up, and the following
    // reply goes out under the same number. The server's own messages thus take no place in the
    // sequence of replies.
    packet->seqNumber = c->nextSendNumber;
    if (take) c->nextSendNumber++;
    packet->ackNumber = c->expectedReceiveNumber;
    packet->connId = c->connId;
    return dbp_sendPacket(packet, c->stream);
}

const char* db_server_sendPacket(dbp_packet* packet, Process* c) {
    return db_server_sendPacket(packet, c, true);
}

namespace {

// Sends a message the server makes on its own. A receiver whose send fails
// may hold half a packet in its stream, so it waits for a reconnect.
const char* sendMessage(dbp_packet* packet, Process* receiver) {
    const char* err = db_server_sendPacket(packet, receiver, false);
    if (err && receiver->stream) {
        std::string reason = std::string("message send failed: ") + err;
        receiver->setReconnectState(reason.c_str());
    }
    return err;
}

}  // namespace

const char* db_server_sendMessageFrom(const char* first, const char* second, Process* sender,
                                      Process* receiver) {
    // A receiver that has no stream or no id yet is passed over, and the caller gets null as if
    // the message had been sent.
    if (!receiver->stream || receiver->connId == -1) return nullptr;
    dbp_packet* p = dbp_returnPacket('A', 'O', '0', '0', 1, 0, 3);
    if (!p) return ProtocolArgumentError;
    if (!dbp_addStringArg(p, first) || !dbp_addStringArg(p, second) ||
        !dbp_addIntegerArg(p, sender ? sender->connId : -1)) {
        dbp_destroyPacket(p);
        return ProtocolArgumentError;
    }
    const char* err = sendMessage(p, receiver);
    dbp_destroyPacket(p);
    return err;
}

const char* db_server_sendLockAvailableMessage(const char* lockName, int a, unsigned b,
                                               Process* c) {
    if (!c->stream || c->connId == -1) return nullptr;
    dbp_packet* p = dbp_returnPacket('A', 'K', '0', '0', 1, 0, 3);
    if (!p) return ProtocolArgumentError;
    if (!dbp_addStringArg(p, lockName) || !dbp_addIntegerArg(p, a) ||
        !dbp_addIntegerArg(p, static_cast<int>(b))) {
        dbp_destroyPacket(p);
        return ProtocolArgumentError;
    }
    const char* err = sendMessage(p, c);
    dbp_destroyPacket(p);
    return err;
}

const char* db_server_broadcastPacket(dbp_packet* request, Process* sender) {
    char* first = nullptr;
    char* second = nullptr;
    if (!dbp_getStringArgCopy(request, 0, &first) || !dbp_getStringArgCopy(request, 1, &second)) {
        Str_Delete_Ex(nullptr, first);
        return ProtocolArgumentError;
    }
    // One packet serves all receivers, because db_server_sendPacket writes the sequence number,
    // acknowledgement and connection id anew before a send.
    dbp_packet* p = dbp_returnPacket('A', 'M', '0', '0', 1, 0, 2);
    const char* result = nullptr;
    if (!p || !dbp_addStringArg(p, first) || !dbp_addStringArg(p, second)) {
        result = ProtocolArgumentError;
    } else {
        // One receiver that cannot take the message does not keep it from
        // the others; the sender hears of the first failure.
        for (Process *c = procs.head, *nx = nullptr; c; c = nx) {
            // A failed send moves its receiver to PROC_WAIT_RECONNECT but leaves it in the list,
            // so the walk can go on.
            nx = c->next;
            if (c == sender || !c->stream || c->connId == -1) continue;
            const char* err = sendMessage(p, c);
            if (err && !result) result = err;
        }
    }
    if (p) dbp_destroyPacket(p);
    Str_Delete_Ex(nullptr, first);
    Str_Delete_Ex(nullptr, second);
    return result;
}

void SetDeferredFileWrite(Process* c, FileNode* node, int count, char* data) {
    // A connection holds one deferral at a time, so an older one is dropped with its data. The
    // deferral takes over data and frees it in clearDeferral; node is not owned and has to stay
    // alive until runDeferred has done the write.
    c->clearDeferral();
    c->deferralKind = DEFER_FILE_WRITE;
    c->deferral.writeNode = node;
    c->deferral.writeCount = count;
    c->deferral.writeData = data;
}

void SetDeferredCloseCache(Process* c, unsigned nested, char* notifyText) {
    // A lock name set earlier is discarded here, so SetDeferredCacheLockfile has to be called
    // after this method and not before it.
    if (c->deferralKind == DEFER_CLOSE_CACHE && c->deferral.commitLockName) {
        logger().write(LogMinimal, "Lock name discarded (%s): Connection %d\n",
                       c->deferral.commitLockName, c->connId);
        Str_Delete_Ex(nullptr, c->deferral.commitLockName);
        c->deferral.commitLockName = nullptr;
    }
    // A deferral of another kind is dropped whole. One of the same kind is updated in place, which
    // leaves the notification text to the next line.
    if (c->deferralKind != DEFER_CLOSE_CACHE) c->clearDeferral();
    // The stored text is freed unless it is the very one being passed in, which would otherwise be
    // kept as a dangling pointer. The deferral owns notifyText from here on.
    if (c->deferral.commitNotifyText && c->deferral.commitNotifyText != notifyText)
        Str_Delete_Ex(nullptr, c->deferral.commitNotifyText);
    c->deferralKind = DEFER_CLOSE_CACHE;
    c->deferral.commitNested = nested;
    c->deferral.commitNotifyText = notifyText;
}

void SetDeferredCacheLockfile(Process* c, const char* lockName) {
    // Copied before the old name is freed, so that the call also works when lockName is the stored
    // name itself. The kind is not set here: the name has an effect only together with
    // SetDeferredCloseCache.
    char* copy = Str_Save_Ex(nullptr, lockName);
    if (c->deferral.commitLockName) Str_Delete_Ex(nullptr, c->deferral.commitLockName);
    c->deferral.commitLockName = copy;
}

// ---------------------------------------------------------------------------
// Queries over all connections.

const char* serv_Users(int* count, char (*lines)[USER_LINE_SIZE]) {
    if (lines) logger().write(LogMinimal, "Dumping procs\n");
    // With lines null the call just counts, which lets a caller size the array. The rows are
    // written without a bound check, so lines needs room for as many connections as that count.
    int i = 0;
    int position = 1;
    for (Process* p = procs.head; p; p = p->next, ++position) {
        if (lines && logs(LogMinimal))
            logger().writeLn(LogMinimal, "%2d: %s", position, p->getLogDescription().c_str());
        // Records whose send number has not risen above 0 are left out of the rows but still
        // counted in position, so the numbering in the log can differ from the row order.
        if (p->nextSendNumber <= 0) continue;
        if (lines) {
            snprintf(lines[i], USER_LINE_SIZE, userListFormat, p->connId,
                     p->adminAuthorisation == 1 ? '*' : ':', p->user ? p->user : "Unknown",
                     p->host ? p->host : "Unknown");
        }
        ++i;
    }
    if (lines) logger().write(LogMinimal, "Dumped procs\n");
    if (count) *count = i;
    return nullptr;
}

const char* serv_LockedFiles(int* count, std::string* lines) {
    int i = 0;
    for (Process* p = procs.head; p; p = p->next) {
        for (const auto& entry : p->heldLocks) {
            const HeldLock* lock = entry.second;
            if (!lock) continue;
            if (lines) {
                // A longer line is cut off by snprintf and not refused. As in serv_Users, a call
                // with lines null gives the number of rows needed.
                char line[4200];
                snprintf(line, sizeof line, lockListFormat, p->connId,
                         lock->name ? lock->name : "", lock->mode, lock->useCount,
                         lock->pending ? "pending" : "acquired");
                lines[i] = line;
            }
            ++i;
        }
    }
    if (count) *count = i;
    return nullptr;
}

const char* serv_forceUnlockFile(int connId, const char* lockName) {
    Process* p = db_proc_from_procid(connId);
    // An unknown connection, a null name and a lock that is not held all return null, just like a
    // release that was done.
    if (!p || !lockName) return nullptr;
    char* name = Str_Save_Ex(nullptr, lockName);
    auto it = p->heldLocks.find(name);
    if (it != p->heldLocks.end() && it->second) forceReleaseLock(p, it->second);
    Str_Delete_Ex(nullptr, name);
    return nullptr;
}

const char* serv_shutdownProcess(int connId) {
    Process* p = db_proc_from_procid(connId);
    if (!p) return nullptr;
    // While a child process works for the connection, the state must stay as it is, so the wish to
    // end is noted in the deferral. Otherwise the loop ends the halted record on a later pass.
    if (p->state == PROC_WAIT_CHILD) p->deferral.childState = CHILD_END_WHEN_FINISHED;
    else p->state = PROC_HALTED;
    return nullptr;
}

Process* db_proc_from_procid(int connId) {
    for (Process* p = procs.head; p; p = p->next)
        if (p->connId == connId) return p;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Housekeeping and teardown.

namespace {

void dumpProcs() {
    logger().write(LogMinimal, "Dumping procs\n");
    int position = 1;
    for (Process* p = procs.head; p; p = p->next, ++position)
        logger().writeLn(LogMinimal, "%2d: %s", position, p->getLogDescription().c_str());
    logger().write(LogMinimal, "Dumped procs\n");
}

}  // namespace

void service_periodic_timeout() {
    // Connections are only marked here, not deleted: the poll set of the pass under way still
    // refers to them, and the next pass ends the halted ones.
    processLockTimeouts();
    int t = now();
    for (Process* p = procs.head; p; p = p->next) {
        if (p->state != PROC_WAIT_RECONNECT || p->reconnectDeadline >= t) continue;
        if (logs(LogMinimal)) {
            char head[100];
            snprintf(head, sizeof head, "process %d exiting, connection timed out", p->connId);
            logger().writeLn(LogMinimal, "%s%s", head, p->getLogDescription().c_str());
        }
        p->state = PROC_HALTED;
    }
    doProcessCleanup();
    sendLockAvailableMessages();
    if (logger().getLevel() >= 20 && logger().getLevel() != LogAlways) dumpProcs();
}

void doProcessCleanup() {
    static dbp_packet* keepAlive = nullptr;
    // Made once and kept for the life of the process, since the send rewrites its header for the
    // connection at hand. If it could not be made, the idle check goes on without sending.
    if (!keepAlive) keepAlive = dbp_returnPacket('A', 'M', '0', '0', 1, 0, 0);
    logger().writeLn(20, "Starting process cleanup");
    // With the default of 120 and a time of 1000 the limit is 880: a stream last active at 880 is
    // passed over, one last active at 879 is looked at.
    int idleBefore = now() - inactiveClientPollInterval;
    for (Process *p = procs.head, *nx = nullptr; p; p = nx) {
        nx = p->next;
        if (!p->stream) {
            if (logs(20)) logger().writeLn(20, "Process without stream %s", p->getLogDescription().c_str());
            continue;
        }
        if (p->stream->lastActivity >= idleBefore) continue;
        if (p->state == PROC_WAIT_INPUT && p->connId == -1) {
            // A silent connection that has not obtained an id is halted, except when it comes from
            // the local host, where it is logged and kept.
            if (p->stream->peer && strcmp(p->stream->peer, "127.0.0.1") == 0) {
                logger().writeLn(LogAlways, "Ignoring LOCALHOST lethargic connectionless process %s",
                                 p->getLogDescription().c_str());
            } else {
                logger().writeLn(LogAlways, "Halting a lethargic non-localhost connectionless process %s",
                                 p->getLogDescription().c_str());
                p->state = PROC_HALTED;
            }
        } else if (p->state == PROC_WAIT_INPUT) {
            // The socket is asked without waiting whether it can take data. Sending to a peer that
            // has stopped reading could hold up the one thread that serves all clients.
            pollfd entry{ipcGetSocket(p->stream, nullptr), POLLOUT, 0};
            int r;
            do {
                r = poll(&entry, 1, 0);
            } while (r < 0 && errno == EINTR);
            if (r < 0) {
                p->setReconnectState("select returned SOCKET_ERROR");
            } else if (r > 0 && (entry.revents & POLLOUT)) {
                if (keepAlive) {
                    // Sent without using up a sequence number. A failure shows that the client is
                    // gone, and the record then waits for it to reconnect.
                    const char* err = db_server_sendPacket(keepAlive, p, false);
                    if (err) {
                        std::string reason = std::string("db_server_sendPacket returned \"") + err + "\"";
                        p->setReconnectState(reason.c_str());
                    }
                }
            }
        } else {
            if (p->state == PROC_SHUTDOWN) {
                logger().writeLn(LogAlways, "Process timed out whilst in SHUTDOWN state %s",
                                 p->getLogDescription().c_str());
                // This ends the wait that shutdownOrKill began when the peer has not closed its
                // side within the idle interval.
                p->state = PROC_HALTED;
            }
            if (logs(20)) logger().writeLn(20, "Inactive non-WAIT_INPUT proc %s", p->getLogDescription().c_str());
        }
    }
    logger().writeLn(20, "Done process cleanup");
}

void KillProcess(Process* c) {
    // Locks are given up while the record is still complete, and the description is logged before
    // stream, user and host are gone. Callers must have saved the next record and must not use c
    // afterwards.
    abandonAllLocks(c);
    if (logs(LogMinimal)) logger().writeLn(LogMinimal, "Process exiting %s", c->getLogDescription().c_str());
    ServerSecurity::ServerSecurityManager::getInstance()->notifyKillProcess(c);
    ipcDelete(c->stream);
    c->stream = nullptr;
    clearCache(c);
    Str_Delete_Ex(nullptr, c->user);
    c->user = nullptr;
    Str_Delete_Ex(nullptr, c->host);
    c->host = nullptr;
    destroyPacket(c->lastRequest);
    destroyPacket(c->pendingReply);
    dbp_uncachePackets(-1, &c->replyCacheHead, &c->replyCacheTail);
    // A record waiting for a child stays in the list, stripped of stream, names and packets,
    // because the child's completion still needs it.
    if (c->state == PROC_WAIT_CHILD) return;
    // The loop walks pollOwners by index, so the deleted record must be taken out of it, or a
    // later slot of the same pass would reach freed memory.
    for (Process*& owner : pollOwners)
        if (owner == c) owner = nullptr;
    procs.unlink(c);
    delete c;
}

}  // namespace VordadProtocol

// ===========================================================================
// Start-up, the command line and the end of the run.

extern const char String_VordaDbServer_Mess_EN_PRIVATE[] = "VORDA_DB_SERVER";
extern const char String_VordaDbServer_G11NID[] = "String_VordaDbServer";
extern const char String_Vorda_Mess_EN_PRIVATE[] = "VORDA";
extern const char String_Vorda_G11NID[] = "String_Vorda";
extern const char String_OptHome_Mess_EN_PRIVATE[] = "HOME";
extern const char String_OptHome_G11NID[] = "String_OptHome";
extern const char String_OptServerData_Mess_EN_PRIVATE[] = "SERVERDATA";
extern const char String_OptServerData_G11NID[] = "String_OptServerData";
extern const char String_OptPortNumber_Mess_EN_PRIVATE[] = "PORTNUMBER";
extern const char String_OptPortNumber_G11NID[] = "String_OptPortNumber";
extern const char String_OptRecTimeout_Mess_EN_PRIVATE[] = "RECTIMEOUT";
extern const char String_OptRecTimeout_G11NID[] = "String_OptRecTimeout";
extern const char String_OptArchiveLocation_Mess_EN_PRIVATE[] = "VORDA_ARCHIVE_LOCATION";
extern const char String_OptArchiveLocation_G11NID[] = "String_OptArchiveLocation";
extern const char String_OptServerHostName_Mess_EN_PRIVATE[] = "SERVERHOSTNAME";
extern const char String_OptServerHostName_G11NID[] = "String_OptServerHostName";
// This and the oldest valid release below bound the data formats that run accepts. run parses both
// as numbers, so the texts must stay plain integers.
extern const char String_CurrentRelease_Mess_EN_PRIVATE[] = "9";
extern const char String_CurrentRelease_G11NID[] = "String_CurrentRelease";
extern const char String_OldestValidRelease_Mess_EN_PRIVATE[] = "6";
extern const char String_OldestValidRelease_G11NID[] = "String_OldestValidRelease";
extern const char Fatal_NotSet_Mess_EN_PRIVATE[] = "'%s' is not set";
extern const char Fatal_NotSet_G11NID[] = "Fatal_NotSet";
extern const char Fatal_NoPortNumber_Mess_EN_PRIVATE[] = "server port number not specified";
extern const char Fatal_NoPortNumber_G11NID[] = "Fatal_NoPortNumber";
extern const char Fatal_BadPortNumber_Mess_EN_PRIVATE[] = "server port number '%s' is not a port number";
extern const char Fatal_BadPortNumber_G11NID[] = "Fatal_BadPortNumber";
extern const char Error_InitDatabase_Mess_EN_PRIVATE[] = "Error failed to initialize database: %s";
extern const char Error_InitDatabase_G11NID[] = "Error_InitDatabase";
extern const char String_IncompatibleFormat_Mess_EN_PRIVATE[] = "Incompatible database format";
extern const char String_IncompatibleFormat_G11NID[] = "String_IncompatibleFormat";
extern const char Error_ExclusiveLock_Mess_EN_PRIVATE[] = "Error getting exclusive lock on data: %s";
extern const char Error_ExclusiveLock_G11NID[] = "Error_ExclusiveLock";
extern const char Error_CommandLine_Mess_EN_PRIVATE[] = "Error in command line parameters.";
extern const char Error_CommandLine_G11NID[] = "Error_CommandLine";
extern const char Warn_LoggingXml_Mess_EN_PRIVATE[] = "Incorrect XML configuration file for logging";
extern const char Warn_LoggingXml_G11NID[] = "Warn_LoggingXml";
extern const char Warn_LogFile_Mess_EN_PRIVATE[] = "%s";
extern const char Warn_LogFile_G11NID[] = "Warn_LogFile";

// Global settings of the server.
const char* pname = nullptr;
char* reqhome = nullptr;
char* sys_hostname = nullptr;
const char* secureModeEnabled = nullptr;
const char* secureModeFilePath = nullptr;
const char* secureModeCertLabel = nullptr;
const char* secureModeReceiveTimeout = nullptr;
bool sp800_131CompliantSecurity = false;
bool strictSha2Certificates = false;
bool allowTls10And11Connections = false;
bool allowSha1Certificates = false;

namespace VordadProtocol {

unsigned short portno = 0;
int reconnect_timeout = 60;
int inactiveClientPollInterval = 120;
int receive_delay_ms = 0;
unsigned debugLevel = 0;
char* logfile = nullptr;
char* logxConfFile = nullptr;
char* minClientVersion = nullptr;
char* maxClientVersion = nullptr;
// These two starting values hold only if the system's limit cannot be read; raiseDescriptorLimit
// otherwise replaces both.
int fileDescriptorsLimit = 256;
int connectionLimit = 900;
bool checkHandshake = false;

// Empty means not given on the command line, which setOnce and post_CL_init_notifications both
// rely on. Switches hold "True" or "False".
std::string dcnEnabled;
std::string dcnBrokerUri;
std::string dcnChannelName;
std::string ernEnabled;
std::string serverSecurityEnabled;
std::string serverSecurityBrokerHost;
std::string serverSecurityBrokerPort;
std::string serverSecurityAuthentication;

// Option R is read before the database is open, so its hash and seed wait here until
// legacyPasswordReset can store them.
bool storectlpsswdreset = false;
unsigned char tempDbasepasswdhash[1000] = {};
unsigned char tempDbasepasswdseed[32] = {};

IPC* ipc = nullptr;

char FixedChallengeResponse::serverNotifyKey[1000] = {};
char FixedChallengeResponse::clientResponseKey[1000] = {};
char FixedChallengeResponse::calculatedHandshake[1000] = {};

namespace {

enum OptionCode {
    // The codes start at 1000 to stay clear of the letter codes, which share the same id field and
    // reach 'x', 120, at most.
    OptInactiveClientPoll = 1000,
    OptDcnEnable = 1001,
    OptDcnDisable = 1002,
    OptDcnBrokerUri = 1003,
    OptDcnChannelName = 1004,
    OptErnEnable = 1005,
    OptErnDisable = 1006,
    OptSecure = 1007,
    OptKeyDb = 1008,
    OptCertName = 1009,
    OptServerHostName = 1010,
    OptTimeout = 1011,
    OptCertDb = 1012,
    OptServerSecurityBrokerHost = 1013,
    OptServerSecurityBrokerPort = 1014,
    OptServerSecurityEnable = 1015,
    OptServerSecurityDisable = 1016,
    OptSp800_131 = 1017,
    OptStrictSha2 = 1018,
    OptAllowTls10And11 = 1019,
    OptAllowSha1 = 1020,
};

// The command-line table; the names of H, s, p, r, A and 1010 come from the
// catalogue when the reader first runs.
getOptTable options[] = {
    {'H', nullptr, 1},
    {'s', nullptr, 1},
    {'p', nullptr, 1},
    {'r', nullptr, 1},
    {'l', "logfile", 1},
    {'Z', "compress", 1},
    {'D', "debug", 0},
    {'n', "injecterrors", 1},
    {'L', "loglevel", 1},
    {'u', "maxprotocolversion", 1},
    {'v', "minprotocolversion", 1},
    {'w', "delay", 1},
    {'x', "logxconfig", 1},
    {'A', nullptr, 1},
    {'R', "storectlpsswd", 1},
    {'S', "challengeResponse", 0},
    {OptInactiveClientPoll, "inactiveClientPoll", 1},
    {OptDcnEnable, "dcnEnable", 0},
    {OptDcnDisable, "dcnDisable", 0},
    {OptDcnBrokerUri, "dcnBrokerUri", 1},
    {OptDcnChannelName, "dcnChannelName", 1},
    {OptErnEnable, "ernEnable", 0},
    {OptErnDisable, "ernDisable", 0},
    {OptSecure, "secure", 1},
    {OptKeyDb, "keyDB", 1},
    {OptCertName, "certName", 1},
    {OptTimeout, "timeout", 1},
    {OptServerHostName, nullptr, 1},
    {OptCertDb, "certdb", 1},
    {OptServerSecurityEnable, "serverSecurityEnable", 0},
    {OptServerSecurityDisable, "serverSecurityDisable", 0},
    {OptServerSecurityBrokerHost, "serverSecurityBrokerHost", 1},
    {OptServerSecurityBrokerPort, "serverSecurityBrokerPort", 1},
    {OptSp800_131, "sp800-131", 0},
    {OptStrictSha2, "strictSha2", 0},
    {OptAllowTls10And11, "allowTls10And11", 0},
    {OptAllowSha1, "allowSha1", 0},
    {0, nullptr, 0},
};

void fillRuntimeNames() {
    static bool filled = false;
    if (filled) return;
    filled = true;
    // The row with id 0 ends the table. The names must be filled in before getOpt sees the table,
    // so ProcessCommandLine calls this first.
    for (getOptTable* row = options; row->id; ++row) {
        switch (row->id) {
        case 'H': row->name = String_OptHome_Mess_EN_PRIVATE; break;
        case 's': row->name = String_OptServerData_Mess_EN_PRIVATE; break;
        case 'p': row->name = String_OptPortNumber_Mess_EN_PRIVATE; break;
        case 'r': row->name = String_OptRecTimeout_Mess_EN_PRIVATE; break;
        case 'A': row->name = String_OptArchiveLocation_Mess_EN_PRIVATE; break;
        case OptServerHostName: row->name = String_OptServerHostName_Mess_EN_PRIVATE; break;
        default: break;
        }
    }
}

[[noreturn]] void refuseCommandLine() {
    // Callers go on as if this call does not come back: the run ends inside usageOpts.
    Mess_ReportNLS(nullptr, MessError, Error_CommandLine_Mess_EN_PRIVATE, __FILE__, __LINE__);
    usageOpts(pname, options);
}

bool readNumber(const char* text, int* value) { return text && strtoint(text, value); }

// A flag that may be given once: its second form (or a repeat) is refused.
void setOnce(std::string& target, const char* value) {
    // An empty target is the sign that the option has not been seen. After dcnEnable the string
    // holds "True", so a following dcnDisable is refused, whatever the order of the two.
    if (!target.empty()) refuseCommandLine();
    target = value;
}

bool equalsIgnoringCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

char* intern(const char* text) { return text ? Str_Save_Ex(nullptr, text) : nullptr; }

}  // namespace

int ProcessCommandLine(int argc, char** argv) {
    fillRuntimeNames();
    for (;;) {
        const char* value = nullptr;
        int code = getOpt(argc, argv, pident, options, &value, true);
        if (code == -1) return -1;
        int number = 0;
        switch (code) {
        case 'H': case 's': case 'D': case OptServerHostName: case OptCertDb:
            break;
        case 'p':
            // A text that is not a number is skipped without a message and the former value stays;
            // r, Z, n and L behave the same way. w and inactiveClientPoll refuse the command line
            // instead.
            if (readNumber(value, &number)) portno = static_cast<unsigned short>(number);
            break;
        case 'r':
            if (readNumber(value, &number)) reconnect_timeout = number;
            break;
        case 'l':
            // When the option is repeated, the last value wins and the earlier copy is freed.
            Str_Delete_Ex(nullptr, logfile);
            logfile = intern(value);
            break;
        case 'Z':
            if (readNumber(value, &number)) token_set_compression(number);
            break;
        case 'n':
            if (readNumber(value, &number)) error_rate = number;
            break;
        case 'L':
            if (readNumber(value, &number)) debugLevel = static_cast<unsigned>(number);
            break;
        case 'u':
        case 'v': {
            // The version is checked before the old value is freed, so a malformed text ends the
            // run and is never stored.
            if (!value || !ProductVersionID::validString(value)) refuseCommandLine();
            char*& target = code == 'u' ? maxClientVersion : minClientVersion;
            Str_Delete_Ex(nullptr, target);
            target = intern(value);
            break;
        }
        case 'w':
            // The delay is accepted only if the first argument is the debug option. One leading
            // character is skipped and case is ignored, so "-debug" and "-DEBUG" pass while
            // "--debug" does not.
            if (argc < 2 || !argv[1] || !argv[1][0] || !equalsIgnoringCase(argv[1] + 1, "debug"))
                refuseCommandLine();
            if (!readNumber(value, &number)) refuseCommandLine();
            receive_delay_ms = number;
            break;
        case 'x':
            Str_Delete_Ex(nullptr, logxConfFile);
            logxConfFile = intern(value);
            break;
        case 'A':
            Str_Delete_Ex(nullptr, db_archive_data_dir);
            db_archive_data_dir = intern(value);
            break;
        case 'R': {
            const char* password = value ? value : "";
            // The seed has to be drawn before the hash, which is keyed with it. Both are kept for
            // legacyPasswordReset, and the flag below says that they are filled.
            randBytes(tempDbasepasswdseed, sizeof tempDbasepasswdseed);
            cryptString_hmacSHA1(password, static_cast<int>(strlen(password)), tempDbasepasswdseed,
                                 static_cast<int>(sizeof tempDbasepasswdseed), tempDbasepasswdhash,
                                 sizeof tempDbasepasswdhash);
            storectlpsswdreset = true;
            break;
        }
        case OptInactiveClientPoll:
            if (!readNumber(value, &number)) refuseCommandLine();
            inactiveClientPollInterval = number;
            break;
        case OptDcnEnable: setOnce(dcnEnabled, String_True_Mess_EN_PRIVATE); break;
        case OptDcnDisable: setOnce(dcnEnabled, String_False_Mess_EN_PRIVATE); break;
        case OptDcnBrokerUri: dcnBrokerUri = value ? value : ""; break;
        case OptDcnChannelName: dcnChannelName = value ? value : ""; break;
        case OptErnEnable: setOnce(ernEnabled, String_True_Mess_EN_PRIVATE); break;
        case OptErnDisable: setOnce(ernEnabled, String_False_Mess_EN_PRIVATE); break;
        // This setting and the next three keep the pointer they are given and make no copy, so the
        // text must live as long as the server.
        case OptSecure: secureModeEnabled = value; break;
        case OptKeyDb: secureModeFilePath = value; break;
        case OptCertName: secureModeCertLabel = value; break;
        case OptTimeout: secureModeReceiveTimeout = value; break;
        case OptServerSecurityEnable: setOnce(serverSecurityEnabled, String_True_Mess_EN_PRIVATE); break;
        case OptServerSecurityDisable: setOnce(serverSecurityEnabled, String_False_Mess_EN_PRIVATE); break;
        case OptServerSecurityBrokerHost: serverSecurityBrokerHost = value ? value : ""; break;
        case OptServerSecurityBrokerPort: serverSecurityBrokerPort = value ? value : ""; break;
        case OptSp800_131: sp800_131CompliantSecurity = true; break;
        case OptStrictSha2: strictSha2Certificates = true; break;
        case OptAllowTls10And11: allowTls10And11Connections = true; break;
        case OptAllowSha1: allowSha1Certificates = true; break;
        // S stands in the option table, so getOpt knows it, but giving it ends the run like an
        // unknown option.
        case 'S':
        default:
            refuseCommandLine();
        }
    }
}

int toInt(const char* optionName, int defaultValue) {
    std::string value;
    int number = 0;
    // A missing option and one whose text is not a number both give the default.
    if (!getOptionValue(optionName, value) || !strtoint(value.c_str(), &number)) return defaultValue;
    return number;
}

bool isTrue(const char* optionName, bool defaultValue) {
    std::string value;
    if (!getOptionValue(optionName, value)) return defaultValue;
    // The comparison is exact: a stored "TRUE" or "1" gives false, and the default applies only
    // when the option is missing.
    return value == "true";
}

void post_CL_init_notifications() {
    struct Pair {
        const char* option;
        std::string* global;
        bool notification;
    };
    const Pair pairs[] = {
        {"ernEnabled", &ernEnabled, true},
        {"dcnEnabled", &dcnEnabled, true},
        {"dcnBrokerUri", &dcnBrokerUri, true},
        {"dcnChannelName", &dcnChannelName, true},
        {"serverSecurityEnable", &serverSecurityEnabled, false},
        {"serverSecurityBrokerHost", &serverSecurityBrokerHost, false},
        {"serverSecurityBrokerPort", &serverSecurityBrokerPort, false},
    };
    for (const Pair& pair : pairs) {
        std::string stored;
        getOptionValue(pair.option, stored);
        // A command-line value wins and is stored when it differs from the stored one. Without
        // one, the notification settings take over the stored value, while the three server
        // security settings stay empty here. With dcnEnabled empty and "True" stored, for example,
        // the variable becomes "True".
        if (!pair.global->empty() && *pair.global != stored) {
            setOptionValue(pair.option, *pair.global);
        } else if (pair.notification && pair.global->empty()) {
            *pair.global = stored;
        }
    }
    std::string authentication;
    getOptionValue("serverSecurityAuthentication", authentication);
    // The default is written back as well, so later readers of the option find the same value as
    // this global.
    if (authentication.empty()) {
        setOptionValue("serverSecurityAuthentication", "UsernamePassword");
        authentication = "UsernamePassword";
    }
    serverSecurityAuthentication = authentication;
    // All three settings must be there; with the broker or channel name missing no producer is
    // created, even when notifications are switched on.
    if (dcnEnabled == String_True_Mess_EN_PRIVATE && !dcnBrokerUri.empty() && !dcnChannelName.empty())
        DataChangeNotifications::createDcnProducer(dcnBrokerUri, dcnChannelName);
    if (ernEnabled == String_True_Mess_EN_PRIVATE) DataChangeNotifications::enableErns();
}

const char* serv_setLoggingLevel(const char* logFile, unsigned level, const char* xmlConfigFile, int) {
    static std::string remembered;
    // The file name is remembered across calls, so a later call can change the level with a null
    // file and go on logging to the same place.
    if (logFile) remembered = logFile;
    Logger& log = logger();
    if (level != 0) {
        const char* file = logFile ? logFile : (remembered.empty() ? nullptr : remembered.c_str());
        // A log file that cannot be opened is reported as a warning and the server carries on.
        if (const char* err = log.start(file, level))
            Mess_ReportNLS(nullptr, MessWarning, Warn_LogFile_Mess_EN_PRIVATE, __FILE__, __LINE__, err);
        serv_ensureStandardHeaderLogged();
    } else {
        log.setLevel(0);
    }
    log.writeLn(LogMinimal, "Logging at level %d", static_cast<int>(log.getLevel()));
    if (!xmlConfigFile) {
        // Passing no XML file switches that logger off, even if an earlier call had configured it.
        Logger::loggerXConfigured = false;
        return nullptr;
    }
    if (!Debug::configureXml(xmlConfigFile)) {
        Logger::loggerXConfigured = false;
        Mess_ReportNLS(nullptr, MessWarning, Warn_LoggingXml_Mess_EN_PRIVATE, __FILE__, __LINE__);
    }
    return nullptr;
}

void serv_ensureStandardHeaderLogged() {
    Logger& log = logger();
    std::string version = Singleton<runtime_info>::Instance().getVordaVersion();
    log.writeLn(LogMinimal, "VORDAD %sv%s.%d (%s)", "", version.c_str(), VORDA_BUILD_NUMBER,
                main_compile_date);
    if (reqhome && *reqhome) log.writeLn(LogMinimal, "VORDAHOME=%s", reqhome);
    else log.writeLn(LogMinimal, "VORDAHOME is not set!");
    if (minClientVersion) log.writeLn(LogMinimal, "minClientVersion=%s", minClientVersion);
    if (maxClientVersion) log.writeLn(LogMinimal, "maxClientVersion=%s", maxClientVersion);
    std::string format;
    if (getOptionValue("dataFormatVersion", format) && !format.empty())
        log.writeLn(LogMinimal, "formatVersionString=%s", format.c_str());
}

void FixedChallengeResponse::init() {
    // The first byte of the key serves as the done flag, so a later call keeps the keys and the
    // response that were made first.
    if (serverNotifyKey[0]) return;
    createHandshakeKey(serverNotifyKey, sizeof serverNotifyKey);
    // The archive programs present this response; a key pair whose digest
    // holds a zero byte would shorten it, so such a pair is drawn again.
    for (int tries = 0; tries < 64; ++tries) {
        createHandshakeKey(clientResponseKey, sizeof clientResponseKey);
        // If no pair is good after 64 draws, the last one is kept. The response is computed after
        // the loop, from the pair that was chosen.
        if (challengeDigestComplete(serverNotifyKey, clientResponseKey, false)) break;
    }
    encodeChallengeStr(calculatedHandshake, sizeof calculatedHandshake, serverNotifyKey,
                       clientResponseKey, false);
}

namespace {

std::string exceptionText() {
    try {
        // Throws the exception now being handled again to sort it by type, so this may be called
        // only inside a catch block; elsewhere a bare throw ends the program.
        throw;
    } catch (const VordaException& e) {
        std::string text;
        e.what(text, false);
        return text;
    } catch (const std::exception& e) {
        return e.what();
    } catch (const char* text) {
        return text ? text : "";
    } catch (char* text) {
        return text ? text : "";
    } catch (...) {
        return "Unknown exception";
    }
}

// The product home as an absolute path, so children started from another
// directory find the same installation.
char* absoluteHome(char* home) {
    // Takes over home: it comes back as it is when null, empty or absolute, and otherwise it is
    // freed and a new string returned. With the working directory /opt, "srv" becomes "/opt/srv".
    // If that directory cannot be read, the relative path stays.
    if (!home || home[0] == '/' || !*home) return home;
    char* cwd = sys_unix_get_wd();
    if (!cwd) return home;
    std::string full = std::string(cwd) + "/" + home;
    Str_Delete_Ex(nullptr, cwd);
    Str_Delete_Ex(nullptr, home);
    return Str_Save_Ex(nullptr, full.c_str());
}

bool databaseIsEmpty() {
    std::string hierarchy = std::string(db_data_dir ? db_data_dir : "") + "/hierarchy";
    // The missing hierarchy directory is the sign of a new database; run then skips the refusal
    // for a data format outside the valid range.
    return !is_unix_directory(hierarchy.c_str());
}

void raiseDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        // A process may raise its soft limit up to the hard one without special rights. The limit
        // is read again afterwards, so the value used is the one in force even if the change was
        // refused.
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
        rlim_t soft = limit.rlim_cur;
        // The limit's type can hold more than an int, so unlimited or very large values are capped
        // at INT_MAX.
        fileDescriptorsLimit = soft == RLIM_INFINITY || soft > static_cast<rlim_t>(INT_MAX)
                                   ? INT_MAX
                                   : static_cast<int>(soft);
        // Half of the descriptors are kept for files and other uses: a limit of 4096 allows 2048
        // connections.
        connectionLimit = fileDescriptorsLimit / 2;
    }
    logger().writeLn(LogAlways, "File descriptors limit set to %d.", fileDescriptorsLimit);
    logger().writeLn(LogAlways, "Connections limited to %d.", connectionLimit);
}

// Resets a legacy administrator password from the command line; true when
// the run ends here.
bool legacyPasswordReset() {
    unsigned valid = 0;
    unsigned legacy = 0;
    db_password_info(1, &valid, &legacy);
    if (!legacy) return false;
    logger().writeLn(LogMinimal, "Legacy-encrypted storectl password detected");
    // Without option R a legacy password is logged and the server starts as usual.
    if (!storectlpsswdreset) return false;
    // The whole hash area: the hash is binary and may hold zero bytes.
    memcpy(dbasepasswdhash, tempDbasepasswdhash, sizeof dbasepasswdhash);
    // The seed must be copied along with the hash, since the hash was computed with it and fits no
    // password under another seed.
    memcpy(dbasepasswdseed, tempDbasepasswdseed, sizeof dbasepasswdseed);
    if (db_password_info(0, nullptr, nullptr)) {
        logger().writeLn(LogMinimal, "Failed to reset legacy-encrypted storectl password");
        AppRegistration::logMessage("Failed to reset legacy-encrypted storectl password");
    } else {
        logger().writeLn(LogMinimal, "Legacy-encrypted storectl password reset");
    }
    return true;
}

void logPlainListening() {
    // The secure setting has no effect on the transport, so someone who set it is told so in the
    // log and the server listens in plain TCP all the same.
    if (secureModeEnabled && *secureModeEnabled) {
        logger().writeLn(LogAlways,
                         "TLS is not available in this server; the setting secure=%s is ignored",
                         secureModeEnabled);
    }
    logger().writeLn(LogMinimal, "Listening in plain TCP");
}

// Steps 4 to 25 of the run; returns the exit status.
int run(int argc, char** argv, bool& registered) {
    ProcessCommandLine(argc, argv);

    char* home = getEnvLiteral(String_OptHome_Mess_EN_PRIVATE);
    if (!home) {
        Mess_ReportNLS(nullptr, MessFatal, Fatal_NotSet_Mess_EN_PRIVATE, __FILE__, __LINE__,
                       String_OptHome_Mess_EN_PRIVATE);
    }
    reqhome = absoluteHome(home);

    char hostBuffer[1000] = {0};
    // The buffer is zeroed and its last byte kept back, so the name is terminated even if
    // gethostname cuts it off.
    gethostname(hostBuffer, sizeof hostBuffer - 1);
    sys_hostname = Str_Save_Ex(nullptr, hostBuffer);

    char* port = getEnvLiteral(String_OptPortNumber_Mess_EN_PRIVATE);
    if (!port) {
        Mess_ReportNLS(nullptr, MessFatal, Fatal_NoPortNumber_Mess_EN_PRIVATE, __FILE__, __LINE__);
    }
    int number = 0;
    // The range check comes before the cast to 16 bits, so 0 and 70000 are refused here instead of
    // turning into some other port.
    if (!strtoint(port, &number) || number < 1 || number > 65535) {
        Mess_ReportNLS(nullptr, MessFatal, Fatal_BadPortNumber_Mess_EN_PRIVATE, __FILE__, __LINE__,
                       port);
    }
    portno = static_cast<unsigned short>(number);
    Str_Delete_Ex(nullptr, port);

    char* rectimeout = getEnvLiteral(String_OptRecTimeout_Mess_EN_PRIVATE);
    reconnect_timeout = 60;
    if (rectimeout && strtoint(rectimeout, &number)) reconnect_timeout = number;
    Str_Delete_Ex(nullptr, rectimeout);

    // A value from the command line comes first, and the environment is asked only when there was
    // none. For the level, 0 counts as not given.
    if (!logfile) logfile = getEnvLiteral("logfile");
    if (!logxConfFile) logxConfFile = getEnvLiteral("logxconfig");
    if (debugLevel == 0) {
        char* level = getEnvLiteral("loglevel");
        if (level && strtoint(level, &number)) debugLevel = static_cast<unsigned>(number);
        Str_Delete_Ex(nullptr, level);
    }
    // Logging starts before the next steps so that the descriptor limits and the messages of the
    // database start reach the log.
    serv_setLoggingLevel(logfile, debugLevel, logxConfFile, 0);

    raiseDescriptorLimit();

    db_initialise();
    post_CL_init_notifications();

    if (!secureModeEnabled) secureModeEnabled = getEnvLiteral("secure");
    if (!secureModeCertLabel) secureModeCertLabel = getEnvLiteral("certName");
    if (!secureModeFilePath) secureModeFilePath = getEnvLiteral("keyDB");
    if (!secureModeReceiveTimeout) secureModeReceiveTimeout = getEnvLiteral("timeout");
    // The value from the command line is passed as the default, so it stands unless the
    // environment has its own.
    sp800_131CompliantSecurity = getBoolEnv("sp800-131", sp800_131CompliantSecurity);
    strictSha2Certificates = getBoolEnv("strictSha2", strictSha2Certificates);
    allowTls10And11Connections = getBoolEnv("allowTls10And11", allowTls10And11Connections);
    allowSha1Certificates = getBoolEnv("allowSha1", allowSha1Certificates);
    if (secureModeCertLabel) logGlobalSecurityValues();
    logPlainListening();

    std::string dataFormat;
    std::string challengeResponse;
    getOptionValue("dataFormatVersion", dataFormat);
    if (getOptionValue("challengeResponse", challengeResponse) &&
        challengeResponse != String_False_Mess_EN_PRIVATE)
        checkHandshake = true;

    int current = 9;
    int oldest = 6;
    strtoint(String_CurrentRelease_Mess_EN_PRIVATE, &current);
    strtoint(String_OldestValidRelease_Mess_EN_PRIVATE, &oldest);
    int incoming = 0;
    if (!dataFormat.empty() && !strtoint(dataFormat.c_str(), &incoming)) incoming = 0;
    logger().writeLn(LogMinimal, "currentReleaseValue=%d", current);
    logger().writeLn(LogMinimal, "incomingReleaseValue=%d", incoming);
    logger().writeLn(LogMinimal, "oldestValidReleaseValue=%d", oldest);
    // Format "7" lies within 6 to 9 and passes; "5" is refused unless the database is empty. A
    // missing or unreadable format counts as 0 and is treated the same way. "8+" is compared as
    // text because it is not a plain number.
    if ((incoming < oldest || incoming > current) && dataFormat != "8+" && !databaseIsEmpty()) {
        Mess_ReportNLS(nullptr, MessError, Error_InitDatabase_Mess_EN_PRIVATE, __FILE__, __LINE__,
                       String_IncompatibleFormat_Mess_EN_PRIVATE);
        return 1;
    }

    if (minClientVersion) setOptionValue("minClientVersion", minClientVersion);
    if (maxClientVersion) setOptionValue("maxClientVersion", maxClientVersion);

    serv_ensureStandardHeaderLogged();

    if (legacyPasswordReset()) return 0;

    // Exclusive use of the data is taken before the socket is opened. From here on the normal
    // paths must reach db_exclusive_quit at the end, so failures below set status instead of
    // returning.
    if (const char* reason = db_exclusive_attempt(sys_hostname, portno)) {
        Mess_ReportNLS(nullptr, MessError, Error_ExclusiveLock_Mess_EN_PRIVATE, __FILE__, __LINE__,
                       reason);
        logger().writeLn(LogMinimal, "%s", reason);
        return 3;
    }

    int status = 0;
    std::string where = std::string(sys_hostname) + ":" + (db_data_dir ? db_data_dir : "");
    logger().writeLn(LogMinimal, "starting server on %s via port %d", where.c_str(),
                     static_cast<int>(portno));

    if (const char* err = ipcServerSocket(nullptr, portno, &ipc, true)) {
        logger().write(LogAlways, "%s: %s\n", "could not create socket", err);
        status = 2;
    } else {
        bool anotherServerOnline = false;
        // registered belongs to vordadMain, so the registration is undone there even if something
        // below throws.
        registered = AppRegistration::startup(anotherServerOnline);
        if (!registered && anotherServerOnline) {
            status = 4;
        } else {
            // The lock and file tables, the connection ids and the fixed handshake must be ready
            // before the loop takes its first client.
            serv_initLockList();
            serv_initFileList();
            initializeConnId();
            FixedChallengeResponse::init();
            ServerSecurity::ServerSecurityManager* security =
                ServerSecurity::ServerSecurityManager::getInstance();
            security->init();
            mainProcessLoop(ipc);
            // Connections are ended before the tables go, because KillProcess still gives up locks
            // and notifies the security manager.
            for (Process *p = procs.head, *nx = nullptr; p; p = nx) {
                nx = p->next;
                KillProcess(p);
            }
            serv_disposeLockList();
            serv_disposeFileList();
            security->dispose();
        }
        ipcDeleteAndNull(&ipc);
    }
    db_exclusive_quit();
    return status;
}

}  // namespace

int vordadMain(int argc, char** argv) {
    pname = String_VordaDbServer_Mess_EN_PRIVATE;
    pident = String_Vorda_Mess_EN_PRIVATE;
    // Dates and times are formatted the same way whatever locale the server is started in.
    setlocale(LC_TIME, "C");
    Mess_Init(pname);

    int status = 0;
    bool registered = false;
    try {
        status = run(argc, argv, registered);
    } catch (...) {
        // The text is fetched while the exception is still being handled, as exceptionText
        // requires. Status 9 sets this end apart from the values 0 to 4 that run returns.
        std::string text = exceptionText();
        logger().writeLn(LogAlways, "FATAL EXCEPTION: %s", text.c_str());
        status = 9;
    }
    // Done after both a normal end and an exception, and the log is stopped last so that the steps
    // before it can still write to it.
    if (registered) AppRegistration::shutdown();
    logger().stop();
    return status;
}

}  // namespace VordadProtocol

void logGlobalSecurityValues() {
    std::map<std::string, std::string> values;
    // The settings may be null, and a std::string must not be built from a null pointer, so an
    // unset one is shown as empty text.
    values["secureModeCertLabel"] = secureModeCertLabel ? secureModeCertLabel : "";
    values["secureModeFilePath"] = secureModeFilePath ? secureModeFilePath : "";
    values["secureModeMcsEnabled"] = "";
    values["secureModeReceiveTimeout"] = secureModeReceiveTimeout ? secureModeReceiveTimeout : "";
    Debug::Logger::getLogger().writeValues(Debug::Logger::LogMinimal, "Global security values:", values);
}
