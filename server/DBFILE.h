// The server's layer of database file operations around VordadProtocol::DBFILE
// (database/dbfile.h holds the handle itself and the open, read, write and
// close operations): seeking, the query handle tests, the path operations
// (rename, delete under a cache policy, make directory, copy a directory's
// contents, compare two files), server locks by path, and the two path rules.
//
// Every path operation checks its path with validatePath first ("Invalid
// path"). Request handlers check every client path with validateClientPath
// before the database directory is put in front of it.
//
// Ownership: error results are null on success, else a static catalogue text
// or an interned system text (the caller may release it with Str_Delete_Ex).
// Handles given out belong to the caller until db_fclose.
// Threads: the server's main thread only.
#ifndef VORDA_SERVER_DBFILE_H
#define VORDA_SERVER_DBFILE_H

#include <cstdint>
#include <string>

#include "database/dbfile.h"

extern const char Error_InvalidPath_Mess_EN_PRIVATE[];   // "Invalid path"
extern const char Error_InvalidPath_G11NID[];

namespace VordadProtocol {

class Process;

// A client path may be joined to the database directory: validatePath
// accepts it, it is empty or begins with '/' or '\', and none of its
// components (split at '/' and '\') is "..".
bool validateClientPath(const char* path);

bool db_fisquery(const DBFILE* h);
// True for a null handle or one not open for reading, else the eof bit.
bool db_feof(const DBFILE* h);
// Absolute positioning of a handle open for reading; clears the end bits.
const char* db_fseek(DBFILE* h, int64_t offset);

// Opens the current copy for reading for the relational layer (mode "r",
// cache policy 99, no path check).
const char* db_open_query(const char* path, DBFILE** handle, Process* connection);
// db_fcopen_proc without a connection and with cache policy 2.
const char* db_fopen(const char* path, const char* mode, DBFILE** handle);

const char* db_frename(const char* from, const char* to);
// Policy 0 deletes the path, any other its current copy; policy 2 then also
// deletes the backup copy when there is one.
const char* db_fcdelete(const char* path, int policy);
const char* db_fmkdir(const char* path);

// Claims (exclusive non-zero: mode 1, else mode 2) or drops one use of the
// server lock named by the path.
const char* db_flock_proc(const char* path, int exclusive, Process* connection);
const char* db_funlock_proc(const char* path, int exclusive, Process* connection);

// Copies a file, or a directory tree (subdirectories and regular files,
// other entries skipped), creating the destination directory when missing;
// stops at the first failure.
const char* db_fcopy_dir_contents(const char* from, const char* to);

// Both files open (binary) and hold the same bytes.
bool db_check_files_are_identical(const char* a, const char* b);

// Replaces every occurrence of `from`, searching again from the start after
// each replacement; when `to` contains `from`, the search goes on after each
// replacement instead, so that it ends.
void replaceStr(std::string& text, const std::string& from, const std::string& to);

// The database has no "hierarchy" directory yet.
bool db_emptyDatabase();
int db_terminate();

}  // namespace VordadProtocol

// Entry points for code that only knows the abstract handle.
const char* db_open_query(const char* path, DBFILE** handle, VordadProtocol::Process* connection);
const char* db_fmkdir(const char* path);

#endif
