// Benchmark support: the echo server and the raw TCP source.
#include "bench/support/reference_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vordabench {

namespace {

// A header line is at most this long (the codec's line buffer).
constexpr size_t kMaxHeaderLine = 999;
// Digits of a length or count field; more cannot fit the codec's bounds.
constexpr int kMaxDigits = 10;

// Reads an unsigned decimal field that ends at `stop`; false when absent,
// too long, or not ended by `stop` inside [p, end).
bool field(const char*& p, const char* end, char stop, size_t& value, bool& incomplete) {
    // On success p stands just behind the stop character. A false result has two meanings: with
    // `incomplete` set the bytes ran out and more may follow, otherwise the field is malformed.
    // The flag is never cleared here, so callers reset it.
    value = 0;
    int digits = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        // The digit limit also keeps the multiplication below from overflowing a 64-bit size_t.
        if (++digits > kMaxDigits) return false;
        value = value * 10 + static_cast<size_t>(*p - '0');
        ++p;
    }
    if (p == end) {
        incomplete = true;
        return false;
    }
    if (digits == 0 || *p != stop) return false;
    ++p;
    return true;
}

bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// All replies are the same bytes, so a count and an offset into the first one replace an output
// queue. `in` holds the start of a request that has not arrived in full.
struct EchoConnection {
    int fd = -1;
    std::string in;
    size_t owed = 0;       // replies not yet sent in full
    size_t sentOfNext = 0; // bytes of the first owed reply already sent
};

// Sends what is owed until done or the socket is full; false when the peer
// is gone.
bool flush(EchoConnection& c, const std::string& reply) {
    while (c.owed > 0) {
        // With a reply of 100 bytes and two owed, a send that takes 60 leaves sentOfNext at 60;
        // the next one starts there, and after 40 more the offset returns to 0 and one reply is
        // owed. MSG_NOSIGNAL turns a vanished peer into an error instead of a signal.
        ssize_t n = send(c.fd, reply.data() + c.sentOfNext, reply.size() - c.sentOfNext,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A full socket is no failure: runEcho asks for POLLOUT while something is owed and
            // calls again.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        c.sentOfNext += static_cast<size_t>(n);
        if (c.sentOfNext == reply.size()) {
            c.sentOfNext = 0;
            --c.owed;
        }
    }
    return true;
}

// Takes what arrived and owes one reply per complete request; false when the
// peer closed or sent something that is no packet.
bool absorb(EchoConnection& c) {
    char block[65536];
    for (;;) {
        ssize_t n = recv(c.fd, block, sizeof block, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            break;
        }
        if (n == 0) return false;
        c.in.append(block, static_cast<size_t>(n));
        // A read that did not fill the block has most likely emptied the socket, which saves a
        // further call. Anything that came in meanwhile is reported by the next poll.
        if (static_cast<size_t>(n) < sizeof block) break;
    }
    // Several requests may sit in one read, so the loop moves an offset over them and erases the
    // used bytes once at the end.
    size_t used = 0;
    for (;;) {
        long length = framedPacketLength(c.in.data() + used, c.in.size() - used);
        if (length < 0) return false;
        if (length == 0) break;
        used += static_cast<size_t>(length);
        ++c.owed;
    }
    c.in.erase(0, used);
    return true;
}

int runEcho(int listenFd, const std::string& reply) {
    std::vector<EchoConnection> connections;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({listenFd, POLLIN, 0});
        for (const EchoConnection& c : connections)
            fds.push_back({c.fd, static_cast<short>(c.owed > 0 ? POLLIN | POLLOUT : POLLIN), 0});
        int ready = poll(fds.data(), fds.size(), 1000);
        if (ready < 0 && errno != EINTR) return 1;
        if (ready <= 0) continue;
        // Walking backwards keeps the indexes of the connections still to be visited valid when
        // one is erased. Entry 0 of fds is the listening socket, so connection i belongs to entry
        // i + 1.
        for (size_t i = connections.size(); i-- > 0;) {
            short ev = fds[i + 1].revents;
            if (ev == 0) continue;
            EchoConnection& c = connections[i];
            bool alive = !(ev & POLLIN) || absorb(c);
            // Replies are tried at once instead of after another poll round; what does not fit
            // stays owed.
            if (alive) alive = flush(c, reply);
            if (!alive || (ev & (POLLERR | POLLNVAL))) {
                close(c.fd);
                connections.erase(connections.begin() + static_cast<long>(i));
            }
        }
        // New connections are accepted after the walk, because adding one earlier would break the
        // match between connections and this round's poll entries.
        if (fds[0].revents & POLLIN) {
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                EchoConnection c;
                c.fd = fd;
                connections.push_back(std::move(c));
            }
        }
    }
}

// Connections are served one after another, each with the complete block. The chunk must not be 0,
// or the loop would make no progress; RawSource::start replaces 0 by 1.
int runSource(int listenFd, const std::string& bytes, size_t chunk) {
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return 1;
        }
        size_t sent = 0;
        while (sent < bytes.size()) {
            size_t n = bytes.size() - sent < chunk ? bytes.size() - sent : chunk;
            ssize_t w = send(fd, bytes.data() + sent, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            // A client that leaves early ends its own transfer, and the source goes on to the next
            // one.
            if (w <= 0) break;
            sent += static_cast<size_t>(w);
        }
        close(fd);
    }
}

}  // namespace

// Only the last header field, the argument count, and the lengths inside the arguments matter
// here. Take "P7,3,1" with its newline, 7 bytes, followed by "I42" with its newline, 4 bytes: the
// count is 1, the one argument ends after 4 bytes, and the result is 11.
long framedPacketLength(const char* data, size_t size) {
    const char* end = data + size;
    if (size == 0) return 0;
    if (data[0] != 'P') return -1;
    const void* found = memchr(data, '\n', size < kMaxHeaderLine ? size : kMaxHeaderLine);
    // Without a newline a short buffer may still grow into a header, but one that has reached the
    // line limit cannot.
    if (!found) return size < kMaxHeaderLine ? 0 : -1;
    const char* newline = static_cast<const char*>(found);
    const char* p = newline;
    while (p > data && p[-1] != ',') --p;
    size_t count = 0;
    bool incomplete = false;
    // The range ends just behind the newline so that field() can see its stop character. No comma,
    // an empty count or a count with other characters means this is no header.
    if (p == data || !field(p, newline + 1, '\n', count, incomplete)) return -1;
    for (size_t i = 0; i < count; ++i) {
        if (p == end) return 0;
        char kind = *p++;
        size_t length = 0;
        incomplete = false;
        switch (kind) {
        case 'I':
        case 'L': {
            // The sign is skipped and the number read merely to find its end; its value plays no
            // part in the length.
            if (p < end && *p == '-') ++p;
            if (!field(p, end, '\n', length, incomplete)) return incomplete ? 0 : -1;
            break;
        }
        case 'S': {
            if (!field(p, end, ',', length, incomplete)) return incomplete ? 0 : -1;
            // Text needs its declared length plus at least one byte of line end, which also makes
            // the look at the next byte valid. A carriage return before the newline is accepted
            // and needs one byte more.
            if (static_cast<size_t>(end - p) < length + 1) return 0;
            p += length;
            if (*p == '\r') {
                if (++p == end) return 0;
            }
            if (*p++ != '\n') return -1;
            break;
        }
        case 'D': {
            if (!field(p, end, '\n', length, incomplete)) return incomplete ? 0 : -1;
            // Data has no line end behind it, and its bytes are skipped unseen, so they may
            // contain newlines.
            if (static_cast<size_t>(end - p) < length) return 0;
            p += length;
            break;
        }
        default:
            return -1;
        }
    }
    return p - data;
}

int listenLoopback(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname then
    // tells which. The port is handed out on success alone.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1024) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

bool EchoServer::start(const std::string& reply) {
    stop();
    int fd = listenLoopback(&port_);
    // The echo loop serves all clients from one thread, so an accept must not block when a pending
    // connection has vanished.
    if (fd < 0 || !setNonBlocking(fd)) {
        if (fd >= 0) close(fd);
        return false;
    }
    // The socket already listens before the fork, so clients may connect as soon as start()
    // returns. Capturing the reply by reference works because the body runs in the forked copy
    // while this call is still active there.
    bool started = child_.start({fd}, [fd, &reply] { return runEcho(fd, reply); });
    // The parent drops its copy, so the port closes together with the child.
    close(fd);
    return started;
}

bool RawSource::start(const std::string& bytes, size_t chunk) {
    stop();
    int fd = listenLoopback(&port_);
    if (fd < 0) return false;
    bool started = child_.start({fd}, [fd, &bytes, chunk] { return runSource(fd, bytes, chunk ? chunk : 1); });
    close(fd);
    return started;
}

}  // namespace vordabench
