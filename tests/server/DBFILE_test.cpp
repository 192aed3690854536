// Database file operations in-process: query handles, seeking, path
// operations under cache policies, locks by path, comparisons and the
// client path rule.
#include <sys/stat.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "database/Command.h"
#include "database/Query.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "server/DBFILE.h"
#include "server/lockable.h"
#include "server/vordad.h"
#include "tests/support/vordad_fixture.h"

using namespace VordadProtocol;
using vordatest::fileExists;
using vordatest::readFileText;
using vordatest::writeFileText;

namespace {

using Handle = VordadProtocol::DBFILE;

// Exercises DBFILE handles and the file functions around them directly, without a server. Query
// handles are tested with a stub command that notes its own destruction, while the file tests
// share a fixture that builds paths inside a temporary directory. The functions that return a text
// give null for success and an error text for failure, so a comparison with nullptr expects
// success and EXPECT_STREQ names the expected refusal. A handle opened in a test is closed there
// with db_fclose, which also deletes it.
class Noted : public relationaldb::Command {
public:
    explicit Noted(bool* destroyed) : destroyed_(destroyed) {}
    ~Noted() override { *destroyed_ = true; }
    Message executeSql(relationaldb::Query& query) override {
        // The test reads this text back through fillBuffer, which shows that the command ran and
        // that its result reached the caller's buffer.
        query.resultText() = "result";
        return Message();
    }

private:
    // Points to a flag of the test, which must outlive the command because the destructor writes
    // through it.
    bool* destroyed_;
};

TEST(QueryHandles, AreNumberedBelowEveryDescriptorAndOwnTheirCommand) {
    bool firstGone = false, secondGone = false;
    Handle* first = new Handle(new Noted(&firstGone));
    Handle* second = new Handle(new Noted(&secondGone));
    // File descriptors are never negative, so numbers counted up from INT_MIN cannot meet the
    // number of an open file.
    EXPECT_EQ(first->getHandle(), INT_MIN);
    EXPECT_EQ(second->getHandle(), INT_MIN + 1);
    EXPECT_EQ(first->flags, 0x83);
    EXPECT_TRUE(db_fisquery(first));
    EXPECT_TRUE(db_fisread(first));
    EXPECT_TRUE(first->getFilePath().empty());
    char buffer[16];
    int count = 0;
    EXPECT_TRUE(first->query->fillBuffer(sizeof buffer, buffer, &count).isSuccessMessage());
    // The string is built from the returned count, 6 here, and not from a terminating zero.
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "result");
    EXPECT_EQ(db_fclose(first), nullptr);
    // The test never deletes its commands: the flag turns true inside db_fclose because the handle
    // owns the command it was given.
    EXPECT_TRUE(firstGone);
    EXPECT_EQ(db_fclose(second), nullptr);
    EXPECT_TRUE(secondGone);
}

class FileOperations : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return dir.path() + "/" + name; }
    // Google Test makes a new fixture object for each test, so the directory starts empty and
    // names may be used again in another test.
    vordatest::TempDir dir{"vorda-dbfile"};
};

TEST_F(FileOperations, SeekingRewindsAReadHandlePastItsEnd) {
    ASSERT_TRUE(writeFileText(at("seek"), "0123456789"));
    Handle* h = nullptr;
    ASSERT_EQ(db_sys_file_open(at("seek").c_str(), SReadBinary, &h), nullptr);
    h->flags |= Handle::FlagStreamed;   // stays open at its end
    char buffer[32];
    int count = 0;
    ASSERT_EQ(db_fread(h, sizeof buffer, buffer, &count), nullptr);
    // The buffer has room for 32 bytes, so one read takes all 10 and meets the end of the file.
    EXPECT_EQ(count, 10);
    EXPECT_TRUE(db_feof(h));
    // The offset counts from the start of the file: 4 leaves the six bytes "456789". The seek must
    // also clear the end mark, or the next read would find nothing.
    EXPECT_EQ(db_fseek(h, 4), nullptr);
    EXPECT_FALSE(db_feof(h));
    ASSERT_EQ(db_fread(h, sizeof buffer, buffer, &count), nullptr);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(count)), "456789");
    EXPECT_STREQ(db_fseek(h, -1), "database error");
    EXPECT_EQ(db_fclose(h), nullptr);

    Handle* w = nullptr;
    ASSERT_EQ(db_sys_file_open(at("out").c_str(), SWriteBinary, &w), nullptr);
    // A write handle refuses every seek tried here, even one to 0 where it already stands, and it
    // counts as being at its end from the start.
    EXPECT_STREQ(db_fseek(w, 0), "database error");
    EXPECT_TRUE(db_feof(w));
    EXPECT_EQ(db_fclose(w), nullptr);
}

TEST_F(FileOperations, DeleteUnderAPolicyTakesItsCopies) {
    ASSERT_TRUE(writeFileText(at("p0"), "x"));
    EXPECT_EQ(db_fcdelete(at("p0").c_str(), 0), nullptr);
    EXPECT_FALSE(fileExists(at("p0")));

    // Under policy 1 only the copy with the suffix "c" is deleted, so p1b must survive; policy 2
    // takes the "b" copy as well. The plain names p1 to p3 never exist on disk.
    for (const char* name : {"p1c", "p1b", "p2c", "p2b", "p3c"}) ASSERT_TRUE(writeFileText(at(name), "x"));
    EXPECT_EQ(db_fcdelete(at("p1").c_str(), 1), nullptr);
    EXPECT_FALSE(fileExists(at("p1c")));
    EXPECT_TRUE(fileExists(at("p1b")));
    EXPECT_EQ(db_fcdelete(at("p2").c_str(), 2), nullptr);
    EXPECT_FALSE(fileExists(at("p2c")));
    EXPECT_FALSE(fileExists(at("p2b")));
    // No backup to delete is no failure.
    EXPECT_EQ(db_fcdelete(at("p3").c_str(), 2), nullptr);
    EXPECT_FALSE(fileExists(at("p3c")));
    const char* missing = db_fcdelete(at("p4").c_str(), 2);
    EXPECT_NE(missing, nullptr);
    // The text returned for a missing file is released by the caller.
    Str_Delete_Ex(nullptr, missing);
}

TEST_F(FileOperations, PathOperationsRefuseBadPaths) {
    // The tab is a control character, and one of them anywhere makes the whole path invalid.
    const std::string bad = at("a\tb");
    EXPECT_STREQ(db_frename(bad.c_str(), at("x").c_str()), "Invalid path");
    EXPECT_STREQ(db_fcdelete(bad.c_str(), 0), "Invalid path");
    EXPECT_STREQ(VordadProtocol::db_fmkdir(".."), "Invalid path");
    EXPECT_STREQ(db_fcopy_dir_contents(bad.c_str(), at("y").c_str()), "Invalid path");
    EXPECT_STREQ(db_fcopy_dir_contents("", at("y").c_str()), "null directory name");
    Process p(nullptr);
    // The same rule guards lock names: the name is refused before any claim is made.
    EXPECT_STREQ(db_flock_proc("lock\x01", 1, &p), "Invalid path");
}

TEST_F(FileOperations, RenameAndMakeDirectory) {
    ASSERT_TRUE(writeFileText(at("from"), "moved"));
    EXPECT_EQ(db_frename(at("from").c_str(), at("to").c_str()), nullptr);
    EXPECT_EQ(readFileText(at("to")), "moved");
    EXPECT_EQ(VordadProtocol::db_fmkdir(at("made").c_str()), nullptr);
    EXPECT_TRUE(is_unix_directory(at("made").c_str()));
}

TEST_F(FileOperations, CopyingADirectoryCopiesItsTree) {
    ASSERT_EQ(mkdir(at("src").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("src/sub").c_str(), 0700), 0);
    ASSERT_TRUE(writeFileText(at("src/a"), "a"));
    ASSERT_TRUE(writeFileText(at("src/sub/b"), "b"));
    // The link leads out of the tree. The test only requires that its presence does not make the
    // copy fail, and expects nothing about a link in the target.
    ASSERT_EQ(symlink("/etc/hostname", at("src/link").c_str()), 0);
    // The target does not exist yet, so the copy has to create both dst and dst/sub.
    EXPECT_EQ(db_fcopy_dir_contents(at("src").c_str(), at("dst").c_str()), nullptr);
    EXPECT_EQ(readFileText(at("dst/a")), "a");
    EXPECT_EQ(readFileText(at("dst/sub/b")), "b");
    // A file is copied as a file.
    EXPECT_EQ(db_fcopy_dir_contents(at("src/a").c_str(), at("single").c_str()), nullptr);
    EXPECT_EQ(readFileText(at("single")), "a");
}

TEST_F(FileOperations, ComparingFiles) {
    // The sizes pick the cases: k1 and k3 agree in their first 1000 bytes and differ only in
    // length, while k4 and k5 are both 2001 bytes long and differ in the last one, so neither a
    // prefix nor the size is enough to call files equal.
    const std::string block(1000, 'k');
    ASSERT_TRUE(writeFileText(at("e1"), ""));
    ASSERT_TRUE(writeFileText(at("e2"), ""));
    ASSERT_TRUE(writeFileText(at("k1"), block));
    ASSERT_TRUE(writeFileText(at("k2"), block));
    ASSERT_TRUE(writeFileText(at("k3"), block + "k"));
    ASSERT_TRUE(writeFileText(at("k4"), block + block + "x"));
    ASSERT_TRUE(writeFileText(at("k5"), block + block + "y"));
    EXPECT_TRUE(db_check_files_are_identical(at("e1").c_str(), at("e2").c_str()));
    EXPECT_TRUE(db_check_files_are_identical(at("k1").c_str(), at("k2").c_str()));
    EXPECT_FALSE(db_check_files_are_identical(at("k1").c_str(), at("k3").c_str()));
    EXPECT_FALSE(db_check_files_are_identical(at("k4").c_str(), at("k5").c_str()));
    // A file that cannot be opened makes the answer false, whichever side it is on.
    EXPECT_FALSE(db_check_files_are_identical(at("k1").c_str(), at("none").c_str()));
    EXPECT_FALSE(db_check_files_are_identical(at("none").c_str(), at("k1").c_str()));
}

TEST_F(FileOperations, LocksByPathNest) {
    Process p(nullptr), q(nullptr);
    EXPECT_EQ(db_flock_proc("/by/path", 1, &p), nullptr);
    EXPECT_EQ(db_flock_proc("/by/path", 1, &p), nullptr);
    EXPECT_EQ(heldLock(&p, "/by/path")->useCount, 2);
    // Null means only that the claim was accepted. That q has to wait shows in its state, not in
    // the returned text.
    EXPECT_EQ(db_flock_proc("/by/path", 0, &q), nullptr);
    EXPECT_EQ(q.state, PROC_WAIT_LOCK);
    EXPECT_EQ(db_funlock_proc("/by/path", 1, &p), nullptr);
    EXPECT_EQ(q.state, PROC_WAIT_LOCK);
    // The two claims of p need two releases; the first takes the count from 2 to 1 and q goes on
    // waiting.
    EXPECT_EQ(db_funlock_proc("/by/path", 1, &p), nullptr);
    EXPECT_EQ(q.state, PROC_RUNNING);
    EXPECT_STREQ(db_funlock_proc("/by/path", 1, &p), "There are no locks to remove");
    // Still has the claim granted above. The lock table is shared by the process, so the claim and
    // the table are cleared before p and q go out of scope.
    serv_abandonAllLocks(&q);
    serv_disposeLockList();
}

TEST(PathRules, ClientPaths) {
    // An empty path passes; others need a leading slash or backslash. Two dots are refused only as
    // a whole component between separators of either kind, so "/..a" passes and "/..\\b" does not.
    // Control characters and 0x7f are refused, bytes above them are not.
    const char* accepted[] = {"", "/conf/x", "/a..b/c", "\\conf\\x", "/..a", "/a/..b", "/x\xc3\xa9"};
    const char* refused[] = {"/a/../b", "/..", "conf/x", "\\..\\x", "/a/..", "..", "/a\tb", "/a\x7f",
                             "x", "/..\\b"};
    for (const char* path : accepted) EXPECT_TRUE(validateClientPath(path)) << path;
    for (const char* path : refused) EXPECT_FALSE(validateClientPath(path)) << path;
    EXPECT_FALSE(validateClientPath(nullptr));
}

TEST(PathRules, ReplaceStrSearchesFromTheStartAfterEachReplacement) {
    std::string text = "a*b*c";
    // The replacement contains the text searched for, yet each star is replaced once; matching the
    // inserted star again would never end.
    replaceStr(text, "*", ".*");
    EXPECT_EQ(text, "a.*b.*c");
    text = "aaab";
    // Each replacement creates a new match to its left: "aaab" becomes "aab", then "ab", then "b".
    replaceStr(text, "ab", "b");
    EXPECT_EQ(text, "b");
    text = "same";
    // An empty search text would match everywhere, so it must leave the string as it is.
    replaceStr(text, "", "x");
    EXPECT_EQ(text, "same");
}

}  // namespace
