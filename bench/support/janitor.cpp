// Benchmark support: cleaning up after a benchmark that dies.
#include "bench/support/janitor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

namespace vordabench {

namespace {

// Records on the pipe: a positive pid is watched, a negative one forgotten.
int runJanitor(int readFd, const std::string& root) {
    // These signals reach the whole process group or may be sent to it, and the janitor has to
    // survive them to do its work.
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    std::set<pid_t> watched;
    for (;;) {
        int32_t record = 0;
        ssize_t n = read(readFd, &record, sizeof record);
        if (n < 0 && errno == EINTR) continue;
        // End of file, a read error or a partial record all end the watch and start the clean-up.
        if (n != static_cast<ssize_t>(sizeof record)) break;
        // INT32_MIN is left out because it has no positive counterpart.
        if (record > 0) watched.insert(record);
        else if (record < 0 && record != INT32_MIN) watched.erase(-record);
    }
    // The processes are killed before the directory goes, so that they stop creating files in it.
    for (pid_t pid : watched) kill(pid, SIGKILL);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}

}  // namespace

bool Janitor::start(const std::string& tag) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + tag + "-XXXXXX";
    // mkdtemp writes the final name into its argument, hence a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) return false;
    root_ = name.data();
    int ends[2];
    // From here on root_ is set, so the destructor removes the directory even when start() fails.
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    pid_t pid = fork();
    if (pid < 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (pid == 0) {
        // While the janitor held a write end itself, its read could never see end of file.
        close(ends[1]);
        _exit(runJanitor(ends[0], root_));
    }
    close(ends[0]);
    pipe_ = ends[1];
    pid_ = pid;
    setenv("TMPDIR", root_.c_str(), 1);
    return true;
}

void Janitor::tell(int32_t record) {
    if (pipe_ < 0 || record == 0) return;
    while (write(pipe_, &record, sizeof record) < 0 && errno == EINTR) {
    }
}

void Janitor::watch(pid_t pid) { tell(static_cast<int32_t>(pid)); }

void Janitor::forget(pid_t pid) { tell(-static_cast<int32_t>(pid)); }

Janitor::~Janitor() {
    if (!root_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    // Closing the pipe is what releases the janitor, so it must come before the wait below.
    if (pipe_ >= 0) close(pipe_);
    if (pid_ <= 0) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        pid_t r = waitpid(pid_, nullptr, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace vordabench
