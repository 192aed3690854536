#include "database/dbbasics.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "database/dbfile.h"
#include "database/protocol.h"
#include "database/tokens.h"
#include "general/error.h"
#include "general/getopt.h"
#include "general/ipc.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "general/vorda_time.h"

const char DB_settings_file[] = "server_settings";
const char DB_servdata_file[] = "servdata";
const char DB_password_file[] = "dbdata";
const char DB_data_ext[] = "dt";
const char DB_lock_ext[] = "lck";

char* db_archive_data_dir = nullptr;

namespace VordadProtocol {

char* db_data_dir = nullptr;
std::map<std::string, std::string> settings;

extern const char Error_NoSuchOption_Mess_EN_PRIVATE[] = "No such option";
extern const char Error_NoSuchOption_G11NID[] = "Error_NoSuchOption";

int dbpasswdvalid = 0;
int dbresetpsswd = 0;
unsigned char dbasepasswd[16];
unsigned char dbasepasswdhash[1000];
unsigned char dbasepasswdseed[32];

namespace {

const char kUnknown[] = "Unknown";

// "<data dir>/<base>.<ext><suffix>"
std::string dataFile(const char* base, const char* ext, const char* suffix = "") {
    std::string path(db_data_dir ? db_data_dir : "");
    path += '/';
    path += base;
    path += '.';
    path += ext;
    path += suffix;
    return path;
}

std::string currentCopy(const char* base) {
    return dataFile(base, DB_data_ext, DB_current_suffix);
}

// Holds a guard lock file for the lifetime of the object.
class Guard {
public:
    explicit Guard(const char* base) : path_(dataFile(base, DB_lock_ext)) {
        error_ = sys_unix_lock_file(path_.c_str(), &fd_);
    }
    ~Guard() {
        if (fd_ >= 0) sys_unix_unlock_file(fd_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    const char* error() const { return error_; }

private:
    std::string path_;
    int fd_ = -1;
    const char* error_ = nullptr;
};

// Opens a record for reading: null and a handle, or the open's error text.
const char* openForReading(const std::string& path, ::DBFILE** handle) {
    *handle = nullptr;
    return db_fcopen_proc(path.c_str(), SRead, handle, nullptr, cachePolicyPlain);
}

// Replaces a record as a whole: the token stream goes to the new copy
// ("...n"), which is flushed to disk and only then renamed over the current
// copy, so a failed or interrupted write leaves the old record intact.
// `body` writes the tokens into the current stream.
const char* replaceRecord(const char* base, const char* word1, const char* word2,
                          const char* name, const std::function<void()>& body) {
    const std::string target = currentCopy(base);
    const std::string fresh = dataFile(base, DB_data_ext, DB_new_suffix);
    ::DBFILE* handle = nullptr;
    const char* err = db_fcopen_proc(fresh.c_str(), SWrite, &handle, nullptr, cachePolicyPlain);
    if (err) return err;
    err = db_ftoken_init(word1, word2, name, handle, 0, 0);
    if (!err) body();
    // Close the stream but keep the file, so its bytes can reach the disk
    // before the rename makes them the record.
    const char* closeErr = token_close_opt(0);
    if (!err) err = closeErr;
    auto* file = static_cast<VordadProtocol::DBFILE*>(handle);
    if (!err && file->stream) {
        if (fflush(file->stream) != 0 || fsync(fileno(file->stream)) != 0)
            err = sys_unix_err_mess();
    }
    const char* fcloseErr = db_fclose(handle);
    if (!err) err = fcloseErr;
    if (!err) err = sys_unix_rename_file(fresh.c_str(), target.c_str());
    if (err) sys_unix_delete_file(fresh.c_str());
    return err;
}

// A string value of the pending token "name <value> >" as std::string; false
// when the value could not be read.
bool readStringToken(const char* name, std::string& out) {
    if (!get_token(name)) return false;
    char* text = get_string_no_string_table();
    if (!text) return false;
    out = text;
    Str_Deallocate(text);
    get_token(T_EndToken);
    return true;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Fills `size` bytes of `area` from a stored text. The record keeps binary
// values as hexadecimal text of exactly 2 * size characters; any other text
// is an older record that kept the raw bytes (up to the first zero byte),
// copied as far as the area allows. The area is zero-filled first.
void decodeStored(const std::string& text, unsigned char* area, size_t size) {
    memset(area, 0, size);
    if (text.size() == 2 * size) {
        bool hex = true;
        for (char c : text) hex = hex && hexValue(c) >= 0;
        if (hex) {
            for (size_t i = 0; i < size; ++i)
                area[i] = static_cast<unsigned char>(hexValue(text[2 * i]) * 16 +
                                                     hexValue(text[2 * i + 1]));
            return;
        }
    }
    memcpy(area, text.data(), std::min(text.size(), size));
}

std::string encodeStored(const unsigned char* area, size_t size) {
    char buffer[2 * sizeof(dbasepasswdseed) + 1];
    hexEncode(area, static_cast<unsigned>(size), buffer, sizeof buffer);
    return buffer;
}

}  // namespace

// ---------------------------------------------------------------------------
// Data directory and stored options.

void db_initialise(const char*, const char*) {
    static const char kSetting[] = "SERVERDATA";
    char* dir = getEnvLiteral(kSetting);
    if (!dir) {
        Mess_ReportNLS(nullptr, MessFatal, "Server data directory '%s' not set", __FILE__,
                       __LINE__, kSetting);
        return;
    }
    db_data_dir = dir;
    if (!sys_unix_file_exists(db_data_dir)) {
        Mess_ReportNLS(nullptr, MessFatal, "Directory '%s' specified by %s does not exist",
                       __FILE__, __LINE__, db_data_dir, kSetting);
        return;
    }
    if (!is_unix_directory(db_data_dir)) {
        Mess_ReportNLS(nullptr, MessFatal,
                       "VORDA is unable to start because it cannot find\nthe directory "
                       "'%s'\nthatwas specified for %s",
                       __FILE__, __LINE__, db_data_dir, kSetting);
        return;
    }
    if (!db_archive_data_dir) db_archive_data_dir = getEnvLiteral("VORDA_ARCHIVE_LOCATION");
    db_readSettings();
}

const char* db_readSettings() {
    Guard guard(DB_settings_file);
    if (guard.error()) return guard.error();
    const std::string path = currentCopy(DB_settings_file);
    ::DBFILE* handle = nullptr;
    if (openForReading(path, &handle)) return nullptr;  // no stored options

    // The stream is named after the file without its current-copy suffix, so
    // that a parse error keeps a ".bak" copy of the damaged file.
    const std::string name = dataFile(DB_settings_file, DB_data_ext);
    if (const char* err = db_ftoken_init(DB_settings_file, DB_settings_file, name.c_str(),
                                         handle, 1, 0)) {
        token_close();
        return err;
    }
    while (!token_read_failed()) {
        if (!is_token(T_OptionName)) {
            if (got_eof() || token_read_failed()) break;
            skip_token();
            continue;
        }
        std::string option, value;
        if (!readStringToken(T_OptionName, option)) break;
        if (!is_token(T_OptionVal)) break;
        if (!readStringToken(T_OptionVal, value)) break;
        settings[option] = value;
    }
    return token_close();
}

const char* db_saveSettings() {
    Guard guard(DB_settings_file);
    if (guard.error()) return guard.error();
    const std::string name = dataFile(DB_settings_file, DB_data_ext);
    return replaceRecord(DB_settings_file, DB_settings_file, DB_settings_file, name.c_str(), [] {
        for (const auto& option : settings) {
            put_token_string(0, T_OptionName, option.first.c_str());
            put_token_string(0, T_OptionVal, option.second.c_str());
            end_line();
        }
    });
}

bool getOptionValue(const char* name, std::string& value) {
    auto it = name ? settings.find(name) : settings.end();
    if (it == settings.end()) {
        value.clear();
        return false;
    }
    value = it->second;
    return true;
}

const char* setOptionValue(const char* name, std::string value) {
    if (!name) return Error_NoSuchOption_Mess_EN_PRIVATE;
    std::string& stored = settings[name];
    if (stored == value) return nullptr;
    stored = std::move(value);
    return db_saveSettings();
}

const char* deleteOptionValue(const char* name) {
    auto it = name ? settings.find(name) : settings.end();
    if (it == settings.end()) return Error_NoSuchOption_Mess_EN_PRIVATE;
    settings.erase(it);
    return db_saveSettings();
}

// ---------------------------------------------------------------------------
// The one-server record.

bool anotherServerRunningAt(const char* hostName, int port) {
    if (!hostName) return false;
    char* address = ipcAddr(hostName);
    IPC* probe = nullptr;
    const char* err = ipcClientSocket(nullptr, static_cast<unsigned short>(port),
                                      address ? address : hostName, &probe);
    if (address) Str_Delete_Ex(nullptr, address);
    if (err) Str_Delete_Ex(nullptr, const_cast<char*>(err));
    if (!probe) return false;
    ipcDelete(probe);
    return true;
}

const char* db_exclusive_write(char* hostName, int port) {
    date today;
    date_today(&today);
    char day[1000];
    datetostr(day, &today);
    const std::string host(hostName ? hostName : "");
    return replaceRecord(DB_servdata_file, DB_servdata_file, DB_servdata_file, DB_servdata_file,
                         [&] {
                             put_token_string(1, T_ServHost, host.c_str());
                             end_line();
                             put_token_integer(1, T_ServPort, port);
                             end_line();
                             put_token_string(1, T_Date, day);
                             end_line();
                         });
}

const char* db_exclusive_attempt(char* hostName, int port) {
    Guard guard(DB_servdata_file);
    if (guard.error()) return guard.error();

    ::DBFILE* handle = nullptr;
    if (openForReading(currentCopy(DB_servdata_file), &handle))
        return db_exclusive_write(hostName, port);  // no record: the database is free

    std::string host = kUnknown, day = kUnknown;
    int storedPort = 0;
    if (!db_ftoken_init(DB_servdata_file, DB_servdata_file, DB_servdata_file, handle, 1, 0)) {
        if (is_token(T_ServHost)) readStringToken(T_ServHost, host);
        if (is_token(T_ServPort) && get_token(T_ServPort)) {
            storedPort = get_integer();
            get_token(T_EndToken);
        }
        if (is_token(T_Date)) readStringToken(T_Date, day);
    }
    token_close();

    // A record left by a server of this very host and port that no longer
    // answers is stale: take the database over.
    if (hostName && storedPort == port && host == hostName &&
        !anotherServerRunningAt(hostName, port))
        return db_exclusive_write(hostName, port);
    return Str_Spr("Database locked by server %d@%s on %s", storedPort, host.c_str(),
                   day.c_str());
}

const char* db_exclusive_quit() {
    ::DBFILE* none = nullptr;
    return db_fcopen_proc(currentCopy(DB_servdata_file).c_str(), SDelete, &none, nullptr,
                          cachePolicyPlain);
}

// ---------------------------------------------------------------------------
// The administrator password record.

const char* db_password_info(unsigned reading, unsigned* valid, unsigned* legacy) {
    if (valid) *valid = 0;
    Guard guard(DB_password_file);
    if (guard.error()) return guard.error();

    if (!reading) {
        const std::string hash = encodeStored(dbasepasswdhash, DB_PASSWORD_HASH_SIZE);
        const std::string seed = encodeStored(dbasepasswdseed, sizeof dbasepasswdseed);
        const char* err = replaceRecord(DB_password_file, DB_password_file, DB_password_file,
                                        DB_password_file, [&] {
                                            put_token_string(0, T_AdmPassHash, hash.c_str());
                                            end_line();
                                            put_token_string(0, T_AdmPassSeed, seed.c_str());
                                            end_line();
                                        });
        if (!err) {
            // The record now holds only the hashed form.
            dbpasswdvalid = 1;
            dbresetpsswd = 0;
            if (valid) *valid = 1;
        }
        return err;
    }

    ::DBFILE* handle = nullptr;
    if (openForReading(currentCopy(DB_password_file), &handle)) {
        dbpasswdvalid = 0;   // no record: no password
        dbresetpsswd = 0;
        return nullptr;
    }
    bool oldestForm = false;
    if (!db_ftoken_init(DB_password_file, DB_password_file, DB_password_file, handle, 1, 0)) {
        memset(dbasepasswd, 0, sizeof dbasepasswd);
        memset(dbasepasswdhash, 0, sizeof dbasepasswdhash);
        memset(dbasepasswdseed, 0, sizeof dbasepasswdseed);
        if (is_token(T_AdmPass)) {
            // The oldest form: it must be reset before anything else counts.
            oldestForm = true;
            if (legacy) *legacy = 1;
        } else {
            size_t next = 0;
            while (is_token(T_AdmPassNewCrypt) && get_token(T_AdmPassNewCrypt)) {
                const int byte = get_integer();
                get_token(T_EndToken);
                // Bytes beyond the 16-byte area are read and dropped.
                if (next < sizeof dbasepasswd)
                    dbasepasswd[next++] = static_cast<unsigned char>(byte & 0xff);
            }
            std::string text;
            if (is_token(T_AdmPassHash) && readStringToken(T_AdmPassHash, text))
                decodeStored(text, dbasepasswdhash, DB_PASSWORD_HASH_SIZE);
            if (is_token(T_AdmPassSeed) && readStringToken(T_AdmPassSeed, text))
                decodeStored(text, dbasepasswdseed, sizeof dbasepasswdseed);
        }
    }
    const char* err = token_close();
    if (!err) {
        dbpasswdvalid = 1;
        dbresetpsswd = oldestForm ? 1 : 0;
        if (valid) *valid = 1;
    }
    return err;
}

}  // namespace VordadProtocol
