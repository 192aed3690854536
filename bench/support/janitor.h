// Benchmark support: cleaning up after a benchmark that dies.
//
// The janitor is a child process forked before anything else. It waits on a
// pipe whose write end only the benchmark holds (close-on-exec, and closed in
// every other child). When that end closes - the benchmark ended, normally
// or by a signal, even SIGKILL - the janitor kills every process still
// registered with it (by pid) and removes the benchmark's scratch directory.
// It ignores the terminal's interrupt, so it outlives a Ctrl-C of the whole
// process group. Main thread only.
#pragma once

#include <sys/types.h>

#include <string>

namespace vordabench {

class Janitor {
public:
    Janitor() = default;
    // Removes the scratch directory, lets the janitor go and reaps it
    // (bounded).
    ~Janitor();
    Janitor(const Janitor&) = delete;
    Janitor& operator=(const Janitor&) = delete;

    // Makes the scratch directory "<tag>-XXXXXX" under $TMPDIR (or /tmp),
    // points $TMPDIR at it so that every temporary directory of the run lands
    // inside, and forks the janitor. False on failure.
    bool start(const std::string& tag);
    const std::string& root() const { return root_; }
    // The pid is killed if the benchmark dies before forget(pid).
    void watch(pid_t pid);
    void forget(pid_t pid);

private:
    void tell(int32_t record);

    std::string root_;
    int pipe_ = -1;
    pid_t pid_ = -1;
};

}  // namespace vordabench
