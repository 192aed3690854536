// KillServer end to end, with and without an administrator password, and
// stored options across a restart.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/protocol_client.h"
#include "tests/support/vordad_fixture.h"

using vordatest::Arg;
using vordatest::Packet;
using vordatest::ProtocolClient;
using vordatest::Recv;
using vordatest::VordadServer;

namespace {

// Runs real server processes and drives them over the wire protocol, judging each outcome from the
// reply, the state of the process and the files in its data directory. A test starts a server,
// opens a client on the port that server reports and then connects, in that order, because each
// step uses what the one before it set up. The steps a test depends on use ASSERT_, so a failed
// one ends the test before later checks can mislead.
TEST(KillServer, WithoutPasswordStopsTheServer) {
    VordadServer server;
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(vordatest::fileExists(server.dataDir() + "/servdata.dtc"));
    ProtocolClient c;
    ASSERT_TRUE(c.open(server.port()));
    ASSERT_TRUE(c.mgmtConnect());
    Packet reply;
    ASSERT_TRUE(c.call('M', 'K', {}, reply));
    EXPECT_TRUE(reply.isSuccess()) << reply.failureText();
    EXPECT_EQ(server.waitExit(15000), 0);
    EXPECT_FALSE(vordatest::fileExists(server.dataDir() + "/servdata.dtc"));
}

TEST(KillServer, UnauthorisedWithPasswordGetsNoReplyAndChangesNothing) {
    VordadServer server;
    ASSERT_TRUE(vordatest::writeAdminPassword(server.dataDir(), "letmein"));
    ASSERT_TRUE(server.start());
    ProtocolClient c;
    ASSERT_TRUE(c.open(server.port()));
    ASSERT_TRUE(c.mgmtConnect());
    // send() rather than call(), since a correct run has no reply to wait for.
    ASSERT_TRUE(c.send('M', 'K'));
    Packet none;
    // Timeout, not Closed: the request is ignored while the stream stays open. A passing run
    // spends the full 1.5 s here.
    EXPECT_EQ(c.receiveReply(none, 1500), Recv::Timeout);
    EXPECT_TRUE(server.running());
    // The connection goes on.
    Packet reply;
    ASSERT_TRUE(c.call('A', 'G', {Arg::S("no such")}, reply));
    EXPECT_EQ(reply.failureText(), "No such option");
}

TEST(ManagementRequests, BadOrUnservedRequestsEndOnlyTheirConnection) {
    VordadServer server;
    ASSERT_TRUE(server.start());
    struct Case {
        const char* what;
        char type;
        std::vector<Arg> args;
    } cases[] = {
        {"KillServer with an argument", 'K', {Arg::I(1)}},
        {"a management type not served yet", 'U', {}},
        {"no such management type", '?', {}},
    };
    // One server takes all the cases in turn, so each new connection also shows that the previous
    // case did no lasting harm.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ProtocolClient c;
        ASSERT_TRUE(c.open(server.port()));
        ASSERT_TRUE(c.mgmtConnect());
        ASSERT_TRUE(c.send('M', k.type, k.args));
        EXPECT_TRUE(c.waitClosed());
        EXPECT_TRUE(server.running());
    }
}

TEST(StoredOptions, SurviveARestart) {
    VordadServer first;
    ASSERT_TRUE(first.start());
    {
        ProtocolClient c;
        ASSERT_TRUE(c.open(first.port()));
        ASSERT_TRUE(c.connect());
        Packet reply;
        ASSERT_TRUE(c.call('A', 'E', {Arg::S("colour"), Arg::S("green")}, reply));
        ASSERT_TRUE(reply.isSuccess());
        ASSERT_TRUE(c.call('A', 'E', {Arg::S("dataFormatVersion"), Arg::S("9")}, reply));
        ASSERT_TRUE(reply.isSuccess());
        ASSERT_TRUE(c.call('M', 'K', {}, reply));
        // The next server uses the same directory, so this process has to be gone first.
        ASSERT_EQ(first.waitExit(15000), 0);
    }
    EXPECT_TRUE(vordatest::fileExists(first.dataDir() + "/server_settings.dtc"));
    EXPECT_TRUE(vordatest::fileExists(first.dataDir() + "/server_settings.lck"));

    VordadServer second(first.dataDir());
    ASSERT_TRUE(second.start());
    ProtocolClient c;
    ASSERT_TRUE(c.open(second.port()));
    ASSERT_TRUE(c.connect());
    Packet reply;
    ASSERT_TRUE(c.call('A', 'G', {Arg::S("colour")}, reply));
    ASSERT_TRUE(reply.isSuccess()) << reply.failureText();
    EXPECT_EQ(reply.str(0), "green");
}

}  // namespace
