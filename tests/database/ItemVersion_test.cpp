// ItemVersion: the stamp file of a directory, created, incremented, saved,
// read back, and the failures of loading and saving.
#include "database/ItemVersion.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "database/TokenReader.h"
#include "database/TokenWriter.h"
#include "database/dbbasics.h"
#include "database/tokens.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "tests/support/vordad_fixture.h"

namespace {

// Exercises the version stamp of a directory, a timestamp and a hexadecimal sequence kept in
// version9.ver. The constructor loads an existing file, an increment raises the sequence and takes
// the current time, and save writes both; the tests read the result back with a TokenReader or a
// second ItemVersion. Later tests damage the tokens, block the save or kill the process that
// saves. The data directory and the compression switch are global, so TearDown restores the one
// and turns the other on again.
class ItemVersionTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved = VordadProtocol::db_data_dir;
        // The buffer belongs to dir and must not be freed through this pointer; TearDown puts the
        // old pointer back before dir is destroyed.
        VordadProtocol::db_data_dir = const_cast<char*>(dir.path().c_str());
        ASSERT_EQ(nullptr, sys_unix_create_directory((dir.path() + "/proj").c_str()));
    }
    void TearDown() override {
        VordadProtocol::db_data_dir = saved;
        token_set_compression(1);
    }
    std::string stampFile() const { return dir.path() + "/proj/version9.ver"; }

    vordatest::TempDir dir{"version"};
    char* saved = nullptr;
};

TEST_F(ItemVersionTest, FreshDirectoryStartsAtOneAndSavesTwoAfterAnIncrement) {
    ItemVersion stamp("/proj");
    EXPECT_EQ(stampFile(), stamp.getPath());
    EXPECT_EQ("00000001", stamp.getBase16());
    EXPECT_EQ(0, stamp.getTimestamp());

    time_t before = time(nullptr);
    // The postfix form returns the stamp as it was, still with timestamp 0; only stamp itself
    // moves to 2 and takes the time.
    ItemVersion old = stamp++;
    EXPECT_EQ("00000001", old.getBase16());
    EXPECT_EQ(0, old.getTimestamp());
    EXPECT_EQ(nullptr, stamp.save());

    // Compressed by default; read back through a file reader.
    EXPECT_EQ("BINDATA ", vordatest::readFileText(stampFile()).substr(0, 8));
    {
        TokenReader reader(stampFile().c_str(), true);
        ASSERT_EQ(nullptr, reader.getErrorStatus());
        int when = reader.expectInteger("ServerTimeStamp");
        EXPECT_EQ(stamp.getTimestamp(), when);
        // Five seconds of slack keep a small backward step of the clock from failing the test.
        EXPECT_GE(when, before - 5);
        EXPECT_EQ("00000002", reader.expectString("Sequence"));
    }
    ItemVersion again("/proj");
    EXPECT_EQ("00000002", again.getBase16());
    EXPECT_EQ(stamp.getTimestamp(), again.getTimestamp());
}

TEST_F(ItemVersionTest, PlainStampFileHoldsTwoLines) {
    token_set_compression(0);
    ItemVersion stamp("/proj");
    ++stamp;
    ASSERT_EQ(nullptr, stamp.save());
    std::string text = vordatest::readFileText(stampFile());
    ASSERT_EQ(0u, text.find("TXTDATA Version:9, Build:"));
    EXPECT_NE(std::string::npos, text.find(" " + stampFile() + " "));
    // The header line varies with build, path and date, so only the body after the first line
    // break is compared exactly.
    std::string body = text.substr(text.find('\n') + 1);
    EXPECT_EQ("<ServerTimeStamp <" + std::to_string(stamp.getTimestamp()) +
                  "> > \r\n<Sequence <00000002> > \r\n",
              body);
}

TEST_F(ItemVersionTest, LargeSequenceKeepsItsHighWord) {
    {
        // The writer lives in its own block so that the file is finished before the constructor
        // below reads it.
        TokenWriter writer(stampFile().c_str(), true);
        writer.writeIntegerLn("ServerTimeStamp", 77);
        writer.writeStringLn("Sequence", "1ffffffff");
    }
    ItemVersion stamp("/proj");
    // The text 1ffffffff splits into high word 1 and low word ffffffff; one more step carries into
    // the high word and gives 200000000.
    EXPECT_EQ(1u, stamp.MSInteger());
    ++stamp;
    EXPECT_EQ("200000000", stamp.getBase16());
}

TEST_F(ItemVersionTest, MalformedStampFilesKeepTheDefaultsOrWhatWasRead) {
    // Loading stops at the first bad part and keeps what it has taken by then. A wrong first token
    // leaves the timestamp at 0, a missing sequence comes after timestamp 5 was stored, and the
    // sequence stays at 1 in each row.
    struct Case {
        const char* name;
        void (*write)(TokenWriter&);
        const char* error;
        int timestamp;
    } cases[] = {
        {"other first token", [](TokenWriter& w) { w.writeIntegerLn("Other", 5); },
         "No timestamp part found in ItemVersion", 0},
        {"no sequence", [](TokenWriter& w) { w.writeIntegerLn("ServerTimeStamp", 5); },
         "No version part found in ItemVersion", 5},
        {"bad sequence",
         [](TokenWriter& w) {
             w.writeIntegerLn("ServerTimeStamp", 6);
             w.writeStringLn("Sequence", "xyz");
         },
         "Unable to set LUI from token stream", 6},
        {"sequence not a string",
         [](TokenWriter& w) {
             w.writeIntegerLn("ServerTimeStamp", 7);
             w.write("Sequence");
             // A nested token stands where the string value belongs, so the name is found but the
             // string cannot be read.
             w.write("Nested");
         },
         "Failed to read string", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        {
            TokenWriter writer(text, nullptr);
            c.write(writer);
        }
        // A null directory gives a stamp bound to no file, so the tokens in memory are its only
        // source.
        ItemVersion stamp(nullptr);
        TokenReader reader(text, nullptr);
        testing::internal::CaptureStderr();
        const char* err = stamp.load(reader);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(nullptr, err);
        EXPECT_STREQ(c.error, err);
        Str_Delete_Ex(nullptr, err);
        EXPECT_EQ("00000001", stamp.getBase16());
        EXPECT_EQ(c.timestamp, stamp.getTimestamp());
    }
}

TEST_F(ItemVersionTest, SaveFailuresAreReported) {
    ItemVersion unbound(nullptr);
    testing::internal::CaptureStderr();
    const char* err = unbound.save();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_STREQ("null directory name", err);
    EXPECT_NE(std::string::npos, log.find("Internal error: attempting to save to unbound directory"));

    ItemVersion missing("/no/such/dir");
    EXPECT_NE(nullptr, missing.save());

    // A write that fails when the stream is finished is not a success.
    ItemVersion stamp("/proj");
    EXPECT_NE(nullptr, stamp.save("/dev/full"));
}

// The stamp in the file, loaded through a file reader; an error text when
// the file does not hold a whole stamp.
std::string loadStamp(const std::string& path, ItemVersion& stamp) {
    TokenReader reader(path.c_str(), true);
    // The text is copied into the returned string before the reader is destroyed.
    if (reader.getErrorStatus() != nullptr) return reader.getErrorStatus();
    testing::internal::CaptureStderr();
    const char* err = stamp.load(reader);
    testing::internal::GetCapturedStderr();
    std::string text = err ? err : "";
    Str_Delete_Ex(nullptr, err);
    return text;
}

// A save replaces the stamp file whole and leaves no new copy behind; one
// that cannot write its new copy fails and leaves the old stamp as it was.
TEST_F(ItemVersionTest, SaveReplacesTheStampWholeOrNotAtAll) {
    ItemVersion stamp("/proj");
    ++stamp;
    ASSERT_EQ(nullptr, stamp.save());
    EXPECT_FALSE(vordatest::fileExists(stampFile() + "n"));

    // A directory under the name of the new copy keeps the save from writing it. The stamp in
    // memory is already at 3, but the file must still read 2.
    ASSERT_EQ(nullptr, sys_unix_create_directory((stampFile() + "n").c_str()));
    ++stamp;
    const char* err = stamp.save();
    EXPECT_NE(nullptr, err);
    Str_Delete_Ex(nullptr, err);
    ItemVersion kept(nullptr);
    EXPECT_EQ("", loadStamp(stampFile(), kept));
    EXPECT_EQ("00000002", kept.getBase16());
}

// A process killed at any moment of its saves leaves a stamp file that
// holds a whole stamp, and the sequence never goes back.
TEST_F(ItemVersionTest, KilledSaveNeverLeavesATornStamp) {
    // The file holds sequence 1 before the first child starts, which matches the starting value of
    // last.
    ItemVersion first("/proj");
    ASSERT_EQ(nullptr, first.save());
    // The fixed seed repeats the same delays in each run.
    unsigned seed = 12345;
    LongUnsignedInteger last(1u);
    for (int round = 0; round < 40; ++round) {
        int ready[2];
        ASSERT_EQ(0, pipe(ready));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            // The child saves without pause until it is killed. It reports once, after its first
            // complete save, so the kill falls into a later save or between two of them.
            for (bool told = false;;) {
                ItemVersion stamp("/proj");
                ++stamp;
                const char* e = stamp.save();
                // Leaving with _exit skips the exit handlers and stream buffers the child
                // inherited from the test process.
                if (e != nullptr) _exit(3);
                if (!told && write(ready[1], "r", 1) == 1) told = true;
            }
        }
        // The parent has to give up its own write end; otherwise a child that died early would not
        // show as a hang-up, and poll would wait its full 10 seconds.
        close(ready[1]);
        struct pollfd entry = {ready[0], POLLIN, 0};
        ASSERT_EQ(1, poll(&entry, 1, 10000)) << "the saving process did not start";
        // A linear congruential step in wrapping unsigned arithmetic; its upper bits modulo 3000
        // give a delay below 3 milliseconds, so the kills land at scattered points of a save.
        seed = seed * 1103515245u + 12345u;
        usleep((seed >> 16) % 3000);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        close(ready[0]);
        // The child must have died by the signal; an exit with status 3 would mean that one of its
        // saves failed.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process failed on its own, status " << status;
        ItemVersion now(nullptr);
        ASSERT_EQ("", loadStamp(stampFile(), now)) << "round " << round;
        EXPECT_GE(now, last) << "round " << round;
        last = now;
    }
}

}  // namespace
