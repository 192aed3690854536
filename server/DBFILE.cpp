// Database file operations of the server: seeking, path operations, locks
// by path and the path rules.
#include "server/DBFILE.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "database/dbbasics.h"
#include "general/debug.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "server/lockable.h"

// A const array at namespace scope is local to its file by default in C++; extern lets other files
// link to these two.
extern const char Error_InvalidPath_Mess_EN_PRIVATE[] = "Invalid path";
extern const char Error_InvalidPath_G11NID[] = "Error_InvalidPath";

namespace VordadProtocol {

namespace {

const char kDatabaseError[] = "database error";
const char kNullDirectoryName[] = "null directory name";
constexpr int kCompareBlock = 1000;

bool validPaths(const char* a, const char* b) { return validatePath(a) && validatePath(b); }

}  // namespace

// Accepts an empty path or one starting with a slash or backslash, provided no component is
// exactly "..". So "/a/../b" is refused, while "/a..b" and "/..." pass because their components
// are longer than two characters.
bool validateClientPath(const char* path) {
    if (!path) return false;
    if (!validatePath(path)) return false;
    if (*path != '\0' && *path != '/' && *path != '\\') return false;
    const char* start = path;
    for (const char* p = path;; ++p) {
        // The terminator is handled like a separator, so the last component is checked too: in
        // "/a/.." the ".." is only recognised when p reaches the end of the string.
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (p - start == 2 && start[0] == '.' && start[1] == '.') return false;
            if (*p == '\0') break;
            start = p + 1;
        }
    }
    return true;
}

bool db_fisquery(const DBFILE* h) { return h && (h->flags & DBFILE::FlagQuery) != 0; }

bool db_feof(const DBFILE* h) {
    // A null handle or one not open for reading counts as being at the end, so a loop that reads
    // until db_feof stops on it.
    if (!h || !db_fisread(h)) return true;
    return (h->flags & DBFILE::FlagEof) != 0;
}

const char* db_fseek(DBFILE* h, int64_t offset) {
    if (!h || (h->flags & DBFILE::FlagOpen) == 0 || !db_fisread(h) || offset < 0 || !h->stream)
        return kDatabaseError;
    if (sys_fseek(h->stream, offset) != 0) return kDatabaseError;
    // Only a successful seek clears the end marks; without this db_feof would go on reporting the
    // end after a move back. The cast is needed because ~ widens the flags to int.
    h->flags &= static_cast<uint8_t>(~(DBFILE::FlagEofPending | DBFILE::FlagEof));
    return nullptr;
}

const char* db_open_query(const char* path, DBFILE** handle, Process* connection) {
    return db_fcopen_proc(path, SRead, handle, connection, cachePolicyQuery, false);
}

const char* db_fopen(const char* path, const char* mode, DBFILE** handle) {
    return db_fcopen_proc(path, mode, handle, nullptr, cachePolicyKeepBackup);
}

const char* db_frename(const char* from, const char* to) {
    if (!validPaths(from, to)) return Error_InvalidPath_Mess_EN_PRIVATE;
    return sys_unix_rename_file(from, to);
}

// The plain policy deletes the path itself. Other policies delete the file with the current
// suffix, and only cachePolicyKeepBackup goes on to the backup.
const char* db_fcdelete(const char* path, int policy) {
    if (!validatePath(path)) return Error_InvalidPath_Mess_EN_PRIVATE;
    if (!path) return kDatabaseError;
    if (policy == cachePolicyPlain) return sys_unix_delete_file(path);
    std::string current = std::string(path) + DB_current_suffix;
    const char* err = sys_unix_delete_file(current.c_str());
    // If the current file cannot be deleted, the backup is left in place.
    if (err || policy != cachePolicyKeepBackup) return err;
    std::string backup = std::string(path) + DB_backup_suffix;
    // A missing backup is not an error, since the current file has already been removed.
    if (!sys_unix_file_exists(backup.c_str())) return nullptr;
    return sys_unix_delete_file(backup.c_str());
}

const char* db_fmkdir(const char* path) {
    if (!validatePath(path)) return Error_InvalidPath_Mess_EN_PRIVATE;
    return sys_unix_create_directory(path);
}

const char* db_flock_proc(const char* path, int exclusive, Process* connection) {
    if (!validatePath(path)) return Error_InvalidPath_Mess_EN_PRIVATE;
    // Any nonzero flag means an exclusive lock. db_funlock_proc maps it the same way, so the same
    // value names the same lock mode in both calls.
    return serv_addLock(connection, path, exclusive ? LOCK_EXCLUSIVE : LOCK_SHARED);
}

const char* db_funlock_proc(const char* path, int exclusive, Process* connection) {
    if (!validatePath(path)) return Error_InvalidPath_Mess_EN_PRIVATE;
    return serv_removeLock(connection, path, exclusive ? LOCK_EXCLUSIVE : LOCK_SHARED, 1);
}

// Copies a single file, or a directory tree by calling itself for each subdirectory. An existing
// target directory is merged into: entries missing from the source stay there. The first error
// ends the copy and leaves what was already copied.
const char* db_fcopy_dir_contents(const char* from, const char* to) {
    if (!from || !to || !*from || !*to) return kNullDirectoryName;
    if (!validPaths(from, to)) return Error_InvalidPath_Mess_EN_PRIVATE;
    if (!is_unix_directory(from)) return sys_unix_copy_file(from, to);
    std::string source = from, target = to;
    slasher(source);
    slasher(target);
    if (!is_unix_directory(target.c_str())) {
        if (const char* err = sys_unix_create_directory(target.c_str())) return err;
    }
    std::vector<std::string> names;
    getDirectoryList(source.c_str(), names);
    for (const std::string& name : names) {
        // Following these two entries would make the recursion re-enter the same directory or
        // climb to its parent.
        if (name == "." || name == "..") continue;
        std::string a = source + "/" + name, b = target + "/" + name;
        // Stays null for an entry that is neither a directory nor a normal file, so such entries
        // are skipped without an error.
        const char* err = nullptr;
        if (is_unix_directory(a.c_str())) err = db_fcopy_dir_contents(a.c_str(), b.c_str());
        else if (normal_unix_file(a.c_str())) err = sys_unix_copy_file(a.c_str(), b.c_str());
        if (err) return err;
    }
    // A child running this copy exits with the error number it leaves.
    errno = 0;
    return nullptr;
}

// Reads both files in step and compares them block by block. A file that cannot be opened gives
// false without a log line; a read error or a difference is logged as well.
bool db_check_files_are_identical(const char* a, const char* b) {
    DBFILE* fa = nullptr;
    DBFILE* fb = nullptr;
    if (const char* err = db_sys_file_open(a, SReadBinary, &fa)) {
        Str_Delete_Ex(nullptr, err);
        return false;
    }
    if (const char* err = db_sys_file_open(b, SReadBinary, &fb)) {
        Str_Delete_Ex(nullptr, err);
        Str_Delete_Ex(nullptr, db_fclose(fa));
        return false;
    }
    char blockA[kCompareBlock], blockB[kCompareBlock];
    bool same = true;
    const char* readError = nullptr;
    for (;;) {
        int na = 0, nb = 0;
        readError = db_fread(fa, kCompareBlock, blockA, &na);
        // The second read is skipped after a failed first one, so the first error text is kept for
        // the log.
        if (!readError) readError = db_fread(fb, kCompareBlock, blockB, &nb);
        // The order matters: equal counts are established before memcmp, so it only looks at bytes
        // that both reads filled.
        if (readError || na != nb || memcmp(blockA, blockB, static_cast<size_t>(na)) != 0) {
            same = false;
            break;
        }
        // A short block marks the end of both files, as the counts are equal here. Two equal
        // 2500-byte files take reads of 1000, 1000 and 500.
        if (na < kCompareBlock) break;
    }
    Str_Delete_Ex(nullptr, db_fclose(fa));
    Str_Delete_Ex(nullptr, db_fclose(fb));
    if (!same) {
        Debug::Logger& log = Debug::Logger::getLogger();
        if (readError) {
            log.writeLn(Debug::Logger::LogAlways, "ERROR: problem reading files '%s' and '%s' - %s", a,
                        b, readError);
            // Released only after the log line above has used the text.
            Str_Delete_Ex(nullptr, readError);
        } else {
            log.writeLn(Debug::Logger::LogAlways, "ERROR: files '%s' and '%s' exist but are not identical.",
                        a, b);
        }
    }
    return same;
}

void replaceStr(std::string& text, const std::string& from, const std::string& to) {
    // An empty search text is found at every position, so the loop would never end.
    if (from.empty()) return;
    // A replacement holding its own search text would be found again for
    // ever; then the search goes on after it instead.
    bool fromStart = to.find(from) == std::string::npos;
    // Searching from the start again also catches matches formed by a replacement: "//" to "/"
    // turns "a///b" into "a//b" and then "a/b". With "/" to "//" the search resumes after the
    // inserted text, so "a/b" becomes "a//b" once.
    for (size_t at = 0; (at = text.find(from, fromStart ? 0 : at)) != std::string::npos;) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// Only the hierarchy directory decides; other files in the data directory do not make the database
// count as non-empty.
bool db_emptyDatabase() {
    std::string hierarchy = std::string(db_data_dir ? db_data_dir : "") + "/hierarchy";
    return !is_unix_directory(hierarchy.c_str());
}

int db_terminate() { return 0; }

}  // namespace VordadProtocol

const char* db_open_query(const char* path, DBFILE** handle, VordadProtocol::Process* connection) {
    VordadProtocol::DBFILE* h = nullptr;
    const char* err = VordadProtocol::db_open_query(path, &h, connection);
    // The caller's handle is written only on success and keeps its old value after an error, so
    // check the returned text first.
    if (!err && handle) *handle = h;
    return err;
}

const char* db_fmkdir(const char* path) { return VordadProtocol::db_fmkdir(path); }
