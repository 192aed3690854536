// Transaction caches: cache levels, commit, abandon and the scoped
// DatabaseCache.
#include "database/DatabaseCache.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "database/ItemVersion.h"
#include "database/dbbasics.h"
#include "database/dbfile.h"
#include "general/debug.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "server/ServerSecurityManager.h"
#include "server/lockable.h"
#include "server/vordad.h"

extern const char DB_lock_file[] = "lock";
extern const char DB_absno_file[] = "absno";
extern const char DB_version_file[] = "version";
extern const char DB_tree_file[] = "treedata";

namespace VordadProtocol {

namespace {

using Debug::Logger;

Logger& logger() { return Logger::getLogger(); }
// The commit's dump walks the whole level and the lock list, so it is made just when level 5 lines
// are wanted.
bool tracing() { return logger().getLevel() > 4; }

// Ten attempts have nine pauses of 25 ms between them, so a file that stays busy holds up the main
// thread for about 225 ms of sleep.
constexpr int kRenameAttempts = 10;
constexpr useconds_t kRenamePauseUs = 25000;

void freeEntry(cache_entry* e) {
    Str_Delete_Ex(nullptr, e->name);
    delete e;
}

// The client path part of an entry name: its lock name.
const char* lockNameOfEntry(const char* name) {
    // With the data directory "/data", the entry "/data/db/x.dt" gives "/db/x.dt"; a name outside
    // that directory is returned whole. The result points into the entry's name and must not be
    // used after freeEntry.
    size_t n = db_data_dir ? strlen(db_data_dir) : 0;
    if (n > 0 && strncmp(name, db_data_dir, n) == 0) return name + n;
    return name;
}

// The full path in its one spelling: the data directory as configured, then
// the client part in its lock-name form.
std::string entryNameOf(const char* path) {
    // db_cache_file finds a file already recorded by comparing names byte by byte, so two
    // spellings of one path must become the same string here. The data directory prefix is copied
    // unchanged and the rest goes through lockNameOf.
    size_t n = db_data_dir ? strlen(db_data_dir) : 0;
    const char* rest = path;
    if (n > 0 && strncmp(path, db_data_dir, n) == 0) rest = path + n;
    std::string storage;
    const char* canonical = lockNameOf(rest, storage);
    return std::string(path, static_cast<size_t>(rest - path)) + canonical;
}

// The first failure of a commit names its file.
void noteFailure(char*& failure, const char* lockName, const char* error) {
    // Later failures are dropped from the result, so the caller learns of the first one even when
    // several files fail.
    if (failure) return;
    failure = Str_Spr("Cache commit failed for %s: %s", lockName, error ? error : "");
}

// The last component of a lock name never raises a stamp for these files.
bool excludedFromStamps(const char* last) {
    // The names are built from the shared file-name parts, so a changed part or extension carries
    // over. The tree lock joins two parts into "treedatalock" before the extension.
    char lockDt[32], absnoDt[32], versionDt[32], treeLockDt[48];
    snprintf(lockDt, sizeof lockDt, "%s.%s", DB_lock_file, DB_data_ext);
    snprintf(absnoDt, sizeof absnoDt, "%s.%s", DB_absno_file, DB_data_ext);
    snprintf(versionDt, sizeof versionDt, "%s.%s", DB_version_file, DB_data_ext);
    snprintf(treeLockDt, sizeof treeLockDt, "%s%s.%s", DB_tree_file, DB_lock_file, DB_data_ext);
    return strcmp(last, lockDt) == 0 || strcmp(last, absnoDt) == 0 ||
           strcmp(last, versionDt) == 0 || strcmp(last, treeLockDt) == 0 || isSessionFile(last) ||
           isSectionLockFile(last);
}

// The directory whose version stamp a change of this file raises, or false.
bool stampDirectoryOf(const std::string& lockName, std::string& dir) {
    // "db/5/x.dt" gives "db/5". "db/5/views/x.dt" also gives "db/5", because the subdirectories
    // "views" and "current.ver" count as part of their parent. A name without a slash has no
    // directory to stamp.
    size_t slash = lockName.rfind('/');
    if (slash == std::string::npos) return false;
    if (excludedFromStamps(lockName.c_str() + slash + 1)) return false;
    dir = lockName.substr(0, slash);
    size_t up = dir.rfind('/');
    std::string last = up == std::string::npos ? dir : dir.substr(up + 1);
    if ((last == "current.ver" || last == "views") && up != std::string::npos) dir.erase(up);
    return true;
}

// Keeps the current copy as the backup. A second name for the same file
// keeps the current copy in place until the new copy replaces it, so no
// moment leaves the file without its current copy.
const char* keepBackup(const std::string& current, const std::string& backup) {
    // A hard link cannot be made over an existing name, so the old backup has to go first. If the
    // link then fails, the file is left without a backup, but its current copy is untouched.
    if (sys_unix_file_exists(backup.c_str())) {
        if (const char* err = sys_unix_delete_file(backup.c_str())) return err;
    }
    return sys_unix_create_hard_link(current.c_str(), backup.c_str());
}

// Renames with the retries that a briefly busy file needs; null or the last
// error text.
const char* renameWithRetries(const std::string& from, const std::string& to) {
    const char* err = nullptr;
    for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
        if (attempt > 1) usleep(kRenamePauseUs);
        // Frees the text of the attempt before, so the one text left after the loop is the last
        // error, which passes to the caller.
        Str_Delete_Ex(nullptr, err);
        err = sys_unix_rename_file(from.c_str(), to.c_str());
        if (!err) {
            logger().writeLn(5, "Cache rename from %s\n\tto: %s", from.c_str(), to.c_str());
            if (attempt > 1) logger().writeLn(5, "Cache rename success");
            return nullptr;
        }
        logger().writeLn(5, "Cache rename error (attempt %d of %d):\n%s", attempt, kRenameAttempts,
                         err);
    }
    logger().writeLn(Logger::LogAlways, "Cache rename persistent error: %s\nPlease rename manually",
                     err);
    return err;
}

void dumpCommit(Process* c, const cache_list* level) {
    logger().write(5, "Dumping cache entries for %d:", c->connId);
    for (const cache_entry* e = level->entries; e; e = e->next)
        logger().writeContinued(5, "\t%s\n", e->name);
    logger().writeContinued(5, "\n");
    int count = 0;
    // The first call passes no array and just fetches the count, which sizes the array that the
    // second call fills.
    serv_LockedFiles(&count, nullptr);
    if (count <= 0) return;
    std::string* lines = new std::string[count];
    serv_LockedFiles(&count, lines);
    logger().write(5, "Locked file list contains %d entries:\n", count);
    for (int i = 0; i < count; ++i) logger().writeContinued(5, "\t%d: %s", i + 1, lines[i].c_str());
    logger().writeContinued(5, "\n");
    delete[] lines;
}

}  // namespace

// Null counts as 0 and a lone bottom level as 1.
int count_cache_depth(const cache_list* top) {
    int depth = 0;
    for (; top; top = top->next) ++depth;
    return depth;
}

// Entries recorded so far stay in the levels below, out of reach of a commit or abandon of the new
// top level.
void db_save_cache(cache_list** top) {
    logger().write(5, "%d: cache save\n", count_cache_depth(*top));
    cache_list* level = new cache_list;
    level->next = *top;
    *top = level;
}

void db_restore_cache(cache_list** top) {
    if (!*top) return;
    logger().write(5, "%d: cache restore\n", count_cache_depth(*top));
    cache_list* level = *top;
    *top = level->next;
    // Without this cut, db_destroy_cache would follow the link and free the levels below as well,
    // which still belong to the outer transactions.
    level->next = nullptr;
    db_destroy_cache(&level, nullptr);
}

// Given a level, it empties that level but keeps it in the stack; given null, it deletes every
// level and leaves the stack pointer null. Commit and abandon drain their level first, so an entry
// met here had neither: it is logged and forgotten, and no file is touched.
void db_destroy_cache(cache_list** top, cache_list* level) {
    int depth = count_cache_depth(*top);
    auto empty = [depth](cache_list* l) {
        while (cache_entry* e = l->entries) {
            logger().write(5, "ERROR: %d: destroying file %s in cache\n", depth, e->name);
            l->entries = e->next;
            freeEntry(e);
        }
    };
    if (level) {
        empty(level);
        return;
    }
    while (cache_list* l = *top) {
        empty(l);
        *top = l->next;
        delete l;
    }
}

void db_init_cache_(Process* c, bool nested) {
    if (!c) return;
    // On an empty stack a nested call makes the one level itself, and the next line then adds
    // nothing: depth 0 becomes 1, depth 1 becomes 2. A call that is not nested keeps the depth of
    // an existing stack and empties its top level.
    if (nested) db_save_cache(&c->cacheStack);
    if (!c->cacheStack) c->cacheStack = new cache_list;
    db_destroy_cache(&c->cacheStack, c->cacheStack);
}

void db_cache_file(Process* c, const char* path, int policy) {
    if (!c || !path) return;
    if (!c->cacheStack) c->cacheStack = new cache_list;
    std::string name = entryNameOf(path);
    cache_list* top = c->cacheStack;
    // A file written twice in one transaction is committed once: a second
    // entry would find its new copy already renamed.
    for (cache_entry** link = &top->entries; *link; link = &(*link)->next) {
        cache_entry* e = *link;
        if (e->directory || strcmp(e->name, name.c_str()) != 0) continue;
        // The backup wish is raised but never withdrawn: a file written under policy 2 and then
        // under another policy still keeps its backup. The entry then moves to the front, which
        // keeps the list ordered by latest write.
        if (policy == cachePolicyKeepBackup) e->keepBackup = 1;
        *link = e->next;
        e->next = top->entries;
        top->entries = e;
        return;
    }
    cache_entry* e = new cache_entry;
    e->name = Str_Save_Ex(nullptr, name.c_str());
    e->keepBackup = policy == cachePolicyKeepBackup ? 1 : 0;
    e->next = top->entries;
    top->entries = e;
    logger().write(5, "%d: caching file %s\n", count_cache_depth(top), e->name);
}

// A directory is recorded so that an abandon can delete it; a commit just drops the entry. The
// path is stored as given, without the spelling and duplicate handling that files get.
void db_cache_dir(Process* c, const char* path) {
    if (!c || !path) return;
    if (!c->cacheStack) c->cacheStack = new cache_list;
    cache_entry* e = new cache_entry;
    e->name = Str_Save_Ex(nullptr, path);
    e->directory = 1;
    e->next = c->cacheStack->entries;
    c->cacheStack->entries = e;
}

void db_abandon_cache_(Process* c, bool nested) {
    if (!c || !c->cacheStack) return;
    cache_list* top = c->cacheStack;
    int depth = count_cache_depth(top);
    // Runs newest first, so files recorded after their directory lose their new copies before the
    // directory itself is deleted. Errors of the deletions are released unseen, and the loop goes
    // on to the remaining entries.
    while (cache_entry* e = top->entries) {
        top->entries = e->next;
        if (e->directory) {
            Str_Delete_Ex(nullptr, sys_unix_dir_delete(e->name));
        } else {
            std::string fresh = std::string(e->name) + DB_new_suffix;
            Str_Delete_Ex(nullptr, sys_unix_delete_file(fresh.c_str()));
        }
        logger().write(5, "%d: abandoning %s\n", depth, e->name);
        freeEntry(e);
    }
    if (nested) db_restore_cache(&c->cacheStack);
}

void db_clear_cache_(Process* c) {
    if (c) db_destroy_cache(&c->cacheStack, nullptr);
}

bool db_cache_is_empty(Process* c) {
    bool empty = true;
    // One entry in any level makes the whole stack count as not empty; a null connection counts as
    // empty.
    for (const cache_list* l = c ? c->cacheStack : nullptr; l && empty; l = l->next)
        empty = l->entries == nullptr;
    int depth = c ? count_cache_depth(c->cacheStack) : 0;
    logger().write(5, empty ? "%d: cache is empty\n" : "%d: cache not empty\n", depth);
    return empty;
}

// The order is locks, stamp copies, flushes, renames, stamps, directory flushes. Until the locks
// are complete no file is touched and no entry is taken off, which is what lets the call be
// repeated from the start after a wait.
char* db_close_cache_(Process* c, bool nested) {
    if (!c || !c->cacheStack) return nullptr;
    cache_list* top = c->cacheStack;
    char* failure = nullptr;

    // Every file's exclusive lock first, so that readers see either the old
    // or the new current copy. Claims that must wait are all queued at once.
    bool waiting = false;
    for (cache_entry* e = top->entries; e; e = e->next) {
        if (e->directory) continue;
        const char* lock = lockNameOfEntry(e->name);
        // On a repeated call this passes over the locks the connection holds by then, so only the
        // missing ones are claimed.
        if (serv_heldLock(c, lock)) continue;
        bool acquired = false;
        if (const char* err = serv_addLock(c, lock, LOCK_EXCLUSIVE, acquired)) {
            noteFailure(failure, lock, err);
            return failure;
        }
        if (!acquired) waiting = true;
    }
    if (waiting) {
        c->state = PROC_WAIT_LOCK;
        return nullptr;
    }

    if (tracing()) dumpCommit(c, top);

    int depth = count_cache_depth(top);
    std::set<std::string> stampDirs;
    std::map<std::string, std::string> changedDirs;   // directory -> a lock name in it

    // The raised stamps are written as new copies before any file is
    // flushed, so that their way to the disk goes along with the files'.
    std::map<std::string, std::unique_ptr<ItemVersion>> stamps;
    for (const cache_entry* e = top->entries; e; e = e->next) {
        std::string dir;
        // The map holds one stamp for each directory, so ten files changed in the same directory
        // raise its version once.
        if (e->directory || !stampDirectoryOf(lockNameOfEntry(e->name), dir) || stamps.count(dir)) continue;
        std::unique_ptr<ItemVersion> stamp(new ItemVersion(dir.c_str()));
        ++*stamp;
        // A stamp that cannot be written does not fail the commit. Its null pointer stays in the
        // map, so the directory is not tried again for its other files and the later loops skip
        // it.
        if (const char* err = stamp->saveNewCopy()) {
            Str_Delete_Ex(nullptr, err);
            stamp.reset();
        }
        stamps.emplace(dir, std::move(stamp));
    }
    // Every new copy (the stamps' too) reaches the disk before any name
    // changes, so a crash leaves one whole copy or the other of each file;
    // flushes one after the other also share the disk's work.
    std::set<const cache_entry*> flushed;
    // The set remembers entries by address, so an entry may be freed only after the rename loop
    // has looked it up. A file whose flush fails is left out of the set, while the others go on.
    for (const cache_entry* e = top->entries; e; e = e->next) {
        if (e->directory) continue;
        std::string fresh = std::string(e->name) + DB_new_suffix;
        if (const char* err = db_fsync_path(fresh.c_str(), false)) {
            logger().writeLn(Logger::LogAlways, "Cache flush error: %s", err);
            noteFailure(failure, lockNameOfEntry(e->name), err);
            Str_Delete_Ex(nullptr, err);
            continue;
        }
        flushed.insert(e);
    }
    for (auto& prepared : stamps) {
        if (!prepared.second) continue;
        if (const char* err = prepared.second->flushNewCopy()) {
            Str_Delete_Ex(nullptr, err);
            prepared.second.reset();
        }
    }

    ServerSecurity::ServerSecurityManager* security =
        ServerSecurity::ServerSecurityManager::getInstance();
    // Each entry leaves the list before it is handled, so the level is empty when the loop ends,
    // whatever failed on the way.
    while (cache_entry* e = top->entries) {
        top->entries = e->next;
        if (e->directory) {
            freeEntry(e);
            continue;
        }
        std::string lock = lockNameOfEntry(e->name);
        if (!serv_heldLock(c, lock.c_str()))
            logger().writeLn(5, "Internal error: not all cache entries are locked");
        std::string base = e->name;
        // With the suffixes "c", "n" and "b", the entry "/data/db/x.dt" has the current copy
        // "x.dtc", the new copy "x.dtn" and the backup "x.dtb".
        std::string current = base + DB_current_suffix;
        std::string fresh = base + DB_new_suffix;
        if (e->keepBackup) {
            // Has to precede the rename, which replaces the name of the old current copy. A failed
            // backup is just logged and the commit of the file goes on.
            if (const char* err = keepBackup(current, base + DB_backup_suffix)) {
                logger().writeLn(5, "Cache backup rename warning: %s", err);
                Str_Delete_Ex(nullptr, err);
            }
        }
        bool renamed = false;
        if (!flushed.count(e)) {
            // Its flush failed and was noted: the current copy stays.
        } else if (const char* err = renameWithRetries(fresh, current)) {
            noteFailure(failure, lock.c_str(), err);
            Str_Delete_Ex(nullptr, err);
        } else {
            renamed = true;
        }
        logger().writeLn(5, "Proc ID %d - %d: rolling %s", c->connId, depth, current.c_str());
        if (renamed) {
            // The manager is told before the lock is given up. emplace keeps the first lock name
            // seen for a directory, and that name later stands for the directory in a failure
            // text.
            security->notifyCacheFileRoll(lock);
            changedDirs.emplace(dirname(current), lock);
            std::string dir;
            if (stampDirectoryOf(lock, dir)) stampDirs.insert(dir);
        }
        // Released for a file that failed too, since its turn in this commit is over.
        if (const char* err = serv_removeLock(c, lock.c_str(), LOCK_EXCLUSIVE, 1))
            logger().writeLn(5, "Cache remove lock error: %s", err);
        freeEntry(e);
    }

    // A stamp is raised where a file was renamed; its directory is flushed
    // below with the files' directories.
    std::set<std::string> stampOnlyDirs;
    for (const auto& prepared : stamps) {
        const ItemVersion* stamp = prepared.second.get();
        if (!stamp) continue;
        // None of this directory's files was renamed, so a raised stamp would announce a change
        // that did not happen.
        if (!stampDirs.count(prepared.first)) {
            stamp->discardNewCopy();
            continue;
        }
        if (const char* err = stamp->replaceByNewCopy(false)) {
            Str_Delete_Ex(nullptr, err);
            continue;
        }
        std::string dir = dirname(stamp->getPath());
        // A directory that also holds a renamed file is flushed in the next loop anyway, so it is
        // not listed twice.
        if (!changedDirs.count(dir)) stampOnlyDirs.insert(dir);
    }

    for (const auto& changed : changedDirs) {
        // A rename is sure to survive a crash only once its directory is flushed. A failure here
        // is therefore reported although the new copy is already in place.
        if (const char* err = db_fsync_path(changed.first.c_str(), true)) {
            logger().writeLn(Logger::LogAlways, "Cache flush error: %s", err);
            noteFailure(failure, changed.second.c_str(), err);
            Str_Delete_Ex(nullptr, err);
        }
    }
    for (const std::string& dir : stampOnlyDirs) {
        // A stamp's directory that cannot be flushed is logged but leaves the result of the commit
        // unchanged.
        if (const char* err = db_fsync_path(dir.c_str(), true)) {
            logger().writeLn(Logger::LogAlways, "Cache flush error: %s", err);
            Str_Delete_Ex(nullptr, err);
        }
    }

    if (nested) db_restore_cache(&c->cacheStack);
    return failure;
}

bool isSessionFile(const char* name) {
    if (strcmp(name, "sess.dt") == 0) return true;
    // Tests the length, 11 characters, and the first two of them; the rest of the name is not
    // looked at.
    return strlen(name) == strlen("s1000000.dt") && name[0] == 's' && name[1] >= '0' &&
           name[1] <= '9';
}

bool isSectionLockFile(const char* name) {
    return strlen(name) == strlen("l1000000.dt") && name[0] == 'l' && name[1] >= '0' &&
           name[1] <= '9';
}

}  // namespace VordadProtocol

// ---------------------------------------------------------------------------
// DatabaseCache.

std::stack<DatabaseCache*> DatabaseCache::instanceStack;

DatabaseCache::Command::~Command() {}

DatabaseCache::CommandContainer::~CommandContainer() { cleanup(); }

// Takes ownership of the command: it is deleted after its run in postClose, or without a run in
// cleanup.
void DatabaseCache::CommandContainer::add(Command* command) {
    if (command) commands.push(command);
}

void DatabaseCache::CommandContainer::postClose() {
    while (!commands.empty()) {
        Command* command = commands.top();
        // Popped before it runs, so a command that throws is not met again by the cleanup in the
        // destructor.
        commands.pop();
        (*command)();
        delete command;
    }
}

void DatabaseCache::CommandContainer::cleanup() {
    while (!commands.empty()) {
        delete commands.top();
        commands.pop();
    }
}

DatabaseCache::DatabaseCache(std::string, const char*, int, bool n, VordadProtocol::Process* c)
    : active(true), nested(n), connection(c) {
    instanceStack.push(this);
    VordadProtocol::db_init_cache_(connection, nested);
}

// The connection stays null, and the cache functions called from here return at once on null. Such
// an object records and commits no files, but still runs or deletes its attached commands.
DatabaseCache::DatabaseCache(std::string, const char*, int, bool n) : nested(false) {
    instanceStack.push(this);
    if (n) acquire();
}

DatabaseCache::~DatabaseCache() {
    // Instances must end in the reverse order of their creation, because getDBCache takes the top
    // of this stack for the innermost one.
    if (!instanceStack.empty() && instanceStack.top() == this)
        instanceStack.pop();
    else
        pvk_assert_fn("instanceStack.top() == this", __FILE__, __LINE__);
    // An exception leaving a destructor would end the program, so it is caught and logged here.
    try {
        shutdown();
    } catch (...) {
        if (Debug::getLogger())
            Debug::logEx("Exception while close or abandon of the database cache.", 5);
    }
    // Commands are still left when shutdown had nothing to do, as after defer(); they are deleted
    // without being run.
    commands.cleanup();
}

void DatabaseCache::acquire() {
    if (active) return;
    // Pushes a level of its own whatever the constructor was told, so nested must be set as well
    // for shutdown to pop that level again.
    VordadProtocol::db_init_cache_(connection, true);
    active = true;
    nested = true;
}

void DatabaseCache::success() { successful = true; }

void DatabaseCache::defer() {
    if (connection) VordadProtocol::SetDeferredCloseCache(connection, nested ? 1 : 0, nullptr);
    // Keeps the destructor from committing or abandoning the level, which now waits on the
    // connection for the deferred close.
    active = false;
}

void DatabaseCache::close() {
    successful = true;
    shutdown();
}

void DatabaseCache::abandon() {
    successful = false;
    shutdown();
}

void DatabaseCache::attach(Command* command) { commands.add(command); }

DatabaseCache* DatabaseCache::getDBCache() {
    return instanceStack.empty() ? nullptr : instanceStack.top();
}

void DatabaseCache::shutdown() {
    if (!active) return;
    // Cleared before the work starts, so the destructor after close() or abandon(), or after an
    // exception from here, does not end the same level twice.
    active = false;
    if (successful) {
        char* failure = VordadProtocol::db_close_cache_(connection, nested);
        if (failure) {
            // Nobody waits for this answer; the new copies stay for the
            // administrator.
            Debug::Logger::getLogger().writeLn(Debug::Logger::LogAlways, "%s", failure);
            Str_Delete_Ex(nullptr, failure);
        }
        commands.postClose();
    } else {
        VordadProtocol::db_abandon_cache_(connection, nested);
        commands.cleanup();
    }
}
