// Database basics: where the database lives, the stored server options, the
// one-server-per-database record and the administrator password record.
//
// - Stored options are a process-wide ordered map of name -> value, filled
//   once from "server_settings.dtc" in the data directory and rewritten as a
//   whole (under the guard "server_settings.lck") whenever a value changes.
// - The server record "servdata.dtc" names the host and port of the server
//   that holds the database; a starting server takes the database only when
//   there is no record, or when the record names this very host and port and
//   nothing answers there any more.
// - The administrator password record "dbdata.dtc" holds the hashed
//   password; reading it fills the process-wide password state below.
//
// Every record is replaced by writing a new copy and renaming it into place,
// so a failed write never leaves a half-written record behind.
//
// Results: null on success, else an error text: a static text or an
// interned one (the caller may release it with Str_Delete_Ex; releasing a
// static text changes nothing).
// Threads: the server's main thread only (start-up and request handlers);
// the lock files serialise the records against other processes only.
#ifndef VORDA_DATABASE_DBBASICS_H
#define VORDA_DATABASE_DBBASICS_H

#include <map>
#include <string>

// File-name parts of the server's own files.
extern const char DB_settings_file[];   // "server_settings"
extern const char DB_servdata_file[];   // "servdata"
extern const char DB_password_file[];   // "dbdata"
extern const char DB_data_ext[];        // "dt"
extern const char DB_lock_ext[];        // "lck"

// The archive directory (interned, may stay null): set by the command line
// or, failing that, by db_initialise from "VORDA_ARCHIVE_LOCATION".
extern char* db_archive_data_dir;

namespace VordadProtocol {

// The data directory (interned), set by db_initialise.
extern char* db_data_dir;

// The stored options, ordered by byte-wise comparison of the names.
extern std::map<std::string, std::string> settings;

// Locates the data directory (setting "SERVERDATA"; a missing or unusable
// directory is a fatal report that ends the process) and the archive
// directory, then reads the stored options. The arguments are not used.
void db_initialise(const char* unused1 = nullptr, const char* unused2 = nullptr);

// Reads the settings file into the map (the last occurrence of a name
// wins). A missing file is no error: the server runs without options.
const char* db_readSettings();
// Writes the whole map to the settings file.
const char* db_saveSettings();

// True and the value when the option is stored; false and "" otherwise.
bool getOptionValue(const char* name, std::string& value);
// Stores the value (creating the entry) and, only when the stored value
// changed, rewrites the settings file; that write's result.
const char* setOptionValue(const char* name, std::string value);
// "No such option" when absent; else removes it and rewrites the file.
const char* deleteOptionValue(const char* name);

// "No such option", the answer of every option lookup that finds nothing.
extern const char Error_NoSuchOption_Mess_EN_PRIVATE[];
extern const char Error_NoSuchOption_G11NID[];

// ---------------------------------------------------------------------------
// The one-server record.

// Takes the database for this server (writes the record); null, or the
// refusal "Database locked by server %d@%s on %s" or another failure.
const char* db_exclusive_attempt(char* hostName, int port);
// Writes the record (host, port, today's date). The caller holds the guard.
const char* db_exclusive_write(char* hostName, int port);
// Deletes the record at the end of the run.
const char* db_exclusive_quit();
// Whether a plain TCP connection to host:port can be opened (nothing is
// sent).
bool anotherServerRunningAt(const char* hostName, int port);

// ---------------------------------------------------------------------------
// The administrator password record and the process-wide password state.

extern int dbpasswdvalid;                    // a password is set
extern int dbresetpsswd;                     // the oldest form is present: reset needed
extern unsigned char dbasepasswd[16];        // older encrypted form
extern unsigned char dbasepasswdhash[1000];  // HMAC-SHA1 hash (20 bytes used)
extern unsigned char dbasepasswdseed[32];    // the hash's salt

// Size of the hash part of dbasepasswdhash that the record keeps.
constexpr int DB_PASSWORD_HASH_SIZE = 20;

// Reads (reading != 0) or writes (reading == 0) the record. Reading a
// missing record is success with *valid 0; otherwise *valid becomes 1 when
// the record was read or written. *legacy becomes 1 when the record holds
// the oldest form. valid and legacy may be null. A successful read or write
// also sets dbpasswdvalid and dbresetpsswd to what the record now holds, so
// the process-wide state always follows the record.
const char* db_password_info(unsigned reading, unsigned* valid, unsigned* legacy);

}  // namespace VordadProtocol

#endif
