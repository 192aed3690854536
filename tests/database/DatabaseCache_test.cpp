// Transaction caches in-process: levels, commit, abandon, version stamps,
// failed commits and the scoped DatabaseCache, over a temporary data
// directory and connection records without a stream.
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "database/DatabaseCache.h"
#include "database/ItemVersion.h"
#include "database/dbbasics.h"
#include "database/dbfile.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "server/lockable.h"
#include "server/serverfile.h"
#include "server/vordad.h"
#include "tests/support/vordad_fixture.h"

using namespace VordadProtocol;
using vordatest::fileExists;
using vordatest::readFileText;
using vordatest::writeFileText;

namespace {

// Drives the transaction cache of a connection. Writing a file leaves its new copy on disk, the
// name with n appended, and an entry on the top level of p.cacheStack; db_close_cache_ turns that
// copy into the current one, ending in c, and db_abandon_cache_ deletes it. The fixture points the
// global db_data_dir at a temporary directory and holds two connections, p with the caches and
// other to compete for locks. TearDown clears caches and locks while db_data_dir still names that
// directory, then restores the old pointer.
class TransactionCache : public ::testing::Test {
protected:
    void SetUp() override {
        saved = db_data_dir;
        // A heap copy is needed because TearDown frees this pointer with Str_Delete_Ex.
        db_data_dir = Str_Save_Ex(nullptr, dir.path().c_str());
    }
    void TearDown() override {
        db_clear_cache_(&p);
        serv_abandonAllLocks(&p);
        serv_abandonAllLocks(&other);
        serv_disposeLockList();
        Str_Delete_Ex(nullptr, db_data_dir);
        db_data_dir = saved;
    }

    std::string disk(const std::string& clientPath) const { return dir.path() + clientPath; }

    // Writes a file's new copy as File Open does under a policy.
    void writeNew(const std::string& clientPath, const std::string& content, int policy = 1) {
        VordadProtocol::DBFILE* h = nullptr;
        // The open takes the full disk path, while locks and error texts use the path below the
        // data directory. A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_EQ(db_fcopen_proc(disk(clientPath).c_str(), SWriteBinary, &h, &p, policy), nullptr);
        int written = 0;
        ASSERT_EQ(db_fwrite(h, static_cast<int>(content.size()), content.data(), &written), nullptr);
        ASSERT_EQ(db_fclose(h), nullptr);
    }

    // Counts the linked entries of the top level only; an empty stack gives 0.
    int entriesOnTop() const {
        int n = 0;
        for (const cache_entry* e = p.cacheStack ? p.cacheStack->entries : nullptr; e; e = e->next) ++n;
        return n;
    }

    // A new ItemVersion loads the stamp from disk; a directory without a stamp file gives
    // 00000001.
    std::string stampOf(const char* directory) const {
        ItemVersion stamp(directory);
        return stamp.getBase16();
    }

    vordatest::TempDir dir{"vorda-cache"};
    char* saved = nullptr;
    Process p{nullptr};
    Process other{nullptr};
};

TEST_F(TransactionCache, ACommitRollsEachNewCopyInAndEmptiesTheLevel) {
    ASSERT_TRUE(writeFileText(disk("/ac"), "old a"));
    writeNew("/a", "new a");
    writeNew("/b", "new b");
    EXPECT_EQ(entriesOnTop(), 2);
    // Until the commit the current copy keeps its old content, although the new copy is complete
    // on disk.
    EXPECT_EQ(readFileText(disk("/ac")), "old a");

    EXPECT_EQ(db_close_cache_(&p, false), nullptr);
    EXPECT_EQ(readFileText(disk("/ac")), "new a");
    EXPECT_EQ(readFileText(disk("/bc")), "new b");
    EXPECT_FALSE(fileExists(disk("/an")));
    EXPECT_EQ(entriesOnTop(), 0);
    EXPECT_TRUE(p.heldLocks.empty());
    const std::string stamp = stampOf("");
    // A missing stamp counts as 1, and two files in one commit raise it by one step, so the result
    // is 2 and not 3.
    EXPECT_EQ(stamp, "00000002");
    // Nothing left: the second commit renames nothing and raises nothing.
    EXPECT_EQ(db_close_cache_(&p, false), nullptr);
    EXPECT_EQ(stampOf(""), stamp);
}

TEST_F(TransactionCache, ACommitWaitsForAnotherConnectionsLock) {
    writeNew("/locked", "committed later");
    bool acquired = false;
    ASSERT_EQ(serv_addLock(&other, "/locked", LOCK_SHARED, acquired), nullptr);
    ASSERT_TRUE(acquired);
    // Null comes back although nothing was committed. The wait shows only in p.state, so a caller
    // has to look at the state before taking null for a finished commit.
    EXPECT_EQ(db_close_cache_(&p, false), nullptr);
    EXPECT_EQ(p.state, PROC_WAIT_LOCK);
    EXPECT_FALSE(fileExists(disk("/lockedc")));
    EXPECT_EQ(entriesOnTop(), 1);

    // Releasing the lock sets p running again but commits nothing; the commit has to be called a
    // second time, and the entry kept on the level makes that possible.
    serv_removeLock(&other, "/locked", LOCK_SHARED, 1);
    EXPECT_EQ(p.state, PROC_RUNNING);
    EXPECT_EQ(db_close_cache_(&p, false), nullptr);
    EXPECT_EQ(readFileText(disk("/lockedc")), "committed later");
    EXPECT_TRUE(p.heldLocks.empty());
}

// Under policy 2 the former c copy becomes the b copy, so the backup is one commit behind: after
// the third write c holds third and b holds second.
TEST_F(TransactionCache, PolicyTwoKeepsTheOldCurrentCopyAsTheBackup) {
    ASSERT_TRUE(writeFileText(disk("/kc"), "first"));
    writeNew("/k", "second", 2);
    EXPECT_EQ(db_close_cache_(&p, false), nullptr);
    EXPECT_EQ(readFileText(disk("/kc")), "second");
    EXPECT_EQ(readFileText(disk("/kb")), "first");
    // An older backup is replaced.
    writeNew("/k", "third", 2);
    EXPECT_EQ(db_close_cache_(&p, false), nullptr);
    EXPECT_EQ(readFileText(disk("/kc")), "third");
    EXPECT_EQ(readFileText(disk("/kb")), "second");
    // A file without a current copy gets no backup, only a warning.
    writeNew("/fresh", "only", 2);
    // The missing backup does not fail the commit, which still returns null.
    EXPECT_EQ(db_close_cache_(&p, false), nullptr);
    EXPECT_EQ(readFileText(disk("/freshc")), "only");
    EXPECT_FALSE(fileExists(disk("/freshb")));
}

TEST_F(TransactionCache, VersionStampsRiseOncePerChangedDirectory) {
    // Files in current.ver and views count for the directory above them, so the first two rows
    // raise /m1 together, by one step. Lock files, session files, absno.dt and version.dt raise
    // nothing. The name sx234567.dt has a letter where a session file has a digit, so it is
    // ordinary and alone raises /m3.
    struct Case {
        const char* file;
        const char* stampDir;   // null: no stamp changes
    } cases[] = {
        {"/m1/current.ver/a.dt", "/m1"}, {"/m1/b.dt", "/m1"},       {"/m2/views/v.dt", "/m2"},
        {"/m3/lock.dt", nullptr},        {"/m3/treedatalock.dt", nullptr},
        {"/m3/absno.dt", nullptr},       {"/m3/version.dt", nullptr}, {"/m3/s1234567.dt", nullptr},
        {"/m3/sess.dt", nullptr},        {"/m3/l1234567.dt", nullptr}, {"/m3/sx234567.dt", "/m3"},
    };
    // Parents stand before their children because mkdir creates one level at a time.
    for (const char* d : {"/m1", "/m1/current.ver", "/m2", "/m2/views", "/m3"})
        ASSERT_EQ(mkdir(disk(d).c_str(), 0700), 0);
    for (const Case& k : cases) writeNew(k.file, k.file);
    EXPECT_EQ(db_close_cache_(&p, false), nullptr);
    EXPECT_EQ(stampOf("/m1"), "00000002");
    EXPECT_EQ(stampOf("/m2"), "00000002");
    EXPECT_EQ(stampOf("/m3"), "00000002");   // by the one ordinary file only
    EXPECT_FALSE(fileExists(disk("/m1/current.ver/version9.ver")));
    EXPECT_FALSE(fileExists(disk("/m2/views/version9.ver")));
    // Files that raise no stamp are committed like the others.
    for (const Case& k : cases) EXPECT_EQ(readFileText(disk(std::string(k.file) + "c")), k.file);

    // A level of excluded files only changes no stamp at all.
    writeNew("/m3/lock.dt", "again");
    EXPECT_EQ(db_close_cache_(&p, false), nullptr);
    EXPECT_EQ(stampOf("/m3"), "00000002");
}

TEST_F(TransactionCache, AFileThatCannotBeRolledInIsNamedAndItsNewCopyKept) {
    // A plain file cannot be renamed over a directory, and the file inside keeps a simple rmdir
    // from clearing the way.
    ASSERT_EQ(mkdir(disk("/stuckc").c_str(), 0700), 0);
    ASSERT_TRUE(writeFileText(disk("/stuckc/inside"), "x"));
    writeNew("/stuck", "keep me");
    writeNew("/fine", "fine");
    // One failed file does not stop the commit: /fine is still rolled in, and the locks and the
    // entries go for both. The new copy of /stuck stays on disk, but the cache no longer knows it.
    char* failure = db_close_cache_(&p, false);
    ASSERT_NE(failure, nullptr);
    EXPECT_NE(std::string(failure).find("Cache commit failed for /stuck:"), std::string::npos) << failure;
    Str_Delete_Ex(nullptr, failure);
    EXPECT_EQ(readFileText(disk("/stuckn")), "keep me");
    EXPECT_EQ(readFileText(disk("/finec")), "fine");
    EXPECT_TRUE(p.heldLocks.empty());
    EXPECT_EQ(entriesOnTop(), 0);
}

// Stamps are written beside their files before the commit renames
// anything: a directory whose only file could not be rolled in keeps its
// stamp, and no new copy of a stamp is left anywhere.
TEST_F(TransactionCache, OnlyDirectoriesWithARolledInFileRaiseTheirStamp) {
    ASSERT_EQ(mkdir(disk("/d1").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(disk("/d1/stuckc").c_str(), 0700), 0);
    ASSERT_TRUE(writeFileText(disk("/d1/stuckc/inside"), "x"));
    writeNew("/d1/stuck", "keep me");
    writeNew("/fine", "fine");
    char* failure = db_close_cache_(&p, false);
    ASSERT_NE(failure, nullptr);
    Str_Delete_Ex(nullptr, failure);
    // Reading 1 here means that no stamp was ever put in place for /d1, while the root directory,
    // where /fine went in, moved to 2.
    EXPECT_EQ(stampOf("/d1"), "00000001");
    EXPECT_EQ(stampOf(""), "00000002");
    EXPECT_FALSE(fileExists(disk("/d1/version9.vern")));
    EXPECT_FALSE(fileExists(disk("/version9.vern")));
    EXPECT_FALSE(fileExists(disk("/d1/version9.ver")));
}

// The three writes share one new copy, so the last content wins. A change of policy or a doubled
// slash in the path must not add a second entry, or the commit would try to rename the same copy
// twice.
TEST_F(TransactionCache, AFileRecordedTwiceIsCommittedOnce) {
    writeNew("/twice", "one");
    writeNew("/twice", "two", 2);
    writeNew("//twice", "three");   // the same file under another spelling
    EXPECT_EQ(entriesOnTop(), 1);
    EXPECT_EQ(db_close_cache_(&p, false), nullptr);
    EXPECT_EQ(readFileText(disk("/twicec")), "three");
}

TEST_F(TransactionCache, AbandonDeletesNewCopiesAndNestedLevelsPop) {
    ASSERT_TRUE(writeFileText(disk("/gonec"), "stays"));
    writeNew("/gone", "dropped");
    // The first write has already created a level on the empty stack, so this one is the second.
    db_init_cache_(&p, true);
    EXPECT_EQ(count_cache_depth(p.cacheStack), 2);
    writeNew("/inner", "inner");
    db_abandon_cache_(&p, true);
    EXPECT_FALSE(fileExists(disk("/innern")));
    EXPECT_TRUE(fileExists(disk("/gonen")));
    EXPECT_EQ(count_cache_depth(p.cacheStack), 1);
    // Without the nested flag the level is emptied but stays on the stack, so the depth remains 1.
    db_abandon_cache_(&p, false);
    EXPECT_FALSE(fileExists(disk("/gonen")));
    EXPECT_EQ(readFileText(disk("/gonec")), "stays");
    EXPECT_EQ(count_cache_depth(p.cacheStack), 1);
    // A nested abandon pops its level even when it held nothing.
    db_abandon_cache_(&p, true);
    EXPECT_EQ(p.cacheStack, nullptr);
}

TEST_F(TransactionCache, ANestedCommitSeesOnlyItsOwnLevel) {
    writeNew("/outer", "outer");
    db_init_cache_(&p, true);
    writeNew("/inner", "inner");
    // The nested flag makes the commit pop its level as well. The entry for /outer lies one level
    // below and waits for the next commit.
    EXPECT_EQ(db_close_cache_(&p, true), nullptr);
    EXPECT_TRUE(fileExists(disk("/innerc")));
    EXPECT_FALSE(fileExists(disk("/outerc")));
    EXPECT_EQ(count_cache_depth(p.cacheStack), 1);
    EXPECT_EQ(db_close_cache_(&p, true), nullptr);
    EXPECT_TRUE(fileExists(disk("/outerc")));
    EXPECT_EQ(p.cacheStack, nullptr);
}

TEST_F(TransactionCache, RequestLevelsPushRestartOrJoin) {
    // On an empty stack a single request for level 2 builds both levels.
    do_cache_policy(&p, 2, 1);
    EXPECT_EQ(count_cache_depth(p.cacheStack), 2);
    writeNew("/joined", "x");
    do_cache_policy(&p, -1, 1);   // joins the top level
    EXPECT_EQ(entriesOnTop(), 1);
    do_cache_policy(&p, 3, 0);    // no policy: nothing
    EXPECT_EQ(count_cache_depth(p.cacheStack), 2);
    do_cache_policy(&p, 0, 1);    // restarts the top level: its entry is forgotten
    EXPECT_EQ(count_cache_depth(p.cacheStack), 2);
    EXPECT_EQ(entriesOnTop(), 0);
    // Forgetting an entry is not abandoning it: the new copy stays on disk, and db_clear_cache_
    // below deletes no file either.
    EXPECT_TRUE(fileExists(disk("/joinedn")));
    db_clear_cache_(&p);
    EXPECT_EQ(p.cacheStack, nullptr);
    EXPECT_TRUE(fileExists(disk("/joinedn")));
}

// The outcome is settled when the object leaves its block: after success it commits, after defer
// it leaves the work to the connection, and with neither call it abandons. That is why the checks
// on the files stand behind the closing braces.
TEST_F(TransactionCache, AScopedCacheCommitsOnSuccessAndAbandonsOtherwise) {
    {
        DatabaseCache cache("test", __FILE__, __LINE__, true, &p);
        // The object is registered as the current cache while it lives, and the lookup gives null
        // once it is gone.
        EXPECT_EQ(DatabaseCache::getDBCache(), &cache);
        writeNew("/scoped", "committed", 2);
        cache.success();
    }
    EXPECT_EQ(readFileText(disk("/scopedc")), "committed");
    EXPECT_EQ(DatabaseCache::getDBCache(), nullptr);
    {
        DatabaseCache cache("test", __FILE__, __LINE__, true, &p);
        writeNew("/dropped", "never", 2);
    }
    EXPECT_FALSE(fileExists(disk("/droppedn")));
    EXPECT_FALSE(fileExists(disk("/droppedc")));
    {
        DatabaseCache cache("test", __FILE__, __LINE__, true, &p);
        writeNew("/deferred", "later", 2);
        cache.defer();
    }
    // Handed to the connection: nothing happened yet.
    EXPECT_EQ(p.deferralKind, DEFER_CLOSE_CACHE);
    EXPECT_EQ(p.deferral.commitNested, 1u);
    EXPECT_TRUE(fileExists(disk("/deferredn")));
    // Drops the deferred commit without running it, so no pending work is left for TearDown.
    p.clearDeferral();
}

// A session file is sess.dt or an s with seven digits, a section lock file an l with seven digits.
// The name s100000.dt has only six digits and sa000000.dt has a letter among them, so both are
// refused.
TEST(CacheFileNames, SessionAndSectionLockFiles) {
    EXPECT_TRUE(isSessionFile("sess.dt"));
    EXPECT_TRUE(isSessionFile("s1000000.dt"));
    EXPECT_FALSE(isSessionFile("s100000.dt"));
    EXPECT_FALSE(isSessionFile("sa000000.dt"));
    EXPECT_TRUE(isSectionLockFile("l9999999.dt"));
    EXPECT_FALSE(isSectionLockFile("lx999999.dt"));
    EXPECT_FALSE(isSectionLockFile("s1000000.dt"));
}

}  // namespace
