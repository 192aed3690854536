// Server lock table: queued resources, per-connection held locks, lock
// time-outs and the connection-id counter.
#include "server/lockable.h"

#include <cstring>

#include "database/dbfile.h"
#include "database/protocol.h"
#include "general/debug.h"
#include "general/skip.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "general/vorda_time.h"
#include "server/filecache.h"
#include "server/protoper.h"
#include "server/vordad.h"

// The explicit extern is needed: a const object at namespace scope otherwise has internal linkage,
// and other sources could not refer to it.
extern const char Error_InvalidParameter_Mess_EN_PRIVATE[] = "Invalid parameter";
extern const char Error_InvalidParameter_G11NID[] = "Error_InvalidParameter";
extern const char Error_NoLocksToRemove_Mess_EN_PRIVATE[] = "There are no locks to remove";
extern const char Error_NoLocksToRemove_G11NID[] = "Error_NoLocksToRemove";
extern const char Error_LockTimedOut_Mess_EN_PRIVATE[] = "Lock request timed out";
extern const char Error_LockTimedOut_G11NID[] = "Error_LockTimedOut";

namespace VordadProtocol {

// Lock name to QueuedResource, ordered by text. The table owns the resources and one reference to
// each name; connections keep their own HeldLock entries beside it.
filellist LockList;

namespace {

using Debug::Logger;

Logger& logger() { return Logger::getLogger(); }
bool tracing() { return logger().getLevel() > 4; }

// Compares the characters, not the pointers, so a resource is found with any copy of its name.
int textOrder(const char* nodeKey, const char* key) { return strcmp(nodeKey, key); }

SKIP_Item_* lockList() {
    // The table lives for the whole run; code that claims a lock before the
    // start-up made it (tests, early start-up) gets it made on first use.
    if (!LockList.list) serv_initLockList();
    return LockList.list;
}

QueuedResource* findResource(const char* name) {
    long value = 0;
    // A missing table simply means no such lock; only a claim creates one.
    if (!LockList.list || !Skip_Find(LockList.list, reinterpret_cast<long>(name), &value))
        return nullptr;
    return reinterpret_cast<QueuedResource*>(value);
}

bool inList(const QueuedItem* list, const Process* c) {
    for (; list; list = list->next)
        if (list->connection == c) return true;
    return false;
}

void freeList(QueuedItem*& list) {
    while (list) {
        QueuedItem* next = list->next;
        delete list;
        list = next;
    }
}

// Takes the connection out of a waiting queue, keeping the queue's count.
void leaveQueue(QueuedItem** list, int* count, Process* c) {
    // RemoveQueuedItem does not tell whether it removed anything, so membership is tested first;
    // otherwise the count would drop for a connection that was not waiting.
    if (inList(*list, c)) {
        RemoveQueuedItem(c, list);
        --*count;
    }
}

// The first waiter leaves its queue; its connection, or null.
Process* popFirst(QueuedItem** list) {
    // The queue's count is not touched here; ReleaseQueuedResource adjusts it after the pop.
    QueuedItem* first = *list;
    if (!first) return nullptr;
    *list = first->next;
    Process* c = first->connection;
    delete first;
    return c;
}

}  // namespace

// The counter is raised before it is read: from 0, the first id given out is 1.
void getNextId(lockableInt& counter, int& out) { out = ++counter.counter; }

// ---------------------------------------------------------------------------
// Queued resources.

QueuedResource* CreateQueuedResource(QueuedResourceCallback onQueued,
                                     QueuedResourceCallback onGranted) {
    QueuedResource* r = new QueuedResource;
    r->onQueued = onQueued;
    r->onGranted = onGranted;
    return r;
}

// Frees the list nodes only; the connections they point to are not owned here.
void DestroyQueuedResource(QueuedResource* r) {
    if (!r) return;
    freeList(r->sharedHolders);
    freeList(r->sharedWaiters);
    freeList(r->exclusiveWaiters);
    delete r;
}

// Adds at the tail, so a queue keeps the order of arrival. Returns 0 when the connection is
// already listed, which lets callers count a waiter once however often it claims.
int AppendQueuedItem(Process* c, QueuedItem** list) {
    QueuedItem** link = list;
    for (; *link; link = &(*link)->next)
        if ((*link)->connection == c) return 0;
    QueuedItem* item = new QueuedItem;
    item->connection = c;
    *link = item;
    return 1;
}

void RemoveQueuedItem(Process* c, QueuedItem** list) {
    for (QueuedItem** link = list; *link; link = &(*link)->next) {
        if ((*link)->connection == c) {
            QueuedItem* gone = *link;
            *link = gone->next;
            delete gone;
            return;
        }
    }
}

// Returns 1 when the connection has the lock after the call and 0 otherwise. A claim that has to
// wait is queued, and onQueued runs for it.
int ClaimQueuedResource(QueuedResource* r, Process* c, int mode) {
    if (!r || !c) return 0;
    if (mode == LOCK_SHARED) {
        // Queued exclusive claims do not hold a shared claim back.
        if (!r->exclusiveOwner) {
            // The result is ignored: a connection that already holds a share is granted again
            // without a second node, so one release removes it.
            AppendQueuedItem(c, &r->sharedHolders);
            return 1;
        }
        // Only the first claim runs onQueued and raises the count. A repeated claim keeps its
        // place in the queue and its original deadline.
        if (AppendQueuedItem(c, &r->sharedWaiters)) {
            if (r->onQueued) r->onQueued(c);
            r->sharedWaitCount++;
        }
        return 0;
    }
    if (mode == LOCK_EXCLUSIVE) {
        // Besides a repeated claim, this covers a waiter that ReleaseQueuedResource has already
        // made the owner and whose request now runs again.
        if (r->exclusiveOwner == c) return 1;
        if (!r->exclusiveOwner && !r->sharedHolders) {
            r->exclusiveOwner = c;
            return 1;
        }
        if (AppendQueuedItem(c, &r->exclusiveWaiters)) {
            if (r->onQueued) r->onQueued(c);
            r->exclusiveWaitCount++;
        }
        return 0;
    }
    return 0;
}

// Drops the connection's hold and, when nobody holds the resource any more, passes it on to
// waiters. While another exclusive owner or a shared holder remains, nothing is passed on.
void ReleaseQueuedResource(QueuedResource* r, Process* c, int mode) {
    if (!r) return;
    if (mode == LOCK_SHARED) {
        RemoveQueuedItem(c, &r->sharedHolders);
        if (r->exclusiveOwner) return;
    } else if (mode == LOCK_EXCLUSIVE) {
        if (r->exclusiveOwner == c) r->exclusiveOwner = nullptr;
        else if (r->exclusiveOwner) return;
    } else {
        return;
    }
    if (r->sharedHolders) return;
    // The longer queue wins. With two exclusive waiters and one shared, the first exclusive goes
    // and leaves 1 against 1; its release is then a tie, so the shared waiter goes; after that 1
    // against 0 lets the last exclusive in.
    if (r->exclusiveWaitCount > r->sharedWaitCount) {
        Process* next = popFirst(&r->exclusiveWaiters);
        r->exclusiveOwner = next;
        r->exclusiveWaitCount--;
        if (next && r->onGranted) r->onGranted(next);
        return;
    }
    // Shared waiters go together, also on a tie.
    while (Process* next = popFirst(&r->sharedWaiters)) {
        // The waiter becomes a holder before its callback runs, so the resource is already its own
        // when it is set running.
        AppendQueuedItem(next, &r->sharedHolders);
        if (r->onGranted) r->onGranted(next);
    }
    // The loop empties the whole queue, so the count is reset once instead of being lowered for
    // each waiter.
    r->sharedWaitCount = 0;
}

bool QueuedResourceIsFree(const QueuedResource* r) {
    return r && !r->exclusiveOwner && !r->sharedHolders;
}

// Serves as onQueued: parks the connection and sets the deadline that RemoveTimedOutItems compares
// with the clock.
void BlockProcess(Process* c) {
    c->state = PROC_WAIT_LOCK;
    c->lockDeadline = static_cast<int>(timestamp()) + LOCK_WAIT_SECONDS;
}

// Serves as onGranted. The connection's HeldLock stays pending until its request runs again and
// serv_addLock confirms the claim.
void UnblockProcess(Process* c) {
    c->state = PROC_RUNNING;
    runnable_procs++;
}

// ---------------------------------------------------------------------------
// The lock list.

void serv_initLockList() {
    if (!LockList.list) LockList.list = Skip_CreateM(textOrder, 5);
}

void serv_disposeLockList() {
    if (!LockList.list) return;
    // Each key is a reference of the table's own and each value a resource it owns, so both are
    // released before the list goes.
    Skip_Apply(
        LockList.list,
        [](long key, long value, void*) {
            DestroyQueuedResource(reinterpret_cast<QueuedResource*>(value));
            Str_Delete_Ex(nullptr, reinterpret_cast<char*>(key));
        },
        nullptr);
    Skip_Delete(LockList.list);
    LockList.list = nullptr;
}

// A null result does not mean the lock was obtained, only that the request was valid; `acquired`
// tells a grant from a wait. A waiting claim leaves a HeldLock marked pending, and the same call
// made again later picks that entry up.
const char* serv_addLock(Process* c, const char* name, int mode, bool& acquired) {
    acquired = false;
    if (!c || !name) return Error_InvalidParameter_Mess_EN_PRIVATE;
    // A mode other than 1 and 2 enters nothing: an entry would claim a lock
    // the connection never got.
    if (mode != LOCK_EXCLUSIVE && mode != LOCK_SHARED) return Error_InvalidParameter_Mess_EN_PRIVATE;
    char* key = Str_Save_Ex(nullptr, name);
    auto it = c->heldLocks.find(key);
    HeldLock* held = nullptr;
    if (it != c->heldLocks.end()) {
        held = it->second;
        Str_Delete_Ex(nullptr, key);   // the entry keeps its own reference
        key = held->name;
        if (!held->pending) {
            // A granted lock is only counted here, without asking the resource again;
            // serv_removeLock must be called as many times before the lock goes.
            held->useCount++;
            acquired = true;
            logger().writeLn(5, "serv_addLock '%s' mode = %d - Proc ID = %d - Already locked - %d",
                           key, mode, c->connId, held->useCount);
            return nullptr;
        }
        // The request of a waiting connection runs again. Say B waited for A: A's release made B
        // the owner, so the claim below returns 1 and the entry is granted with its use count
        // still 1. If B must wait on, pending is set again.
        held->pending = 0;
    } else {
        held = new HeldLock;
        held->name = key;
        held->mode = mode;
        held->useCount = 1;
        // The map key and held->name share this one reference, so removal releases it once.
        c->heldLocks[key] = held;
    }

    QueuedResource* r = findResource(key);
    if (!r) {
        r = CreateQueuedResource(BlockProcess, UnblockProcess);
        // The table takes a reference of its own, because the resource may outlive this
        // connection's entry and its name.
        Skip_Put(lockList(), reinterpret_cast<long>(Str_Save_Ex(nullptr, key)),
                 reinterpret_cast<long>(r));
    }
    if (ClaimQueuedResource(r, c, mode)) {
        acquired = true;
    } else {
        held->pending = 1;
    }
    if (tracing()) {
        logger().write(5, "serv_addLock '%s' mode = %d  - %d - ", key, mode, c->connId);
        logger().writeContinued(5, "%s", acquired ? "Lock acquired\n" : "Lock pending\n");
    }
    return nullptr;
}

// For callers that don't need the outcome at once; serv_heldLock can tell later whether the lock
// was granted.
const char* serv_addLock(Process* c, const char* name, int mode) {
    bool acquired = false;
    return serv_addLock(c, name, mode, acquired);
}

// Returns pending entries too; serv_heldLock is the test for a lock that was really granted.
HeldLock* heldLock(Process* c, const char* name) {
    if (!c || !name || c->heldLocks.empty()) return nullptr;
    char* key = Str_Save_Ex(nullptr, name);
    auto it = c->heldLocks.find(key);
    Str_Delete_Ex(nullptr, key);
    return it == c->heldLocks.end() ? nullptr : it->second;
}

bool serv_heldLock(Process* c, const char* name) {
    HeldLock* held = heldLock(c, name);
    return held && !held->pending;
}

// Undoes one use of the lock. At the last use the connection's entry goes, and with `release`
// non-zero the server's resource is released as well; with zero, queues and holders stay as they
// are.
const char* serv_removeLock(Process* c, const char* name, int mode, unsigned release) {
    if (!c || !name) {
        logger().writeLn(5, "serv_removeLock - invalid parameter");
        return Error_InvalidParameter_Mess_EN_PRIVATE;
    }
    if (c->heldLocks.empty()) {
        logger().writeLn(5, "serv_removeLock - There are no locks to remove");
        return Error_NoLocksToRemove_Mess_EN_PRIVATE;
    }
    // Our own reference: the caller's text may be the entry's name, which
    // is freed below.
    char* key = Str_Save_Ex(nullptr, name);
    auto it = c->heldLocks.find(key);
    if (it == c->heldLocks.end()) {
        logger().writeLn(5, "serv_removeLock '%s' - not found - search manually", key);
        // The second search compares names as text and leaves `it` on the match, so the code below
        // works the same for both searches.
        for (it = c->heldLocks.begin(); it != c->heldLocks.end(); ++it)
            if (it->second && strcmp(it->second->name, key) == 0) break;
        if (it == c->heldLocks.end()) {
            logger().writeLn(5, "serv_removeLock - Lock '%s' - not found", key);
            Str_Delete_Ex(nullptr, key);
            return nullptr;
        }
        logger().writeLn(5, "serv_removeLock - Lock found '%s' (%d)", key, it->second->useCount);
    }
    HeldLock* held = it->second;
    const char* result = nullptr;
    // Two grants make a count of 2: the first removal leaves 1 and the lock stays, the second
    // reaches 0 and drops it.
    if (--held->useCount > 0) {
        logger().writeLn(5, "serv_removeLock - Lock '%s' - still in use - %d uses", key,
                       held->useCount);
    } else {
        logger().writeLn(5, "serv_removeLock - Removing '%s'", key);
        // The map entry goes before the name is released, as its key is that same text.
        c->heldLocks.erase(it);
        Str_Delete_Ex(nullptr, held->name);
        delete held;
        if (release) result = serv_unlockFile(key, mode, c);
    }
    Str_Delete_Ex(nullptr, key);
    return result;
}

// Works on the server's table only and leaves the connection's HeldLock to the caller. An unknown
// name is no error.
const char* serv_unlockFile(const char* name, int mode, Process* c) {
    if (!name) return nullptr;
    QueuedResource* r = findResource(name);
    if (!r) return nullptr;
    // A claim still waiting in a queue goes too: a queue must never keep a
    // connection that no longer waits (it may be about to be destroyed).
    if (c) {
        // Must come before the release below, which could otherwise hand the lock to the very
        // connection that is giving it up.
        leaveQueue(&r->sharedWaiters, &r->sharedWaitCount, c);
        leaveQueue(&r->exclusiveWaiters, &r->exclusiveWaitCount, c);
    }
    ReleaseQueuedResource(r, c, mode);
    // Still free after the release means no waiter took it over, so the resource is dropped; the
    // next claim of the name makes a new one.
    if (QueuedResourceIsFree(r)) {
        // The entry's key is the interned copy of the same text.
        char* key = Str_Save_Ex(nullptr, name);
        Skip_DeleteEntry(LockList.list, reinterpret_cast<long>(key));
        DestroyQueuedResource(r);
        // Two references end here: the one taken just above for the look-up, and the one the table
        // has held since serv_addLock made the entry.
        Str_Delete_Ex(nullptr, key);
        Str_Delete_Ex(nullptr, key);
    }
    return nullptr;
}

// Gives up everything a connection holds: first its locks, granted or waiting and whatever their
// use counts, then its open files.
const char* serv_abandonAllLocks(Process* c) {
    if (!c) return Error_InvalidParameter_Mess_EN_PRIVATE;
    logger().writeLn(5, "serv_abandonAllLocks - Proc ID = %d", c->connId);
    for (auto& entry : c->heldLocks) {
        HeldLock* held = entry.second;
        if (!held) continue;
        // The entry's own mode is passed, so the release matches the claim. Entries stay in the
        // map until the loop is over, since erasing inside it would break the iteration.
        serv_unlockFile(held->name, held->mode, c);
        Str_Delete_Ex(nullptr, held->name);
        delete held;
    }
    c->heldLocks.clear();
    // Each pass takes the front number off, through serv_removeFile or the pop below, so the loop
    // ends even when a number is no longer registered.
    while (!c->openFiles.empty()) {
        int number = c->openFiles.front();
        FileNode* node = nullptr;
        if (serv_lookupFile(number, &node) == nullptr && node && node->file) {
            DBFILE* file = node->file;
            // A deferred stream may still point at this handle; the pointer is cleared before the
            // close so that it is not left dangling.
            if (c->deferralKind == DEFER_STREAM && c->deferral.streamFile == file)
                c->deferral.streamFile = nullptr;
            // A close error has nobody left to go to, so its text is just released.
            Str_Delete_Ex(nullptr, db_fclose(file));
            serv_removeFile(number, c);   // drops the list node too
        } else {
            c->openFiles.pop_front();
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Time-outs.

void RemoveTimedOutItems(QueuedItem** list, int* count, const char* name) {
    int now = static_cast<int>(timestamp());
    QueuedItem** link = list;
    while (*link) {
        QueuedItem* item = *link;
        Process* c = item->connection;
        // Later waiters came later: their deadlines are later too.
        if (c->lockDeadline > now) break;
        if (c->deferralKind == DEFER_CLOSE_CACHE) {
            // A commit never times out.
            link = &item->next;
            continue;
        }
        *link = item->next;
        // The waiter is unlinked and uncounted here by hand, which is why serv_removeLock is
        // called with release 0 next.
        delete item;
        --*count;
        // A pending entry has a use count of 1, so this one call deletes it. `name` is the table's
        // key, not the entry's text, and stays valid.
        serv_removeLock(c, name, 0, 0);
        // The parked request is answered with the error and destroyed, so that it does not run
        // again and claim the lock anew.
        if (c->lastRequest) {
            dbp_packet* request = c->lastRequest;
            serverReturnPacket(nullptr, static_cast<unsigned char>(request->packetClass),
                               static_cast<unsigned char>(request->packetType), nullptr,
                               Error_LockTimedOut_Mess_EN_PRIVATE, 1, c);
            dbp_destroyPacket(request);
            c->lastRequest = nullptr;
        }
        // Leaves the lock wait so that the answer can go out; a connection waiting for a reconnect
        // keeps that state.
        if (c->stream && c->state != PROC_WAIT_RECONNECT) c->state = PROC_WAIT_OUTPUT;
    }
}

void RemoveAllTimeouts(QueuedResource* r, const char* name) {
    if (r->sharedWaitCount > 0) RemoveTimedOutItems(&r->sharedWaiters, &r->sharedWaitCount, name);
    if (r->exclusiveWaitCount > 0)
        RemoveTimedOutItems(&r->exclusiveWaiters, &r->exclusiveWaitCount, name);
}

void serv_ProcessLockTimeouts() {
    if (!LockList.list) return;
    // A time-out never frees a resource (its holders stay), so the walk may
    // act on each entry as it goes.
    Skip_Apply(
        LockList.list,
        [](long key, long value, void*) {
            // The key is the table's copy of the lock name, which the time-out needs to find each
            // waiter's HeldLock.
            RemoveAllTimeouts(reinterpret_cast<QueuedResource*>(value), reinterpret_cast<char*>(key));
        },
        nullptr);
}

// ---------------------------------------------------------------------------
// Lock names.

const char* lockNameOf(const char* path, std::string& storage) {
    // Gives different spellings of a path one lock name. A path already in plain form is returned
    // as it is, with `storage` untouched; otherwise the result points into `storage` and lasts
    // only as long as that text is unchanged.
    if (!path) return path;
    bool plain = true;
    char before = '\0';
    for (const char* p = path; *p && plain; ++p) {
        char ch = *p;
        if (ch == '\\') plain = false;
        else if (ch == '/' && before == '/') plain = false;
        else if (ch == '.' && before == '/' && (p[1] == '/' || p[1] == '\\' || p[1] == '\0'))
            plain = false;
        before = ch;
    }
    // `before` now holds the last character, so a trailing slash also needs work, except in "/"
    // itself. An empty path is returned as it is.
    if (plain && (before != '/' || path[1] == '\0')) return path;
    storage = path;
    slasher(storage);
    // "/./" inside and "/." at the end name the same place as "/".
    for (size_t at; (at = storage.find("/./")) != std::string::npos;) storage.erase(at, 2);
    // "/a/." becomes "/a". The loop above starts over after each erase, so "/a/././b" shrinks to
    // "/a/./b" and then to "/a/b".
    if (storage.size() >= 2 && storage.compare(storage.size() - 2, 2, "/.") == 0)
        storage.erase(storage.size() - 2);
    // For "/." the step above leaves nothing; the root is put back so that its lock name is not
    // empty.
    if (storage.empty() && (path[0] == '/' || path[0] == '\\')) storage = "/";
    return storage.c_str();
}

}  // namespace VordadProtocol
