// Server locks: named in-memory read/write locks that connections take on
// database files and other names, exclusive (mode 1) or shared (mode 2).
//
// One QueuedResource per name keeps the holders and two first-come queues of
// waiters. A claim that cannot be granted never blocks: the connection goes
// into PROC_WAIT_LOCK with a 10-second deadline, and its request is run again
// once the claim is granted; the housekeeping answers a waiter whose deadline
// passed with "Lock request timed out". Each connection records its own
// claims (Process::heldLocks, with a use count per name), so repeated claims
// nest and everything is released when the connection ends.
//
// Ownership: the lock list owns its resources and their name copies; a
// connection owns its HeldLock entries and their names. Error results are
// static texts, never freed by the caller.
// Threads: the server's main thread only.
#ifndef VORDA_SERVER_LOCKABLE_H
#define VORDA_SERVER_LOCKABLE_H

#include <string>

struct SKIP_Item_;

extern const char Error_InvalidParameter_Mess_EN_PRIVATE[];   // "Invalid parameter"
extern const char Error_InvalidParameter_G11NID[];
extern const char Error_NoLocksToRemove_Mess_EN_PRIVATE[];    // "There are no locks to remove"
extern const char Error_NoLocksToRemove_G11NID[];
extern const char Error_LockTimedOut_Mess_EN_PRIVATE[];       // "Lock request timed out"
extern const char Error_LockTimedOut_G11NID[];

namespace VordadProtocol {

class Process;
struct HeldLock;   // server/vordad.h

// Lock modes.
constexpr int LOCK_EXCLUSIVE = 1;
constexpr int LOCK_SHARED = 2;
// Seconds a queued claim waits before it is answered with a time-out.
constexpr int LOCK_WAIT_SECONDS = 10;

struct QueuedItem {
    Process* connection = nullptr;
    QueuedItem* next = nullptr;
};

typedef void (*QueuedResourceCallback)(Process* connection);

struct QueuedResource {
    QueuedItem* sharedHolders = nullptr;
    Process* exclusiveOwner = nullptr;
    QueuedItem* sharedWaiters = nullptr;      // first come first
    QueuedItem* exclusiveWaiters = nullptr;   // first come first
    int sharedWaitCount = 0;
    int exclusiveWaitCount = 0;
    QueuedResourceCallback onQueued = nullptr;    // BlockProcess
    QueuedResourceCallback onGranted = nullptr;   // UnblockProcess
};

// A skip list owned by one of the server's two tables.
struct filellist {
    SKIP_Item_* list = nullptr;
};

// Lock name (interned copy owned by the entry) -> QueuedResource, text order.
extern filellist LockList;

struct lockableInt {
    int counter = 0;
};
// Adds 1 to the counter and gives the new value.
void getNextId(lockableInt& counter, int& out);

void serv_initLockList();
void serv_disposeLockList();

// Claims the lock `name` in `mode` for the connection. Null, or "Invalid
// parameter" for a missing connection or name or a mode other than 1 and 2.
// acquired tells whether the claim was granted; otherwise the connection
// now waits in PROC_WAIT_LOCK (a repeated claim while waiting stays queued).
const char* serv_addLock(Process* connection, const char* name, int mode, bool& acquired);
const char* serv_addLock(Process* connection, const char* name, int mode);
// The connection holds (not merely awaits) the lock.
bool serv_heldLock(Process* connection, const char* name);
// The connection's entry for the name, or null.
HeldLock* heldLock(Process* connection, const char* name);
// Drops one use of the connection's lock; at zero uses the entry goes and,
// with release, the server-wide claim is released in `mode`.
const char* serv_removeLock(Process* connection, const char* name, int mode, unsigned release);
// Releases the connection's server-wide claim (or queued claim) on the name.
const char* serv_unlockFile(const char* name, int mode, Process* connection);
// Releases every lock of the connection, then closes its open files.
const char* serv_abandonAllLocks(Process* connection);
// Answers the waiters whose deadline has passed (housekeeping).
void serv_ProcessLockTimeouts();

// Queued resources.
QueuedResource* CreateQueuedResource(QueuedResourceCallback onQueued,
                                     QueuedResourceCallback onGranted);
void DestroyQueuedResource(QueuedResource* resource);
// 1 granted; 0 queued or refused.
int ClaimQueuedResource(QueuedResource* resource, Process* connection, int mode);
void ReleaseQueuedResource(QueuedResource* resource, Process* connection, int mode);
bool QueuedResourceIsFree(const QueuedResource* resource);
// 0 when the connection is already in the list, else 1 (appended).
int AppendQueuedItem(Process* connection, QueuedItem** list);
void RemoveQueuedItem(Process* connection, QueuedItem** list);
void RemoveTimedOutItems(QueuedItem** list, int* count, const char* name);
void RemoveAllTimeouts(QueuedResource* resource, const char* name);

void BlockProcess(Process* connection);
void UnblockProcess(Process* connection);

// The lock name of a client path: separators ('/' or '\') collapsed to one
// '/' and "." components dropped, so one file has one lock whatever spelling
// a client uses. Returns `path` itself when it is already in that form.
const char* lockNameOf(const char* path, std::string& storage);

}  // namespace VordadProtocol

#endif
