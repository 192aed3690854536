// Benchmark support: a function run in a forked child process.
//
// The reference servers and the load workers of the benchmark each run in a
// process of their own, so that no two of them share a CPU-bound thread, a
// heap lock or the process-wide tables of the packet codec (which is not
// thread-safe). The child keeps only the descriptors it is given, so it never
// holds another party's connection open; it dies with its parent. The
// ChildProcess object owns the child: stop() and the destructor end it by its
// pid (SIGTERM, then SIGKILL after a bound) and reap it. Main thread only.
#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

namespace vordabench {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Forks; the child closes every descriptor above 2 except `keep`, runs
    // `body` and leaves with its result through _exit. False when fork fails.
    bool start(const std::vector<int>& keep, const std::function<int()>& body);
    // Waits (bounded) for the child to exit: its exit status, 128+n for a
    // signal, -1 when it is still running after the time-out.
    int wait(int timeoutMs);
    // Ends and reaps the child; nothing when there is none.
    void stop();
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace vordabench
