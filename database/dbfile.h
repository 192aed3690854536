// Database file handles.
//
// DBFILE is the abstract handle that the token streams and the base library
// see; VordadProtocol::DBFILE is the server's one implementation, wrapping an
// open disk file. The db_* functions open, read, write and close handles and
// do the path operations the token streams need (exists, copy), each checking
// its path with validatePath first.
//
// Modes are the file layer's shared mode strings (SRead, SWrite, ... and
// SDelete below); db_fcopen_proc recognises them by identity, not by text.
//
// Ownership: a handle returned through an out argument belongs to the caller
// until it is passed to db_fclose, which frees it in every case. Error texts
// are null on success, else a static catalogue text or an interned text the
// caller may release with Str_Delete_Ex.
//
// Threading: the server's one thread only; nothing here locks.
#ifndef VORDA_DATABASE_DBFILE_H
#define VORDA_DATABASE_DBFILE_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace VordadProtocol {
class Process;
}
namespace relationaldb {
class Command;
class Query;
}

// How a file is opened with respect to the connection's transaction cache.
enum cachePolicy {
    cachePolicyPlain = 0,        // the file itself
    cachePolicyTransaction = 1,  // current copy "c", new copy "n" renamed at commit
    cachePolicyKeepBackup = 2,   // as 1, the commit keeps the old copy as "b"
    cachePolicyQuery = 99        // transactional read for the relational layer
};

// Suffixes of the cache copies of a file.
extern const char DB_current_suffix[];  // "c"
extern const char DB_new_suffix[];      // "n"
extern const char DB_backup_suffix[];   // "b"

// Delete mode of db_fcopen_proc, next to the file layer's stream modes.
extern const char SDelete[];  // "d"

class DBFILE {
public:
    explicit DBFILE(const std::string& path = std::string());
    virtual ~DBFILE();

    // Reads and writes through the interface throw the failure text (const char*).
    virtual void read(int count, char* buffer, int* countRead) = 0;
    virtual void write(int count, const char* buffer, int* countWritten) = 0;
    virtual int getIsFile() const;
    virtual std::string getFilePath() const;
    virtual std::string getFullFilename() const;

    DBFILE* setEncoding(unsigned encoding);
    unsigned getEncoding() const;

protected:
    std::string path;   // name the handle was opened under, without cache suffix
    unsigned encoding;  // nothing in the server sets or reads it

private:
    DBFILE(const DBFILE&) = delete;
    DBFILE& operator=(const DBFILE&) = delete;
};

namespace VordadProtocol {

class DBFILE : public ::DBFILE {
public:
    // Flag bits.
    enum : uint8_t {
        FlagOpen = 0x01,
        FlagRead = 0x02,
        FlagBinary = 0x04,
        FlagEofPending = 0x08,
        FlagEof = 0x10,
        FlagClosedAtEof = 0x20,
        FlagStreamed = 0x40,
        FlagQuery = 0x80
    };

    // A handle over an open stream (or none); the mode text decides the
    // read and binary bits.
    DBFILE(const char* mode, FILE* file, const std::string& path);
    // A query handle over a relational command (taken over by its query):
    // open for reading, numbered from nextQueryHandle so that its number
    // never collides with a descriptor.
    explicit DBFILE(relationaldb::Command* command);
    ~DBFILE() override;

    void read(int count, char* buffer, int* countRead) override;
    void write(int count, const char* buffer, int* countWritten) override;
    int getIsFile() const override;
    std::string getFilePath() const override;

    int getHandle() const { return handle; }

    uint8_t flags;
    FILE* stream;           // the open disk file; owned
    std::string directory;  // normalised path cut before its last '/'
    int handle;             // descriptor number, -1 without a file
    relationaldb::Query* query = nullptr;   // a query handle's query; owned
    // A transaction's new copy: its bytes start for the disk when it is
    // closed, so that the commit's flush mostly finds them written.
    bool newCopy = false;

    // The next query handle number; starts at the lowest int.
    static int nextQueryHandle;
};

bool validatePath(const char* path);

bool db_fisread(const DBFILE* h);
const char* db_fread(DBFILE* h, int count, char* buffer, int* countRead);
const char* db_fgetchar(DBFILE* h, int* c);
const char* handleEOF(DBFILE* h);
const char* db_fwrite(DBFILE* h, int count, const char* buffer, int* countWritten);
const char* db_fputchar(DBFILE* h, int c);
const char* db_fclose(DBFILE* h);

const char* db_sys_file_open_ex(const char* path, const char* mode, DBFILE** handle, bool validate);
const char* db_sys_file_open(const char* path, const char* mode, DBFILE** handle);
const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** handle,
                           Process* connection, int policy, bool validate);
const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** handle,
                           Process* connection, int policy);

const char* db_fcopy(const char* from, const char* to);
const char* db_fexists(const char* path, bool asDirectory, bool* exists);
bool db_fexists(const char* path, bool asDirectory);

}  // namespace VordadProtocol

// Entry points for code that only knows the abstract handle; they forward to
// the operations above.
const char* db_sys_file_open_ex(const char* path, const char* mode, DBFILE** handle, bool validate);
const char* db_sys_file_open(const char* path, const char* mode, DBFILE** handle);
const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** handle,
                           VordadProtocol::Process* connection, int policy, bool validate);
const char* db_fcopen_proc(const char* path, const char* mode, DBFILE** handle,
                           VordadProtocol::Process* connection, int policy);
bool db_fexists(const char* path, bool asDirectory);
const char* db_fclose(DBFILE* h);
const char* db_fread(DBFILE* h, int count, char* buffer, int* countRead);
const char* db_fwrite(DBFILE* h, int count, const char* buffer, int* countWritten);
const char* db_fcopy(const char* from, const char* to);
// Flushes what was written through the handle to the disk: the stream's
// buffer, then fsync of its descriptor. "database error" for a handle
// without an open file, else null or an interned system text.
const char* db_fsync(DBFILE* h);
// Flushes a file or a directory, named by its path, to the disk; null or an
// interned text of the system error and the path.
const char* db_fsync_path(const char* path, bool directory);
// Hands what was written through the handle to the system and starts its
// write to the disk without waiting; a later flush then mostly finds it
// written. Failures are left to that flush or the close to report.
void db_fstart_flush(DBFILE* h);

int DBFILE_isFile(const DBFILE* h);
std::string DBFILE_filePath(const DBFILE* h);
std::string DBFILE_fullFilename(const DBFILE* h);

#endif
