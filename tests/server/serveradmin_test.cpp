// Admin requests end to end: a real vordad over loopback, driven by the
// project's protocol client.
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/protocol.h"
#include "general/VORDACrypt.h"
#include "general/crypto_defaults.h"
#include "server/HpgSessionsRegistry.h"
#include "server/serveradmin.h"
#include "server/vordad.h"
#include "tests/support/loopback_pair.h"
#include "tests/support/protocol_client.h"
#include "tests/support/vordad_fixture.h"

using vordatest::Arg;
using vordatest::Packet;
using vordatest::ProtocolClient;
using vordatest::Recv;
using vordatest::ServerOptions;
using vordatest::VordadServer;

namespace {

// Compared with the reply text character for character, so a change of the server's wording has to
// be made here too.
const char kArgError[] = "protocol argument error";

// A server whose database allows more than one client (the data format is
// current) plus any other stored options.
class AdminTest : public ::testing::Test {
protected:
    // The options go into the data directory before the server starts. emplace does not replace an
    // existing entry, so a test that passes its own dataFormatVersion keeps it; otherwise "9" is
    // stored, without which a second client would be refused.
    void startWith(std::map<std::string, std::string> options = {}) {
        options.emplace("dataFormatVersion", "9");
        ASSERT_TRUE(vordatest::writeStoredOptions(server.dataDir(), options));
        ASSERT_TRUE(server.start());
    }

    // Opens a client and connects it (plain style).
    void connect(ProtocolClient& c, const std::string& user = "tester") {
        // An ASSERT in a helper returns from the helper alone. The failure is recorded, but the
        // calling test runs on with a client that may not be connected.
        ASSERT_TRUE(c.open(server.port()));
        Packet reply;
        ASSERT_TRUE(c.connect(user, "testhost", &reply)) << reply.failureText();
    }

    // Sends one request of class 'A' and waits for its reply. The EXPECT covers the exchange
    // itself; whether the server granted the request is left to the caller, who looks at
    // isSuccess() or failureText(). If the exchange fails, the caller gets the packet as call()
    // left it.
    Packet call(ProtocolClient& c, char type, const std::vector<Arg>& args = {}) {
        Packet reply;
        EXPECT_TRUE(c.call('A', type, args, reply)) << "request " << type;
        return reply;
    }

    VordadServer server;
};

// ---------------------------------------------------------------------------
// Connect.

TEST_F(AdminTest, PlainConnectGivesIdsProtocolAndVersion) {
    startWith();
    ProtocolClient a, b;
    Packet ra, rb;
    ASSERT_TRUE(a.open(server.port()));
    ASSERT_TRUE(a.connect("alice", "hosta", &ra));
    ASSERT_TRUE(b.open(server.port()));
    ASSERT_TRUE(b.connect("bob", "hostb", &rb));
    // The reply holds the connection id, the protocol major and minor numbers and the server's
    // version text, in that order. The id also stands in the packet header, and the two must
    // agree.
    ASSERT_EQ(ra.args.size(), 4u);
    EXPECT_EQ(ra.num(1), 10);
    EXPECT_EQ(ra.num(2), 6);
    EXPECT_FALSE(ra.str(3).empty());
    EXPECT_EQ(ra.connId, ra.num(0));
    // Successive connects take consecutive ids.
    EXPECT_EQ(rb.num(0), ra.num(0) + 1);
    EXPECT_GT(ra.num(0), 1000000000);   // counted up from the start-up time
}

TEST_F(AdminTest, HandshakeConnectCarriesAChallengeAndPassesWithTheRightResponse) {
    startWith();
    ProtocolClient c;
    ASSERT_TRUE(c.open(server.port()));
    Packet reply;
    ASSERT_TRUE(c.connectHandshake("tester", "testhost", false, &reply)) << reply.failureText();
    const std::string challenge = c.challenge();
    ASSERT_EQ(challenge.size(), 64u);
    // The challenge is hexadecimal text in upper case; a lower-case digit would be found here and
    // fail the test.
    EXPECT_EQ(challenge.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // Past the handshake, ordinary requests are served.
    Packet got = call(c, 'G', {Arg::S("dataFormatVersion")});
    ASSERT_TRUE(got.isSuccess()) << got.failureText();
    EXPECT_EQ(got.str(0), "9");
}

TEST_F(AdminTest, HandshakeWithTheSecondKeyKind) {
    startWith();
    ProtocolClient c;
    ASSERT_TRUE(c.open(server.port()));
    Packet reply;
    // The trailing 1 selects the other key kind, which the test above leaves at its default. In
    // the ResponseCheck test, key kind 1 goes with the second encoding of the response.
    ASSERT_TRUE(c.connectHandshake("service", "testhost", false, &reply, 1))
        << reply.failureText();
    EXPECT_TRUE(call(c, 'G', {Arg::S("dataFormatVersion")}).isSuccess());
}

TEST_F(AdminTest, ReconnectWithChallengeCarriesTheConnectionsChallenge) {
    startWith();
    ProtocolClient c;
    ASSERT_TRUE(c.open(server.port()));
    ASSERT_TRUE(c.connectHandshake());
    // Stored before the stream is dropped and read back at the end, to show that requests are
    // served again after the reconnect.
    ASSERT_TRUE(call(c, 'E', {Arg::S("before"), Arg::S("drop")}).isSuccess());
    // The id and both counters are saved before close(), because the reconnect request has to name
    // them and the server's reply is compared with them.
    const int id = c.connId();
    const int send = c.nextSend();
    const int receive = c.expectedReceive();
    c.close();

    ASSERT_TRUE(c.open(server.port()));
    // The new stream has no connection id yet, so the header carries -1 and zero numbers. The
    // connection to be recovered is named in the arguments instead: id, next send number and
    // expected receive number, after the user, host and protocol version.
    ASSERT_TRUE(c.sendWithNumbers(-1, 0, 0, 'A', 'r',
                                  {Arg::S("tester"), Arg::S("testhost"), Arg::I(10), Arg::I(6),
                                   Arg::I(id), Arg::I(send), Arg::I(receive), Arg::S("unused")}));
    Packet reply;
    ASSERT_EQ(c.receiveReply(reply), Recv::Ok);
    ASSERT_TRUE(reply.isSuccess()) << reply.failureText();
    ASSERT_EQ(reply.args.size(), 4u);
    EXPECT_EQ(reply.num(0), id);
    EXPECT_EQ(reply.num(1), send);
    EXPECT_EQ(reply.num(2), receive);
    // The connection's challenge: drawn afresh when its stream was lost, so
    // the handshake is answered again on the new stream.
    const std::string current = reply.str(3);
    ASSERT_EQ(current.size(), 64u);
    // The client must take over the recovered id and counters before its next call, as 'y' is sent
    // as part of the old connection and no longer with the -1 and zeros of the reconnect.
    c.setConnId(id);
    c.setNumbers(static_cast<int>(reply.num(1)), static_cast<int>(reply.num(2)));
    char response[1000] = {0};
    // The response is encoded from the challenge in the reconnect reply. The one from the first
    // connect has been replaced, so a response made from it would not match.
    VordadProtocol::encodeChallengeStr(response, sizeof response, current.c_str(), "TESTKEY",
                                       false);
    EXPECT_TRUE(call(c, 'y', {Arg::S("TESTKEY"), Arg::S(response)}).isSuccess());

    // The recovered connection goes on where it was.
    Packet got = call(c, 'G', {Arg::S("before")});
    ASSERT_TRUE(got.isSuccess()) << got.failureText();
    EXPECT_EQ(got.str(0), "drop");
}

TEST_F(AdminTest, ProtocolMajorMustMatch) {
    startWith();
    struct Case {
        int major, minor;
        bool accepted;
    } cases[] = {{10, 0, true}, {10, 9, true}, {11, 6, false}, {9, 6, false}};
    // Only the major number decides: 10.0 and 10.9 pass although the server reports 10.6, while
    // 11.6 and 9.6 are refused despite the equal minor number. Each refusal also closes the
    // stream, so each row opens a client of its own.
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.major) + "." + std::to_string(k.minor));
        ProtocolClient c;
        ASSERT_TRUE(c.open(server.port()));
        Packet reply;
        EXPECT_EQ(c.connect("tester", "testhost", &reply, k.major, k.minor), k.accepted);
        if (!k.accepted) {
            EXPECT_EQ(reply.failureText(),
                      "Database protocol version mismatch: check that\nyour server and client "
                      "are the same version.");
            EXPECT_TRUE(c.waitClosed());
        }
    }
}

TEST_F(AdminTest, ClientVersionBounds) {
    startWith({{"minClientVersion", "9.5"}, {"maxClientVersion", "9.8.2"}});
    // The table keeps pointers into this string, so it has to outlive the loop.
    const std::string excluded =
        "The database is configured to exclude connections from this client version.";
    struct Case {
        const char* version;
        const char* refusal;   // null: accepted
    } cases[] = {
        {"9.4.9.9", excluded.c_str()},
        {"9.5", nullptr},
        {"9.8.2.0", nullptr},
        {"9.8.3", excluded.c_str()},
        {"not a version", kArgError},
        {"10.0.0.0", nullptr},   // a newer major drops the maximum
        {"9.9", nullptr},        // ... so 9.9 passes afterwards
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.version);
        ProtocolClient c;
        ASSERT_TRUE(c.open(server.port()));
        Packet reply;
        const bool ok = c.connect("tester", "testhost", &reply, 10, 6, k.version);
        EXPECT_EQ(ok, k.refusal == nullptr) << reply.failureText();
        if (k.refusal) {
            EXPECT_EQ(reply.failureText(), k.refusal);
        }
    }
    // Looks at the stored options after the loop: the newer major has deleted the maximum for
    // every client, while the minimum is still in place.
    ProtocolClient c;
    connect(c);
    Packet got = call(c, 'G', {Arg::S("maxClientVersion")});
    EXPECT_EQ(got.failureText(), "No such option");
    got = call(c, 'G', {Arg::S("minClientVersion")});
    EXPECT_EQ(got.str(0), "9.5");

    // A management connect carries no version and is not bounded.
    ProtocolClient admin;
    ASSERT_TRUE(admin.open(server.port()));
    EXPECT_TRUE(admin.mgmtConnect());
}

TEST_F(AdminTest, OldClientsAreRefusedUnderCardOrOSUserAuthentication) {
    startWith({{"useCardAuthentication", "true"}});
    ProtocolClient old, current;
    Packet reply;
    ASSERT_TRUE(old.open(server.port()));
    EXPECT_FALSE(old.connect("tester", "testhost", &reply, 10, 6, "9.2.9.9"));
    EXPECT_EQ(reply.failureText(),
              "Card authentication is enabled on the server.\nTo connect to the server, you must "
              "upgrade your client to version 9.3 or later.");
    ASSERT_TRUE(current.open(server.port()));
    EXPECT_TRUE(current.connect("tester", "testhost", &reply, 10, 6, "9.3"));
}

TEST(AdminFreshDatabase, SecondClientWaitsForTheCurrentDataFormat) {
    VordadServer server;
    // Started without startWith(), so no dataFormatVersion is stored and the server admits a
    // single client. The first client stays connected throughout: it takes that one place and is
    // also the one that stores the format.
    ASSERT_TRUE(server.start());
    const std::string refusal = "Connection refused: Database conversion in progress.";
    ProtocolClient first, second, third;
    ASSERT_TRUE(first.open(server.port()));
    ASSERT_TRUE(first.connect());

    Packet reply;
    ASSERT_TRUE(second.open(server.port()));
    EXPECT_FALSE(second.connect("tester", "testhost", &reply));
    EXPECT_EQ(reply.failureText(), refusal);
    EXPECT_TRUE(second.waitClosed());

    // A format that does not begin with "9" still refuses.
    ASSERT_TRUE(first.call('A', 'E', {Arg::S("dataFormatVersion"), Arg::S("8+")}, reply));
    ASSERT_TRUE(reply.isSuccess());
    ASSERT_TRUE(second.open(server.port()));
    EXPECT_FALSE(second.connect("tester", "testhost", &reply));
    EXPECT_EQ(reply.failureText(), refusal);

    // Storing "9" takes effect at once: the third client gets in while the first is still
    // connected, with no restart of the server.
    ASSERT_TRUE(first.call('A', 'E', {Arg::S("dataFormatVersion"), Arg::S("9")}, reply));
    ASSERT_TRUE(reply.isSuccess());
    ASSERT_TRUE(third.open(server.port()));
    EXPECT_TRUE(third.connect("tester", "testhost", &reply)) << reply.failureText();
}

// The connection limit is half the open-file limit; a client beyond it is
// refused.
TEST(AdminConnectionLimit, ClientBeyondTheLimitIsRefused) {
    VordadServer server;
    vordatest::ServerOptions options;
    // Half of 24 gives the 12 connections that the log must report. The log is checked first, so
    // that a limit that was not applied shows up before the clients are counted.
    options.openFileLimit = 24;
    options.storedOptions = {{"dataFormatVersion", "9"}};
    ASSERT_TRUE(server.start(options)) << server.stderrText();
    EXPECT_NE(server.logText().find("File descriptors limit set to 24."), std::string::npos);
    EXPECT_NE(server.logText().find("Connections limited to 12."), std::string::npos);
    // The vector keeps the clients alive, so that all twelve hold their places at the same time
    // when the extra one tries.
    std::vector<std::unique_ptr<ProtocolClient>> clients;
    for (int i = 0; i < 12; ++i) {
        clients.emplace_back(new ProtocolClient);
        ASSERT_TRUE(clients.back()->open(server.port())) << i;
        Packet reply;
        ASSERT_TRUE(clients.back()->connect("tester", "testhost", &reply)) << i << ": " << reply.failureText();
    }
    ProtocolClient extra;
    ASSERT_TRUE(extra.open(server.port()));
    Packet reply;
    EXPECT_FALSE(extra.connect("tester", "testhost", &reply));
    EXPECT_EQ(reply.failureText(), "Connection refused: Maximum number of connections reached.");
    EXPECT_TRUE(extra.waitClosed());
    // One leaving makes room again.
    ASSERT_TRUE(clients.back()->disconnect());
    clients.pop_back();
    ProtocolClient next;
    bool connected = false;
    // The server frees the place shortly after the disconnect reply, so the first attempts may
    // still be refused. Fifty attempts with pauses of 20 ms allow about a second. Each attempt
    // opens the stream again, because a refusal closes it.
    for (int attempt = 0; attempt < 50 && !connected; ++attempt) {   // the loop ends the record first
        ASSERT_TRUE(next.open(server.port()));
        connected = next.connect("tester", "testhost", &reply);
        if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(connected) << reply.failureText();
}

// ---------------------------------------------------------------------------
// Stored and client options.

TEST_F(AdminTest, StoredOptions) {
    startWith();
    ProtocolClient c;
    connect(c);
    EXPECT_EQ(call(c, 'G', {Arg::S("never set")}).failureText(), "No such option");
    EXPECT_EQ(call(c, 'L', {Arg::S("never set")}).failureText(), "No such option");

    // Markup characters and a backslash are stored on purpose: the value must come back exactly as
    // sent, whatever form it is kept in.
    EXPECT_TRUE(call(c, 'E', {Arg::S("colour"), Arg::S("blue <&> \\")}).isSuccess());
    Packet got = call(c, 'G', {Arg::S("colour")});
    ASSERT_TRUE(got.isSuccess());
    EXPECT_EQ(got.str(0), "blue <&> \\");
    // A second 'E' on the same name replaces the value; it is neither refused nor added beside the
    // old one.
    EXPECT_TRUE(call(c, 'E', {Arg::S("colour"), Arg::S("red")}).isSuccess());
    EXPECT_EQ(call(c, 'G', {Arg::S("colour")}).str(0), "red");

    // Stored options are shared by every connection.
    ProtocolClient other;
    connect(other);
    EXPECT_EQ(call(other, 'G', {Arg::S("colour")}).str(0), "red");

    // Deleted through one connection and looked up through the other, which shows that the removal
    // is shared just as the value was.
    EXPECT_TRUE(call(c, 'L', {Arg::S("colour")}).isSuccess());
    EXPECT_EQ(call(other, 'G', {Arg::S("colour")}).failureText(), "No such option");
}

TEST_F(AdminTest, OptionRequestsWithWrongArgumentsEndTheConnection) {
    startWith();
    struct Case {
        char type;
        std::vector<Arg> args;
    } cases[] = {
        {'E', {Arg::S("only a name")}},
        {'G', {Arg::I(3)}},
        {'L', {}},
        {'X', {Arg::S("a"), Arg::S("b")}},
        {'Y', {Arg::S("a")}},
        {'Z', {Arg::I(1)}},
        {'N', {Arg::S("unexpected")}},
        {'T', {}},
        {'T', {Arg::S("instance"), Arg::I(5)}},
    };
    // The server answers first and closes afterwards, so the reply can still be read. As the
    // connection is then gone, each row needs a new client. The rows cover missing, surplus and
    // wrongly typed arguments, such as a number where 'G' wants a name.
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(1, k.type));
        ProtocolClient c;
        connect(c);
        Packet reply;
        ASSERT_TRUE(c.call('A', k.type, k.args, reply));
        EXPECT_EQ(reply.failureText(), kArgError);
        EXPECT_TRUE(c.waitClosed());
    }
}

TEST_F(AdminTest, RequestsThatEndTheConnectionWithoutAReply) {
    startWith();
    struct Case {
        char type;
        std::vector<Arg> args;
    } cases[] = {
        {'D', {Arg::I(1)}},                       // Disconnect with an argument
        {'B', {Arg::S("only one")}},              // Broadcast with one text
        {'U', {Arg::S("text"), Arg::S("me")}},    // Unicast without a target
        {'l', {Arg::S("user")}},                  // Login without a password
        {'g', {Arg::S("unexpected")}},
        {'v', {Arg::S("a"), Arg::S("b")}},
        {'F', {}},
        {'S', {}},
        {'Q', {}},                                // no such admin request
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(1, k.type));
        ProtocolClient c;
        connect(c);
        // Uses send() and not call(), since no reply will come; the closed stream is the only sign
        // of the refusal.
        ASSERT_TRUE(c.send('A', k.type, k.args));
        EXPECT_TRUE(c.waitClosed());
    }
    // The server is still serving.
    ProtocolClient c;
    connect(c);
    EXPECT_TRUE(call(c, 'G', {Arg::S("dataFormatVersion")}).isSuccess());
}

TEST_F(AdminTest, ClientOptionsBelongToTheirConnection) {
    startWith();
    ProtocolClient a, b;
    connect(a);
    connect(b);
    // 'X' reads, 'Y' sets and 'Z' removes an option of the connection itself. Reading or removing
    // one that is not set is a plain failure reply, after which the connection goes on.
    EXPECT_EQ(call(a, 'X', {Arg::S("mode")}).failureText(), "No such option");
    EXPECT_EQ(call(a, 'Z', {Arg::S("mode")}).failureText(), "No such option");
    EXPECT_TRUE(call(a, 'Y', {Arg::S("mode"), Arg::S("fast")}).isSuccess());
    Packet got = call(a, 'X', {Arg::S("mode")});
    ASSERT_TRUE(got.isSuccess());
    EXPECT_EQ(got.str(0), "fast");
    EXPECT_EQ(call(b, 'X', {Arg::S("mode")}).failureText(), "No such option");
    // A client option is not a stored option.
    EXPECT_EQ(call(b, 'G', {Arg::S("mode")}).failureText(), "No such option");
    EXPECT_TRUE(call(a, 'Z', {Arg::S("mode")}).isSuccess());
    EXPECT_EQ(call(a, 'X', {Arg::S("mode")}).failureText(), "No such option");
}

// ---------------------------------------------------------------------------
// Messages between users.

TEST_F(AdminTest, BroadcastReachesOnlyClientsThatAskForMessages) {
    startWith();
    ProtocolClient sender, listener, deaf;
    connect(sender, "sally");
    connect(listener, "lena");
    connect(deaf, "dan");
    ASSERT_TRUE(call(listener, 'Y', {Arg::S("ReceiveBroadcastMessages"), Arg::S("True")})
                    .isSuccess());
    // Any other value is not "True".
    ASSERT_TRUE(call(deaf, 'Y', {Arg::S("ReceiveBroadcastMessages"), Arg::S("true")}).isSuccess());
    // The sender asks for messages as well. Otherwise its silence at the end could come from the
    // missing option and would not show that a sender is left out of its own broadcast.
    ASSERT_TRUE(call(sender, 'Y', {Arg::S("ReceiveBroadcastMessages"), Arg::S("True")})
                    .isSuccess());

    Packet reply = call(sender, 'B', {Arg::S("Server going down"), Arg::S("at noon")});
    EXPECT_TRUE(reply.isSuccess()) << reply.failureText();

    Packet message;
    ASSERT_EQ(listener.receive(message), Recv::Ok);
    EXPECT_EQ(message.cls, 'A');
    EXPECT_EQ(message.type, 'M');
    ASSERT_EQ(message.args.size(), 2u);
    EXPECT_EQ(message.str(0), "Server going down");
    EXPECT_EQ(message.str(1), "at noon");
    EXPECT_NE(message.timestamp, 0);   // stamped with the server time

    Packet none;
    // Silence can only be shown by waiting: 300 ms without a packet counts as nothing sent. The
    // listener has received its copy by then, so the broadcast has already gone out.
    EXPECT_EQ(deaf.receive(none, 300), Recv::Timeout);
    // The sender does not hear its own broadcast.
    EXPECT_EQ(sender.receive(none, 300), Recv::Timeout);
}

TEST_F(AdminTest, UnicastGoesToItsTargetWithTheSendersHeader) {
    startWith();
    ProtocolClient sender, target, deaf;
    ASSERT_TRUE(sender.open(server.port()));
    // Connected by hand because the connect() helper gives every client the host "testhost". The
    // header checked below joins the name from the request, "Sally", with the host from the
    // connect, "sallyshost"; the user name given at connect, in lower case, does not appear in it.
    ASSERT_TRUE(sender.connect("sally", "sallyshost"));
    connect(target, "tom");
    connect(deaf, "dan");
    ASSERT_TRUE(call(target, 'Y', {Arg::S("ReceiveBroadcastMessages"), Arg::S("True")})
                    .isSuccess());

    EXPECT_TRUE(call(sender, 'U', {Arg::S("hello tom"), Arg::S("Sally"), Arg::I(target.connId())})
                    .isSuccess());
    Packet message;
    ASSERT_EQ(target.receive(message), Recv::Ok);
    EXPECT_EQ(message.type, 'O');
    ASSERT_EQ(message.args.size(), 3u);
    EXPECT_EQ(message.str(0), "Message from Sally@sallyshost:");
    EXPECT_EQ(message.str(1), "hello tom");
    EXPECT_EQ(message.num(2), sender.connId());

    // A target without the option gets nothing; the sender still succeeds.
    EXPECT_TRUE(call(sender, 'U', {Arg::S("hello dan"), Arg::S("Sally"), Arg::I(deaf.connId())})
                    .isSuccess());
    Packet none;
    EXPECT_EQ(deaf.receive(none, 300), Recv::Timeout);
    // An unknown target is no failure.
    EXPECT_TRUE(call(sender, 'U', {Arg::S("anyone?"), Arg::S("Sally"), Arg::I(12345)}).isSuccess());
}

// ---------------------------------------------------------------------------
// Disconnect, reconnect refusal and the other requests.

TEST_F(AdminTest, DisconnectRepliesAndEndsTheConnection) {
    startWith();
    ProtocolClient c;
    connect(c);
    EXPECT_TRUE(c.disconnect());
    EXPECT_TRUE(c.waitClosed());
    ProtocolClient next;
    connect(next);
}

TEST_F(AdminTest, ReconnectOfSomeoneElsesConnectionIsRefused) {
    startWith();
    ProtocolClient owner, intruder;
    connect(owner, "owner");
    ASSERT_TRUE(intruder.open(server.port()));
    Packet reply;
    // The request names a live connection with the same host and protocol version but another
    // user. The refusal has the wording of a time-out, although the owner's connection has not
    // timed out.
    ASSERT_TRUE(intruder.call('A', 'R',
                              {Arg::S("intruder"), Arg::S("testhost"), Arg::I(10), Arg::I(6),
                               Arg::I(owner.connId()), Arg::I(0), Arg::I(0)},
                              reply));
    EXPECT_EQ(reply.failureText(), "Attempt to reconnect failed: Connection timed out.");
    EXPECT_TRUE(intruder.waitClosed());
    // The owner's connection is untouched.
    EXPECT_TRUE(call(owner, 'G', {Arg::S("dataFormatVersion")}).isSuccess());
}

TEST_F(AdminTest, NotificationSettingsWhenNotificationsAreOff) {
    startWith();
    ProtocolClient c;
    connect(c);
    Packet reply = call(c, 'N');
    ASSERT_TRUE(reply.isSuccess()) << reply.failureText();
    // With notifications off the reply is still a success with all four values, two numbers and
    // two texts, so a client can read it in the same way in either case.
    ASSERT_EQ(reply.args.size(), 4u);
    EXPECT_EQ(reply.num(0), 0);
    EXPECT_EQ(reply.num(1), 0);
    EXPECT_EQ(reply.str(2), "");
    EXPECT_EQ(reply.str(3), "");
}

TEST_F(AdminTest, RegisterSessions) {
    startWith();
    ProtocolClient c;
    connect(c);
    // The first argument is the instance id and the rest are session ids. An instance with no
    // sessions is accepted, whereas a request with no arguments at all ends the connection, as an
    // earlier test shows.
    EXPECT_TRUE(call(c, 'T', {Arg::S("web-1")}).isSuccess());
    EXPECT_TRUE(call(c, 'T', {Arg::S("web-1"), Arg::S("s1"), Arg::S("s2")}).isSuccess());
}

// On a connection record inside the test process: every session id of a
// long list is registered for its instance, the first and the last alike.
TEST(AdminRecord, RegisterSessionsKeepsEverySessionOfALongList) {
    using namespace VordadProtocol;
    vordatest::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // The record is built inside the test process because the registry checked below is an object
    // of the process that handles the request. With a separate server it would be out of the
    // test's reach.
    Process c(pair.takeServerEnd());
    c.connId = 9;
    c.state = PROC_RUNNING;
    const unsigned n = 20000;
    // One argument more than the sessions: the instance id comes first, then s0 to s19999.
    dbp_packet* p = dbp_returnPacket('A', 'T', '0', '0', 0, 0, n + 1);
    ASSERT_TRUE(dbp_addStringArg(p, "web-long"));
    for (unsigned i = 0; i < n; ++i) ASSERT_TRUE(dbp_addStringArg(p, ("s" + std::to_string(i)).c_str()));
    p->connId = 9;
    // Calls the admin handler directly, so the dispatcher's checks of acknowledged numbers and
    // handshake state play no part here.
    EXPECT_EQ(serverProcessAdminPacket(p, &c), nullptr);
    dbp_destroyPacket(p);
    Packet reply;
    ASSERT_EQ(pair.client.receive(reply, 5000), Recv::Ok);
    EXPECT_TRUE(reply.isSuccess()) << reply.failureText();

    HpgSessionsRegistry& registry = HpgSessionsRegistry::getRegistry();
    // Samples both ends and the middle, s0, s1, s10000 and s19999, to catch a list that was cut
    // short. s20000 was not sent and must be absent.
    for (unsigned i : {0u, 1u, n / 2, n - 1})
        EXPECT_TRUE(registry.sessionIsRegisteredForInstance("s" + std::to_string(i), "web-long")) << i;
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("s" + std::to_string(n), "web-long"));
    EXPECT_FALSE(registry.sessionIsRegisteredForInstance("web-long", "web-long"))
        << "the instance id is no session";
}

// The login data as a client sends it: Blowfish under the login key.
std::string encipher(const std::string& password) {
    VORDACrypt* crypt = VORDACrypt::getInstance();
    VORDACryptContext* ctx = crypt->start(true);
    crypt->setKey(ctx, cryptoSetting(LOGIN_KEY_SETTING, LOGIN_KEY_DEFAULT).c_str());
    // Blowfish works on blocks of 8 bytes, so padding can make the output longer than the
    // password; 16 spare bytes leave room for it. A password of 6 bytes gets a buffer of 22.
    std::string out(password.size() + 16, '\0');
    int n = 0, last = 0;
    crypt->encrypt(ctx, password.data(), static_cast<int>(password.size()), &out[0], n);
    // The last block goes directly behind the n bytes already written. The buffer is then cut to n
    // + last, because unused zero bytes would otherwise be sent as part of the login data.
    crypt->finish(ctx, &out[static_cast<size_t>(n)], last);
    out.resize(static_cast<size_t>(n + last));
    return out;
}

TEST_F(AdminTest, SecurityBackedRequestsWithServerSecurityOff) {
    startWith();
    ProtocolClient c;
    connect(c);
    // With server security off, the login succeeds once the data can be deciphered. The two
    // refusals below show that deciphering still takes place: five bytes are no whole Blowfish
    // block, and empty data is refused as well.
    EXPECT_TRUE(call(c, 'l', {Arg::S("tester"), Arg::D(encipher("s3cret"))}).isSuccess());
    // Data that does not decipher is a refused login, not a crash.
    EXPECT_EQ(call(c, 'l', {Arg::S("tester"), Arg::D("12345")}).failureText(), "Login failed");
    EXPECT_EQ(call(c, 'l', {Arg::S("tester"), Arg::D("")}).failureText(), "Login failed");
    EXPECT_TRUE(call(c, 'g').isSuccess());
    EXPECT_TRUE(call(c, 'v', {Arg::S("user"), Arg::S("id"), Arg::S("attrs")}).isSuccess());
}

TEST_F(AdminTest, SecurityBackedRequestsAreRefusedWhenSecurityCannotBeReached) {
    // Security is switched on, but the test sets up nothing for the server to ask. The login data
    // is enciphered just as in the test above, where it was accepted, so the refusal comes from
    // the security check and not from the data.
    startWith({{"serverSecurityEnable", "True"}});
    ProtocolClient c;
    connect(c);
    EXPECT_EQ(call(c, 'l', {Arg::S("tester"), Arg::D(encipher("s3cret"))}).failureText(),
              "Login failed");
    EXPECT_EQ(call(c, 'g').failureText(), "Access denied");
    EXPECT_EQ(call(c, 'v', {Arg::S("user"), Arg::S("id"), Arg::S("attrs")}).failureText(),
              "Access denied");
    // Refusals leave the connection usable.
    EXPECT_TRUE(call(c, 'G', {Arg::S("serverSecurityEnable")}).isSuccess());
}

}  // namespace
