// File-system layer: the one boundary between the server and the C library's
// file, directory and environment calls.
//
// - sys_unix_<call> wrappers return what the system call returns; a call
//   interrupted by a signal (EINTR) is repeated.
// - Path operations normalise a private copy of the path (slasher) and return
//   NULL on success or an error text: a static text, or an interned text
//   ("<system error>\n<path>") that the caller may release with Str_Delete_Ex
//   (releasing a static text changes nothing).
// - Functions returning char* names/values return interned texts the caller
//   releases; read_file returns a malloc'd buffer the caller free()s.
// - The trailing flag arguments of path operations have no effect here.
// Threads: single-threaded per process; processes cooperate through lockf
// locks (sys_unix_lock_file) and, for the numbered-file counter, a lock on
// its directory and atomic renames (sys_unix_get_newIndex).
#ifndef VORDA_GENERAL_SYS_IF_H
#define VORDA_GENERAL_SYS_IF_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

// Stream modes. sys_unix_open_file compares the mode pointer with SRead, so
// callers pass these constants.
extern const char SRead[];          // "r"
extern const char SReadBinary[];    // "rb"
extern const char SWrite[];         // "w"
extern const char SWriteBinary[];   // "wb"
extern const char SAppend[];        // "a"
extern const char SAppendBinary[];  // "ab"

// The UTF-8 byte-order mark EF BB BF.
extern const unsigned char UTF8_MBOM[3];

// ---- System-call wrappers (retry on EINTR) ----
int sys_unix_open(const char* path, int flags);
int sys_unix_open_mode(const char* path, int flags, mode_t mode);
int sys_unix_close(int fd);
FILE* sys_unix_fopen64(const char* path, const char* mode);
int sys_unix_fclose(FILE* file);
int sys_unix_fputc(int c, FILE* file);
// Repeats fgetc while it gives EOF with EINTR, at most 11 attempts.
int sys_unix_fgetc(FILE* file);
// The text's length, or -1 on error.
int sys_unix_fputs(const char* text, FILE* file);
// Not retried.
size_t sys_unix_fwrite(const void* buf, size_t size, size_t count, FILE* file);
// Writes all n bytes; n on success, the negative result on error.
ssize_t sys_unix_write(int fd, const void* buf, size_t n);
int sys_unix_stat(const char* path, struct stat* info);
int sys_unix_mkdir(const char* path, mode_t mode);
int sys_unix_rmdir(const char* path);
int sys_unix_unlink(const char* path);
int sys_unix_rename(const char* from, const char* to);
DIR* sys_unix_opendir(const char* path);
struct dirent* sys_unix_readdir(DIR* dir);
int sys_unix_closedir(DIR* dir);

// ---- Texts and names (interned results) ----
char* sys_unix_err_mess();                          // strerror(errno)
char* sys_unix_get_entry_name(const struct dirent* entry);
char* sys_unix_get_wd();
// The resolved absolute path, or the path itself when it cannot be resolved.
char* sys_unix_realpath(const char* path);
// Environment with the settings prefix: prefix + name, then name; a name that
// already begins with the prefix: name, then name without the prefix.
char* sys_unix_get_env(const char* name);
char* sys_unix_get_env_literal(const char* name);
// Exports "name=value" (the text is kept for the life of the process);
// returns the putenv result.
int sys_unix_put_env(const char* name, const char* value);
// File name made from a text: blanks become "_", printable characters other
// than "/" are kept, other bytes dropped; "" for an empty or blank text;
// NULL when the result would be 4096 characters or more.
char* sys_unix_good_file_name(const char* text);

// ---- Path texts ----
// Backslashes become "/", runs of "/" collapse, trailing "/" go; a lone "/"
// becomes "".
void slasher(std::string& path);
void slasher(char* path);
void backSlasher(std::string& path);
void backSlasher(char* path);
// The text before the last "/"; a path without "/" is returned whole.
std::string dirname(std::string path);

// ---- Path operations (NULL or an error text) ----
const char* sys_unix_open_file(const char* path, const char* mode, FILE** file,
                               bool check = false);
const char* sys_unix_close_file(FILE* file);
const char* sys_unix_rename_file(const char* from, const char* to, bool flag = false);
const char* sys_unix_delete_file(const char* path, bool flag = false);
// Opens the source before the destination is touched, and refuses to copy a
// file onto itself (the file is kept).
const char* sys_unix_copy_file(const char* from, const char* to, bool flag = false,
                               bool flag2 = false);
const char* sys_unix_create_hard_link(const char* target, const char* link);
const char* sys_unix_create_link(const char* target, const char* link);
// modeText: octal digits, default 0700 (also for NULL or 0); umask applies.
const char* sys_unix_create_directory(const char* path, const char* modeText = nullptr,
                                      bool flag = false);
// Deletes a directory tree; symbolic links are removed, never followed.
const char* sys_unix_dir_delete(const char* path);
// *exists = stat succeeded; an error text only when stat failed for another
// reason than a missing file.
const char* sys_unix_file_exists(const char* path, bool flag, bool* exists);
bool sys_unix_file_exists(const char* path, bool flag = false);
bool is_unix_directory(const char* path);
bool normal_unix_file(const char* path);
// Size in bytes; 0 for NULL; -1 when stat fails.
int64_t sys_unix_file_length(const char* path);
// Locks the whole file (created when missing) with lockf, up to 5 attempts
// one second apart; *fd keeps the lock until sys_unix_unlock_file.
const char* sys_unix_lock_file(const char* path, int* fd);
const char* sys_unix_unlock_file(int fd);
// Appends the names in the pattern's directory matching its last component
// (fnmatch) and returns their count; 0 when the directory cannot be opened.
int sys_unix_file_count(const char* pattern, std::vector<std::string>& list);
// Next number of the numbered-file family whose counter file is the empty
// file prefixPath<n>.0 (n: the next number); 0 on failure. A number lost to
// another process is drawn again, so concurrent processes never share one.
int sys_unix_get_newIndex(const char* prefixPath);
// Every entry name of a directory (including "." and ".."); the vector is
// emptied first and stays empty when path is no directory.
void getDirectoryList(const char* path, std::vector<std::string>& names);
// Creates each missing directory above the last "/" of path, outermost
// first; "Empty parent directory name" when nothing precedes the last "/".
const char* createParentDirectory(const char* path);
// Relative path of a module file from its hexadecimal id text, e.g.
// "20/10/m1a2b.mod" for "1a2b".
std::string getNodeDirectory(const char* id);

// ---- Whole files ----
// The text file with CR before LF (and a final CR) removed, malloc'd (the
// caller frees it); NULL when it cannot be opened or its size changed.
char* read_file(const char* path, bool check = false);
// Creates or truncates the file and writes the whole text; true on success.
bool write_file(const char* path, const char* text, bool flag = false);
int WriteUTF8Header(FILE* file);
// A file name no file has yet: dir (or "/tmp/" when flag is set or dir is
// NULL) + prefix (default "VORDA") + six characters. Interned; "" when none
// could be made. A caller that creates the file should create it exclusively.
char* TempFileName(const char* dir, const char* prefix, bool flag = false);
// The same into out (at least 4096 bytes); NULL or
// "unable to get a temporary file".
const char* TempFileNameSafe(const char* dir, const char* prefix, char* out, bool flag = false);
const char* TempFileNameShort(const char* dir, const char* prefix, char* out, bool flag = false);
// 1 high surrogate, 2 low surrogate, else 0.
int isUTF16Surrogate(unsigned ch);
// Returns 0 and does nothing.
int readFile(const char* path, char** data, size_t* size);

#endif
