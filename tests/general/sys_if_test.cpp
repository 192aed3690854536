// File-system layer on real temporary directories: path texts, error texts,
// tree deletion and copying (symbolic links and self-copies), the lock file
// and the numbered-file counter across real processes, whole-file io and the
// retry of interrupted calls.

#include "general/sys_if.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "general/getopt.h"
#include "general/strings.h"

namespace fs = std::filesystem;

namespace {

// Gives a test its own new directory under /tmp and deletes it with all its contents afterwards.
// Tests build their names with path(), so runs cannot collide and an expected error text can
// contain the exact path.
class SysIfTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sys_if_testXXXXXX";
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // array. A failure here skips the test body, but TearDown still runs, with dir empty.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        // The overload with an error code keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(dir, ec);
    }

    // Joins with a single slash, which is already the normalised form. Tests that want an
    // unnormalised path write dir + "//f" themselves.
    std::string path(const std::string& name) const { return dir + "/" + name; }

    static void writeText(const std::string& p, const std::string& content) {
        // The temporary stream is closed at the end of this statement, so the content is in the
        // file when the helper returns.
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string readText(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir;
};

// An error text as a std::string ("" for success); releases it.
std::string take(const char* err) {
    std::string text = err ? err : "";
    // The text is copied first because this call ends the life of err. It also runs with null,
    // after a success.
    Str_Delete_Ex(nullptr, err);
    return text;
}

// Builds the expected form of a failed system call's report: the strerror text, a newline, then
// the path. The path passed in must be the normalised one, even if the call was given another
// spelling.
std::string sysText(int err, const std::string& p) {
    return std::string(strerror(err)) + "\n" + p;
}

// Forks a child that runs body and exits with its result.
pid_t spawn(const std::function<int()>& body) {
    // fork copies unwritten stdio buffers, so they are emptied first to keep the child from
    // printing the same output again.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    // The child must not return into the test runner, where it would carry on with the remaining
    // tests. _exit also skips the exit handlers and stdio flushing that belong to the parent.
    if (pid == 0) _exit(body());
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    // Returns -1 if the child was killed by a signal or could not be waited for. Real exit codes
    // lie between 0 and 255, so the two cannot be confused.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(SlasherTest, NormalisesSeparators) {
    // Backslashes become slashes, runs shrink to one and a trailing slash goes: a\b//c/ turns into
    // a/b/c. A lone "/" counts as trailing and leaves an empty text, while a leading slash before
    // a name stays.
    const std::pair<const char*, const char*> cases[] = {
        {"a\\b//c/", "a/b/c"}, {"/", ""},         {"//", ""},           {"", ""},
        {"/a", "/a"},          {"a", "a"},        {"\\\\srv\\x", "/srv/x"}, {"a///b\\\\c", "a/b/c"},
    };
    for (const auto& c : cases) {
        std::string s = c.first;
        slasher(s);
        EXPECT_EQ(s, c.second) << c.first;
        std::string t = c.first;
        // backSlasher is held to the same expected texts, so it too has to produce forward slashes
        // here.
        backSlasher(t);
        EXPECT_EQ(t, c.second) << c.first;
        // The char* overload edits in place, so it gets a writable copy; the extra 1 brings the
        // terminating zero along.
        std::vector<char> buf(c.first, c.first + strlen(c.first) + 1);
        slasher(buf.data());
        EXPECT_STREQ(buf.data(), c.second) << c.first;
    }
    // Null must be accepted; the check is simply that the call returns.
    slasher(static_cast<char*>(nullptr));
}

TEST(SlasherTest, Dirname) {
    // The text is cut at the last slash, so "a/" gives "a" and "/a" gives an empty text. Without a
    // slash the input comes back whole, not as "." as the POSIX function would give.
    const std::pair<const char*, const char*> cases[] = {
        {"a/b/c", "a/b"}, {"/a", ""}, {"abc", "abc"}, {"a/", "a"}, {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(dirname(std::string(c.first)), c.second) << c.first;
}

TEST(SysIfNamesTest, GoodFileName) {
    // A space between letters becomes an underscore, while slashes, control characters and
    // non-ASCII bytes are dropped; a name of blanks alone ends up empty. The first literal is
    // split because \x01d would be read as one longer hex escape.
    const std::pair<std::string, std::string> cases[] = {
        {"a b/c\x01" "d", "a_bcd"}, {"   ", ""}, {"", ""}, {"\t\n", ""}, {"x\xc3\xa9y", "xy"}, {"a~b", "a~b"}};
    for (const auto& c : cases) {
        char* name = sys_unix_good_file_name(c.first.c_str());
        ASSERT_NE(name, nullptr) << c.first;
        EXPECT_EQ(name, c.second) << c.first;
        Str_Delete_Ex(nullptr, name);
    }
    char* fits = sys_unix_good_file_name(std::string(4095, 'x').c_str());
    ASSERT_NE(fits, nullptr);
    EXPECT_EQ(strlen(fits), 4095u);
    Str_Delete_Ex(nullptr, fits);
    // 4095 characters is the longest result; one more yields null instead of a shortened name.
    EXPECT_EQ(sys_unix_good_file_name(std::string(4096, 'x').c_str()), nullptr);
    // Dropped bytes do not count.
    char* shortened = sys_unix_good_file_name((std::string(4095, 'x') + "\x01\x02").c_str());
    ASSERT_NE(shortened, nullptr);
    Str_Delete_Ex(nullptr, shortened);
}

TEST(SysIfNamesTest, EnvironmentWithThePrefix) {
    setenv("VORDAGTSYSENV", "prefixed", 1);
    setenv("GTSYSENV", "bare", 1);
    // Turns null into a visible marker, so that an unset variable differs from an empty one, and
    // releases the returned text.
    auto get = [](const char* name) {
        char* v = sys_unix_get_env(name);
        std::string text = v ? v : "<null>";
        Str_Delete_Ex(nullptr, v);
        return text;
    };
    // With both variables set the prefixed one wins, even when the caller asks for the bare name.
    EXPECT_EQ(get("GTSYSENV"), "prefixed");
    EXPECT_EQ(get("VORDAGTSYSENV"), "prefixed");
    unsetenv("VORDAGTSYSENV");
    EXPECT_EQ(get("GTSYSENV"), "bare");
    // The fallback works in the other direction too: a name asked for with the prefix is also
    // looked up without it.
    EXPECT_EQ(get("VORDAGTSYSENV"), "bare");
    unsetenv("GTSYSENV");
    EXPECT_EQ(get("GTSYSENV"), "<null>");

    // The value itself contains an equals sign, which shows that it is not split or cut there. The
    // plain getenv below shows that the name is stored without a prefix.
    EXPECT_EQ(sys_unix_put_env("GTSYSPUT", "v=1"), 0);
    EXPECT_STREQ(getenv("GTSYSPUT"), "v=1");
    char* literal = sys_unix_get_env_literal("GTSYSPUT");
    EXPECT_STREQ(literal, "v=1");
    Str_Delete_Ex(nullptr, literal);
    EXPECT_EQ(sys_unix_get_env_literal("GTSYSPUT_MISSING"), nullptr);
    unsetenv("GTSYSPUT");
}

TEST(SysIfNamesTest, SurrogatesAndNodeDirectories) {
    // 0 means no surrogate, 1 a high one (D800 to DBFF) and 2 a low one (DC00 to DFFF). The values
    // sit on both sides of each border.
    const std::pair<unsigned, int> surrogates[] = {
        {0xD7FF, 0}, {0xD800, 1}, {0xDBFF, 1}, {0xDC00, 2}, {0xDFFF, 2}, {0xE000, 0}, {'a', 0}};
    for (const auto& c : surrogates) EXPECT_EQ(isUTF16Surrogate(c.first), c.second) << c.first;

    // The hex digits are taken in pairs from the low end, one directory level per pair. In these
    // cases the lowest byte keeps its top three bits and the others their top four: 12345678 gives
    // 78 to 60, 56 to 50, 34 to 30 and 12 to 10. An odd digit count is padded, so 100 has two
    // levels.
    const std::pair<const char*, const char*> nodes[] = {
        {"5", "00/m5.mod"},
        {"ff", "e0/mff.mod"},
        {"1a2b", "20/10/m1a2b.mod"},
        {"12345678", "60/50/30/10/m12345678.mod"},
        {"100", "00/00/m100.mod"},
    };
    for (const auto& c : nodes) EXPECT_EQ(getNodeDirectory(c.first), c.second) << c.first;
}

TEST_F(SysIfTest, WorkingDirectoryAndRealPath) {
    char* wd = sys_unix_get_wd();
    ASSERT_NE(wd, nullptr);
    EXPECT_EQ(std::string(wd), fs::current_path().string());
    Str_Delete_Ex(nullptr, wd);

    fs::create_directory(path("real"));
    fs::create_directory_symlink(path("real"), path("alias"));
    char* resolved = sys_unix_realpath(path("alias").c_str());
    // The expected path is resolved as well, because the temporary directory may itself be reached
    // through a link.
    EXPECT_EQ(std::string(resolved), fs::canonical(path("real")).string());
    Str_Delete_Ex(nullptr, resolved);
    char* unresolved = sys_unix_realpath(path("missing/x").c_str());
    // A path that cannot be resolved comes back unchanged, not as null, and is released like a
    // resolved one.
    EXPECT_EQ(std::string(unresolved), path("missing/x"));
    Str_Delete_Ex(nullptr, unresolved);
}

TEST_F(SysIfTest, OpenAndCloseFile) {
    writeText(path("f"), "content");
    FILE* f = nullptr;
    // The path is used normalised.
    ASSERT_EQ(take(sys_unix_open_file((dir + "//f").c_str(), SRead, &f, true)), "");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(sys_unix_fgetc(f), 'c');
    EXPECT_EQ(take(sys_unix_close_file(f)), "");

    // The error names the normalised path, without the doubled and trailing slash, and the handle
    // is set to null.
    EXPECT_EQ(take(sys_unix_open_file((dir + "//missing/").c_str(), SRead, &f, false)),
              sysText(ENOENT, path("missing")));
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(take(sys_unix_open_file(nullptr, SRead, &f, false)), "null file name");
    EXPECT_EQ(take(sys_unix_open_file(path("f").c_str(), SRead, nullptr, false)), "null file handle");
    EXPECT_EQ(take(sys_unix_close_file(nullptr)), "null file handle");

    // A directory is refused for reading when checked.
    f = reinterpret_cast<FILE*>(1);
    // f holds a junk non-null value beforehand, so the null check below proves that a refused open
    // stores null itself.
    EXPECT_EQ(take(sys_unix_open_file(dir.c_str(), SRead, &f, true)), "illegal file type");
    EXPECT_EQ(f, nullptr);

    // Writing, appending.
    ASSERT_EQ(take(sys_unix_open_file(path("w").c_str(), SWrite, &f)), "");
    // The result is the number of characters written, which is stricter than the non-negative
    // value the C library promises for fputs.
    EXPECT_EQ(sys_unix_fputs("abc", f), 3);
    EXPECT_EQ(sys_unix_fputc('d', f), 'd');
    // The three header bytes go to the current position, not to the start of the file, so they
    // follow "abcd" in the text checked below.
    EXPECT_EQ(WriteUTF8Header(f), 3);
    EXPECT_EQ(sys_unix_fwrite("xy", 1, 2, f), 2u);
    EXPECT_EQ(take(sys_unix_close_file(f)), "");
    ASSERT_EQ(take(sys_unix_open_file(path("w").c_str(), SAppendBinary, &f)), "");
    EXPECT_EQ(sys_unix_fputs("!", f), 1);
    EXPECT_EQ(take(sys_unix_close_file(f)), "");
    EXPECT_EQ(readText(path("w")), "abcd\xEF\xBB\xBFxy!");

    // What the layer opens is not inherited by started programs.
    ASSERT_EQ(take(sys_unix_open_file(path("w").c_str(), SRead, &f)), "");
    // Close-on-exec is a flag of the descriptor, hence F_GETFD and not F_GETFL, which reads the
    // status flags.
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    sys_unix_close_file(f);
    int fd = sys_unix_open(path("w").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(sys_unix_close(fd), 0);
}

TEST_F(SysIfTest, FileOperationsAndTheirErrorTexts) {
    writeText(path("a"), "A");
    EXPECT_EQ(take(sys_unix_rename_file(path("a").c_str(), path("b").c_str())), "");
    EXPECT_EQ(readText(path("b")), "A");
    // When a rename fails, the text names the source, not the target.
    EXPECT_EQ(take(sys_unix_rename_file(path("a").c_str(), path("c").c_str())), sysText(ENOENT, path("a")));
    EXPECT_EQ(take(sys_unix_rename_file(nullptr, path("c").c_str())), "null file name");

    EXPECT_EQ(take(sys_unix_create_hard_link(path("b").c_str(), path("hard").c_str())), "");
    EXPECT_EQ(readText(path("hard")), "A");
    // The name already taken is "hard", yet the text carries the existing file's path, the first
    // argument. Symbolic links report the same way below.
    EXPECT_EQ(take(sys_unix_create_hard_link(path("b").c_str(), path("hard").c_str())), sysText(EEXIST, path("b")));
    EXPECT_EQ(take(sys_unix_create_link(path("b").c_str(), path("soft").c_str())), "");
    EXPECT_EQ(fs::read_symlink(path("soft")).string(), path("b"));
    EXPECT_EQ(take(sys_unix_create_link(path("b").c_str(), path("soft").c_str())), sysText(EEXIST, path("b")));
    EXPECT_EQ(take(sys_unix_create_link(nullptr, path("x").c_str())), "null file name");
    EXPECT_EQ(take(sys_unix_create_link(path("b").c_str(), nullptr)), "null link name");
    EXPECT_EQ(take(sys_unix_create_hard_link(path("b").c_str(), nullptr)), "null link name");

    EXPECT_EQ(take(sys_unix_delete_file(path("hard").c_str())), "");
    EXPECT_FALSE(fs::exists(path("hard")));
    EXPECT_EQ(take(sys_unix_delete_file(path("hard").c_str())), sysText(ENOENT, path("hard")));
    EXPECT_EQ(take(sys_unix_delete_file(nullptr)), "null file name");
}

TEST_F(SysIfTest, ExistenceKindAndLength) {
    writeText(path("file"), "12345");
    fs::create_directory(path("sub"));

    // Starts as true so that the false below must have been written by the call. A missing file is
    // an answer here, not an error.
    bool exists = true;
    EXPECT_EQ(take(sys_unix_file_exists(path("missing").c_str(), false, &exists)), "");
    EXPECT_FALSE(exists);
    EXPECT_EQ(take(sys_unix_file_exists(path("file").c_str(), false, &exists)), "");
    EXPECT_TRUE(exists);
    // Below a file: the error is reported, without the path.
    EXPECT_EQ(take(sys_unix_file_exists(path("file/x").c_str(), false, &exists)), strerror(ENOTDIR));
    EXPECT_FALSE(exists);

    struct stat sub;
    ASSERT_EQ(stat(path("sub").c_str(), &sub), 0);
    // The size of a directory depends on the file system, so the expected value is read from stat
    // instead of being fixed.
    const int64_t subSize = sub.st_size;
    struct Case {
        std::string p;
        bool exists, isDir, isFile;
        int64_t length;
    };
    // The directory is given with a trailing slash and must still be recognised. These short forms
    // have no error text, so a missing file and a path below a plain file look the same: false,
    // and a length of -1.
    const Case cases[] = {
        {path("file"), true, false, true, 5},
        {path("sub") + "/", true, true, false, subSize},
        {path("missing"), false, false, false, -1},
        {path("file/x"), false, false, false, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sys_unix_file_exists(c.p.c_str()), c.exists) << c.p;
        EXPECT_EQ(is_unix_directory(c.p.c_str()), c.isDir) << c.p;
        EXPECT_EQ(normal_unix_file(c.p.c_str()), c.isFile) << c.p;
        EXPECT_EQ(sys_unix_file_length(c.p.c_str()), c.length) << c.p;
    }
    // A null name gives length 0, unlike the -1 of a missing file, so it looks like an empty file
    // to the caller.
    EXPECT_EQ(sys_unix_file_length(nullptr), 0);
    EXPECT_FALSE(is_unix_directory(nullptr));
    EXPECT_FALSE(sys_unix_file_exists(nullptr));
}

TEST_F(SysIfTest, CreateDirectoryModes) {
    // The umask belongs to the whole process and takes bits away from new directories. It is
    // pinned to 022 to make the expected modes predictable and put back after the loop.
    const mode_t mask = umask(022);
    struct Case {
        const char* name;
        const char* modeText;
        mode_t expected;
    };
    // The mode text is octal with or without leading zeros. No text and "0" both lead to 0700, and
    // 0777 comes out as 0755 because the umask removes the write bits of group and others.
    const Case cases[] = {
        {"d1", nullptr, 0700}, {"d2", "0750", 0750}, {"d3", "755", 0755},
        {"d4", "0", 0700},     {"d5", "0777", 0755}, {"d6", "000711", 0711},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(take(sys_unix_create_directory(path(c.name).c_str(), c.modeText)), "") << c.name;
        struct stat st;
        ASSERT_EQ(stat(path(c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected) << c.name;
    }
    umask(mask);
    // A directory that already exists is an error here, whereas createParentDirectory passes over
    // it.
    EXPECT_EQ(take(sys_unix_create_directory((path("d1") + "/").c_str())), sysText(EEXIST, path("d1")));
    EXPECT_EQ(take(sys_unix_create_directory(nullptr)), "null directory name");
}

TEST_F(SysIfTest, CreateParentDirectory) {
    // The last part of the path is taken as a file name and is not created, only the levels above
    // it.
    EXPECT_EQ(take(createParentDirectory(path("a/b/c/file.txt").c_str())), "");
    EXPECT_TRUE(fs::is_directory(path("a/b/c")));
    EXPECT_FALSE(fs::exists(path("a/b/c/file.txt")));
    // Levels that exist are passed over.
    EXPECT_EQ(take(createParentDirectory(path("a/b/d/file.txt").c_str())), "");
    EXPECT_TRUE(fs::is_directory(path("a/b/d")));
    // With no slash, or only the leading one, nothing remains to be created, and that is reported
    // instead of counting as success.
    EXPECT_EQ(take(createParentDirectory("file.txt")), "Empty parent directory name");
    EXPECT_EQ(take(createParentDirectory("/file.txt")), "Empty parent directory name");
    // A file in the way is reported.
    writeText(path("plain"), "x");
    // The text names the level that stopped the walk, "plain", and not the full path that was
    // asked for.
    EXPECT_EQ(take(createParentDirectory(path("plain/sub/file").c_str())), sysText(EEXIST, path("plain")));
}

TEST_F(SysIfTest, CopyFile) {
    std::string content;
    // Since 7 is odd, the products run through all 256 byte values, zeros and line ends included,
    // so a copy that treated the data as text would be noticed.
    for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7);
    writeText(path("src"), content);
    EXPECT_EQ(take(sys_unix_copy_file(path("src").c_str(), path("dst").c_str())), "");
    EXPECT_EQ(readText(path("dst")), content);
    // An existing destination is replaced.
    writeText(path("small"), "tiny");
    EXPECT_EQ(take(sys_unix_copy_file(path("small").c_str(), path("dst").c_str())), "");
    // The new content is far shorter than the old, so this also proves that nothing of the
    // previous 200000 bytes remains behind it.
    EXPECT_EQ(readText(path("dst")), "tiny");
    EXPECT_EQ(take(sys_unix_copy_file(nullptr, path("dst").c_str())), "null file name");
    EXPECT_EQ(take(sys_unix_copy_file(path("src").c_str(), nullptr)), "null file name");
}

TEST_F(SysIfTest, CopyFromAMissingSourceLeavesTheDestinationAlone) {
    writeText(path("dst"), "keep me");
    // The source has to be opened before the destination is touched; the other order would empty
    // or create the destination and then fail.
    EXPECT_EQ(take(sys_unix_copy_file(path("missing").c_str(), path("dst").c_str())),
              sysText(ENOENT, path("missing")));
    EXPECT_EQ(readText(path("dst")), "keep me");
    // No destination is created either.
    EXPECT_NE(take(sys_unix_copy_file(path("missing").c_str(), path("new").c_str())), "");
    EXPECT_FALSE(fs::exists(path("new")));
}

TEST_F(SysIfTest, CopyOntoItselfIsRefusedAndKeepsTheFile) {
    writeText(path("f"), "precious");
    fs::create_hard_link(path("f"), path("link"));
    fs::create_symlink(path("f"), path("sym"));
    // Comparing path texts would miss the hard link and the symbolic link, so the files themselves
    // must be compared. Without the refusal, opening the destination for writing would empty the
    // source before it is read.
    const std::string spellings[] = {path("f"), dir + "//f", path("link"), path("sym")};
    for (const std::string& to : spellings) {
        std::string err = take(sys_unix_copy_file(path("f").c_str(), to.c_str()));
        EXPECT_EQ(err, "cannot copy a file onto itself\n" + path("f")) << to;
        EXPECT_EQ(readText(path("f")), "precious") << to;
    }
}

TEST_F(SysIfTest, CopyIntoAnUnwritablePlaceReportsTheDestination) {
    writeText(path("src"), "x");
    // The source opens here, so the failure must carry the destination's path to point at the
    // right file.
    EXPECT_EQ(take(sys_unix_copy_file(path("src").c_str(), path("nodir/dst").c_str())),
              sysText(ENOENT, path("nodir/dst")));
    // Writing fails on a full device.
    if (access("/dev/full", W_OK) == 0) {
        // This device can be opened and then refuses the data. With one buffered byte the error
        // may surface as late as the flush or close, so those results count too.
        EXPECT_EQ(take(sys_unix_copy_file(path("src").c_str(), "/dev/full")), sysText(ENOSPC, "/dev/full"));
    }
}

TEST_F(SysIfTest, DeleteTreeRemovesEverythingBelow) {
    fs::create_directories(path("tree/a/b/c"));
    writeText(path("tree/top"), "1");
    writeText(path("tree/a/mid"), "2");
    writeText(path("tree/a/b/c/deep"), "3");
    writeText(path("tree/.hidden"), "4");
    // The trailing slash is accepted, and the entry with a leading dot goes as well; if it were
    // left, the directory could not be removed.
    EXPECT_EQ(take(sys_unix_dir_delete((path("tree") + "/").c_str())), "");
    EXPECT_FALSE(fs::exists(path("tree")));

    EXPECT_EQ(take(sys_unix_dir_delete(path("tree").c_str())), sysText(ENOENT, path("tree")));
    EXPECT_EQ(take(sys_unix_dir_delete(nullptr)), "null file name");
    writeText(path("plain"), "x");
    // A plain file is refused and stays where it is; the function deletes directories only.
    EXPECT_EQ(take(sys_unix_dir_delete(path("plain").c_str())), sysText(ENOTDIR, path("plain")));
    EXPECT_TRUE(fs::exists(path("plain")));
}

TEST_F(SysIfTest, DeleteTreeNeverFollowsSymbolicLinks) {
    fs::create_directories(path("outside/inner"));
    writeText(path("outside/kept"), "k");
    writeText(path("outside/inner/kept2"), "k2");
    writeText(path("lonefile"), "l");
    fs::create_directories(path("tree/sub"));
    // The links cover a directory at two depths, a file and a target that does not exist. Each
    // must be removed as a link: following the first two would empty "outside", and following the
    // last would fail with ENOENT.
    fs::create_directory_symlink(path("outside"), path("tree/dirlink"));
    fs::create_directory_symlink(path("outside"), path("tree/sub/dirlink2"));
    fs::create_symlink(path("lonefile"), path("tree/filelink"));
    fs::create_symlink(path("nowhere"), path("tree/dangling"));

    EXPECT_EQ(take(sys_unix_dir_delete(path("tree").c_str())), "");
    EXPECT_FALSE(fs::exists(path("tree")));
    EXPECT_EQ(readText(path("outside/kept")), "k");
    EXPECT_EQ(readText(path("outside/inner/kept2")), "k2");
    EXPECT_EQ(readText(path("lonefile")), "l");

    // A link given as the tree itself is not entered either.
    fs::create_directory_symlink(path("outside"), path("toplink"));
    EXPECT_EQ(take(sys_unix_dir_delete(path("toplink").c_str())), sysText(ENOTDIR, path("toplink")));
    EXPECT_EQ(readText(path("outside/kept")), "k");
    EXPECT_TRUE(fs::is_symlink(path("toplink")));
}

TEST_F(SysIfTest, DeleteTreeStopsAtTheFirstFailure) {
    fs::create_directories(path("tree/locked"));
    writeText(path("tree/locked/f"), "x");
    // Mode 0500 lets the directory be listed and entered, but removing an entry needs write
    // permission on the directory that holds it, so deleting "f" fails.
    chmod(path("tree/locked").c_str(), 0500);
    // Permissions do not bind root: then the deletion runs as an ordinary user.
    const uid_t nobody = 65534;
    if (geteuid() == 0) {
        // The top directory from mkdtemp is open to its owner alone, so all levels change hands;
        // otherwise the ordinary user could not even reach the tree.
        for (const char* p : {"", "/tree", "/tree/locked", "/tree/locked/f"})
            ASSERT_EQ(chown((dir + p).c_str(), nobody, nobody), 0) << p;
    }
    // An exit status holds just a small number, so the error text travels back to the parent
    // through this pipe.
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t child = spawn([&] {
        // The group is changed first, because after giving up the root user id the process may no
        // longer change it.
        if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) return 1;
        std::string err = take(sys_unix_dir_delete(path("tree").c_str()));
        return write(result[1], err.data(), err.size()) == static_cast<ssize_t>(err.size()) ? 0 : 2;
    });
    // With the parent's write end closed, the read below ends even if the child dies before
    // writing anything.
    close(result[1]);
    char buf[4096];
    ssize_t n = read(result[0], buf, sizeof buf);
    close(result[0]);
    EXPECT_EQ(waitExit(child), 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), sysText(EACCES, path("tree/locked/f")));
    // Restores write permission, so that TearDown can remove the directory when not running as
    // root.
    chmod(path("tree/locked").c_str(), 0700);
    EXPECT_TRUE(fs::exists(path("tree/locked/f")));
}

TEST_F(SysIfTest, ListsAndCountsDirectoryEntries) {
    for (const char* name : {"m1.mod", "m22.mod", "x.mod", "m3.txt", ".m4.mod"}) writeText(path(name), "");
    std::vector<std::string> found = {"already"};
    // Matches are appended and the entry already in the list stays, but the result counts the new
    // ones only, so it is 2 while the list holds 3. The names come without their directory.
    EXPECT_EQ(sys_unix_file_count((dir + "//m*.mod").c_str(), found), 2);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"already", "m1.mod", "m22.mod"}));
    std::vector<std::string> dotted;
    EXPECT_EQ(sys_unix_file_count(path("*.mod").c_str(), dotted), 4);  // no special leading dot
    EXPECT_EQ(sys_unix_file_count(path("missing/*").c_str(), dotted), 0);

    std::vector<std::string> names = {"stale"};
    // Unlike the counting function, this one replaces the old content of the list, and it reports
    // "." and ".." too.
    getDirectoryList(dir.c_str(), names);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", ".m4.mod", "m1.mod", "m22.mod", "m3.txt", "x.mod"}));
    getDirectoryList(path("m1.mod").c_str(), names);
    // A path that is no directory leaves an empty list, not the names from the previous call.
    EXPECT_TRUE(names.empty());
}

TEST_F(SysIfTest, ReadAndWriteWholeFiles) {
    struct Case {
        std::string stored, read;
    };
    // A carriage return is dropped when a newline or the end of the file follows it, and kept
    // elsewhere. In "\r\r\n" only the second one precedes the newline, so "\r\n" remains and is
    // not converted again.
    const Case cases[] = {
        {"a\r\nb\r\n", "a\nb\n"}, {"a\rb", "a\rb"}, {"end\r", "end"}, {"\r\r\n", "\r\n"}, {"", ""},
        {"plain\n", "plain\n"},
    };
    for (const Case& c : cases) {
        writeText(path("f"), c.stored);
        char* text = read_file(path("f").c_str(), true);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), c.read);
        // This text is released with free, unlike the strings of the other functions, which go
        // through Str_Delete_Ex.
        free(text);
    }
    EXPECT_EQ(read_file(path("missing").c_str()), nullptr);
    EXPECT_EQ(read_file(dir.c_str(), true), nullptr);
    EXPECT_EQ(read_file(nullptr), nullptr);
    // A file that gives fewer bytes than its size says (as one that shrank
    // while it was read): a partial text must not pass for the whole file.
    // A kernel attribute file claims a whole page and holds a few bytes.
    const char* shortFile = "/sys/devices/system/cpu/online";
    struct stat info;
    // Runs only where the file claims more than 64 bytes, so the gap between the claimed and the
    // delivered size really exists.
    if (stat(shortFile, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 64) {
        EXPECT_EQ(read_file(shortFile, true), nullptr);
    }

    ASSERT_TRUE(write_file((dir + "//w").c_str(), "first, longer text"));
    ASSERT_TRUE(write_file(path("w").c_str(), "second"));
    EXPECT_EQ(readText(path("w")), "second");
    EXPECT_FALSE(write_file(path("nodir/w").c_str(), "x"));
    if (access("/dev/full", W_OK) == 0) {
        // Opening succeeds here, so false can only come from checking the write or the close.
        EXPECT_FALSE(write_file("/dev/full", "x"));
    }

    char* a = nullptr;
    size_t n = 7;
    EXPECT_EQ(readFile(path("w").c_str(), &a, &n), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(n, 7u);
}

TEST_F(SysIfTest, TemporaryFileNames) {
    char* name = TempFileName((dir + "/").c_str(), "pre", false);
    ASSERT_NE(name, nullptr);
    std::string s = name;
    // Six characters follow the prefix, and the directory's trailing slash is not doubled. Just a
    // name is produced; no file is created for it.
    EXPECT_EQ(s.size(), path("pre").size() + 6) << s;
    EXPECT_EQ(s.compare(0, path("pre").size(), path("pre")), 0) << s;
    EXPECT_FALSE(fs::exists(s));
    Str_Delete_Ex(nullptr, name);

    name = TempFileName(nullptr, nullptr, false);
    // A null directory falls back to /tmp and a null prefix to VORDA.
    EXPECT_EQ(std::string(name).compare(0, 10, "/tmp/VORDA"), 0) << name;
    Str_Delete_Ex(nullptr, name);
    name = TempFileName(dir.c_str(), "p", true);
    // With true as the last argument, /tmp is used although a directory was given.
    EXPECT_EQ(std::string(name).compare(0, 6, "/tmp/p"), 0) << name;
    Str_Delete_Ex(nullptr, name);

    char out[4096];
    EXPECT_EQ(take(TempFileNameSafe(dir.c_str(), "ar", out)), "");
    EXPECT_EQ(std::string(out).compare(0, path("ar").size(), path("ar")), 0);
    EXPECT_EQ(take(TempFileNameShort(dir.c_str(), "ar", out)), "");
    // The name has to fit the caller's buffer of 4096 characters, so this prefix of 5000 must give
    // an error and not an overrun.
    EXPECT_EQ(take(TempFileNameSafe(dir.c_str(), std::string(5000, 'x').c_str(), out)),
              "unable to get a temporary file");

    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        char* n = TempFileName(dir.c_str(), "u");
        names.insert(n);
        Str_Delete_Ex(nullptr, n);
    }
    // No file is created to reserve a name, so a repeat among the 50 is possible, and the test
    // asks for nearly all distinct names instead of all.
    EXPECT_GT(names.size(), 45u);
}

TEST_F(SysIfTest, NumberedFileCounter) {
    const std::string prefix = path("seq");
    // The counter is kept in a file name: the prefix, the next number and ".0". With no such file
    // the first draw returns 1 and leaves seq2.0; the next returns 2 and leaves seq3.0 in its
    // place.
    EXPECT_EQ(sys_unix_get_newIndex(prefix.c_str()), 1);
    EXPECT_TRUE(fs::exists(path("seq2.0")));
    EXPECT_EQ(sys_unix_get_newIndex(prefix.c_str()), 2);
    EXPECT_FALSE(fs::exists(path("seq2.0")));
    EXPECT_TRUE(fs::exists(path("seq3.0")));
    EXPECT_EQ(sys_unix_get_newIndex((dir + "//seq").c_str()), 3);

    // Other families and look-alikes in the directory are not counters.
    for (const char* other : {"seqx5.0", "seq.0", "seq9.1", "seq7x.0", "se4.0"}) writeText(path(other), "");
    EXPECT_EQ(sys_unix_get_newIndex(prefix.c_str()), 4);
    EXPECT_EQ(sys_unix_get_newIndex(path("other").c_str()), 1);

    // Drawn numbers start at 1, which leaves 0 free to signal failure.
    EXPECT_EQ(sys_unix_get_newIndex(path("nodir/seq").c_str()), 0);
    EXPECT_EQ(sys_unix_get_newIndex(nullptr), 0);
}

TEST_F(SysIfTest, ConcurrentProcessesNeverDrawTheSameNumber) {
    const int kProcesses = 6, kDraws = 60;
    // Each round starts a new family, so the processes also race to create it.
    for (int round = 0; round < 5; ++round) {
        // The underscore keeps the round's digit apart from the counter's number: round 0 starts
        // with seq0_2.0.
        const std::string base = "seq" + std::to_string(round) + "_";
        const std::string prefix = path(base);
        int pipes[kProcesses][2];
        // A starting gate: nobody writes to this pipe, so a read returns 0 only once all copies of
        // its write end are closed.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            ASSERT_EQ(pipe(pipes[p]), 0);
            children.push_back(spawn([&, p] {
                // The child inherited a copy of the write end; keeping it would hold the gate shut
                // for itself and the others.
                close(go[1]);
                char c;
                if (read(go[0], &c, 1) != 0) return 3;  // released together when the pipe closes
                for (int i = 0; i < kDraws; ++i) {
                    int n = sys_unix_get_newIndex(prefix.c_str());
                    // A child writes 60 small numbers in all, which fit into the pipe's buffer, so
                    // it does not have to wait for the parent to read.
                    if (write(pipes[p][1], &n, sizeof n) != sizeof n) return 4;
                }
                return 0;
            }));
            // Closed before the next fork, so later children do not inherit it and the parent's
            // read loop sees the end of data when child p exits.
            close(pipes[p][1]);
        }
        close(go[0]);
        // Closing the parent's copy opens the gate, once the children have closed theirs.
        close(go[1]);

        std::vector<int> numbers;
        for (int p = 0; p < kProcesses; ++p) {
            int n;
            while (read(pipes[p][0], &n, sizeof n) == sizeof n) numbers.push_back(n);
            close(pipes[p][0]);
        }
        for (pid_t pid : children) EXPECT_EQ(waitExit(pid), 0);

        ASSERT_EQ(numbers.size(), static_cast<size_t>(kProcesses * kDraws));
        std::sort(numbers.begin(), numbers.end());
        // Sorted, the 360 numbers must be exactly 1 to 360. That rules out duplicates and gaps
        // alike.
        for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<int>(i + 1)) << "round " << round;
        // One counter file remains, naming the next number.
        std::vector<std::string> counters;
        EXPECT_EQ(sys_unix_file_count((prefix + "*.0").c_str(), counters), 1);
        // After 6 times 60 draws the next number is 361, so round 0 ends with seq0_361.0.
        EXPECT_EQ(counters[0], base + std::to_string(kProcesses * kDraws + 1) + ".0");
    }
}

// A child that takes the lock, holds it for a while, writes marker (when
// given) and only then releases it; returns once the child holds the lock.
pid_t holdLockInChild(const std::string& lock, const std::string& marker) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t holder = spawn([&] {
        int fd = -1;
        if (sys_unix_lock_file(lock.c_str(), &fd) != nullptr) return 1;
        if (write(ready[1], "x", 1) != 1) return 2;
        // Gives the caller time to reach its own lock call while the lock is still held.
        usleep(300 * 1000);
        // The marker must be complete before the unlock. A waiter that gets the lock and finds no
        // marker was let in too early.
        if (!marker.empty()) std::ofstream(marker) << "yes";
        return sys_unix_unlock_file(fd) == nullptr ? 0 : 3;
    });
    // Without this, the read would block forever if the child failed before sending its byte. Now
    // it sees the end of data, and -1 is returned.
    close(ready[1]);
    char c;
    bool held = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return held ? holder : -1;
}

TEST_F(SysIfTest, LockFileWaitsForAnotherProcess) {
    const std::string lock = path("servdata.lck");
    pid_t holder = holdLockInChild(lock, path("released"));
    ASSERT_GT(holder, 0);

    int fd = -1;
    EXPECT_EQ(take(sys_unix_lock_file(lock.c_str(), &fd)), "");
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(fs::exists(path("released"))) << "the lock was granted while the other process held it";
    EXPECT_EQ(waitExit(holder), 0);
    EXPECT_EQ(take(sys_unix_unlock_file(fd)), "");

    fd = 7;
    // fd is preset to 7 so that the -1 checked next must come from the failed call.
    EXPECT_EQ(take(sys_unix_lock_file(path("nodir/x.lck").c_str(), &fd)), sysText(ENOENT, path("nodir/x.lck")));
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(take(sys_unix_lock_file(nullptr, &fd)), "null file name");
    // Unlocking knows only a descriptor, so the error text has no path line.
    EXPECT_EQ(take(sys_unix_unlock_file(-1)), strerror(EBADF));
}

// Interrupts the process every millisecond through a handler installed
// without SA_RESTART, so blocking calls really fail with EINTR.
class Interrupter {
public:
    Interrupter() {
        struct sigaction sa = {};
        // An empty handler is needed: by default SIGALRM would end the process, and an ignored
        // signal would not interrupt a call.
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        // The first signal comes after 1000 microseconds, and the timer then repeats at the same
        // interval.
        struct itimerval t = {{0, 1000}, {0, 1000}};
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~Interrupter() {
        struct itimerval t = {};
        // The timer is stopped before the old handler returns; in the other order a late signal
        // could meet the default action and end the process.
        setitimer(ITIMER_REAL, &t, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

private:
    struct sigaction old_;
};

TEST_F(SysIfTest, InterruptedCallsAreRepeated) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // One mebibyte is far more than a pipe normally buffers, so the writer has to wait for the
    // reader again and again.
    std::string data(1 << 20, 'z');
    // Marks the start of each 4096-byte block with a letter, a for block 0, b for block 1 and a
    // again at block 26, so a lost or repeated block shows in the comparison.
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('a' + i / 4096 % 26);
    pid_t reader = spawn([&] {
        // The child's copy of the write end must go, or its read would never report the end of
        // data.
        close(fds[1]);
        std::string got;
        char buf[512];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) != 0) {
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            usleep(20);
        }
        return got == data ? 0 : 1;
    });
    close(fds[0]);
    {
        Interrupter interrupts;
        // The reader drains slowly, so the writes block and are interrupted.
        EXPECT_EQ(sys_unix_write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // The reader stops only at the end of data, so this must come before waiting for it; otherwise
    // both processes would wait for each other.
    close(fds[1]);
    EXPECT_EQ(waitExit(reader), 0);

    // Waiting for a lock across many interruptions is not a failed attempt.
    pid_t holder = holdLockInChild(path("l.lck"), "");
    ASSERT_GT(holder, 0);
    int fd = -1;
    {
        Interrupter interrupts;
        // The holder keeps the lock for 300 milliseconds and a signal arrives about every
        // millisecond, so the wait is broken off many times and must be resumed each time.
        EXPECT_EQ(take(sys_unix_lock_file(path("l.lck").c_str(), &fd)), "");
    }
    EXPECT_EQ(waitExit(holder), 0);
    sys_unix_unlock_file(fd);
}

}  // namespace
