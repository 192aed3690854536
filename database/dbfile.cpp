// Database file handles over disk files, with the text translation of
// handles opened without the binary bit.
#include "database/dbfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "database/DatabaseCache.h"
#include "database/Query.h"

#include "general/strings.h"
#include "general/sys_if.h"

// Gives the server its file handles: open, read, write, sync and close over disk files, plus read
// handles that carry a database query. The global functions take the abstract handle, cast it down
// to the VordadProtocol class and forward to the function of the same name there. The opening
// functions report success as null and failure as an error text, and the handle they give out
// belongs to the caller until db_fclose frees it. Reading moves a handle through end-of-file flags
// that the byte-wise and block-wise readers share, so the two may be mixed on one handle. With a
// cache policy, writing goes to a separate new copy while reading uses the current one.
const char DB_current_suffix[] = "c";
const char DB_new_suffix[] = "n";
const char DB_backup_suffix[] = "b";
const char SDelete[] = "d";

namespace {

const char kDatabaseError[] = "database error";
const char kInvalidPath[] = "Invalid path";

// Byte pairs of the text translation: 10 is written as 13 10, 1 as 1 1 and
// 26 as 1 2, so that files keep the layout the product's other platforms use.
const int kCR = 13;
const int kLF = 10;
// The byte 1 is itself the escape, so a data byte 1 has to be doubled. Otherwise the data bytes 1
// 2 would be read back as a single 26.
const int kEsc = 1;
const int kSub = 26;

bool sameText(const char* a, const char* b) { return a != nullptr && strcmp(a, b) == 0; }

}  // namespace

// ---- DBFILE ----

DBFILE::DBFILE(const std::string& p) : path(p), encoding(0) {}
DBFILE::~DBFILE() {}
int DBFILE::getIsFile() const { return 0; }
std::string DBFILE::getFilePath() const { return std::string(); }
std::string DBFILE::getFullFilename() const { return path; }

// Returns the handle itself so that the call can be chained onto an open or a constructor.
DBFILE* DBFILE::setEncoding(unsigned e) {
    encoding = e;
    return this;
}

unsigned DBFILE::getEncoding() const { return encoding; }

namespace VordadProtocol {

// Takes over an open stream; a null file gives descriptor -1 and leaves FlagOpen unset. The flags
// come from the text of the mode: "rb" sets read and binary, "w" sets neither. A handle without
// FlagRead is what the write functions accept.
DBFILE::DBFILE(const char* mode, FILE* file, const std::string& p)
    : ::DBFILE(p), flags(0), stream(file), handle(file != nullptr ? fileno(file) : -1) {
    if (file != nullptr)
        flags |= FlagOpen;
    if (sameText(mode, "r") || sameText(mode, "rb"))
        flags |= FlagRead;
    if (sameText(mode, "rb") || sameText(mode, "wb") || sameText(mode, "ab"))
        flags |= FlagBinary;
    // Works on a copy, so getFullFilename still gives the path exactly as passed in. The directory
    // is the part before the last slash: "a/b/x" gives "a/b".
    std::string normal = p;
    slasher(normal);
    size_t slash = normal.rfind('/');
    directory = slash == std::string::npos ? normal : normal.substr(0, slash);
}

// Query handles count upwards from the lowest int, which keeps them negative and apart from the
// descriptors of disk files, which are zero or more.
int DBFILE::nextQueryHandle = INT_MIN;

// A query handle has no stream, so db_fgetchar and db_fread on it report the end of the file at
// once. The query made here belongs to the handle.
DBFILE::DBFILE(relationaldb::Command* command)
    : ::DBFILE(std::string()), flags(FlagOpen | FlagRead | FlagQuery), stream(nullptr),
      handle(nextQueryHandle++), query(relationaldb::QueryFactory::createQuery(command)) {}

// Frees only the query. An open stream is closed by db_fclose before it deletes the handle, so a
// disk file handle has to be released through that function.
DBFILE::~DBFILE() { delete query; }

// Turns the error text of db_fread into an exception of type const char*. The end of the file is
// no error: it shows as a short or zero *countRead.
void DBFILE::read(int count, char* buffer, int* countRead) {
    const char* err = db_fread(this, count, buffer, countRead);
    if (err != nullptr)
        throw err;
}

void DBFILE::write(int count, const char* buffer, int* countWritten) {
    const char* err = db_fwrite(this, count, buffer, countWritten);
    if (err != nullptr)
        throw err;
}

// Gives the bare flag bit, so test it for non-zero and do not compare it with 1. Query handles
// carry the bit too.
int DBFILE::getIsFile() const { return flags & FlagOpen; }
std::string DBFILE::getFilePath() const { return directory; }

bool validatePath(const char* path) {
    if (path == nullptr)
        return true;  // the file layer reports a missing name itself
    // Refuses control characters and DEL. Bytes from 128 up pass, so UTF-8 names are accepted.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p != '\0'; ++p) {
        if ((*p >= 1 && *p <= 31) || *p == 127)
            return false;
    }
    if (strcmp(path, "..") == 0)
        return false;
    return strstr(path, "\\..") == nullptr && strstr(path, "..\\") == nullptr;
}

// A null handle counts as not readable. db_fread relies on this for its null test, while the
// writers, which need a false answer here, must test for null first.
bool db_fisread(const DBFILE* h) { return h != nullptr && (h->flags & DBFILE::FlagRead) != 0; }

// Closes the disk file as soon as its end is reached, without waiting for db_fclose. The flag and
// the cleared stream are set even when the close fails, so the stream is closed once and its error
// is reported once. Streamed handles keep their stream open.
const char* handleEOF(DBFILE* h) {
    if ((h->flags & DBFILE::FlagStreamed) != 0 || h->stream == nullptr)
        return nullptr;
    h->flags |= DBFILE::FlagClosedAtEof;
    const char* err = sys_unix_close_file(h->stream);
    h->stream = nullptr;
    return err;
}

namespace {

// One byte from the disk file: -1 at its end, -2 on a read error.
int nextByte(DBFILE* h) {
    // The stream is gone once handleEOF has closed it; reading on is then simply the end again.
    if (h->stream == nullptr)
        return -1;
    int c = sys_unix_fgetc(h->stream);
    if (c == EOF)
        return ferror(h->stream) ? -2 : -1;
    return c;
}

}  // namespace

// Gives the next byte after translation. *c is -1 both at the end and on an error; only the
// returned text tells them apart.
const char* db_fgetchar(DBFILE* h, int* c) {
    if (h == nullptr || !db_fisread(h) || c == nullptr)
        return kDatabaseError;
    if ((h->flags & DBFILE::FlagEof) != 0) {
        *c = -1;
        return nullptr;
    }
    // The disk file ended while the last byte was being handed out, so the end is reported now. A
    // text file holding 97 13 gives 97, then 13 with this flag set, then -1 from here.
    if ((h->flags & DBFILE::FlagEofPending) != 0) {
        h->flags |= DBFILE::FlagEof;
        *c = -1;
        return nullptr;
    }
    int b = nextByte(h);
    if (b == -2) {
        *c = -1;
        return sys_unix_err_mess();
    }
    if (b == -1) {
        h->flags |= DBFILE::FlagEofPending | DBFILE::FlagEof;
        *c = -1;
        return handleEOF(h);
    }
    // In text mode only 13 and 1 can begin a pair; any other byte is complete by itself.
    if ((h->flags & DBFILE::FlagBinary) != 0 || (b != kCR && b != kEsc)) {
        *c = b;
        return nullptr;
    }
    int next = nextByte(h);
    if (next == -2) {
        *c = -1;
        return sys_unix_err_mess();
    }
    if (next == -1) {
        // A lone 13 or 1 at the very end is data; the end follows at once.
        *c = b;
        h->flags |= DBFILE::FlagEofPending;
        return handleEOF(h);
    }
    if (b == kCR && next == kLF) {
        *c = kLF;
    } else if (b == kEsc && next == kEsc) {
        *c = kEsc;
    } else if (b == kEsc && next == 2) {
        *c = kSub;
    } else {
        // The byte after a lone 13 or 1 may begin a pair of its own, so it goes back to the
        // stream. 13 13 10 thus reads as 13 and then 10. One byte of push-back is all that C
        // guarantees, and no more is used.
        ungetc(next, h->stream);
        *c = b;
    }
    return nullptr;
}

namespace {

// Hands the stream's bytes to the system and starts their write to the
// disk without waiting for it. Failures are left to the later flush or
// close, which report them.
void startWriteback(FILE* stream) {
    // The flush must come first, because sync_file_range sees only what the system already holds.
    // Offset 0 with length 0 covers the file to its end. This does not make the data durable;
    // db_fsync does.
    if (fflush(stream) == 0)
        (void)sync_file_range(fileno(stream), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Raw bytes from the disk file, a block at a time; an interrupted read goes
// on (as sys_unix_fgetc does). *failed is set on a read error, with errno.
size_t readBlock(FILE* file, char* out, size_t n, bool* failed) {
    size_t got = 0;
    for (int attempt = 1; got < n; ++attempt) {
        // Cleared so that an EINTR left by an earlier call is not taken for an interruption of
        // this read.
        errno = 0;
        got += fread(out + got, 1, n - got, file);
        // A short read without the error mark is the end of the file, which the caller recognises
        // by the count.
        if (got == n || !ferror(file)) break;
        // Gives up at the eleventh interrupted try. Bytes from earlier tries stay counted in got.
        if (errno != EINTR || attempt >= 11) {
            *failed = true;
            break;
        }
        // Without this the error mark would survive the retry, and a later short read at the end
        // of the file would pass for a failure.
        clearerr(file);
    }
    return got;
}

// Translates the raw text-mode bytes out[from, from + n) in place (the
// result is never longer) and gives the end of the translated bytes. A
// translation byte that ends the block is left for the caller: *pending
// then points at it.
char* translateBlock(char* out, size_t from, size_t n, char** pending) {
    // The write position never passes the read position, since each step consumes at least as many
    // bytes as it stores. 65 13 10 66 becomes 65 10 66, and the returned end lies three bytes
    // after the start.
    char* to = out + from;
    const char* p = out + from;
    const char* const end = p + n;
    *pending = nullptr;
    while (p < end) {
        const int b = static_cast<unsigned char>(*p);
        if (b != kCR && b != kEsc) {
            *to++ = *p++;
            continue;
        }
        // The byte is stored at the end of the result but not counted in it. The caller counts it,
        // or replaces it, once the following byte is known.
        if (p + 1 == end) {
            *to = *p;
            *pending = to;
            return to;
        }
        const int next = static_cast<unsigned char>(p[1]);
        if (b == kCR && next == kLF) {
            *to++ = static_cast<char>(kLF);
            p += 2;
        } else if (b == kEsc && next == kEsc) {
            *to++ = static_cast<char>(kEsc);
            p += 2;
        } else if (b == kEsc && next == 2) {
            *to++ = static_cast<char>(kSub);
            p += 2;
        } else {
            // Alone: the byte after it is read afresh.
            *to++ = *p++;
        }
    }
    return to;
}

}  // namespace

// Reads a block at a time with exactly the results of db_fgetchar called
// byte by byte: the same bytes, flags and end-of-file handling.
const char* db_fread(DBFILE* h, int count, char* buffer, int* countRead) {
    if (countRead != nullptr)
        *countRead = 0;
    // A count of zero is refused here, whereas db_fwrite accepts it.
    if (!db_fisread(h) || count <= 0 || buffer == nullptr || countRead == nullptr)
        return kDatabaseError;
    const bool binary = (h->flags & DBFILE::FlagBinary) != 0;
    size_t n = 0;
    const size_t total = static_cast<size_t>(count);
    // Translation shrinks a block, so one read may not fill the request. Asking for 4 bytes of 65
    // 13 10 66 67 first reads four raw bytes and keeps three, then a second round fetches the 67.
    while (n < total) {
        if ((h->flags & DBFILE::FlagEof) != 0)
            break;
        if ((h->flags & DBFILE::FlagEofPending) != 0) {
            h->flags |= DBFILE::FlagEof;
            break;
        }
        bool failed = false;
        // Asks for no more raw bytes than there is room left. As translation never lengthens them,
        // the caller's buffer cannot overflow.
        const size_t want = total - n;
        const size_t got = h->stream != nullptr ? readBlock(h->stream, buffer + n, want, &failed) : 0;
        if (binary) {
            n += got;
        } else {
            char* pending = nullptr;
            char* end = translateBlock(buffer, n, got, &pending);
            n = static_cast<size_t>(end - buffer);
            if (pending != nullptr) {
                // A 13 or 1 that ends the block needs the byte after it.
                const int b = static_cast<unsigned char>(*pending);
                // After a failed read no further byte is fetched. The pending byte is then left
                // out of the count and the error is returned.
                const int next = failed ? -2 : nextByte(h);
                if (next == -2) {
                    *countRead = static_cast<int>(n);
                    return sys_unix_err_mess();
                }
                if (next == -1) {
                    // A lone 13 or 1 at the very end is data; the end
                    // follows at once.
                    h->flags |= DBFILE::FlagEofPending;
                    const char* err = handleEOF(h);
                    // The last byte counts only when the close succeeded.
                    if (err == nullptr)
                        ++n;
                    *countRead = static_cast<int>(n);
                    if (err != nullptr)
                        return err;
                    // If there is still room, the top of the loop turns the pending end into the
                    // final one. If the buffer is full, the next call does so and returns zero
                    // bytes.
                    continue;
                }
                if (b == kCR && next == kLF) {
                    *pending = static_cast<char>(kLF);
                } else if (b == kEsc && next == kEsc) {
                    *pending = static_cast<char>(kEsc);
                } else if (b == kEsc && next == 2) {
                    *pending = static_cast<char>(kSub);
                } else {
                    // *pending already holds the lone byte itself, so only the byte after it has
                    // to go back for the next round.
                    ungetc(next, h->stream);
                }
                ++n;
                continue;
            }
        }
        if (failed) {
            *countRead = static_cast<int>(n);
            return sys_unix_err_mess();
        }
        // A short block without a failure is the end of the file. A file that ends exactly at the
        // requested count is not noticed here: the next call reads nothing and closes it then.
        if (got < want) {
            h->flags |= DBFILE::FlagEofPending | DBFILE::FlagEof;
            *countRead = static_cast<int>(n);
            return handleEOF(h);
        }
    }
    *countRead = static_cast<int>(n);
    return nullptr;
}

const char* db_fputchar(DBFILE* h, int c) {
    if (h == nullptr || db_fisread(h) || h->stream == nullptr)
        return kDatabaseError;
    // Keeps the low eight bits, so a negative value from a signed char is written as its byte: -1
    // becomes 255.
    c &= 0xFF;
    bool ok = true;
    if ((h->flags & DBFILE::FlagBinary) != 0) {
        ok = sys_unix_fputc(c, h->stream) != EOF;
    } else if (c == kLF) {
        ok = sys_unix_fputc(kCR, h->stream) != EOF && sys_unix_fputc(kLF, h->stream) != EOF;
    } else if (c == kEsc) {
        ok = sys_unix_fputc(kEsc, h->stream) != EOF && sys_unix_fputc(kEsc, h->stream) != EOF;
    } else if (c == kSub) {
        ok = sys_unix_fputc(kEsc, h->stream) != EOF && sys_unix_fputc(2, h->stream) != EOF;
    } else {
        ok = sys_unix_fputc(c, h->stream) != EOF;
    }
    if (!ok || ferror(h->stream))
        return sys_unix_err_mess();
    return nullptr;
}

namespace {

// Writes the bytes to the disk file; an interrupted write goes on (as
// sys_unix_fputc does). The count written.
size_t writeBlock(FILE* file, const char* bytes, size_t n) {
    size_t put = 0;
    while (put < n) {
        // Cleared so that the test below sees only an error of this write. After an interruption
        // the loop goes on behind the bytes already put, and none is written twice.
        errno = 0;
        put += fwrite(bytes + put, 1, n - put, file);
        if (put == n || errno != EINTR)
            break;
        clearerr(file);
    }
    return put;
}

// Bytes a text-mode handle writes for the input byte c.
size_t translatedSize(unsigned char c) { return c == kLF || c == kEsc || c == kSub ? 2 : 1; }

}  // namespace

// Writes a block at a time with exactly the bytes db_fputchar would write
// one by one; *countWritten counts the input bytes written in full.
const char* db_fwrite(DBFILE* h, int count, const char* buffer, int* countWritten) {
    if (countWritten != nullptr)
        *countWritten = 0;
    if (h == nullptr || db_fisread(h) || count < 0 || buffer == nullptr || countWritten == nullptr)
        return kDatabaseError;
    // Writing nothing succeeds even when the handle has no stream; the stream is tested only after
    // this.
    if (count == 0)
        return nullptr;
    if (h->stream == nullptr)
        return kDatabaseError;
    // A stream that failed before fails again at once.
    if (ferror(h->stream))
        return sys_unix_err_mess();
    if ((h->flags & DBFILE::FlagBinary) != 0) {
        size_t put = writeBlock(h->stream, buffer, static_cast<size_t>(count));
        *countWritten = static_cast<int>(put);
        if (put < static_cast<size_t>(count) || ferror(h->stream))
            return sys_unix_err_mess();
        return nullptr;
    }
    // Each input byte becomes at most two.
    char block[8192];
    const unsigned char* in = reinterpret_cast<const unsigned char*>(buffer);
    const unsigned char* const end = in + count;
    while (in < end) {
        const unsigned char* const first = in;
        char* out = block;
        // Stops while fewer than two bytes are free, so a pair is never split between blocks. Even
        // if every input byte doubles, a full block takes in 4096 of them.
        while (in < end && out + 2 <= block + sizeof block) {
            const unsigned char c = *in++;
            if (c == kLF) {
                *out++ = static_cast<char>(kCR);
                *out++ = static_cast<char>(kLF);
            } else if (c == kEsc) {
                *out++ = static_cast<char>(kEsc);
                *out++ = static_cast<char>(kEsc);
            } else if (c == kSub) {
                *out++ = static_cast<char>(kEsc);
                *out++ = static_cast<char>(2);
            } else {
                *out++ = static_cast<char>(c);
            }
        }
        const size_t length = static_cast<size_t>(out - block);
        const size_t put = writeBlock(h->stream, block, length);
        if (put < length || ferror(h->stream)) {
            const int error = errno;
            // The input bytes whose translation went out in full.
            size_t done = 0;
            // Replays the sizes to turn output bytes back into input bytes. For the input 65 10 66
            // the block is 65 13 10 66; if only two bytes went out, 65 is counted, but 10 would
            // need three, so the count is 1.
            for (const unsigned char* p = first; p < in && done + translatedSize(*p) <= put; ++p) {
                done += translatedSize(*p);
                ++*countWritten;
            }
            errno = error;
            return sys_unix_err_mess();
        }
        *countWritten += static_cast<int>(in - first);
    }
    return nullptr;
}

// Frees the handle even when closing fails, so it must not be used again whatever the result.
const char* db_fclose(DBFILE* h) {
    if (h == nullptr)
        return kDatabaseError;
    const char* err = nullptr;
    // Must run before the close, while the stream still has its descriptor. Starting the disk
    // write early leaves less to wait for in a later sync.
    if (h->newCopy && h->stream != nullptr)
        startWriteback(h->stream);
    if ((h->flags & DBFILE::FlagClosedAtEof) == 0 && h->stream != nullptr)
        err = sys_unix_close_file(h->stream);
    h->stream = nullptr;
    delete h;
    return err;
}

// Sets *handle only on success. With validate false the path goes to the system layer unchecked.
const char* db_sys_file_open_ex(const char* path, const char* mode, DBFILE** handle, bool validate) {
    if (validate && !validatePath(path))
        return kInvalidPath;
    FILE* file = nullptr;
    const char* err = sys_unix_open_file(path, mode, &file);
    if (err != nullptr)
        return err;
    *handle = new DBFILE(mode, file, path);
    return nullptr;
}

const char* db_sys_file_open(const char* path, const char* mode, DBFILE** handle) {
    return db_sys_file_open_ex(path, mode, handle, true);
}

const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** handle, Process* connection,
                           int policy, bool validate) {
    (void)connection;
    if (validate && !validatePath(path))
        return kInvalidPath;
    // Modes are compared by address, not by text, so callers must pass the shared mode constants.
    // The same text at another address is refused as a database error.
    bool writing = mode == SWrite || mode == SWriteBinary;
    bool known = writing || mode == SRead || mode == SReadBinary || mode == SAppend ||
                 mode == SAppendBinary || mode == SDelete;
    if (!known || path == nullptr)
        return kDatabaseError;
    // Under a policy the suffix picks the copy: for "x.dt", writing opens "x.dtn", while reading,
    // appending and deleting use "x.dtc". Under the plain policy the name is used as it is.
    std::string name = path;
    if (policy != cachePolicyPlain)
        name += writing ? DB_new_suffix : DB_current_suffix;
    if (mode == SDelete) {
        const char* err = sys_unix_delete_file(name.c_str());
        // The backup goes only after the current copy has been deleted, and a missing backup is no
        // error.
        if (err == nullptr && policy == cachePolicyKeepBackup) {
            std::string backup = std::string(path) + DB_backup_suffix;
            if (sys_unix_file_exists(backup.c_str()))
                err = sys_unix_delete_file(backup.c_str());
        }
        return err;
    }
    FILE* file = nullptr;
    const char* err = sys_unix_open_file(name.c_str(), mode, &file);
    if (err != nullptr)
        return err;
    // Under a policy the new copy belongs to the connection's transaction.
    if (writing && policy != cachePolicyPlain)
        db_cache_file(connection, path, policy);
    // The handle keeps the name without the suffix, so getFullFilename does not show which copy is
    // open. The newCopy mark makes db_fclose start the write to disk.
    DBFILE* opened = new DBFILE(mode, file, path);
    opened->newCopy = writing && policy != cachePolicyPlain;
    *handle = opened;
    return nullptr;
}

const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** handle, Process* connection,
                           int policy) {
    return db_fcopen_proc(path, mode, handle, connection, policy, true);
}

const char* db_fcopy(const char* from, const char* to) {
    if (!validatePath(from) || !validatePath(to))
        return kInvalidPath;
    return sys_unix_copy_file(from, to);
}

const char* db_fexists(const char* path, bool asDirectory, bool* exists) {
    if (exists != nullptr)
        *exists = false;
    if (!validatePath(path))
        return kInvalidPath;
    if (path == nullptr || exists == nullptr)
        return kDatabaseError;
    if (!asDirectory)
        return sys_unix_file_exists(path, false, exists);
    // A name ending in "/." resolves only when it is a directory, so a plain file of that name
    // does not count. "/data" and "/data/" both become "/data/.".
    std::string dir = path;
    dir += !dir.empty() && dir.back() == '/' ? "." : "/.";
    return sys_unix_file_exists(dir.c_str(), false, exists);
}

// Releases the error text and answers false, so false can also mean that the question could not be
// answered, as with an invalid path. Use the form with the out argument where that matters.
bool db_fexists(const char* path, bool asDirectory) {
    bool exists = false;
    const char* err = db_fexists(path, asDirectory, &exists);
    if (err != nullptr) {
        Str_Delete_Ex(nullptr, err);
        return false;
    }
    return exists;
}

}  // namespace VordadProtocol

namespace {

// Null for a null handle and for a handle of another class; the functions below treat both alike,
// except db_fclose.
VordadProtocol::DBFILE* serverHandle(DBFILE* h) { return dynamic_cast<VordadProtocol::DBFILE*>(h); }

// Hands a server handle out through the abstract out argument.
const char* handOut(const char* err, VordadProtocol::DBFILE* opened, DBFILE** handle) {
    if (err == nullptr && handle != nullptr)
        *handle = opened;
    return err;
}

}  // namespace

const char* db_sys_file_open_ex(const char* path, const char* mode, DBFILE** handle, bool validate) {
    // A pointer to a derived pointer does not convert to a pointer to a base pointer, so the
    // handle is opened into a local and handed on. On failure the caller's *handle stays
    // untouched.
    VordadProtocol::DBFILE* h = nullptr;
    const char* err = VordadProtocol::db_sys_file_open_ex(path, mode, &h, validate);
    return handOut(err, h, handle);
}

const char* db_sys_file_open(const char* path, const char* mode, DBFILE** handle) {
    return db_sys_file_open_ex(path, mode, handle, true);
}

const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** handle,
                           VordadProtocol::Process* connection, int policy, bool validate) {
    VordadProtocol::DBFILE* h = nullptr;
    const char* err = VordadProtocol::db_fcopen_proc(path, mode, &h, connection, policy, validate);
    return handOut(err, h, handle);
}

const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** handle,
                           VordadProtocol::Process* connection, int policy) {
    return db_fcopen_proc(path, mode, handle, connection, policy, true);
}

bool db_fexists(const char* path, bool asDirectory) { return VordadProtocol::db_fexists(path, asDirectory); }

const char* db_fclose(DBFILE* h) {
    if (h == nullptr)
        return kDatabaseError;
    VordadProtocol::DBFILE* sh = serverHandle(h);
    // A handle of another class has no stream that this code knows of, so it is only deleted.
    if (sh == nullptr) {
        delete h;
        return nullptr;
    }
    return VordadProtocol::db_fclose(sh);
}

const char* db_fread(DBFILE* h, int count, char* buffer, int* countRead) {
    VordadProtocol::DBFILE* sh = serverHandle(h);
    if (sh == nullptr) {
        // Zeroes the count as the server version does on its own refusals, so callers can use it
        // whatever the result.
        if (countRead != nullptr)
            *countRead = 0;
        return kDatabaseError;
    }
    return VordadProtocol::db_fread(sh, count, buffer, countRead);
}

const char* db_fwrite(DBFILE* h, int count, const char* buffer, int* countWritten) {
    VordadProtocol::DBFILE* sh = serverHandle(h);
    if (sh == nullptr) {
        if (countWritten != nullptr)
            *countWritten = 0;
        return kDatabaseError;
    }
    return VordadProtocol::db_fwrite(sh, count, buffer, countWritten);
}

const char* db_fcopy(const char* from, const char* to) { return VordadProtocol::db_fcopy(from, to); }

// Needs an open stream: a handle whose file was closed on reaching its end gives an error. The
// flush moves the stream's bytes to the system, and fsync then waits for the disk, repeated when a
// signal interrupts it.
const char* db_fsync(DBFILE* h) {
    VordadProtocol::DBFILE* sh = serverHandle(h);
    if (sh == nullptr || sh->stream == nullptr)
        return kDatabaseError;
    if (fflush(sh->stream) != 0)
        return sys_unix_err_mess();
    int r;
    do {
        r = fsync(fileno(sh->stream));
    } while (r != 0 && errno == EINTR);
    return r != 0 ? sys_unix_err_mess() : nullptr;
}

void db_fstart_flush(DBFILE* h) {
    VordadProtocol::DBFILE* sh = serverHandle(h);
    if (sh != nullptr && sh->stream != nullptr)
        VordadProtocol::startWriteback(sh->stream);
}

// Syncs by name, for files no longer open and for directories; syncing the directory is what makes
// a rename in it survive a crash. With directory set, the open fails if the path is something
// else.
const char* db_fsync_path(const char* path, bool directory) {
    if (path == nullptr)
        return kDatabaseError;
    int fd = sys_unix_open(path, O_RDONLY | (directory ? O_DIRECTORY : 0));
    if (fd < 0)
        return Str_Spr("%s\n%s", strerror(errno), path);
    int r;
    do {
        r = fsync(fd);
    } while (r != 0 && errno == EINTR);
    // The text is built before the descriptor is closed, because closing may change errno.
    const char* err = r != 0 ? Str_Spr("%s\n%s", strerror(errno), path) : nullptr;
    sys_unix_close(fd);
    return err;
}

// These accessors accept a null handle and then answer 0 or an empty string.
int DBFILE_isFile(const DBFILE* h) { return h != nullptr ? h->getIsFile() : 0; }
std::string DBFILE_filePath(const DBFILE* h) { return h != nullptr ? h->getFilePath() : std::string(); }
std::string DBFILE_fullFilename(const DBFILE* h) {
    return h != nullptr ? h->getFullFilename() : std::string();
}
