// Test support: a packet-protocol client on the project's own transport and
// codec.
#include "tests/support/protocol_client.h"

#include <poll.h>

#include <chrono>
#include <cstring>

#include "database/protocol.h"
#include "general/ipc.h"
#include "general/strings.h"

namespace vordatest {

namespace {

using Clock = std::chrono::steady_clock;
using namespace VordadProtocol;

// Holds a packet conversation over one stream: arguments are built into a codec packet and sent,
// and what comes back is copied into plain Packet values. send() and receive() advance the two
// counters that go into the next header, so the order of calls shapes what the server sees: open
// the stream, connect to obtain the connection id, then send requests. The waiting loops fix one
// deadline at the start and pass on what is left of it, so skipped messages do not lengthen the
// wait.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A passed deadline gives 0, and so does a remainder below one millisecond, because the cast
    // truncates.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Returns a packet the caller must destroy, or null if one argument cannot be added. The
// connection id and the two sequence numbers are filled in later by sendWithNumbers().
dbp_packet* buildPacket(char cls, char type, const std::vector<Arg>& args) {
    dbp_packet* p = dbp_returnPacket(cls, type, '0', '0', 0, 0, static_cast<unsigned>(args.size()));
    if (!p) return nullptr;
    for (const Arg& a : args) {
        // Starts out false so that an unknown kind rejects the whole packet instead of silently
        // dropping one argument.
        bool ok = false;
        switch (a.kind) {
        // Arg::I() takes 32-bit values, so the narrowing loses nothing for arguments made through
        // it.
        case 'I': ok = dbp_addIntegerArg(p, static_cast<int32_t>(a.number)); break;
        case 'L': ok = dbp_addInteger64Arg(p, a.number); break;
        case 'S': ok = dbp_addStringArg(p, a.text.c_str()); break;
        case 'D': {
            char* data = dbp_newData(static_cast<int>(a.text.size()));
            if (!a.text.empty()) memcpy(data, a.text.data(), a.text.size());
            ok = dbp_addDataArg(p, static_cast<int>(a.text.size()), data, 1);
            // The buffer is released here only if the packet did not take it.
            if (!ok) dbp_disposeData(data);
            break;
        }
        default: break;
        }
        if (!ok) {
            dbp_destroyPacket(p);
            return nullptr;
        }
    }
    return p;
}

// Copies all contents, so the codec packet can be destroyed right afterwards. Both integer widths
// end up in number, strings and data both in text.
Packet copyPacket(const dbp_packet* p) {
    Packet out;
    out.connId = p->connId;
    out.seq = p->seqNumber;
    out.ack = p->ackNumber;
    out.cls = p->packetClass;
    out.type = p->packetType;
    out.replyCls = p->replyClass;
    out.replyType = p->replyType;
    out.timestamp = p->timestamp;
    out.spare = p->spare;
    for (const dbp_arg* a = p->firstArg; a; a = a->next) {
        Arg arg;
        // The codec's kind value is used directly as the letter that str() and num() compare with
        // 'S', 'I' and 'L'.
        arg.kind = static_cast<char>(a->kind);
        switch (a->kind) {
        case DBP_ARG_INTEGER: arg.number = a->value.i; break;
        case DBP_ARG_INTEGER64: arg.number = a->value.i64; break;
        case DBP_ARG_STRING: arg.text = a->value.s ? a->value.s : ""; break;
        case DBP_ARG_DATA:
            // Assigning with an explicit length keeps zero bytes inside the data.
            if (a->value.d && a->length > 0) arg.text.assign(a->value.d, static_cast<size_t>(a->length));
            break;
        default: break;
        }
        out.args.push_back(arg);
    }
    return out;
}

}  // namespace

std::string Packet::failureText() const { return isFailure() ? str(0) : std::string(); }

// An argument of another kind counts as absent, so data bytes have to be read from args directly.
std::string Packet::str(size_t i) const {
    return i < args.size() && args[i].kind == 'S' ? args[i].text : std::string();
}

int64_t Packet::num(size_t i) const {
    return i < args.size() && (args[i].kind == 'I' || args[i].kind == 'L') ? args[i].number : 0;
}

ProtocolClient::ProtocolClient() {}

ProtocolClient::~ProtocolClient() { close(); }

// Resets the id and both numbers even if the connection then fails. The port and host are stored
// before the attempt, so the connect methods can open the stream again later without being given
// them.
bool ProtocolClient::open(int port, const std::string& host) {
    close();
    port_ = port;
    host_ = host;
    connId_ = -1;
    nextSend_ = 0;
    expectedReceive_ = 0;
    IPC* end = nullptr;
    const char* err = ipcClientSocket(nullptr, static_cast<unsigned short>(port), host.c_str(), &end);
    if (err || !end) return false;
    ipc_ = end;
    return true;
}

// Only the stream goes away; the id and the numbers stay, because reconnect() reads them
// afterwards. Clearing the pointer lets close() be called repeatedly.
void ProtocolClient::close() {
    if (ipc_) ipcDelete(ipc_);
    ipc_ = nullptr;
}

int ProtocolClient::fd() const { return ipc_ ? ipcGetSocket(ipc_, nullptr) : -1; }

bool ProtocolClient::sendWithNumbers(int connId, int seq, int ack, char cls, char type,
                                     const std::vector<Arg>& args) {
    if (!ipc_) return false;
    dbp_packet* p = buildPacket(cls, type, args);
    if (!p) return false;
    p->connId = connId;
    p->seqNumber = seq;
    p->ackNumber = ack;
    const char* err = dbp_sendPacket(p, ipc_);
    // Destroyed whether or not the send worked.
    dbp_destroyPacket(p);
    return err == nullptr;
}

bool ProtocolClient::send(char cls, char type, const std::vector<Arg>& args) {
    if (!sendWithNumbers(connId_, nextSend_, expectedReceive_, cls, type, args)) return false;
    // A number is used up only by a successful send: after 0 and 1 went out, a failed third send
    // leaves 2 for the next try.
    nextSend_++;
    return true;
}

// Raw bytes take no sequence number. An empty string counts as a failure.
bool ProtocolClient::sendRaw(const std::string& bytes) {
    if (!ipc_ || bytes.empty()) return false;
    return ipcSendData(ipc_, static_cast<int>(bytes.size()),
                       reinterpret_cast<const unsigned char*>(bytes.data())) == nullptr;
}

// Reads before it waits, so a time-out of 0 still picks up a packet that is ready.
Recv ProtocolClient::receive(Packet& out, int timeoutMs) {
    if (!ipc_) return Recv::Closed;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        dbp_packet* p = nullptr;
        const char* err = dbp_readPacket(ipc_, &p, true);
        if (!err && p) {
            out = copyPacket(p);
            dbp_destroyPacket(p);
            // Messages the server sends on its own do not take a number.
            if (!out.isAsync()) expectedReceive_ = out.seq + 1;
            return Recv::Ok;
        }
        if (p) dbp_destroyPacket(p);
        if (!err) return Recv::Error;
        // The not-ready text is the one error that means "keep waiting". The others end the call,
        // and the state of the transport decides between Closed and Error.
        if (strcmp(err, String_IpcDataNotReady_Mess_EN_PRIVATE) != 0)
            return ipc_->broken || ipcGetSocket(ipc_, nullptr) < 0 ? Recv::Closed : Recv::Error;
        int left = msLeft(deadline);
        if (left <= 0) return Recv::Timeout;
        pollfd entry{ipcGetSocket(ipc_, nullptr), POLLIN, 0};
        if (entry.fd < 0) return Recv::Closed;
        // The result is not needed: data, a hang-up or an interrupted wait all lead back to the
        // read, and the deadline ends the loop.
        poll(&entry, 1, left);
    }
}

Recv ProtocolClient::receiveReply(Packet& out, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // With 5000 ms and a server message after 2000 ms, the next receive() gets about 3000 ms.
        Recv r = receive(out, msLeft(deadline));
        if (r != Recv::Ok || !out.isAsync()) return r;
    }
}

bool ProtocolClient::call(char cls, char type, const std::vector<Arg>& args, Packet& reply,
                          int timeoutMs) {
    return send(cls, type, args) && receiveReply(reply, timeoutMs) == Recv::Ok;
}

bool ProtocolClient::waitClosed(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Packet ignored;
        Recv r = receive(ignored, msLeft(deadline));
        if (r == Recv::Closed) return true;
        // Ordinary packets and Recv::Error do not settle the question, so reading goes on until
        // the deadline.
        if (r == Recv::Timeout || msLeft(deadline) <= 0) return false;
    }
}

bool ProtocolClient::nothingArrives(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Packet p;
        Recv r = receive(p, msLeft(deadline));
        if (r == Recv::Timeout) return true;
        // A reply, a closed stream or an error all give false; the stream has to stay quiet and
        // open to pass.
        if (r != Recv::Ok || !p.isAsync()) return false;
    }
}

// `host` is only an argument inside the packet; the address dialled is host_ from the last open().
bool ProtocolClient::connect(const std::string& user, const std::string& host, Packet* reply,
                             int major, int minor, const std::string& version) {
    if (!ipc_ && !open(port_, host_)) return false;
    Packet r;
    if (!call('A', 'C', {Arg::S(user), Arg::S(host), Arg::I(major), Arg::I(minor), Arg::S(version)}, r))
        return false;
    // Handed over before the success check, so a test can read the failure text of a refused
    // connect.
    if (reply) *reply = r;
    if (!r.isSuccess()) return false;
    connId_ = static_cast<int>(r.num(0));
    return true;
}

bool ProtocolClient::mgmtConnect(const std::string& user, const std::string& host, Packet* reply) {
    if (!ipc_ && !open(port_, host_)) return false;
    Packet r;
    if (!call('A', 'A', {Arg::S(user), Arg::S(host), Arg::I(VDBP_PROTOCOL_MAJOR), Arg::I(VDBP_PROTOCOL_MINOR)}, r))
        return false;
    if (reply) *reply = r;
    if (!r.isSuccess()) return false;
    connId_ = static_cast<int>(r.num(0));
    return true;
}

// Takes two round trips: 'c' sends the key text and brings back the challenge as argument 4, then
// 'y' sends the key again with the answer computed from both.
bool ProtocolClient::connectHandshake(const std::string& user, const std::string& host,
                                      bool corrupt, Packet* reply, int keyKind) {
    if (!ipc_ && !open(port_, host_)) return false;
    char key[1000] = {0};
    createHandshakeKey(key, sizeof key);
    Packet r;
    if (!call('A', 'c',
              {Arg::S(user), Arg::S(host), Arg::I(VDBP_PROTOCOL_MAJOR), Arg::I(VDBP_PROTOCOL_MINOR),
               Arg::S("9.7.0.0"), Arg::S(key), Arg::I(keyKind)},
              r))
        return false;
    if (reply) *reply = r;
    if (!r.isSuccess()) return false;
    // Must be stored before the second call, because send() puts it into the header.
    connId_ = static_cast<int>(r.num(0));
    challenge_ = r.str(4);
    char response[1000] = {0};
    encodeChallengeStr(response, sizeof response, challenge_.c_str(), key, keyKind == 1);
    std::string answer = response;
    // Keeps the length but is sure to differ in the first character: "A7F" becomes "BBB" and "3C0"
    // becomes "AAA".
    if (corrupt) answer = answer.empty() ? "00" : std::string(answer.size(), answer[0] == 'A' ? 'B' : 'A');
    Packet y;
    if (!call('A', 'y', {Arg::S(key), Arg::S(answer)}, y)) return false;
    // Replaces the 'c' reply, so the caller sees the last answer that arrived.
    if (reply) *reply = y;
    return y.isSuccess();
}

bool ProtocolClient::reconnect(Packet* reply, const std::string& user, const std::string& host) {
    // Read before open(), which resets all three.
    int oldId = connId_;
    int oldSend = nextSend_;
    int oldReceive = expectedReceive_;
    // From here on the old values live only in the locals. After a failure connId_ is -1, so
    // another attempt needs setConnId() and setNumbers() first.
    if (!open(port_, host_)) return false;
    if (!sendWithNumbers(-1, 0, 0, 'A', 'R',
                         {Arg::S(user), Arg::S(host), Arg::I(VDBP_PROTOCOL_MAJOR),
                          Arg::I(VDBP_PROTOCOL_MINOR), Arg::I(oldId), Arg::I(oldSend),
                          Arg::I(oldReceive)}))
        return false;
    Packet r;
    Recv got = receiveReply(r);
    // Overwritten even when no reply came, unlike in the connect methods.
    if (reply) *reply = r;
    if (got != Recv::Ok || !r.isSuccess()) return false;
    // The reply came under the new stream's numbering; what follows
    // (the re-sent replies) continues the old connection's.
    connId_ = static_cast<int>(r.num(0));
    nextSend_ = static_cast<int>(r.num(1));
    expectedReceive_ = static_cast<int>(r.num(2));
    return true;
}

// Ends the connection at packet level only; the stream stays open until close().
bool ProtocolClient::disconnect() {
    Packet r;
    if (!call('A', 'D', {}, r)) return false;
    return r.isSuccess();
}

}  // namespace vordatest
