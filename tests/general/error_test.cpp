/*
 * Checks message reporting, the error log and signal handling, including the paths that end the
 * process. Text that returns to the caller is captured in the test process itself. Anything that
 * exits, aborts or installs handlers runs in a forked child, whose standard error and wait status
 * come back for comparison. The reporter is steered by globals such as MessProgram, DebugErrors
 * and UnixError, so tests either reset them afterwards or change them only in the child. Exact
 * output is compared, so the order of report and shutdown hook is checked too.
 */
#include "general/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// This program's own shutdown hook takes the place of the library's, so the
// tests see that fatal exits call it first.
const char* connection_shutdown() {
    // Written straight to the descriptor, without stdio buffering, so the text lands in order even
    // when the process aborts right after. The length leaves out the terminating null.
    static const char text[] = "shutdown hook\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    return nullptr;
}

namespace {

struct ChildResult {
    // Stays -1 when no child was started. On Linux that value reads as neither a normal exit nor a
    // death by signal, so both checks below fail.
    int status = -1;
    std::string err;
    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killedBy(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// Runs body in a child process with its standard error captured and core
// dumps off; the child exits 0 when body returns.
ChildResult inChild(const std::function<void()>& body) {
    ChildResult result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    // Without this flush the child would inherit pending stdio output and write it a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        body();
        fflush(nullptr);
        // Leaves without running the exit handlers and static destructors inherited from the test
        // process.
        _exit(0);
    }
    // The parent must drop its own write end, or read would never see end of file after the child
    // is gone.
    close(fds[1]);
    // Output is read before the child is waited for, so a child that writes a lot cannot block on
    // a full pipe.
    char buf[4096];
    for (int rounds = 0; rounds < 200; ++rounds) {  // bounded: 20 s at most
        struct pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        result.err.append(buf, n);
    }
    close(fds[0]);
    // With WNOHANG, waitpid returns 0 while the child is still running, and 500 rounds of 10 ms
    // make the 5 s. After SIGKILL a blocking wait is enough to collect the status.
    for (int rounds = 0; waitpid(pid, &result.status, WNOHANG) == 0; ++rounds) {
        if (rounds == 500) {  // 5 s after its output ended
            kill(pid, SIGKILL);
            waitpid(pid, &result.status, 0);
            ADD_FAILURE() << "child did not finish";
            break;
        }
        usleep(10000);
    }
    return result;
}

// Mess_vReport takes a va_list, so this builds one from ordinary arguments. It is the way these
// tests pass a prefix of their own.
void vreport(SEVERITY severity, const char* prefix, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    Mess_vReport(nullptr, severity, fmt, "src/x.c", 7, prefix, args);
    va_end(args);
}

// The process id keeps test runs going on at the same time from sharing a file.
std::string tempPath(const char* name) {
    return testing::TempDir() + "error_test_" + std::to_string(getpid()) + "_" + name;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class MessageReport : public testing::Test {
protected:
    void SetUp() override { MessProgram = MessProgramServer; }
    // These globals outlive a test, so a failed expectation must not leave debug output or a
    // pending system error text switched on for the next one.
    void TearDown() override {
        MessProgram = "";
        DebugErrors = false;
        UnixError = false;
    }
};

TEST_F(MessageReport, NonFatalSeveritiesWriteOneLineAndReturn) {
    struct Case {
        SEVERITY severity;
        const char* line;
    } cases[] = {
        {0, "-S- VORDA_DB_SERVER: value 42 of disk\n"},
        {MessInformation, "-I- VORDA_DB_SERVER: value 42 of disk\n"},
        {MessWarning, "-W- VORDA_DB_SERVER: value 42 of disk\n"},
        {MessError, "-E- VORDA_DB_SERVER: value 42 of disk\n"},
        {6, "-A- VORDA_DB_SERVER: value 42 of disk\n"},
        {7, "-Q- VORDA_DB_SERVER: value 42 of disk\n"},
    };
    for (const Case& c : cases) {
        // The totals keep counting across tests, so only the difference is checked.
        int before = MessTotals[c.severity];
        testing::internal::CaptureStderr();
        Mess_ReportNLS(nullptr, c.severity, "value %d of %s", __FILE__, __LINE__, 42, "disk");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(MessTotals[c.severity], before + 1) << c.severity;
    }
}

TEST_F(MessageReport, ProgramNameIsEmptyUntilSet) {
    MessProgram = "";
    testing::internal::CaptureStderr();
    Mess_ReportNLS(nullptr, MessWarning, "careful", __FILE__, __LINE__);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "-W- : careful\n");
    MessProgram = MessProgramAdmin;
    testing::internal::CaptureStderr();
    // The percent sign is in the argument, not the format, and must come out unchanged.
    Mess_ReportNLS(nullptr, MessError, "%s", __FILE__, __LINE__, "100% done");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "-E- STORECTL: 100% done\n");
}

TEST_F(MessageReport, DebugErrorsAddsTheSourcePosition) {
    DebugErrors = true;
    testing::internal::CaptureStderr();
    Mess_ReportNLS(nullptr, MessError, "bad %s", "../general/file.c", 12, "thing");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "-E- VORDA_DB_SERVER: [../general/file.c:12] bad thing\n");
}

TEST_F(MessageReport, PrefixIsWrittenAsText) {
    testing::internal::CaptureStderr();
    // If the prefix were treated as a format, its %s would consume the argument 5. The expected
    // line keeps "100%s sure: " as it is and formats only "n=5".
    vreport(MessWarning, "100%s sure: ", "n=%d", 5);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "-W- VORDA_DB_SERVER: 100%s sure: n=5\n");
}

TEST_F(MessageReport, UnixErrorAppendsTheSystemTextOnce) {
    UnixError = true;
    errno = ENOENT;
    testing::internal::CaptureStderr();
    Mess_ReportNLS(nullptr, MessError, "open %s", __FILE__, __LINE__, "a.dtc");
    // The first report used up the UnixError flag. errno is not set again here, and this second
    // line must carry no system text.
    Mess_ReportNLS(nullptr, MessError, "open %s", __FILE__, __LINE__, "b.dtc");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "-E- VORDA_DB_SERVER: open a.dtc (No such file or directory)\n"
              "-E- VORDA_DB_SERVER: open b.dtc\n");
    EXPECT_FALSE(UnixError);
}

TEST_F(MessageReport, IncTotalsIgnoresSeveritiesOutsideTheTable) {
    int before[8];
    memcpy(before, MessTotals, sizeof before);
    // -1 and INT_MIN lie below the table and 8 is the first index past its eight counters, so both
    // bounds are tried.
    for (SEVERITY s : {-1, 8, 9, 1000, INT_MIN}) Mess_IncTotals(s);
    EXPECT_EQ(memcmp(before, MessTotals, sizeof before), 0);
    Mess_IncTotals(3);
    EXPECT_EQ(MessTotals[3], before[3] + 1);
}

TEST_F(MessageReport, FatalSeveritiesEndTheProcess) {
    struct Case {
        SEVERITY severity;
        bool debug;
        bool unixError;
        int exitCode;  // -1: aborted
        const char* err;
    } cases[] = {
        {MessFatal, false, true, 2, "-F- VORDA_DB_SERVER: cannot go on 7 (Permission denied)\nshutdown hook\n"},
        // The fixed text stands alone: no system error text either.
        {MessInternal, false, true, 3,
         "-F- VORDA_DB_SERVER: internal error, please submit a problem report\nshutdown hook\n"},
        {MessInternal, true, false, 3, "-F- VORDA_DB_SERVER: [here.c:3] cannot go on 7\nshutdown hook\n"},
        {MessFatalSignal, false, false, -1, "-F- VORDA_DB_SERVER: cannot go on 7\nshutdown hook\n"},
    };
    for (const Case& c : cases) {
        ChildResult r = inChild([&] {
            DebugErrors = c.debug;
            UnixError = c.unixError;
            // EACCES is the source of "Permission denied" in the first case. The internal error
            // case sets UnixError as well but must not show it.
            errno = EACCES;
            Mess_ReportNLS(nullptr, c.severity, "cannot go on %d", "here.c", 3, 7);
            // Reached only if the report returns. The child would then exit 0 with an extra line,
            // failing both the status and the text check.
            fputs("returned\n", stderr);
        });
        if (c.exitCode >= 0) {
            EXPECT_TRUE(r.exited(c.exitCode)) << c.severity << " status " << r.status;
        } else {
            EXPECT_TRUE(r.killedBy(SIGABRT)) << c.severity << " status " << r.status;
        }
        EXPECT_EQ(r.err, c.err) << c.severity;
    }
}

TEST_F(MessageReport, SeverityOutsideTheTableIsAnInternalError) {
    // Each of these values must end with exit status 3 and the fixed text, with the caller's
    // "text" argument dropped.
    for (SEVERITY s : {-1, 8, 10, 255, 1000, INT_MIN, INT_MAX}) {
        ChildResult r = inChild([&] { Mess_ReportNLS(nullptr, s, "%s", __FILE__, __LINE__, "text"); });
        EXPECT_TRUE(r.exited(3)) << s;
        EXPECT_EQ(r.err, "-F- VORDA_DB_SERVER: internal error, please submit a problem report\nshutdown hook\n") << s;
    }
}

TEST_F(MessageReport, DieAndFailCallTheHookFirst) {
    ChildResult exited = inChild([] { Die(5, false); });
    EXPECT_TRUE(exited.exited(5));
    EXPECT_EQ(exited.err, "shutdown hook\n");
    ChildResult failed = inChild([] { Fail(0, false); });
    EXPECT_TRUE(failed.exited(0));
    EXPECT_EQ(failed.err, "shutdown hook\n");
    // With true as the second argument the process aborts, so the 2 never shows up as an exit
    // status.
    ChildResult aborted = inChild([] { Fail(2, true); });
    EXPECT_TRUE(aborted.killedBy(SIGABRT));
    EXPECT_EQ(aborted.err, "shutdown hook\n");
}

TEST_F(MessageReport, ErrorLogFileTakesTheReports) {
    std::string path = tempPath("errors.log");
    {
        // The inner block closes this stream, so the old text is on disk before the child opens
        // the file.
        std::ofstream old(path);
        old << "left from an earlier run\n";
    }
    ChildResult r = inChild([&] {
        errorLogFile = path.c_str();
        if (!errorCheckLog("opened\n")) fputs("not usable\n", stderr);
        Mess_ReportNLS(nullptr, MessWarning, "into %s", __FILE__, __LINE__, "the log");
        Mess_ReportNLS(nullptr, MessFatal, "last", __FILE__, __LINE__);
    });
    EXPECT_TRUE(r.exited(2));
    // The hook writes to standard error directly, so its text does not follow the reports into the
    // log.
    EXPECT_EQ(r.err, "shutdown hook\n");
    // Opened once, truncating what was there.
    EXPECT_EQ(readAll(path), "opened\n-W- VORDA_DB_SERVER: into the log\n-F- VORDA_DB_SERVER: last\n");
    unlink(path.c_str());
}

TEST_F(MessageReport, UnusableErrorLogFallsBackForGood) {
    std::string dir = tempPath("later");
    std::string path = dir + "/errors.log";
    ChildResult r = inChild([&] {
        if (errorCheckLog("x")) fputs("usable without a file\n", stderr);
        errorLogFile = path.c_str();
        // The directory does not exist yet, so the log cannot be created.
        if (errorCheckLog("x")) fputs("usable without its directory\n", stderr);
        // From here on the path could be opened. The next check must still fail, which shows that
        // the first failure is remembered.
        mkdir(dir.c_str(), 0700);
        if (errorCheckLog("x")) fputs("tried again\n", stderr);
        Mess_ReportNLS(nullptr, MessWarning, "on stderr", __FILE__, __LINE__);
    });
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(r.err, "-W- VORDA_DB_SERVER: on stderr\n");
    struct stat info;
    // No file was created even after its directory appeared.
    EXPECT_NE(stat(path.c_str(), &info), 0);
    rmdir(dir.c_str());
}

class SignalHandling : public testing::Test {};

TEST_F(SignalHandling, InitInstallsTheHandlers) {
    ChildResult r = inChild([] {
        Mess_Init(MessProgramServer);
        std::string report = std::string("program ") + MessProgram + "\n";
        struct sigaction now;
        for (int sig : {SIGQUIT, SIGILL, SIGTRAP, SIGFPE, SIGSEGV, SIGBUS, SIGHUP}) {
            // A null new action only queries the current handler and changes nothing.
            sigaction(sig, nullptr, &now);
            if (now.sa_handler != SigHandle) report += "no handler for " + std::to_string(sig) + "\n";
        }
        // GenCore is left alone here, so SIGABRT keeps its default action.
        // AbortIsCaughtOnlyWithoutCoreDumps covers the other setting.
        sigaction(SIGABRT, nullptr, &now);
        if (now.sa_handler != SIG_DFL) report += "SIGABRT changed\n";
        // A write to a closed pipe fails with EPIPE instead of ending us.
        int fds[2];
        if (pipe(fds) == 0) {
            // With the read end closed, the write below raises SIGPIPE, whose default action would
            // kill the child before it could report anything.
            close(fds[0]);
            errno = 0;
            if (write(fds[1], "x", 1) < 0 && errno == EPIPE) report += "EPIPE\n";
            close(fds[1]);
        }
        fputs(report.c_str(), stderr);
    });
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(r.err, "program VORDA_DB_SERVER\nEPIPE\n");
}

TEST_F(SignalHandling, SighupIsNotedAndTheProcessCarriesOn) {
    ChildResult r = inChild([] {
        Mess_Init(MessProgramServer);
        raise(SIGHUP);
        fputs("still running\n", stderr);
        // The second signal shows that the handler is still in place after its first use.
        raise(SIGHUP);
    });
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(r.err, "Got SIGHUP\nstill running\nGot SIGHUP\n");
}

TEST_F(SignalHandling, FatalSignalsAreReportedAndDumpCore) {
    struct Case {
        int sig;
        const char* description;
    } cases[] = {
        {SIGSEGV, "Segmentation fault"}, {SIGBUS, "Bus error"},     {SIGFPE, "Floating point exception"},
        {SIGILL, "Illegal instruction"}, {SIGQUIT, "Quit"},          {SIGTRAP, "Trace/breakpoint trap"},
    };
    for (const Case& c : cases) {
        ChildResult r = inChild([&] {
            Mess_Init(MessProgramServer);
            // The handler reports the signal and then aborts, so the parent sees SIGABRT rather
            // than the signal raised here.
            raise(c.sig);
            fputs("survived\n", stderr);
        });
        EXPECT_TRUE(r.killedBy(SIGABRT)) << c.sig << " status " << r.status;
        EXPECT_EQ(r.err, std::string("-F- VORDA_DB_SERVER: Caught UNIX signal ") + c.description + "\nshutdown hook\n");
    }
}

TEST_F(SignalHandling, RealFaultIsReported) {
    ChildResult r = inChild([] {
        Mess_Init(MessProgramServer);
        // A page without access rights: the store faults in the processor,
        // not in a check the compiler or a sanitizer might put before it.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Returning makes the child exit 0, so a failed mapping shows up as a failed killedBy
        // check instead of passing unnoticed.
        if (page == MAP_FAILED) return;
        *static_cast<volatile int*>(page) = 1;
    });
    EXPECT_TRUE(r.killedBy(SIGABRT));
    EXPECT_EQ(r.err, "-F- VORDA_DB_SERVER: Caught UNIX signal Segmentation fault\nshutdown hook\n");
}

TEST_F(SignalHandling, SignalNumbersWithoutDescription) {
    struct Case {
        // The handler is called directly because these numbers cannot all be raised. Up to 999 the
        // number itself is shown, as in "#999"; from 1000 on the text is "unknown".
        int sig;
        const char* name;
    } cases[] = {{65, "#65"}, {999, "#999"}, {1000, "unknown"}, {123456, "unknown"}, {0, "#0"}};
    for (const Case& c : cases) {
        ChildResult r = inChild([&] {
            MessProgram = MessProgramServer;
            SigHandle(c.sig);
        });
        EXPECT_TRUE(r.killedBy(SIGABRT)) << c.sig;
        EXPECT_EQ(r.err, std::string("-F- VORDA_DB_SERVER: Caught UNIX signal ") + c.name + "\nshutdown hook\n");
    }
}

TEST_F(SignalHandling, AbortIsCaughtOnlyWithoutCoreDumps) {
    ChildResult r = inChild([] {
        // Set before Mess_Init, so that SIGABRT gets a handler this time. abort() then produces a
        // report first, and the process still dies of SIGABRT.
        GenCore = 0;
        Mess_Init(MessProgramServer);
        abort();
    });
    EXPECT_TRUE(r.killedBy(SIGABRT));
    EXPECT_EQ(r.err, "-F- VORDA_DB_SERVER: Caught UNIX signal Aborted\nshutdown hook\n");
}

TEST_F(SignalHandling, SignalReportGoesToAnOpenErrorLog) {
    std::string path = tempPath("signal.log");
    ChildResult r = inChild([&] {
        errorLogFile = path.c_str();
        Mess_Init(MessProgramServer);
        // An ordinary report puts the log in use before the signal arrives, and the signal's
        // report must follow it into the same file.
        Mess_ReportNLS(nullptr, MessWarning, "first", __FILE__, __LINE__);
        raise(SIGFPE);
    });
    EXPECT_TRUE(r.killedBy(SIGABRT));
    EXPECT_EQ(r.err, "shutdown hook\n");
    EXPECT_EQ(readAll(path),
              "-W- VORDA_DB_SERVER: first\n-F- VORDA_DB_SERVER: Caught UNIX signal Floating point exception\n");
    unlink(path.c_str());
}

}  // namespace
