// Server locks: the lock table in-process (grant order, nesting, time-outs,
// teardown), and locks between clients of a real vordad.
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/protocol.h"
#include "general/skip.h"
#include "server/lockable.h"
#include "server/vordad.h"
#include "tests/server/file_requests.h"

using namespace VordadProtocol;

namespace {

// ---------------------------------------------------------------------------
// The table in-process. Connections are records without a stream.

class LockTable : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the table is emptied while the
    // connections it refers to still exist.
    void TearDown() override { serv_disposeLockList(); }

    // Keeps two answers apart: the returned text must be null, meaning the claim was valid, while
    // the result says whether it was granted. After false the claim stays queued and the
    // connection waits.
    bool claim(Process& p, const char* name, int mode) {
        bool acquired = false;
        EXPECT_EQ(serv_addLock(&p, name, mode, acquired), nullptr);
        return acquired;
    }
    // Counts lock names, not claims: the callback does nothing and only the number returned by
    // Skip_Apply matters. A table that has not been created counts as 0.
    int entries() const {
        return LockList.list ? Skip_Apply(LockList.list, [](long, long, void*) {}, nullptr) : 0;
    }

    Process p1{nullptr}, p2{nullptr}, p3{nullptr}, p4{nullptr};
};

TEST_F(LockTable, WaitingSharedClaimsOutnumberingExclusiveOnesAreGrantedTogether) {
    // Behind this holder the queue becomes shared, exclusive, shared. At the release two shared
    // waiters stand against one exclusive, so p2 and p4 are both granted, although p3 asked before
    // p4.
    ASSERT_TRUE(claim(p1, "X", LOCK_EXCLUSIVE));
    EXPECT_FALSE(claim(p2, "X", LOCK_SHARED));
    EXPECT_FALSE(claim(p3, "X", LOCK_EXCLUSIVE));
    EXPECT_FALSE(claim(p4, "X", LOCK_SHARED));
    for (Process* p : {&p2, &p3, &p4}) EXPECT_EQ(p->state, PROC_WAIT_LOCK);

    EXPECT_EQ(serv_removeLock(&p1, "X", LOCK_EXCLUSIVE, 1), nullptr);
    EXPECT_EQ(p2.state, PROC_RUNNING);
    EXPECT_EQ(p4.state, PROC_RUNNING);
    EXPECT_EQ(p3.state, PROC_WAIT_LOCK);
    // Run again, the granted requests find their claims held.
    EXPECT_FALSE(serv_heldLock(&p2, "X"));
    EXPECT_TRUE(claim(p2, "X", LOCK_SHARED));
    EXPECT_TRUE(serv_heldLock(&p2, "X"));
    // The claim that waited and the one run again make a single use. With a count of 2, one
    // release would not free the lock.
    EXPECT_EQ(heldLock(&p2, "X")->useCount, 1);
}

TEST_F(LockTable, ATieBetweenWaitersGoesToTheSharedOne) {
    ASSERT_TRUE(claim(p1, "T", LOCK_EXCLUSIVE));
    // The exclusive claim is queued first, so plain arrival order would choose it. With one waiter
    // of each mode, p3 must win all the same.
    EXPECT_FALSE(claim(p2, "T", LOCK_EXCLUSIVE));
    EXPECT_FALSE(claim(p3, "T", LOCK_SHARED));
    serv_removeLock(&p1, "T", LOCK_EXCLUSIVE, 1);
    EXPECT_EQ(p3.state, PROC_RUNNING);
    EXPECT_EQ(p2.state, PROC_WAIT_LOCK);
    // When the shared holder goes, the exclusive waiter is next.
    EXPECT_TRUE(claim(p3, "T", LOCK_SHARED));
    serv_removeLock(&p3, "T", LOCK_SHARED, 1);
    EXPECT_EQ(p2.state, PROC_RUNNING);
    EXPECT_TRUE(claim(p2, "T", LOCK_EXCLUSIVE));
}

TEST_F(LockTable, SharedClaimsPassWaitingExclusiveOnesWhileNobodyOwnsTheLock) {
    ASSERT_TRUE(claim(p1, "S", LOCK_SHARED));
    EXPECT_FALSE(claim(p2, "S", LOCK_EXCLUSIVE));
    // Granted at once although p2 asked earlier, because the lock is held only in shared mode.
    EXPECT_TRUE(claim(p3, "S", LOCK_SHARED));
    serv_removeLock(&p1, "S", LOCK_SHARED, 1);
    // One shared holder of two is left, which is enough to keep the exclusive claim waiting.
    EXPECT_EQ(p2.state, PROC_WAIT_LOCK);
    serv_removeLock(&p3, "S", LOCK_SHARED, 1);
    EXPECT_EQ(p2.state, PROC_RUNNING);
}

TEST_F(LockTable, RepeatedClaimsNestWithAUseCount) {
    ASSERT_TRUE(claim(p1, "N", LOCK_SHARED));
    // The held mode is kept: an exclusive claim on top only counts a use.
    EXPECT_TRUE(claim(p1, "N", LOCK_EXCLUSIVE));
    EXPECT_EQ(heldLock(&p1, "N")->useCount, 2);
    // This shared claim is granted at once, which shows that p1's second claim did not turn its
    // hold into an exclusive one.
    EXPECT_TRUE(claim(p2, "N", LOCK_SHARED));
    EXPECT_FALSE(claim(p3, "N", LOCK_EXCLUSIVE));

    serv_removeLock(&p2, "N", LOCK_SHARED, 1);
    // The count goes from 2 to 1, so p1 still holds the lock and p3 waits. The second release
    // brings it to 0 and lets p3 in.
    EXPECT_EQ(serv_removeLock(&p1, "N", LOCK_SHARED, 1), nullptr);
    EXPECT_TRUE(serv_heldLock(&p1, "N"));
    EXPECT_EQ(p3.state, PROC_WAIT_LOCK);
    EXPECT_EQ(serv_removeLock(&p1, "N", LOCK_SHARED, 1), nullptr);
    EXPECT_FALSE(serv_heldLock(&p1, "N"));
    EXPECT_EQ(p3.state, PROC_RUNNING);
}

TEST_F(LockTable, ReleasesWithoutClaimsAndBadClaims) {
    // Must come before p1 claims anything: a connection without any claims gets this text, while
    // one that holds some other name gets null, as the end of the test shows.
    EXPECT_STREQ(serv_removeLock(&p1, "none", LOCK_SHARED, 1), "There are no locks to remove");
    EXPECT_STREQ(serv_removeLock(nullptr, "x", LOCK_SHARED, 1), "Invalid parameter");
    // Starts as true so that the check after the call shows the refused claim setting it to false.
    bool acquired = true;
    EXPECT_STREQ(serv_addLock(&p1, "x", 3, acquired), "Invalid parameter");
    EXPECT_FALSE(acquired);
    // A refused claim must leave no entry on the connection, or a later release would count it.
    EXPECT_EQ(heldLock(&p1, "x"), nullptr);
    EXPECT_STREQ(serv_addLock(&p1, nullptr, LOCK_SHARED, acquired), "Invalid parameter");
    // A release of a name the connection does not hold changes nothing.
    ASSERT_TRUE(claim(p1, "held", LOCK_SHARED));
    EXPECT_EQ(serv_removeLock(&p1, "other", LOCK_SHARED, 1), nullptr);
    EXPECT_TRUE(serv_heldLock(&p1, "held"));
}

TEST_F(LockTable, AFreedLockLeavesTheTable) {
    ASSERT_TRUE(claim(p1, "F", LOCK_EXCLUSIVE));
    ASSERT_TRUE(claim(p2, "G", LOCK_SHARED));
    EXPECT_EQ(entries(), 2);
    serv_removeLock(&p1, "F", LOCK_EXCLUSIVE, 1);
    EXPECT_EQ(entries(), 1);
    // Without release the entry goes but the server-wide claim stays.
    serv_removeLock(&p2, "G", LOCK_SHARED, 0);
    EXPECT_EQ(entries(), 1);
    // The wait is the evidence: had the claim on "G" left the table too, p3 would have been given
    // the lock at once.
    EXPECT_FALSE(claim(p3, "G", LOCK_EXCLUSIVE));
}

TEST_F(LockTable, ExpiredWaitsAreAnsweredExceptACommitsWait) {
    ASSERT_TRUE(claim(p1, "W", LOCK_EXCLUSIVE));
    EXPECT_FALSE(claim(p2, "W", LOCK_SHARED));
    EXPECT_FALSE(claim(p3, "W", LOCK_EXCLUSIVE));
    // Marks p3 as a commit waiting for its files. This alone sets it apart from p2 when both
    // deadlines have passed.
    p3.deferralKind = DEFER_CLOSE_CACHE;
    // The time-out answers the waiting request, so p2 needs one; that it is null afterwards shows
    // the request was used up.
    p2.lastRequest = dbp_returnPacket('F', 'O', '0', '0', 0, 0, 0);
    // Not yet due: nothing happens.
    serv_ProcessLockTimeouts();
    EXPECT_NE(heldLock(&p2, "W"), nullptr);

    // A deadline of 0 lies in the past, so both waits are due without any sleeping.
    p2.lockDeadline = p3.lockDeadline = 0;
    serv_ProcessLockTimeouts();
    EXPECT_EQ(heldLock(&p2, "W"), nullptr);
    EXPECT_EQ(p2.lastRequest, nullptr);
    EXPECT_NE(p2.state, PROC_WAIT_LOCK);
    EXPECT_NE(heldLock(&p3, "W"), nullptr);

    // The release finds only p3 in the queue. Had the expired claim of p2 stayed there, the tie
    // would have gone to p2 as the shared waiter.
    serv_removeLock(&p1, "W", LOCK_EXCLUSIVE, 1);
    EXPECT_EQ(p3.state, PROC_RUNNING);
    EXPECT_NE(p2.state, PROC_RUNNING);
    p3.deferralKind = DEFER_NONE;
}

TEST_F(LockTable, AnEndedConnectionLeavesTheQueuesItWaitedIn) {
    ASSERT_TRUE(claim(p1, "Q", LOCK_EXCLUSIVE));
    {
        // Lives only in this block, so it is destroyed before the lock is released. It must give
        // up its claims first, or the queue would still refer to a connection that no longer
        // exists.
        Process waiter(nullptr);
        EXPECT_FALSE(claim(waiter, "Q", LOCK_SHARED));
        EXPECT_FALSE(claim(p2, "Q", LOCK_EXCLUSIVE));
        EXPECT_EQ(serv_abandonAllLocks(&waiter), nullptr);
        EXPECT_TRUE(waiter.heldLocks.empty());
    }
    // The release must not grant the departed waiter; the next one gets it.
    serv_removeLock(&p1, "Q", LOCK_EXCLUSIVE, 1);
    EXPECT_EQ(p2.state, PROC_RUNNING);
    serv_abandonAllLocks(&p2);
    // Neither the abandoned wait nor p2's granted claim is left, so the name itself has gone from
    // the table.
    EXPECT_EQ(entries(), 0);
}

TEST(LockNames, OneSpellingPerFile) {
    // Runs of separators shrink to one slash, backslashes become slashes, and "." components and a
    // closing slash are dropped. Dots inside a longer component stay, as in "/.hidden", and the
    // root remains "/".
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"/a/b", "/a/b"},       {"/a//b", "/a/b"},     {"//a///b", "/a/b"}, {"/a/./b", "/a/b"},
        {"/./a/././b", "/a/b"}, {"\\a\\b", "/a/b"},    {"/a\\./b", "/a/b"}, {"/a/b/", "/a/b"},
        {"/a/.", "/a"},         {"/.hidden", "/.hidden"}, {"/a..b", "/a..b"}, {"/", "/"},
    };
    for (const Case& k : cases) {
        // The returned name may point into this string, so the string has to live as long as the
        // name is used.
        std::string storage;
        EXPECT_STREQ(lockNameOf(k.path, storage), k.name) << k.path;
    }
    std::string storage;
    const char* plain = "/m/f.dt";
    // Compares addresses: a path already in its normal spelling is returned as it is, without a
    // copy in the storage.
    EXPECT_EQ(lockNameOf(plain, storage), plain);
}

TEST(ConnectionIds, GetNextIdCountsUp) {
    lockableInt counter;
    counter.counter = 41;
    int id = 0;
    getNextId(counter, id);
    // The caller gets the value after the increment, so a counter at 41 hands out 42 first.
    EXPECT_EQ(id, 42);
    getNextId(counter, id);
    EXPECT_EQ(id, 43);
}

// ---------------------------------------------------------------------------
// Between clients of a real server.

using namespace filetest;

class ClientLocks : public ::testing::Test {
protected:
    // One server serves the whole suite and keeps its data between tests, so each test works with
    // file names of its own.
    static void SetUpTestSuite() {
        server = new VordadServer();
        ServerOptions options;
        options.logLevel = 5;
        ASSERT_TRUE(startServer(*server, options));
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // A failed assertion here keeps the test body from running. The first one also catches a
    // server that ended during an earlier test.
    void SetUp() override {
        ASSERT_TRUE(server->running());
        ASSERT_TRUE(connectClient(a, *server, "alice"));
        ASSERT_TRUE(connectClient(b, *server, "bob"));
    }
    // Client paths begin with a slash, so they can be appended directly. Tests use the result to
    // place or read files behind the server's back, without taking a lock.
    std::string disk(const std::string& p) const { return server->dataDir() + p; }

    static VordadServer* server;
    ProtocolClient a, b;
};

VordadServer* ClientLocks::server = nullptr;

TEST_F(ClientLocks, AReaderWaitsForTheWriterAndIsServedWhenItCloses) {
    Packet w = openFile(a, "/shared", "wb");
    ASSERT_TRUE(w.isSuccess());
    ASSERT_TRUE(writeBytes(a, static_cast<int>(w.num(0)), "written").isSuccess());
    // Sent without waiting for a reply, since none may come until the writer closes.
    ASSERT_TRUE(b.send('F', 'O', {Arg::S("/shared"), Arg::S("rb"), Arg::I(-1), Arg::I(0)}));
    EXPECT_TRUE(b.nothingArrives(500));
    ASSERT_TRUE(closeFile(a, static_cast<int>(w.num(0))).isSuccess());
    Packet r;
    ASSERT_EQ(b.receiveReply(r), Recv::Ok);
    ASSERT_TRUE(r.isSuccess()) << r.failureText();
    // The request was sent once, before the close, yet its reply carries the written text, so the
    // open was carried out after the writer had finished.
    EXPECT_EQ(pieceOf(r, 1), "written");
}

TEST_F(ClientLocks, ReadersShareTheLock) {
    // Longer than one piece of 6144 bytes, so the first reply leaves 3856 bytes unread and each
    // reader keeps its file, and with it the lock, until it closes.
    ASSERT_TRUE(vordatest::writeFileText(disk("/readers"), patternBytes(10000)));
    Packet first = openFile(a, "/readers", "rb");
    ASSERT_TRUE(first.isSuccess());
    Packet second = openFile(b, "/readers", "rb");
    ASSERT_TRUE(second.isSuccess());
    // A writer waits for both.
    ProtocolClient c;
    ASSERT_TRUE(connectClient(c, *server, "carol"));
    ASSERT_TRUE(c.send('F', 'O', {Arg::S("/readers"), Arg::S("wb"), Arg::I(-1), Arg::I(0)}));
    ASSERT_TRUE(closeFile(a, static_cast<int>(first.num(0))).isSuccess());
    // One reader has closed by now, but the other still holds the lock.
    EXPECT_TRUE(c.nothingArrives(300));
    ASSERT_TRUE(closeFile(b, static_cast<int>(second.num(0))).isSuccess());
    Packet w;
    ASSERT_EQ(c.receiveReply(w), Recv::Ok);
    EXPECT_TRUE(w.isSuccess());
}

TEST_F(ClientLocks, TwoSpellingsOfOnePathShareOneLock) {
    ASSERT_EQ(mkdir(disk("/dir").c_str(), 0700), 0);
    Packet w = openFile(a, "/dir//file", "wb");
    ASSERT_TRUE(w.isSuccess());
    ASSERT_TRUE(b.send('F', 'O', {Arg::S("/dir/./file"), Arg::S("rb"), Arg::I(-1), Arg::I(0)}));
    EXPECT_TRUE(b.nothingArrives(500));
    // The bytes travel with the Close request itself, so no separate Write is needed.
    ASSERT_TRUE(closeFile(a, static_cast<int>(w.num(0)), "same file").isSuccess());
    Packet r;
    ASSERT_EQ(b.receiveReply(r), Recv::Ok);
    EXPECT_EQ(pieceOf(r, 1), "same file");
}

TEST_F(ClientLocks, AWaitRunAgainDoesNotPushItsLevelsAgain) {
    Packet w = openFile(a, "/levels", "wb");
    ASSERT_TRUE(w.isSuccess());
    // Asks for one level under policy 1. The request waits and is then run a second time; adding
    // its level on both runs would record the file at depth 2.
    ASSERT_TRUE(b.send('F', 'O', {Arg::S("/levels"), Arg::S("wb"), Arg::I(1), Arg::I(1)}));
    EXPECT_TRUE(b.nothingArrives(300));
    ASSERT_TRUE(closeFile(a, static_cast<int>(w.num(0))).isSuccess());
    Packet opened;
    ASSERT_EQ(b.receiveReply(opened), Recv::Ok);
    ASSERT_TRUE(opened.isSuccess());
    // One level: the file is recorded at depth 1.
    EXPECT_TRUE(server->waitForLog("1: caching file " + disk("/levels"), 5000));
    // Looked for only after the depth 1 line has arrived, as otherwise a missing line could mean
    // that the log was not written yet.
    EXPECT_EQ(server->logText().find("2: caching file " + disk("/levels")), std::string::npos);
}

TEST_F(ClientLocks, ACommitWaitsForAReaderAndAnswersOnceTheFileIsInPlace) {
    // The suffix "c" names the copy that policy 1 uses. At 9000 bytes it needs two pieces, so the
    // reader below still has it open when the commit comes.
    ASSERT_TRUE(vordatest::writeFileText(disk("/committedc"), patternBytes(9000, 3)));
    ASSERT_TRUE(writeWhole(a, "/committed", "wb", 1, "new content"));
    Packet r = openFile(b, "/committed", "rb", 1);
    ASSERT_TRUE(r.isSuccess());
    ASSERT_TRUE(a.send('C', 'C', {Arg::I(0)}));
    EXPECT_TRUE(a.nothingArrives(500));
    // The written content is held back: while the commit waits, the reader's file must keep its
    // old bytes.
    EXPECT_EQ(vordatest::readFileText(disk("/committedc")), patternBytes(9000, 3));
    ASSERT_TRUE(closeFile(b, static_cast<int>(r.num(0))).isSuccess());
    Packet done;
    ASSERT_EQ(a.receiveReply(done), Recv::Ok);
    EXPECT_TRUE(done.isSuccess()) << done.failureText();
    // Read without any delay, because the reply may be sent only once the new file is in place.
    EXPECT_EQ(vordatest::readFileText(disk("/committedc")), "new content");
}

TEST_F(ClientLocks, AWaitThatLastsTooLongIsAnsweredWithATimeOut) {
    Packet w = openFile(a, "/held", "wb");
    ASSERT_TRUE(w.isSuccess());
    ASSERT_TRUE(b.send('F', 'O', {Arg::S("/held"), Arg::S("rb"), Arg::I(-1), Arg::I(0)}));
    // The wait lasts ten seconds, checked every five.
    EXPECT_TRUE(b.nothingArrives(3000));
    Packet r;
    // A wait that just misses one check is found by the next, after up to 15 seconds. The limit of
    // 20 leaves room for that.
    ASSERT_EQ(b.receiveReply(r, 20000), Recv::Ok);
    EXPECT_EQ(r.failureText(), "Lock request timed out");
    // The connection goes on, and the writer still holds its file.
    ASSERT_TRUE(vordatest::writeFileText(disk("/other"), "x"));
    std::string content;
    EXPECT_TRUE(readWhole(b, "/other", "rb", 0, content));
    EXPECT_EQ(content, "x");
    ASSERT_TRUE(closeFile(a, static_cast<int>(w.num(0)), "kept").isSuccess());
    // The lock is free again and the expired claim must not linger in its queue, so the same
    // client can now open the file it failed to get.
    EXPECT_TRUE(readWhole(b, "/held", "rb", 0, content));
    EXPECT_EQ(content, "kept");
}

}  // namespace
