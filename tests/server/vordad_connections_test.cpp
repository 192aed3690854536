// The connection loop end to end: sequence numbers, stale requests, the
// reconnect wait and its expiry, the handshake gate, and bad input that must
// neither crash the server nor disturb other clients.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/protocol_client.h"
#include "tests/support/vordad_fixture.h"

using namespace vordatest;

namespace {

// Exercises a server process over sockets and reads its log to learn what it did. Tests on a
// SharedServer fixture use one process per suite, so options and log lines from one test are still
// there in the next. That is why they write to distinct option names, and why they take a count
// with countOf first and let waitForMore watch it grow. A client's send and receive numbers have
// to agree with the server's; tests break that agreement with sendWithNumbers and restore it with
// setNumbers. A second, well-behaved client often serves as proof that the server still answers
// others.
size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character further on, so overlapping matches count: "aa" is found
    // twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Waits (bounded) until the log holds the text more often than `before`.
bool waitForMore(const VordadServer& s, const std::string& what, size_t before, int timeoutMs = 10000) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // The log is fetched anew on each round. Comparing with `before` keeps a line left by an
        // earlier test from passing as the new one.
        if (countOf(s.logText(), what) > before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A client whose requests keep being answered while others misbehave.
void expectServed(ProtocolClient& witness, const std::string& what) {
    Packet reply;
    // A failing ASSERT_ returns from this helper alone; the calling test records the failure and
    // carries on.
    ASSERT_TRUE(witness.call('A', 'G', {Arg::S("no-such-option")}, reply)) << what;
    EXPECT_TRUE(reply.isFailure()) << what;
    EXPECT_EQ(reply.failureText(), "No such option") << what;
}

// gtest runs the suite set-up once per suite name. The aliases below give this class two suites,
// which run one after the other, each with its own process behind the same static pointer.
class SharedServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new VordadServer();
        ServerOptions options;
        // Keeps the expiry test short. The price is that a test which drops its stream and wants
        // its record back must reconnect promptly.
        options.reconnectTimeout = 1;
        options.storedOptions = {{"dataFormatVersion", "9"}};
        ASSERT_TRUE(server->start(options)) << server->stderrText();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void connectClient(ProtocolClient& c) {
        ASSERT_TRUE(c.open(server->port()));
        ASSERT_TRUE(c.connect());
    }
    static VordadServer* server;
};
VordadServer* SharedServer::server = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// Sequence numbers and the reply cache.

using VordadSequence = SharedServer;

TEST_F(VordadSequence, ConnectIdsAreConsecutive) {
    ProtocolClient a, b;
    connectClient(a);
    connectClient(b);
    // Holds because nothing else connects to the shared server between the two calls.
    EXPECT_EQ(b.connId(), a.connId() + 1);
}

// Requests that arrive back to back, each acknowledging the reply before
// it, are each answered in order: reading one packet leaves the next in the
// socket, where the loop's poll sees it.
TEST_F(VordadSequence, BackToBackRequestsAreEachAnswered) {
    ProtocolClient c;
    connectClient(c);
    Packet reply;
    ASSERT_TRUE(c.call('A', 'E', {Arg::S("h13-queued"), Arg::S("value")}, reply));
    ASSERT_TRUE(reply.isSuccess()) << reply.failureText();
    const int count = 200;
    const int seq = c.nextSend(), ack = c.expectedReceive();
    // Each request claims the reply before it as already read, although none has been. With seq
    // and ack both 3, the first goes out as 3/3 and the last as 202/202. A constant ack would make
    // the later requests stale.
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(c.sendWithNumbers(c.connId(), seq + i, ack + i, 'A', 'G', {Arg::S("h13-queued")}));
    // sendWithNumbers leaves the client's counters alone, so the send number is moved here by
    // hand. The receive number stays at ack because the replies are still to be read, and it
    // advances as they are.
    c.setNumbers(seq + count, ack);
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(c.receiveReply(reply, 10000), Recv::Ok) << "reply " << i;
        EXPECT_EQ(reply.seq, ack + i);
        ASSERT_TRUE(reply.isSuccess()) << reply.failureText();
        EXPECT_EQ(reply.str(0), "value");
    }
    EXPECT_EQ(c.expectedReceive(), ack + count);
}

TEST_F(VordadSequence, StaleRequestIsDroppedAndTheNextIsServed) {
    ProtocolClient c;
    connectClient(c);
    expectServed(c, "first request");
    // Acknowledges less than the server has sent: no handler runs.
    ASSERT_TRUE(c.sendWithNumbers(c.connId(), c.nextSend(), c.expectedReceive() - 1, 'A', 'E',
                                  {Arg::S("h7-stale"), Arg::S("written")}));
    // The server counts the dropped packet as received, so the next request needs the following
    // send number. No reply came, so the receive number stays.
    c.setNumbers(c.nextSend() + 1, c.expectedReceive());
    EXPECT_TRUE(c.nothingArrives(700));
    Packet reply;
    ASSERT_TRUE(c.call('A', 'G', {Arg::S("h7-stale")}, reply));
    // Reading the option back is how the test sees that the handler did not run: had it run, the
    // value "written" would come back.
    EXPECT_EQ(reply.failureText(), "No such option") << "the stale SetOption ran";
}

TEST_F(VordadSequence, OutOfSequencePacketDropsTheStreamAndReconnectResumes) {
    ProtocolClient c;
    connectClient(c);
    Packet reply;
    ASSERT_TRUE(c.call('A', 'E', {Arg::S("h7-seq"), Arg::S("kept")}, reply));
    ASSERT_TRUE(reply.isSuccess()) << reply.failureText();

    size_t before = countOf(server->logText(), "ERROR: Out of sequence packet received.");
    // One number too high, as if a packet had been lost on the way. The client's own counter does
    // not move, so nextSend() below is still the number the server expects.
    ASSERT_TRUE(c.sendWithNumbers(c.connId(), c.nextSend() + 1, c.expectedReceive(), 'A', 'G',
                                  {Arg::S("h7-seq")}));
    EXPECT_TRUE(c.waitClosed(5000)) << "the stream was not dropped";
    ASSERT_TRUE(waitForMore(*server, "ERROR: Out of sequence packet received.", before));
    // If the next number due is 2, the log has to say "Expected 2, got 3."
    std::string expected = "Expected " + std::to_string(c.nextSend()) + ", got " +
                           std::to_string(c.nextSend() + 1) + ".";
    EXPECT_NE(server->logText().find(expected), std::string::npos) << expected;

    int id = c.connId();
    ASSERT_TRUE(c.reconnect(&reply)) << reply.failureText();
    // The same id shows that the old record was resumed and not replaced by a new connection.
    EXPECT_EQ(c.connId(), id);
    ASSERT_TRUE(c.call('A', 'G', {Arg::S("h7-seq")}, reply));
    ASSERT_TRUE(reply.isSuccess()) << reply.failureText();
    EXPECT_EQ(reply.str(0), "kept");
}

TEST_F(VordadSequence, ReconnectResendsTheReplyTheClientNeverRead) {
    ProtocolClient c;
    connectClient(c);
    Packet reply;
    ASSERT_TRUE(c.call('A', 'E', {Arg::S("h7-resend"), Arg::S("value")}, reply));
    size_t before = countOf(server->logText(), "Moving into WAIT_RECONNECT");
    ASSERT_TRUE(c.send('A', 'G', {Arg::S("h7-resend")}));
    // Leave before reading the reply: it stays in the server's reply cache.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The reply is unread, so this is still the number that the missing reply should carry.
    int receiveBefore = c.expectedReceive();
    c.close();
    // The server has to notice the close first; an earlier reconnect would ask for a record that
    // is not yet waiting.
    ASSERT_TRUE(waitForMore(*server, "Moving into WAIT_RECONNECT", before));

    ASSERT_TRUE(c.reconnect(&reply)) << reply.failureText();
    Packet resent;
    // reconnect() has already consumed the answer to the reconnect itself, so the next packet is
    // the one from the cache.
    ASSERT_EQ(c.receiveReply(resent), Recv::Ok);
    EXPECT_TRUE(resent.isSuccess());
    EXPECT_EQ(resent.replyCls, 'A');
    EXPECT_EQ(resent.replyType, 'G');
    EXPECT_EQ(resent.str(0), "value");
    EXPECT_EQ(resent.seq, receiveBefore) << "re-sent replies are numbered from the client's receive number";
    expectServed(c, "after the reconnect");
}

TEST_F(VordadSequence, ReconnectWaitExpiresAfterTheTimeOut) {
    ProtocolClient c;
    connectClient(c);
    expectServed(c, "before leaving");
    std::string line = "process " + std::to_string(c.connId()) + " exiting, connection timed out";
    c.close();
    // -r 1: the next housekeeping tick (every 5 s) ends the record.
    ASSERT_TRUE(server->waitForLog(line, 15000)) << line;
    Packet reply;
    // The log line above shows that the record is gone, so this refusal does not depend on timing.
    // It comes as a failure reply with a text, not as a bare close.
    EXPECT_FALSE(c.reconnect(&reply));
    EXPECT_EQ(reply.failureText(), "Attempt to reconnect failed: Connection timed out.");
}

TEST_F(VordadSequence, PacketWithAnotherConnectionsIdDropsTheStream) {
    ProtocolClient a, b;
    connectClient(a);
    connectClient(b);
    // The numbers are the ones due from a; the id alone is wrong, so nothing else can explain the
    // drop.
    ASSERT_TRUE(a.sendWithNumbers(b.connId(), a.nextSend(), a.expectedReceive(), 'A', 'G',
                                  {Arg::S("x")}));
    EXPECT_TRUE(a.waitClosed(5000));
    // Had the packet been booked to b, b's own next request would carry a number already used.
    expectServed(b, "the other connection");
}

TEST_F(VordadSequence, UnknownClassEndsTheConnectionWithoutReply) {
    for (char cls : {'E', 'G', '0'}) {
        ProtocolClient c;
        connectClient(c);
        ASSERT_TRUE(c.send(cls, 'A', {}));
        Packet p;
        // Any packet at all fails the check, and so does silence: the stream has to be closed.
        Recv r = c.receive(p, 5000);
        EXPECT_EQ(r, Recv::Closed) << cls << " got a packet of class " << p.cls << p.type;
    }
}

// ---------------------------------------------------------------------------
// Bad input.

using VordadBadInput = SharedServer;

TEST_F(VordadBadInput, ConnectionlessGarbageIsEndedAndOthersKeepBeingServed) {
    ProtocolClient witness;
    connectClient(witness);
    // A fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(20261221);
    std::string noise(4096, '\0');
    for (char& ch : noise) ch = static_cast<char>(random() & 0xff);
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The argument cases have a sound header announcing one argument, so the argument itself is
    // what must be refused. In "S3,abcX" the three announced characters are followed by X where
    // the newline belongs. The class F and M packets are well formed and fail for their class
    // alone.
    const Case cases[] = {
        {"random bytes", noise},
        {"header with nine fields", "P-1,0,0,AC00,0,0\n"},
        {"header with letters missing", "P-1,0,0,AC,0,0,0\n"},
        {"header line without end", std::string(3000, '7')},
        {"first packet of class F", "P-1,0,0,FO00,0,0,0\n"},
        {"first packet of class M", "P-1,0,0,MK00,0,0,0\n"},
        {"string longer than the limit", "P-1,0,0,AC00,0,0,1\nS999999999,abc"},
        {"data longer than the limit", "P-1,0,0,AC00,0,0,1\nD2000000000\nabc"},
        {"negative length", "P-1,0,0,AC00,0,0,1\nS-5,abc\n"},
        {"number that does not fit", "P-1,0,0,AC00,0,0,1\nI99999999999999999999\n"},
        {"unknown argument kind", "P-1,0,0,AC00,0,0,1\nQ12\n"},
        {"string without its newline", "P-1,0,0,AC00,0,0,1\nS3,abcX"},
    };
    for (const Case& c : cases) {
        ProtocolClient bad;
        ASSERT_TRUE(bad.open(server->port())) << c.what;
        ASSERT_TRUE(bad.sendRaw(c.bytes)) << c.what;
        Packet p;
        // The client keeps its side open, so Closed has to come from the server. One that waited
        // for the rest of an oversized string or an endless header would give Timeout instead.
        Recv r = bad.receive(p, 5000);
        EXPECT_EQ(r, Recv::Closed) << c.what;
        expectServed(witness, c.what);
    }
    EXPECT_TRUE(server->running());
}

TEST_F(VordadBadInput, ConnectedClientSendingGarbageLosesOnlyItsStream) {
    ProtocolClient witness, c;
    connectClient(witness);
    connectClient(c);
    // Starts like a real header with the connection's own id, then breaks off where the numbers
    // should follow.
    ASSERT_TRUE(c.sendRaw("P" + std::to_string(c.connId()) + ",garbage\n"));
    EXPECT_TRUE(c.waitClosed(5000));
    expectServed(witness, "after the garbage");
    // Its record waits for a reconnect, which still works.
    Packet reply;
    EXPECT_TRUE(c.reconnect(&reply)) << reply.failureText();
}

TEST_F(VordadBadInput, SilentClientDoesNotHoldUpOthers) {
    ProtocolClient silent, witness;
    ASSERT_TRUE(silent.open(server->port()));
    connectClient(witness);
    for (int i = 0; i < 5; ++i) expectServed(witness, "while a client says nothing");
    // The connectionless peer from this machine is left alone.
    EXPECT_TRUE(silent.nothingArrives(300));
}

TEST_F(VordadBadInput, HalfPacketThenTheRestIsOnePacket) {
    ProtocolClient c;
    ASSERT_TRUE(c.open(server->port()));
    std::string connect = "P-1,0,0,AC00,0,0,5\nS6,tester\nS4,host\nI10\nI6\nS7,9.7.0.0\n";
    // The header line takes 19 bytes, so the cut at 25 falls inside the first argument: "S6,tes"
    // goes now and "ter" follows.
    ASSERT_TRUE(c.sendRaw(connect.substr(0, 25)));
    // Without the pause both parts could arrive together and the server would never face a partial
    // packet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(c.sendRaw(connect.substr(25)));
    Packet reply;
    ASSERT_EQ(c.receiveReply(reply), Recv::Ok);
    EXPECT_TRUE(reply.isSuccess()) << reply.failureText();
}

// A client that stops reading stalls the loop for at most the send time-out
// (30 s); then it is dropped into the reconnect wait and the others go on.
TEST(VordadSlowReader, ClientThatStopsReadingIsDroppedAndOthersAreServed) {
    // Has its own server, because the stall would hold up the other tests of a shared one.
    VordadServer s;
    ServerOptions options;
    options.storedOptions = {{"dataFormatVersion", "9"}};
    options.logLevel = 1;   // no packet traces of the large replies
    ASSERT_TRUE(s.start(options)) << s.stderrText();
    ProtocolClient stuck, witness;
    ASSERT_TRUE(stuck.open(s.port()));
    int small = 16384;
    // A small receive buffer lets little of the big reply leave the server before its send has to
    // wait.
    setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(stuck.connect());
    ASSERT_TRUE(witness.open(s.port()));
    ASSERT_TRUE(witness.connect());
    Packet reply;
    // One reply larger than any socket buffer, so its send must wait for
    // the reader.
    ASSERT_TRUE(stuck.call('A', 'E', {Arg::S("h7-big"), Arg::S(std::string(24 << 20, 'b'))}, reply,
                           30000));
    ASSERT_TRUE(reply.isSuccess()) << reply.failureText();
    ASSERT_TRUE(stuck.send('A', 'G', {Arg::S("h7-big")}));
    // Gives the server time to get stuck in the big reply. If the witness asked first, it could be
    // answered before any stall and the test would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // The witness may have to sit out the whole stall, hence a limit well above 30 s.
    ASSERT_TRUE(witness.call('A', 'G', {Arg::S("no-such-option")}, reply, 90000));
    EXPECT_EQ(reply.failureText(), "No such option");
    EXPECT_TRUE(s.waitForLog("IPC timed out", 40000)) << "the stuck client was not dropped";
}

// ---------------------------------------------------------------------------
// The handshake gate.

class VordadHandshake : public SharedServer {
protected:
    // Hides the base class's set-up while its tear-down and server pointer are still used.
    // connectClient() is no help in this suite, since it makes the plain connect that the gate
    // refuses.
    static void SetUpTestSuite() {
        server = new VordadServer();
        ServerOptions options;
        options.storedOptions = {{"dataFormatVersion", "9"}, {"challengeResponse", "True"}};
        ASSERT_TRUE(server->start(options)) << server->stderrText();
    }
};

TEST_F(VordadHandshake, PlainConnectIsRefusedAtTheGate) {
    size_t before = countOf(server->logText(), "WARNING: Unmodified client connection attempt.");
    ProtocolClient c;
    ASSERT_TRUE(c.open(server->port()));
    Packet reply;
    EXPECT_FALSE(c.connect("tester", "testhost", &reply));
    EXPECT_TRUE(c.waitClosed(5000));
    EXPECT_TRUE(waitForMore(*server, "WARNING: Unmodified client connection attempt.", before));
}

TEST_F(VordadHandshake, CorrectResponsePassesTheGate) {
    for (int keyKind : {-1, 1}) {
        ProtocolClient c;
        ASSERT_TRUE(c.open(server->port()));
        Packet reply;
        ASSERT_TRUE(c.connectHandshake("tester", "testhost", false, &reply, keyKind))
            << keyKind << ": " << reply.failureText();
        EXPECT_EQ(c.challenge().size(), 64u);
        expectServed(c, "after the handshake");
    }
}

TEST_F(VordadHandshake, WrongResponseClosesTheGateForGood) {
    size_t before = countOf(server->logText(), "ERROR: Incorrect challenge/response");
    ProtocolClient c, witness;
    ASSERT_TRUE(c.open(server->port()));
    Packet reply;
    // The response itself is answered with success, as the protocol says.
    EXPECT_TRUE(c.connectHandshake("tester", "testhost", true, &reply));
    // The refusal does not show until the next request, which is closed without an answer.
    ASSERT_TRUE(c.send('A', 'G', {Arg::S("no-such-option")}));
    Packet p;
    EXPECT_EQ(c.receive(p, 5000), Recv::Closed);
    EXPECT_TRUE(waitForMore(*server, "ERROR: Incorrect challenge/response", before));
    ASSERT_TRUE(witness.open(server->port()));
    ASSERT_TRUE(witness.connectHandshake());
    expectServed(witness, "another client after the refusal");
}

TEST_F(VordadHandshake, OtherRequestsBeforeTheResponseAreRefused) {
    ProtocolClient c;
    ASSERT_TRUE(c.open(server->port()));
    char key[] = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
    Packet reply;
    // Sends the first half of the handshake by hand, because connectHandshake() would go on to
    // answer the challenge.
    ASSERT_TRUE(c.call('A', 'c',
                       {Arg::S("tester"), Arg::S("testhost"), Arg::I(10), Arg::I(6), Arg::S("9.7.0.0"),
                        Arg::S(key), Arg::I(-1)},
                       reply));
    ASSERT_TRUE(reply.isSuccess()) << reply.failureText();
    // The id has to be taken over by hand as well. Otherwise the next packet would carry a wrong
    // one and could be dropped for that, not by the gate.
    c.setConnId(static_cast<int>(reply.num(0)));
    ASSERT_TRUE(c.send('A', 'G', {Arg::S("challengeResponse")}));
    Packet p;
    EXPECT_EQ(c.receive(p, 5000), Recv::Closed);
}

TEST(VordadHandshakeOption, StoredFalseLeavesPlainConnectsOpen) {
    VordadServer s;
    ServerOptions options;
    // The option is present but off, so the test shows that its value decides and not its mere
    // presence.
    options.storedOptions = {{"dataFormatVersion", "9"}, {"challengeResponse", "False"}};
    ASSERT_TRUE(s.start(options)) << s.stderrText();
    ProtocolClient c;
    ASSERT_TRUE(c.open(s.port()));
    EXPECT_TRUE(c.connect());
    expectServed(c, "plain client");
}
