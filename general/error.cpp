/*
 * Reports messages by severity to the error log or standard error, counts them, and ends the
 * process for the fatal ones. Ordinary reports go through Mess_vReport and then exitRule; signals
 * caught by SigHandle take a separate path that avoids stdio streams. Both end in Die through
 * Fail. Mess_Init should run early, as it sets the program name shown in reports and installs the
 * handlers.
 */
#include "general/error.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "general/strings.h"
#include "general/sys_if.h"

extern const char Internal_PleaseReport_Mess_EN_PRIVATE[] = "internal error, please submit a problem report";
extern const char Internal_PleaseReport_G11NID[] = "Internal_PleaseReport";
extern const char FatalDumpCore_CaughtUnixSignal_Mess_EN_PRIVATE[] = "Caught UNIX signal %s";
extern const char FatalDumpCore_CaughtUnixSignal_G11NID[] = "FatalDumpCore_CaughtUnixSignal";

// Indexed by severity, like MessTotals; both must keep MESS_TABLE_SIZE entries.
const char MessSevChars[] = "SIWEFFAQ";
int MessTotals[8];
const char* MessProgram = "";
bool DebugErrors = false;
bool UnixError = false;
const char* errorLogFile = nullptr;
int GenCore = 1;
int ReturnCode = 0;

namespace {

const int MESS_TABLE_SIZE = 8;  // severities with a letter and a counter

FILE* errorLog = nullptr;
bool errorLogRefused = false;

// The letter of a severity the table covers; a fatal signal report shows the
// letter of the fatal severity.
char severityLetter(SEVERITY severity) {
    // MessFatalSignal has no place in the table, so it must not be used as an index.
    return severity == MessFatalSignal ? MessSevChars[MessFatal] : MessSevChars[severity];
}

// A severity outside the table (and not the signal report) is an internal
// error of its caller.
SEVERITY checkedSeverity(SEVERITY severity) {
    if ((severity >= 0 && severity < MESS_TABLE_SIZE) || severity == MessFatalSignal) return severity;
    return MessInternal;
}

void exitRule(SEVERITY severity) {
    switch (severity) {
        // The cases need no break: Fail ends in abort or exit and does not come back.
        case MessFatal: Fail(2, false);
        case MessInternal: Fail(3, false);
        case MessFatalSignal: Fail(2, true);
        default: return;
    }
}

// The signal report is composed on the stack and written with write(2): the
// handler may have interrupted stdio or the allocator.
void reportSignal(const char* name) {
    char line[512];
    // snprintf returns the length it wanted, which can exceed the array, so each later step first
    // checks that n is still inside.
    int n = snprintf(line, sizeof line, "-%c- %s: ", severityLetter(MessFatalSignal), MessProgram);
    if (DebugErrors && n >= 0 && n < static_cast<int>(sizeof line))
        n += snprintf(line + n, sizeof line - n, "[%s:%d] ", "../general/error.c", 165);
    if (n >= 0 && n < static_cast<int>(sizeof line))
        n += snprintf(line + n, sizeof line - n, FatalDumpCore_CaughtUnixSignal_Mess_EN_PRIVATE, name);
    if (n < 0) return;
    // Leaves space for the line feed: a cut line has n set to 510, and the line feed goes to index
    // 510 of 512.
    if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
    line[n++] = '\n';
    int fd = errorLog ? fileno(errorLog) : STDERR_FILENO;
    for (int done = 0; done < n;) {
        // write may take only part of the line or be interrupted by a signal; the loop continues
        // from done and gives up on other errors.
        ssize_t w = write(fd, line + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<int>(w);
    }
}

}  // namespace

// The server's hook; a program with a server session links its own, which
// takes the place of this weak one.
__attribute__((weak)) const char* connection_shutdown() { return nullptr; }

void Die(int status, bool dumpCore) {
    // Stored before the shutdown hook runs, so the hook and exit handlers can already read the
    // status.
    ReturnCode = status;
    connection_shutdown();
    if (dumpCore) abort();
    exit(status);
}

void Fail(int status, bool dumpCore) { Die(status, dumpCore); }

void Mess_IncTotals(SEVERITY severity) {
    if (severity >= 0 && severity < MESS_TABLE_SIZE) ++MessTotals[severity];
}

bool errorCheckLog(const char* text) {
    if (!errorLogFile || errorLogRefused) return false;
    if (!errorLog) {
        errorLog = sys_unix_fopen64(errorLogFile, SWrite);
        if (!errorLog) {
            // Remembers the failure, so later reports go straight to standard error without trying
            // to open the file each time.
            errorLogRefused = true;
            return false;
        }
        fcntl(fileno(errorLog), F_SETFD, FD_CLOEXEC);
    }
    if (text && *text) fputs(text, errorLog);
    fflush(errorLog);
    return true;
}

void Mess_vReport(void*, SEVERITY severity, const char* fmt, const char* sourceFile, int line,
                  const char* prefix, va_list args) {
    int savedErrno = errno;  // the system error text is the caller's, not ours
    // Must come before the severity is used to pick a letter and a counter.
    severity = checkedSeverity(severity);
    // With a null text this only opens the log if needed and tells whether it can be used.
    FILE* out = errorCheckLog(nullptr) ? errorLog : stderr;
    Mess_IncTotals(severity);

    // The line is built from several calls; holding the stream lock keeps other threads from
    // writing in between.
    flockfile(out);
    fprintf(out, "-%c- %s: ", severityLetter(severity), MessProgram);
    if (DebugErrors) fprintf(out, "[%s:%d] ", sourceFile ? sourceFile : "", line);
    if (prefix) fputs(prefix, out);
    // Without DebugErrors an internal error shows the general text in place of its own message.
    if (severity == MessInternal && !DebugErrors) {
        fputs(Internal_PleaseReport_Mess_EN_PRIVATE, out);
    } else {
        if (fmt) vfprintf(out, fmt, args);
        if (UnixError) {
            // The output calls above may have changed errno, so the caller's value is put back
            // before its text is fetched.
            errno = savedErrno;
            char* text = sys_unix_err_mess();
            if (text) fprintf(out, " (%s)", text);
            Str_Delete_Ex(nullptr, text);
            UnixError = false;
        }
    }
    fputc('\n', out);
    // Flushed before exitRule, because abort need not write out buffered text.
    fflush(out);
    funlockfile(out);

    exitRule(severity);
}

void Mess_ReportNLS(void* context, SEVERITY severity, const char* fmt, const char* sourceFile, int line, ...) {
    va_list args;
    va_start(args, line);
    Mess_vReport(context, severity, fmt, sourceFile, line, nullptr, args);
    va_end(args);
}

void SigHandle(int sig) {
    // The one handled signal that does not end the process: it is noted and execution resumes.
    if (sig == SIGHUP) {
        static const char text[] = "Got SIGHUP\n";
        ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
        (void)ignored;
        return;
    }
    char number[24];
    const char* name;
    if (sig >= 1000) {
        name = "unknown";
    } else {
        // Signals without a description are shown by number, so 70 becomes "#70".
        name = sig >= 1 && sig <= 64 ? sigdescr_np(sig) : nullptr;
        if (!name) {
            snprintf(number, sizeof number, "#%d", sig);
            name = number;
        }
    }
    reportSignal(name);
    Fail(2, true);
}

void Mess_Init(const char* program) {
    // Keeps the pointer, not a copy, so the caller's string must stay valid as long as reports are
    // made.
    MessProgram = program ? program : "";

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SigHandle;
    sigemptyset(&action.sa_mask);
    // System calls interrupted by SIGHUP are resumed where possible instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);

    // A fault inside the handler itself then ends the process at once.
    action.sa_flags = SA_RESETHAND;
    const int fatal[] = {SIGQUIT, SIGILL, SIGTRAP, SIGFPE, SIGSEGV, SIGBUS};
    for (int sig : fatal) sigaction(sig, &action, nullptr);
    // GenCore is read here, so it must be set before this call. Resetting the handler lets the
    // abort made inside it end the process.
    if (GenCore == 0) sigaction(SIGABRT, &action, nullptr);

    // Writing to a closed pipe or socket then fails with EPIPE instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
}
