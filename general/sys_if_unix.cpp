// File-system layer over POSIX.

#include "general/sys_if.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include "general/debug.h"
#include "general/getopt.h"
#include "general/strings.h"

// Wraps POSIX file, directory and environment calls and builds path operations, whole-file reading
// and writing, a shared counter and temporary names on top of them. The thin wrappers repeat calls
// that a signal interrupted and leave errno for their caller. The path operations mostly work on a
// normalised copy of the path, call a wrapper, and return nullptr on success or an error text.
// That text is built from errno, so nothing that may change errno can run between the failing call
// and the text unless the value is saved first. Texts handed out as char* mostly come from
// Str_Save_Ex, whereas read_file returns malloc memory.
const char SRead[] = "r";
const char SReadBinary[] = "rb";
const char SWrite[] = "w";
const char SWriteBinary[] = "wb";
const char SAppend[] = "a";
const char SAppendBinary[] = "ab";

const unsigned char UTF8_MBOM[3] = {0xEF, 0xBB, 0xBF};

namespace {

// Texts for rejected arguments are returned as they stand. Those ending in "failed" pass through
// failText, which prefers the system's own message and falls back on them only when errno is 0.
const char kNullFileName[] = "null file name";
const char kNullFileHandle[] = "null file handle";
const char kNullLinkName[] = "null link name";
const char kNullDirectoryName[] = "null directory name";
const char kOpenFileFailed[] = "open file failed";
const char kIllegalFileType[] = "illegal file type";
const char kCloseFileFailed[] = "close file failed";
const char kRenameFailed[] = "Rename file failed to rename";
const char kDeleteFileFailed[] = "delete file failed";
const char kCopyOntoItself[] = "cannot copy a file onto itself";
const char kCopyFileFailed[] = "copy file failed";
const char kHardLinkFailed[] = "create hard link failed";
const char kSymLinkFailed[] = "create symbolic link failed";
const char kCreateDirFailed[] = "create directory failed";
const char kDeleteDirFailed[] = "delete directory failed";
const char kFileAccessFailed[] = "file access failed";
const char kLockFileFailed[] = "lock file failed";
const char kUnlockFileFailed[] = "unlock file failed";
const char kEmptyParentDir[] = "Empty parent directory name";
const char kNoTempFile[] = "unable to get a temporary file";

// These overloads give retry one failure test for the result types it meets: a negative number for
// descriptors, status codes and byte counts, and a null pointer for streams. A call that signals
// failure in another way can't be passed to retry as it is.
bool failed(int rc) { return rc < 0; }
bool failed(long rc) { return rc < 0; }
template <class T>
bool failed(T* p) { return p == nullptr; }

// Interrupted calls are repeated; a wrapper that names itself also logs each
// interruption at the most detailed level.
template <class Call>
auto retry(const char* logName, Call call) -> decltype(call()) {
    // errno is looked at only after a failed result, because a successful call may leave an old
    // EINTR there. There is no limit on repeats, so a call that keeps being interrupted keeps
    // being made.
    for (;;) {
        auto result = call();
        if (!failed(result) || errno != EINTR) return result;
        if (logName) Debug::Logger::getLogger().writeLn(20, "%s: Interrupted", logName);
    }
}

// The stdio form: a failed call that was interrupted leaves the stream's
// error indicator set, which is cleared before the call is repeated.
template <class Call>
auto retryStream(FILE* file, const char* logName, Call call) -> decltype(call()) {
    for (;;) {
        auto result = call();
        if (!failed(result) || errno != EINTR) return result;
        clearerr(file);
        if (logName) Debug::Logger::getLogger().writeLn(20, "%s: Interrupted", logName);
    }
}

// "<system error>\n<path>", or "<opText>\n<path>" when the failure left no
// errno. Without a path only the error text, interned. errno is read first so
// nothing in between can change it.
const char* failText(const char* opText, const char* path, int err = errno) {
    // With err equal to ENOENT and the path "/tmp/x" the result is the system's "No such file or
    // directory", a newline and "/tmp/x". With err 0 the first part is opText instead.
    const char* text = err ? strerror(err) : opText;
    if (!path) return err ? Str_Save_Ex(nullptr, text) : opText;
    return sys_full_error_mess(text, path);
}

// The private normalised copy every path operation works on.
std::string normalised(const char* path) {
    // The caller's text stays untouched, and the copy must outlive any c_str() pointer taken from
    // it. The root "/" comes back as an empty string, because trailing slashes are removed.
    std::string copy(path);
    slasher(copy);
    return copy;
}

// The prefix length is stored whether or not the text matches. An empty prefix counts as no match,
// which sends sys_unix_get_env down its prefixing branch.
bool startsWith(const char* text, const char* prefix, size_t* prefixLength) {
    size_t n = strlen(prefix);
    *prefixLength = n;
    return n && strncmp(text, prefix, n) == 0;
}

// fopen with close-on-exec, so a started program never inherits our files.
FILE* fopenNoInherit(const char* path, const char* mode) {
    char withE[16];
    size_t n = strlen(mode);
    // The buffer needs room for the mode, the added 'e' and the terminator, so modes of up to 14
    // characters are extended, as "rb" to "rbe". A longer mode is passed on unchanged, and that
    // stream is then not close-on-exec.
    if (n + 2 > sizeof withE) return fopen64(path, mode);
    memcpy(withE, mode, n);
    withE[n] = 'e';
    withE[n + 1] = '\0';
    return fopen64(path, withE);
}

}  // namespace

// ---- System-call wrappers ----

int sys_unix_open(const char* path, int flags) {
    return retry(nullptr, [&] { return open64(path, flags | O_CLOEXEC); });
}

int sys_unix_open_mode(const char* path, int flags, mode_t mode) {
    return retry("sys_unix_open_mode", [&] { return open64(path, flags | O_CLOEXEC, mode); });
}

int sys_unix_close(int fd) {
    // Linux releases the descriptor even when close reports EINTR; closing it
    // again could close a descriptor another call has just been given.
    int rc = close(fd);
    return (rc < 0 && errno == EINTR) ? 0 : rc;
}

FILE* sys_unix_fopen64(const char* path, const char* mode) {
    return retry("sys_unix_fopen64", [&] { return fopenNoInherit(path, mode); });
}

int sys_unix_fclose(FILE* file) {
    // fclose frees the stream whatever it returns, so it is never repeated.
    int rc = fclose(file);
    return (rc == EOF && errno == EINTR) ? 0 : rc;
}

int sys_unix_fputc(int c, FILE* file) {
    return retryStream(file, nullptr, [&] { return fputc(c, file); });
}

int sys_unix_fgetc(FILE* file) {
    // Up to ten interrupted reads are repeated; the eleventh result is logged with the file's name
    // and returned whatever it is, so this loop ends where retryStream would go on.
    for (int attempt = 1;; ++attempt) {
        // A plain end of file doesn't set errno, so an old EINTR left here would make the end look
        // like an interruption and be read again.
        errno = 0;
        int c = fgetc(file);
        if (attempt >= 11) {
            errno = 0;
            char link[64], target[PATH_MAX];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(file));
            ssize_t n = readlink(link, target, sizeof target - 1);
            // readlink doesn't terminate its result, which is why one byte of the buffer was held
            // back. A failed lookup gives an empty name in the log.
            target[n > 0 ? n : 0] = '\0';
            Debug::Logger::getLogger().writeLn(
                Debug::Logger::LogAlways, "dbg sys_unix_fgetc: {%s} Interrupted %d - setting errno to 0.",
                target, attempt);
            return c;
        }
        if (c != EOF || errno != EINTR) return c;
        clearerr(file);
    }
}

int sys_unix_fputs(const char* text, FILE* file) {
    // The C library promises only a non-negative value on success, so the length is computed here
    // to give callers a byte count, with -1 for failure.
    int rc = retryStream(file, nullptr, [&] { return fputs(text, file); });
    return rc < 0 ? -1 : static_cast<int>(strlen(text));
}

size_t sys_unix_fwrite(const void* buf, size_t size, size_t count, FILE* file) {
    return fwrite(buf, size, count, file);
}

ssize_t sys_unix_write(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    // write may accept fewer bytes than asked, for example on a pipe, so the rest is offered again
    // from where it stopped. The result is either n or a negative value; bytes already written
    // before an error are not reported. With n equal to 0 nothing is written and 0 is returned.
    while (done < n) {
        ssize_t rc = retry("sys_unix_write", [&] { return write(fd, p + done, n - done); });
        if (rc < 0) return rc;
        done += static_cast<size_t>(rc);
    }
    return static_cast<ssize_t>(n);
}

int sys_unix_stat(const char* path, struct stat* info) {
    return retry("sys_unix_stat", [&] { return stat(path, info); });
}

int sys_unix_mkdir(const char* path, mode_t mode) {
    return retry(nullptr, [&] { return mkdir(path, mode); });
}

int sys_unix_rmdir(const char* path) {
    return retry(nullptr, [&] { return rmdir(path); });
}

int sys_unix_unlink(const char* path) {
    return retry("sys_unix_unlink", [&] { return unlink(path); });
}

int sys_unix_rename(const char* from, const char* to) {
    return retry("sys_unix_rename", [&] { return rename(from, to); });
}

DIR* sys_unix_opendir(const char* path) {
    // Through open so the directory descriptor is close-on-exec too.
    int fd = sys_unix_open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    // On success the stream owns the descriptor and closedir releases it. On failure it is still
    // ours to close, and errno is kept across that close so the caller sees why fdopendir failed.
    if (!dir) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return dir;
}

struct dirent* sys_unix_readdir(DIR* dir) {
    for (;;) {
        // readdir leaves errno alone at the end of the directory.
        errno = 0;
        struct dirent* entry = readdir(dir);
        // Null stands for both the end of the directory and a read error; errno is 0 at the end
        // and non-zero after an error. The loops in this layer stop on either.
        if (entry || errno != EINTR) return entry;
    }
}

int sys_unix_closedir(DIR* dir) {
    int rc = closedir(dir);
    return (rc < 0 && errno == EINTR) ? 0 : rc;
}

// ---- Texts and names ----

char* sys_unix_err_mess() {
    return Str_Save_Ex(nullptr, strerror(errno));
}

char* sys_unix_get_entry_name(const struct dirent* entry) {
    return entry ? Str_Save_Ex(nullptr, entry->d_name) : nullptr;
}

char* sys_unix_get_wd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? Str_Save_Ex(nullptr, buf) : nullptr;
}

char* sys_unix_realpath(const char* path) {
    if (!path) return nullptr;
    char buf[PATH_MAX];
    // A path that can't be resolved, such as one that doesn't exist, is returned as given, so a
    // non-null result is no proof that the file is there.
    return Str_Save_Ex(nullptr, realpath(path, buf) ? buf : path);
}

// The prefixed variable wins over the plain one whichever form is asked for. If pident were
// "APP_", both "APP_HOME" and "HOME" would look up APP_HOME first and HOME second. The value is
// copied because getenv's pointer may be invalidated by a later environment change.
char* sys_unix_get_env(const char* name) {
    if (!name) return nullptr;
    const char* prefix = pident ? pident : "";
    size_t n;
    const char* value;
    if (startsWith(name, prefix, &n)) {
        value = getenv(name);
        if (!value) value = getenv(name + n);
    } else {
        std::string prefixed(prefix);
        prefixed += name;
        value = getenv(prefixed.c_str());
        if (!value) value = getenv(name);
    }
    return value ? Str_Save_Ex(nullptr, value) : nullptr;
}

char* sys_unix_get_env_literal(const char* name) {
    const char* value = name ? getenv(name) : nullptr;
    return value ? Str_Save_Ex(nullptr, value) : nullptr;
}

int sys_unix_put_env(const char* name, const char* value) {
    // putenv keeps the pointer: the interned text's reference is never
    // released.
    std::string text = std::string(name ? name : "") + "=" + (value ? value : "");
    return putenv(Str_Save_Ex(nullptr, text.c_str()));
}

char* sys_unix_good_file_name(const char* text) {
    if (isvoid(text)) return Str_Save_Ex(nullptr, "");
    std::string name;
    // Spaces become underscores, while slashes, control characters and bytes from 0x80 up are
    // dropped: "a b/c" gives "a_bc". Different texts can therefore end in the same name. The
    // unsigned pointer matters, since isprint is undefined for negative values.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p == ' ') {
            name += '_';
        } else if (*p < 0x80 && isprint(*p) && *p != '/') {
            name += static_cast<char>(*p);
        }
    }
    // A name of 4096 bytes or more is refused with nullptr rather than cut, while an empty input
    // yields an empty text.
    if (name.size() >= 4096) return nullptr;
    return Str_Save_Ex(nullptr, name.c_str());
}

// ---- Path texts ----

namespace {

// Normalises in place and returns the new length.
size_t slashInPlace(char* path) {
    // Reading and writing share one buffer, which works because out never passes in. Backslashes
    // turn into slashes first, so mixed runs collapse as well: "a\\b//c/" becomes "a/b/c". A path
    // made only of slashes ends up empty.
    char* out = path;
    for (const char* in = path; *in; ++in) {
        char c = *in == '\\' ? '/' : *in;
        if (c == '/' && out > path && out[-1] == '/') continue;
        *out++ = c;
    }
    while (out > path && out[-1] == '/') --out;
    *out = '\0';
    return static_cast<size_t>(out - path);
}

}  // namespace

void slasher(std::string& path) {
    // The buffer is edited through a pointer to its first character, and resize then brings the
    // string's own length in line with the new terminator.
    if (path.empty()) return;
    path.resize(slashInPlace(&path[0]));
}

void slasher(char* path) {
    if (path) slashInPlace(path);
}

// Both directions give forward slashes on this platform, so the result is the same as slasher's.
void backSlasher(std::string& path) {
    slasher(path);
}

void backSlasher(char* path) {
    slasher(path);
}

// The path is taken as it is, without normalising: "a/b/c" gives "a/b" and "a/b/" also gives
// "a/b". A name without a slash is returned whole, not as ".", and "/a" gives an empty string.
std::string dirname(std::string path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    path.resize(slash);
    return path;
}

// ---- Path operations ----

const char* sys_unix_open_file(const char* path, const char* mode, FILE** file, bool check) {
    if (file) *file = nullptr;
    if (!path) return kNullFileName;
    if (!file) return kNullFileHandle;
    std::string p = normalised(path);
    FILE* f = sys_unix_fopen64(p.c_str(), mode);
    if (!f) return failText(kOpenFileFailed, p.c_str());
    // The mode is compared by address, so the check applies to callers that pass the SRead
    // constant itself and not to another "r" or to SReadBinary. It is needed because opening a
    // directory for reading can succeed. Asking the open stream rather than the path means the
    // file checked is the file returned.
    if (check && mode == SRead) {
        struct stat info;
        if (fstat(fileno(f), &info) != 0 || !S_ISREG(info.st_mode)) {
            sys_unix_fclose(f);
            return kIllegalFileType;
        }
    }
    *file = f;
    return nullptr;
}

const char* sys_unix_close_file(FILE* file) {
    if (!file) return kNullFileHandle;
    if (sys_unix_fclose(file) != 0) return failText(kCloseFileFailed, nullptr);
    return nullptr;
}

const char* sys_unix_rename_file(const char* from, const char* to, bool) {
    if (!from || !to) return kNullFileName;
    std::string f = normalised(from), t = normalised(to);
    if (sys_unix_rename(f.c_str(), t.c_str()) != 0) return failText(kRenameFailed, f.c_str());
    return nullptr;
}

const char* sys_unix_delete_file(const char* path, bool) {
    if (!path) return kNullFileName;
    std::string p = normalised(path);
    if (sys_unix_unlink(p.c_str()) != 0) return failText(kDeleteFileFailed, p.c_str());
    return nullptr;
}

// Only the data is copied; a new destination gets the default creation permissions, not those of
// the source. After a failure partway the incomplete destination is left in place.
const char* sys_unix_copy_file(const char* from, const char* to, bool, bool) {
    if (!from || !to) return kNullFileName;
    std::string f = normalised(from), t = normalised(to);
    // The source is opened first: a missing source leaves the destination as
    // it was.
    FILE* in = sys_unix_fopen64(f.c_str(), SReadBinary);
    if (!in) return failText(kOpenFileFailed, f.c_str());
    struct stat src, dst;
    // Comparing device and inode also catches two different names for one file, such as hard links
    // or a symbolic link to the source, which comparing the paths would miss. A destination that
    // doesn't exist fails the stat and the copy goes on.
    if (fstat(fileno(in), &src) == 0 && sys_unix_stat(t.c_str(), &dst) == 0 &&
        src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) {
        // Truncating the destination would destroy the source.
        sys_unix_fclose(in);
        return sys_full_error_mess(kCopyOntoItself, f.c_str());
    }
    FILE* out = sys_unix_fopen64(t.c_str(), SWriteBinary);
    if (!out) {
        const char* err = failText(kOpenFileFailed, t.c_str());
        sys_unix_fclose(in);
        return err;
    }
    char buf[65536];
    int err = 0;
    const char* failedPath = nullptr;
    for (;;) {
        errno = 0;
        size_t n = fread(buf, 1, sizeof buf, in);
        // The bytes are written before the short read is looked into, so data that arrived ahead
        // of an interruption or the end of the file isn't lost.
        if (n && sys_unix_fwrite(buf, 1, n, out) != n) {
            err = errno;
            failedPath = t.c_str();
            break;
        }
        // A short read is either the end of the file or an error, and ferror tells them apart. The
        // error is kept in err because closing the streams may overwrite errno.
        if (n < sizeof buf) {
            if (!ferror(in)) break;
            if (errno == EINTR) {
                clearerr(in);
                continue;
            }
            err = errno;
            failedPath = f.c_str();
            break;
        }
    }
    sys_unix_fclose(in);
    // Buffered data may reach the file only during this close, so its failure counts as a failed
    // copy. An earlier error takes precedence, as it is the cause.
    if (sys_unix_fclose(out) != 0 && !failedPath) {
        err = errno;
        failedPath = t.c_str();
    }
    // A copy that did not complete is reported, never passed off as done.
    if (failedPath) return failText(kCopyFileFailed, failedPath, err);
    return nullptr;
}

const char* sys_unix_create_hard_link(const char* target, const char* link) {
    if (!target) return kNullFileName;
    if (!link) return kNullLinkName;
    std::string t = normalised(target), l = normalised(link);
    if (retry(nullptr, [&] { return ::link(t.c_str(), l.c_str()); }) != 0)
        return failText(kHardLinkFailed, t.c_str());
    return nullptr;
}

const char* sys_unix_create_link(const char* target, const char* link) {
    if (!target) return kNullFileName;
    if (!link) return kNullLinkName;
    std::string t = normalised(target), l = normalised(link);
    // The link stores the normalised target text and the target needn't exist. A relative target
    // is resolved from the link's own directory, not from the current one.
    if (retry(nullptr, [&] { return symlink(t.c_str(), l.c_str()); }) != 0)
        return failText(kSymLinkFailed, t.c_str());
    return nullptr;
}

const char* sys_unix_create_directory(const char* path, const char* modeText, bool) {
    if (!path) return kNullDirectoryName;
    mode_t mode = 0;
    if (modeText) {
        const char* p = modeText;
        while (*p == '0') ++p;
        // The text is read as octal: "0755" goes 7, then 7*8+5=61, then 61*8+5=493, which is octal
        // 755. Reading stops at the first other character, and the bound keeps a long row of
        // digits from overflowing. Null, empty or zero texts fall back to 0700, and mkdir still
        // applies the process's umask.
        for (; *p >= '0' && *p <= '7' && mode <= 07777; ++p) mode = mode * 8 + (*p - '0');
        mode &= 07777;
    }
    if (mode == 0) mode = 0700;
    std::string p = normalised(path);
    if (sys_unix_mkdir(p.c_str(), mode) != 0) return failText(kCreateDirFailed, p.c_str());
    return nullptr;
}

namespace {

// Deletes the contents of the directory open as dirFd (adopted and closed
// here). Entries are examined with lstat semantics and every directory is
// opened relative to its parent with O_NOFOLLOW, so a symbolic link is
// removed as a link and its target is never entered.
const char* deleteTreeContents(int dirFd, const std::string& path) {
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        const char* err = failText(kDeleteDirFailed, path.c_str());
        close(dirFd);
        return err;
    }
    const char* err = nullptr;
    // The walk stops at the first failure, and what was deleted before it stays deleted. Each
    // level keeps its directory open while its subdirectories are handled, so a deep tree uses one
    // descriptor per level.
    while (struct dirent* entry = sys_unix_readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        std::string entryPath = path + "/" + name;
        struct stat info;
        if (retry(nullptr, [&] { return fstatat(dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW); }) != 0) {
            err = failText(kFileAccessFailed, entryPath.c_str());
            break;
        }
        if (S_ISDIR(info.st_mode)) {
            int sub = retry(nullptr, [&] {
                return openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            });
            if (sub < 0) {
                err = failText(kDeleteDirFailed, entryPath.c_str());
                break;
            }
            // The callee takes over sub and closes it on success and failure alike, so it must not
            // be closed here. The directory can be removed only after its contents are gone.
            if ((err = deleteTreeContents(sub, entryPath))) break;
            // unlinkat refuses a directory unless AT_REMOVEDIR is given, hence the separate
            // branches for directories and other entries.
            if (retry(nullptr, [&] { return unlinkat(dirfd(dir), name, AT_REMOVEDIR); }) != 0) {
                err = failText(kDeleteDirFailed, entryPath.c_str());
                break;
            }
        } else if (retry(nullptr, [&] { return unlinkat(dirfd(dir), name, 0); }) != 0) {
            err = failText(kDeleteFileFailed, entryPath.c_str());
            break;
        }
    }
    sys_unix_closedir(dir);
    return err;
}

}  // namespace

const char* sys_unix_dir_delete(const char* path) {
    if (!path) return kNullFileName;
    // Removing a trailing slash matters here: with "link/" the system would follow the link
    // despite O_NOFOLLOW.
    std::string p = normalised(path);
    int fd = sys_unix_open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        // A symbolic link given as the tree itself is not a directory here.
        return failText(kDeleteDirFailed, p.c_str(), errno == ELOOP ? ENOTDIR : errno);
    }
    if (const char* err = deleteTreeContents(fd, p)) return err;
    if (sys_unix_rmdir(p.c_str()) != 0) return failText(kDeleteDirFailed, p.c_str());
    return nullptr;
}

const char* sys_unix_file_exists(const char* path, bool, bool* exists) {
    bool found = false;
    const char* err = nullptr;
    if (!path) {
        err = kNullFileName;
    } else {
        std::string p = normalised(path);
        struct stat info;
        found = sys_unix_stat(p.c_str(), &info) == 0;
        // ENOENT is the plain answer "no" and gives no error text. Other failures, such as a
        // denied directory on the way, are reported because they leave the question open. stat
        // follows links, so a link to a missing file counts as not existing.
        if (!found && errno != ENOENT) err = failText(kFileAccessFailed, nullptr);
    }
    if (exists) *exists = found;
    return err;
}

bool sys_unix_file_exists(const char* path, bool flag) {
    bool exists = false;
    // An error and a missing file both come out as false here; the error text is released since
    // nobody receives it.
    const char* err = sys_unix_file_exists(path, flag, &exists);
    if (err) {
        Str_Delete_Ex(nullptr, err);
        return false;
    }
    return exists;
}

namespace {

bool statMode(const char* path, mode_t* mode) {
    if (!path) return false;
    std::string p = normalised(path);
    struct stat info;
    if (sys_unix_stat(p.c_str(), &info) != 0) return false;
    *mode = info.st_mode;
    return true;
}

}  // namespace

bool is_unix_directory(const char* path) {
    mode_t mode;
    // The && order matters: mode is set only when statMode succeeds. Links are followed, so a link
    // to a directory counts as a directory.
    return statMode(path, &mode) && S_ISDIR(mode);
}

bool normal_unix_file(const char* path) {
    mode_t mode;
    return statMode(path, &mode) && S_ISREG(mode);
}

// The null path gives 0, like an empty file, while a failed lookup gives -1.
int64_t sys_unix_file_length(const char* path) {
    if (!path) return 0;
    std::string p = normalised(path);
    struct stat info;
    if (sys_unix_stat(p.c_str(), &info) != 0) return -1;
    return static_cast<int64_t>(info.st_size);
}

const char* sys_unix_lock_file(const char* path, int* fd) {
    if (fd) *fd = -1;
    if (!path) return kNullFileName;
    if (!fd) return kNullFileHandle;
    std::string p = normalised(path);
    int lockFd = sys_unix_open_mode(p.c_str(), O_RDWR | O_CREAT, 0777);
    if (lockFd < 0) return failText(kLockFileFailed, p.c_str());
    // Up to five attempts are made with a second between them. F_LOCK itself waits for another
    // holder, so the repeats are for errors and not for a lock that is merely taken. Length 0 from
    // offset 0 covers the whole file, however far it grows.
    for (int attempt = 1;; ++attempt) {
        // A signal while waiting for the lock is not a failed attempt.
        if (retry(nullptr, [&] { return lockf(lockFd, F_LOCK, 0); }) == 0) {
            *fd = lockFd;
            return nullptr;
        }
        if (attempt == 5) break;
        sleep(1);
    }
    int err = errno;
    sys_unix_close(lockFd);
    return failText(kLockFileFailed, p.c_str(), err);
}

const char* sys_unix_unlock_file(int fd) {
    // Closing the descriptor is what releases the lock. lockf locks belong to the process, so
    // closing another descriptor of the same file in this process drops the lock too.
    if (sys_unix_close(fd) != 0) return failText(kUnlockFileFailed, nullptr);
    return nullptr;
}

int sys_unix_file_count(const char* pattern, std::vector<std::string>& list) {
    if (!pattern) return 0;
    std::string p = normalised(pattern);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    std::string namePattern = slash == std::string::npos ? p : p.substr(slash + 1);
    DIR* d = sys_unix_opendir(dir.c_str());
    if (!d) return 0;
    int count = 0;
    while (struct dirent* entry = sys_unix_readdir(d)) {
        if (fnmatch(namePattern.c_str(), entry->d_name, 0) == 0) {
            list.emplace_back(entry->d_name);
            ++count;
        }
    }
    sys_unix_closedir(d);
    return count;
}

namespace {

// The counter value named by a directory entry: the entry is base, a decimal
// number and ".0". -1 when it names no counter.
long counterOf(const char* entry, const std::string& base) {
    size_t len = strlen(entry);
    // The length test demands at least one character between base and ".0". With base "log",
    // "log12.0" gives 12, while "log.0" and "logx.0" give -1. Values above INT_MAX are rejected
    // too.
    if (len <= base.size() + 2 || base.compare(0, base.size(), entry, base.size()) != 0 ||
        strcmp(entry + len - 2, ".0") != 0)
        return -1;
    long n = 0;
    for (const char* p = entry + base.size(); p < entry + len - 2; ++p) {
        if (*p < '0' || *p > '9') return -1;
        n = n * 10 + (*p - '0');
        if (n > INT_MAX) return -1;
    }
    return n;
}

std::string counterName(const char* prefixPath, long n) {
    return std::string(prefixPath) + std::to_string(n) + ".0";
}

}  // namespace

// The counter is kept in a file's name: finding "log7.0" for the prefix "log", it renames the file
// to "log8.0" and returns 7. The first call creates "log2.0" and returns 1. The rename is the step
// that claims a number, since only one process can move a given name away. 0 means failure.
int sys_unix_get_newIndex(const char* prefixPath) {
    if (!prefixPath) return 0;
    std::string p = normalised(prefixPath);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);

    // Another process may take the number we read between our read and our
    // rename or create; that is a lost race, not a failure, so read again.
    // The bound only stops a directory that can never be read consistently.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        DIR* d = sys_unix_opendir(dir.c_str());
        if (!d) return 0;
        // Our processes draw one at a time: a directory read racing a rename
        // may miss the counter and would start the family again. Where the
        // file system has no such locks, the renames still decide.
        retry(nullptr, [&] { return flock(dirfd(d), LOCK_EX); });
        long n = -1;
        while (struct dirent* entry = sys_unix_readdir(d)) {
            // The loop must stop at the first match, because the next entry that is no counter
            // would set n back to -1.
            if ((n = counterOf(entry->d_name, base)) >= 0) break;
        }
        int result = -1;  // -1: lost a race, read again
        if (n > 0) {
            std::string from = counterName(prefixPath, n), to = counterName(prefixPath, n + 1);
            // The last representable number is refused, as its successor couldn't be read back by
            // counterOf.
            if (n == INT_MAX) {
                result = 0;
            } else if (sys_unix_rename(from.c_str(), to.c_str()) == 0) {
                // ENOENT means another process renamed the counter first, so result stays -1 and
                // the directory is read again. Other errors end the search with 0.
                result = static_cast<int>(n);
            } else if (errno != ENOENT) {
                result = 0;
            }
        } else {
            // No counter yet: the file for 2 is created exclusively, so of two
            // processes starting the family only one hands out 1.
            std::string first = counterName(prefixPath, 2);
            int fd = sys_unix_open_mode(first.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd >= 0) {
                sys_unix_close(fd);
                result = 1;
            } else if (errno != EEXIST) {
                result = 0;
            }
        }
        // Closing the directory also releases the flock taken on its descriptor, so it has to come
        // after the rename or create.
        sys_unix_closedir(d);
        if (result >= 0) return result;
    }
    return 0;
}

void getDirectoryList(const char* path, std::vector<std::string>& names) {
    names.clear();
    if (!path) return;
    std::string p = normalised(path);
    // Normalising turns "/" into an empty string, which is mapped back to the root here. An empty
    // path therefore lists the root too. The names include "." and "..".
    DIR* d = sys_unix_opendir(p.empty() ? "/" : p.c_str());
    if (!d) return;
    while (struct dirent* entry = sys_unix_readdir(d)) names.emplace_back(entry->d_name);
    sys_unix_closedir(d);
}

const char* createParentDirectory(const char* path) {
    if (!path) return kNullDirectoryName;
    std::string p = normalised(path);
    size_t last = p.rfind('/');
    if (last == std::string::npos || last == 0) return kEmptyParentDir;
    // Outermost first; levels that exist already are passed over.
    for (size_t at = p.find('/', 1); at != std::string::npos && at <= last; at = p.find('/', at + 1)) {
        std::string level = p.substr(0, at);
        if (is_unix_directory(level.c_str())) continue;
        if (const char* err = sys_unix_create_directory(level.c_str(), nullptr)) return err;
    }
    return nullptr;
}

// The id is read as hexadecimal and each byte, lowest first, gives one directory level, masked so
// that ranges of ids share a directory. For "1a2b" the low byte 2b masked with E0 gives "20", then
// 1a masked with F0 gives "/10", so the result is "20/10/m1a2b.mod". The file name keeps the id's
// original text, and a null id gives "00/m.mod".
std::string getNodeDirectory(const char* id) {
    // Ids are 32-bit; a larger text saturates as the 32-bit conversion does.
    unsigned long long parsed = id ? strtoull(id, nullptr, 16) : 0;
    uint32_t v = parsed > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(parsed);
    char part[8];
    snprintf(part, sizeof part, "%.2x", v & 0xE0);
    std::string path(part);
    for (uint32_t x = v; x >= 256;) {
        x >>= 8;
        snprintf(part, sizeof part, "/%.2x", x & 0xF0);
        path += part;
    }
    path += "/m";
    path += id ? id : "";
    path += ".mod";
    return path;
}

// ---- Whole files ----

char* read_file(const char* path, bool check) {
    if (!path) return nullptr;
    std::string p = normalised(path);
    int fd = sys_unix_open(p.c_str(), O_RDONLY);
    if (fd < 0) return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || (check && !S_ISREG(info.st_mode))) {
        sys_unix_close(fd);
        return nullptr;
    }
    size_t size = static_cast<size_t>(info.st_size);
    char* text = static_cast<char*>(malloc(size + 1));
    if (!text) {
        sys_unix_close(fd);
        return nullptr;
    }
    size_t got = 0;
    // read may deliver less than asked, so it is repeated until the size from fstat is reached.
    // Text appended after that fstat is not picked up.
    while (got < size) {
        ssize_t n = retry(nullptr, [&] { return read(fd, text + got, size - got); });
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    sys_unix_close(fd);
    if (got != size) {
        // The file changed under us; a partial text would pass for the whole.
        free(text);
        return nullptr;
    }
    size_t out = 0;
    for (size_t i = 0; i < size; ++i) {
        // Line ends are converted in place: "\r\n" becomes "\n" and a "\r" at the very end is
        // dropped, while one in the middle of a line stays. The test against size comes first so
        // that nothing beyond the data is read.
        if (text[i] == '\r' && (i + 1 == size || text[i + 1] == '\n')) continue;
        text[out++] = text[i];
    }
    text[out] = '\0';
    return text;
}

bool write_file(const char* path, const char* text, bool) {
    if (!path) return false;
    std::string p = normalised(path);
    // The old content is gone as soon as the open succeeds, even if the write fails afterwards. A
    // null text leaves an empty file.
    int fd = sys_unix_open_mode(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0777);
    if (fd < 0) return false;
    size_t n = text ? strlen(text) : 0;
    bool ok = n == 0 || sys_unix_write(fd, text, n) == static_cast<ssize_t>(n);
    // The close stands first in the condition so it runs even after a failed write, and its own
    // failure also makes the result false.
    return sys_unix_close(fd) == 0 && ok;
}

int WriteUTF8Header(FILE* file) {
    return static_cast<int>(sys_unix_fwrite(UTF8_MBOM, 1, sizeof UTF8_MBOM, file));
}

namespace {

// dir + "/" + prefix + six characters naming no existing entry; "" when no
// such name was found.
std::string uniqueTempName(const char* dir, const char* prefix, bool useTmp) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string head;
    // Without a directory, or when useTmp is set, the name goes to /tmp whatever dir says.
    // Otherwise one trailing slash is removed before the separator is added, so "x/" and "x" give
    // the same head.
    if (useTmp || !dir) {
        head = "/tmp/";
    } else {
        head = dir;
        if (!head.empty() && head.back() == '/') head.pop_back();
        head += '/';
    }
    head += prefix ? prefix : "VORDA";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char r[6];
        // If the system can't supply all six bytes, the whole array is refilled from random().
        if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
            for (unsigned char& b : r) b = static_cast<unsigned char>(random());
        }
        std::string name = head;
        // The array's size includes the terminator, so one is subtracted: the remainder runs from
        // 0 to 61 and always picks a letter or digit.
        for (unsigned char b : r) name += kChars[b % (sizeof kChars - 1)];
        struct stat info;
        // lstat is used so that a link to a missing file still counts as taken. Only ENOENT
        // accepts the name; another error, such as a denied directory, leads to a new attempt, up
        // to a hundred. The file itself is not created.
        if (lstat(name.c_str(), &info) != 0 && errno == ENOENT) return name;
    }
    return std::string();
}

}  // namespace

char* TempFileName(const char* dir, const char* prefix, bool flag) {
    return Str_Save_Ex(nullptr, uniqueTempName(dir, prefix, flag).c_str());
}

const char* TempFileNameSafe(const char* dir, const char* prefix, char* out, bool flag) {
    std::string name = uniqueTempName(dir, prefix, flag);
    // out must have room for PATH_MAX bytes, since names up to one byte shorter are copied with
    // their terminator. On failure out is left untouched.
    if (!out || name.empty() || name.size() >= PATH_MAX) return kNoTempFile;
    memcpy(out, name.c_str(), name.size() + 1);
    return nullptr;
}

const char* TempFileNameShort(const char* dir, const char* prefix, char* out, bool flag) {
    return TempFileNameSafe(dir, prefix, out, flag);
}

// Returns 1 for the first half of a surrogate pair, 2 for the second and 0 for anything else:
// 0xD83D gives 1 and 0xDE00 gives 2.
int isUTF16Surrogate(unsigned ch) {
    if (ch >= 0xD800 && ch <= 0xDBFF) return 1;
    if (ch >= 0xDC00 && ch <= 0xDFFF) return 2;
    return 0;
}

int readFile(const char*, char**, size_t*) {
    return 0;
}
