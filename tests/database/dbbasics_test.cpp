// Stored options, the one-server record and the administrator password
// record, on temporary data directories.
#include "database/dbbasics.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/tokens.h"
#include "general/strings.h"
#include "general/vorda_time.h"
#include "tests/support/vordad_fixture.h"

using namespace VordadProtocol;
using vordatest::TempDir;
using vordatest::fileExists;
using vordatest::readFileText;
using vordatest::tokenFileText;
using vordatest::writeFileText;

namespace {

// Success of an operation that returns null or an error text, showing the
// text on failure.
::testing::AssertionResult ok(const char* err) {
    // Only null counts as success; an empty error text would still be a failure.
    if (!err) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "error: " << err;
}

// Points the database layer at a fresh data directory, with plain (readable)
// token files, and clears the process-wide state.
class DbBasicsTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedDir_ = db_data_dir;
        savedCompress_ = CompressData;
        // The global takes a bare pointer into the path's text, which must stay valid for the
        // whole test body. TearDown puts the old pointer back before the members are destroyed.
        db_data_dir = const_cast<char*>(dir_.path().c_str());
        token_set_compression(0);
        // The options and password areas are globals that outlive a test, so values left by an
        // earlier one would otherwise mix with what this one reads.
        settings.clear();
        dbpasswdvalid = 0;
        dbresetpsswd = 0;
        memset(dbasepasswd, 0, sizeof dbasepasswd);
        memset(dbasepasswdhash, 0, sizeof dbasepasswdhash);
        memset(dbasepasswdseed, 0, sizeof dbasepasswdseed);
    }
    // Runs after a failed ASSERT as well, so a test may change the directory or the compression
    // without restoring them itself.
    void TearDown() override {
        db_data_dir = savedDir_;
        CompressData = savedCompress_;
        settings.clear();
    }

    std::string file(const char* name) const { return dir_.path() + "/" + name; }

    TempDir dir_{"dbbasics"};
    char* savedDir_ = nullptr;
    int savedCompress_ = 1;
};

// ---------------------------------------------------------------------------
// Stored options.

using StoredOptionsTest = DbBasicsTest;

// The map is walked in name order, so "empty" is set second and triggers no save. It still reaches
// the file because the save for "escapes" writes all options held in memory.
TEST_F(StoredOptionsTest, OptionsSurviveAReadBackWithAwkwardTexts) {
    const std::map<std::string, std::string> options = {
        {"challengeResponse", "True"},
        {"empty", ""},
        {"escapes", "a<b>c\\d"},
        {"lines", "first\nsecond"},
        {"long", std::string(2500, 'x')},
    };
    for (const auto& o : options) EXPECT_TRUE(ok(setOptionValue(o.first.c_str(), o.second)));
    // The empty value alone never rewrote the file; the others did.
    EXPECT_TRUE(fileExists(file("server_settings.dtc")));
    EXPECT_TRUE(fileExists(file("server_settings.lck")));

    // Emptying the memory first makes the comparison prove what the file holds. The line break in
    // "lines" must come back as a bare "\n" although the file's own lines end in CR LF.
    settings.clear();
    EXPECT_TRUE(ok(db_readSettings()));
    std::map<std::string, std::string> expected = options;
    EXPECT_EQ(settings, expected);
}

TEST_F(StoredOptionsTest, FileListsOptionsInNameOrder) {
    // Set in reverse on purpose: the file follows the order of the names, not the order of the
    // calls.
    ASSERT_TRUE(ok(setOptionValue("b", "2")));
    ASSERT_TRUE(ok(setOptionValue("a", "1")));
    const std::string text = readFileText(file("server_settings.dtc"));
    const size_t a = text.find("<OptionName <a> >");
    const size_t b = text.find("<OptionName <b> >");
    ASSERT_NE(a, std::string::npos) << text;
    ASSERT_NE(b, std::string::npos) << text;
    EXPECT_LT(a, b);
    // Record files are text files: their line ends are written as CR LF.
    EXPECT_NE(text.find("<OptionName <a> > <OptionVal <1> > \r\n"), std::string::npos) << text;
}

TEST_F(StoredOptionsTest, ReadingHandMadeFiles) {
    struct Case {
        const char* what;
        std::string body;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"the later of two values wins",
         "<OptionName <x> ><OptionVal <1> >\n<OptionName <y> ><OptionVal <2> >\n"
         "<OptionName <x> ><OptionVal <3> >\n",
         {{"x", "3"}, {"y", "2"}}},
        {"a last name without a value keeps the options before it",
         "<OptionName <x> ><OptionVal <1> >\n<OptionName <y> >\n",
         {{"x", "1"}}},
        {"unknown tokens between options are skipped",
         "<Other <junk> >\n<OptionName <x> ><OptionVal <1> >\n",
         {{"x", "1"}}},
        {"an empty body gives no options", "", {}},
    };
    // In the first case x is read as 1, then y as 2, then x as 3, which replaces the 1. In the
    // second, y has no value and must not appear at all, not even as an empty option.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed in each round, or options of the case before could hide a missing one.
        settings.clear();
        ASSERT_TRUE(writeFileText(file("server_settings.dtc"), tokenFileText("server_settings", c.body)));
        db_readSettings();
        EXPECT_EQ(settings, c.expected);
    }
}

TEST_F(StoredOptionsTest, MissingFileMeansNoOptions) {
    // A missing file is a normal first start and gives success, unlike a missing directory, which
    // is reported as an error.
    EXPECT_TRUE(ok(db_readSettings()));
    EXPECT_TRUE(settings.empty());
    // The old text shows that a failed lookup empties the output as well as returning false.
    std::string value = "stale";
    EXPECT_FALSE(getOptionValue("anything", value));
    EXPECT_EQ(value, "");
}

TEST_F(StoredOptionsTest, UnchangedValueDoesNotRewriteTheFile) {
    ASSERT_TRUE(ok(setOptionValue("x", "1")));
    // With the file removed, any save would bring it back, so its absence afterwards proves that
    // nothing was written.
    ASSERT_EQ(unlink(file("server_settings.dtc").c_str()), 0);
    EXPECT_TRUE(ok(setOptionValue("x", "1")));
    EXPECT_FALSE(fileExists(file("server_settings.dtc")));

    // A new name with the empty text is kept in memory only.
    EXPECT_TRUE(ok(setOptionValue("y", "")));
    EXPECT_FALSE(fileExists(file("server_settings.dtc")));
    std::string value;
    // The return value is what tells an option with an empty text from one that does not exist;
    // the text is empty in both cases.
    EXPECT_TRUE(getOptionValue("y", value));
}

TEST_F(StoredOptionsTest, DeleteOption) {
    EXPECT_STREQ(deleteOptionValue("never"), "No such option");
    ASSERT_TRUE(ok(setOptionValue("keep", "1")));
    ASSERT_TRUE(ok(setOptionValue("drop", "2")));
    EXPECT_TRUE(ok(deleteOptionValue("drop")));
    // Reading again from the file shows that the deletion was saved and not just made in memory.
    settings.clear();
    db_readSettings();
    EXPECT_EQ(settings, (std::map<std::string, std::string>{{"keep", "1"}}));
}

TEST_F(StoredOptionsTest, FailedSaveKeepsOldFileAndNewValueInMemory) {
    ASSERT_TRUE(ok(setOptionValue("x", "old")));
    const std::string before = readFileText(file("server_settings.dtc"));
    // The new copy cannot be created: the save fails before touching the
    // current file.
    ASSERT_EQ(mkdir(file("server_settings.dtn").c_str(), 0700), 0);
    EXPECT_NE(setOptionValue("x", "new"), nullptr);
    EXPECT_EQ(readFileText(file("server_settings.dtc")), before);
    // The value is stored in memory before the save and is not rolled back, so after a failure
    // memory says "new" while the file still says "old".
    std::string value;
    EXPECT_TRUE(getOptionValue("x", value));
    EXPECT_EQ(value, "new");
}

TEST_F(StoredOptionsTest, UnusableDirectoryIsReportedNotFatal) {
    db_data_dir = const_cast<char*>("/nonexistent-vorda-dir");
    EXPECT_NE(setOptionValue("x", "1"), nullptr);
    EXPECT_NE(db_readSettings(), nullptr);
}

TEST_F(StoredOptionsTest, CompressedFileReadsBack) {
    // Overrides the fixture's plain setting. The first eight bytes then tell the forms apart:
    // "BINDATA " here, "TXTDATA " for plain files.
    token_set_compression(1);
    ASSERT_TRUE(ok(setOptionValue("x", "1")));
    EXPECT_EQ(readFileText(file("server_settings.dtc")).compare(0, 8, "BINDATA "), 0);
    settings.clear();
    EXPECT_TRUE(ok(db_readSettings()));
    EXPECT_EQ(settings, (std::map<std::string, std::string>{{"x", "1"}}));
}

// The data directory is checked at start-up: a missing or unusable one ends
// the server with status 2 before anything is written.
TEST(DataDirectory, UnusableDirectoryEndsTheStart) {
    TempDir scratch("dbbasics-start");
    const std::string notADirectory = scratch.path() + "/plain-file";
    ASSERT_TRUE(writeFileText(notADirectory, "x"));
    const std::string missing = scratch.path() + "/missing";
    // The messages are matched to the letter, line breaks and spacing included, so a change of
    // wording in the server has to be made here too.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"not set", {}, "Server data directory 'SERVERDATA' not set"},
        {"missing", {"-s", missing},
         "Directory '" + missing + "' specified by SERVERDATA does not exist"},
        {"a plain file", {"-s", notADirectory},
         "VORDA is unable to start because it cannot find\nthe directory '" + notADirectory +
             "'\nthatwas specified for SERVERDATA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vordatest::VordadServer server;
        vordatest::ServerOptions options;
        options.passData = false;
        options.extraArgs = c.args;
        // A directory named in the environment of the test run could otherwise stand in for the
        // missing argument, and the "not set" case would not be reached.
        options.removeEnv = {"SERVERDATA", "VORDASERVERDATA"};
        EXPECT_EQ(server.runToExit(options), 2);
        // A search and not a comparison, so other output on stderr does not matter.
        EXPECT_NE(server.stderrText().find(c.message), std::string::npos) << server.stderrText();
    }
}

// ---------------------------------------------------------------------------
// The one-server record.

// A listening loopback socket on a free port, for as long as it lives.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address leaves the port at 0, which asks the system to choose a free one;
        // getsockname then tells which it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The calls run in this order and stop at the first failure. The port then stays 0, which
        // is why the tests check it before use. Nothing ever accepts: the system completes
        // connections to a listening socket by itself.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(fd_, 4) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        // Also closes a socket whose bind or listen failed, since only the descriptor is tested.
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

char kLoopback[] = "127.0.0.1";

std::string today() {
    date d;
    date_today(&d);
    char buffer[1000];
    // The result is copied into a std::string while the local buffer still exists.
    return datetostr(buffer, &d);
}

using ServerRecordTest = DbBasicsTest;

TEST_F(ServerRecordTest, FirstServerTakesTheDatabaseAndOthersAreRefused) {
    const int port = vordatest::freeLoopbackPort();
    EXPECT_TRUE(ok(db_exclusive_attempt(kLoopback, port)));
    EXPECT_TRUE(fileExists(file("servdata.dtc")));
    EXPECT_TRUE(fileExists(file("servdata.lck")));
    const std::string record = readFileText(file("servdata.dtc"));
    EXPECT_NE(record.find(" <ServerHost <127.0.0.1> > \r\n"), std::string::npos) << record;
    EXPECT_NE(record.find(" <ServerPort <" + std::to_string(port) + "> > \r\n"), std::string::npos);
    EXPECT_NE(record.find(" <Date <" + today() + "> > \r\n"), std::string::npos);

    char other[] = "otherhost";
    // The port is the same and nothing listens on it, yet the different host name is enough for a
    // refusal. The text names the holder of the record, not the server that asked.
    const char* refusal = db_exclusive_attempt(other, port);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(std::string(refusal), "Database locked by server " + std::to_string(port) +
                                        "@127.0.0.1 on " + today());

    // Giving up the database removes the record, so the host refused a moment ago can now take it.
    EXPECT_TRUE(ok(db_exclusive_quit()));
    EXPECT_FALSE(fileExists(file("servdata.dtc")));
    EXPECT_TRUE(ok(db_exclusive_attempt(other, port)));
}

// A record is taken over only if its host and port are the caller's own and nothing answers there.
// An answer means the old server is alive; another port is refused even when nothing answers.
TEST_F(ServerRecordTest, StaleRecordRules) {
    Listener live;
    ASSERT_NE(live.port(), 0);
    // Nothing listens on this port, so a record naming it looks like one left by a server that has
    // ended.
    const int deadPort = vordatest::freeLoopbackPort();
    struct Case {
        const char* what;
        int recordPort;
        int myPort;
        bool takenOver;
    } cases[] = {
        {"this host and port, nothing answers", deadPort, deadPort, true},
        {"this host and port, a process answers", live.port(), live.port(), false},
        {"this host, another port, nothing answers", deadPort, deadPort + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No record exists at this point, so the first attempt succeeds even for the port on which
        // the listener answers; whether something answers matters only once there is a record.
        ASSERT_TRUE(ok(db_exclusive_attempt(kLoopback, c.recordPort)));   // the old server
        const char* result = db_exclusive_attempt(kLoopback, c.myPort);
        if (c.takenOver) {
            EXPECT_EQ(result, nullptr);
        } else {
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(std::string(result), "Database locked by server " +
                                               std::to_string(c.recordPort) + "@127.0.0.1 on " +
                                               today());
        }
        // Removes the record whichever way the case went, so that the next one starts without any.
        db_exclusive_quit();
    }
}

TEST_F(ServerRecordTest, RecordWithoutHostAndDateIsRefusedWithUnknown) {
    ASSERT_TRUE(writeFileText(file("servdata.dtc"),
                              tokenFileText("servdata", " <ServerPort <1234> >\n")));
    // The port equals the caller's, but a record without a host is not taken as its own. The
    // fields that are absent appear as "Unknown" in the text.
    const char* refusal = db_exclusive_attempt(kLoopback, 1234);
    ASSERT_NE(refusal, nullptr);
    EXPECT_STREQ(refusal, "Database locked by server 1234@Unknown on Unknown");
}

TEST(AnotherServerRunningAt, AnswersWhetherSomethingListens) {
    Listener live;
    ASSERT_NE(live.port(), 0);
    EXPECT_TRUE(anotherServerRunningAt("127.0.0.1", live.port()));
    // A host name has to work as well as a numeric address.
    EXPECT_TRUE(anotherServerRunningAt("localhost", live.port()));
    EXPECT_FALSE(anotherServerRunningAt("127.0.0.1", vordatest::freeLoopbackPort()));
}

// ---------------------------------------------------------------------------
// The administrator password record.

using PasswordRecordTest = DbBasicsTest;

TEST_F(PasswordRecordTest, NoRecordIsNoPassword) {
    // A nonzero start value shows that the call sets the result to 0 and does not merely leave it
    // alone.
    unsigned valid = 7, legacy = 0;
    // The first argument selects the direction: 1 reads the record into the globals, 0 writes the
    // globals to the record. Finding no file is success, and reading does not create one.
    EXPECT_TRUE(ok(db_password_info(1, &valid, &legacy)));
    EXPECT_EQ(valid, 0u);
    EXPECT_EQ(legacy, 0u);
    EXPECT_EQ(dbpasswdvalid, 0);
    EXPECT_FALSE(fileExists(file("dbdata.dtc")));
}

TEST_F(PasswordRecordTest, BinaryHashAndSeedSurviveExactly) {
    // Zero bytes anywhere, including first, must survive.
    for (int i = 0; i < DB_PASSWORD_HASH_SIZE; ++i) dbasepasswdhash[i] = static_cast<unsigned char>(i * 13);
    // These values run from 255 down to 38 and never reach zero, so a zero is placed by hand in
    // the middle. The hash has one at its start, from 0 * 13.
    for (int i = 0; i < 32; ++i) dbasepasswdseed[i] = static_cast<unsigned char>(255 - i * 7);
    dbasepasswdseed[5] = 0;
    // Copies for the comparison, because the globals are overwritten before the read.
    unsigned char hash[DB_PASSWORD_HASH_SIZE], seed[32];
    memcpy(hash, dbasepasswdhash, sizeof hash);
    memcpy(seed, dbasepasswdseed, sizeof seed);

    unsigned valid = 0;
    ASSERT_TRUE(ok(db_password_info(0, &valid, nullptr)));
    EXPECT_EQ(valid, 1u);
    EXPECT_EQ(dbpasswdvalid, 1);
    EXPECT_TRUE(fileExists(file("dbdata.lck")));

    // With a filler that is neither zero nor the old content, any byte the read fails to set shows
    // up as a difference.
    memset(dbasepasswdhash, 0xAA, sizeof dbasepasswdhash);
    memset(dbasepasswdseed, 0xAA, sizeof dbasepasswdseed);
    unsigned legacy = 0;
    valid = 0;
    ASSERT_TRUE(ok(db_password_info(1, &valid, &legacy)));
    EXPECT_EQ(valid, 1u);
    EXPECT_EQ(legacy, 0u);
    EXPECT_EQ(memcmp(dbasepasswdhash, hash, sizeof hash), 0);
    EXPECT_EQ(memcmp(dbasepasswdseed, seed, sizeof seed), 0);
}

TEST_F(PasswordRecordTest, OldestFormIsReportedAndNothingAfterItIsRead) {
    ASSERT_TRUE(writeFileText(file("dbdata.dtc"),
                              tokenFileText("dbdata", "<AdmPass <secret> >\n<AdmPassHash <abc> >\n")));
    // The file also holds a hash after the oldest form, but reading stops at that form. SetUp
    // zeroed the hash, so the 0 expected in its first byte shows that "abc" was never taken over.
    unsigned valid = 0, legacy = 0;
    EXPECT_TRUE(ok(db_password_info(1, &valid, &legacy)));
    EXPECT_EQ(legacy, 1u);
    EXPECT_EQ(valid, 1u);
    EXPECT_EQ(dbpasswdvalid, 1);
    EXPECT_EQ(dbresetpsswd, 1);
    EXPECT_EQ(dbasepasswdhash[0], 0);

    // Writing a hashed password replaces the oldest form.
    dbasepasswdhash[0] = 9;
    // Both result pointers may be null. Writing also clears the reset flag that the read had
    // raised.
    ASSERT_TRUE(ok(db_password_info(0, nullptr, nullptr)));
    EXPECT_EQ(dbresetpsswd, 0);
    legacy = 0;
    ASSERT_TRUE(ok(db_password_info(1, &valid, &legacy)));
    EXPECT_EQ(legacy, 0u);
    EXPECT_EQ(dbasepasswdhash[0], 9);
}

TEST_F(PasswordRecordTest, OlderEncryptedFormAndRawHashAreReadAndReplacedByAWrite) {
    std::string body;
    // Each entry keeps only its low byte: 259 is 256 + 3 and gives 3. The entries from 272 on find
    // no room and must be dropped, not written past the area.
    for (int i = 0; i < 20; ++i)   // more bytes than the 16-byte area holds
        body += "<AdmPassNewCrypt <" + std::to_string(256 + i) + "> >\n";
    body += "<AdmPassHash <raw> >\n<AdmPassSeed <salt> >\n";
    ASSERT_TRUE(writeFileText(file("dbdata.dtc"), tokenFileText("dbdata", body)));
    unsigned valid = 0;
    ASSERT_TRUE(ok(db_password_info(1, &valid, nullptr)));
    EXPECT_EQ(valid, 1u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(dbasepasswd[i], i) << i;   // lowest byte of each
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dbasepasswdhash)), "raw");
    // Comparing eight bytes also checks that zeros follow the four letters.
    EXPECT_EQ(memcmp(dbasepasswdseed, "salt\0\0\0\0", 8), 0);

    // The write keeps the hash and seed but leaves out the older encrypted entries.
    ASSERT_TRUE(ok(db_password_info(0, nullptr, nullptr)));
    const std::string record = readFileText(file("dbdata.dtc"));
    EXPECT_EQ(record.find("AdmPassNewCrypt"), std::string::npos) << record;
    EXPECT_NE(record.find("AdmPassHash"), std::string::npos);
    EXPECT_NE(record.find("AdmPassSeed"), std::string::npos);

    ASSERT_TRUE(ok(db_password_info(1, &valid, nullptr)));
    // The area held 0 to 15 after the first read, so zeros here mean the older form does not
    // linger in memory once its entries are gone.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(dbasepasswd[i], 0) << i;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dbasepasswdhash)), "raw");
}

TEST_F(PasswordRecordTest, FailedWriteLeavesTheOldRecord) {
    dbasepasswdhash[0] = 1;
    ASSERT_TRUE(ok(db_password_info(0, nullptr, nullptr)));
    const std::string before = readFileText(file("dbdata.dtc"));
    // A directory in place of the new copy makes the write fail before the current record is
    // touched.
    ASSERT_EQ(mkdir(file("dbdata.dtn").c_str(), 0700), 0);
    dbasepasswdhash[0] = 2;
    // Starts at neither 0 nor 1, so the 0 expected below must have been set by the failing call.
    unsigned valid = 5;
    EXPECT_NE(db_password_info(0, &valid, nullptr), nullptr);
    EXPECT_EQ(valid, 0u);
    EXPECT_EQ(readFileText(file("dbdata.dtc")), before);
}

}  // namespace
