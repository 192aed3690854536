// Benchmark support: a function run in a forked child process.
#include "bench/support/child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

namespace vordabench {

namespace {

// Closes every descriptor from 3 up except the kept ones.
void closeAllBut(std::vector<int> keep) {
    // Sorting lets the gaps between kept descriptors be closed as ranges. With 5 and 8 kept, the
    // calls close 3-4, 6-7 and 9 upwards. Duplicates and neighbours leave no gap and cause no
    // call.
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (int fd : keep) {
        if (fd < 3) continue;
        if (static_cast<unsigned>(fd) > from) close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    close_range(from, UINT_MAX, 0);
}

}  // namespace

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::start(const std::vector<int>& keep, const std::function<int()>& body) {
    stop();
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // A benchmark that dies must not leave servers or workers behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever come; a changed
        // parent pid reveals that.
        if (getppid() != parent) _exit(1);
        closeAllBut(keep);
        // _exit skips exit handlers and the flushing of stdio buffers copied from the parent.
        _exit(body());
    }
    pid_ = pid;
    return true;
}

int ChildProcess::wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // Once reaped, the pid may be reused by the system, so it is dropped at once.
            pid_ = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        // On a time-out pid_ stays set, which is how stop() knows that the child still needs
        // SIGKILL.
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::stop() {
    if (pid_ <= 0) return;
    pid_t pid = pid_;
    kill(pid, SIGTERM);
    if (wait(3000) >= 0 || pid_ <= 0) return;
    kill(pid, SIGKILL);
    wait(10000);
    pid_ = -1;
}

}  // namespace vordabench
