// Test support: a small client of the packet protocol, built on the
// project's own transport (general/ipc) and codec (database/protocol), for
// end-to-end tests against a real vordad over loopback.
//
// The client keeps its own sequence numbers the way a real client does:
// every packet it sends takes the next send number and acknowledges
// everything received so far. Replies and messages are copied into plain
// values (Packet), so tests never own codec packets. Every receive is
// bounded by a time-out. Test-thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IPC;

namespace vordatest {

struct Arg {
    char kind = 'S';          // 'I', 'L', 'S' or 'D'
    int64_t number = 0;       // 'I' and 'L'
    std::string text;         // 'S' text, 'D' bytes

    static Arg I(int32_t v) { Arg a; a.kind = 'I'; a.number = v; return a; }
    static Arg L(int64_t v) { Arg a; a.kind = 'L'; a.number = v; return a; }
    static Arg S(const std::string& v) { Arg a; a.kind = 'S'; a.text = v; return a; }
    static Arg D(const std::string& v) { Arg a; a.kind = 'D'; a.text = v; return a; }
};

struct Packet {
    int connId = 0;
    int seq = 0;
    int ack = 0;
    char cls = '0';
    char type = '0';
    char replyCls = '0';
    char replyType = '0';
    int timestamp = 0;
    int spare = 0;
    std::vector<Arg> args;

    bool isSuccess() const { return cls == 'A' && type == 'S'; }
    bool isFailure() const { return cls == 'A' && type == 'F'; }
    // A message the server sends on its own (broadcast, message from a
    // user, lock available, keep-alive).
    bool isAsync() const { return cls == 'A' && replyCls == '0' && replyType == '0' &&
                                  (type == 'M' || type == 'O' || type == 'K'); }
    // The text of a failure reply (its first string argument), else "".
    std::string failureText() const;
    std::string str(size_t i) const;    // string argument i, "" when absent
    int64_t num(size_t i) const;        // integer argument i, 0 when absent
};

// Receive results.
enum class Recv { Ok, Timeout, Closed, Error };

class ProtocolClient {
public:
    ProtocolClient();
    ~ProtocolClient();
    ProtocolClient(const ProtocolClient&) = delete;
    ProtocolClient& operator=(const ProtocolClient&) = delete;

    // Opens the TCP stream only. Sequence numbers restart at 0.
    bool open(int port, const std::string& host = "127.0.0.1");
    // Closes the stream (the server sees the peer go away).
    void close();
    bool isOpen() const { return ipc_ != nullptr; }
    int fd() const;

    // Sends one packet with this client's numbers; false on a send error.
    bool send(char cls, char type, const std::vector<Arg>& args = {});
    // Sends with explicit header numbers (for stale, repeated and
    // out-of-sequence tests); the client's counters are not changed.
    bool sendWithNumbers(int connId, int seq, int ack, char cls, char type,
                         const std::vector<Arg>& args = {});
    // Sends raw bytes, bypassing the codec.
    bool sendRaw(const std::string& bytes);

    // Receives the next packet of any kind.
    Recv receive(Packet& out, int timeoutMs = 5000);
    // Receives the next packet that is not an asynchronous message.
    Recv receiveReply(Packet& out, int timeoutMs = 5000);
    // send + receiveReply; false when either fails.
    bool call(char cls, char type, const std::vector<Arg>& args, Packet& reply,
              int timeoutMs = 5000);
    // Waits until the server closes the stream (true) or the time-out.
    bool waitClosed(int timeoutMs = 5000);
    // True when nothing but asynchronous messages arrive within the time.
    bool nothingArrives(int timeoutMs);

    // Connect requests. Each sets connId() on success; the reply is given
    // back through `reply` when not null.
    bool connect(const std::string& user = "tester", const std::string& host = "testhost",
                 Packet* reply = nullptr, int major = 10, int minor = 6,
                 const std::string& version = "9.7.0.0");
    bool mgmtConnect(const std::string& user = "admin", const std::string& host = "testhost",
                     Packet* reply = nullptr);
    // Connect-S, then ChallengeResponse computed with this client's key text
    // and the shared digest keys; `corrupt` sends a wrong response instead.
    bool connectHandshake(const std::string& user = "tester",
                          const std::string& host = "testhost",
                          bool corrupt = false, Packet* reply = nullptr,
                          int keyKind = -1);
    // Reconnect ('R') on a fresh stream to the same port, resuming this
    // client's connection; the client's numbers follow the reply.
    bool reconnect(Packet* reply = nullptr, const std::string& user = "tester",
                   const std::string& host = "testhost");
    bool disconnect();

    int connId() const { return connId_; }
    void setConnId(int id) { connId_ = id; }
    int nextSend() const { return nextSend_; }
    int expectedReceive() const { return expectedReceive_; }
    void setNumbers(int nextSend, int expectedReceive) {
        nextSend_ = nextSend;
        expectedReceive_ = expectedReceive;
    }
    int port() const { return port_; }
    const std::string& challenge() const { return challenge_; }

private:
    IPC* ipc_ = nullptr;
    int port_ = 0;
    std::string host_ = "127.0.0.1";
    int connId_ = -1;
    int nextSend_ = 0;
    int expectedReceive_ = 0;
    std::string challenge_;
};

}  // namespace vordatest
