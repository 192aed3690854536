/*
 * Checks the process-wide product information, the singleton that holds it and the creation of
 * directories below the user's home. The version getters follow the global vordaVersionID, so a
 * test that changes it has to put it back for the others. The directory tests run in a fixture
 * that remembers HOME, gives each test a fresh temporary directory, and afterwards restores the
 * variable and removes the directory.
 */
#include "general/runtime_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(RuntimeInfo, OneInstanceWithTheProductIdentity) {
  runtime_info& info = Singleton<runtime_info>::Instance();
  EXPECT_EQ(&info, &Singleton<runtime_info>::Instance());

  std::string expected = std::to_string(VORDA_VERSION_MAJOR) + "." +
                         std::to_string(VORDA_VERSION_MINOR) + "." +
                         std::to_string(VORDA_VERSION_RELEASE) + "." +
                         std::to_string(VORDA_VERSION_PATCH);
  EXPECT_EQ(info.getVordaVersion(), expected);
  EXPECT_TRUE(vordaVersionID.isValid());
  EXPECT_EQ(vordaVersionID.getString(), expected);
  EXPECT_EQ(info.getVordaMajorVersion(), std::to_string(VORDA_VERSION_MAJOR));
  EXPECT_EQ(info.getVordaMinorVersion(), std::to_string(VORDA_VERSION_MINOR));
  EXPECT_EQ(info.getVordaBuildNumber(), std::to_string(VORDA_BUILD_NUMBER));
  EXPECT_EQ(info.getVordaBuildDate(), main_compile_date);
  EXPECT_FALSE(info.isOLESupported());
  EXPECT_EQ(info.getServerVersion(), "");  // nothing sets it

  EXPECT_EQ(info.getVordadInstanceID(), "");
  // The instance lives as long as the process, so the check for an empty ID has to come before
  // this call.
  info.setVordadInstanceID("vordad-7");
  EXPECT_EQ(Singleton<runtime_info>::Instance().getVordadInstanceID(), "vordad-7");
}

TEST(RuntimeInfo, SetVersionIsKept) {
  // The version is global state that the identity test compares with the build's macros, hence the
  // copy put back at the end.
  ProductVersionID saved = vordaVersionID;
  vordaVersionID.setString("7.1");
  EXPECT_EQ(Singleton<runtime_info>::Instance().getVordaVersion(), "7.1");
  EXPECT_EQ(Singleton<runtime_info>::Instance().getVordaMajorVersion(), "7");
  vordaVersionID = saved;
}

TEST(RuntimeInfo, VariantFlagComesFirst) {
  // While this flag is set the result is 7; it is cleared again so that the second read shows the
  // ordinary variants.
  interopServer = 1;
  EXPECT_EQ(Singleton<runtime_info>::Instance().getAppVariantType(), 7);
  interopServer = 0;
  int variant = Singleton<runtime_info>::Instance().getAppVariantType();
  EXPECT_TRUE(variant == 0 || variant == 1 || variant == 2 || variant == 5) << variant;
}

// The destroyer deletes the instance when the process exits.
struct Noisy {
  ~Noisy() { std::cerr << "Noisy destroyed" << std::endl; }
};

// The statement runs in a child process, whose standard error is matched against the text. exit()
// runs the destructors of static objects, which is what triggers the message.
TEST(SingletonDeathTest, DestroyedAtExit) {
  EXPECT_EXIT(
      {
        Singleton<Noisy>::Instance();
        exit(0);
      },
      testing::ExitedWithCode(0), "Noisy destroyed");
}

class LocalDirectory : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorda-home-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home = tmpl;
    const char* old = getenv("HOME");
    // An unset HOME is remembered apart from an empty one, because TearDown must unset it again,
    // not set it to "".
    hadHome = old != nullptr;
    if (hadHome) oldHome = old;
  }
  void TearDown() override {
    if (hadHome)
      setenv("HOME", oldHome.c_str(), 1);
    else
      unsetenv("HOME");
    std::string cmd = "rm -rf '" + home + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  static bool isDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::string home, oldHome;
  bool hadHome = false;
};

TEST_F(LocalDirectory, CreatesEveryLevelOnce) {
  setenv("HOME", home.c_str(), 1);
  std::string expected = home + "/Brenmoor/VORDA/Temp";
  EXPECT_EQ(createLocalDirectory("Temp"), expected);
  EXPECT_TRUE(isDir(home + "/Brenmoor"));
  EXPECT_TRUE(isDir(expected));
  // The second call finds each level already there and still returns the path.
  EXPECT_EQ(createLocalDirectory("Temp"), expected);
}

TEST_F(LocalDirectory, EmptyWhenHomeMissingOrBlocked) {
  unsetenv("HOME");
  EXPECT_EQ(createLocalDirectory("Temp"), "");
  setenv("HOME", "", 1);
  EXPECT_EQ(createLocalDirectory("Temp"), "");

  // A plain file where a level should be.
  setenv("HOME", home.c_str(), 1);
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // call.
  std::ofstream(home + "/Brenmoor") << "file";
  EXPECT_EQ(createLocalDirectory("Temp"), "");
}

TEST_F(LocalDirectory, CreateDirResults) {
  // 0 means created and 2 means the directory was already there. 3 covers both a plain file of
  // that name and a missing parent, since only one level is made.
  EXPECT_EQ(createDir(home + "/new"), 0);
  EXPECT_EQ(createDir(home + "/new"), 2);
  std::ofstream(home + "/file") << "x";
  EXPECT_EQ(createDir(home + "/file"), 3);
  EXPECT_EQ(createDir(home + "/missing/deeper"), 3);
}

}  // namespace
