// Test support: a real vordad started as a child process on a temporary
// database directory and product home, on a free loopback port.
//
// VordadServer owns its temporary directories (removed at destruction unless
// VORDA_TEST_KEEP is set in the environment) and its child: the destructor
// kills the child by its pid and reaps it. Every wait is bounded.
// Test-thread only; not thread-safe.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vordatest {

// A directory made under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
public:
    explicit TempDir(const std::string& tag = "vorda");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A loopback TCP port that was free a moment ago.
int freeLoopbackPort();

// Reads a whole file; empty when it cannot be read.
std::string readFileText(const std::string& path);
// Writes (replaces) a whole file; false on failure.
bool writeFileText(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);

// A plain token-stream file text as the server writes one: the header
// line naming `word` three times, then the body.
std::string tokenFileText(const std::string& word, const std::string& body);

// Writes the stored-options file of a database directory with the given
// options, in the server's own token-stream format.
bool writeStoredOptions(const std::string& dataDir,
                        const std::map<std::string, std::string>& options);

// Writes an administrator password record into a database directory, the
// way the Password request stores one (a fresh salt and the hash of the
// text); false on failure.
bool writeAdminPassword(const std::string& dataDir, const std::string& password);

struct ServerOptions {
    bool passPort = true;            // give -p <port>
    bool passHome = true;            // give -H <home>
    bool passData = true;            // give -s <data dir>
    int reconnectTimeout = -1;       // -r <n> when >= 0
    int inactiveClientPoll = -1;     // -inactiveClientPoll <n> when >= 0
    unsigned logLevel = 3;           // -L <n> (log goes to the fixture's log file)
    std::vector<std::string> leadingArgs;        // before all of the above
    int openFileLimit = 0;           // > 0: the child's open-file limit (soft and hard)
    std::vector<std::string> extraArgs;          // appended after the above
    std::map<std::string, std::string> env;      // added to the environment
    std::vector<std::string> removeEnv;          // names left out of the environment
    // When not empty, written as the stored-options file before the start
    // (a second client connects only once "dataFormatVersion" begins with 9).
    std::map<std::string, std::string> storedOptions;
};

class VordadServer {
public:
    // Makes a fresh database directory and product home; picks a port.
    VordadServer();
    // Uses an existing database directory (and a fresh product home).
    explicit VordadServer(const std::string& dataDir);
    ~VordadServer();
    VordadServer(const VordadServer&) = delete;
    VordadServer& operator=(const VordadServer&) = delete;

    // Starts the child and waits (bounded) until it accepts on the port or
    // exits. True when it accepts.
    bool start(const ServerOptions& options = ServerOptions(), int timeoutMs = 15000);
    // Starts the child and waits (bounded) for it to exit; returns its exit
    // status, or -1 when it did not exit in time (it is then killed).
    int runToExit(const ServerOptions& options = ServerOptions(), int timeoutMs = 15000);

    // Waits for the running child to exit; its status, or -1 on time-out
    // (the child is left running).
    int waitExit(int timeoutMs);
    // Sends a signal to the child by its pid.
    void signal(int sig);
    // SIGKILL and reap (a crash from the server's point of view).
    void killHard();
    // Stops the child (SIGTERM, then SIGKILL after a bound) and reaps it.
    void stop();
    bool running();

    int port() const { return port_; }
    void setPort(int port) { port_ = port; }
    pid_t pid() const { return pid_; }
    int exitStatus() const { return exitStatus_; }   // -1 while unknown; 128+n for a signal
    const std::string& dataDir() const { return dataDir_; }
    const std::string& home() const { return home_->path(); }
    std::string logPath() const;
    std::string logText() const;
    std::string stderrText() const;
    // Waits (bounded) until the log holds the text.
    bool waitForLog(const std::string& text, int timeoutMs = 10000) const;

private:
    bool spawn(const ServerOptions& options);
    bool reap(int timeoutMs);

    TempDir* data_ = nullptr;
    TempDir* home_ = nullptr;
    TempDir* scratch_ = nullptr;   // log and stderr files
    std::string dataDir_;
    int port_ = 0;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
};

// A GoogleTest fixture with one server per test.
class VordadTest : public ::testing::Test {
protected:
    VordadServer server;
};

}  // namespace vordatest
