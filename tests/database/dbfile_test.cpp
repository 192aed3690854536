// Database file handles: text translation, end-of-file handling, the path
// rule and the opening modes under cache policies.
#include "database/dbfile.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "general/sys_if.h"
#include "tests/support/vordad_fixture.h"

namespace {

using vordatest::TempDir;
using vordatest::fileExists;
using vordatest::readFileText;
using vordatest::writeFileText;

// gtest builds a new fixture object for each test, so each test gets a TempDir of its own and
// names such as file.dt cannot meet files left by another test.
class DbFileTest : public ::testing::Test {
protected:
    std::string path(const char* name) const { return dir.path() + "/" + name; }

    // Reads the whole file through a handle opened with the mode.
    std::string readThrough(const std::string& file, const char* mode) {
        // Starts as null because a refused open leaves the handle as it was; the null then skips
        // the read loop.
        DBFILE* h = nullptr;
        EXPECT_EQ(nullptr, db_sys_file_open(file.c_str(), mode, &h));
        std::string out;
        // Seven bytes are fewer than the nine the translation test has in its file, so a binary
        // read there takes two calls with data, 7 and then 2 bytes, and the pieces must join
        // without loss.
        char buf[7];
        int got = 0;
        // A count of 0 is how the end shows, so a short but non-zero count does not stop the loop.
        // An error text does stop it, and the caller then sees bytes missing.
        while (h != nullptr && db_fread(h, sizeof buf, buf, &got) == nullptr && got > 0)
            out.append(buf, static_cast<size_t>(got));
        EXPECT_EQ(nullptr, db_fclose(h));
        return out;
    }

    TempDir dir{"dbfile"};
};

TEST_F(DbFileTest, TextModeTranslatesAndReadsBackTheSameBytes) {
    // The length is given because the bytes include a zero, where a plain C string would end. The
    // z after the zero escape is not a hex digit, so the escape stops there and the total is 6.
    const std::string bytes("\x0a\x0d\x01\x1a\x00z", 6);
    std::string file = path("text.dt");
    DBFILE* h = nullptr;
    ASSERT_EQ(nullptr, db_sys_file_open(file.c_str(), SWrite, &h));
    int written = 0;
    ASSERT_EQ(nullptr, db_fwrite(h, static_cast<int>(bytes.size()), bytes.data(), &written));
    EXPECT_EQ(6, written);  // bytes of the buffer, not bytes in the file
    ASSERT_EQ(nullptr, db_fclose(h));
    // Byte by byte: 0a becomes 0d 0a, 0d stays single, 01 becomes 01 01, 1a becomes 01 02, and 00
    // and z pass unchanged. That makes 2+1+2+2+1+1 = 9 bytes in the file for 6 in the buffer.
    EXPECT_EQ(std::string("\x0d\x0a\x0d\x01\x01\x01\x02\x00z", 9), readFileText(file));
    EXPECT_EQ(bytes, readThrough(file, SRead));
    // Binary handles pass bytes untranslated.
    EXPECT_EQ(std::string("\x0d\x0a\x0d\x01\x01\x01\x02\x00z", 9), readThrough(file, SReadBinary));
}

// On reading, 0d forms a pair just with a following 0a, and 01 with a following 01 or 02;
// otherwise the byte stands for itself, also when the file ends after it. In 0d 0d 0a the second
// 0d must be looked at afresh after the first one found no partner: the first is kept, the rest
// becomes 0a.
TEST_F(DbFileTest, LoneTranslationBytesReadAsThemselves) {
    struct Case {
        std::string file;
        std::string read;
    } cases[] = {
        {std::string("ab\x0d", 3), std::string("ab\x0d", 3)},
        {std::string("ab\x01", 3), std::string("ab\x01", 3)},
        {std::string("\x0dx\x01y", 4), std::string("\x0dx\x01y", 4)},
        {std::string("\x0d\x0d\x0a", 3), std::string("\x0d\x0a", 2)},
    };
    for (const Case& c : cases) {
        std::string file = path("lone.dt");
        ASSERT_TRUE(writeFileText(file, c.file));
        EXPECT_EQ(c.read, readThrough(file, SRead));
    }
}

TEST_F(DbFileTest, EndOfFileClosesTheDescriptorAtOnce) {
    std::string file = path("eof.dt");
    ASSERT_TRUE(writeFileText(file, "abc"));
    DBFILE* h = nullptr;
    ASSERT_EQ(nullptr, db_sys_file_open(file.c_str(), SRead, &h));
    auto* server = dynamic_cast<VordadProtocol::DBFILE*>(h);
    ASSERT_NE(nullptr, server);
    // The descriptor number is noted before the read, because the read itself is expected to close
    // it.
    int fd = server->getHandle();
    ASSERT_GE(fd, 0);
    char buf[10];
    int got = 0;
    ASSERT_EQ(nullptr, db_fread(h, sizeof buf, buf, &got));
    EXPECT_EQ(3, got);
    // F_GETFD changes nothing and fails on a descriptor that is not open. The request for 10 bytes
    // from a 3-byte file meets the end within the same call that delivers the data, so the close
    // has already happened here, before db_fclose.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    // Further reads keep giving the end without error.
    ASSERT_EQ(nullptr, db_fread(h, sizeof buf, buf, &got));
    EXPECT_EQ(0, got);
    EXPECT_EQ(nullptr, db_fclose(h));
}

// File contents that exercise the text translation at every position: the
// translation bytes alone, in pairs, in runs, and at the file's end.
std::vector<std::string> translationContents() {
    // The long entries put pairs across multiples of 6144, one of the read sizes tested. After
    // 6143 letters, 0d sits at offset 6143 and its 0a at 6144; 6142 more letters put 01 at 12287
    // and its 02 at 12288. The last entry has a lone 0d at offset 6144, with nothing after it.
    std::vector<std::string> contents = {
        "",
        "plain text",
        std::string("\x0d", 1),
        std::string("\x01", 1),
        std::string("ab\x0d\x0a", 4),
        std::string("\x0d\x0d\x0a\x01\x01\x01\x01\x02\x01\x0dz\x0d", 12),
        std::string(6143, 'a') + std::string("\x0d\x0a", 2) + std::string(6142, 'b') + std::string("\x01\x02", 2),
        std::string(6144, 'a') + std::string("\x0d", 1),
    };
    // Pseudo-random files drawn mostly from the translation bytes.
    const char alphabet[] = {'\x0d', '\x0a', '\x01', '\x02', '\x1a', 'x', '\0'};
    // A fixed start value gives the same files on each run, so a failure can be repeated. The
    // value runs on from one length to the next, so the longer files do not begin as copies of the
    // shorter ones.
    unsigned seed = 7;
    for (size_t length : {100u, 5000u, 20000u}) {
        std::string bytes;
        for (size_t i = 0; i < length; ++i) {
            seed = seed * 1103515245u + 12345u;
            // The low bits of this kind of generator repeat after few steps, so the upper 16 are
            // used. The first step from 7 wraps to 3429651764; shifted that is 52332, which leaves
            // 0 modulo 7 and picks 0d. The alphabet is a char array without a terminator, so its
            // size is exactly its 7 entries.
            bytes += alphabet[(seed >> 16) % sizeof alphabet];
        }
        contents.push_back(bytes);
    }
    return contents;
}

// One read call's outcome, with the end-of-file flags it leaves.
std::string readNote(const char* err, int got, const char* bytes, const VordadProtocol::DBFILE* h) {
    // Text, count, bytes and flags go into one string so that a single comparison covers them
    // together. A negative count yields no bytes, and flags other than the three end-of-file ones
    // are masked out.
    return std::string(err ? err : "ok") + " " + std::to_string(got) + " [" +
           std::string(bytes, static_cast<size_t>(got > 0 ? got : 0)) + "] flags " +
           std::to_string(h->flags & (VordadProtocol::DBFILE::FlagEofPending | VordadProtocol::DBFILE::FlagEof |
                                      VordadProtocol::DBFILE::FlagClosedAtEof));
}

// Reads in blocks must give exactly what reading byte by byte through
// db_fgetchar gives: the same bytes per call, the same end-of-file flags,
// the descriptor closed at the same call, for text and binary handles and
// read sizes that cut the translation pairs anywhere.
TEST_F(DbFileTest, BlockReadsGiveWhatByteReadsGive) {
    const std::string file = path("blocks.dt");
    for (const std::string& content : translationContents()) {
        ASSERT_TRUE(writeFileText(file, content));
        for (const char* mode : {SRead, SReadBinary}) {
            // Size 1 needs the most calls: the 20000-byte file takes 20000 of them plus two short
            // ones, which stays under the limit of 30000 below. Size 100000 takes in any of the
            // files with one call.
            for (int size : {1, 2, 3, 7, 1000, 6144, 100000}) {
                // Two handles on the same file keep separate positions, so the block reader and
                // the byte reader advance side by side and can be compared after each call.
                DBFILE* a = nullptr;
                DBFILE* b = nullptr;
                ASSERT_EQ(nullptr, db_sys_file_open(file.c_str(), mode, &a));
                ASSERT_EQ(nullptr, db_sys_file_open(file.c_str(), mode, &b));
                auto* blocks = dynamic_cast<VordadProtocol::DBFILE*>(a);
                auto* bytes = dynamic_cast<VordadProtocol::DBFILE*>(b);
                std::vector<char> got(static_cast<size_t>(size)), want(static_cast<size_t>(size));
                // Until two calls past the end.
                for (int call = 0, ends = 0; ends < 2 && call < 30000; ++call) {
                    int n = -1;
                    const char* err = db_fread(a, size, got.data(), &n);
                    // The byte-by-byte reference.
                    int m = 0;
                    const char* referenceErr = nullptr;
                    // Gathers up to size bytes as one block read should. A negative character
                    // marks the end, and the error text of the last call is kept for the
                    // comparison.
                    while (m < size) {
                        int c = 0;
                        referenceErr = VordadProtocol::db_fgetchar(bytes, &c);
                        if (referenceErr != nullptr || c < 0) break;
                        want[static_cast<size_t>(m++)] = static_cast<char>(c);
                    }
                    ASSERT_EQ(readNote(referenceErr, m, want.data(), bytes), readNote(err, n, got.data(), blocks))
                        << "content of " << content.size() << " bytes, mode " << mode << ", size " << size
                        << ", call " << call;
                    // A short count means the end was met. The loop goes on for one more call,
                    // which must also match: no bytes, and the flags unchanged between the two
                    // ways of reading.
                    if (n < size) ++ends;
                }
                EXPECT_EQ(nullptr, db_fclose(a));
                EXPECT_EQ(nullptr, db_fclose(b));
            }
        }
    }
}

// Block writes put in the file exactly the bytes db_fputchar puts one by
// one, and count the input bytes.
TEST_F(DbFileTest, BlockWritesWriteWhatByteWritesWrite) {
    for (const std::string& content : translationContents()) {
        for (const char* mode : {SWrite, SWriteBinary}) {
            for (int size : {1, 3, 4096, 100000}) {
                DBFILE* a = nullptr;
                DBFILE* b = nullptr;
                ASSERT_EQ(nullptr, db_sys_file_open(path("a.dt").c_str(), mode, &a));
                ASSERT_EQ(nullptr, db_sys_file_open(path("b.dt").c_str(), mode, &b));
                // The last block may be shorter: 100 bytes in blocks of 3 leave n = 1 at offset
                // 99. Empty content skips the loop, and then two files that were opened and closed
                // without a write are compared.
                for (size_t at = 0; at < content.size(); at += static_cast<size_t>(size)) {
                    int n = std::min(size, static_cast<int>(content.size() - at));
                    int written = -1;
                    ASSERT_EQ(nullptr, db_fwrite(a, n, content.data() + at, &written));
                    EXPECT_EQ(n, written);
                }
                for (char c : content)
                    ASSERT_EQ(nullptr, VordadProtocol::db_fputchar(dynamic_cast<VordadProtocol::DBFILE*>(b),
                                                                   static_cast<unsigned char>(c)));
                ASSERT_EQ(nullptr, db_fclose(a));
                ASSERT_EQ(nullptr, db_fclose(b));
                // The comparison waits until both handles are closed, so that bytes still held
                // back by a handle have reached the file.
                ASSERT_EQ(readFileText(path("b.dt")), readFileText(path("a.dt")))
                    << "content of " << content.size() << " bytes, mode " << mode << ", size " << size;
            }
        }
    }
}

// A write that the disk refuses is reported, never counted as written.
TEST_F(DbFileTest, RefusedWriteIsAFailure) {
    DBFILE* h = nullptr;
    ASSERT_EQ(nullptr, db_sys_file_open("/dev/full", SWrite, &h));
    // In text mode a newline becomes two bytes, so this is 200000 bytes for a device that refuses
    // writes with ENOSPC. The failure has to come from db_fwrite itself, not first from the close.
    const std::string bytes(100000, '\n');
    int written = -1;
    const char* err = db_fwrite(h, static_cast<int>(bytes.size()), bytes.data(), &written);
    ASSERT_NE(nullptr, err);
    EXPECT_NE(std::string::npos, std::string(err).find(strerror(ENOSPC))) << err;
    EXPECT_LT(written, static_cast<int>(bytes.size()));
    EXPECT_NE(nullptr, db_fwrite(h, 1, "x", &written)) << "the stream stays failed";
    EXPECT_EQ(0, written);
    db_fclose(h);
}

TEST_F(DbFileTest, WrongDirectionAndBadArgumentsAreDatabaseErrors) {
    std::string file = path("dir.dt");
    ASSERT_TRUE(writeFileText(file, "abc"));
    DBFILE* in = nullptr;
    DBFILE* out = nullptr;
    ASSERT_EQ(nullptr, db_sys_file_open(file.c_str(), SRead, &in));
    ASSERT_EQ(nullptr, db_sys_file_open(path("out.dt").c_str(), SWrite, &out));
    char buf[4];
    // A value other than 0, so that the check below proves the refused write resets the count.
    int n = 5;
    EXPECT_STREQ("database error", db_fwrite(in, 1, "x", &n));
    EXPECT_EQ(0, n);
    EXPECT_STREQ("database error", db_fread(out, 1, buf, &n));
    // Reading zero bytes is refused, while writing zero bytes further down succeeds; just a
    // negative write length is an error.
    EXPECT_STREQ("database error", db_fread(in, 0, buf, &n));
    EXPECT_STREQ("database error", db_fwrite(out, -1, "x", &n));
    EXPECT_EQ(nullptr, db_fwrite(out, 0, "x", &n));
    // The member functions report by throwing the text as const char*, where the db_ functions
    // return it. Code calling the handle directly has to catch.
    EXPECT_THROW(in->write(1, "x", &n), const char*);
    EXPECT_NO_THROW(out->write(1, "x", &n));
    EXPECT_EQ(nullptr, db_fclose(in));
    EXPECT_EQ(nullptr, db_fclose(out));
}

TEST_F(DbFileTest, HandleKnowsItsDirectory) {
    std::string file = path("sub.dt");
    ASSERT_TRUE(writeFileText(file, ""));
    DBFILE* h = nullptr;
    // The doubled slash shows the difference between the two getters: the full name keeps the
    // caller's spelling, the directory comes back without any trailing slash.
    std::string spelled = dir.path() + "//sub.dt";
    ASSERT_EQ(nullptr, db_sys_file_open(spelled.c_str(), SRead, &h));
    EXPECT_EQ(1, DBFILE_isFile(h));
    EXPECT_EQ(dir.path(), DBFILE_filePath(h));
    EXPECT_EQ(spelled, DBFILE_fullFilename(h));
    db_fclose(h);
}

TEST(DbFilePath, PathRule) {
    struct Case {
        const char* path;
        bool accepted;
    } cases[] = {
        {"..", false},       {"a\\..", false},    {"..\\a", false},   {"a\tb", false},
        {"a\x7f", false},    {"", true},          {"a..b", true},     {"/conf/x", true},
        {"/d\xc3\xa9j\xe0", true}, {"/a/../b", true},  // components are the client rule's business
    };
    // Control bytes such as tab and 7f are refused, bytes from 80 up are accepted without a check
    // of their encoding. Two dots are refused alone or next to a backslash, but not inside a name
    // as in a..b.
    for (const Case& c : cases)
        EXPECT_EQ(c.accepted, VordadProtocol::validatePath(c.path)) << c.path;
    DBFILE* h = nullptr;
    EXPECT_STREQ("Invalid path", db_sys_file_open("a\tb", SRead, &h));
    EXPECT_EQ(nullptr, h);
    EXPECT_STREQ("Invalid path", db_fcopy("..", "x"));
}

TEST_F(DbFileTest, ExistsAsDirectory) {
    ASSERT_EQ(nullptr, sys_unix_create_directory(path("x").c_str()));
    ASSERT_TRUE(writeFileText(path("f"), "1"));
    EXPECT_TRUE(db_fexists(path("x").c_str(), true));
    EXPECT_TRUE(db_fexists((path("x") + "/").c_str(), true));
    EXPECT_TRUE(db_fexists(path("f").c_str(), false));
    EXPECT_FALSE(db_fexists(path("missing").c_str(), false));
    bool exists = true;
    // This form separates the answer from the failure: a missing name is a null text with exists
    // set to false. The two-argument form has room for one bool, so an access failure comes back
    // as false too.
    EXPECT_EQ(nullptr, VordadProtocol::db_fexists(path("missing").c_str(), true, &exists));
    EXPECT_FALSE(exists);
    // A regular file tested as a directory is an access failure, not "no".
    EXPECT_NE(nullptr, VordadProtocol::db_fexists(path("f").c_str(), true, &exists));
    EXPECT_FALSE(db_fexists(path("f").c_str(), true));
}

TEST_F(DbFileTest, CachePoliciesPickTheCopy) {
    std::string name = path("file.dt");
    DBFILE* h = nullptr;
    // The last argument is the cache policy, which picks the suffix: 1 writes the copy ending in
    // n, 2 reads the one ending in c, and 0 uses the plain name.
    ASSERT_EQ(nullptr, db_fcopen_proc(name.c_str(), SWrite, &h, nullptr, 1));
    db_fclose(h);
    EXPECT_TRUE(fileExists(name + "n"));
    EXPECT_FALSE(fileExists(name));

    ASSERT_TRUE(writeFileText(name + "c", "current"));
    ASSERT_EQ(nullptr, db_fcopen_proc(name.c_str(), SRead, &h, nullptr, 2));
    EXPECT_EQ(name, DBFILE_fullFilename(h));  // named without its suffix
    char buf[16];
    int got = 0;
    ASSERT_EQ(nullptr, db_fread(h, sizeof buf, buf, &got));
    EXPECT_EQ("current", std::string(buf, static_cast<size_t>(got)));
    db_fclose(h);

    ASSERT_EQ(nullptr, db_fcopen_proc(name.c_str(), SWrite, &h, nullptr, 0));
    db_fclose(h);
    EXPECT_TRUE(fileExists(name));

    // Deleting under policy 2 removes the current copy and a backup copy.
    ASSERT_TRUE(writeFileText(name + "b", "backup"));
    EXPECT_EQ(nullptr, db_fcopen_proc(name.c_str(), SDelete, &h, nullptr, 2));
    EXPECT_FALSE(fileExists(name + "c"));
    EXPECT_FALSE(fileExists(name + "b"));
    ASSERT_TRUE(writeFileText(name + "c", "current"));
    EXPECT_EQ(nullptr, db_fcopen_proc(name.c_str(), SDelete, &h, nullptr, 2));  // no backup: fine
}

TEST_F(DbFileTest, ModesAreTheSharedModeTexts) {
    char copy[] = "r";  // the same text, not the shared string
    DBFILE* h = nullptr;
    ASSERT_TRUE(writeFileText(path("m.dt"), "x"));
    // The mode is recognized by its address, not by its letters, so an equal text in another array
    // is refused. Callers have to pass SRead, SWrite and the other shared constants themselves.
    EXPECT_STREQ("database error", db_fcopen_proc(path("m.dt").c_str(), copy, &h, nullptr, 0));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(nullptr, db_fcopen_proc(path("m.dt").c_str(), SRead, &h, nullptr, 0));
    EXPECT_TRUE(VordadProtocol::db_fisread(dynamic_cast<VordadProtocol::DBFILE*>(h)));
    db_fclose(h);
}

TEST_F(DbFileTest, FailedOpenLeavesTheHandleUntouched) {
    // A marker address that is compared but not dereferenced. Since a failed open does not set the
    // handle to null, callers must go by the returned text and not by the handle.
    DBFILE* h = reinterpret_cast<DBFILE*>(0x1);
    EXPECT_NE(nullptr, db_sys_file_open(path("none/x").c_str(), SRead, &h));
    EXPECT_EQ(reinterpret_cast<DBFILE*>(0x1), h);
}

}  // namespace
