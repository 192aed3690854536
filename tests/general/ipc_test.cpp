// Plain sockets and IPC connection ends over real loopback connections.
#include "general/ipc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "general/PlainSocket.h"
#include "general/buffer.h"
#include "general/strings.h"
#include "tests/general/ipc_test_support.h"

namespace {

using vordatest::LogCapture;
using vordatest::LoopbackPair;

// System messages differ between platforms, so the expected text is looked up at run time.
// Returning a string copies it before a later strerror call can overwrite it.
std::string systemText(int error) { return strerror(error); }

// A local stream pair for the PlainSocket cases.
struct SocketPair {
    // -1 marks a slot the destructor must leave alone. A test that closes an end itself has to
    // store -1 here, or the number would be closed twice and might by then belong to another
    // descriptor.
    int fds[2] = {-1, -1};
    // Both ends are connected from the start, so no listening or accepting is needed.
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair() {
        for (int fd : fds)
            if (fd != -1) close(fd);
    }
    // Hands one descriptor to a PlainSocket, which then owns it.
    int take(int i) {
        int fd = fds[i];
        // Clearing the slot passes the duty to close on to the caller. A second take of the same
        // slot gives -1.
        fds[i] = -1;
        return fd;
    }
};

TEST(PlainSocketTest, ReceiveWithNothingPendingAnswersAtOnce) {
    SocketPair pair;
    PlainSocket socket(pair.take(0));
    unsigned char buffer[16];
    // Times are in milliseconds here. An expired wait of 50 gives the same answer as no wait at
    // all: -1 with EAGAIN. The other end stays open, so this is not the end of the stream.
    for (int timeoutMs : {0, 50}) {
        int error = 0;
        EXPECT_EQ(socket.recv(buffer, sizeof buffer, error, timeoutMs), -1) << timeoutMs;
        EXPECT_EQ(error, EAGAIN) << timeoutMs;
    }
}

TEST(PlainSocketTest, ReceivesWaitingBytesAndSeesTheClose) {
    SocketPair pair;
    PlainSocket socket(pair.take(0));
    ASSERT_EQ(write(pair.fds[1], "abc", 3), 3);
    unsigned char buffer[16];
    // A start value of -1 shows that a successful receive sets the error number to 0. Send behaves
    // differently and leaves it alone.
    int error = -1;
    // Time-out 0 takes what is waiting; a negative one reads without polling.
    EXPECT_EQ(socket.recv(buffer, 2, error, 0), 2);
    EXPECT_EQ(error, 0);
    // The limit of 2 above left 'c' in the stream, so this read has a byte to return at once.
    EXPECT_EQ(socket.recv(buffer, sizeof buffer, error, -1), 1);
    EXPECT_EQ(buffer[0], 'c');
    close(pair.fds[1]);
    pair.fds[1] = -1;
    // The end of the stream counts as available data. The receive then answers 0, which sets a
    // close apart from the -1 of an empty stream.
    EXPECT_TRUE(socket.isDataAvailable(1000));
    EXPECT_EQ(socket.recv(buffer, sizeof buffer, error, 1000), 0);
}

TEST(PlainSocketTest, PeekShowsWithoutTaking) {
    SocketPair pair;
    PlainSocket socket(pair.take(0));
    EXPECT_TRUE(socket.canPeek());
    unsigned char buffer[16];
    int error = 0;
    EXPECT_EQ(socket.peek(buffer, sizeof buffer, error, 0), -1);
    EXPECT_EQ(error, EAGAIN);
    ASSERT_EQ(write(pair.fds[1], "abc", 3), 3);
    // Sees two of the three waiting bytes. The receive below still gets 3, so the peek has
    // consumed nothing.
    EXPECT_EQ(socket.peek(buffer, 2, error, 1000), 2);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(socket.recv(buffer, sizeof buffer, error, 0), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");
}

TEST(PlainSocketTest, SendCloseAndDescription) {
    SocketPair pair;
    // Kept because taking the descriptor clears the pair's slot, and the description is expected
    // to contain this number.
    int fd = pair.take(0);
    PlainSocket socket(fd);
    // Nothing has been written to this end, yet a negative time-out answers true: it skips the
    // poll and leaves any waiting to the read itself.
    EXPECT_TRUE(socket.isDataAvailable(-1));
    int error = 1234;
    EXPECT_EQ(socket.send(reinterpret_cast<const unsigned char*>("x"), 0, error), 0);
    EXPECT_EQ(error, 1234) << "nothing failed, so the error number is untouched";
    EXPECT_EQ(socket.send(reinterpret_cast<const unsigned char*>("hello"), 5, error), 5);
    EXPECT_EQ(socket.getTextualDescription(), "FD: " + std::to_string(fd));
    // The first close gives up the descriptor, so the second has nothing to close and answers -1.
    // The socket and its description then both show -1.
    EXPECT_EQ(socket.close(), 0);
    EXPECT_EQ(socket.close(), -1);
    EXPECT_EQ(socket.getRawSocket(), -1);
    EXPECT_EQ(socket.getTextualDescription(), "FD: -1");
}

TEST(PlainSocketTest, SendOnAClosedStreamFailsWithEpipe) {
    SocketPair pair;
    PlainSocket socket(pair.take(0));
    close(pair.fds[1]);
    pair.fds[1] = -1;
    // Writing to a closed stream raises SIGPIPE, which by default ends the process before an error
    // can be returned. The setting applies to the whole process and is not restored here.
    signal(SIGPIPE, SIG_IGN);
    int error = 0;
    EXPECT_EQ(socket.send(reinterpret_cast<const unsigned char*>("hello"), 5, error), -1);
    EXPECT_EQ(error, EPIPE);
}

// A connection has three ends here: the listener, the client, and the server end split off by the
// accept. The server end holds a client stream but no listening socket, hence its sd() of -1, and
// the listener no longer counts as accepted.
TEST(IpcTest, AcceptedEndKnowsItsPeerAndDescribesItself) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    EXPECT_STREQ(pair.server->peer, "127.0.0.1");
    EXPECT_STREQ(pair.listener->peer, "127.0.0.1");
    EXPECT_STREQ(pair.client->peer, "127.0.0.1");
    EXPECT_TRUE(pair.server->isServer());
    EXPECT_TRUE(pair.server->isAccepted());
    EXPECT_EQ(pair.server->sd(), -1);
    EXPECT_FALSE(pair.listener->isAccepted());
    EXPECT_EQ(pair.server->receiveBufferSize(), static_cast<size_t>(IPC_RECEIVE_BUFFER_SIZE));
    EXPECT_EQ(pair.server->readPos, pair.server->buffer);
    EXPECT_EQ(pair.server->getTextualDescription(), "FD: " + std::to_string(pair.server->sd_client()));
    EXPECT_TRUE(pair.server->descriptorsValid());
    EXPECT_TRUE(pair.client->descriptorsValid());
    ISocket* socket = nullptr;
    // Returns the descriptor and lends the socket object, which the IPC end continues to own. A
    // null end gives -1 and also clears the pointer, which is still set from this call.
    EXPECT_EQ(ipcGetSocket(pair.server, &socket), pair.server->sd_client());
    EXPECT_EQ(socket, pair.server->clientSock.get());
    EXPECT_EQ(ipcGetSocket(nullptr, &socket), -1);
    EXPECT_EQ(socket, nullptr);
}

// The IPC calls answer null for success and an error text otherwise, so comparisons with nullptr
// below mean that the call worked.
TEST(IpcTest, SendAndReceiveBytes) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(ipcSendString(pair.client, "hello"), nullptr);
    // A send may return before its bytes reach the other end, and the receive below does not wait,
    // so the test waits first.
    ASSERT_TRUE(pair.serverReadable());
    char buffer[32];
    int received = -1;
    EXPECT_EQ(ipcReceiveString(pair.server, sizeof buffer, buffer, &received), nullptr);
    // The length comes from the count, not from a terminator in the buffer.
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(received)), "hello");
    EXPECT_EQ(pair.server->bytesReceived, 5u);
    EXPECT_GT(pair.server->lastActivity, 0);
}

// A peek shows what is waiting without taking it: the next receive gets
// the same bytes, and only the receive counts them.
TEST(IpcTest, PeekLeavesTheBytesQueued) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    EXPECT_TRUE(pair.server->canPeek());
    unsigned char bytes[32];
    int received = -1;
    // An empty stream is a passing state: the count is set to 0, the end is not marked broken, and
    // the next peek can succeed.
    EXPECT_STREQ(pair.server->peekData(sizeof bytes, bytes, &received, 0), "Data not ready at TCP/IP socket");
    EXPECT_EQ(received, 0);
    EXPECT_EQ(pair.server->broken, 0u);
    EXPECT_EQ(ipcSendString(pair.client, "hello"), nullptr);
    ASSERT_TRUE(pair.serverReadable());
    // The second round would find nothing if the first had taken the bytes. The receive counter
    // stays at 0 through both.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(pair.server->peekData(sizeof bytes, bytes, &received, 0), nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(received)), "hello");
        EXPECT_EQ(pair.server->bytesReceived, 0u);
    }
    // Takes 3 of the 5 bytes, so the counter becomes 3 and the next peek starts at "lo".
    EXPECT_EQ(pair.server->receiveData(3, bytes, &received, 0), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(received)), "hel");
    EXPECT_EQ(pair.server->peekData(sizeof bytes, bytes, &received, 0), nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), static_cast<size_t>(received)), "lo");
    EXPECT_EQ(pair.server->bytesReceived, 3u);
    // A peek with a time-out waits for bytes like a receive.
    std::thread writer([&] { EXPECT_EQ(ipcSendString(pair.client, "!"), nullptr); });
    // The limit of 2 takes exactly the waiting "lo". Without it a quick writer's "!" could be
    // received here too, leaving nothing for the peek to find.
    EXPECT_EQ(pair.server->receiveData(2, bytes, &received, 0), nullptr);
    EXPECT_EQ(pair.server->peekData(sizeof bytes, bytes, &received, 10), nullptr);
    // The writer uses the client end, so it has to finish before that end is disconnected below.
    writer.join();
    EXPECT_EQ(bytes[0], '!');
    // A closed stream is seen by a peek as by a receive.
    ipcDisconnect(pair.client);
    ASSERT_TRUE(pair.serverReadable());
    // The "!" was only peeked at and is still queued. It has to be taken before the end of the
    // stream becomes visible.
    EXPECT_EQ(pair.server->receiveData(1, bytes, &received, 0), nullptr);
    const char* text = pair.server->peekData(sizeof bytes, bytes, &received, 0);
    // An orderly close is reported with the system's text for ECONNRESET. The fallback to "" keeps
    // an unexpected null from reaching the string constructor, so the test fails with a message
    // instead of crashing.
    EXPECT_EQ(std::string(text ? text : ""), systemText(ECONNRESET));
    EXPECT_EQ(pair.server->broken, 1u);
    EXPECT_FALSE(pair.server->canPeek()) << "no socket left";
}

TEST(IpcTest, ReceiveWithNothingWaitingIsNotReadyAndNotBroken) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    char buffer[8];
    int received = -1;
    EXPECT_STREQ(ipcReceiveString(pair.server, sizeof buffer, buffer, &received),
                 "Data not ready at TCP/IP socket");
    EXPECT_EQ(received, 0);
    // Unlike a closed stream, having nothing to read leaves the connection usable, so the caller
    // may simply try again.
    EXPECT_EQ(pair.server->broken, 0u);
    EXPECT_TRUE(pair.server->isAccepted());
    // The time-out wrappers report a positive time-out running out as such.
    unsigned char bytes[8];
    EXPECT_STREQ(ipcReceiveTimeout(pair.server, 1, bytes, sizeof bytes), "IPC timed out");
}

TEST(IpcTest, HugeTimeOutIsCappedNotOverflowed) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(ipcSendString(pair.client, "x"), nullptr);
    // 3000000 s in milliseconds does not fit an int; capped it still waits
    // for (and here finds) the byte rather than failing or blocking.
    unsigned char byte = 0;
    int received = 0;
    // The time-out is in seconds: 3000000 * 1000 = 3000000000, above the int limit of 2147483647.
    // The byte was sent beforehand, so the test does not have to sit out the capped wait.
    EXPECT_EQ(pair.server->receiveData(1, &byte, &received, 3000000), nullptr);
    EXPECT_EQ(byte, 'x');
}

TEST(IpcTest, PeerCloseResetsAndDisconnects) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ipcDisconnect(pair.client);
    EXPECT_FALSE(pair.client->descriptorsValid()) << "a client end without a socket";
    // A close by the peer also makes the stream readable, so this waits until the close has
    // arrived.
    ASSERT_TRUE(pair.serverReadable());
    char buffer[8];
    int received = 0;
    const char* text = ipcReceiveString(pair.server, sizeof buffer, buffer, &received);
    EXPECT_EQ(std::string(text ? text : ""), systemText(ECONNRESET));
    EXPECT_EQ(pair.server->broken, 1u);
    // The failed receive has already dropped the socket. From here on a send reports a missing
    // connection rather than a system error, and the description becomes "void".
    EXPECT_FALSE(pair.server->isAccepted());
    EXPECT_STREQ(ipcSendString(pair.server, "x"), "IPC is not connected");
    EXPECT_EQ(pair.server->getTextualDescription(), "void");
    // With the socket gone a receive tries to accept on the missing
    // listening socket.
    text = ipcReceiveString(pair.server, sizeof buffer, buffer, &received);
    EXPECT_EQ(std::string(text ? text : ""), systemText(EBADF));
}

TEST(IpcTest, SendArgumentChecks) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    const unsigned char data[] = "abc";
    // The calls run while this array is being filled, in the order written; the loop below just
    // compares their answers. The variant for empty data accepts length 0 but still refuses a null
    // pointer.
    struct Case {
        const char* name;
        const char* result;
        const char* expected;
    } cases[] = {
        {"zero length", ipcSendData(pair.client, 0, data), "no data to send"},
        {"negative length", ipcSendData(pair.client, -1, data), "no data to send"},
        {"null end", ipcSendData(nullptr, 3, data), "no data to send"},
        {"null data", ipcSendDataEvenIfEmpty(pair.client, 0, nullptr), "no data to send"},
        {"empty text", ipcSendString(pair.client, ""), "no data to send"},
        {"null text", ipcSendString(pair.client, nullptr), "no data to send"},
        {"even if empty", ipcSendDataEvenIfEmpty(pair.client, 0, data), nullptr},
        {"receive on null end", ipcReceiveString(nullptr, 1, nullptr, nullptr), "IPC is not connected"},
    };
    for (const Case& c : cases) {
        if (c.expected == nullptr)
            EXPECT_EQ(c.result, nullptr) << c.name;
        else
            EXPECT_STREQ(c.result, c.expected) << c.name;
    }
    // Covers the accepted empty send too: it succeeds without putting a byte on the stream.
    EXPECT_FALSE(pair.serverReadable(100)) << "nothing was sent";
}

TEST(IpcTest, InjectedFaultsFailEverySendOrNone) {
    // At rate 0 the send has to pass and at 1000 it has to fail, so neither outcome depends on
    // chance. Each rate gets a new pair because the fault costs the client its socket.
    for (int rate : {0, 1000}) {
        LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        error_rate = rate;
        const char* text = ipcSendString(pair.client, "hello");
        // The rate is shared by the whole program, so it is put back right after the one send it
        // is meant for. Otherwise the follow-up send below and later tests would be affected.
        error_rate = 0;
        if (rate == 0) {
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(pair.client->broken, 0u);
        } else {
            EXPECT_STREQ(text, "IPC Injected Socket Error");
            EXPECT_EQ(pair.client->broken, 1u);
            EXPECT_EQ(pair.client->sock, nullptr);
            // The rate is 0 again, so this failure comes from the dropped socket: an injected
            // fault has the same lasting effect as a real one.
            EXPECT_STREQ(ipcSendString(pair.client, "hello"), "IPC is not connected");
        }
    }
}

TEST(IpcTest, ListeningOnAPortInUseFails) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // Has to exist before the failing call, since the message is logged during it.
    LogCapture log(1);
    // Starts as a second pointer to the client, which the pair still owns. A non-null start shows
    // that the failing call clears its output.
    IPC* second = pair.client;  // must come back NULL
    const char* text = ipcServerSocket(nullptr, static_cast<unsigned short>(pair.port), &second, true);
    EXPECT_EQ(second, nullptr);
    std::string expected = "bind() failed; " + systemText(EADDRINUSE);
    EXPECT_EQ(std::string(text ? text : ""), expected);
    // The log line wraps the returned text with the function name and port, so both are checked
    // against the same string.
    EXPECT_NE(log.text().find("IPC failure: ipcServerSocket(" + std::to_string(pair.port) + "): " + expected),
              std::string::npos)
        << log.text();
}

TEST(IpcTest, ConnectFailures) {
    // A port with nothing listening: take one from a listener, then close it.
    int port;
    {
        LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        port = pair.port;
    }
    // Names under .invalid are reserved and never resolve. The failed lookup is reported as a
    // failed connect with EHOSTUNREACH, in the same form as the refused one.
    struct Case {
        const char* host;
        int error;
    } cases[] = {
        {"127.0.0.1", ECONNREFUSED},
        // A name that resolves to nothing must not reach this machine.
        {"no-such-host.invalid", EHOSTUNREACH},
    };
    for (const Case& c : cases) {
        IPC* out = nullptr;
        const char* text = ipcClientSocket(nullptr, static_cast<unsigned short>(port), c.host, &out);
        EXPECT_EQ(out, nullptr) << c.host;
        EXPECT_EQ(std::string(text ? text : ""), "connect() failed; " + systemText(c.error)) << c.host;
    }
}

TEST(IpcTest, AcceptRules) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // The pair's own connection was already handed over while it was set up, so the listener holds
    // none now.
    EXPECT_EQ(ipcGetServerClient(pair.listener), nullptr) << "nothing accepted yet";
    EXPECT_EQ(ipcGetServerClient(pair.client), nullptr) << "not a server end";
    EXPECT_EQ(ipcGetServerClient(nullptr), nullptr);
    // A null end gives null, the same value that stands for success.
    EXPECT_EQ(ipcAccept(nullptr), nullptr);
    EXPECT_STREQ(ipcAccept(pair.client), "IPC is not a client");

    IPC* second = nullptr;
    // The system completes the connection while it waits in the listener's queue, so one thread
    // can connect first and accept afterwards.
    ASSERT_EQ(ipcClientSocket(nullptr, static_cast<unsigned short>(pair.port), "127.0.0.1", &second), nullptr);
    ASSERT_EQ(ipcAccept(pair.listener), nullptr);
    // The listener holds one accepted connection at a time. Another accept is refused until
    // ipcGetServerClient has moved the first one out.
    EXPECT_STREQ(ipcAccept(pair.listener), "IPC already accepted");
    // The connection now belongs to the caller, who has to delete it. The listener is free for the
    // next accept.
    IPC* accepted = ipcGetServerClient(pair.listener);
    ASSERT_NE(accepted, nullptr);
    EXPECT_FALSE(pair.listener->isAccepted()) << "ready for the next accept";
    ipcDeleteAndNull(&accepted);
    EXPECT_EQ(accepted, nullptr);
    ipcDeleteAndNull(&second);
    ipcDeleteAndNull(nullptr);
}

TEST(IpcTest, ShutdownForSendingLetsThePeerSeeTheEnd) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // Ends just the sending direction. The client sees the end of the stream, reports it as a
    // reset and drops its own socket, which is why its shutdown call below answers false.
    EXPECT_TRUE(pair.server->shutdownSocket(SHUT_WR));
    unsigned char byte;
    int received = 0;
    const char* text = pair.client->receiveData(1, &byte, &received, 5);
    EXPECT_EQ(std::string(text ? text : ""), systemText(ECONNRESET));
    EXPECT_FALSE(pair.client->shutdownSocket(SHUT_WR)) << "its socket is gone";
}

TEST(IpcTest, FixedLengthReceiveCollectsPieces) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    std::thread writer([&] {
        ipcSendString(pair.client, "hel");
        // The pause makes it likely that the six bytes arrive as two pieces, 3 + 3, so one read is
        // not enough and the receive has to go on collecting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ipcSendString(pair.client, "lo!");
    });
    std::string out;
    unsigned received = 0;
    // The fixed-length receive has no time-out argument, so the limit is set on the end
    // beforehand.
    pair.server->setReceiveTimeout(5);
    EXPECT_EQ(ipcReceiveFixedLenBuffer(pair.server, out, 6, received), nullptr);
    // The thread refers to the pair, so it is joined before the pair goes out of scope.
    writer.join();
    EXPECT_EQ(out, "hello!");
    EXPECT_EQ(received, 6u);
}

TEST(IpcTest, BufferAndStringReceives) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(ipcSendString(pair.client, "abcdef"), nullptr);
    ASSERT_TRUE(pair.serverReadable());
    // With a capacity of 4 the text gets 3 bytes and its terminator. The remaining "def" is not
    // lost but goes to the next receive.
    BUF* buf = MkBuf(4);
    EXPECT_EQ(ipcReceiveBufferTimeout(pair.server, buf, 5), nullptr);
    EXPECT_STREQ(buf->getContent(), "abc") << "capacity less one byte";
    BufDelete(buf);
    // This form allocates the text itself, and the caller releases it with Str_Delete_Ex.
    char* text = nullptr;
    EXPECT_EQ(ipcReceiveTimeout(pair.server, &text, 5), nullptr);
    EXPECT_STREQ(text, "def");
    Str_Delete_Ex(nullptr, text);
}

TEST(IpcTest, NameLookups) {
    // A successful lookup returns text that the caller has to release. Null or an unknown name
    // gives null, with nothing to release.
    char* address = ipcAddr("127.0.0.1");
    EXPECT_STREQ(address, "127.0.0.1");
    Str_Delete_Ex(nullptr, address);
    EXPECT_EQ(ipcAddr("no-such-host.invalid"), nullptr);
    EXPECT_EQ(ipcAddr(nullptr), nullptr);
    EXPECT_EQ(ipcHostName(nullptr), nullptr);
    char notAnAddress[] = "not an address";
    EXPECT_EQ(ipcHostName(notAnAddress), nullptr);
}

TEST(IpcTest, PollReady) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    EXPECT_FALSE(ipcPollReady(nullptr));
    EXPECT_FALSE(ipcPollReady(pair.server));
    // The same end answers false before this byte is sent and true once it has arrived.
    ASSERT_EQ(ipcSendString(pair.client, "x"), nullptr);
    ASSERT_TRUE(pair.serverReadable());
    EXPECT_TRUE(ipcPollReady(pair.server));
}

TEST(IpcTest, UnixDomainEnds) {
    // The process number keeps test runs going on at the same time from sharing a socket file.
    std::string path = testing::TempDir() + "ipc_test_" + std::to_string(getpid()) + ".sock";
    // Binding to a path that already exists fails, so a file left by an earlier run is removed
    // first.
    unlink(path.c_str());
    IPC* server = nullptr;
    ASSERT_EQ(ipcServer(&path[0], &server), nullptr);
    IPC* client = nullptr;
    ASSERT_EQ(ipcClient(&path[0], &client), nullptr);
    ASSERT_EQ(ipcAccept(server), nullptr);
    IPC* accepted = ipcGetServerClient(server);
    ASSERT_NE(accepted, nullptr);
    EXPECT_TRUE(accepted->isPipe());
    EXPECT_EQ(ipcSendString(client, "ping"), nullptr);
    char* text = nullptr;
    EXPECT_EQ(ipcReceiveTimeout(accepted, &text, 5), nullptr);
    EXPECT_STREQ(text, "ping");
    Str_Delete_Ex(nullptr, text);
    // The accepted end is an object of its own, so it is deleted separately from the listening
    // end.
    ipcDelete(accepted);
    ipcDelete(client);
    ipcDelete(server);
    // Closing a bound socket does not by itself remove its file.
    unlink(path.c_str());

    // A Unix domain address has room for roughly a hundred characters of path, so 200 cannot fit.
    // The check below accepts any reason after the prefix.
    std::string tooLong(200, 'x');
    IPC* out = nullptr;
    const char* failure = ipcClient(&tooLong[0], &out);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(std::string(failure ? failure : "").rfind("connect failed; ", 0), 0u) << failure;
}

// A peer that never reads must not hold a sender for longer than the send
// bound: the send fails with "IPC timed out" and the stream is dropped.
TEST(IpcTest, SendToAPeerThatNeverReadsTimesOut) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    int small = 4096;
    // A small receive buffer fills quickly and stalls the sender, since nothing on the server end
    // reads.
    setsockopt(pair.server->sd_client(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // 64 MiB is 67108864 bytes, meant to be far more than the socket buffers on both sides can
    // hold, and it still fits the int length.
    std::vector<unsigned char> data(64u * 1024 * 1024, 'x');
    // The send runs on another thread so that this one can limit the wait. It borrows the data and
    // the pair, so it has to end before they go.
    auto sending = std::async(std::launch::async, [&] {
        return ipcSendData(pair.client, static_cast<int>(data.size()), data.data());
    });
    // The bound of the wait: the send bound and a generous margin.
    const auto limit = std::chrono::seconds(IPC_SEND_PROGRESS_TIMEOUT * 4);
    if (sending.wait_for(limit) != std::future_status::ready) {
        // The future's destructor waits for the thread. If the send were still stuck, leaving the
        // test without breaking the connection would hang it.
        ipcDisconnect(pair.server);  // unblock the sender before failing
        sending.wait();
        FAIL() << "the send did not give up";
    }
    EXPECT_STREQ(sending.get(), "IPC timed out");
    // Part of the data may already be on its way, so the stream cannot be continued at a known
    // point. The end is therefore marked broken and further sends are refused.
    EXPECT_EQ(pair.client->broken, 1u);
    EXPECT_STREQ(ipcSendString(pair.client, "x"), "IPC is not connected");
}

}  // namespace
