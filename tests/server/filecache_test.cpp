// The open-file table in-process: registration by handle number, lookups,
// removal, and the teardown of a connection's files.
#include <string>

#include <gtest/gtest.h>

#include "database/dbfile.h"
#include "general/sys_if.h"
#include "server/filecache.h"
#include "server/lockable.h"
#include "server/vordad.h"
#include "tests/support/vordad_fixture.h"

using namespace VordadProtocol;
using Handle = VordadProtocol::DBFILE;

namespace {

// Tests the table that finds open files by handle number, together with the list of numbers each
// connection keeps. A test opens a real file, registers its handle with serv_addFile and then
// looks it up or removes it. The table is shared by the process, so TearDown first lets the
// connection give up its files and locks and then empties both tables.
class OpenFiles : public ::testing::Test {
protected:
    void TearDown() override {
        serv_abandonAllLocks(&p);
        serv_disposeFileList();
        serv_disposeLockList();
    }
    // The handle belongs to the test until serv_addFile takes it. One that was never registered,
    // or was removed again, has to be closed with db_fclose.
    Handle* open(const std::string& name) {
        Handle* h = nullptr;
        EXPECT_TRUE(vordatest::writeFileText(dir.path() + "/" + name, name));
        EXPECT_EQ(db_sys_file_open((dir.path() + "/" + name).c_str(), SReadBinary, &h), nullptr);
        return h;
    }
    vordatest::TempDir dir{"vorda-files"};
    Process p{nullptr};
};

TEST_F(OpenFiles, RegisteredHandlesAreFoundByNumberAndListedNewestFirst) {
    Handle* a = open("a");
    Handle* b = open("b");
    ASSERT_EQ(serv_addFile("/a", a, &p), nullptr);
    ASSERT_EQ(serv_addFile("/b", b, &p), nullptr);
    EXPECT_EQ(p.openFiles.front(), b->getHandle());
    EXPECT_EQ(p.openFiles.back(), a->getHandle());

    FileNode* node = nullptr;
    ASSERT_EQ(serv_lookupFile(a->getHandle(), &node), nullptr);
    EXPECT_EQ(node->file, a);
    EXPECT_STREQ(node->name, "/a");
    EXPECT_EQ(node->writeResult, nullptr);
    EXPECT_STREQ(serv_lookupFile(-5, &node), "protocol argument error");
    // A failed look-up also clears the result, so the node found earlier cannot be taken for a
    // match.
    EXPECT_EQ(node, nullptr);

    // One number is never registered twice.
    EXPECT_STREQ(serv_addFile("/again", a, &p), "protocol argument error");
    EXPECT_EQ(p.openFiles.size(), 2u);

    // Removal only unregisters the handle and leaves it open, hence the db_fclose at the end. The
    // other handle stays registered for TearDown to close.
    EXPECT_EQ(serv_removeFile(a->getHandle(), &p), nullptr);
    EXPECT_STREQ(serv_lookupFile(a->getHandle(), &node), "protocol argument error");
    EXPECT_EQ(p.openFiles.size(), 1u);
    // Removing a number that is not registered counts as success.
    EXPECT_EQ(serv_removeFile(12345, &p), nullptr);
    EXPECT_EQ(db_fclose(a), nullptr);
}

TEST_F(OpenFiles, AnEndingConnectionClosesItsFilesAndDropsItsLocks) {
    Handle* a = open("a");
    Handle* b = open("b");
    ASSERT_EQ(serv_addFile("/a", a, &p), nullptr);
    ASSERT_EQ(serv_addFile("/b", b, &p), nullptr);
    // The numbers are kept because the handles are gone once the connection's files are closed.
    int na = a->getHandle(), nb = b->getHandle();
    ASSERT_EQ(serv_addLock(&p, "/a", LOCK_SHARED), nullptr);
    // A number the table no longer knows is only dropped from the list.
    p.openFiles.push_front(999999);
    EXPECT_EQ(serv_abandonAllLocks(&p), nullptr);
    EXPECT_TRUE(p.openFiles.empty());
    EXPECT_TRUE(p.heldLocks.empty());
    FileNode* node = nullptr;
    EXPECT_NE(serv_lookupFile(na, &node), nullptr);
    EXPECT_NE(serv_lookupFile(nb, &node), nullptr);
    // The descriptors were given back.
    Handle* c = open("c");
    // The system gives out the lowest free descriptor, so meeting one of the old numbers again
    // shows that it was really closed.
    EXPECT_TRUE(c->getHandle() == na || c->getHandle() == nb);
    EXPECT_EQ(db_fclose(c), nullptr);
}

}  // namespace
