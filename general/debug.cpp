/*
 * Formats a log line once and sends it to up to two places: the open log file or standard error,
 * and the program's log4cxx logger. write, writeContinued and writeLn all lead to vwrite, which
 * decides for each destination separately, so a line too detailed for the file can still be
 * forwarded. Forwarding depends on loggerXConfigured, which configureXml sets; while it is false,
 * getLogger returns null and no line reaches log4cxx. The Logger, the process id and the log4cxx
 * logger pointer are kept for the whole process.
 */
#include "general/debug.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <log4cxx/level.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/spi/location/locationinfo.h>
#include <log4cxx/xml/domconfigurator.h>

#include "general/strings.h"
#include "general/sys_if.h"
#include "general/vorda_time.h"

namespace {

// The process id of every prefix, refreshed in a forked child, so that a line
// costs no getpid call.
pid_t processId = 0;

// Also runs as the fork handler in the child, which would otherwise go on printing its parent's
// id.
void refreshProcessId() { processId = getpid(); }

pid_t currentProcessId() {
    // Zero means not asked yet, so the fork handler is registered along with the first lookup and
    // not again on later calls.
    if (processId == 0) {
        refreshProcessId();
        pthread_atfork(nullptr, nullptr, refreshProcessId);
    }
    return processId;
}

// One line's text, on the stack unless it is long.
class LineText {
public:
    LineText() : text(local), length(0), capacity(sizeof local) { local[0] = '\0'; }
    // Copying is ruled out because text may point into the object's own local array, and a copy
    // would point into the original's.
    LineText(const LineText&) = delete;
    LineText& operator=(const LineText&) = delete;

    const char* data() const { return text; }
    size_t size() const { return length; }

    void vappend(const char* fmt, va_list args) {
        // vsnprintf uses up args, so a second pass after growing needs its own copy.
        va_list again;
        va_copy(again, args);
        int n = vsnprintf(text + length, capacity - length, fmt, args);
        // The result n is the full length wanted, even when the text was cut. With 1000 bytes held
        // of 1024, a 50-byte text does not fit in the 24 left, so 1051 bytes are reserved and it
        // is formatted again.
        if (n >= 0 && static_cast<size_t>(n) >= capacity - length && reserve(length + n + 1))
            n = vsnprintf(text + length, capacity - length, fmt, again);
        va_end(again);
        // A failed format may have left partial output behind; restoring the terminator drops it
        // and keeps the earlier text.
        if (n < 0) {
            text[length] = '\0';
            return;
        }
        // When growing failed, n still exceeds the space, and length is set to the cut text that
        // was written: in the example above 23 bytes are added, giving 1023.
        length += static_cast<size_t>(n) < capacity - length ? n : capacity - length - 1;
    }

    void appendf(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, fmt);
        vappend(fmt, args);
        va_end(args);
    }

    void append(char c) {
        // Room is needed for the character and the terminator. If growing fails, the character is
        // dropped.
        if (length + 1 < capacity || reserve(length + 2)) {
            text[length++] = c;
            text[length] = '\0';
        }
    }

private:
    bool reserve(size_t wanted) {
        if (wanted <= capacity) return true;
        std::unique_ptr<char[]> grown(new (std::nothrow) char[wanted]);
        if (!grown) return false;
        // The text and its terminator are copied before heap is replaced, since text may point
        // into the block that the assignment frees.
        memcpy(grown.get(), text, length + 1);
        heap = std::move(grown);
        text = heap.get();
        capacity = wanted;
        return true;
    }

    char local[1024];
    std::unique_ptr<char[]> heap;
    char* text;
    size_t length;
    size_t capacity;
};

std::string programLoggerName = Debug::ServerLoggerName;
// Looked up once; set on the main thread at start-up, before broker threads
// exist.
log4cxx::LoggerPtr programLogger;

// The program's log4cxx logger when it takes forwarded lines: it has a level
// of its own, and that level is neither 0 nor OFF.
log4cxx::LoggerPtr forwardTarget() {
    log4cxx::LoggerPtr logger = Debug::getLogger();
    if (!logger) return logger;
    // getLevel gives the level set on this logger itself, not one inherited from a parent, so a
    // logger that merely inherits gets no forwarded lines.
    log4cxx::LevelPtr level = logger->getLevel();
    if (!level) return nullptr;
    int value = level->toInt();
    if (value == 0 || value == INT_MAX) return nullptr;
    return logger;
}

// As a threshold, LogAlways is the largest unsigned value and would let every line through; it is
// taken as level 1 instead.
inline unsigned effectiveLevel(unsigned level) {
    return level == Debug::Logger::LogAlways ? 1 : level;
}

}  // namespace

namespace Debug {

bool Logger::loggerXConfigured = false;

Logger& Logger::getLogger() {
    static Logger logger;
    return logger;
}

// At level 0, lines of level 1 and up are held back until start or setLevel raises it.
Logger::Logger() : level(0), logFile(nullptr) {}

Logger::~Logger() {}

void Logger::vwrite(unsigned lineLevel, bool prefix, bool lineFeed, const char* fmt, va_list args) {
    bool passes = lineLevel == LogAlways || level >= lineLevel;
    log4cxx::LoggerPtr forward = forwardTarget();
    // Leaving here spares the formatting cost for lines that no destination takes.
    if (!passes && !forward) return;

    LineText line;
    size_t messageStart = 0;
    if (passes && prefix) {
        char stamp[1000];
        timestamp_str(stamp, timestamp());
        line.appendf("%s (PID %d): ", stamp, static_cast<int>(currentProcessId()));
        // Marks where the message begins, so the forwarded copy can leave out the time stamp and
        // carry its own prefix. It stays 0 when no prefix was written.
        messageStart = line.size();
    }
    line.vappend(fmt, args);

    // Taken before the line feed is added, which keeps that line feed out of the forwarded text.
    // One that the caller put in fmt stays in.
    size_t messageEnd = line.size();

    if (passes) {
        if (lineFeed) line.append('\n');
        FILE* out = logFile ? logFile : stderr;
        // One write per call, so lines of several processes or threads
        // interleave whole; errors on the destination are ignored.
        fwrite(line.data(), 1, line.size(), out);
        fflush(out);
    }
    if (forward) {
        std::string text;
        if (prefix) {
            char pid[40];
            snprintf(pid, sizeof pid, "(PID %d): C/S : ", static_cast<int>(currentProcessId()));
            text = pid;
        }
        text.append(line.data() + messageStart, messageEnd - messageStart);
        logEx(text, lineLevel);
    }
}

void Logger::write(unsigned lineLevel, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vwrite(lineLevel, true, false, fmt, args);
    va_end(args);
}

// Without a prefix, the text can carry on a line begun by write. In log4cxx it still arrives as a
// separate entry.
void Logger::writeContinued(unsigned lineLevel, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vwrite(lineLevel, false, false, fmt, args);
    va_end(args);
}

void Logger::writeLn(unsigned lineLevel, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vwrite(lineLevel, true, true, fmt, args);
    va_end(args);
}

const char* Logger::start(const char* file, unsigned newLevel) {
    // The level takes effect even if opening the file fails; lines then go to standard error,
    // because logFile was already cleared.
    level = effectiveLevel(newLevel);
    if (logFile) {
        // A close error of the previous file is released unreported, since the caller asked about
        // the new one.
        Str_Delete_Ex(nullptr, sys_unix_close_file(logFile));
        logFile = nullptr;
    }
    if (!file) return nullptr;
    FILE* opened = nullptr;
    const char* error = sys_unix_open_file(file, SAppend, &opened, false);
    if (error || !opened) return error;
    // Forked children keep the file; programs they exec do not.
    fcntl(fileno(opened), F_SETFD, FD_CLOEXEC);
    logFile = opened;
    return nullptr;
}

const char* Logger::stop() {
    if (!logFile) return nullptr;
    // Written before the close so that it still reaches the file, and at LogAlways so that no
    // level hides it.
    write(LogAlways, "Logging stopped\n");
    const char* result = sys_unix_close_file(logFile);
    logFile = nullptr;
    return result;
}

void Logger::setLevel(unsigned newLevel) {
    level = effectiveLevel(newLevel);
    // This line is filtered by the level just set: after setLevel(0) it does not appear in the
    // file.
    writeLn(LogMinimal, "Logging level set to %d", static_cast<int>(newLevel));
}

unsigned Logger::getLevel() const { return level; }

void Logger::writeValues(unsigned lineLevel, const char* title, const std::map<std::string, std::string>& values) {
    // The title is passed as an argument, not as the format, so percent signs in it are printed as
    // they are.
    writeLn(lineLevel, "%s", title ? title : "");
    for (const auto& entry : values) writeLn(lineLevel, "    %s: %s", entry.first.c_str(), entry.second.c_str());
}

void setProgramLoggerName(const char* name) {
    programLoggerName = name ? name : ServerLoggerName;
    // Clears the cached pointer so that the next getLogger looks up the new name.
    programLogger = nullptr;
}

log4cxx::LoggerPtr getLogger() {
    if (!Logger::loggerXConfigured) return nullptr;
    if (!programLogger) programLogger = log4cxx::Logger::getLogger(LoggerNamePrefix + programLoggerName);
    return programLogger;
}

int getLogLevel() {
    log4cxx::LoggerPtr logger = getLogger();
    if (!logger) return 0;
    log4cxx::LevelPtr level = logger->getLevel();
    return level ? level->toInt() : 0;
}

bool configureXml(const char* file) {
    // log4cxx replaces a running watcher unsafely (its thread may still be in
    // a check), so only the first configuration is watched; later ones are
    // loaded once.
    static bool watching = false;
    log4cxx::spi::ConfigurationStatus status = log4cxx::spi::ConfigurationStatus::NotConfigured;
    if (file && *file) {
        if (!watching) {
            // Set before the attempt, so a first load that fails also counts and later calls use
            // the unwatched path.
            watching = true;
            status = log4cxx::xml::DOMConfigurator::configureAndWatch(std::string(file));
            // The watcher's thread would otherwise hold the process at exit
            // until its next check (a minute). Registered after log4cxx made
            // its own statics, so this runs before they are destroyed.
            atexit([] { log4cxx::LogManager::shutdown(); });
        } else {
            status = log4cxx::xml::DOMConfigurator::configure(std::string(file));
        }
    }
    // A null or empty name, or a failed reload, switches forwarding off again even if an earlier
    // load had succeeded.
    Logger::loggerXConfigured = status == log4cxx::spi::ConfigurationStatus::Configured;
    return Logger::loggerXConfigured;
}

void logEx(const std::string& text, unsigned lineLevel) {
    if (text.empty()) return;
    log4cxx::LoggerPtr logger = getLogger();
    if (!logger) return;
    static const log4cxx::spi::LocationInfo location("../general/debug.c", "debug.c", "logEx", __LINE__);
    // Level 0 falls outside this range and is treated like level 4 and above, as DEBUG.
    bool informative = lineLevel == Logger::LogAlways || (lineLevel >= 1 && lineLevel <= 3);
    if (informative) {
        // forcedLog does not check the level itself, so the test has to come first.
        if (logger->isInfoEnabled()) logger->forcedLog(log4cxx::Level::getInfo(), text, location);
    } else if (logger->isDebugEnabled()) {
        logger->forcedLog(log4cxx::Level::getDebug(), text, location);
    }
}

}  // namespace Debug

void pvk_assert_fn(const char* message, const char* file, unsigned line) {
    std::string text = "ASSERTION FAILED, Line ";
    text += std::to_string(line);
    text += ", ";
    text += file ? file : "";
    text += ": ";
    text += message ? message : "No information available.";
    text += '\n';
    // The text goes through "%s" because a condition such as a % b would otherwise be read as a
    // format.
    Debug::Logger::getLogger().write(Debug::Logger::LogAlways, "%s", text.c_str());
}

void pvk_diagnostic(const char*, int) {}

void display_assert(int) {}
