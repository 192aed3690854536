// File requests end to end: a real vordad over loopback, driven by the
// project's protocol client. One server serves the whole suite; each test
// works on its own files.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/ItemVersion.h"
#include "database/dbbasics.h"
#include "general/strings.h"
#include "tests/server/file_requests.h"

using namespace filetest;
using vordatest::fileExists;
using vordatest::readFileText;
using vordatest::writeFileText;

namespace {

// Sends file and cache requests to a running server and checks the replies together with the files
// left in its data directory. The tests share the server and its directory, so a path used by one
// test is still there for the next, but each test gets a new connection and may end it. With
// policy 0 a write goes straight to the named file. With policy 1 or 2 it goes to a copy with the
// suffix n, which a commit puts in place under the suffix c, where reads with that policy look.
class FileRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new VordadServer();
        ASSERT_TRUE(startServer(*server));
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        // If an earlier test brought the shared server down, the later ones stop here rather than
        // at a confusing connection error.
        ASSERT_TRUE(server->running());
        ASSERT_TRUE(connectClient(client, *server));
    }

    // The client path is appended unchanged, so it must begin with a slash.
    std::string disk(const std::string& clientPath) const { return server->dataDir() + clientPath; }
    void makeDir(const std::string& clientPath) const {
        std::string full = disk(clientPath);
        // Walks the path below the data directory and creates each prefix that ends at a slash or
        // at the end of the string, parents first: "/vs/m1/current.ver" makes /vs, /vs/m1 and
        // /vs/m1/current.ver. The result of mkdir is ignored, so directories that exist already do
        // no harm, and a real failure shows only in the test that needs the directory.
        for (size_t at = server->dataDir().size() + 1; at <= full.size(); ++at)
            if (at == full.size() || full[at] == '/') mkdir(full.substr(0, at).c_str(), 0700);
    }

    // The stamp of a directory as the server keeps it.
    static std::string stampOf(const std::string& dir) {
        // The data directory is a global of the test process, not of the server process. It points
        // at the server's directory only while the ItemVersion is built.
        char* saved = VordadProtocol::db_data_dir;
        VordadProtocol::db_data_dir = Str_Save_Ex(nullptr, server->dataDir().c_str());
        ItemVersion stamp(dir.c_str());
        // This frees the temporary copy, so it must come before the saved pointer is put back; the
        // other way round would free the saved string and leak the copy.
        Str_Delete_Ex(nullptr, VordadProtocol::db_data_dir);
        VordadProtocol::db_data_dir = saved;
        return stamp.getBase16();
    }

    static VordadServer* server;
    ProtocolClient client;
};

VordadServer* FileRequests::server = nullptr;

// Expected piece sizes of a read of n bytes: full pieces, then one shorter
// piece (empty when n is a multiple of the piece size).
std::vector<size_t> piecesOf(size_t n) {
    // With pieces of 6144 bytes, 13000 gives 6144, 6144 and 712, while 6144 gives 6144 and 0, and
    // 0 gives a single empty piece.
    std::vector<size_t> sizes(n / kPiece, static_cast<size_t>(kPiece));
    sizes.push_back(n % kPiece);
    return sizes;
}

// Reads a whole file by Stream: the pieces come without further requests;
// the Close that follows answers with the total.
bool streamWhole(ProtocolClient& c, const std::string& path, const std::string& mode, int policy,
                 std::string& content, std::vector<size_t>* pieces = nullptr) {
    content.clear();
    if (!c.send('F', 'S', {Arg::S(path), Arg::S(mode), Arg::I(-1), Arg::I(policy)})) return false;
    for (;;) {
        Packet p;
        if (c.receiveReply(p, 10000) != Recv::Ok || !p.isSuccess()) return false;
        // A stream's piece is the first argument of its reply. The reply to an ordinary open has
        // the handle first and the piece second.
        std::string piece = pieceOf(p, 0);
        content += piece;
        if (pieces) pieces->push_back(piece.size());
        // Only a short piece marks the end. For a length that is an exact multiple of the piece
        // size, that is the empty piece; stopping earlier would leave it unread and the Close
        // below would take it for its own reply.
        if (piece.size() < static_cast<size_t>(kPiece)) break;
    }
    // The stream is addressed as handle 0, since its open never returned a number.
    Packet closed = closeFile(c, 0);
    return closed.isSuccess() && closed.args.size() == 2 &&
           closed.num(1) == static_cast<int64_t>(content.size());
}

// ---------------------------------------------------------------------------
// Reading and writing.

TEST_F(FileRequests, WritesAndReadsAtThePieceBoundaries) {
    // Plain files, and files written in a transaction and committed.
    for (int policy : {0, 1}) {
        // The lengths cover an empty file, a short one, exactly one piece, one byte more, and
        // several pieces. Writing in chunks of 4000 keeps the writes out of step with the pieces
        // read back.
        for (size_t n : {0u, 100u, 6144u, 6145u, 13000u}) {
            SCOPED_TRACE(std::to_string(n) + " bytes, policy " + std::to_string(policy));
            const std::string path = "/pieces" + std::to_string(n) + "p" + std::to_string(policy);
            const std::string bytes = patternBytes(n, static_cast<unsigned>(n));
            ASSERT_TRUE(writeWhole(client, path, "wb", policy, bytes, -1, 4000));
            if (policy != 0) {
                ASSERT_TRUE(cacheRequest(client, 'C', 0).isSuccess());
            }
            // The committed file carries the suffix c, the plain one has its bare name, but the
            // client reads both by the same path.
            EXPECT_EQ(readFileText(disk(path + (policy != 0 ? "c" : ""))), bytes);

            std::string got;
            std::vector<size_t> pieces;
            ASSERT_TRUE(readWhole(client, path, "rb", policy, got, nullptr, &pieces));
            EXPECT_EQ(got, bytes);
            EXPECT_EQ(pieces, piecesOf(n));

            pieces.clear();
            ASSERT_TRUE(streamWhole(client, path, "rb", policy, got, &pieces));
            EXPECT_EQ(got, bytes);
            EXPECT_EQ(pieces, piecesOf(n));
        }
    }
}

TEST_F(FileRequests, AFileOfOnePieceIsClosedByItsOpen) {
    ASSERT_TRUE(writeFileText(disk("/short"), std::string(100, 'x')));
    Packet opened = openFile(client, "/short", "rb");
    ASSERT_TRUE(opened.isSuccess());
    // The whole content is in the reply to the open, and being shorter than a piece it also tells
    // the client that no read or close is to follow.
    EXPECT_EQ(pieceOf(opened, 1), std::string(100, 'x'));
    // The handle is gone: its number is no longer registered.
    Packet closed = closeFile(client, static_cast<int>(opened.num(0)));
    EXPECT_EQ(closed.failureText(), "protocol argument error");
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(FileRequests, AnEmptyFileGivesAnEmptyFirstPiece) {
    ASSERT_TRUE(writeFileText(disk("/empty"), ""));
    Packet opened = openFile(client, "/empty", "rb");
    ASSERT_TRUE(opened.isSuccess());
    // The empty piece is still sent as an argument, so a client can read it without first checking
    // how many arguments came.
    EXPECT_EQ(opened.args.size(), 2u);
    EXPECT_TRUE(pieceOf(opened, 1).empty());
}

TEST_F(FileRequests, ALargeFileGoesThroughACommitAndBackByPiecesAndByStream) {
    // This is 64 MiB, thousands of pieces in each direction.
    const std::string bytes = patternBytes(64u << 20, 7);
    ASSERT_TRUE(writeWhole(client, "/large", "wb", 1, bytes));
    ASSERT_TRUE(cacheRequest(client, 'C', 0).isSuccess());
    struct stat info {};
    ASSERT_EQ(stat(disk("/largec").c_str(), &info), 0);
    EXPECT_EQ(static_cast<size_t>(info.st_size), bytes.size());

    std::string got;
    ASSERT_TRUE(readWhole(client, "/large", "rb", 1, got));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both strings in full.
    EXPECT_TRUE(got == bytes);
    got.clear();
    ASSERT_TRUE(streamWhole(client, "/large", "rb", 1, got));
    EXPECT_TRUE(got == bytes);
}

TEST_F(FileRequests, TextModeTranslatesLineEndsAndEscapesBinaryModeDoesNot) {
    // The explicit length of 7 keeps the zero byte and the b after it. On disk the newline becomes
    // \r\n, \x01 becomes \x01\x01 and \x1a becomes \x01\x02, three bytes more, which makes 10. The
    // lone \r and the zero byte stay as they are.
    const std::string data("a\n\r\x01\x1a" "\0b", 7);
    ASSERT_TRUE(writeWhole(client, "/text", "w", 0, data));
    EXPECT_EQ(readFileText(disk("/text")), std::string("a\r\n\r\x01\x01\x01\x02" "\0b", 10));

    std::string text, binary;
    ASSERT_TRUE(readWhole(client, "/text", "r", 0, text));
    ASSERT_TRUE(readWhole(client, "/text", "rb", 0, binary));
    EXPECT_EQ(text, data);
    // A binary read returns the escaped form, all 10 bytes, so a file written in text mode must be
    // read in text mode to get the data back.
    EXPECT_EQ(binary, readFileText(disk("/text")));
}

TEST_F(FileRequests, ATextStreamOfManyLinesArrivesWhole) {
    // Line ends take two bytes on disk and one in the stream: the pieces
    // follow one another without overlap.
    std::string lines;
    while (lines.size() < 20000) lines += "line " + std::to_string(lines.size()) + "\n";
    ASSERT_TRUE(writeWhole(client, "/lines", "w", 0, lines));
    std::string got;
    std::vector<size_t> pieces;
    ASSERT_TRUE(streamWhole(client, "/lines", "r", 0, got, &pieces));
    EXPECT_EQ(got, lines);
    // The expected sizes come from the translated length, not the longer one on disk: a piece is
    // filled after translation, and a short piece before the end would stop the reader too soon.
    EXPECT_EQ(pieces, piecesOf(lines.size()));
}

TEST_F(FileRequests, AWriteStreamTakesWritesWithoutRepliesAndItsCloseGivesTheTotal) {
    // Neither this request nor the writes below are answered. The first reply to arrive must be
    // the one to the close, or closeFile would pick up a stray one and the total would not match.
    ASSERT_TRUE(client.send('F', 'S', {Arg::S("/wstream"), Arg::S("wb"), Arg::I(-1), Arg::I(0)}));
    const std::string a = patternBytes(5000, 1), b = patternBytes(9000, 2);
    ASSERT_TRUE(client.send('F', 'W', {Arg::I(0), Arg::D(a)}));
    ASSERT_TRUE(client.send('F', 'W', {Arg::I(0), Arg::D(b)}));
    Packet closed = closeFile(client, 0);
    ASSERT_TRUE(closed.isSuccess()) << closed.failureText();
    ASSERT_EQ(closed.args.size(), 2u);
    // The total is 5000 + 9000 = 14000 bytes.
    EXPECT_EQ(closed.num(1), static_cast<int64_t>(a.size() + b.size()));
    EXPECT_EQ(readFileText(disk("/wstream")), a + b);
}

TEST_F(FileRequests, CloseWritesItsLastBytes) {
    Packet opened = openFile(client, "/lastbytes", "wb");
    ASSERT_TRUE(opened.isSuccess());
    int handle = static_cast<int>(opened.num(0));
    ASSERT_TRUE(writeBytes(client, handle, "head,").isSuccess());
    Packet closed = closeFile(client, handle, "tail");
    ASSERT_TRUE(closed.isSuccess());
    // The reply counts only the four bytes sent with the close, not the five written before.
    EXPECT_EQ(closed.num(0), 4);
    EXPECT_EQ(readFileText(disk("/lastbytes")), "head,tail");
}

TEST_F(FileRequests, AFailedWriteIsReportedOnceByTheNextRequestOnItsHandle) {
    // Writes into a full device fail once the buffered bytes go out.
    ASSERT_EQ(symlink("/dev/full", disk("/full").c_str()), 0);
    Packet opened = openFile(client, "/full", "wb");
    ASSERT_TRUE(opened.isSuccess());
    int handle = static_cast<int>(opened.num(0));
    // The write is acknowledged although the device can take nothing, so a successful reply does
    // not mean that the bytes have reached the disk.
    ASSERT_TRUE(writeBytes(client, handle, std::string(100000, 'f')).isSuccess());
    Packet next = writeBytes(client, handle, "more");
    EXPECT_TRUE(next.isFailure());
    EXPECT_NE(next.failureText().find("No space left on device"), std::string::npos)
        << next.failureText();
    // Reported once: the following write is accepted again.
    EXPECT_TRUE(writeBytes(client, handle, "").isSuccess());
}

TEST_F(FileRequests, AFailedDeferredWriteIsReportedByTheCloseWhichStillReleasesTheFile) {
    // The file must be longer than one piece, or the open would close it and leave no handle to
    // write to.
    ASSERT_TRUE(writeFileText(disk("/readonly"), std::string(7000, 'r')));
    Packet opened = openFile(client, "/readonly", "rb");
    ASSERT_TRUE(opened.isSuccess());
    int handle = static_cast<int>(opened.num(0));
    // The reply promises the whole length; the write itself fails later.
    Packet written = writeBytes(client, handle, "xyz");
    ASSERT_TRUE(written.isSuccess());
    EXPECT_EQ(written.num(0), 3);
    Packet closed = closeFile(client, handle);
    // The close is the last request on this handle, and so the last chance to report the failed
    // write.
    EXPECT_EQ(closed.failureText(), "database error");
    // The file was closed and its lock released: another client writes it.
    ProtocolClient other;
    ASSERT_TRUE(connectClient(other, *server, "other"));
    EXPECT_TRUE(writeWhole(other, "/readonly", "wb", 0, "new"));
}

// ---------------------------------------------------------------------------
// Cache policies.

TEST_F(FileRequests, UnderAPolicyWritesWaitForTheCommit) {
    for (int policy : {1, 2}) {
        SCOPED_TRACE(policy);
        const std::string path = "/policy" + std::to_string(policy);
        ASSERT_TRUE(writeFileText(disk(path + "c"), "old"));
        ASSERT_TRUE(writeWhole(client, path, "wb", policy, "new"));
        // The commit has not come yet: the new content sits beside the current copy, and the read
        // below still gets the old one, even on the connection that wrote it.
        EXPECT_EQ(readFileText(disk(path + "n")), "new");
        std::string seen;
        ASSERT_TRUE(readWhole(client, path, "rb", policy, seen));
        EXPECT_EQ(seen, "old");

        ASSERT_TRUE(cacheRequest(client, 'C', 0).isSuccess());
        EXPECT_EQ(readFileText(disk(path + "c")), "new");
        EXPECT_FALSE(fileExists(disk(path + "n")));
        // Only policy 2 keeps the old current copy as the backup.
        EXPECT_EQ(fileExists(disk(path + "b")), policy == 2);
        if (policy == 2) {
            EXPECT_EQ(readFileText(disk(path + "b")), "old");
        }
        ASSERT_TRUE(readWhole(client, path, "rb", policy, seen));
        EXPECT_EQ(seen, "new");
    }
}

TEST_F(FileRequests, AbandonDeletesTheNewCopies) {
    for (int policy : {1, 2}) {
        SCOPED_TRACE(policy);
        const std::string path = "/abandon" + std::to_string(policy);
        ASSERT_TRUE(writeFileText(disk(path + "c"), "kept"));
        ASSERT_TRUE(writeWhole(client, path, "wb", policy, "dropped"));
        // The abandon also empties the list of the transaction, so the commit further down
        // succeeds with no work and cannot bring the dropped data back.
        ASSERT_TRUE(cacheRequest(client, 'A', 0).isSuccess());
        EXPECT_FALSE(fileExists(disk(path + "n")));
        EXPECT_EQ(readFileText(disk(path + "c")), "kept");
        // Nothing is left to commit.
        ASSERT_TRUE(cacheRequest(client, 'C', 0).isSuccess());
        EXPECT_EQ(readFileText(disk(path + "c")), "kept");
    }
}

TEST_F(FileRequests, PlainWritesGoInPlace) {
    ASSERT_TRUE(writeWhole(client, "/plain", "wb", 0, "in place"));
    EXPECT_EQ(readFileText(disk("/plain")), "in place");
    // A plain write has no n copy, and so nothing that a commit or an abandon could act on.
    EXPECT_FALSE(fileExists(disk("/plainn")));
}

TEST_F(FileRequests, ACommitRaisesTheStampOfEachChangedDirectoryOnce) {
    makeDir("/vs/m1/current.ver");
    makeDir("/vs/m2");
    ASSERT_EQ(stampOf("/vs/m1"), "00000001");
    // This file and b.dt both count for /vs/m1, the first through its current.ver subdirectory.
    // The stamp still goes from 1 to 2 and not to 3, because a directory is raised once per commit
    // however many of its files changed.
    ASSERT_TRUE(writeWhole(client, "/vs/m1/current.ver/a.dt", "wb", 1, "a"));
    ASSERT_TRUE(writeWhole(client, "/vs/m1/b.dt", "wb", 1, "b"));
    ASSERT_TRUE(writeWhole(client, "/vs/m2/lock.dt", "wb", 1, "l"));
    ASSERT_TRUE(cacheRequest(client, 'C', 0).isSuccess());
    EXPECT_EQ(stampOf("/vs/m1"), "00000002");
    // The commit put lock.dt in place but left no version file in /vs/m2, and none in the
    // current.ver subdirectory, whose change was counted for its parent.
    EXPECT_FALSE(fileExists(disk("/vs/m2/version9.ver")));
    EXPECT_FALSE(fileExists(disk("/vs/m1/current.ver/version9.ver")));
    // A second commit has nothing to do and raises nothing.
    ASSERT_TRUE(cacheRequest(client, 'C', 0).isSuccess());
    EXPECT_EQ(stampOf("/vs/m1"), "00000002");
}

TEST_F(FileRequests, NestedLevelsCommitAndAbandonOnTheirOwn) {
    // Level 1 writes the outer file, level 2 the inner one.
    ASSERT_TRUE(writeWhole(client, "/outer", "wb", 1, "outer", 1));
    ASSERT_TRUE(writeWhole(client, "/inner", "wb", 1, "inner", 1));
    // This commit ends the inner level only. The outer file keeps waiting as its n copy, and the
    // abandon below then finds it as the entry of the level that is left.
    ASSERT_TRUE(cacheRequest(client, 'C', 1).isSuccess());
    EXPECT_EQ(readFileText(disk("/innerc")), "inner");
    EXPECT_TRUE(fileExists(disk("/outern")));
    EXPECT_FALSE(fileExists(disk("/outerc")));
    ASSERT_TRUE(cacheRequest(client, 'A', 1).isSuccess());
    EXPECT_FALSE(fileExists(disk("/outern")));
    EXPECT_FALSE(fileExists(disk("/outerc")));

    // Levels 0 restarts the top level: its entries are forgotten and their
    // new copies stay on disk, uncommitted.
    ASSERT_TRUE(writeWhole(client, "/forgotten", "wb", 1, "f", 2));
    ASSERT_TRUE(writeWhole(client, "/restarted", "wb", 1, "r", 0));
    // The commit handles /restarted alone. Had the entry for /forgotten survived the restart, its
    // n copy would now be gone and a c copy would exist.
    ASSERT_TRUE(cacheRequest(client, 'C', 1).isSuccess());
    EXPECT_EQ(readFileText(disk("/restartedc")), "r");
    EXPECT_TRUE(fileExists(disk("/forgottenn")));
    EXPECT_FALSE(fileExists(disk("/forgottenc")));
}

TEST_F(FileRequests, OneFileWrittenTwiceInATransactionCommitsOnce) {
    // Both writes go to the same n copy. The commit must move it once, since a second move would
    // find no file and turn the commit into a failure.
    ASSERT_TRUE(writeWhole(client, "/twice", "wb", 1, "first"));
    ASSERT_TRUE(writeWhole(client, "/twice", "wb", 1, "second"));
    Packet committed = cacheRequest(client, 'C', 0);
    EXPECT_TRUE(committed.isSuccess()) << committed.failureText();
    EXPECT_EQ(readFileText(disk("/twicec")), "second");
}

TEST_F(FileRequests, ACommitThatCannotPutAFileInPlaceSaysSoAndKeepsTheData) {
    // A directory where the current copy belongs: the rename cannot work.
    makeDir("/blockedc/inside");
    ASSERT_TRUE(writeWhole(client, "/blocked", "wb", 1, "precious"));
    ASSERT_TRUE(writeWhole(client, "/fine", "wb", 1, "fine"));
    Packet committed = cacheRequest(client, 'C', 0);
    ASSERT_TRUE(committed.isFailure());
    EXPECT_NE(committed.failureText().find("/blocked"), std::string::npos) << committed.failureText();
    EXPECT_EQ(readFileText(disk("/blockedn")), "precious");
    // A commit is not all or nothing: one blocked file does not hold back the others, and its data
    // stays in the n copy.
    EXPECT_EQ(readFileText(disk("/finec")), "fine");
    // The connection goes on.
    EXPECT_TRUE(writeWhole(client, "/after", "wb", 0, "x"));
}

// ---------------------------------------------------------------------------
// Refused input.

TEST_F(FileRequests, RefusedPathsAreReportedAndTheConnectionGoesOn) {
    // The list has parent steps written with either kind of slash, a path without a leading slash,
    // and control characters including 0x7f. Each is tried as a plain read, as a write under a
    // policy, and as a stream, which must answer with one failure and send no pieces.
    const char* refused[] = {"/a/../b", "/..", "conf/x", "\\..\\x", "/a\tb", "/x\x7f", "/..\\y"};
    for (const char* path : refused) {
        SCOPED_TRACE(path);
        EXPECT_EQ(openFile(client, path, "rb").failureText(), "Invalid path");
        EXPECT_EQ(openFile(client, path, "wb", 1).failureText(), "Invalid path");
        ASSERT_TRUE(client.send('F', 'S', {Arg::S(path), Arg::S("rb"), Arg::I(-1), Arg::I(0)}));
        Packet streamed;
        ASSERT_EQ(client.receiveReply(streamed), Recv::Ok);
        EXPECT_EQ(streamed.failureText(), "Invalid path");
    }
    EXPECT_EQ(openFile(client, std::string(5000, '/') + "x", "rb").failureText(), "Invalid path");
    // Two dots inside a longer name are no parent step and must stay allowed.
    EXPECT_TRUE(writeWhole(client, "/a..b", "wb", 0, "accepted"));
    EXPECT_EQ(readFileText(disk("/a..b")), "accepted");
}

TEST_F(FileRequests, ProtocolArgumentErrorsEndTheConnection) {
    // One bad request and the exact text of its failure reply. The argument kinds matter as much
    // as the values: Arg::S in place of Arg::D is already an error.
    struct Case {
        const char* what;
        char cls, type;
        std::vector<Arg> args;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"open without a policy", 'F', 'O', {Arg::S("/x"), Arg::S("rb"), Arg::I(-1)}, "protocol argument error"},
        {"open with a number for the path", 'F', 'O', {Arg::I(1), Arg::S("rb"), Arg::I(-1), Arg::I(0)}, "protocol argument error"},
        {"open with an unknown mode", 'F', 'O', {Arg::S("/x"), Arg::S("rw"), Arg::I(-1), Arg::I(0)}, "protocol argument error"},
        {"read of an unknown handle", 'F', 'R', {Arg::I(987654)}, "protocol argument error"},
        {"write without data", 'F', 'W', {Arg::I(987654), Arg::S("x")}, "protocol argument error"},
        {"write to an unknown handle", 'F', 'W', {Arg::I(987654), Arg::D("x")}, "protocol argument error"},
        {"close of an unknown handle", 'F', 'C', {Arg::I(987654), Arg::D("")}, "protocol argument error"},
        {"a query that names no command", 'F', 'O', {Arg::S("no command"), Arg::S("r"), Arg::I(-1), Arg::I(3)},
         "The token is not valid command\n"},
        {"an unknown file request", 'F', 'Q', {}, "database protocol error"},
        {"a file request not served yet", 'F', 'E', {Arg::S("/x"), Arg::I(0)}, "database protocol error"},
        {"an unknown cache request", 'C', 'X', {Arg::I(0)}, "database protocol error"},
        {"a cache close without arguments", 'C', 'C', {}, "protocol argument error"},
        {"a cache close with a number for the text", 'C', 'C', {Arg::I(0), Arg::I(1)}, "protocol argument error"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ProtocolClient c;
        // Each case needs a connection of its own, because the error ends it. The fixture's client
        // is not used here.
        ASSERT_TRUE(connectClient(c, *server));
        Packet reply = request(c, k.cls, k.type, k.args);
        // The failure text must arrive before the connection closes, so that the client learns the
        // reason.
        EXPECT_EQ(reply.failureText(), k.text);
        EXPECT_TRUE(c.waitClosed());
    }
}

TEST_F(FileRequests, BytesWithTheCloseOfAReadHandleEndTheConnectionAndFreeTheFile) {
    // Longer than one piece, so that the handle is still open when the close arrives with its
    // bytes.
    ASSERT_TRUE(writeFileText(disk("/readclose"), std::string(7000, 'q')));
    Packet opened = openFile(client, "/readclose", "rb");
    ASSERT_TRUE(opened.isSuccess());
    Packet closed = closeFile(client, static_cast<int>(opened.num(0)), "junk");
    EXPECT_EQ(closed.failureText(), "database protocol error");
    EXPECT_TRUE(client.waitClosed());
    ProtocolClient other;
    ASSERT_TRUE(connectClient(other, *server, "other"));
    // The write shows that the file was released although its close was refused and its connection
    // ended.
    EXPECT_TRUE(writeWhole(other, "/readclose", "wb", 0, "free"));
}

}  // namespace
