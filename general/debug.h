// The process logger and the base library's assertions.
//
// Debug::Logger::getLogger() is the one process-wide logger (a function-local
// static, created on first use). A line of level L is written when L is
// LogAlways or the logger's level is at least L; write and writeLn prefix it
// with the local time and "(PID <n>): ". Lines go to the log file opened by
// start(), or to standard error. When a log4cxx XML configuration was loaded
// (loggerXConfigured), every line is also handed to the program's log4cxx
// logger, "com.zentrix.kwp." + the program's logger name.
//
// The logger returns no memory to the caller, except the error texts of start
// and stop, which follow the file layer's rule (interned or catalogue texts).
// It is meant for the main thread; broker threads may write lines too, and
// each call's output stays whole.
//
// pvk_assert_fn logs an assertion failure at LogAlways and returns: an
// assertion never stops the process.
#ifndef VORDA_GENERAL_DEBUG_H
#define VORDA_GENERAL_DEBUG_H

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>

#include <log4cxx/logger.h>

namespace Debug {

class ILogger {
public:
    virtual ~ILogger() {}
    virtual void write(unsigned level, const char* fmt, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void writeContinued(unsigned level, const char* fmt, ...)
        __attribute__((format(printf, 3, 4))) = 0;
    virtual void writeLn(unsigned level, const char* fmt, ...) __attribute__((format(printf, 3, 4))) = 0;
    // Returns NULL or the error text of opening the log file.
    virtual const char* start(const char* file, unsigned level) = 0;
    // Returns NULL or the error text of closing the log file.
    virtual const char* stop() = 0;
    virtual void setLevel(unsigned level) = 0;
    virtual unsigned getLevel() const = 0;
};

class Logger : public ILogger {
public:
    static constexpr unsigned LogAlways = 0xFFFFFFFFu;
    static constexpr unsigned LogMinimal = 1;

    // Set by the server's start-up when a log4cxx XML configuration was
    // loaded; switches forwarding on.
    static bool loggerXConfigured;

    static Logger& getLogger();

    // The destructor leaves the log file open: lines written by other
    // exit-time code still reach it.
    ~Logger() override;

    void write(unsigned level, const char* fmt, ...) override __attribute__((format(printf, 3, 4)));
    void writeContinued(unsigned level, const char* fmt, ...) override
        __attribute__((format(printf, 3, 4)));
    void writeLn(unsigned level, const char* fmt, ...) override __attribute__((format(printf, 3, 4)));
    const char* start(const char* file, unsigned level) override;
    const char* stop() override;
    void setLevel(unsigned level) override;
    unsigned getLevel() const override;

    // The title as one line, then "    key: value" per entry in key order.
    void writeValues(unsigned level, const char* title, const std::map<std::string, std::string>& values);

private:
    // The shared routine behind write, writeContinued and writeLn.
    void vwrite(unsigned level, bool prefix, bool lineFeed, const char* fmt, va_list args);

    Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    unsigned level;
    FILE* logFile;
};

// The prefix of every log4cxx logger name of the system.
inline constexpr char LoggerNamePrefix[] = "com.zentrix.kwp.";
// The program logger names: the server's and the administration client's.
inline constexpr char ServerLoggerName[] = "vorda";
inline constexpr char ClientLoggerName[] = "vordaClient";

// Chooses the program's log4cxx logger (ServerLoggerName unless a program
// sets another, before its first log line).
void setProgramLoggerName(const char* name);

// The program's log4cxx logger when loggerXConfigured is set, else a null
// pointer. Callers test it before use.
log4cxx::LoggerPtr getLogger();

// The numeric level (log4cxx's scale) of the program's log4cxx logger when it
// exists and has a level of its own, else 0.
int getLogLevel();

// Loads a log4cxx XML configuration, watched for changes, and sets
// Logger::loggerXConfigured on success (cleared on failure).
bool configureXml(const char* file);

// Hands one text to the program's log4cxx logger: levels 1 to 3 and LogAlways
// at INFO, others at DEBUG, each only when enabled. An empty text is dropped.
void logEx(const std::string& text, unsigned level);

}  // namespace Debug

// Logs "ASSERTION FAILED, Line <line>, <file>: <message>" at LogAlways and
// returns.
void pvk_assert_fn(const char* message, const char* file, unsigned line);
// No visible effect in this build.
void pvk_diagnostic(const char* text, int flag);
void display_assert(int flag);

// Reports a false condition through pvk_assert_fn with its own text.
#define pvk_assert(cond) \
    ((cond) ? (void)0 : pvk_assert_fn(#cond, __FILE__, __LINE__))

#endif
