// Test support: a vordad child process on temporary directories.
#include "tests/support/vordad_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "database/dbbasics.h"
#include "general/VORDACrypt.h"
#include "general/strings.h"

// Runs vordad as a child process and prepares what it needs: temporary directories, a loopback
// port, stored options, an admin password and a filtered environment. spawn() builds the command
// line and creates the process; start() then probes the port until it accepts, while runToExit()
// waits for the process to end. A positive pid_ stands for a child not yet reaped; reap() clears
// it and records exitStatus_, and the methods that wait, signal or stop go by that. The option and
// password writers swap globals of VordadProtocol during the call, so they must not overlap with
// other users of those globals.
extern char** environ;

namespace vordatest {

namespace {

using Clock = std::chrono::steady_clock;

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Any non-empty value keeps the directories, even "0".
bool keepDirectories() {
    const char* keep = getenv("VORDA_TEST_KEEP");
    return keep && *keep;
}

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts(int port) {
    // Close-on-exec keeps the probe socket out of child processes.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Nothing is sent, so a server that accepted the probe sees a connection that ends at once.
    close(fd);
    return ok;
}

// Settings the server would read from the environment; the fixture passes
// its own on the command line, so inherited ones must not leak in.
bool isServerSetting(const char* entry) {
    // The trailing '=' makes the whole name match: "secure=" hits secure=1 but not secured=1.
    static const char* const names[] = {"PORTNUMBER=", "SERVERDATA=", "RECTIMEOUT=",
                                        "logfile=",    "loglevel=",   "logxconfig=",
                                        "secure=",     "certdb=",     "keyDB="};
    if (strncmp(entry, "VORDA", 5) == 0) return true;
    for (const char* name : names)
        if (strncmp(entry, name, strlen(name)) == 0) return true;
    return false;
}

}  // namespace

TempDir::TempDir(const std::string& tag) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    // mkdtemp() replaces the X characters in place, so it needs a writable, terminated buffer. If
    // it fails, path_ stays empty and the destructor removes nothing.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) path_ = buffer.data();
}

TempDir::~TempDir() {
    if (path_.empty() || keepDirectories()) return;
    std::error_code ignored;
    // The error_code overload reports a failed removal through its argument, so it does not throw
    // out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

// Binding to port 0 lets the kernel choose, and getsockname() tells which port it was. The port is
// no longer held once the socket closes, so it should be used soon. Returns 0 on failure.
int freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// A missing file reads as "", just like an empty one, so the log can be polled before the server
// has created it.
std::string readFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool writeFileText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    return static_cast<bool>(out);
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The word appears three times: "X" with body "B" gives "TXTDATA Version:9, Build:0 X X X", the
// fixed time, a newline and "B".
std::string tokenFileText(const std::string& word, const std::string& body) {
    return "TXTDATA Version:9, Build:0 " + word + " " + word + " " + word +
           " Mon Jan  1 00:00:00 2024\n" + body;
}

bool writeStoredOptions(const std::string& dataDir,
                        const std::map<std::string, std::string>& options) {
    // The server's own writer, pointed at the test's directory.
    char* saved = VordadProtocol::db_data_dir;
    // The writer works from globals, so the directory and the settings are both set aside and put
    // back whether or not the write succeeds. The options replace the whole map; they are not
    // merged.
    std::map<std::string, std::string> savedSettings = VordadProtocol::settings;
    VordadProtocol::db_data_dir = Str_Save_Ex(nullptr, dataDir.c_str());
    VordadProtocol::settings = options;
    const char* err = VordadProtocol::db_saveSettings();
    Str_Delete_Ex(nullptr, VordadProtocol::db_data_dir);
    VordadProtocol::db_data_dir = saved;
    VordadProtocol::settings = savedSettings;
    return err == nullptr;
}

bool writeAdminPassword(const std::string& dataDir, const std::string& password) {
    using namespace VordadProtocol;
    char* saved = db_data_dir;
    db_data_dir = Str_Save_Ex(nullptr, dataDir.c_str());
    // The seed keys the HMAC below, so it must be filled before the hash is computed.
    randBytes(dbasepasswdseed, sizeof dbasepasswdseed);
    memset(dbasepasswdhash, 0, sizeof dbasepasswdhash);
    cryptString_hmacSHA1(password.data(), static_cast<int>(password.size()), dbasepasswdseed,
                         sizeof dbasepasswdseed, dbasepasswdhash, DB_PASSWORD_HASH_SIZE);
    unsigned valid = 0;
    const char* err = db_password_info(0, &valid, nullptr);
    Str_Delete_Ex(nullptr, db_data_dir);
    // Only the directory is put back; the global seed and hash keep the new values.
    db_data_dir = saved;
    return err == nullptr && valid == 1;
}

// The port is picked once per object, so a server that is stopped and started again comes back on
// the same one.
VordadServer::VordadServer()
    : data_(new TempDir("vorda-data")), home_(new TempDir("vorda-home")),
      scratch_(new TempDir("vorda-run")), dataDir_(data_->path()), port_(freeLoopbackPort()) {}

// The caller's directory gets no TempDir, so it outlives this object and another server can be
// started on the same data.
VordadServer::VordadServer(const std::string& dataDir)
    : home_(new TempDir("vorda-home")), scratch_(new TempDir("vorda-run")), dataDir_(dataDir),
      port_(freeLoopbackPort()) {}

VordadServer::~VordadServer() {
    // The child must be gone before the directories it works in are removed.
    stop();
    delete scratch_;
    delete home_;
    delete data_;
}

std::string VordadServer::logPath() const { return scratch_->path() + "/vordad.log"; }

std::string VordadServer::logText() const { return readFileText(logPath()); }

std::string VordadServer::stderrText() const { return readFileText(scratch_->path() + "/stderr.txt"); }

// Reads the whole log again on every round. The text is looked for before the clock is checked, so
// a time-out of 0 still looks once.
bool VordadServer::waitForLog(const std::string& text, int timeoutMs) const {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (logText().find(text) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        pause(20);
    }
}

// True means only that the process was created, not that it is listening yet.
bool VordadServer::spawn(const ServerOptions& options) {
    // One object runs one child at a time.
    stop();
    exitStatus_ = -1;
    // Has to be on disk before the child starts. An empty map leaves the options already stored
    // there untouched.
    if (!options.storedOptions.empty() && !writeStoredOptions(dataDir_, options.storedOptions))
        return false;
    std::vector<std::string> args{VORDAD_PATH};
    for (const std::string& a : options.leadingArgs) args.push_back(a);
    if (options.passHome) { args.push_back("-H"); args.push_back(home_->path()); }
    if (options.passData) { args.push_back("-s"); args.push_back(dataDir_); }
    if (options.passPort) { args.push_back("-p"); args.push_back(std::to_string(port_)); }
    // Negative means "do not pass", so 0 can still be handed to the server; for logLevel below, 0
    // is already left out.
    if (options.reconnectTimeout >= 0) {
        args.push_back("-r");
        args.push_back(std::to_string(options.reconnectTimeout));
    }
    if (options.inactiveClientPoll >= 0) {
        args.push_back("-inactiveClientPoll");
        args.push_back(std::to_string(options.inactiveClientPoll));
    }
    if (options.logLevel > 0) {
        args.push_back("-L");
        args.push_back(std::to_string(options.logLevel));
    }
    // Not optional, because logText() and waitForLog() read this path.
    args.push_back("-l");
    args.push_back(logPath());
    for (const std::string& a : options.extraArgs) args.push_back(a);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (isServerSetting(*e)) continue;
        bool removed = false;
        // Checking for '=' after the name keeps removal exact: "HOME" drops HOME=/x but not
        // HOMEDIR=/x.
        for (const std::string& name : options.removeEnv)
            if (strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=') removed = true;
        if (!removed) env.push_back(*e);
    }
    // Added after the filter, so a test can still set a server variable on purpose.
    for (const auto& kv : options.env) env.push_back(kv.first + "=" + kv.second);

    const char* program = VORDAD_PATH;
    // With a limit of 64 the shell receives 64 as $0, and vordad with its arguments as "$@".
    if (options.openFileLimit > 0) {
        // The shell sets the limit and becomes vordad, so the pid stays its.
        args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -n \"$0\" && exec \"$@\"",
                                   std::to_string(options.openFileLimit)});
        program = "/bin/sh";
    }
    // These pointers refer into args and env, so both must be final by now: a later insertion
    // could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    std::string out = scratch_->path() + "/stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both streams go to one file, so stderrText() includes standard output. Append mode keeps the
    // two descriptors from overwriting each other and preserves the output of earlier runs.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    pid_ = pid;
    return true;
}

bool VordadServer::start(const ServerOptions& options, int timeoutMs) {
    if (!spawn(options)) return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        // A child that dies during startup ends the wait at once, and waitExit() then gives its
        // status. On a time-out the child is left running until stop().
        if (!running()) return false;
        if (accepts(port_)) return true;
        pause(20);
    }
    return false;
}

int VordadServer::runToExit(const ServerOptions& options, int timeoutMs) {
    if (!spawn(options)) return -1;
    int status = waitExit(timeoutMs);
    // The caller still gets -1, although killing the child sets exitStatus_ to 137 (128 + 9).
    if (status < 0) killHard();
    return status;
}

// Returns true when there is no child left to wait for. A time-out of 0 makes a single check
// without sleeping.
bool VordadServer::reap(int timeoutMs) {
    if (pid_ <= 0) return true;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // An exit code of 3 is stored as 3, and death by SIGTERM (15) as 143, the way a shell
            // reports it.
            if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
            else if (WIFSIGNALED(status)) exitStatus_ = 128 + WTERMSIG(status);
            // Once reaped, the number may be given to another process, so it must not be signalled
            // again.
            pid_ = -1;
            return true;
        }
        // Any other error means there is nothing to wait for; exitStatus_ then stays as it was.
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return true;
        }
        if (Clock::now() >= deadline) return false;
        pause(10);
    }
}

int VordadServer::waitExit(int timeoutMs) {
    // The status is remembered, so it can be asked for after running() has already reaped the
    // child.
    if (pid_ <= 0) return exitStatus_;
    return reap(timeoutMs) ? exitStatus_ : -1;
}

void VordadServer::signal(int sig) {
    // The guard matters: pid_ is -1 after a reap, and kill(-1, sig) would signal every process
    // this user may signal.
    if (pid_ > 0) kill(pid_, sig);
}

void VordadServer::killHard() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    reap(10000);
}

// Allows 5 seconds after SIGTERM, then sends SIGKILL and waits up to 10 seconds more.
void VordadServer::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!reap(5000)) killHard();
}

// More than a query: if the child has ended, this reaps it and records its status.
bool VordadServer::running() { return pid_ > 0 && !reap(0); }

}  // namespace vordatest
