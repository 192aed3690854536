// Connection records inside the test process: one step of a connection
// (RunProcess), the connection services and queries, and teardown.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/protocol.h"
#include "general/ipc.h"
#include "general/strings.h"
#include "server/vordad.h"
#include "tests/support/loopback_pair.h"
#include "tests/support/vordad_fixture.h"

using namespace vordatest;
using namespace VordadProtocol;

namespace {

// A record over a loopback stream, entered in the connection list.
struct Connection {
    explicit Connection(int id, int major = 10, int minor = 6) {
        // A constructor cannot use the ASSERT macros, since they return from the function, so a
        // failed pair is only recorded here.
        EXPECT_TRUE(pair.ok());
        record = new Process(pair.takeServerEnd());
        record->connId = id;
        // The identity, state and version are set by hand, which spares each test the connect
        // exchange. The client end gets the same id below, so that its packets match the record.
        record->state = PROC_WAIT_INPUT;
        record->clientProtocolMajor = major;
        record->clientProtocolMinor = minor;
        pair.client.setConnId(id);
        procs.append(record);
    }
    ~Connection() {
        // The record leaves the global list before it is deleted, or the list would keep a
        // dangling pointer for later tests. A test whose record was already destroyed sets the
        // pointer to null to skip this.
        if (record) {
            procs.unlink(record);
            delete record;
        }
    }
    // Sends and waits until the bytes reached the server end.
    void clientSends(int connId, int seq, int ack, char cls, char type, const std::vector<Arg>& args = {}) {
        ASSERT_TRUE(pair.client.sendWithNumbers(connId, seq, ack, cls, type, args));
        // Without this wait, RunProcess could run before the bytes arrive and find nothing to
        // read. The assertions leave only this helper, not the calling test.
        ASSERT_TRUE(waitReadable(record->stream, 2000));
    }
    LoopbackPair pair;
    Process* record = nullptr;
};

}  // namespace

TEST(ProcState, NamesAreBoundsChecked) {
    EXPECT_STREQ(procStateName(PROC_INITIALIZING), "PROC_INITIALIZING");
    EXPECT_STREQ(procStateName(PROC_WAIT_RECONNECT), "PROC_WAIT_RECONNECT");
    EXPECT_STREQ(procStateName(PROC_SHUTDOWN), "PROC_SHUTDOWN");
    // One value lies below the enum and two lie above its named states; neither side may index
    // outside the table of names.
    for (int bad : {-1, 9, 1000})
        EXPECT_STREQ(procStateName(bad), "UNKNOWN") << bad;
    // A record without a stream and with an impossible state must still be describable, since log
    // lines may be written about a connection in any condition.
    Process p(nullptr);
    p.state = 42;
    EXPECT_NE(p.getLogDescription().find("UNKNOWN"), std::string::npos);
    EXPECT_NE(p.getLogDescription().find("no stream info."), std::string::npos);
}

TEST(RunProcessReceive, AcknowledgementReleasesCachedRepliesBeforeDispatch) {
    Connection k(21);
    // The cache is filled as if replies 0 and 1 had been sent but not yet acknowledged.
    // nextSendNumber is set to 2 below to agree with that.
    for (int seq : {0, 1}) {
        dbp_packet* r = dbp_returnPacket('A', 'S', 'A', 'G', 0, 0, 0);
        r->seqNumber = seq;
        dbp_cachePacket(r, &k.record->replyCacheHead, &k.record->replyCacheTail, 0);
    }
    k.record->nextSendNumber = 2;
    // Acknowledges reply 0 only: released, and the request itself is stale.
    k.clientSends(21, 0, 1, 'A', 'G', {Arg::S("h7-absent")});
    // The acknowledgement is the next number the client expects, so 1 releases reply 0 and keeps
    // reply 1. As the client has not yet seen reply 1, its request is counted, taking the expected
    // number from 0 to 1, but is not carried out and gets no answer.
    EXPECT_EQ(RunProcess(k.record), nullptr);
    EXPECT_EQ(k.record->expectedReceiveNumber, 1);
    ASSERT_NE(k.record->replyCacheHead, nullptr);
    EXPECT_EQ(k.record->replyCacheHead->packet->seqNumber, 1);
    EXPECT_TRUE(k.pair.client.nothingArrives(100));

    k.record->state = PROC_WAIT_INPUT;
    // Acknowledging 2 equals nextSendNumber, so nothing is outstanding. Reply 1 is released first
    // and the request is then carried out, and its own reply takes number 2.
    k.clientSends(21, 1, 2, 'A', 'G', {Arg::S("h7-absent")});
    EXPECT_EQ(RunProcess(k.record), nullptr);
    EXPECT_EQ(k.record->expectedReceiveNumber, 2);
    EXPECT_EQ(k.record->state, PROC_WAIT_OUTPUT);
    ASSERT_NE(k.record->replyCacheHead, nullptr);
    EXPECT_EQ(k.record->replyCacheHead->packet->seqNumber, 2) << "only the new reply is cached";
    EXPECT_EQ(k.record->replyCacheHead->next, nullptr);
    Packet got;
    ASSERT_EQ(k.pair.client.receive(got, 2000), Recv::Ok);
    // The failure text comes from looking up the absent option, which proves that this second
    // request reached its handler.
    EXPECT_EQ(got.failureText(), "No such option");
}

TEST(RunProcessReceive, RefusedPackets) {
    struct Case {
        const char* what;
        int recordId;          // -1: no connect yet
        int packetId;
        int seqOffset;         // added to the expected number
        char cls, type;
        int deferral;
        const char* result;    // nullptr: none
        int state;
        bool streamKept;
    };
    // A packet on a fresh connection that is not a connect halts it with an error text but leaves
    // the stream in place. On a connected record, a wrong id or number drops the stream and waits
    // for a reconnect without an error text. While a stream transfer is under way, a wrong number
    // changes nothing at all.
    const Case cases[] = {
        {"fresh connection, class F", -1, -1, 0, 'F', 'O', DEFER_NONE,
         "First packet must be connection", PROC_HALTED, true},
        {"fresh connection, admin Get", -1, -1, 0, 'A', 'G', DEFER_NONE,
         "First packet must be connection", PROC_HALTED, true},
        {"connected, another id", 31, 32, 0, 'A', 'G', DEFER_NONE, nullptr, PROC_WAIT_RECONNECT, false},
        {"connected, id -1", 31, -1, 0, 'A', 'G', DEFER_NONE, nullptr, PROC_WAIT_RECONNECT, false},
        {"connected, out of sequence", 31, 31, 1, 'A', 'G', DEFER_NONE, nullptr, PROC_WAIT_RECONNECT, false},
        {"streaming, out of sequence", 31, 31, 1, 'A', 'G', DEFER_STREAM, nullptr, PROC_WAIT_INPUT, true},
    };
    for (const Case& c : cases) {
        Connection k(c.recordId);
        // With 4 expected, an offset of 0 sends the right number and an offset of 1 sends 5, as if
        // one packet had been lost.
        k.record->expectedReceiveNumber = 4;
        k.record->deferralKind = c.deferral;
        k.clientSends(c.packetId, 4 + c.seqOffset, 0, c.cls, c.type, {Arg::S("x")});
        const char* result = RunProcess(k.record);
        if (c.result) EXPECT_STREQ(result, c.result) << c.what;
        else EXPECT_EQ(result, nullptr) << c.what;
        EXPECT_EQ(k.record->state, c.state) << c.what;
        EXPECT_EQ(k.record->stream != nullptr, c.streamKept) << c.what;
        // A refused packet must not be counted, or the client's correct packet number 4 would
        // later be taken for a wrong one.
        EXPECT_EQ(k.record->expectedReceiveNumber, 4) << c.what;
        Packet none;
        // Anything but Ok is accepted, because some cases close the stream and others leave it
        // open with nothing to read.
        EXPECT_NE(k.pair.client.receive(none, 50), Recv::Ok) << c.what << ": the refusal was answered";
        // The deferral was set by hand with no transfer behind it, so it is cleared before the
        // record is torn down.
        k.record->deferralKind = DEFER_NONE;
    }
}

TEST(RunProcessReceive, IncompletePacketWaits) {
    Connection k(41);
    // The header announces one argument and S5 promises five bytes, but only two of them are sent.
    ASSERT_TRUE(k.pair.client.sendRaw("P41,0,0,AG00,0,0,1\nS5,ab"));
    ASSERT_TRUE(waitReadable(k.record->stream, 2000));
    // A partial packet is no error: the stream stays, the sequence number is not used up, and the
    // bytes already read are kept for the next step.
    EXPECT_EQ(RunProcess(k.record), nullptr);
    EXPECT_EQ(k.record->state, PROC_WAIT_INPUT);
    EXPECT_EQ(k.record->expectedReceiveNumber, 0);
    // The remaining three bytes and the newline complete the value abcde, so the same packet is
    // now counted and answered.
    ASSERT_TRUE(k.pair.client.sendRaw("cde\n"));
    ASSERT_TRUE(waitReadable(k.record->stream, 2000));
    EXPECT_EQ(RunProcess(k.record), nullptr);
    EXPECT_EQ(k.record->expectedReceiveNumber, 1);
    Packet got;
    ASSERT_EQ(k.pair.client.receive(got, 2000), Recv::Ok);
    EXPECT_EQ(got.failureText(), "No such option");
}

// The transit time (receive time minus the peer's stamp) goes into the
// request's spare word, which a success reply carries back; a stamp at
// either end of the 32-bit range wraps rather than overflows.
TEST(RunProcessReceive, TransitTimeOfAnyStampReachesTheSuccessReply) {
    for (long long stamp : {1LL, static_cast<long long>(INT32_MIN), static_cast<long long>(INT32_MAX)}) {
        Connection k(45);
        // The stamp is the first number after the packet code, followed by the spare word and the
        // argument count. Setting an option is used because it succeeds, and the spare word is
        // checked on a success reply.
        ASSERT_TRUE(k.pair.client.sendRaw("P45,0,0,AY00," + std::to_string(stamp) +
                                          ",0,2\nS4,mode\nS4,fast\n"));
        ASSERT_TRUE(waitReadable(k.record->stream, 2000));
        EXPECT_EQ(RunProcess(k.record), nullptr) << stamp;
        Packet got;
        ASSERT_EQ(k.pair.client.receive(got, 2000), Recv::Ok) << stamp;
        ASSERT_TRUE(got.isSuccess()) << stamp;
        // The reply is stamped when sent, at or after the receive.
        const uint32_t received = static_cast<uint32_t>(got.spare) + static_cast<uint32_t>(stamp);
        const uint32_t sent = static_cast<uint32_t>(got.timestamp);
        // Adding the stamp back to the spare word gives the receive time: received at 1000 with
        // stamp 1, the spare is 999 and the sum 1000 again. Unsigned arithmetic keeps this exact
        // when the difference wraps. A reply stamped before the receive would wrap to a huge value
        // and fail the limit.
        EXPECT_LE(sent - received, 60u) << stamp << ": spare " << got.spare;
    }
}

TEST(RunProcessReceive, LostStreamWaitsForReconnectWithAFreshChallenge) {
    Connection k(51);
    k.record->challengeRequested = 1;
    // Together with the line above, this describes a client that has already answered its
    // challenge, so the value 1 seen later can only come from losing the stream.
    k.record->handshakePending = 0;
    strcpy(k.record->challenge, "old");
    k.pair.client.close();
    // A closed peer makes the socket readable with end of file, which is how RunProcess finds out
    // about the loss.
    ASSERT_TRUE(waitReadable(k.record->stream, 2000));
    EXPECT_EQ(RunProcess(k.record), nullptr);
    EXPECT_EQ(k.record->state, PROC_WAIT_RECONNECT);
    EXPECT_EQ(k.record->stream, nullptr);
    // The three characters of the old challenge must be replaced by 64 new ones, so that an answer
    // to the old challenge is of no use on reconnect.
    EXPECT_EQ(strlen(k.record->challenge), 64u);
    EXPECT_EQ(k.record->handshakePending, 1) << "a handshake connection must answer again";
}

TEST(ConnectionServices, MessagesHonourTheBroadcastFilter) {
    struct Case {
        int major, minor;
        const char* option;   // ReceiveBroadcastMessages, nullptr: not set
        bool delivered;
    };
    // Only the exact value True turns messages on for a 10.6 client; true in lower case does not.
    // With the option unset the version decides: 9.3 still receives messages and 9.4 does not.
    const Case cases[] = {
        {10, 6, nullptr, false}, {10, 6, "False", false}, {10, 6, "true", false},
        {10, 6, "True", true},   {9, 3, nullptr, true},   {9, 4, nullptr, false},
    };
    for (const Case& c : cases) {
        Connection k(61, c.major, c.minor);
        if (c.option) k.record->setOptionValue("ReceiveBroadcastMessages", c.option);
        k.record->nextSendNumber = 9;
        dbp_packet* m = dbp_returnPacket('A', 'M', '0', '0', 1, 0, 0);
        // Filtering a message out is not an error, so the result is null in every case, delivered
        // or not.
        EXPECT_EQ(db_server_sendPacket(m, k.record, false), nullptr);
        dbp_destroyPacket(m);
        EXPECT_EQ(k.record->nextSendNumber, 9) << "messages take no number";
        Packet got;
        Recv r = k.pair.client.receive(got, c.delivered ? 2000 : 150);
        EXPECT_EQ(r == Recv::Ok, c.delivered) << c.major << "." << c.minor << " " << (c.option ? c.option : "-");
        if (r == Recv::Ok) {
            // The message carries the current number 9 without using it up, so the next reply will
            // be sent with 9 as well.
            EXPECT_EQ(got.seq, 9);
            EXPECT_EQ(got.connId, 61);
        }
    }
}

TEST(ConnectionServices, BroadcastSkipsSenderAndUnreachableAndSurvivesABrokenReceiver) {
    // Version 9.3 clients receive messages without setting an option. The broken receiver is
    // entered before the last connected one, which shows that the loop carries on after a failure.
    // The record with id -1 stands for a client that has not connected yet.
    Connection sender(71, 9, 3), a(72, 9, 3), broken(73, 9, 3), later(74, 9, 3), anonymous(-1, 9, 3);
    ipcDisconnect(broken.record->stream);
    dbp_packet* request = dbp_returnPacket('A', 'B', '0', '0', 0, 0, 2);
    dbp_addStringArg(request, "from");
    dbp_addStringArg(request, "hello");
    const char* err = db_server_broadcastPacket(request, sender.record);
    dbp_destroyPacket(request);
    EXPECT_NE(err, nullptr) << "the sender hears of the failed receiver";
    EXPECT_EQ(broken.record->state, PROC_WAIT_RECONNECT);
    for (Connection* k : {&a, &later}) {
        Packet got;
        ASSERT_EQ(k->pair.client.receive(got, 2000), Recv::Ok);
        EXPECT_EQ(got.cls, 'A');
        // The request of type B reaches the receivers as a message of type M with the same two
        // arguments.
        EXPECT_EQ(got.type, 'M');
        EXPECT_EQ(got.str(0), "from");
        EXPECT_EQ(got.str(1), "hello");
    }
    EXPECT_TRUE(sender.pair.client.nothingArrives(100));
    EXPECT_TRUE(anonymous.pair.client.nothingArrives(100));

    dbp_packet* shortRequest = dbp_returnPacket('A', 'B', '0', '0', 0, 0, 1);
    // A broadcast needs two arguments, so a single one is rejected before anything is sent.
    dbp_addStringArg(shortRequest, "only one");
    EXPECT_STREQ(db_server_broadcastPacket(shortRequest, sender.record), "protocol argument error");
    dbp_destroyPacket(shortRequest);
}

TEST(ConnectionServices, MessageFromAndLockAvailable) {
    Connection sender(81, 9, 3), receiver(82, 9, 3);
    EXPECT_EQ(db_server_sendMessageFrom("Message from a@b:", "text", sender.record, receiver.record), nullptr);
    EXPECT_EQ(db_server_sendLockAvailableMessage("/lock/name", 3, 4u, receiver.record), nullptr);
    Packet got;
    ASSERT_EQ(receiver.pair.client.receive(got, 2000), Recv::Ok);
    EXPECT_EQ(got.type, 'O');
    EXPECT_EQ(got.str(0), "Message from a@b:");
    // The third argument carries the sender's connection id, after the heading and the text.
    EXPECT_EQ(got.num(2), 81);
    ASSERT_EQ(receiver.pair.client.receive(got, 2000), Recv::Ok);
    EXPECT_EQ(got.type, 'K');
    EXPECT_EQ(got.str(0), "/lock/name");
    EXPECT_EQ(got.num(1), 3);
    EXPECT_EQ(got.num(2), 4);
    // No stream: nothing, and no error.
    ipcDisconnect(receiver.record->stream);
    ipcDelete(receiver.record->stream);
    // The stream was deleted by hand, so the pointer is cleared to keep the record from using or
    // deleting it again.
    receiver.record->stream = nullptr;
    EXPECT_EQ(db_server_sendMessageFrom("a", "b", sender.record, receiver.record), nullptr);
    dbp_packet* p = dbp_returnPacket('A', 'S', 'A', 'G', 0, 0, 0);
    // Sending a packet directly reports the missing stream, while the message helper above treats
    // the same condition as nothing to do.
    EXPECT_STREQ(db_server_sendPacket(p, receiver.record), "not connected to database server");
    dbp_destroyPacket(p);
}

TEST(ConnectionServices, ClientOptions) {
    Process p(nullptr);
    std::string value = "stale";
    EXPECT_STREQ(p.getOptionValue("colour", value), "No such option");
    // A failed lookup also empties the caller's string, so an old value cannot be mistaken for the
    // answer.
    EXPECT_EQ(value, "");
    EXPECT_STREQ(p.deleteOptionValue("colour"), "No such option");
    p.setOptionValue("colour", "blue");
    p.setOptionValue("colour", "green");
    EXPECT_EQ(p.getOptionValue("colour", value), nullptr);
    EXPECT_EQ(value, "green");
    EXPECT_EQ(p.deleteOptionValue("colour"), nullptr);
    // The second set replaced the first value instead of adding an entry, so one delete leaves no
    // blue behind.
    EXPECT_STREQ(p.getOptionValue("colour", value), "No such option");
}

TEST(ConnectionServices, TemporaryDirectoriesGoWithTheRecord) {
    TempDir base("vorda-tmpdirs");
    std::string dir = base.path() + "/scratch";
    std::string inner = dir + "/inner";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The nested directory makes the deletion work through the contents, as a plain rmdir fails on
    // a directory that is not empty.
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    {
        // The inner scope ends the record before the final check, since it is the destructor that
        // removes the directories.
        Process p(nullptr);
        p.addTmpDir(dir.c_str());
        EXPECT_EQ(Process::deleteDirectory((base.path() + "/missing").c_str()), nullptr);
        // A null path is an error, but a path that no longer exists counts as already deleted.
        EXPECT_STREQ(Process::deleteDirectory(nullptr), "No directory");
    }
    EXPECT_FALSE(fileExists(dir)) << "the record's destruction deletes its directories";
}

TEST(ConnectionServices, UsersListsOnlyAnsweredConnections) {
    // The first connection keeps nextSendNumber at 0, meaning no reply was ever sent to it, and so
    // it is left out of the count.
    Connection quiet(91), answered(92), admin(93);
    answered.record->nextSendNumber = 1;
    answered.record->user = Str_Save_Ex(nullptr, "ann");
    answered.record->host = Str_Save_Ex(nullptr, "box");
    admin.record->nextSendNumber = 3;
    admin.record->adminAuthorisation = 1;
    int count = -1;
    // With a null buffer the call only counts, which lets a caller size the array before asking
    // for the lines.
    EXPECT_EQ(serv_Users(&count, nullptr), nullptr);
    EXPECT_EQ(count, 2);
    char lines[2][USER_LINE_SIZE];
    EXPECT_EQ(serv_Users(&count, lines), nullptr);
    EXPECT_STREQ(lines[0], "92:ann@box");
    // An administrator's line has an asterisk where others have a colon, and a missing user or
    // host is shown as Unknown.
    EXPECT_STREQ(lines[1], "93*Unknown@Unknown");
    EXPECT_EQ(db_proc_from_procid(92), answered.record);
    EXPECT_EQ(db_proc_from_procid(12345), nullptr);
}

TEST(ConnectionServices, EndingAConnectionThatWaitsForAChildOnlyMarksIt) {
    Connection waiting(101), plain(102);
    waiting.record->state = PROC_WAIT_CHILD;
    waiting.record->deferralKind = DEFER_CHILD;
    waiting.record->deferral.childState = CHILD_RUNNING;
    EXPECT_EQ(serv_shutdownProcess(101), nullptr);
    EXPECT_EQ(waiting.record->state, PROC_WAIT_CHILD);
    // The running child still needs its record, so the end is noted in the child state and the
    // connection state stays as it was. The plain connection below is halted at once.
    EXPECT_EQ(waiting.record->deferral.childState, CHILD_END_WHEN_FINISHED);
    EXPECT_EQ(serv_shutdownProcess(102), nullptr);
    EXPECT_EQ(plain.record->state, PROC_HALTED);
    // An unknown id is not an error, so a connection that has gone in the meantime can be ended
    // again without harm.
    EXPECT_EQ(serv_shutdownProcess(999), nullptr);
}

TEST(ConnectionServices, DeferredCommitDropsAnEarlierLockName) {
    Process p(nullptr);
    SetDeferredCloseCache(&p, 1, nullptr);
    SetDeferredCacheLockfile(&p, "/some/lock");
    ASSERT_NE(p.deferral.commitLockName, nullptr);
    EXPECT_STREQ(p.deferral.commitLockName, "/some/lock");
    // A second commit on the same record starts afresh. If the first one's lock name or nesting
    // flag survived, it would be applied to a commit it does not belong to.
    SetDeferredCloseCache(&p, 0, nullptr);
    EXPECT_EQ(p.deferralKind, DEFER_CLOSE_CACHE);
    EXPECT_EQ(p.deferral.commitLockName, nullptr);
    EXPECT_EQ(p.deferral.commitNested, 0u);
}

// A listening socket that fails stops the loop at once with result 1 and
// the stop flag set (the run then ends normally).
TEST(MainLoop, ListeningSocketErrorStopsTheLoop) {
    IPC* listening = nullptr;
    ASSERT_EQ(ipcServerSocket(nullptr, static_cast<unsigned short>(freeLoopbackPort()), &listening, true),
              nullptr);
    const int fd = listening->sd();
    ASSERT_GE(fd, 0);
    close(fd);   // poll now reports the descriptor as invalid
    // The flag is shared by the whole process. It is cleared before the loop so that the result is
    // the loop's own doing, and again afterwards so that later tests do not start with a stop
    // request.
    shutdownserver = 0;
    EXPECT_EQ(mainProcessLoop(listening), 1);
    EXPECT_EQ(shutdownserver, 1);
    shutdownserver = 0;
    // Give the number a socket again, so the end closes its own descriptor.
    int replacement = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(replacement, 0);
    // A new socket gets the lowest free descriptor, which is often the very number closed above.
    // Only if it differs does it have to be copied onto the old number and its own descriptor
    // closed.
    if (replacement != fd) {
        dup2(replacement, fd);
        close(replacement);
    }
    ipcDelete(listening);
}

TEST(Teardown, KillProcessReleasesTheRecordButKeepsAChildWaiter) {
    Connection gone(111), child(112);
    gone.record->lastRequest = dbp_returnPacket('A', 'G', '0', '0', 0, 0, 0);
    dbp_cachePacket(dbp_returnPacket('A', 'S', 'A', 'G', 0, 0, 0), &gone.record->replyCacheHead,
                    &gone.record->replyCacheTail, 0);
    KillProcess(gone.record);
    // KillProcess has already deleted the record, so the pointer is cleared to keep the helper's
    // destructor from doing it a second time.
    gone.record = nullptr;   // destroyed and unlinked
    EXPECT_EQ(db_proc_from_procid(111), nullptr);

    child.record->state = PROC_WAIT_CHILD;
    child.record->lastRequest = dbp_returnPacket('F', 'G', '0', '0', 0, 0, 0);
    // The stream and the last request are released, but the record itself must remain for when the
    // child finishes. Here the helper's destructor deletes it in the end.
    KillProcess(child.record);
    EXPECT_EQ(db_proc_from_procid(112), child.record) << "a child waiter stays listed";
    EXPECT_EQ(child.record->stream, nullptr);
    EXPECT_EQ(child.record->lastRequest, nullptr);
}

TEST(Housekeeping, ExpiredReconnectWaitIsHalted) {
    Connection expired(121), waiting(122);
    // The deadline is fixed when the reconnect state is entered, so a negative timeout gives one
    // that has already passed. The timeout is back at 60 before the second record enters the
    // state, and that record therefore still has time left.
    reconnect_timeout = -10;
    expired.record->setReconnectState("test");
    reconnect_timeout = 60;
    waiting.record->setReconnectState("test");
    service_periodic_timeout();
    EXPECT_EQ(expired.record->state, PROC_HALTED);
    EXPECT_EQ(waiting.record->state, PROC_WAIT_RECONNECT);
}

TEST(Housekeeping, StuckShutdownIsHaltedAndIdleLocalPeerIsKept) {
    Connection stuck(-1), local(-1), busy(131);
    // The interval is global, so it is put back right after the cleanup pass.
    inactiveClientPollInterval = -5;   // everything counts as idle
    stuck.record->state = PROC_SHUTDOWN;
    doProcessCleanup();
    inactiveClientPollInterval = 120;
    // The stuck record and the local one both have id -1 and count as idle; only the shutdown
    // state makes the difference.
    EXPECT_EQ(stuck.record->state, PROC_HALTED);
    EXPECT_EQ(local.record->state, PROC_WAIT_INPUT) << "a connectionless peer on 127.0.0.1 stays";
    EXPECT_EQ(busy.record->state, PROC_WAIT_INPUT);
}

TEST(Housekeeping, IdleClientGetsTheKeepAliveOnlyWhenItTakesMessages) {
    Connection listening(141), deaf(142);
    // The records here speak 10.6, where messages are off by default, so only the first one can be
    // sent a keep-alive.
    listening.record->setOptionValue("ReceiveBroadcastMessages", "True");
    listening.record->nextSendNumber = 5;
    inactiveClientPollInterval = -5;
    doProcessCleanup();
    inactiveClientPollInterval = 120;
    Packet got;
    ASSERT_EQ(listening.pair.client.receive(got, 2000), Recv::Ok);
    EXPECT_EQ(got.cls, 'A');
    EXPECT_EQ(got.type, 'M');
    // The keep-alive is an ordinary message without arguments. Like other messages it takes no
    // sequence number, so the numbering of replies is not disturbed.
    EXPECT_TRUE(got.args.empty());
    EXPECT_EQ(got.seq, 5);
    EXPECT_EQ(listening.record->nextSendNumber, 5);
    EXPECT_TRUE(deaf.pair.client.nothingArrives(100));
    // A connected client that takes no messages cannot be probed this way, and being idle is not a
    // reason to end it.
    EXPECT_EQ(deaf.record->state, PROC_WAIT_INPUT);
}
