// The packet codec over real loopback connections, its trace, the reply
// cache and the handshake digests.
#include "database/protocol.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/handshake_defaults.h"
#include "general/VORDACrypt.h"
#include "general/VordaException.h"
#include "general/ISocket.h"
#include "general/ipc.h"
#include "general/strings.h"
#include "general/vorda_time.h"
#include "tests/general/ipc_test_support.h"

namespace {

using namespace VordadProtocol;
using vordatest::LogCapture;
using vordatest::LoopbackPair;

// ---- Helpers ----

struct Arg {
    char kind;
    long long number;
    std::string bytes;
};
Arg I(int32_t v) { return {'I', v, ""}; }
Arg L(int64_t v) { return {'L', v, ""}; }
Arg S(const std::string& v) { return {'S', 0, v}; }
Arg D(const std::string& v) { return {'D', 0, v}; }

// Makes a packet with reply class and type '0', no timestamp and spare 0, declaring as many
// arguments as the list holds. The caller has to destroy it.
dbp_packet* build(char cls, char type, const std::vector<Arg>& args) {
    dbp_packet* p = dbp_returnPacket(cls, type, '0', '0', 0, 0, static_cast<unsigned>(args.size()));
    for (const Arg& a : args) {
        bool added = false;
        switch (a.kind) {
        case 'I': added = dbp_addIntegerArg(p, static_cast<int32_t>(a.number)); break;
        case 'L': added = dbp_addInteger64Arg(p, a.number); break;
        // A string argument is passed as a C string and so ends at its first zero byte; bytes that
        // may include zeros have to go in as data, where the size is given.
        case 'S': added = dbp_addStringArg(p, a.bytes.c_str()); break;
        case 'D': {
            // The buffer has to come from dbp_newData because it is handed to the packet with a
            // last argument of 1; nothing here releases it afterwards.
            char* data = dbp_newData(static_cast<int>(a.bytes.size()));
            memcpy(data, a.bytes.data(), a.bytes.size());
            added = dbp_addDataArg(p, static_cast<int>(a.bytes.size()), data, 1);
            break;
        }
        }
        EXPECT_TRUE(added);
    }
    return p;
}

// The arguments as one comparable text.
std::string describe(const dbp_packet* p) {
    // A missing packet and a packet without arguments must differ in the text: the first gives
    // "(none)", the second an empty string. Tests can therefore compare descriptions without
    // checking for null first.
    if (p == nullptr) return "(none)";
    std::string out;
    for (const dbp_arg* a = p->firstArg; a != nullptr; a = a->next) {
        out += static_cast<char>(a->kind);
        switch (a->kind) {
        case 'I': out += std::to_string(a->value.i); break;
        case 'L': out += std::to_string(a->value.i64); break;
        case 'S': out += "[" + std::string(a->value.s ? a->value.s : "") + "]"; break;
        case 'D': out += "[" + std::string(a->value.d ? a->value.d : "", static_cast<size_t>(a->length)) + "]"; break;
        }
        out += ' ';
    }
    return out;
}

// Runs the expected arguments through a real packet, so both sides of a comparison are formatted
// by the same code and cut at a zero byte in the same way. Class and type do not appear in the
// text.
std::string describe(const std::vector<Arg>& args) {
    dbp_packet* p = build('F', 'W', args);
    std::string text = describe(p);
    dbp_destroyPacket(p);
    return text;
}

// Compares addresses, not letters: the codec signals an incomplete packet by returning this one
// shared constant. A null text is a different result and does not count as not ready.
bool notReady(const char* text) { return text == String_IpcDataNotReady_Mess_EN_PRIVATE; }

// Receives one packet on the server end, waiting (bounded) while it is
// incomplete.
const char* receiveOne(LoopbackPair& pair, dbp_packet** out, int timeoutMs = 5000, bool clientRules = false) {
    // The deadline is tested after an attempt, so at least one read takes place, and a wait that
    // runs out returns the not-ready text. A null result alone does not prove a packet arrived:
    // the server's reader also returns null for a malformed argument, with the packet left null.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const char* text = clientRules ? dbp_readPacket(pair.server, out, true) : dbp_receivePacket(pair.server, out);
        if (!notReady(text) || std::chrono::steady_clock::now() > deadline) return text;
        pair.serverReadable(50);
    }
}

// Everything the server end has received so far, as raw bytes.
std::string drainRaw(LoopbackPair& pair, size_t expected) {
    std::string out;
    char buffer[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Stops once the expected number of bytes is there, or after five seconds. Surplus bytes that
    // come with the last receive stay in the result, so a comparison shows too much output as well
    // as too little.
    while (out.size() < expected && std::chrono::steady_clock::now() < deadline) {
        int received = 0;
        if (pair.serverReadable(50) &&
            ipcReceiveString(pair.server, sizeof buffer, buffer, &received) == nullptr)
            out.append(buffer, static_cast<size_t>(received));
    }
    return out;
}

// The empty state is both pointers at the start of the buffer, not just equal to each other; a
// read position left further in would fail this check.
bool bufferEmpty(const IPC* ipc) { return ipc->readPos == ipc->buffer && ipc->dataEnd == ipc->buffer; }

// ---- Wire format ----

TEST(ProtocolWireTest, PacketsAreWrittenInTheWireFormat) {
    // The header is P, connection id, sequence and acknowledgement numbers, four letters for
    // class, type, reply class and reply type, then timestamp, spare and argument count. A string
    // is its length, a comma, the text and a newline. Data has a newline after its length and
    // nothing after its bytes, so the next argument follows directly.
    std::string big(8000, 'z');
    struct Case {
        const char* name;
        dbp_packet* packet;
        std::string wire;
    } cases[] = {
        {"no arguments", build('A', 'A', {}), "P0,0,0,AA00,0,0,0\n"},
        {"every kind", build('F', 'R', {I(-5), L(INT64_MIN), S("a,b"), D(std::string("\0\n", 2))}),
         "P0,0,0,FR00,0,0,4\nI-5\nL-9223372036854775808\nS3,a,b\nD2\n" + std::string("\0\n", 2)},
        {"empty string and data", build('F', 'W', {S(""), D("")}), "P0,0,0,FW00,0,0,2\nS0,\nD0\n"},
        {"larger than the fixed buffer", build('F', 'W', {D(big)}), "P0,0,0,FW00,0,0,1\nD8000\n" + big},
    };
    // Different values in the header fields fix their order on the wire: 7, 12 and 9 before the
    // letters, then the timestamp 0, the spare -3 and the count 0.
    cases[0].packet->connId = 7;
    cases[0].packet->seqNumber = 12;
    cases[0].packet->ackNumber = 9;
    cases[0].packet->spare = -3;
    cases[0].wire = "P7,12,9,AA00,0,-3,0\n";
    for (Case& c : cases) {
        LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        EXPECT_EQ(dbp_sendPacket(c.packet, pair.client), nullptr) << c.name;
        EXPECT_EQ(drainRaw(pair, c.wire.size()), c.wire) << c.name;
        dbp_destroyPacket(c.packet);
    }
}

TEST(ProtocolWireTest, EveryArgumentKindRoundTrips) {
    struct Case {
        const char* name;
        std::vector<Arg> args;
    } cases[] = {
        {"integers", {I(0), I(-1), I(INT32_MIN), I(INT32_MAX)}},
        {"64-bit integers", {L(0), L(INT64_MIN), L(INT64_MAX), L(-1)}},
        {"strings", {S(""), S("hello"), S("comma, and\nnewline"), S("\r"), S(std::string(10000, 's'))}},
        {"data", {D(""), D(std::string("\0\n\r,S5", 6)), D(std::string(7055, 'd'))}},
        {"mixed", {S("/path"), I(6144), D("bytes"), L(1LL << 40)}},
        {"none", {}},
    };
    // Several arguments hold commas, newlines, a carriage return or text that looks like another
    // argument, as in the six data bytes ending in S5. They survive because the reader goes by the
    // announced length and does not search for a delimiter.
    for (const Case& c : cases) {
        LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        dbp_packet* sent = build('F', 'O', c.args);
        sent->connId = 3;
        sent->seqNumber = 17;
        sent->ackNumber = 16;
        sent->replyClass = 'x';
        sent->replyType = 'y';
        sent->spare = 99;
        ASSERT_EQ(dbp_sendPacket(sent, pair.client), nullptr) << c.name;
        dbp_packet* got = nullptr;
        ASSERT_EQ(receiveOne(pair, &got), nullptr) << c.name;
        ASSERT_NE(got, nullptr) << c.name;
        EXPECT_EQ(describe(got), describe(c.args)) << c.name;
        EXPECT_EQ(got->connId, 3);
        EXPECT_EQ(got->seqNumber, 17);
        EXPECT_EQ(got->ackNumber, 16);
        EXPECT_EQ(std::string() + got->packetClass + got->packetType + got->replyClass + got->replyType, "FOxy");
        // The timestamp was 0 when the packet was built, so no time is put in and the receiver
        // sees 0.
        EXPECT_EQ(got->timestamp, 0);
        EXPECT_EQ(got->spare, 99);
        EXPECT_EQ(got->numArgs, c.args.size());
        EXPECT_EQ(got->argsAdded, c.args.size());
        EXPECT_TRUE(bufferEmpty(pair.server)) << c.name;
        dbp_destroyPacket(sent);
        dbp_destroyPacket(got);
    }
}

TEST(ProtocolWireTest, TimestampFlagStampsTheServerTime) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    dbp_packet* sent = dbp_returnPacket('A', 'S', 'F', 'R', 1, 0, 0);
    // The time is taken before sending and again after receiving, so the stamp must lie between
    // the two, and the test holds even if the clock moves on meanwhile.
    const int before = static_cast<int>(timestamp());
    ASSERT_EQ(dbp_sendPacket(sent, pair.client), nullptr);
    dbp_packet* got = nullptr;
    ASSERT_EQ(receiveOne(pair, &got), nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_GE(got->timestamp, before);
    EXPECT_LE(got->timestamp, static_cast<int>(timestamp()));
    // The field acts as a flag in the sender's packet, and the time goes into the written header
    // alone. Sending the same packet again would therefore stamp it anew.
    EXPECT_EQ(sent->timestamp, 1) << "the sent packet is not changed";
    dbp_destroyPacket(sent);
    dbp_destroyPacket(got);
}

// Raw inputs the reader must read as the given arguments.
TEST(ProtocolReaderTest, AcceptedSpellings) {
    // A comma or a newline may follow a string's length, and a newline or CR LF may end the
    // string. The zero-byte case is 18 header bytes plus 7 for the argument, 25 in all; its three
    // announced bytes are consumed, but the value reads as just "a".
    struct Case {
        const char* name;
        std::string wire;
        std::vector<Arg> args;
    } cases[] = {
        {"minimal header", "P0,0,0,AAAA,0,0,0\n", {}},
        {"string ended by newline", "P0,0,0,FW00,0,0,1\nS5,hello\n", {S("hello")}},
        {"string ended by CR LF", "P0,0,0,FW00,0,0,1\nS5,hello\r\n", {S("hello")}},
        {"string length ended by newline", "P0,0,0,FW00,0,0,1\nS5\nhello\n", {S("hello")}},
        {"empty data then the next kind letter", "P0,0,0,FW00,0,0,2\nD0\nI7\n", {D(""), I(7)}},
        {"data holding newlines", "P0,0,0,FW00,0,0,2\nD3\n\n\n\nI1\n", {D("\n\n\n"), I(1)}},
        {"string cut at a zero byte", std::string("P0,0,0,FW00,0,0,1\nS3,a\0b\n", 25), {S("a")}},
        {"numbers with a sign", "P+1,-2,3,FW00,0,0,2\nI+4\nL-5\n", {I(4), L(-5)}},
    };
    for (const Case& c : cases) {
        LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        ASSERT_TRUE(pair.sendRaw(c.wire));
        dbp_packet* got = nullptr;
        EXPECT_EQ(receiveOne(pair, &got), nullptr) << c.name;
        EXPECT_EQ(describe(got), describe(c.args)) << c.name;
        // The whole input must have left the stream, terminators included. A leftover LF after a
        // CR would otherwise be taken as the start of the next packet's header.
        EXPECT_EQ(pair.server->bytesReceived, c.wire.size()) << c.name;
        dbp_destroyPacket(got);
    }
    // This is the length of the first case above, the shortest header with one digit for each
    // number: 7 characters up to the third comma, 4 letters, 6 for the last three fields and the
    // newline.
    EXPECT_EQ(getMinimumPacketSize(), 18);
}

TEST(ProtocolReaderTest, PacketDeliveredOneByteAtATime) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    const std::string wire = "P4,1,0,FW00,0,0,4\nS5,hello\r\nD3\nabcI-9\nL12\n";
    for (size_t i = 0; i < wire.size(); ++i) {
        ASSERT_TRUE(pair.sendRaw(wire.substr(i, 1)));
        ASSERT_TRUE(pair.serverReadable());
        dbp_packet* got = nullptr;
        // Each call starts again from the first buffered byte and finds the packet incomplete,
        // until the newline of the last argument arrives. The cuts fall inside the header, in
        // lengths, in the data and between CR and LF.
        const char* text = dbp_receivePacket(pair.server, &got);
        if (i + 1 < wire.size()) {
            ASSERT_TRUE(notReady(text)) << "byte " << i << ": " << (text ? text : "(null)");
            EXPECT_EQ(got, nullptr);
            // The bytes so far stay buffered, the read position rewound.
            EXPECT_EQ(pair.server->readPos, pair.server->buffer);
            EXPECT_EQ(static_cast<size_t>(pair.server->dataEnd - pair.server->buffer), i + 1);
        } else {
            ASSERT_EQ(text, nullptr);
            EXPECT_EQ(describe(got), describe({S("hello"), D("abc"), I(-9), L(12)}));
            EXPECT_EQ(got->connId, 4);
            EXPECT_TRUE(bufferEmpty(pair.server));
        }
        // Destroying null is allowed, so the rounds that produced no packet need no separate path.
        dbp_destroyPacket(got);
    }
}

TEST(ProtocolReaderTest, BackToBackPacketsAreReadOneAtATime) {
    const std::string first = "P0,0,0,AAAA,0,0,0\n";
    const std::string second = "P0,1,0,FW00,0,0,3\nS2,ab\nD4\nwxyzI1\n";
    const std::string third = "P0,2,0,FR00,0,0,1\nL5\n";
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(pair.sendRaw(first + second + third));
    size_t total = 0;
    for (const std::string* wire : {&first, &second, &third}) {
        dbp_packet* got = nullptr;
        ASSERT_EQ(receiveOne(pair, &got), nullptr);
        ASSERT_NE(got, nullptr);
        // The running totals are 18, then 18 + 34 = 52, then 52 + 21 = 73. A reader that took even
        // one byte ahead would miss the total for its packet.
        total += wire->size();
        // Nothing of the next packet was taken from the stream.
        EXPECT_EQ(pair.server->bytesReceived, total);
        EXPECT_TRUE(bufferEmpty(pair.server));
        dbp_destroyPacket(got);
    }
}

// The server end's socket, counted; with peeking off the codec reads it as
// a stream that cannot peek (a TLS stream), through receives alone.
class CountingSocket : public ISocket {
public:
    // The wrapper takes over the connected socket and passes calls through to it. In the
    // initializer list, peeking(peeking) sets the member from the parameter of the same name.
    CountingSocket(std::unique_ptr<ISocket> socket, bool peeking) : inner(std::move(socket)), peeking(peeking) {}
    void initialize() override {}
    int send(const unsigned char* data, int length, int& error) override { return inner->send(data, length, error); }
    // Counts attempts, so a receive that fails or finds nothing is included in the number.
    int recv(unsigned char* buffer, int length, int& error, int timeoutMs) override {
        ++receives;
        return inner->recv(buffer, length, error, timeoutMs);
    }
    int getRawSocket() const override { return inner->getRawSocket(); }
    int close() override { return inner->close(); }
    bool isDataAvailable(int timeoutMs) override { return inner->isDataAvailable(timeoutMs); }
    std::string getTextualDescription() const override { return inner->getTextualDescription(); }
    // This answer is what steers the codec: with false it reads through recv alone, with true it
    // may look at waiting bytes before taking them.
    bool canPeek() const override { return peeking; }
    int peek(unsigned char* buffer, int length, int& error, int timeoutMs) override {
        ++peeks;
        return inner->peek(buffer, length, error, timeoutMs);
    }

    std::unique_ptr<ISocket> inner;
    const bool peeking;
    int receives = 0;
    int peeks = 0;
};

CountingSocket* countServerEnd(LoopbackPair& pair, bool peeking) {
    // The socket is moved out before reset puts the wrapper in its place; the other order would
    // destroy the connection. The IPC owns the wrapper, so the returned pointer is good just as
    // long as the server end keeps it.
    CountingSocket* counted = new CountingSocket(std::move(pair.server->clientSock), peeking);
    pair.server->clientSock.reset(counted);
    return counted;
}

// Waits (bounded) until every byte sent and not yet received is queued at
// the server end, so what a read finds does not depend on timing.
bool allQueued(const LoopbackPair& pair, size_t sent) {
    // At most 500 rounds. The argument sent counts from the start of the connection, as
    // bytesReceived does, so for a second piece the caller passes the total and not the size of
    // the piece.
    for (int i = 0; i < 500; ++i) {
        int queued = -1;
        // FIONREAD gives the bytes waiting in the kernel. Peeking leaves them there, so queued
        // plus received bytes is the number that has arrived, whichever way the reader works.
        if (ioctl(pair.server->sd_client(), FIONREAD, &queued) != 0) return false;
        if (static_cast<size_t>(queued) + pair.server->bytesReceived >= sent) return true;
        pair.serverReadable(10);
    }
    return false;
}

// Reads until the reader finds nothing more, noting each call's result and
// where it leaves the stream and the buffer.
void readAll(LoopbackPair& pair, std::vector<std::string>& notes) {
    // The limit ends the loop if a connection keeps answering with something other than not ready,
    // such as an error. The inputs here need far fewer calls.
    for (int call = 0; call < 20; ++call) {
        dbp_packet* got = nullptr;
        const char* text = dbp_receivePacket(pair.server, &got);
        IPC* s = pair.server;
        // Records the text, the arguments, the bytes taken from the stream, the bytes kept in the
        // buffer and the read position, so two ways of reading count as equal just when their
        // leftovers match as well.
        notes.push_back(std::string(text ? text : "(null)") + " " + describe(got) + " rx=" +
                        std::to_string(s->bytesReceived) + " kept=" + std::to_string(s->dataEnd - s->buffer) +
                        " at=" + std::to_string(s->readPos - s->buffer));
        dbp_destroyPacket(got);
        if (notReady(text)) return;
    }
}

// Reading ahead by peeking must leave every call's result, and the stream
// and buffer after it, exactly as reading through receives alone does:
// back-to-back packets, bad headers (and the bytes kept after them), bad
// arguments, and packets arriving in two pieces split anywhere.
TEST(ProtocolReaderTest, PeekingReadsAsReceivingDoes) {
    const std::string big(5000, 'b');
    const std::string bigger(8000, 'c');
    const std::string cases[] = {
        "P0,0,0,AAAA,0,0,0\nP0,1,0,FW00,0,0,3\nS2,ab\nD4\nwxyzI1\nP0,2,0,FR00,0,0,1\nL5\n",
        "P0,0,0,AA\nP0,5,0,AAAA,0,0,0\n",
        "P1\nP0,0,0,AAAA,0,0,0\nP0,1,0,AAAA,0,0,0\n",
        "P0,0,0,FW00,0,0,2\nI1\nX5\nP0,1,0,AAAA,0,0,0\n",
        "P0,0,0,FW00,0,0,1\nIabc\nP0,1,0,AAAA,0,0,0\n",
        "P4,1,0,FW00,0,0,4\nS5,hello\r\nD3\nabcI-9\nL12\nP4,2,0,FC00,0,0,0\n",
        "P0,0,0,FW00,0,0,2\nI3\nD5000\n" + big + "P0,1,0,AG00,0,0,1\nS4,name\n",
        "P0,0,0,FW00,0,0,3\nD8000\n" + bigger + "S3,abcI9\nP0,1,0,AAAA,0,0,0\n",
    };
    for (const std::string& wire : cases) {
        std::vector<size_t> splits;
        // Short inputs are split at each position, including before the first and after the last
        // byte, where one of the two pieces is empty.
        if (wire.size() < 200) {
            for (size_t i = 0; i <= wire.size(); ++i) splits.push_back(i);
        } else {
            // The long inputs use chosen positions. With D5000 the data covers offsets 27 to 5026,
            // so 25 cuts the length line, 30 and 4999 cut the data and 5030 cuts the next header.
            // With D8000 the data ends at 8023, so 8020 lies in the data and 8030 right behind the
            // letters abc. Positions beyond the input are dropped.
            for (size_t i : {0, 1, 18, 25, 30, 2000, 4999, 5030, 7168, 8020, 8030})
                if (i <= wire.size()) splits.push_back(i);
        }
        for (size_t split : splits) {
            // Some inputs have bad headers, which the reader logs; the capture holds those lines
            // for the length of one split.
            LogCapture quiet(1);
            std::vector<std::string> notes[2];
            for (bool peeking : {false, true}) {
                LoopbackPair pair;
                ASSERT_TRUE(pair.ok());
                countServerEnd(pair, peeking);
                // The bool serves as the index: notes[0] is filled by receives alone, notes[1]
                // with peeking. Each way gets a new connection, so no buffer state carries over.
                std::vector<std::string>& out = notes[peeking];
                ASSERT_TRUE(pair.sendRaw(wire.substr(0, split)));
                // Without this wait a read could find part of the piece, and the two runs would
                // differ by timing rather than by behaviour.
                ASSERT_TRUE(allQueued(pair, split));
                readAll(pair, out);
                out.push_back("--");
                ASSERT_TRUE(pair.sendRaw(wire.substr(split)));
                ASSERT_TRUE(allQueued(pair, wire.size()));
                readAll(pair, out);
            }
            ASSERT_EQ(notes[1], notes[0]) << wire.substr(0, 60) << " split at " << split;
        }
    }
}

// A small request that is all there costs one look and one receive, and
// the next packet stays in the socket.
TEST(ProtocolReaderTest, WaitingPacketIsReadWithOneLookAndOneReceive) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    CountingSocket* counted = countServerEnd(pair, true);
    // The first packet is 18 header bytes plus 22 for its argument, 40 in all. The single receive
    // has to ask for exactly these 40, which is possible because the look has already found where
    // the packet ends.
    const std::string first = "P3,7,5,AG00,0,0,1\nS17,dataFormatVersion\n";
    ASSERT_TRUE(pair.sendRaw(first + "P3,8,6,AG00,0,0,1\nS3,abc\n"));
    // One byte more than the first packet makes sure that part of the second is waiting too, so
    // taking too much would show in bytesReceived.
    ASSERT_TRUE(allQueued(pair, first.size() + 1));
    dbp_packet* got = nullptr;
    ASSERT_EQ(dbp_receivePacket(pair.server, &got), nullptr);
    EXPECT_EQ(describe(got), describe({S("dataFormatVersion")}));
    EXPECT_EQ(counted->peeks, 1);
    EXPECT_EQ(counted->receives, 1);
    EXPECT_EQ(pair.server->bytesReceived, first.size());
    EXPECT_TRUE(bufferEmpty(pair.server));
    dbp_destroyPacket(got);
}

// A reader with a receive time-out (the administration client's) waits for
// the rest of a packet it has begun instead of answering at once.
TEST(ProtocolReaderTest, ReaderWithATimeOutWaitsForTheRest) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    pair.server->setReceiveTimeout(30);
    ASSERT_TRUE(pair.sendRaw("P0,1,0,AS00,0,0,2\nS5,he"));
    // The 23 bytes are the 18 of the header and the 5 of "S5,he", so the reader begins with a
    // string that is cut in its text.
    ASSERT_TRUE(allQueued(pair, 23));
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(pair.sendRaw("llo\nI5\n"));
    });
    dbp_packet* got = nullptr;
    // Calls the reader directly and once. The retry loop in receiveOne would hide an early
    // not-ready answer, which is the very thing tested here.
    EXPECT_EQ(dbp_readPacket(pair.server, &got, true), nullptr);
    writer.join();
    EXPECT_EQ(describe(got), describe({S("hello"), I(5)}));
    dbp_destroyPacket(got);
}

TEST(ProtocolWireTest, FixedAndAllocatedSendBuffers) {
    // One data argument plans its length + 13 bytes: 7055 is the largest
    // packet of the fixed buffer, 7056 the smallest that allocates.
    for (int length : {7055, 7056, 100000}) {
        // The 7055-byte argument plans 7068 bytes, and with the 100 reserved for the header that
        // makes 7168; one byte more has to take the allocated path. The same checks run on both
        // sides of that limit.
        LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        std::string bytes(static_cast<size_t>(length), 'q');
        dbp_packet* sent = build('F', 'W', {D(bytes)});
        // The widest header fields must fit the 100 reserved bytes.
        sent->connId = INT_MIN;
        sent->seqNumber = INT_MIN;
        sent->ackNumber = INT_MIN;
        sent->spare = INT_MIN;
        sent->timestamp = 0;
        // The send runs in a thread of its own because a large packet may not fit in the socket's
        // buffers; it then blocks until this thread reads.
        std::thread writer([&] { EXPECT_EQ(dbp_sendPacket(sent, pair.client), nullptr); });
        dbp_packet* got = nullptr;
        EXPECT_EQ(receiveOne(pair, &got), nullptr) << length;
        writer.join();
        EXPECT_EQ(describe(got), describe({D(bytes)})) << length;
        const std::string header = "P-2147483648,-2147483648,-2147483648,FW00,0,-2147483648,1\n";
        // The header text is 58 bytes, the 2 are the letter D and the newline after the length.
        // For 7055 the sum is 58 + 2 + 4 + 7055 = 7119.
        EXPECT_EQ(pair.server->bytesReceived, header.size() + 2 + std::to_string(length).size() + bytes.size());
        dbp_destroyPacket(sent);
        dbp_destroyPacket(got);
    }
}

TEST(ProtocolReaderTest, UnrecognizableHeaderIsRefusedAndSkipped) {
    struct Case {
        std::string line;
        // The number of header fields read before the line stopped fitting, as the log reports it.
        // The ten are three numbers, four letters and three numbers. In the line ending in AA the
        // newline is taken as a third letter, hence 3 + 3 = 6; a negative or too large argument
        // count leaves 9, and a connection id beyond 32 bits leaves 0.
        int matched;
    } cases[] = {
        {"P0,0,0,AAAA,0,0\n", 9},
        {"P0,0,0,AA\n", 6},
        {"Q0,0,0,AAAA,0,0,0\n", 0},
        {"P0,0,0,AAAA,0,0,-1\n", 9},
        {"P0,0,0,AAAA,0,0,4294967296\n", 9},
        {"P2147483648,0,0,AAAA,0,0,0\n", 0},
    };
    for (const Case& c : cases) {
        LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        LogCapture log(1);
        ASSERT_TRUE(pair.sendRaw(c.line + "P0,5,0,AAAA,0,0,0\n"));
        dbp_packet* got = nullptr;
        EXPECT_STREQ(receiveOne(pair, &got), "database protocol error") << c.line;
        EXPECT_EQ(got, nullptr);
        // The logged line keeps its own newline, so the closing bracket stands at the start of the
        // next log line.
        std::string expected = "Received unrecognizable packet header from [127.0.0.1:-1->" +
                               std::to_string(pair.server->sd_client()) + "] (" + std::to_string(c.matched) +
                               " of 10):[" + c.line + "]\n";
        EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
        // The next call continues after the bad line.
        ASSERT_EQ(receiveOne(pair, &got), nullptr) << c.line;
        ASSERT_NE(got, nullptr) << c.line;
        EXPECT_EQ(got->seqNumber, 5);
        dbp_destroyPacket(got);
    }
}

TEST(ProtocolReaderTest, OverlongHeaderLineIsRefused) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // The line has 1202 bytes: P, 1200 zeros and the newline. The first call takes 999 and the
    // second gets the remaining 203, which do not start with P. The line limit holds whether or
    // not a newline is in sight, so the buffer does not grow.
    ASSERT_TRUE(pair.sendRaw("P" + std::string(1200, '0') + "\n"));
    dbp_packet* got = nullptr;
    // 999 characters, then the rest of the line, are each refused.
    EXPECT_STREQ(receiveOne(pair, &got), "database protocol error");
    EXPECT_EQ(pair.server->bytesReceived, 999u);
    EXPECT_STREQ(receiveOne(pair, &got), "database protocol error");
    EXPECT_EQ(got, nullptr);
    EXPECT_LE(pair.server->receiveBufferSize(), static_cast<size_t>(IPC_RECEIVE_BUFFER_SIZE));
}

// Argument lines that cannot be read: the server's reader answers with no
// text and no packet, the client's reader with the protocol error; either
// way the buffer is emptied and nothing is allocated for a refused length.
TEST(ProtocolReaderTest, MalformedArgumentLines) {
    // The number cases go just past their type: 2147483648 for 32 bits, 9223372036854775808 for
    // 64. The oversized lengths are refused from the length alone, without waiting for bytes that
    // are not there. In "S3,abcX" the X stands where the string's terminator belongs.
    const std::string header = "P0,0,0,FW00,0,0,1\n";
    const std::string tooLong(1000, '1');
    const char* cases[] = {
        "Iabc\n",
        "I2147483648\n",
        "L9223372036854775808\n",
        "S3,abcX",
        "S-1,\n",
        "D-5\n",
        "Sx,\n",
        "S67108865,abc",
        "D67108865\n",
        "S2147483647,\n",
        "D99999999999\n",
    };
    std::vector<std::string> lines(std::begin(cases), std::end(cases));
    lines.push_back("I" + tooLong + "\n");
    for (bool clientRules : {false, true}) {
        for (const std::string& line : lines) {
            LoopbackPair pair;
            ASSERT_TRUE(pair.ok());
            ASSERT_TRUE(pair.sendRaw(header + line));
            dbp_packet* got = nullptr;
            const char* text = receiveOne(pair, &got, 5000, clientRules);
            // The same bytes give different answers by reader: the client's reader returns the
            // error text, the server's returns null with no packet. Server code must therefore
            // test the packet pointer even after a null text.
            if (clientRules)
                EXPECT_STREQ(text, "database protocol error") << line;
            else
                EXPECT_EQ(text, nullptr) << line;
            EXPECT_EQ(got, nullptr) << line;
            EXPECT_TRUE(bufferEmpty(pair.server)) << line;
            EXPECT_EQ(pair.server->receiveBufferSize(), static_cast<size_t>(IPC_RECEIVE_BUFFER_SIZE)) << line;
        }
    }
}

TEST(ProtocolReaderTest, UnknownArgumentKindIsAProtocolError) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // The first argument is good, so the reader already holds a partly filled packet when it meets
    // X. An unknown kind gives the error text from the server's reader too, unlike a known kind
    // with a bad value.
    ASSERT_TRUE(pair.sendRaw("P0,0,0,FW00,0,0,2\nI1\nX5\n"));
    dbp_packet* got = nullptr;
    EXPECT_STREQ(receiveOne(pair, &got), "database protocol error");
    EXPECT_EQ(got, nullptr);
    EXPECT_TRUE(bufferEmpty(pair.server));
}

// A packet begun in one call and found malformed in a later one leaves
// nothing behind: the next packet is read afresh from its own header.
TEST(ProtocolReaderTest, PacketBegunEarlierThenMalformedLeavesNothingBehind) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // The string argument is complete here, and the third line stops right after its kind letter,
    // so the call can neither finish the packet nor refuse it yet.
    ASSERT_TRUE(pair.sendRaw("P0,0,0,FW00,0,0,3\nS2,ab\nI"));
    ASSERT_TRUE(pair.serverReadable());
    dbp_packet* got = nullptr;
    ASSERT_TRUE(notReady(dbp_receivePacket(pair.server, &got)));
    EXPECT_EQ(got, nullptr);
    ASSERT_TRUE(pair.sendRaw("xyz\nP0,1,0,AAAA,0,0,1\nS3,new\n"));
    ASSERT_TRUE(pair.serverReadable());
    // The rest of the line turns the integer into "Ixyz", which ends the packet with a null text.
    // The third declared argument is not awaited, and reading stops behind the bad line, so the
    // following header is still intact for the next call.
    EXPECT_EQ(dbp_receivePacket(pair.server, &got), nullptr);
    EXPECT_EQ(got, nullptr) << "the malformed packet was handed out";
    EXPECT_EQ(receiveOne(pair, &got), nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->seqNumber, 1);
    EXPECT_EQ(describe(got), describe({S("new")}));
    EXPECT_TRUE(bufferEmpty(pair.server));
    dbp_destroyPacket(got);
}

TEST(ProtocolReaderTest, ClosedStreamEndsThePartialPacket) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // Ten data bytes are announced and three arrive before the other end closes, so the rest
    // cannot come. Such an end inside a packet is reported as a connection reset, and the bytes
    // buffered so far are dropped.
    ASSERT_TRUE(pair.sendRaw("P0,0,0,FW00,0,0,1\nD10\nabc"));
    ipcDisconnect(pair.client);
    dbp_packet* got = nullptr;
    const char* text = receiveOne(pair, &got);
    EXPECT_STREQ(text, strerror(ECONNRESET));
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(pair.server->broken, 1u);
    EXPECT_TRUE(bufferEmpty(pair.server));
}

TEST(ProtocolReaderTest, InjectedReceiveFault) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // A global setting, and 1000 makes the next receive fail. It is put back right after the call
    // and before the checks, so a failed check cannot leave it on for later tests.
    error_rate = 1000;
    dbp_packet* got = nullptr;
    const char* text = dbp_receivePacket(pair.server, &got);
    error_rate = 0;
    EXPECT_STREQ(text, "IPC Injected Socket Error");
    EXPECT_EQ(pair.server->broken, 1u);
    EXPECT_FALSE(pair.server->isAccepted());
    EXPECT_STREQ(dbp_receivePacket(nullptr, &got), "database protocol error");
}

TEST(ProtocolReaderTest, LargestArgumentIsAccepted) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    std::string bytes(static_cast<size_t>(DBP_MAX_ARG_LENGTH), '\x7f');
    dbp_packet* sent = build('F', 'W', {D(bytes)});
    std::thread writer([&] { EXPECT_EQ(dbp_sendPacket(sent, pair.client), nullptr); });
    dbp_packet* got = nullptr;
    // The longer limit of 60 seconds leaves time for the largest argument to pass through the
    // loopback connection.
    EXPECT_EQ(receiveOne(pair, &got, 60000), nullptr);
    writer.join();
    int length = 0;
    EXPECT_TRUE(dbp_getDataArgLength(got, 0, &length));
    EXPECT_EQ(length, DBP_MAX_ARG_LENGTH);
    char* data = nullptr;
    // With a last argument of 1 the buffer stays with the packet, so it is read before the packet
    // is destroyed and is not disposed of here. The Getters test passes 0 and takes the buffer
    // over.
    ASSERT_TRUE(dbp_getDataArgPtr(got, 0, &data, 1));
    EXPECT_EQ(memcmp(data, bytes.data(), bytes.size()), 0);
    // The connection does not keep the grown block after the packet.
    EXPECT_EQ(pair.server->receiveBufferSize(), static_cast<size_t>(IPC_RECEIVE_BUFFER_SIZE));
    dbp_destroyPacket(sent);
    dbp_destroyPacket(got);
}

TEST(ProtocolReaderTest, GetcharHonoursMaxbytes) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_TRUE(pair.sendRaw("abcdef"));
    ASSERT_TRUE(pair.serverReadable());
    // Trace of the three calls: the first receives 2 bytes, returns a and lowers maxbytes to 1.
    // The second takes b from the buffer and leaves maxbytes at 1. The third finds the buffer
    // empty and receives a single byte, so the total is 3.
    int maxbytes = 2;
    int ch = 0;
    EXPECT_EQ(dbp_getchar(pair.server, &maxbytes, &ch), nullptr);
    EXPECT_EQ(ch, 'a');
    EXPECT_EQ(maxbytes, 1);
    EXPECT_EQ(pair.server->bytesReceived, 2u) << "a receive takes at most maxbytes";
    EXPECT_EQ(dbp_getchar(pair.server, &maxbytes, &ch), nullptr);
    EXPECT_EQ(ch, 'b');
    EXPECT_EQ(maxbytes, 1) << "never below 1";
    EXPECT_EQ(dbp_getchar(pair.server, &maxbytes, &ch), nullptr);
    EXPECT_EQ(ch, 'c');
    EXPECT_EQ(pair.server->bytesReceived, 3u);
}

// ---- Building and reading packets ----

TEST(ProtocolPacketTest, ArgumentCountRules) {
    // The declared count is a strict contract: sending needs exactly that many arguments. One too
    // few is refused without harm to the packet, and one too many is not added, so argsAdded stays
    // at 2 and the packet can still be sent.
    dbp_packet* p = dbp_returnPacket('F', 'R', '0', '0', 0, 0, 2);
    EXPECT_TRUE(dbp_addIntegerArg(p, 1));
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    EXPECT_STREQ(dbp_sendPacket(p, pair.client), "database protocol error") << "fewer than declared";
    EXPECT_TRUE(dbp_addStringArg(p, "x"));
    EXPECT_FALSE(dbp_addStringArg(p, "third"));
    EXPECT_FALSE(dbp_addDataArg(p, 0, nullptr, 0));
    EXPECT_FALSE(dbp_addIntegerArg(nullptr, 1));
    EXPECT_EQ(p->argsAdded, 2u);
    EXPECT_EQ(dbp_sendPacket(p, pair.client), nullptr) << "still sendable";
    EXPECT_STREQ(dbp_sendPacket(nullptr, pair.client), "database protocol error");
    EXPECT_STREQ(dbp_sendPacket(p, nullptr), "database protocol error");
    dbp_destroyPacket(p);
    EXPECT_EQ(dbp_destroyPacket(nullptr), nullptr);
}

TEST(ProtocolPacketTest, Getters) {
    dbp_packet* p = build('F', 'W', {I(5), L(-6), S("text"), D("raw")});
    int32_t i = 0;
    int64_t l = 0;
    int length = 0;
    char* s = nullptr;
    EXPECT_TRUE(dbp_getIntegerArg(p, 0, &i));
    EXPECT_EQ(i, 5);
    EXPECT_TRUE(dbp_getInteger64Arg(p, 1, &l));
    EXPECT_EQ(l, -6);
    EXPECT_TRUE(dbp_getDataArgLength(p, 3, &length));
    EXPECT_EQ(length, 3);
    // dbp_getDataArg copies the bare bytes without a terminator, so three bytes are enough and the
    // length has to be given when the text is built.
    char copy[3];
    EXPECT_TRUE(dbp_getDataArg(p, 3, copy));
    EXPECT_EQ(std::string(copy, 3), "raw");
    // Wrong kind, number past the declared count, or no output: false and
    // the output untouched.
    i = 77;
    // Argument numbers start at 0, so 4 is the first one past the four declared. A wrong kind is
    // refused without conversion, even from a 64-bit to a 32-bit integer.
    EXPECT_FALSE(dbp_getIntegerArg(p, 1, &i));
    EXPECT_FALSE(dbp_getIntegerArg(p, 4, &i));
    EXPECT_FALSE(dbp_getIntegerArg(p, 0, nullptr));
    EXPECT_FALSE(dbp_getStringArg(p, 0, &s));
    EXPECT_EQ(i, 77);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(dbp_getArg(p, 2)->kind, DBP_ARG_STRING);
    EXPECT_EQ(dbp_getArg(p, 9), nullptr);

    // The copying getter leaves the string in the packet. The plain getter moves it out, so a
    // second call yields an empty string and not the text. The caller releases what it receives
    // from either.
    EXPECT_TRUE(dbp_getStringArgCopy(p, 2, &s));
    EXPECT_STREQ(s, "text");
    Str_Delete_Ex(nullptr, s);
    EXPECT_TRUE(dbp_getStringArg(p, 2, &s));
    EXPECT_STREQ(s, "text") << "moved out the first time";
    Str_Delete_Ex(nullptr, s);
    EXPECT_TRUE(dbp_getStringArg(p, 2, &s));
    EXPECT_STREQ(s, "") << "empty the second time";

    char* data = nullptr;
    // A last argument of 0 moves the buffer to the caller. The packet is destroyed before the
    // bytes are checked to prove it, and the caller then has to dispose of the buffer.
    EXPECT_TRUE(dbp_getDataArgPtr(p, 3, &data, 0));
    dbp_destroyPacket(p);
    EXPECT_EQ(std::string(data, 3), "raw") << "the caller took the buffer over";
    dbp_disposeData(data);

    // The planned size is an upper bound: a string takes 14 bytes beyond its text, 10 + 14 = 24.
    // An integer takes 13, which the widest value fills: the letter, the 11 characters of
    // -2147483648 and the newline.
    EXPECT_EQ(dbp_stringArgSize(10), 24);
    EXPECT_EQ(dbp_integerArgSize(), 13);
}

TEST(ProtocolPacketTest, RepliesAndErrorMessages) {
    dbp_packet* request = dbp_returnPacket('F', 'R', '0', '0', 1, 42, 2);
    // A success reply is class A, type S, and carries the request's own class and type as reply
    // class and type. Timestamp flag and spare are copied from the request; the argument count
    // comes from the caller.
    dbp_packet* success = dbp_successPacket(request, 1);
    EXPECT_EQ(std::string() + success->packetClass + success->packetType + success->replyClass + success->replyType,
              "ASFR");
    EXPECT_EQ(success->timestamp, 1);
    EXPECT_EQ(success->spare, 42);
    EXPECT_EQ(success->numArgs, 1u);

    dbp_packet* failure = dbp_errorPacket('F', 'R', "No such file");
    EXPECT_EQ(std::string() + failure->packetClass + failure->packetType + failure->replyClass + failure->replyType,
              "AFFR");
    char* text = dbp_getErrorMessage(failure);
    EXPECT_STREQ(text, "No such file");
    Str_Delete_Ex(nullptr, text);
    // The success packet declares an argument but holds none, so there is no message to take out
    // and the general text comes back, as it does for null.
    EXPECT_STREQ(dbp_getErrorMessage(success), "database protocol error");
    EXPECT_STREQ(dbp_getErrorMessage(nullptr), "database protocol error");
    for (dbp_packet* p : {request, success, failure}) dbp_destroyPacket(p);
}

TEST(ProtocolPacketTest, ClassAndTypeNames) {
    struct Case {
        char cls, type;
        const char* className;
        const char* typeName;
    } cases[] = {
        {'F', 'R', "File", "Read"},         {'A', '\0', "Admin", "LoginReply"},
        {'A', 'y', "Admin", "ChallengeResponse"}, {'M', 'A', "Management", "Authorize"},
        {'B', 'U', "Archive", "Server UnZip file"}, {'0', '0', "None", "None"},
        {'N', 'A', "Notify", "Unknown"},    {'Q', 'A', "Unknown", "Unknown"},
    };
    // A type letter has a meaning just within its class: A is Authorize under Management but
    // Unknown under Notify. The zero byte is a valid type for Admin, and an unknown class makes
    // the type unknown as well.
    for (const Case& c : cases) {
        const char* className = nullptr;
        const char* typeName = nullptr;
        dbp_getClassAndType(c.cls, c.type, &className, &typeName);
        EXPECT_STREQ(className, c.className);
        EXPECT_STREQ(typeName, c.typeName);
    }
}

// ---- Trace ----

// The administrator password of Management Authorize and Password never
// reaches the log, whatever the level and whichever trace writes it.
TEST(ProtocolTraceTest, PasswordArgumentIsMaskedEverywhere) {
    // The password has 11 characters, which is the length written in the S11 lines below; changing
    // the one means changing the other.
    const std::string secret = "s3cret-Pa55";
    for (char type : {'A', 'P'}) {
        for (unsigned level : {2u, 3u, 4u, 6u, 20u}) {
            LogCapture log(level);
            LoopbackPair pair;
            ASSERT_TRUE(pair.ok());
            dbp_packet* p = build('M', type, {S(secret), S("other")});
            // The direct print, the send and the receive each go through the trace code, so one
            // round covers the whole packet in the different places that may log it.
            dbp_printPacket(p);
            ASSERT_EQ(dbp_sendPacket(p, pair.client), nullptr);
            dbp_packet* got = nullptr;
            ASSERT_EQ(receiveOne(pair, &got), nullptr);
            dbp_destroyPacket(got);
            dbp_destroyPacket(p);
            // Partial packets in bad-packet traces: an unknown kind, and a
            // malformed argument after the password.
            std::string header = std::string("P0,0,0,M") + type + "00,0,0,2\n";
            // The password is already stored when the unknown kind is met, so the trace of the bad
            // packet has it to hide. The second input reaches the same state through a malformed
            // integer, where the reader returns null instead of an error.
            ASSERT_TRUE(pair.sendRaw(header + "S11," + secret + "\nX1\n"));
            EXPECT_STREQ(receiveOne(pair, &got), "database protocol error");
            ASSERT_TRUE(pair.sendRaw(header + "S11," + secret + "\nIabc\n"));
            EXPECT_EQ(receiveOne(pair, &got), nullptr);
            EXPECT_EQ(got, nullptr);

            const std::string text = log.text();
            EXPECT_EQ(text.find(secret), std::string::npos) << type << " level " << level << ":\n" << text;
            // Level 2 shows no arguments at all; from 3 on the mask stands in.
            if (level >= 3) {
                EXPECT_NE(text.find("****************"), std::string::npos) << type << " level " << level;
            }
        }
    }
}

TEST(ProtocolTraceTest, TraceForms) {
    // One argument of each kind. Data shows up by its length alone, 2 for "xy", at level 3 as well
    // as at level 4; its bytes are not printed.
    dbp_packet* p = build('F', 'O', {S("/file"), I(2), L(3), D("xy")});
    p->replyClass = 'A';
    p->replyType = 'C';
    struct Case {
        unsigned level;
        std::vector<std::string> expected;
    } cases[] = {
        {2, {"Id=0; Seq=0; Ack=0; Packet=File,Open; Return=Admin,Connect;\n"}},
        {3, {"Packet=File,Open;", " S(/file) I(2) L(3) D(2)\n"}},
        {4,
         {"Packet connection id = 0; packet seq/ack numbers = 0/0\n",
          "\tClass = File; Type = Open; replying to Class = Admin; Type = Connect;\n", "\tArguments:\n",
          "\t\tString:  /file\n", "\t\tInteger: 2\n", "\t\tInteger64:  L(3)\n", "\t\tData:    2 bytes\n"}},
    };
    for (const Case& c : cases) {
        LogCapture log(c.level);
        dbp_printPacket(p);
        for (const std::string& part : c.expected)
            EXPECT_NE(log.text().find(part), std::string::npos) << c.level << ": " << part << "\n" << log.text();
    }
    {
        // The block ends the capture before the next one starts. The levels are not a simple
        // threshold: level 4 prints the long form of this packet, level 5 nothing.
        LogCapture log(5);
        dbp_printPacket(p);
        EXPECT_EQ(log.text(), "") << "level 5 writes nothing";
    }
    {
        LogCapture log(4);
        dbp_printPacket(nullptr);
        // Declares one argument and adds none. Level 4 prints that as "No args", while level 2, in
        // the block below, reports a wrong number of arguments for the same packet.
        dbp_packet* empty = dbp_returnPacket('A', 'A', '0', '0', 0, 0, 1);
        dbp_printPacket(empty);
        dbp_destroyPacket(empty);
        EXPECT_NE(log.text().find("Null packet\n"), std::string::npos);
        EXPECT_NE(log.text().find("\tClass = Admin; Type = MgmtConnect;\n\tNo args\n"), std::string::npos);
    }
    {
        LogCapture log(2);
        dbp_packet* short1 = dbp_returnPacket('A', 'A', '0', '0', 0, 0, 1);
        dbp_printPacket(short1);
        dbp_destroyPacket(short1);
        EXPECT_NE(log.text().find("ERROR - Wrong number of args\n"), std::string::npos);
    }
    dbp_destroyPacket(p);
}

// ---- Reply cache ----

TEST(ProtocolCacheTest, AcknowledgementReleasesEarlierReplies) {
    dbp_packetList* head = nullptr;
    dbp_packetList* tail = nullptr;
    // Replies enter in rising sequence order, so the oldest stands at the head. The list takes the
    // packets over: this test does not destroy them, and dbp_uncachePackets releases them.
    for (int seq : {3, 4, 5, 6}) {
        dbp_packet* p = dbp_returnPacket('A', 'S', 'F', 'R', 1, 9, 0);
        p->seqNumber = seq;
        ASSERT_TRUE(dbp_cachePacket(p, &head, &tail, 0));
        // The packet was made with timestamp 1 and spare 9; caching clears both.
        EXPECT_EQ(p->timestamp, 0);
        EXPECT_EQ(p->spare, 0);
    }
    EXPECT_FALSE(dbp_cachePacket(nullptr, &head, &tail, 0));
    EXPECT_NE(dbp_cachedResponse(4, head), nullptr);
    EXPECT_EQ(dbp_cachedResponse(7, head), nullptr);

    // Releases the replies numbered below 5, here 3 and 4, and keeps 5 itself. Repeating the call
    // with the same number finds nothing more to release.
    dbp_uncachePackets(5, &head, &tail);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->packet->seqNumber, 5);
    EXPECT_EQ(tail->packet->seqNumber, 6);
    EXPECT_EQ(dbp_cachedResponse(4, head), nullptr);
    EXPECT_EQ(dbp_cachedResponse(6, head)->seqNumber, 6);

    dbp_uncachePackets(5, &head, &tail);
    EXPECT_EQ(head->packet->seqNumber, 5) << "nothing below 5 is left";

    // The value -1 is not compared as a number, which would release nothing; it empties the list,
    // and head and tail both have to become null.
    dbp_uncachePackets(-1, &head, &tail);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(tail, nullptr);
}

TEST(ProtocolCacheTest, StreamRepliesKeepTheirOffsetNotTheirBytes) {
    // Static, because the hook below is a lambda without captures and cannot reach a local
    // variable. It is cleared since it would keep its content if the test ran twice in one
    // process.
    static std::vector<int> released;
    released.clear();
    dbp_streamReplyReleased = [](dbp_packet* reply) { released.push_back(reply->seqNumber); };
    dbp_packetList* head = nullptr;
    dbp_packetList* tail = nullptr;
    dbp_packet* stream = dbp_returnPacket('A', 'S', 'F', 'S', 0, 0, 1);
    stream->seqNumber = 1;
    char* data = dbp_newData(6144);
    ASSERT_TRUE(dbp_addDataArg(stream, 6144, data, 1));
    // Caching a stream reply drops its 6144 bytes and keeps the length and the file offset, which
    // are enough to find the same bytes again. The offset is beyond 32 bits to show that it is not
    // cut.
    ASSERT_TRUE(dbp_cachePacket(stream, &head, &tail, 123456789012LL));
    EXPECT_EQ(stream->firstArg->value.d, nullptr);
    EXPECT_EQ(stream->firstArg->fileOffset, 123456789012LL);
    EXPECT_EQ(stream->firstArg->length, 6144);

    dbp_packet* other = dbp_returnPacket('A', 'S', 'F', 'R', 0, 0, 0);
    other->seqNumber = 2;
    ASSERT_TRUE(dbp_cachePacket(other, &head, &tail, 0));
    dbp_uncachePackets(3, &head, &tail);
    EXPECT_EQ(released, std::vector<int>{1}) << "only the stream reply is reported";
    EXPECT_EQ(head, nullptr);
    // The hook is global, so it is taken out again before other tests release replies.
    dbp_streamReplyReleased = nullptr;

    // A cached stream reply without its bytes is not sent from nowhere.
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    dbp_packet* bare = dbp_returnPacket('A', 'S', 'F', 'S', 0, 0, 1);
    ASSERT_TRUE(dbp_addDataArg(bare, 10, nullptr, 0));
    EXPECT_STREQ(dbp_sendPacket(bare, pair.client), "database protocol error");
    dbp_destroyPacket(bare);
}

// ---- Handshake keys and digests ----

TEST(HandshakeTest, HexEncode) {
    const unsigned char bytes[] = {0x00, 0xAB, 0xFF};
    char out[7];
    // Three bytes give 6 characters, and with the terminator they fill the 7-byte array exactly.
    // The 6-byte array below is one too short, and the size is checked before anything is written.
    EXPECT_EQ(hexEncode(bytes, 3, out, sizeof out), 6u);
    EXPECT_STREQ(out, "00ABFF");
    char small[6] = "keep";
    try {
        hexEncode(bytes, 3, small, sizeof small);
        FAIL() << "no exception";
    } catch (const VordaException& e) {
        EXPECT_STREQ(e.what(true), "hexEncode(3,6) buffer too small");
    }
    EXPECT_STREQ(small, "keep") << "nothing written";
}

TEST(HandshakeTest, KeysAreFreshUpperCaseHex) {
    char a[1000], b[1000];
    EXPECT_EQ(createHandshakeKey(a, sizeof a), 64);
    EXPECT_EQ(createHandshakeKey(b, sizeof b), 64);
    EXPECT_STRNE(a, b);
    for (const char* key : {a, b}) {
        ASSERT_EQ(strlen(key), 64u);
        EXPECT_EQ(strspn(key, "0123456789ABCDEF"), 64u) << key;
    }
    // A key is 64 characters, so with the terminator it needs 65 bytes and this array is one
    // short.
    char tight[64];
    EXPECT_THROW(createHandshakeKey(tight, sizeof tight), VordaException);
}

// Both ends of every connection depend on these values: they pin the
// built-in keys and the digest rule.
TEST(HandshakeTest, KnownResponsesForTheBuiltInKeys) {
    char out[1000];
    // The last argument selects the first or the second built-in key, so the same two texts give
    // different responses. Each is the 20-byte digest written as 40 hex characters.
    encodeChallengeStr(out, sizeof out, "CHALLENGE", "KEYTEXT", false);
    EXPECT_STREQ(out, "229A0992E831DC652F926C996FD9CFFB815E0C41");
    encodeChallengeStr(out, sizeof out, "CHALLENGE", "KEYTEXT", true);
    EXPECT_STREQ(out, "4C9486787FC3278BEDA93082C205290BD19EB69F");
    EXPECT_TRUE(challengeDigestComplete("CHALLENGE", "KEYTEXT", false));
    EXPECT_STREQ(handshakeDigestKey(false), HANDSHAKE_KEY_DEFAULT);
    EXPECT_STREQ(handshakeDigestKey(true), HANDSHAKE_KEY2_DEFAULT);

    // A null challenge or key text leaves the output as it was. A caller that reuses a buffer
    // would still find its old content there.
    strcpy(out, "untouched");
    encodeChallengeStr(out, sizeof out, nullptr, "KEYTEXT", false);
    encodeChallengeStr(out, sizeof out, "CHALLENGE", nullptr, false);
    EXPECT_STREQ(out, "untouched");
}

TEST(HandshakeTest, SettingReplacesTheBuiltInKey) {
    // The HMAC-SHA1 test vector with key "Jefe".
    setenv("VORDAHANDSHAKEKEY", "Jefe", 1);
    char out[1000];
    // The message is split in two to show that the texts are joined without a separator; the space
    // at the end of the first part belongs to the message.
    encodeChallengeStr(out, sizeof out, "what do ya want ", "for nothing?", false);
    unsetenv("VORDAHANDSHAKEKEY");
    EXPECT_STREQ(out, "EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79");
    // The setting is looked up at each use and not kept: once it is removed, the built-in key is
    // back at once.
    EXPECT_STREQ(handshakeDigestKey(false), HANDSHAKE_KEY_DEFAULT);
}

// Computes the digest from the same key but returns the full 20 bytes, zeros included, as the
// measure for what encodeChallengeStr cuts off.
std::string rawDigest(const std::string& first, const std::string& second, bool secondKey) {
    std::string joined = first + second;
    const char* key = handshakeDigestKey(secondKey);
    unsigned char digest[20];
    cryptString_hmacSHA1(joined.data(), static_cast<int>(joined.size()), key, static_cast<int>(strlen(key)), digest,
                         20);
    return std::string(reinterpret_cast<char*>(digest), 20);
}

std::string hex(const std::string& bytes) {
    // Room for up to 49 bytes with the terminator; the 20 bytes of a digest need 41.
    char out[100];
    hexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()), out,
              sizeof out);
    return out;
}

// A response ends before the digest's first zero byte; such a challenge is
// one the server draws again, and a peer encoding all 20 bytes is refused.
TEST(HandshakeTest, ZeroByteRule) {
    bool sawMiddleZero = false, sawLeadingZero = false;
    // Tries numbers as the second text until both kinds of digest have turned up. About one digest
    // in 256 starts with a zero byte, so 200000 tries leave ample room, and the two checks at the
    // end fail if a kind was not found.
    for (int i = 0; i < 200000 && !(sawMiddleZero && sawLeadingZero); ++i) {
        std::string second = std::to_string(i);
        std::string digest = rawDigest("CHALLENGE", second, false);
        size_t zero = digest.find('\0');
        if (zero == std::string::npos) continue;
        if (zero == 0 && sawLeadingZero) continue;
        if (zero != 0 && sawMiddleZero) continue;
        (zero == 0 ? sawLeadingZero : sawMiddleZero) = true;
        char out[1000];
        encodeChallengeStr(out, sizeof out, "CHALLENGE", second.c_str(), false);
        // The response is the hex text of the bytes before the first zero. A zero at index 5
        // leaves 10 characters, and a zero at index 0 leaves an empty response.
        EXPECT_EQ(std::string(out), hex(digest.substr(0, zero))) << second;
        EXPECT_EQ(strlen(out), 2 * zero);
        EXPECT_FALSE(challengeDigestComplete("CHALLENGE", second.c_str(), false)) << second;
        EXPECT_FALSE(responsesEqual(out, hex(digest).c_str())) << "all 20 bytes encoded";
    }
    EXPECT_TRUE(sawMiddleZero);
    EXPECT_TRUE(sawLeadingZero);
}

TEST(HandshakeTest, ResponseComparison) {
    char first[1000], second[1000];
    encodeChallengeStr(first, sizeof first, "CHALLENGE", "KEYTEXT", false);
    encodeChallengeStr(second, sizeof second, "CHALLENGE", "KEYTEXT", true);
    // Made from the real response, so the two differ in letter case alone; the comparison is exact
    // and does not fold case.
    std::string lower(first);
    for (char& c : lower) c = static_cast<char>(tolower(c));
    struct Case {
        const char* name;
        const char* expected;
        const char* given;
        bool equal;
    } cases[] = {
        {"same", first, first, true},
        {"key kind 1 wants the second key", second, first, false},
        {"second key", second, second, true},
        {"lower case", first, lower.c_str(), false},
        {"prefix", first, "229A0992", false},
        {"longer", "AB", "ABC", false},
        {"empty given", first, "", false},
        {"both empty", "", "", true},
        {"null given", first, nullptr, false},
    };
    // The full length counts: "229A0992" is the true beginning of the first response and is still
    // refused, as is a text that is one character longer. A null answer counts as unequal, even
    // though two empty texts are equal.
    for (const Case& c : cases) EXPECT_EQ(responsesEqual(c.expected, c.given), c.equal) << c.name;
}

}  // namespace
