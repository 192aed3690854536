// Robustness end to end: a few thousand mutated packets, each derived from a
// valid admin request, sent over many loopback connections to a real vordad.
// The server must stay up, and a well-behaved client connected before the
// first bad byte must still be served at the end, as must a new one.
//
// The seed is fixed and each session draws from its own generator, so a
// session's bytes do not depend on how earlier ones went; a failure prints
// the bytes of the session after which the server was gone. Requests of the
// file-system classes are kept out (a mutated class letter is put back to
// 'A'), so the run touches nothing outside its own directories; an
// administrator password is stored, so a mutation that happens to spell
// KillServer is refused like any unauthorised one.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/protocol_client.h"
#include "tests/support/vordad_fixture.h"

using namespace vordatest;

namespace {

constexpr uint32_t kSeed = 20240612;
constexpr int kMutatedPackets = 3000;
constexpr int kMaxSessions = 2000;   // bounds the run even if few packets count

class Random {
public:
    explicit Random(uint32_t seed) : gen_(seed) {}
    // 0 .. n-1 (n > 0).
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(gen_); }
    bool percent(int p) { return static_cast<int>(below(100)) < p; }
    char byte() { return static_cast<char>(below(256)); }
    std::string bytes(size_t n) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out += byte();
        return out;
    }

private:
    std::mt19937 gen_;
};

// The packet's wire bytes, written the way the protocol lays them out.
std::string wire(int connId, int seq, int ack, char cls, char type, const std::vector<Arg>& args) {
    std::string out = "P" + std::to_string(connId) + "," + std::to_string(seq) + "," +
                      std::to_string(ack) + "," + cls + type + "00,0,0," +
                      std::to_string(args.size()) + "\n";
    for (const Arg& a : args) {
        switch (a.kind) {
        case 'I':
        case 'L': out += a.kind + std::to_string(a.number) + "\n"; break;
        case 'S': out += "S" + std::to_string(a.text.size()) + "," + a.text + "\n"; break;
        case 'D': out += "D" + std::to_string(a.text.size()) + "\n" + a.text; break;
        default: break;
        }
    }
    return out;
}

const char kUser[] = "fuzzer";
const char kHost[] = "fuzzhost";
const char kKey[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

// Every admin request type a client may send, the server-to-client ones and
// a few letters that are no request at all.
const char kTypes[] = "ACacRryDlBUEGLXYZNTgvFSIKMOQ0";
const char kConnectTypes[] = "ACacRr";

// A valid request of this type for a session whose connection id is `id`.
std::vector<Arg> validArgs(char type, int id, Random& r) {
    const Arg user = Arg::S(kUser), host = Arg::S(kHost);
    const Arg major = Arg::I(10), minor = Arg::I(6);
    switch (type) {
    case 'A': return {user, host, major, minor};
    case 'C': return {user, host, major, minor, Arg::S("9.7.0.0")};
    case 'a': return {user, host, major, minor, Arg::S(kKey)};
    case 'c': return {user, host, major, minor, Arg::S("9.7.0.0"), Arg::S(kKey), Arg::I(r.percent(50) ? 1 : -1)};
    case 'R': return {user, host, major, minor, Arg::I(id), Arg::I(static_cast<int>(r.below(8))), Arg::I(static_cast<int>(r.below(8)))};
    case 'r': return {user, host, major, minor, Arg::I(id), Arg::I(static_cast<int>(r.below(8))), Arg::I(static_cast<int>(r.below(8))), Arg::S("x")};
    case 'y': return {Arg::S(kKey), Arg::S(std::string(40, 'A'))};
    case 'l': return {user, Arg::D(r.bytes(8 * (1 + r.below(4))))};
    case 'B': return {Arg::S("fuzz broadcast"), Arg::S("from the fuzzer")};
    case 'U': return {Arg::S("fuzz message"), user, Arg::I(r.percent(50) ? id : id + 1)};
    case 'E': return {Arg::S("fuzz-option-" + std::to_string(r.below(4))), Arg::S("value")};
    case 'G':
    case 'L': return {Arg::S("fuzz-option-" + std::to_string(r.below(4)))};
    case 'X':
    case 'Z': return {Arg::S("ReceiveBroadcastMessages")};
    case 'Y': return {Arg::S("ReceiveBroadcastMessages"), Arg::S(r.percent(50) ? "True" : "False")};
    case 'T': return {Arg::S("instance"), Arg::S("session-1"), Arg::S("session-2")};
    case 'v': return {Arg::S("first"), Arg::S("second"), Arg::S("third")};
    case 'F':
    case 'S': return {Arg::S("text")};
    default: return {};
    }
}

// Numbers that sit on the edges the reader must hold.
const char* const kEdgeNumbers[] = {"-1",         "0",          "2147483647", "2147483648",
                                    "-2147483648", "4294967295", "67108864",   "67108865",
                                    "99999999999999999999", "",  "+5",        " 7"};

// Changes the bytes of a packet in one to three places, mostly in its
// arguments: a header whose numbers break ends the connection before any
// handler sees the packet.
void mutate(std::string& b, Random& r) {
    const int changes = 1 + static_cast<int>(r.below(3));
    for (int i = 0; i < changes; ++i) {
        if (b.empty()) b = r.bytes(1 + r.below(8));
        const size_t body = b.find('\n') + 1;   // 0 when there is no header line
        const size_t at = body > 0 && body < b.size() && r.percent(75)
                              ? body + r.below(b.size() - body)
                              : r.below(b.size());
        switch (r.below(10)) {
        case 0: b[at] = r.byte(); break;
        case 1: b[at] = static_cast<char>(b[at] ^ (1 << r.below(8))); break;
        case 2: {   // one digit for another, or a sign
            for (size_t k = 0; k < b.size(); ++k) {
                size_t j = (at + k) % b.size();
                if (b[j] >= '0' && b[j] <= '9') {
                    b[j] = r.percent(15) ? '-' : static_cast<char>('0' + r.below(10));
                    break;
                }
            }
            break;
        }
        case 3: {   // a whole number replaced by an edge value
            size_t j = at;
            while (j < b.size() && !(b[j] >= '0' && b[j] <= '9')) ++j;
            if (j == b.size()) break;
            size_t end = j;
            while (end < b.size() && b[end] >= '0' && b[end] <= '9') ++end;
            if (j > 0 && b[j - 1] == '-') --j;
            b.replace(j, end - j, kEdgeNumbers[r.below(sizeof kEdgeNumbers / sizeof kEdgeNumbers[0])]);
            break;
        }
        case 4: b.erase(at, 1 + r.below(8)); break;
        case 5: b.insert(at, r.bytes(1 + r.below(8))); break;
        case 6: b.resize(at); break;
        case 7: {   // a stretch repeated
            size_t n = 1 + r.below(std::min<size_t>(32, b.size() - at));
            b.insert(at, b.substr(at, n));
            break;
        }
        case 8: {   // a line's first letter (an argument kind) changed
            size_t j = b.find('\n', at);
            if (j != std::string::npos && j + 1 < b.size()) b[j + 1] = "ILSDXP\r\n"[r.below(8)];
            break;
        }
        case 9: {   // the type, reply letters or argument count of the header
            size_t letters = 0;
            for (int commas = 0; letters < b.size() && commas < 3; ++letters)
                if (b[letters] == ',') ++commas;
            if (letters + 4 >= b.size()) break;
            if (r.percent(50)) {
                b[letters + 1 + r.below(3)] = r.percent(50) ? kTypes[r.below(sizeof kTypes - 1)] : r.byte();
            } else {
                size_t nl = b.find('\n');
                size_t comma = nl == std::string::npos ? std::string::npos : b.rfind(',', nl);
                if (comma != std::string::npos && comma > letters)
                    b.replace(comma + 1, nl - comma - 1, std::to_string(r.below(12)));
            }
            break;
        }
        }
    }
}

// Puts the class letter of anything that reads as a packet header back to
// 'A' when it names a request family that works on files or children.
void keepToSafeClasses(std::string& b) {
    for (size_t start = 0; start < b.size(); ++start) {
        if (b[start] != 'P' || (start > 0 && b[start - 1] != '\n')) continue;
        size_t j = start + 1;
        int commas = 0;
        while (j < b.size() && commas < 3) {
            char ch = b[j];
            if (ch == ',') ++commas;
            else if (!(ch == '-' || ch == '+' || ch == ' ' || (ch >= '0' && ch <= '9'))) break;
            ++j;
        }
        if (commas == 3 && j < b.size()) {
            const char cls = b[j];
            if (cls == 'B' || cls == 'C' || cls == 'D' || cls == 'F' || cls == 'I') b[j] = 'A';
        }
    }
}

std::string printable(const std::string& bytes) {
    std::string out;
    for (unsigned char ch : bytes) {
        if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
            out += static_cast<char>(ch);
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", ch);
            out += esc;
        }
    }
    return out;
}

// Reads whatever the server sends within the time (a few packets at most).
void drain(ProtocolClient& c, int firstWaitMs) {
    for (int i = 0; i < 8; ++i) {
        Packet p;
        if (c.receive(p, i == 0 ? firstWaitMs : 1) != Recv::Ok) return;
    }
}

const char kWitness[] = "witness";
const char kWitnessHost[] = "witness-host";

// Connects a well-behaved client; with faults injected at the server a few
// attempts may be needed.
bool connectWitness(ProtocolClient& c, int port, const char* user) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (c.open(port) && c.connect(user, kWitnessHost)) return true;
    }
    return false;
}

// One GetOption answered with "No such option". A client whose stream the
// server dropped (an injected fault) resumes its record and, when the
// server never saw the request, asks again; the attempts are bounded.
bool served(ProtocolClient& c, const char* user, std::string& why) {
    why = "no reply";
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int seq = c.nextSend();
        Packet reply;
        if (c.send('A', 'G', {Arg::S("no-such-option")}) && c.receiveReply(reply, 15000) == Recv::Ok) {
            why = reply.failureText();
            return why == "No such option";
        }
        bool resumed = false;
        for (int tries = 0; tries < 10 && !resumed; ++tries) resumed = c.reconnect(nullptr, user, kWitnessHost);
        if (!resumed) continue;
        if (c.nextSend() > seq && c.receiveReply(reply, 15000) == Recv::Ok) {
            why = reply.failureText();
            return why == "No such option";
        }
    }
    return false;
}

// Runs mutated sessions against a server with the given fault-injection
// rate (per thousand receives and sends) until `packets` mutated packets
// went out.
void fuzz(int errorRate, int packets, uint32_t seed) {
    VordadServer server;
    ASSERT_TRUE(writeAdminPassword(server.dataDir(), "fuzz-password"));
    ServerOptions options;
    options.reconnectTimeout = 1;   // records left waiting go at the next tick
    options.logLevel = 4;           // the long trace form reads every argument
    options.storedOptions = {{"dataFormatVersion", "9"}};
    if (errorRate > 0) options.extraArgs = {"-injecterrors", std::to_string(errorRate)};
    ASSERT_TRUE(server.start(options)) << server.stderrText();

    ProtocolClient witness;
    ASSERT_TRUE(connectWitness(witness, server.port(), kWitness));

    int mutated = 0;
    int sessions = 0;
    std::vector<std::string> sent;   // this session's packets, for the report
    for (; mutated < packets && sessions < kMaxSessions; ++sessions) {
        sent.clear();
        Random r(seed * 7919u + static_cast<uint32_t>(sessions));
        ProtocolClient c;
        ASSERT_TRUE(c.open(server.port())) << "session " << sessions;
        const bool lockStep = r.percent(60);
        auto sendOne = [&](std::string bytes, bool mutateIt) {
            if (mutateIt) {
                mutate(bytes, r);
                ++mutated;
            }
            keepToSafeClasses(bytes);
            sent.push_back(bytes);
            c.sendRaw(bytes);
            if (lockStep) drain(c, 10);
        };
        // After the server dropped the stream, a client resumes its record
        // the way a real one does; false when that failed too.
        auto resumed = [&] {
            if (c.isOpen() && c.fd() >= 0) {
                Packet p;
                Recv got = c.receive(p, 0);
                if (got != Recv::Closed) return true;
            }
            return c.reconnect(nullptr, kUser, kHost);
        };

        if (r.percent(25)) {
            // Before any connect: only the connect requests are let through.
            const int n = 1 + static_cast<int>(r.below(3));
            for (int k = 0; k < n; ++k) {
                const char type = r.percent(80) ? kConnectTypes[r.below(sizeof kConnectTypes - 1)]
                                                : kTypes[r.below(sizeof kTypes - 1)];
                sendOne(wire(-1, k, 0, 'A', type, validArgs(type, -1, r)), true);
            }
        } else if (c.connect(kUser, kHost)) {
            const int n = 2 + static_cast<int>(r.below(7));
            for (int k = 0; k < n; ++k) {
                if (lockStep && !resumed()) break;
                const char type = kTypes[r.below(sizeof kTypes - 1)];
                const bool mutateIt = r.percent(80);
                sendOne(wire(c.connId(), c.nextSend(), c.expectedReceive(), 'A', type,
                             validArgs(type, c.connId(), r)),
                        mutateIt);
                c.setNumbers(c.nextSend() + 1, c.expectedReceive());
            }
            if (r.percent(20)) {
                // The stream goes; a (mutated) Reconnect asks for the record.
                const int id = c.connId();
                drain(c, 10);
                ASSERT_TRUE(c.open(server.port())) << "session " << sessions;
                const char type = r.percent(50) ? 'R' : 'r';
                sendOne(wire(-1, 0, 0, 'A', type, validArgs(type, id, r)), r.percent(70));
            }
        }
        drain(c, 20);
        c.close();

        ASSERT_TRUE(server.running())
            << "vordad ended (status " << server.exitStatus() << ") after session " << sessions
            << " of seed " << seed << "; its packets:\n"
            << [&] {
                   std::string all;
                   for (const std::string& s : sent) all += "  " + printable(s) + "\n";
                   return all;
               }()
            << server.stderrText();
        if (sessions % 50 == 49) {
            std::string why;
            ASSERT_TRUE(served(witness, kWitness, why)) << "session " << sessions << ": " << why;
        }
    }
    EXPECT_GE(mutated, packets) << "the session bound ended the run early";

    std::string why;
    EXPECT_TRUE(served(witness, kWitness, why)) << "the client connected throughout: " << why;
    ProtocolClient fresh;
    ASSERT_TRUE(connectWitness(fresh, server.port(), "latecomer"));
    EXPECT_TRUE(served(fresh, "latecomer", why)) << "a new client: " << why;
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.logText().find("FATAL EXCEPTION"), std::string::npos);
    const std::string err = server.stderrText();
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

}  // namespace

TEST(VordadFuzz, MutatedAdminRequestsNeverStopTheServerNorOtherClients) {
    fuzz(0, kMutatedPackets, kSeed);
}

// The same with the server failing one receive or send in fifty on its
// own: lost streams, replies that never left and reconnects that resend the
// reply cache, all among the bad packets.
TEST(VordadFuzz, MutatedRequestsWithInjectedTransportFaults) {
    fuzz(20, kMutatedPackets / 3, kSeed + 1);
}
