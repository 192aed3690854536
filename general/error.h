// Message reporting and fatal exits.
//
// Mess_ReportNLS writes one line "-<letter>- <program>: <text>" to the error
// log file (when one is configured and usable) or to standard error, counts it
// by severity, and ends the process for the fatal severities: 4 exits with
// status 2, 5 (internal error) with status 3, 9 (fatal signal) aborts with a
// core dump. Mess_Init stores the program name and installs the process's
// signal handling (fatal signals reported, SIGHUP noted, SIGPIPE ignored).
//
// Nothing here returns memory to the caller. The state is process-wide and
// unlocked: call from the program's main thread only.
#ifndef VORDA_GENERAL_ERROR_H
#define VORDA_GENERAL_ERROR_H

#include <cstdarg>

typedef int SEVERITY;

// Severities the system reports with.
enum : SEVERITY {
    MessInformation = 1,
    MessWarning = 2,
    MessError = 3,
    MessFatal = 4,
    MessInternal = 5,
    MessFatalSignal = 9
};

// Program names shown in every line of the server and of the administration
// client.
inline constexpr char MessProgramServer[] = "VORDA_DB_SERVER";
inline constexpr char MessProgramAdmin[] = "STORECTL";

// "SIWEFFAQ": the letters of severities 0 to 7.
extern const char MessSevChars[];
// Reported messages per severity 0 to 7.
extern int MessTotals[8];
// The program name of every line; "" until Mess_Init.
extern const char* MessProgram;
// When on, lines carry their source position and internal errors their text.
extern bool DebugErrors;
// When set, the next report appends the system error text and clears it.
extern bool UnixError;
// Optional path of the error log file; NULL means standard error.
extern const char* errorLogFile;
// 1: core dumps are wanted, so SIGABRT keeps its default action.
extern int GenCore;
// The exit status last handed to Die and Fail.
extern int ReturnCode;

extern const char Internal_PleaseReport_Mess_EN_PRIVATE[];
extern const char Internal_PleaseReport_G11NID[];
extern const char FatalDumpCore_CaughtUnixSignal_Mess_EN_PRIVATE[];
extern const char FatalDumpCore_CaughtUnixSignal_G11NID[];

// Stores the program name (kept by pointer: pass a text that lives for the
// process) and installs the signal handling.
void Mess_Init(const char* program);

// Reports one message; fmt is a catalogue text, file and line the caller's
// source position. The context is not used. Does not return for fatal
// severities.
void Mess_ReportNLS(void* context, SEVERITY severity, const char* fmt, const char* sourceFile,
                    int line, ...) __attribute__((format(printf, 3, 6)));

// The report line and exit rule; the prefix, when given, is written as text.
void Mess_vReport(void* context, SEVERITY severity, const char* fmt, const char* sourceFile,
                  int line, const char* prefix, va_list args);

// Adds one to the severity's counter (severities outside 0 to 7 are ignored).
void Mess_IncTotals(SEVERITY severity);

// With an error log file configured: opens it (truncating) at first use,
// writes the text when not NULL or empty, flushes and returns true. False when
// no file is configured or it could not be opened; a failed open is never
// tried again.
bool errorCheckLog(const char* text);

// Calls connection_shutdown, then abort() when dumpCore is set, else
// exit(status).
[[noreturn]] void Die(int status, bool dumpCore);
[[noreturn]] void Fail(int status, bool dumpCore);

// The hook Die calls before the process ends. The server's does nothing and
// returns NULL; a program that holds a server session defines its own
// connection_shutdown, which replaces this one at link time.
const char* connection_shutdown();

// The handler of the fatal signals and of SIGHUP.
void SigHandle(int signal);

#endif
