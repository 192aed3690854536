/*
 * Moves bytes over one owned descriptor. recv and peek share receive, which waits through
 * isDataAvailable unless the time-out is 0; send tries first and polls only when the stream is
 * full. Failures come back as -1 with a number in the error argument, and interrupted sends,
 * receives and polls are retried. The only state is the descriptor, which close sets to -1.
 */
#include "general/PlainSocket.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "general/debug.h"

namespace {

// POLLIN | POLLPRI | POLLRDNORM | POLLRDBAND.
constexpr short kReadableEvents = 0xC3;
constexpr unsigned kTraceLevel = 20;

bool tracing() { return Debug::Logger::getLogger().getLevel() >= kTraceLevel; }

}  // namespace

PlainSocket::PlainSocket(int fd) : descriptor(fd) {}

PlainSocket::~PlainSocket() { close(); }

void PlainSocket::initialize() {}

int PlainSocket::getRawSocket() const { return descriptor; }

int PlainSocket::close() {
    if (descriptor == -1) return -1;
    int result = ::close(descriptor);
    // Cleared even when the system call failed. The destructor calls close again, and by then the
    // same number may belong to another open file.
    descriptor = -1;
    return result;
}

bool PlainSocket::isDataAvailable(int timeoutMs) {
    if (timeoutMs < 0) return true;
    struct pollfd entry;
    entry.fd = descriptor;
    entry.events = kReadableEvents;
    for (;;) {
        entry.revents = 0;
        int ready = ::poll(&entry, 1, timeoutMs);
        if (ready > 0) return true;
        if (ready < 0 && errno == EINTR) continue;
        return false;
    }
}

int PlainSocket::recv(unsigned char* buffer, int length, int& error, int timeoutMs) {
    return receive(buffer, length, error, timeoutMs, 0, "recv() read");
}

bool PlainSocket::canPeek() const { return true; }

int PlainSocket::peek(unsigned char* buffer, int length, int& error, int timeoutMs) {
    return receive(buffer, length, error, timeoutMs, MSG_PEEK, "peek() saw");
}

int PlainSocket::receive(unsigned char* buffer, int length, int& error, int timeoutMs, int flags,
                         const char* name) {
    // Set before the wait because a time-out returns from here without any system error to report.
    error = EAGAIN;
    // With no time-out a non-blocking receive answers what poll would, in
    // one system call: the server's every receive takes this path.
    if (timeoutMs == 0) {
        flags |= MSG_DONTWAIT;
    } else if (!isDataAvailable(timeoutMs)) {
        return -1;
    }
    // A negative time-out also arrives here at once, without MSG_DONTWAIT, so on a blocking
    // descriptor the system call itself does the unlimited wait.
    ssize_t n;
    do {
        error = 0;
        n = ::recv(descriptor, buffer, static_cast<size_t>(length < 0 ? 0 : length), flags);
        if (n < 0) error = errno;
    } while (n < 0 && error == EINTR);
    if (n < 0 && (flags & MSG_DONTWAIT) != 0 && error == EWOULDBLOCK) error = EAGAIN;
    if (tracing())
        Debug::Logger::getLogger().writeLn(kTraceLevel, "PlainSocket::%s %d bytes, errcode=%i", name,
                                           static_cast<int>(n), error);
    return static_cast<int>(n);
}

namespace {

// Monotonic time keeps a change of the wall clock from stretching or cutting a deadline. 2 s and
// 500000000 ns give 2500.
long long monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits until the descriptor takes more bytes, at most until the deadline;
// false when the deadline passed first.
bool waitWritable(int fd, long long deadlineMs) {
    for (;;) {
        // Recomputed on each pass, so an interrupted poll goes on with the time left and not with
        // a fresh wait.
        long long left = deadlineMs - monotonicMs();
        if (left <= 0) return false;
        struct pollfd entry;
        entry.fd = fd;
        entry.events = POLLOUT;
        entry.revents = 0;
        int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready > 0) return true;  // writable, or an error the next send reports
        if (ready < 0 && errno != EINTR) return true;
    }
}

}  // namespace

int PlainSocket::send(const unsigned char* data, int length, int& error) {
    if (length <= 0) return 0;
    const bool trace = tracing();
    Debug::Logger& log = Debug::Logger::getLogger();
    int remaining = length;
    const unsigned char* next = data;
    // Sends do not block in the system: when the stream is full we wait for
    // room with poll, so the wait is bounded from the last byte taken. A
    // send that fits costs one system call.
    long long deadline = 0;
    // Partial sends are normal: if 600 of 1000 bytes are taken, next moves on by 600 and the loop
    // offers the other 400. After a failure the caller gets only -1, not how many bytes had
    // already gone out.
    while (remaining > 0) {
        ssize_t n = ::send(descriptor, next, static_cast<size_t>(remaining), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            error = errno;
            if (error == EINTR) {
                if (trace) log.writeLn(kTraceLevel, "send() returned ERR_INTERRUPT on %d (continuing)", descriptor);
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // 0 means no wait is running, so repeated full-stream answers keep the first
                // deadline.
                if (deadline == 0) deadline = monotonicMs() + SOCKET_SEND_PROGRESS_TIMEOUT * 1000LL;
                if (waitWritable(descriptor, deadline)) continue;
                error = EAGAIN;
                return -1;
            }
            if (error == EPIPE && trace) log.writeLn(kTraceLevel, "send() generated EPIPE on %d", descriptor);
            return -1;
        }
        // Progress ends the wait. A byte taken after 29 seconds gives the next full stream its
        // whole 30 seconds again.
        deadline = 0;
        if (trace) log.writeLn(kTraceLevel, "send() sent %d bytes", static_cast<int>(n));
        remaining -= static_cast<int>(n);
        next += n;
        if (remaining < 0) {
            log.writeLn(Debug::Logger::LogAlways, "Unexpected: send() sent more than requested: %d bytes",
                        static_cast<int>(n));
            break;
        }
    }
    return length;
}

std::string PlainSocket::getTextualDescription() const {
    return "FD: " + std::to_string(getRawSocket());
}
