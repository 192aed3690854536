// Transaction caches: the per-connection stack of cache levels that records
// the files a connection wrote under a cache policy, their commit and their
// abandon, and DatabaseCache, the scoped transaction that server code uses.
//
// A file opened for writing under a cache policy is written to its new copy
// (suffix "n") while everybody else reads the current copy (suffix "c"); the
// top cache level records it. The commit takes the exclusive server lock of
// every recorded file (waiting if need be), makes each new copy durable
// (fsync), renames it over the current copy (keeping the old current copy as
// the backup, suffix "b", under policy 2), flushes each changed directory,
// releases the locks and raises the version stamp of every directory it
// changed. A commit that cannot put a file in place says so in its result
// and leaves that file's new copy where it is. The abandon deletes the new
// copies instead.
//
// Ownership: a connection's levels and entries belong to its record
// (Process::cacheStack); entry names are interned copies owned by the entry.
// Error results are interned texts the caller releases with Str_Delete_Ex.
// Threads: the server's main thread only.
#ifndef VORDA_DATABASE_DATABASECACHE_H
#define VORDA_DATABASE_DATABASECACHE_H

#include <stack>
#include <string>

namespace VordadProtocol {
class Process;
}

// File-name parts whose files never change a directory's version stamp, each
// followed by "." and DB_data_ext.
extern const char DB_lock_file[];      // "lock"
extern const char DB_absno_file[];     // "absno"
extern const char DB_version_file[];   // "version"
extern const char DB_tree_file[];      // "treedata"

// One file (or directory) recorded in a cache level.
struct cache_entry {
    char* name = nullptr;            // interned full path, without suffix
    unsigned char directory = 0;     // the entry names a directory
    unsigned char keepBackup = 0;    // cachePolicy 2
    cache_entry* next = nullptr;
};

// One cache level: its entries, newest first, and the level below.
struct cache_list {
    cache_entry* entries = nullptr;
    cache_list* next = nullptr;
};

namespace VordadProtocol {

// Levels from the top down.
int count_cache_depth(const cache_list* top);

// With nested, pushes a new level; makes level 0 when there is none; then
// forgets the top level's entries without touching any file.
void db_init_cache_(Process* connection, bool nested);
void db_save_cache(cache_list** top);
void db_restore_cache(cache_list** top);
// Frees the entries of `level`, or with null every level.
void db_destroy_cache(cache_list** top, cache_list* level);
// Records a file written under `policy` in the top level (made when
// missing). A file already recorded there is recorded once.
void db_cache_file(Process* connection, const char* path, int policy);
void db_cache_dir(Process* connection, const char* path);
// Deletes the new copies of the top level's files; with nested, pops it.
void db_abandon_cache_(Process* connection, bool nested);
// Frees every level without touching files (connection teardown).
void db_clear_cache_(Process* connection);
bool db_cache_is_empty(Process* connection);
// Commits the top level; with nested, pops it. Null when every file is in
// place (or nothing was to be done, or the connection now waits in
// PROC_WAIT_LOCK for its locks and the commit must run again); otherwise an
// interned text naming the first file that could not be committed.
char* db_close_cache_(Process* connection, bool nested);

// True for the file names whose changes never raise a version stamp.
bool isSessionFile(const char* name);
bool isSectionLockFile(const char* name);

}  // namespace VordadProtocol

// A scoped transaction: the end of the scope commits after success(), or
// abandons otherwise; defer() hands the commit to the connection, which
// runs it after its reply.
class DatabaseCache {
public:
    // An action run after a successful commit.
    class Command {
    public:
        virtual ~Command();
        virtual void operator()() = 0;
    };

    // Owns its commands.
    class CommandContainer {
    public:
        ~CommandContainer();
        void add(Command* command);
        // Runs the commands newest first, deleting each.
        void postClose();
        // Deletes the commands without running them.
        void cleanup();

    private:
        std::stack<Command*> commands;
    };

    // Active at once: pushes a level (nested) or restarts the top level.
    DatabaseCache(std::string description, const char* file, int line, bool nested,
                  VordadProtocol::Process* connection);
    // Without a connection: inactive until acquire() (called here when
    // nested).
    DatabaseCache(std::string description, const char* file, int line, bool nested);
    ~DatabaseCache();
    DatabaseCache(const DatabaseCache&) = delete;
    DatabaseCache& operator=(const DatabaseCache&) = delete;

    void acquire();
    void success();
    void defer();
    void close();
    void abandon();
    void attach(Command* command);
    // The innermost live instance, or null.
    static DatabaseCache* getDBCache();

private:
    void shutdown();

    bool active = false;
    bool successful = false;
    bool nested = false;
    VordadProtocol::Process* connection = nullptr;
    CommandContainer commands;

    static std::stack<DatabaseCache*> instanceStack;
};

#endif
