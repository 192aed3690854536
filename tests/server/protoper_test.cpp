// The dispatcher, the reply path and the handshake check, on a connection
// record over a real loopback stream inside the test process.
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "database/protocol.h"
#include "general/ipc.h"
#include "server/protoper.h"
#include "server/vordad.h"
#include "tests/support/loopback_pair.h"

using namespace vordatest;
using namespace VordadProtocol;

namespace {

// A connected record: id 7, numbers as a client that has seen everything.
class Dispatch : public ::testing::Test {
protected:
    // Both ends carry id 7, the id request() puts in its packets. A fatal failure here keeps the
    // test body from running, so the tests use c without a null check.
    void SetUp() override {
        ASSERT_TRUE(pair.ok());
        c.reset(new Process(pair.takeServerEnd()));
        c->connId = 7;
        c->state = PROC_RUNNING;
        c->clientProtocolMajor = 10;
        c->clientProtocolMinor = 6;
        pair.client.setConnId(7);
    }
    // checkHandshake lives outside the fixture, so it is put back here; HandshakeGate sets it and
    // can leave early through an ASSERT.
    void TearDown() override { checkHandshake = false; }

    // The two '0' characters fill the reply fields, which a request does not use. The dispatcher
    // compares ack with nextSendNumber and the cached replies. The test destroys the packet after
    // the call.
    static dbp_packet* request(char cls, char type, int ack, unsigned args = 0) {
        dbp_packet* p = dbp_returnPacket(cls, type, '0', '0', 0, 0, args);
        p->connId = 7;
        p->ackNumber = ack;
        return p;
    }
    // A success reply to a request of this type, numbered as already sent.
    static dbp_packet* cachedReply(char type, int seq, const char* text) {
        // The first pair marks a success reply, the second names the request it answers. The
        // number is set by hand because this reply does not pass through serverReturnPacket, which
        // would assign it.
        dbp_packet* r = dbp_returnPacket('A', 'S', 'A', type, 0, 0, 1);
        dbp_addStringArg(r, text);
        r->seqNumber = seq;
        return r;
    }
    void cache(dbp_packet* reply) {
        ASSERT_TRUE(dbp_cachePacket(reply, &c->replyCacheHead, &c->replyCacheTail, 0));
    }
    // Walks from the oldest reply to the newest, so comparisons check the order of the cache as
    // well as its contents.
    std::vector<int> cachedSequence() const {
        std::vector<int> seqs;
        for (dbp_packetList* n = c->replyCacheHead; n; n = n->next) seqs.push_back(n->packet->seqNumber);
        return seqs;
    }

    LoopbackPair pair;
    std::unique_ptr<Process> c;
};

}  // namespace

TEST_F(Dispatch, NoRequestIsAProtocolError) {
    EXPECT_STREQ(serverProcessPacket(nullptr, c.get()), "database protocol error");
}

TEST_F(Dispatch, StaleRequestIsDroppedBeforeAnyHandler) {
    c->nextSendNumber = 5;
    // Class E has no handler: reaching dispatch would give a protocol error.
    dbp_packet* p = request('E', 'A', 4);
    EXPECT_EQ(serverProcessPacket(p, c.get()), nullptr);
    dbp_destroyPacket(p);
    EXPECT_EQ(c->nextSendNumber, 5);
    EXPECT_TRUE(pair.client.nothingArrives(200));
}

TEST_F(Dispatch, RepeatedRequestGetsTheCachedReplyAgainOnceAtTheNewestEnd) {
    // The request acknowledges 3, the next send number, so it is not stale; cached reply 3 also
    // answers type 'G', which makes it a repeat.
    c->nextSendNumber = 3;
    cache(cachedReply('G', 3, "first answer"));
    cache(cachedReply('X', 4, "second answer"));
    // Acknowledging 3 while 3 and 4 are cached: found by the search from
    // the oldest reply.
    dbp_packet* p = request('A', 'G', 3);
    EXPECT_EQ(serverProcessPacket(p, c.get()), nullptr);
    dbp_destroyPacket(p);

    Packet got;
    ASSERT_EQ(pair.client.receive(got, 2000), Recv::Ok);
    EXPECT_TRUE(got.isSuccess());
    EXPECT_EQ(got.replyType, 'G');
    EXPECT_EQ(got.str(0), "first answer");
    EXPECT_EQ(got.seq, 3) << "the re-sent reply takes the next send number";
    EXPECT_EQ(c->nextSendNumber, 4);
    // The re-sent reply moves from the oldest end to the newest: {3, 4} becomes {4, 3}, with no
    // second copy.
    EXPECT_EQ(cachedSequence(), (std::vector<int>{4, 3}));
    EXPECT_EQ(c->replyCacheTail->packet->replyType, 'G');
}

// A repeat needs both number and request type to agree. Here 3 agrees, but the cached reply
// answers 'X' and the request is 'G', so nothing is re-sent.
TEST_F(Dispatch, CachedReplyOfAnotherTypeIsNoRepeat) {
    c->nextSendNumber = 3;
    cache(cachedReply('X', 3, "for another request"));
    // Class E: not a repeat, so it reaches dispatch and is refused there.
    dbp_packet* p = request('E', 'G', 3);
    EXPECT_STREQ(serverProcessPacket(p, c.get()), "database protocol error");
    dbp_destroyPacket(p);
    EXPECT_TRUE(pair.client.nothingArrives(200));
    EXPECT_EQ(cachedSequence(), (std::vector<int>{3}));
}

TEST_F(Dispatch, UnknownClassesAreRefusedWithoutReply) {
    // Acknowledging 0 matches the fresh record's next send number, so these requests pass the
    // stale check and are refused for their class.
    for (char cls : {'E', 'G', 'H', 'J', 'K', 'L', '0', 'z'}) {
        dbp_packet* p = request(cls, 'A', 0);
        EXPECT_STREQ(serverProcessPacket(p, c.get()), "database protocol error") << cls;
        dbp_destroyPacket(p);
    }
    EXPECT_TRUE(pair.client.nothingArrives(200));
}

TEST_F(Dispatch, HandshakeGate) {
    struct Case {
        char cls, type;
        // Sets handshakeFailed before the call: after one failed handshake even 'y' and 'c' are
        // refused.
        bool failedBefore;
        bool passes;   // reaches the admin handler (which answers)
    };
    const Case cases[] = {
        {'A', 'C', false, false}, {'A', 'A', false, false}, {'A', 'R', false, false},
        {'A', 'G', false, false}, {'A', 'E', false, false}, {'M', 'K', false, false},
        {'N', 'X', false, false}, {'F', 'O', false, false}, {'A', 'y', false, true},
        {'A', 'y', true, false},  {'A', 'c', true, false},
    };
    checkHandshake = true;
    for (const Case& k : cases) {
        c->handshakePending = 1;
        c->handshakeFailed = k.failedBefore ? 1 : 0;
        // 'y' without its two arguments: the admin handler answers with a
        // failure reply, which shows the packet passed.
        dbp_packet* p = request(k.cls, k.type, c->nextSendNumber);
        // The request acknowledges the record's current number because the failure reply to the
        // passing 'y' uses one up. With a fixed 0, the rows after it would be stale and return
        // null instead of the error.
        const char* result = serverProcessPacket(p, c.get());
        dbp_destroyPacket(p);
        Packet got;
        if (k.passes) {
            ASSERT_EQ(pair.client.receive(got, 2000), Recv::Ok) << k.cls << k.type;
            EXPECT_EQ(got.failureText(), "protocol argument error") << k.cls << k.type;
        } else {
            EXPECT_STREQ(result, "database protocol error") << k.cls << k.type;
            EXPECT_TRUE(pair.client.nothingArrives(100)) << k.cls << k.type;
        }
    }
}

TEST_F(Dispatch, GateIsOpenWithoutAHandshakeRequirement) {
    checkHandshake = false;
    // With checkHandshake set, this pending state would block 'G'. The failed option lookup proves
    // that the handler was reached.
    c->handshakePending = 1;
    c->challengeRequested = 0;
    dbp_packet* p = request('A', 'G', 0, 1);
    dbp_addStringArg(p, "h7-never-stored");
    EXPECT_EQ(serverProcessPacket(p, c.get()), nullptr);
    dbp_destroyPacket(p);
    Packet got;
    ASSERT_EQ(pair.client.receive(got, 2000), Recv::Ok);
    EXPECT_EQ(got.failureText(), "No such option");
}

TEST_F(Dispatch, ReturnPacketPaths) {
    // Success: sent under the next number and kept until acknowledged.
    dbp_packet* ok = dbp_returnPacket('A', 'S', 'A', 'G', 0, 0, 0);
    EXPECT_EQ(serverReturnPacket(ok, 'A', 'G', nullptr, nullptr, 0, c.get()), nullptr);
    Packet got;
    ASSERT_EQ(pair.client.receive(got, 2000), Recv::Ok);
    EXPECT_TRUE(got.isSuccess());
    EXPECT_EQ(got.seq, 0);
    EXPECT_EQ(c->nextSendNumber, 1);

    // No reply on the success path: a failure reply and a protocol error.
    EXPECT_STREQ(serverReturnPacket(nullptr, 'A', 'G', nullptr, nullptr, 0, c.get()),
                 "protocol reply error");
    ASSERT_EQ(pair.client.receive(got, 2000), Recv::Ok);
    EXPECT_EQ(got.failureText(), "protocol reply error");
    EXPECT_EQ(got.replyCls, 'A');
    EXPECT_EQ(got.replyType, 'G');

    // A message alone: the failure reply carries it, the connection goes on.
    EXPECT_EQ(serverReturnPacket(nullptr, 'A', 'L', nullptr, "No such option", 1, c.get()), nullptr);
    ASSERT_EQ(pair.client.receive(got, 2000), Recv::Ok);
    EXPECT_EQ(got.failureText(), "No such option");

    // An error wins over the message and comes back.
    EXPECT_STREQ(serverReturnPacket(nullptr, 'A', 'L', "protocol argument error", "ignored", 1, c.get()),
                 "protocol argument error");
    ASSERT_EQ(pair.client.receive(got, 2000), Recv::Ok);
    EXPECT_EQ(got.failureText(), "protocol argument error");

    // Success and failure replies alike take a number and stay cached: 0 the success, 1 the
    // missing reply, 2 the message alone, 3 the error. Nothing in this test acknowledges them.
    EXPECT_EQ(cachedSequence(), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(Dispatch, FailedSendMovesToTheReconnectWaitAndKeepsTheReply) {
    reconnect_timeout = 60;
    // Disconnecting first makes the send fail. With a reconnect time set, that is not returned as
    // an error: the record gives up its stream, gets a deadline and waits.
    ipcDisconnect(c->stream);
    dbp_packet* ok = dbp_returnPacket('A', 'S', 'A', 'G', 0, 0, 0);
    EXPECT_EQ(serverReturnPacket(ok, 'A', 'G', nullptr, nullptr, 0, c.get()), nullptr);
    EXPECT_EQ(c->state, PROC_WAIT_RECONNECT);
    EXPECT_EQ(c->stream, nullptr);
    EXPECT_GT(c->reconnectDeadline, 0);
    EXPECT_EQ(cachedSequence(), (std::vector<int>{0})) << "a Reconnect must find the reply";
}

TEST_F(Dispatch, PushedStreamReplyMustMatchItsRequest) {
    c->deferralKind = DEFER_STREAM;
    c->streamPush = 1;
    // The stored request acknowledges 0, the number the first piece takes. The send moves it on to
    // 1, ready for the second piece without a new request from the client.
    c->lastRequest = request('F', 'S', 0);
    dbp_packet* piece = dbp_returnPacket('A', 'S', 'F', 'S', 0, 0, 0);
    EXPECT_EQ(serverReturnPacket(piece, 'F', 'S', nullptr, nullptr, 0, c.get()), nullptr);
    EXPECT_EQ(c->lastRequest->ackNumber, 1) << "the stored request acknowledges the piece";

    c->lastRequest->ackNumber = 0;   // no longer matches the next piece (1)
    piece = dbp_returnPacket('A', 'S', 'F', 'S', 0, 0, 0);
    EXPECT_STREQ(serverReturnPacket(piece, 'F', 'S', nullptr, nullptr, 0, c.get()),
                 "BAD lastPacket->ackNumber!");
    c->deferralKind = DEFER_NONE;
}

TEST(Handshake, ResponseCheck) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    char challenge[1000] = {0};
    char key[1000] = {0};
    createHandshakeKey(challenge, sizeof challenge);
    createHandshakeKey(key, sizeof key);
    char first[1000] = {0};
    char second[1000] = {0};
    // The last argument picks one of two encodings of the same challenge and key. The table
    // expects the first for key kind -1, the second for key kind 1, and a refusal when they are
    // crossed.
    encodeChallengeStr(first, sizeof first, challenge, key, false);
    encodeChallengeStr(second, sizeof second, challenge, key, true);
    // Letter case counts, so the expected result is computed: a response "4A" would become "4a"
    // and be refused, while "42" has no letters, stays the same and is accepted.
    std::string lower = first;
    for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));

    struct Case {
        int keyKind;
        const char* challenge;
        const char* response;
        bool accepted;
    };
    const Case cases[] = {
        {-1, challenge, first, true},
        {-1, challenge, second, false},
        {1, challenge, second, true},
        {1, challenge, first, false},
        {-1, challenge, lower.c_str(), lower == first},
        {-1, challenge, "", false},
        {-1, challenge, nullptr, false},
        // Without a challenge the answer would be known in advance.
        {-1, "", first, false},
        {-1, nullptr, first, false},
    };
    for (const Case& k : cases) {
        // Each row gets a new record because the verdict is kept in its flags. A refusal leaves
        // the handshake pending and marks it failed, the state in which HandshakeGate sees 'y'
        // refused.
        Process p(nullptr);
        p.keyKind = k.keyKind;
        bool got = p.checkHandshakeResponse(k.challenge, key, k.response);
        EXPECT_EQ(got, k.accepted) << k.keyKind << " " << (k.response ? k.response : "(null)");
        EXPECT_EQ(p.handshakePending, k.accepted ? 0 : 1);
        EXPECT_EQ(p.handshakeFailed, k.accepted ? 0 : 1);
    }
}

TEST(Handshake, NewChallengeNeverShortensTheResponse) {
    Process p(nullptr);
    char key[1000] = {0};
    createHandshakeKey(key, sizeof key);
    p.clientKeyText = key;
    std::string previous;
    // A single draw could give a full-length response by chance, so 200 challenges in a row must
    // each yield 40 characters.
    for (int i = 0; i < 200; ++i) {
        newChallenge(&p);
        EXPECT_EQ(strlen(p.challenge), 64u);
        EXPECT_NE(previous, p.challenge);
        previous = p.challenge;
        char response[1000] = {0};
        encodeChallengeStr(response, sizeof response, p.challenge, key, false);
        ASSERT_EQ(strlen(response), 40u) << "challenge " << p.challenge;
    }
}
