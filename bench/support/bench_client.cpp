// Benchmark support: a lean client connection of the packet protocol.
#include "bench/support/bench_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "bench/support/reference_servers.h"
#include "general/ipc.h"

namespace vordabench {

using namespace VordadProtocol;

namespace {

using Clock = std::chrono::steady_clock;

// The three texts below are static, so callers may keep the pointer they get through an error
// result for as long as they like.
const char kTimedOut[] = "no reply in time";
const char kNotOpen[] = "not connected";
const char kBadReply[] = "unreadable reply";

// The result is cut down to whole milliseconds and clamped at zero, because poll takes a negative
// time-out as a wait without end. With 0.9 ms left it already gives 0, which the callers treat as
// expired.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The transport reports "nothing complete yet" as an error text, so the text itself has to be
// compared. A null error gives false, which lets tryReceive tell a missing packet without an error
// from one that is merely not here yet.
bool isNotReady(const char* error) {
    return error && strcmp(error, String_IpcDataNotReady_Mess_EN_PRIVATE) == 0;
}

// Asynchronous messages of the server take no sequence number.
bool isAsync(const dbp_packet* p) {
    // Reply class and type must both be '0' as well, so a success packet, whose type is 'S', is
    // never taken for an asynchronous one.
    return p->packetClass == 'A' && p->replyClass == '0' && p->replyType == '0' &&
           (p->packetType == 'M' || p->packetType == 'O' || p->packetType == 'K');
}

}  // namespace

// In each builder the last number passed to dbp_returnPacket equals the number of arguments added
// after it. A change to the argument list has to change both. The connection id and the sequence
// numbers are filled in later by Connection::send.
dbp_packet* makeGetOption(const char* name) {
    dbp_packet* p = dbp_returnPacket('A', 'G', '0', '0', 0, 0, 1);
    dbp_addStringArg(p, name);
    return p;
}

dbp_packet* makeConnect(const char* user, const char* host) {
    dbp_packet* p = dbp_returnPacket('A', 'C', '0', '0', 0, 0, 5);
    dbp_addStringArg(p, user);
    dbp_addStringArg(p, host);
    dbp_addIntegerArg(p, VDBP_PROTOCOL_MAJOR);
    dbp_addIntegerArg(p, VDBP_PROTOCOL_MINOR);
    dbp_addStringArg(p, "9.7.0.0");
    return p;
}

namespace {

// Open and stream requests take the same four arguments in the same order and differ in the packet
// type alone, so the two public builders share this one.
dbp_packet* makeOpenLike(char type, const char* path, const char* mode, int levels, int cachePolicy) {
    dbp_packet* p = dbp_returnPacket('F', type, '0', '0', 0, 0, 4);
    dbp_addStringArg(p, path);
    dbp_addStringArg(p, mode);
    dbp_addIntegerArg(p, levels);
    dbp_addIntegerArg(p, cachePolicy);
    return p;
}

}  // namespace

dbp_packet* makeFileOpen(const char* path, const char* mode, int levels, int cachePolicy) {
    return makeOpenLike('O', path, mode, levels, cachePolicy);
}

dbp_packet* makeFileStream(const char* path, const char* mode, int levels, int cachePolicy) {
    return makeOpenLike('S', path, mode, levels, cachePolicy);
}

dbp_packet* makeFileRead(int handle) {
    dbp_packet* p = dbp_returnPacket('F', 'R', '0', '0', 0, 0, 1);
    dbp_addIntegerArg(p, handle);
    return p;
}

dbp_packet* makeFileWrite(int handle, const std::string& bytes) {
    dbp_packet* p = dbp_returnPacket('F', 'W', '0', '0', 0, 0, 2);
    dbp_addIntegerArg(p, handle);
    // The packet gets a buffer of its own, so the caller's string may change or go away
    // afterwards. An empty string skips the copy but still yields a data argument of length 0. The
    // size has to fit an int.
    char* data = dbp_newData(static_cast<int>(bytes.size()));
    if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
    dbp_addDataArg(p, static_cast<int>(bytes.size()), data, 1);
    return p;
}

dbp_packet* makeFileClose(int handle) {
    dbp_packet* p = dbp_returnPacket('F', 'C', '0', '0', 0, 0, 2);
    dbp_addIntegerArg(p, handle);
    // A close carries a data argument even though it has nothing to write: length 0 and no buffer.
    dbp_addDataArg(p, 0, nullptr, 0);
    return p;
}

dbp_packet* makeCacheClose(bool nested) {
    dbp_packet* p = dbp_returnPacket('C', 'C', '0', '0', 0, 0, 1);
    dbp_addIntegerArg(p, nested ? 1 : 0);
    return p;
}

bool isSuccess(const dbp_packet* p) { return p && p->packetClass == 'A' && p->packetType == 'S'; }

// The tests go from null to success to failure to everything else, and the later ones rely on the
// null test coming first. A stray packet of class F and type R with reply fields 00 gives
// "unexpected packet FR00". The text is copied into a string, so it outlives the packet.
std::string replyProblem(const dbp_packet* p) {
    if (!p) return "no reply";
    if (isSuccess(p)) return std::string();
    if (p->packetClass == 'A' && p->packetType == 'F') {
        const dbp_arg* a = p->firstArg;
        if (a && a->kind == DBP_ARG_STRING && a->value.s) return a->value.s;
        return "failure without a text";
    }
    char text[64];
    snprintf(text, sizeof text, "unexpected packet %c%c%c%c", p->packetClass, p->packetType,
             p->replyClass, p->replyType);
    return text;
}

// A missing argument, one of another kind and a null packet all give 0, the same as a real 0, so
// use this where 0 needs no distinction.
int32_t integerArg(const dbp_packet* p, unsigned n) {
    const dbp_arg* a = p ? dbp_getArg(p, n) : nullptr;
    return a && a->kind == DBP_ARG_INTEGER ? a->value.i : 0;
}

// Unlike integerArg this can tell absence from emptiness: an empty piece gives 0, no piece gives
// -1. The read loops of the benchmark depend on that difference.
int dataLength(const dbp_packet* p, unsigned n) {
    const dbp_arg* a = p ? dbp_getArg(p, n) : nullptr;
    return a && a->kind == DBP_ARG_DATA ? a->length : -1;
}

Connection::~Connection() { close(); }

// Any earlier stream is closed and the numbering starts afresh, with id -1 until connect()
// succeeds. The member ipc_ is set last, so after a failed open the object counts as closed.
const char* Connection::open(int port) {
    close();
    connId_ = -1;
    nextSend_ = 0;
    expectedReceive_ = 0;
    IPC* end = nullptr;
    const char* err = ipcClientSocket(nullptr, static_cast<unsigned short>(port), "127.0.0.1", &end);
    if (err) return err;
    if (!end) return kNotOpen;
    ipc_ = end;
    return nullptr;
}

// Clearing the pointer makes a second call harmless, which open() and the destructor rely on. The
// id and the numbers stay as they were until the next open().
void Connection::close() {
    if (ipc_) ipcDelete(ipc_);
    ipc_ = nullptr;
}

int Connection::fd() const { return ipc_ ? ipcGetSocket(ipc_, nullptr) : -1; }

// The numbers are written into the packet on each call, so one packet object can be sent
// repeatedly and over several connections. After open() the first request carries id -1, sequence
// 0 and acknowledgement 0; once a reply numbered 0 has come in, the next carries 1 and 1.
const char* Connection::send(dbp_packet* request) {
    if (!ipc_) return kNotOpen;
    request->connId = connId_;
    request->seqNumber = nextSend_;
    request->ackNumber = expectedReceive_;
    const char* err = dbp_sendPacket(request, ipc_);
    // A failed send uses up no number, so the sequence has no gap.
    if (!err) ++nextSend_;
    return err;
}

void Connection::received(const dbp_packet* p) {
    if (!isAsync(p)) expectedReceive_ = p->seqNumber + 1;
}

// Three outcomes have to be kept apart: a packet, nothing yet (null with a null error) and a
// failure (null with an error text). receive() loops on the second and stops on the other two.
dbp_packet* Connection::tryReceive(const char** error) {
    *error = nullptr;
    if (!ipc_) {
        *error = kNotOpen;
        return nullptr;
    }
    dbp_packet* p = nullptr;
    const char* err = dbp_readPacket(ipc_, &p, true);
    if (!err && p) {
        received(p);
        return p;
    }
    // A packet handed back along with an error is destroyed here, since the caller never sees it.
    if (p) dbp_destroyPacket(p);
    // Neither a packet nor an error text counts as an unreadable reply; otherwise receive() would
    // go on waiting for it.
    if (!isNotReady(err)) *error = err ? err : kBadReply;
    return nullptr;
}

dbp_packet* Connection::receive(int timeoutMs, const char** error) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Reading comes before waiting, so a packet that can already be taken is returned at once,
        // and a time-out of 0 still gets one try.
        dbp_packet* p = tryReceive(error);
        if (p || *error) return p;
        int left = msLeft(deadline);
        if (left <= 0) {
            *error = kTimedOut;
            return nullptr;
        }
        pollfd entry{fd(), POLLIN, 0};
        // The result of poll is not needed: after readiness, a time-out or a signal the loop tries
        // to read again and then checks the deadline.
        poll(&entry, 1, left);
    }
}

// The first packet to arrive is taken as the reply and is not matched to the request by number, so
// no earlier reply may still be on its way.
dbp_packet* Connection::call(dbp_packet* request, int timeoutMs, const char** error) {
    *error = send(request);
    if (*error) return nullptr;
    return receive(timeoutMs, error);
}

std::string Connection::connect(const char* user, const char* host) {
    dbp_packet* request = makeConnect(user, host);
    const char* err = nullptr;
    dbp_packet* reply = call(request, 10000, &err);
    dbp_destroyPacket(request);
    if (!reply) return err ? err : kBadReply;
    std::string problem = replyProblem(reply);
    // The id is taken over on success alone; after a refusal later packets still go out with -1.
    // It must be read before the reply is destroyed in the next step.
    if (problem.empty()) connId_ = integerArg(reply, 0);
    dbp_destroyPacket(reply);
    return problem;
}

std::string Connection::recordReply(dbp_packet* request, int timeoutMs) {
    // The codec never reads past the packet it decodes, so nothing of the
    // reply waits in the transport's buffer: the socket holds all of it.
    if (send(request)) return std::string();
    // One deadline covers the whole reply, however many pieces it arrives in.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string bytes;
    for (;;) {
        // Length 0 means the packet is still incomplete and the loop reads on; a negative length
        // means the bytes are no packet, and waiting longer would not help.
        long length = framedPacketLength(bytes.data(), bytes.size());
        if (length < 0) return std::string();
        if (length > 0) {
            bytes.resize(static_cast<size_t>(length));
            break;
        }
        int left = msLeft(deadline);
        if (left <= 0) return std::string();
        pollfd entry{fd(), POLLIN, 0};
        if (poll(&entry, 1, left) <= 0) continue;
        // Peek first and take only up to the packet's end, so that a
        // following packet stays in the socket for the codec.
        char block[65536];
        ssize_t n = recv(fd(), block, sizeof block, MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return std::string();
        }
        std::string candidate = bytes + std::string(block, static_cast<size_t>(n));
        long whole = framedPacketLength(candidate.data(), candidate.size());
        if (whole < 0) return std::string();
        // Once the end is known, only the missing bytes are taken. For a reply of 70000 bytes a
        // first peek of 65536 finds no end and all of it is taken; the next peek finds the end,
        // and 70000 - 65536 = 4464 bytes are taken.
        size_t take = whole > 0 ? static_cast<size_t>(whole) - bytes.size() : static_cast<size_t>(n);
        ssize_t got = recv(fd(), block, take, MSG_DONTWAIT);
        if (got <= 0) return std::string();
        bytes.append(block, static_cast<size_t>(got));
    }
    int conn = 0, seq = 0;
    // The codec did not see this packet, so the acknowledgement is advanced by hand from the
    // header: one that starts with "P7,3," makes the next expected number 4.
    if (sscanf(bytes.c_str(), "P%d,%d,", &conn, &seq) == 2) expectedReceive_ = seq + 1;
    return bytes;
}

}  // namespace vordabench
