/*
 * Carries byte streams over TCP and Unix-domain sockets, with one record type for listening,
 * accepted and connecting ends. A set-up function builds the record and hands it out when every
 * step has succeeded; a failure deletes it and comes back as a text, NULL meaning success. A
 * server end holds a listening socket and at most one accepted connection, which getClient moves
 * into a record of its own so that the next can be accepted. Data goes through dataSocket, which
 * picks the connection by the kind of end. The free functions add NULL checks and timeout handling
 * around the methods.
 */
#include "general/ipc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <log4cxx/logger.h>

#include "general/IPCException.h"
#include "general/PlainSocket.h"
#include "general/SecureCommsException.h"
#include "general/SslEnvFactory.h"
#include "general/VordaException.h"
#include "general/buffer.h"
#include "general/debug.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "general/vorda_time.h"

// Chance in thousandths that a send fails on purpose: 0 turns this off, 10 fails about one send in
// a hundred, 1000 fails each one.
int error_rate = 0;
// When set, a TCP server listens with a backlog of 1 instead of 5.
int runAsVordanet = 0;

// Callers here recognise some of these results by address, not by content, so return the array
// itself and not a copy of its text.
extern const char String_IpcNotConnected_Mess_EN_PRIVATE[] = "IPC is not connected";
extern const char String_IpcNotConnected_G11NID[] = "String_IpcNotConnected";
extern const char String_IpcNoDataToSend_Mess_EN_PRIVATE[] = "no data to send";
extern const char String_IpcNoDataToSend_G11NID[] = "String_IpcNoDataToSend";
extern const char String_IpcInjectedError_Mess_EN_PRIVATE[] = "IPC Injected Socket Error";
extern const char String_IpcInjectedError_G11NID[] = "String_IpcInjectedError";
extern const char String_IpcAlreadyAccepted_Mess_EN_PRIVATE[] = "IPC already accepted";
extern const char String_IpcAlreadyAccepted_G11NID[] = "String_IpcAlreadyAccepted";
extern const char String_IpcNotAClient_Mess_EN_PRIVATE[] = "IPC is not a client";
extern const char String_IpcNotAClient_G11NID[] = "String_IpcNotAClient";
extern const char String_IpcDataNotReady_Mess_EN_PRIVATE[] = "Data not ready at TCP/IP socket";
extern const char String_IpcDataNotReady_G11NID[] = "String_IpcDataNotReady";
extern const char String_IpcTimedOut_Mess_EN_PRIVATE[] = "IPC timed out";
extern const char String_IpcTimedOut_G11NID[] = "String_IpcTimedOut";

namespace {

constexpr unsigned kTraceLevel = 20;

Debug::Logger& logger() { return Debug::Logger::getLogger(); }
// Tested before the trace lines of sending and receiving, so their arguments are not formatted at
// lower levels.
bool tracing() { return logger().getLevel() >= kTraceLevel; }

// The debug report through log4cxx, made only when that logger exists and
// has debug enabled.
void debugReport(const std::string& text) {
    log4cxx::LoggerPtr log = Debug::getLogger();
    if (log && log->isDebugEnabled()) LOG4CXX_DEBUG(log, text);
}

// Set-up steps use this to leave through the one catch block of their function, where the
// descriptor and the record are released.
[[noreturn]] void raise(const char* text) {
    VORDA_THROW(IPCException, VordaException::ArgsDef("IPC_SetUp", text), nullptr);
}

// The brief text of a set-up failure, as an interned copy for the caller.
const char* internedText(const char* text) { return Str_Save_Ex(nullptr, text); }

// TLS sockets come with the TLS configuration; until then a secure end
// refuses rather than fall back to a plain stream.
ISocket* makeDataSocket(IPC* end, std::unique_ptr<PlainSocket>& plain, bool /*isServer*/,
                        const char* /*expectedPeer*/) {
    // The refusal comes before plain gives up its socket, so on this path the caller's unique_ptr
    // still owns it and destroys it as the exception passes.
    if (end->useSecure())
        VORDA_THROW(SecureCommsException,
                    VordaException::ArgsDef("SecureComms_Unavailable",
                                            "TLS connections are not available in this build"),
                    nullptr);
    return plain.release();
}

// Releases a descriptor that no socket object owns yet.
void closeUnowned(int& fd) {
    // Resetting the variable to -1 makes a second call harmless, and the set-up functions use the
    // same value to mark a descriptor that a socket object has taken over.
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
}

const char* mapTimeoutReturn(const char* result, int timeout) {
    // Compares addresses, which works because receiveOrPeek returns this very array. A caller who
    // gave a positive limit is told that it ran out; without one the text stays "not ready".
    if (timeout > 0 && result == String_IpcDataNotReady_Mess_EN_PRIVATE)
        return String_IpcTimedOut_Mess_EN_PRIVATE;
    return result;
}

// Zero and negative limits both become -1; a limit of 5 stays 5.
int waitingTimeout(int timeout) { return timeout <= 0 ? -1 : timeout; }

}  // namespace

// ---------------------------------------------------------------------------
// The record.

IPC::IPC(SSL::SslEnvFactory* factory, IpcType kind) : type(kind), envFactory(factory) {}

IPC::~IPC() {
    if (peer != nullptr) Str_Delete_Ex(nullptr, peer);
    peer = nullptr;
    free(buffer);
    buffer = readPos = dataEnd = bufferEnd = nullptr;
    clientSock.reset();
    sock.reset();
}

// A factory alone is not enough: until it is initialised the end counts as plain.
bool IPC::useSecure() const { return envFactory != nullptr && envFactory->isInitialised(); }

int IPC::sd() const { return sock ? sock->getRawSocket() : -1; }

int IPC::sd_client() const { return clientSock ? clientSock->getRawSocket() : -1; }

// A client talks over the socket it connected, a server over the accepted one. For a server
// without a connection the result is NULL, never the listening socket.
ISocket* IPC::dataSocket() const { return isClient() ? sock.get() : clientSock.get(); }

bool IPC::allocateReceiveBuffer() {
    // The new block is obtained before the old one is freed, so a failure leaves the old buffer
    // and its positions usable. On success unread bytes are dropped, as all positions start again
    // at the beginning.
    unsigned char* block = static_cast<unsigned char*>(malloc(IPC_RECEIVE_BUFFER_SIZE));
    if (block == nullptr) return false;
    free(buffer);
    buffer = readPos = dataEnd = block;
    bufferEnd = block + IPC_RECEIVE_BUFFER_SIZE;
    return true;
}

bool IPC::resizeReceiveBuffer(size_t size) {
    unsigned char* const old = buffer;
    // The positions are kept as offsets because they point into the block that is about to be
    // replaced. With no buffer yet, all pointers being NULL, both offsets are 0.
    const size_t readOffset = static_cast<size_t>(reinterpret_cast<uintptr_t>(readPos) - reinterpret_cast<uintptr_t>(old));
    const size_t dataOffset = static_cast<size_t>(reinterpret_cast<uintptr_t>(dataEnd) - reinterpret_cast<uintptr_t>(old));
    // The bytes already read are kept too, so the limit is the end of the data and not the unread
    // amount. With the read position at 100 and the data end at 300, size 200 is refused, while
    // 600 succeeds and leaves 200 bytes unread.
    if (size < dataOffset || size == 0) return false;
    // A new block with only the received bytes copied: growth is rare, and
    // the old block stays intact when memory is short.
    unsigned char* block = static_cast<unsigned char*>(malloc(size));
    if (block == nullptr) return false;
    if (dataOffset > 0) memcpy(block, old, dataOffset);
    buffer = block;
    readPos = block + readOffset;
    dataEnd = block + dataOffset;
    bufferEnd = block + size;
    // Freed last, after the copy and after the members have moved to the new block.
    free(old);
    return true;
}

const char* IPC::accept() {
    if (isClient()) {
        pvk_assert_fn("!NLS_(\"Usage: cannot accept on a client socket\")", __FILE__, __LINE__);
        return String_IpcNotAClient_Mess_EN_PRIVATE;
    }
    // One connection at a time: getClient or ipcDisconnect has to clear it before the next accept.
    if (clientSock) return String_IpcAlreadyAccepted_Mess_EN_PRIVATE;
    for (;;) {
        int fd;
        struct sockaddr_in from;
        socklen_t fromLength = sizeof from;
        do {
            // An end for which isSocket holds asks for the caller's IPv4 address, used for peer
            // below; other ends pass NULL. SOCK_CLOEXEC keeps the descriptor from passing to
            // programs started with exec. A signal that interrupts the wait just restarts it.
            if (isSocket())
                fd = ::accept4(sd(), reinterpret_cast<struct sockaddr*>(&from), &fromLength, SOCK_CLOEXEC);
            else
                fd = ::accept4(sd(), nullptr, nullptr, SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            // The flag argument is NULL because a failed accept says nothing about a data
            // connection; broken stays as it was.
            const char* text = ipcSocketError(errno, nullptr);
            if (text == nullptr || *text == '\0')
                return internedText("Internal error: ipcSocketError does not indicate failure");
            return text;
        }
        if (isSocket()) {
            char dotted[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
            // The text of the previous caller is released first, since peer owns its reference.
            if (peer != nullptr) Str_Delete_Ex(nullptr, peer);
            peer = Str_Save_Ex(nullptr, dotted);
            logger().writeLn(3, "Accepted socket %i from %s", fd, dotted);
        }
        try {
            std::unique_ptr<PlainSocket> plain(new PlainSocket(fd));
            clientSock.reset(makeDataSocket(this, plain, true, ""));
            clientSock->initialize();
        } catch (const VordaException& e) {
            // On a server end this drops the failed connection and leaves the listening socket
            // open.
            ipcDisconnect(this);
            broken = 1;
            debugReport(std::string("Exception accepting connection to server IPC. Details: ") + e.what(true));
            // The log level decides which form of the text the caller gets. It is copied because
            // the exception ends with this handler.
            return internedText(e.what(logger().getLevel() <= Debug::Logger::LogMinimal));
        }
        // NULL goes back just when isAccepted holds; otherwise the loop waits for another
        // connection.
        if (isAccepted()) return nullptr;
    }
}

IPC* IPC::getClient() {
    // Clients and servers without an accepted connection have nothing to hand over.
    if (!isServer() || !clientSock) return nullptr;
    IPC* client = new IPC(envFactory, type);
    if (peer != nullptr) client->peer = Str_Save_Ex(nullptr, peer);
    // The move empties this end's slot, so it can accept again. The new record keeps the server
    // kind but has no listening socket: sd() gives -1 for it, and its data still goes through
    // clientSock. The caller owns the record.
    client->clientSock = std::move(clientSock);
    pvk_assert(client->sock.get() == NULL);
    client->allocateReceiveBuffer();
    client->lastActivity = static_cast<int>(timestamp());
    return client;
}

const char* IPC::sendDataEvenIfEmpty(int length, const unsigned char* data) {
    ISocket* socket = dataSocket();
    if (socket == nullptr) return String_IpcNotConnected_Mess_EN_PRIVATE;
    // The remainder runs from 0 to 999, so a rate of 1000 hits each time. An injected failure
    // drops the connection and marks it broken, as a real loss would.
    if (error_rate > 0 && random() % 1000 < error_rate) {
        logger().write(6, "Send: Injecting socket error into IPC\n");
        ipcDisconnect(this);
        broken = 1;
        return String_IpcInjectedError_Mess_EN_PRIVATE;
    }
    const bool trace = tracing();
    const int fd = socket->getRawSocket();
    if (trace) logger().writeLn(kTraceLevel, "Doing ISocket::send() of %d bytes on %d", length, fd);
    int remaining = length;
    const unsigned char* next = data;
    // A socket may take part of the data, so the loop carries on behind what was sent: of 10
    // bytes, a first send of 6 leaves 4 starting at offset 6. A length of 0 skips the loop and
    // still counts as activity.
    while (remaining > 0) {
        int error = 0;
        int n = socket->send(next, remaining, error);
        if (n < 0) {
            // Nothing was sent in this call, so the same bytes are offered again.
            if (error == EINTR) {
                if (trace) logger().writeLn(kTraceLevel, "ISocket::send() returned ERR_INTERRUPT on %d (continuing)", fd);
                continue;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // No progress within the send bound: the peer stopped
                // reading, and part of a packet may be on the wire, so the
                // stream cannot be used again.
                logger().writeLn(Debug::Logger::LogMinimal,
                                 "ISocket::send() made no progress for %d seconds on %d", IPC_SEND_PROGRESS_TIMEOUT, fd);
                ipcDisconnect(this);
                broken = 1;
                return String_IpcTimedOut_Mess_EN_PRIVATE;
            }
            if (error == EPIPE && trace) logger().writeLn(kTraceLevel, "ISocket::send() generated EPIPE on %d", fd);
            // Other errors leave the socket object in place; ipcSocketError sets broken according
            // to the error.
            return ipcSocketError(error, &broken);
        }
        if (trace) logger().writeLn(kTraceLevel, "ISocket::send() sent %d bytes", n);
        remaining -= n;
        next += n;
        if (remaining < 0) {
            logger().writeLn(Debug::Logger::LogAlways,
                             "Unexpected: ISocket::send() sent more than requested: %d bytes", n);
            break;
        }
    }
    if (trace) logger().writeLn(kTraceLevel, "ISocket::send() sent %d bytes on %d", length, fd);
    // Reached after the whole length was handled, so a failed send does not count as activity.
    lastActivity = static_cast<int>(timestamp());
    return nullptr;
}

const char* IPC::receiveData(int length, unsigned char* out, int* received, int timeout) {
    return receiveOrPeek(length, out, received, timeout, false);
}

const char* IPC::peekData(int length, unsigned char* out, int* received, int timeout) {
    return receiveOrPeek(length, out, received, timeout, true);
}

bool IPC::canPeek() const {
    ISocket* socket = dataSocket();
    return socket != nullptr && socket->canPeek();
}

const char* IPC::receiveOrPeek(int length, unsigned char* out, int* received, int timeout, bool peek) {
    if (received != nullptr) *received = 0;
    // The first receive on a server end waits for a connection by itself. The timeout is not
    // applied to that wait, only to the read that follows.
    if (isServer() && !clientSock) {
        const char* text = accept();
        if (text != nullptr) return text;
    }
    ISocket* socket = dataSocket();
    if (socket == nullptr) return String_IpcNotConnected_Mess_EN_PRIVATE;
    const bool trace = tracing();
    // Kept in a variable because the socket object is gone after ipcDisconnect, while the log line
    // before it and the traces still name the descriptor.
    const int fd = socket->getRawSocket();
    const char* const call = peek ? "peek" : "recv";
    if (trace) logger().writeLn(kTraceLevel, "Doing ISocket::%s(%i) of %d bytes", call, fd, length);
    // The limit is in seconds and the socket calls take it multiplied by 1000, so the cap comes
    // first to bound the product: 5 is passed as 5000, and -1 as -1000.
    if (timeout > IPC_MAX_RECEIVE_TIMEOUT) timeout = IPC_MAX_RECEIVE_TIMEOUT;
    int error = 0;
    int n = peek ? socket->peek(out, length, error, timeout * 1000) : socket->recv(out, length, error, timeout * 1000);
    if (n > 0) {
        if (trace) logger().writeLn(kTraceLevel, "ISocket::%s(%i) returned %d bytes", call, fd, n);
        if (received != nullptr) *received = n;
        // Peeked bytes are counted when they are taken.
        if (!peek) {
            lastActivity = static_cast<int>(timestamp());
            bytesReceived += static_cast<uint64_t>(n);
        }
        return nullptr;
    }
    // Nothing arrived in time. The connection stays open and broken is not touched, so the caller
    // can simply try again.
    if (n == -1 && error == EAGAIN) {
        if (trace)
            logger().writeLn(kTraceLevel,
                             "ISocket::%s(%i, timeout=%i) returned SOCKET_ERROR, ERR_WOULDBLOCK. Returning", call,
                             fd, timeout);
        return String_IpcDataNotReady_Mess_EN_PRIVATE;
    }
    if (n == -1) return ipcSocketError(error, &broken);
    // A result of 0 means that the peer closed the stream. The caller sees it as a connection
    // reset with broken set to 1. ipcSocketError sets errno itself, so what the disconnect does to
    // errno does not matter.
    logger().write(3, "recv(%i) returned 0: disconnecting\n", fd);
    ipcDisconnect(this);
    return ipcSocketError(ECONNRESET, &broken);
}

const char* IPC::receiveString(char** out, int timeout) {
    if (out != nullptr) *out = nullptr;
    char area[2000];
    int received = 0;
    // Asks for one byte less than the area holds, which leaves room for the terminator. It is a
    // single read, so longer data stays in the socket for the next call, and a text sent in one
    // piece may arrive in several.
    const char* text = receiveData(1999, reinterpret_cast<unsigned char*>(area), &received, timeout);
    if (text != nullptr) return text;
    area[received] = '\0';
    // Copied up to the first NUL byte; received bytes after an embedded NUL are not in the result.
    if (out != nullptr) *out = Str_Save_Ex(nullptr, area);
    return nullptr;
}

const char* IPC::receiveBuffer(BUF* buf, int timeout) {
    if (buf == nullptr) return String_IpcNoDataToSend_Mess_EN_PRIVATE;
    // Emptied before the read, so a failed receive leaves no old content behind.
    BufEmpty(buf);
    // One byte of the capacity stays unused: a capacity of 100 reads at most 99 bytes. A capacity
    // of 1 or less returns success without reading.
    int room = buf->capacity - 1;
    if (room < 1) return nullptr;
    std::unique_ptr<unsigned char[]> scratch(new unsigned char[static_cast<size_t>(room)]);
    int received = 0;
    const char* text = receiveData(room, scratch.get(), &received, timeout);
    if (text != nullptr) return text;
    // Appended with an explicit count, so NUL bytes in the data are kept.
    buf->catBinary(reinterpret_cast<const char*>(scratch.get()), received);
    return nullptr;
}

const char* IPC::receiveFixedLengthString(char* out, unsigned length, unsigned& received, int timeout) {
    received = 0;
    if (out == nullptr) return String_IpcNotConnected_Mess_EN_PRIVATE;
    int wait = timeout;
    // Collects pieces until the length is complete: for 8 bytes arriving as 3 and 5, the second
    // read asks for 5 and writes at offset 3. The area needs length + 1 bytes, because the
    // terminator goes behind the last byte received.
    while (received < length) {
        int n = 0;
        const char* text = receiveData(static_cast<int>(length - received),
                                       reinterpret_cast<unsigned char*>(out) + received, &n, wait);
        wait = -1;
        if (text != nullptr) {
            text = mapTimeoutReturn(text, timeout);
            if (text == String_IpcTimedOut_Mess_EN_PRIVATE || text == String_IpcDataNotReady_Mess_EN_PRIVATE)
                continue;
            // After an error the bytes that did arrive are terminated and counted in received, so
            // the caller can still use them.
            out[received] = '\0';
            return text;
        }
        received += static_cast<unsigned>(n);
    }
    out[received] = '\0';
    return nullptr;
}

bool IPC::descriptorsValid() const {
    struct sockaddr_storage address;
    socklen_t size = sizeof address;
    auto fails = [&](int fd) {
        // getsockname overwrites the size with the length of the address, so it is set again for
        // each call. The address itself is not used; the call serves to show whether the
        // descriptor is still an open socket.
        size = sizeof address;
        return getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &size) != 0;
    };
    if (isClient()) {
        if (fails(sd())) {
            logger().write(3, "Suspicious sd (%d) on client IPC: %s\n", sd(), strerror(errno));
            return false;
        }
        return true;
    }
    // A record made by getClient has no listening socket and is judged by its connection alone; a
    // server that is still waiting is judged by its listening socket.
    if (sock && fails(sd())) {
        logger().write(3, "Suspicious sd (%d) on server IPC: %s\n", sd(), strerror(errno));
        return false;
    }
    if (isAccepted() && fails(sd_client())) {
        logger().write(3, "Suspicious sd_client (%d) on accepted client IPC: %s\n", sd_client(), strerror(errno));
        return false;
    }
    return true;
}

bool IPC::shutdownSocket(int how) {
    // Acts on the data connection, so a server's listening socket is not affected. The descriptor
    // stays open and owned by its socket object; with no connection the result is false.
    int fd = isClient() ? sd() : sd_client();
    if (fd == -1) return false;
    if (::shutdown(fd, how) != 0) {
        logger().write(Debug::Logger::LogMinimal, "IPC shutdown failed: %s\n", strerror(errno));
        return false;
    }
    return true;
}

std::string IPC::getTextualDescription() const {
    ISocket* socket = dataSocket();
    return socket ? socket->getTextualDescription() : std::string("void");
}

// ---------------------------------------------------------------------------
// Creating and destroying.

void ipcDelete(IPC* ipc) { delete ipc; }

// Takes the address of the caller's pointer so that it cannot be used after the delete. A pointer
// that is already NULL is fine, as deleting NULL does nothing.
void ipcDeleteAndNull(IPC** ipc) {
    if (ipc == nullptr) return;
    delete *ipc;
    *ipc = nullptr;
}

void ipcDisconnect(IPC* ipc) {
    if (ipc == nullptr) return;
    // Closes the data side and keeps the record with its peer and buffer. A server keeps its
    // listening socket and may accept again; a client has no socket left and its sends and
    // receives report that it is not connected.
    if (ipc->isClient())
        ipc->sock.reset();
    else
        ipc->clientSock.reset();
}

// ---------------------------------------------------------------------------
// Setting up.

// The wildcard IPv4 address on a port (0: any free port).
static struct sockaddr_in anyAddress(unsigned short port) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    // Address and port are stored in network byte order, as the socket calls expect.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    return address;
}

const char* ipcServerSocket(SSL::SslEnvFactory* factory, unsigned short port, IPC** out, bool reuseAddress) {
    if (out != nullptr) *out = nullptr;
    IPC* end = new IPC(factory, IpcTcpServer);
    int fd = -1;
    // Used in the failure report; for port 0 it is replaced by the port the system chose.
    int shownPort = port;
    try {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) raise("socket() failed");
        struct sockaddr_in address = anyAddress(port);
        // Has to come before bind, which is where the option takes effect. A failure to set it is
        // ignored, and bind then decides.
        if (reuseAddress) {
            int one = 1;
            (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        }
        if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) raise("bind() failed");
        if (port == 0) {
            // bind has picked a free port, and getsockname writes it into the address in network
            // byte order.
            socklen_t size = sizeof address;
            if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &size) != 0)
                raise("getsockname() failed");
            shownPort = ntohs(address.sin_port);
        }
        if (::listen(fd, runAsVordanet ? 1 : 5) != 0) raise("listen() failed");
        // From here the socket object owns the descriptor. Setting fd to -1 straight after keeps
        // the catch block from closing it a second time.
        end->sock.reset(new PlainSocket(fd));
        fd = -1;
        end->sock->initialize();
        end->peer = Str_Save_Ex(nullptr, "");
        if (!end->allocateReceiveBuffer()) {
            errno = ENOMEM;
            raise("socket() failed");
        }
    } catch (const VordaException& e) {
        // The text belongs to the exception, not to the end, so it can still be copied after the
        // end is deleted.
        const char* brief = e.what(true);
        logger().writeLn(Debug::Logger::LogAlways, "IPC failure: ipcServerSocket(%d): %s", shownPort, brief);
        debugReport("Exception ipcServerSocket for port: " + std::to_string(shownPort) +
                    ". Exception details: " + brief);
        closeUnowned(fd);
        ipcDelete(end);
        return internedText(brief);
    }
    // The caller's pointer is written after the last step that can fail; on failure it keeps the
    // NULL from the start.
    if (out != nullptr) *out = end;
    return nullptr;
}

const char* ipcClientSocketNative(SSL::SslEnvFactory* factory, unsigned short port, const char* host, IPC** out) {
    if (out != nullptr) *out = nullptr;
    IPC* end = new IPC(factory, IpcTcpClient);
    end->peer = Str_Save_Ex(nullptr, host);
    int fd = -1;
    try {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) raise("socket() failed");
        // Port 0 lets the system choose the local port.
        struct sockaddr_in local = anyAddress(0);
        if (::bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) raise("bind");

        struct sockaddr_in target;
        memset(&target, 0, sizeof target);
        target.sin_family = AF_INET;
        target.sin_port = htons(port);
        // A dotted address is taken directly, without asking the resolver; other names go to
        // getaddrinfo, limited to IPv4, and the first address found is used. A NULL host stays
        // unresolved and fails below.
        bool resolved = host != nullptr && inet_pton(AF_INET, host, &target.sin_addr) == 1;
        if (!resolved && host != nullptr) {
            struct addrinfo hints;
            memset(&hints, 0, sizeof hints);
            hints.ai_family = AF_INET;
            hints.ai_socktype = SOCK_STREAM;
            struct addrinfo* found = nullptr;
            if (getaddrinfo(host, nullptr, &hints, &found) == 0 && found != nullptr) {
                target.sin_addr = reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr;
                resolved = true;
            }
            if (found != nullptr) freeaddrinfo(found);
        }
        // A name that resolves to nothing must not connect to the wildcard
        // address, which the system takes for this machine.
        if (!resolved) {
            errno = EHOSTUNREACH;
            raise("connect() failed");
        }
        int rc;
        do {
            rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&target), sizeof target);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) raise("connect() failed");
        // The descriptor passes to plain, then fd is marked as taken, and then makeDataSocket may
        // throw. In this order the descriptor has one owner at each point.
        std::unique_ptr<PlainSocket> plain(new PlainSocket(fd));
        fd = -1;
        end->sock.reset(makeDataSocket(end, plain, false, host));
        end->sock->initialize();
        if (!end->allocateReceiveBuffer()) {
            errno = ENOMEM;
            raise("socket() failed");
        }
    } catch (const VordaException& e) {
        const char* brief = e.what(true);
        // Before the hand-over fd is the descriptor; after it the number comes from the end's
        // socket, or is -1 when there is none.
        int shownFd = fd != -1 ? fd : end->sd();
        logger().writeLn(Debug::Logger::LogMinimal, "IPC failure: ipcClientSocket(%s:%d.%i): %s",
                         host ? host : "", port, shownFd, brief);
        debugReport("Exception ipcClientSocketNative for port: " + std::to_string(port) +
                    " and host: " + (host ? host : "") + ". Exception details: " + brief);
        closeUnowned(fd);
        ipcDelete(end);
        // Refused secure connections go on to the caller as exceptions, other failures become a
        // text. The clean-up above is done by then, so nothing is left for whoever catches it.
        if (dynamic_cast<const SecureCommsException*>(&e) != nullptr) throw;
        return internedText(brief);
    }
    if (out != nullptr) *out = end;
    return nullptr;
}

const char* ipcClientSocket(SSL::SslEnvFactory* factory, unsigned short port, const char* host, IPC** out) {
    try {
        // Same connection set-up, but a secure failure also comes back as a text, so callers have
        // one kind of error to handle.
        return ipcClientSocketNative(factory, port, host, out);
    } catch (const SecureCommsException& e) {
        debugReport("Exception ipcClientSocket for port: " + std::to_string(port) +
                    ". Exception details: " + e.what(true));
        return internedText(e.what(true));
    }
}

namespace {

// Opens a Unix-domain stream socket as the end's own socket and fills the
// address of the path; a path that does not fit raises `failure`.
int openUnixSocket(IPC* end, const char* path, struct sockaddr_un& address, const char* failure) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) raise("socket() failed");
    // The end takes the descriptor over at once, so a later failure just has to delete the end.
    // The number returned is for bind or connect and must not be closed by the caller.
    end->sock.reset(new PlainSocket(fd));
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path must leave a byte for the terminator: with the 108-byte field of Linux, 107
    // characters fit and 108 are refused. The strcpy below relies on this check.
    if (path == nullptr || strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        raise(failure);
    }
    strcpy(address.sun_path, path);
    return fd;
}

// Reports a failed Unix-domain set-up, releases the end and returns the
// interned brief text.
const char* localFailure(IPC* end, const char* function, unsigned level, const char* path,
                         const VordaException& e) {
    const char* brief = e.what(true);
    const char* shown = path ? path : "";
    logger().write(level, "IPC failure: %s(%s) error: %s\n", function, shown, brief);
    debugReport(std::string("Exception ") + function + " for: " + shown + ". Exception details: " + brief);
    // The end goes first, which also closes its socket; the brief text belongs to the exception
    // and is still there to copy.
    ipcDelete(end);
    return internedText(brief);
}

}  // namespace

const char* ipcServer(char* path, IPC** out) {
    if (out != nullptr) *out = nullptr;
    // Without a factory useSecure is false, so local connections use plain sockets. Unlike the TCP
    // set-up, no receive buffer is allocated here.
    IPC* end = new IPC(nullptr, IpcLocalServer);
    end->peer = Str_Save_Ex(nullptr, path);
    try {
        struct sockaddr_un address;
        int fd = openUnixSocket(end, path, address, "bind() failed");
        // bind creates the socket file and fails when the path already exists; an old file is not
        // removed here.
        if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) raise("bind() failed");
        // Connecting needs write permission on the socket file, which the process's umask may have
        // taken away. The file exists once bind has succeeded, so the mode is set after it; the
        // result is not checked.
        chmod(path, 0777);
        if (::listen(fd, 5) != 0) raise("listen() failed");
    } catch (const VordaException& e) {
        return localFailure(end, "ipcServer", Debug::Logger::LogAlways, path, e);
    }
    if (out != nullptr) *out = end;
    return nullptr;
}

const char* ipcClient(char* path, IPC** out) {
    if (out != nullptr) *out = nullptr;
    // No peer text is recorded for this kind of end.
    IPC* end = new IPC(nullptr, IpcLocalClient);
    try {
        struct sockaddr_un address;
        int fd = openUnixSocket(end, path, address, "connect failed");
        int rc;
        do {
            rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) raise("connect failed");
    } catch (const VordaException& e) {
        return localFailure(end, "ipcClient", Debug::Logger::LogMinimal, path, e);
    }
    if (out != nullptr) *out = end;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Serving, sending, receiving.

const char* ipcAccept(IPC* ipc) { return ipc ? ipc->accept() : nullptr; }

IPC* ipcGetServerClient(IPC* ipc) { return ipc ? ipc->getClient() : nullptr; }

const char* ipcSendDataEvenIfEmpty(IPC* ipc, int length, const unsigned char* data) {
    if (ipc == nullptr || data == nullptr) return String_IpcNoDataToSend_Mess_EN_PRIVATE;
    return ipc->sendDataEvenIfEmpty(length, data);
}

// Refuses lengths below 1; ipcSendDataEvenIfEmpty is the way to pass a length of 0.
const char* ipcSendData(IPC* ipc, int length, const unsigned char* data) {
    if (length < 1) return String_IpcNoDataToSend_Mess_EN_PRIVATE;
    return ipcSendDataEvenIfEmpty(ipc, length, data);
}

const char* ipcSendString(IPC* ipc, int length, const char* text) {
    return ipcSendData(ipc, length, reinterpret_cast<const unsigned char*>(text));
}

const char* ipcSendString(IPC* ipc, const char* text) {
    if (text == nullptr || *text == '\0') return String_IpcNoDataToSend_Mess_EN_PRIVATE;
    // The terminating NUL is not counted and so not sent; the receiver has to find the end of the
    // text in another way.
    return ipcSendString(ipc, static_cast<int>(strlen(text)), text);
}

// Reads raw bytes once: the count may be less than length, and no terminator is added.
const char* ipcReceiveString(IPC* ipc, int length, char* buffer, int* received) {
    if (received != nullptr) *received = 0;
    if (ipc == nullptr) return String_IpcNotConnected_Mess_EN_PRIVATE;
    return ipc->receiveData(length, reinterpret_cast<unsigned char*>(buffer), received,
                            static_cast<int>(ipc->receiveTimeout));
}

const char* ipcReceiveData(IPC* ipc, int length, unsigned char* buffer, int* received) {
    return ipcReceiveString(ipc, length, reinterpret_cast<char*>(buffer), received);
}

const char* ipcReceiveString(IPC* ipc, char** out) {
    if (out != nullptr) *out = nullptr;
    if (ipc == nullptr) return String_IpcNotConnected_Mess_EN_PRIVATE;
    return ipc->receiveString(out, static_cast<int>(ipc->receiveTimeout));
}

const char* ipcReceiveTimeout(IPC* ipc, char** out, int timeout) {
    if (out != nullptr) *out = nullptr;
    if (ipc == nullptr) return String_IpcNotConnected_Mess_EN_PRIVATE;
    // The limit is turned into a wait value for the read, while the result is mapped with the
    // caller's own value. With 5, no data in time gives "IPC timed out"; with 0 the wait is -1 and
    // the text is not changed.
    return mapTimeoutReturn(ipc->receiveString(out, waitingTimeout(timeout)), timeout);
}

const char* ipcReceiveTimeout(IPC* ipc, int timeout, unsigned char* buffer, unsigned length) {
    if (ipc == nullptr) return String_IpcNotConnected_Mess_EN_PRIVATE;
    // The count is not reported; a NULL result means that at least one byte arrived.
    return mapTimeoutReturn(ipc->receiveData(static_cast<int>(length), buffer, nullptr, waitingTimeout(timeout)),
                            timeout);
}

const char* ipcReceiveBuffer(IPC* ipc, BUF* buf) {
    if (ipc == nullptr) return String_IpcNotConnected_Mess_EN_PRIVATE;
    return ipc->receiveBuffer(buf, static_cast<int>(ipc->receiveTimeout));
}

const char* ipcReceiveBufferTimeout(IPC* ipc, BUF* buf, int timeout) {
    if (ipc == nullptr) return String_IpcNotConnected_Mess_EN_PRIVATE;
    return mapTimeoutReturn(ipc->receiveBuffer(buf, waitingTimeout(timeout)), timeout);
}

const char* ipcReceiveFixedLengthString(IPC* ipc, char* out, unsigned length, int timeout, unsigned& received) {
    received = 0;
    if (ipc == nullptr) return String_IpcNotConnected_Mess_EN_PRIVATE;
    return mapTimeoutReturn(ipc->receiveFixedLengthString(out, length, received, waitingTimeout(timeout)),
                            timeout);
}

const char* ipcReceiveFixedLenBuffer(IPC* ipc, std::string& out, int length, unsigned& received) {
    received = 0;
    if (ipc == nullptr) return String_IpcNotConnected_Mess_EN_PRIVATE;
    if (length < 0) length = 0;
    // One byte more than the length for the terminator written by receiveFixedLengthString. A
    // negative length was raised to 0 first, which reads nothing and gives an empty text.
    std::unique_ptr<char[]> scratch(new char[static_cast<size_t>(length) + 1]);
    const char* text = ipc->receiveFixedLengthString(scratch.get(), static_cast<unsigned>(length), received,
                                                     static_cast<int>(ipc->receiveTimeout));
    // Done on failure as well, so out holds what arrived before the error. The explicit count
    // keeps NUL bytes in the data.
    out.assign(scratch.get(), received);
    return text;
}

// ---------------------------------------------------------------------------
// Inspecting.

int ipcGetSocket(IPC* ipc, ISocket** out) {
    ISocket* socket = ipc ? ipc->dataSocket() : nullptr;
    if (out != nullptr) *out = socket;
    return socket ? socket->getRawSocket() : -1;
}

const char* ipcSocketError(int error, unsigned* broken) {
    // The flag is written either way: 1 for ECONNRESET, 0 for any other error. errno is set next
    // because sys_unix_err_mess takes no argument and gets the error through it.
    if (broken != nullptr) *broken = error == ECONNRESET ? 1 : 0;
    errno = error;
    return sys_unix_err_mess();
}

bool ipcPollReady(IPC* ipc) {
    if (ipc == nullptr) return false;
    ISocket* socket = ipc->dataSocket();
    if (socket == nullptr) return false;
    // A pipe end with a data socket counts as ready without asking the system. Other ends are
    // asked with a wait of 0; bytes already in the receive buffer are not looked at.
    if (ipc->isPipe()) return true;
    return socket->isDataAvailable(0);
}

char* ipcAddr(const char* name) {
    if (name == nullptr) return nullptr;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    // The hints limit the answer to IPv4, which is what makes the cast to sockaddr_in below valid.
    // The first address is used when there are several.
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return nullptr;
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr, dotted, sizeof dotted);
    freeaddrinfo(found);
    return Str_Save_Ex(nullptr, dotted);
}

char* ipcHostName(char* dottedAddress) {
    if (dottedAddress == nullptr) return nullptr;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    // Takes dotted IPv4 text and nothing else; a host name gives NULL.
    if (inet_pton(AF_INET, dottedAddress, &address.sin_addr) != 1) return nullptr;
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes a missing name an error. Without it the dotted address itself would come
    // back as if it were a name.
    if (getnameinfo(reinterpret_cast<struct sockaddr*>(&address), sizeof address, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return nullptr;
    return Str_Save_Ex(nullptr, name);
}

char* getFullHostName() {
    char name[256];
    if (gethostname(name, sizeof name) != 0) return nullptr;
    // gethostname may leave a name that was cut off without a terminator, so the last byte is set
    // in any case.
    name[sizeof name - 1] = '\0';
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return nullptr;
    // Copied before freeaddrinfo, which releases the canonical name together with the list.
    char* result = found->ai_canonname ? Str_Save_Ex(nullptr, found->ai_canonname) : nullptr;
    freeaddrinfo(found);
    return result;
}
