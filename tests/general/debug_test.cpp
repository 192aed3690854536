/*
 * Checks the process-wide logger: which lines it writes, how they look, where they go, and how
 * they are also forwarded to log4cxx. A line passes the local level filter on its way to the file,
 * or to standard error if no file is open; forwarding has its own filter and works only while
 * loggerXConfigured is set. There is one logger per process and its state outlives a test, so the
 * fixtures start it on a fresh file and reset it afterwards. Expected texts use "<P>" for the time
 * and process id, which prefixLength verifies.
 */
#include "general/debug.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <log4cxx/level.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "general/vorda_time.h"

namespace {

using Debug::Logger;

// The process id keeps test programs that run at the same time out of each other's files.
std::string tempPath(const std::string& name) {
    return testing::TempDir() + "debug_test_" + std::to_string(getpid()) + "_" + name;
}

// A file that can't be opened gives an empty string, not an error.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The length of the prefix "<time> (PID <our pid>): " that begins line, or 0;
// the time part must be the server time now or a second or two ago.
size_t prefixLength(const std::string& line) {
    std::string pid = " (PID " + std::to_string(getpid()) + "): ";
    size_t at = line.find(pid);
    if (at == std::string::npos || at == 0) return 0;
    std::string stamp = line.substr(0, at);
    // The clock may have moved on between writing and checking, so the present second and the two
    // before it are accepted. Any other time text fails the test.
    for (int delta = 0; delta >= -2; --delta) {
        char buf[1000];
        if (stamp == timestamp_str(buf, timestamp() + delta)) return at + pid.size();
    }
    ADD_FAILURE() << "unexpected time text: " << stamp;
    return 0;
}

// Each test logs into its own file and leaves the process logger silent on
// standard error again.
class ProcessLogger : public testing::Test {
protected:
    void SetUp() override {
        path = tempPath(testing::UnitTest::GetInstance()->current_test_info()->name());
        // start appends to an existing file, so a leftover from an earlier run would show up in
        // the comparison.
        unlink(path.c_str());
        ASSERT_EQ(logger().start(path.c_str(), 20), nullptr);
    }
    void TearDown() override {
        // Starting without a file closes the current one before it is unlinked below. Level 0 then
        // mutes the ordinary lines, and clearing the flag ends any forwarding that a log4cxx test
        // switched on.
        logger().start(nullptr, 1);
        logger().setLevel(0);
        Logger::loggerXConfigured = false;
        unlink(path.c_str());
    }
    static Logger& logger() { return Logger::getLogger(); }
    // The file's text with every line's prefix replaced by "<P>".
    std::string lines() {
        std::string text = readAll(path), out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            size_t prefix = prefixLength(line);
            out += prefix ? "<P>" + line.substr(prefix) : line;
            out += "\n";
        }
        // getline drops the line ends and the loop puts one after every line. If the text did not
        // end in one, the last is surplus and is removed again.
        if (!text.empty() && text.back() != '\n') out.pop_back();
        return out;
    }
    std::string path;
};

// writeLn adds both prefix and line end, write adds the prefix only, and writeContinued adds
// neither. A line built in pieces therefore needs its own "\n" in the last piece.
TEST_F(ProcessLogger, LineFormatAndContinuation) {
    logger().writeLn(1, "hello %d", 42);
    logger().write(1, "a=");
    logger().writeContinued(1, "%d", 5);
    logger().writeContinued(1, " and %s\n", "more");
    logger().writeContinued(1, "no prefix\n");
    EXPECT_EQ(lines(), "<P>hello 42\n<P>a=5 and more\nno prefix\n");
}

// A line is written if its level is not above the logger's: 6 passes at 10, 21 does not at 20.
// LogAlways is the largest unsigned value and would fail that comparison everywhere, so it has to
// be treated apart, and it passes even at level 0.
TEST_F(ProcessLogger, LevelFiltering) {
    struct Case {
        unsigned loggerLevel;
        unsigned lineLevel;
        bool written;
    } cases[] = {
        {0, 1, false},  {0, Logger::LogAlways, true}, {1, 1, true},   {1, 2, false}, {3, 3, true},
        {3, 5, false},  {10, 6, true},                {20, 20, true}, {20, 21, false},
        {1, Logger::LogAlways, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(logger().start(path.c_str(), c.loggerLevel), nullptr);
        logger().writeLn(c.lineLevel, "line");
        logger().writeContinued(c.lineLevel, "cont\n");
        // Closes the file before it is read. It is unlinked at the end of each round because the
        // next start would append to it.
        logger().start(nullptr, 1);
        std::string got = lines();
        EXPECT_EQ(got, c.written ? "<P>line\ncont\n" : "") << c.loggerLevel << "/" << c.lineLevel;
        unlink(path.c_str());
    }
}

// As the level of the logger itself, LogAlways makes no sense and becomes 1, whereas 0 is kept.
TEST_F(ProcessLogger, StartTakesAlwaysAsOne) {
    EXPECT_EQ(Logger::LogAlways, 0xFFFFFFFFu);
    EXPECT_EQ(Logger::LogMinimal, 1u);
    ASSERT_EQ(logger().start(path.c_str(), Logger::LogAlways), nullptr);
    EXPECT_EQ(logger().getLevel(), 1u);
    ASSERT_EQ(logger().start(path.c_str(), 0), nullptr);
    EXPECT_EQ(logger().getLevel(), 0u);
}

TEST_F(ProcessLogger, SetLevelReportsTheRequestedValue) {
    logger().setLevel(Logger::LogAlways);
    EXPECT_EQ(logger().getLevel(), 1u);
    logger().setLevel(6);
    EXPECT_EQ(logger().getLevel(), 6u);
    logger().setLevel(0);  // silent: level 0 keeps only LogAlways lines
    EXPECT_EQ(logger().getLevel(), 0u);
    // The line shows the requested value as a signed number, hence -1 for LogAlways although 1 is
    // stored. The change to 0 leaves no line in the file.
    EXPECT_EQ(lines(), "<P>Logging level set to -1\n<P>Logging level set to 6\n");
}

// The values come out sorted by key, whatever order they were passed in, and an empty value still
// gets its line. The level decides for the whole block, heading included.
TEST_F(ProcessLogger, WriteValuesInKeyOrder) {
    logger().writeValues(1, "Global security values:",
                         {{"secureModeReceiveTimeout", "30"}, {"secureModeCertLabel", "srv"}, {"secureModeMcsEnabled", ""}});
    logger().writeValues(2, "too detailed", {{"k", "v"}});
    logger().setLevel(1);
    logger().writeValues(2, "filtered", {{"k", "v"}});
    EXPECT_EQ(lines(),
              "<P>Global security values:\n<P>    secureModeCertLabel: srv\n<P>    secureModeMcsEnabled: \n"
              "<P>    secureModeReceiveTimeout: 30\n<P>too detailed\n<P>    k: v\n<P>Logging level set to 1\n");
}

TEST_F(ProcessLogger, LongLinesAreWrittenWhole) {
    // The text is far longer than a usual line buffer, so a fixed size in the formatting would
    // show as a cut.
    std::string big(100000, 'x');
    logger().writeLn(1, "[%s]", big.c_str());
    EXPECT_EQ(lines(), "<P>[" + big + "]\n");
}

TEST_F(ProcessLogger, AssertionsLogAndContinue) {
    logger().setLevel(0);  // assertions are written at every level
    // The percent signs must arrive unchanged: an assertion text is data and may not be used as a
    // format, where %s and %n would read arguments that don't exist.
    pvk_assert_fn("100% %s %n sure", "../general/x.c", 12);
    pvk_assert_fn(nullptr, "y.c", 7);
    int value = 3;
    // The line number expected below is counted back from its own line by two, to this failing
    // assertion. These three lines must stay together.
    pvk_assert(value == 4);
    pvk_assert(value == 3);
    int line = __LINE__ - 2;
    EXPECT_EQ(lines(), "<P>ASSERTION FAILED, Line 12, ../general/x.c: 100% %s %n sure\n"
                       "<P>ASSERTION FAILED, Line 7, y.c: No information available.\n"
                       "<P>ASSERTION FAILED, Line " + std::to_string(line) + ", " + __FILE__ + ": value == 4\n");
}

TEST_F(ProcessLogger, StopClosesTheFileAndFallsBackToStderr) {
    logger().writeLn(1, "to the file");
    // stop first writes its own last line and then closes the file. Later lines are not lost but
    // go to standard error.
    EXPECT_EQ(logger().stop(), nullptr);
    EXPECT_EQ(logger().stop(), nullptr);  // nothing open: nothing happens
    testing::internal::CaptureStderr();
    logger().writeLn(1, "to stderr");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(), "<P>to the file\n<P>Logging stopped\n");
    size_t prefix = prefixLength(err);
    EXPECT_NE(prefix, 0u) << err;
    EXPECT_EQ(err.substr(prefix), "to stderr\n");
}

TEST_F(ProcessLogger, StartWithoutFileClosesTheOldOne) {
    logger().writeLn(1, "first");
    ASSERT_EQ(logger().start(nullptr, 3), nullptr);
    EXPECT_EQ(logger().getLevel(), 3u);
    testing::internal::CaptureStderr();
    logger().writeLn(3, "second");
    std::string err = testing::internal::GetCapturedStderr();
    // Unlike stop, a new start closes the old file without a farewell line.
    EXPECT_EQ(lines(), "<P>first\n");
    EXPECT_NE(err.find("): second\n"), std::string::npos) << err;
}

TEST_F(ProcessLogger, StartAppendsToAnExistingFile) {
    logger().writeLn(1, "one");
    ASSERT_EQ(logger().start(path.c_str(), 1), nullptr);
    logger().writeLn(1, "two");
    EXPECT_EQ(lines(), "<P>one\n<P>two\n");
}

TEST_F(ProcessLogger, UnopenableFileGivesTheErrorAndStderr) {
    // The directory does not exist, so the file can't be created. start returns a text naming the
    // path, yet it takes over the level and leaves the logger usable on standard error.
    std::string bad = tempPath("missing-dir") + "/x.log";
    const char* error = logger().start(bad.c_str(), 2);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error).find(bad), std::string::npos) << error;
    EXPECT_EQ(logger().getLevel(), 2u);
    testing::internal::CaptureStderr();
    logger().writeLn(2, "still logged");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("): still logged\n"), std::string::npos);
}

TEST_F(ProcessLogger, ForkedChildWritesItsOwnProcessId) {
    logger().writeLn(1, "parent");
    // Text still waiting in a stdio buffer would be copied into the child by the fork.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        logger().writeLn(1, "child %d", static_cast<int>(getpid()));
        // Leaves without running the remaining tests or the exit handlers. stdio buffers are not
        // flushed either, so the child's line is found only if the logger has already passed it on
        // to the file.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::string text = readAll(path);
    // The prefix must carry the child's own id, so the logger may not keep the id it had before
    // the fork.
    std::string expected = " (PID " + std::to_string(child) + "): child " + std::to_string(child) + "\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_NE(text.find(" (PID " + std::to_string(getpid()) + "): parent\n"), std::string::npos) << text;
}

TEST(ProcessLoggerForwarding, OffWithoutConfiguration) {
    Logger::loggerXConfigured = false;
    EXPECT_FALSE(Debug::getLogger());
    EXPECT_EQ(Debug::getLogLevel(), 0);
}

// A real log4cxx XML configuration: the program logger writes "level|message"
// lines to a file appender.
class Log4cxxForwarding : public ProcessLogger {
protected:
    void SetUp() override {
        ProcessLogger::SetUp();
        appended = tempPath("appender.log");
        config = tempPath("log4cxx.xml");
        // The appender appends, so an old file has to go first.
        unlink(appended.c_str());
        std::ofstream xml(config);
        xml << "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
               "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
               "  <appender name=\"file\" class=\"org.apache.log4j.FileAppender\">\n"
               "    <param name=\"File\" value=\"" << appended << "\"/>\n"
               "    <param name=\"Append\" value=\"true\"/>\n"
               "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
               "      <param name=\"ConversionPattern\" value=\"%p|%m|%F%n\"/>\n"
               "    </layout>\n"
               "  </appender>\n"
               "  <logger name=\"com.zentrix.kwp.vorda\">\n"
               "    <level value=\"DEBUG\"/>\n"
               "    <appender-ref ref=\"file\"/>\n"
               "  </logger>\n"
               "</log4j:configuration>\n";
    }
    void TearDown() override {
        // log4cxx keeps its loggers for the life of the process, and some tests change the level
        // or remove it. This has to happen before the base TearDown clears the flag, after which
        // getLogger gives null.
        if (Debug::getLogger()) Debug::getLogger()->setLevel(log4cxx::Level::getDebug());
        ProcessLogger::TearDown();
        unlink(appended.c_str());
        unlink(config.c_str());
    }
    std::string forwarded() { return readAll(appended); }
    std::string pid() { return std::to_string(getpid()); }
    std::string appended, config;
};

TEST_F(Log4cxxForwarding, LinesArriveAtTheirLevels) {
    ASSERT_TRUE(Debug::configureXml(config.c_str()));
    EXPECT_TRUE(Logger::loggerXConfigured);
    ASSERT_TRUE(Debug::getLogger());
    EXPECT_EQ(Debug::getLogger()->getName(), "com.zentrix.kwp.vorda");
    EXPECT_EQ(Debug::getLogLevel(), log4cxx::Level::DEBUG_INT);

    // The local level does not limit forwarding: even the report of this change is forwarded,
    // though it does not reach the file.
    logger().setLevel(0);  // nothing passes locally but LogAlways
    logger().writeLn(20, "deep %d", 1);
    logger().writeLn(3, "normal %s", "detail");
    logger().writeLn(Logger::LogAlways, "event");
    logger().write(5, "start ");
    logger().writeContinued(5, "continued");
    logger().writeLn(2, "%s", "");  // empty texts are dropped, the prefix is not
    logger().writeContinued(2, "%s", "");
    // The forwarded prefix has the process id but no time. Levels 2 and 3 and LogAlways arrive as
    // INFO, 5 and 20 as DEBUG, and a continued piece becomes an event of its own without a prefix.
    const std::string p = "(PID " + pid() + "): C/S : ";
    EXPECT_EQ(forwarded(), "INFO|" + p + "Logging level set to 0|../general/debug.c\n"
                           "DEBUG|" + p + "deep 1|../general/debug.c\n"
                           "INFO|" + p + "normal detail|../general/debug.c\n"
                           "INFO|" + p + "event|../general/debug.c\n"
                           "DEBUG|" + p + "start |../general/debug.c\n"
                           "DEBUG|continued|../general/debug.c\n"
                           "INFO|" + p + "|../general/debug.c\n");
    // The local log got only the LogAlways line.
    EXPECT_EQ(lines(), "<P>event\n");
}

TEST_F(Log4cxxForwarding, InfoLevelDropsDetail) {
    ASSERT_TRUE(Debug::configureXml(config.c_str()));
    // The level in log4cxx now decides: a line of level 20 counts as DEBUG and is dropped, one of
    // level 1 counts as INFO and passes.
    Debug::getLogger()->setLevel(log4cxx::Level::getInfo());
    logger().writeLn(20, "dropped");
    logger().writeLn(1, "kept");
    EXPECT_EQ(forwarded(), "INFO|(PID " + pid() + "): C/S : kept|../general/debug.c\n");
}

TEST_F(Log4cxxForwarding, NothingForwardedWhenOffOrWithoutOwnLevel) {
    ASSERT_TRUE(Debug::configureXml(config.c_str()));
    Debug::getLogger()->setLevel(log4cxx::Level::getOff());
    // OFF is the highest level there is, so no line reaches it.
    EXPECT_EQ(Debug::getLogLevel(), INT_MAX);
    logger().writeLn(1, "not forwarded");
    // A null level removes the logger's own one. getLogLevel then reports 0, the same as without a
    // configuration, and forwarding stops while the local file goes on.
    Debug::getLogger()->setLevel(log4cxx::LevelPtr());
    EXPECT_EQ(Debug::getLogLevel(), 0);
    logger().writeLn(1, "not forwarded either");
    EXPECT_EQ(forwarded(), "");
    EXPECT_EQ(lines(), "<P>not forwarded\n<P>not forwarded either\n");
}

TEST_F(Log4cxxForwarding, FlagOffStopsForwarding) {
    ASSERT_TRUE(Debug::configureXml(config.c_str()));
    // The configuration in log4cxx is still in place; the flag alone cuts the logger off from it.
    Logger::loggerXConfigured = false;
    logger().writeLn(1, "local only");
    EXPECT_EQ(forwarded(), "");
    EXPECT_FALSE(Debug::getLogger());
}

TEST_F(Log4cxxForwarding, BadConfigurationClearsTheFlag) {
    // The flag is set beforehand to show that a failed configuration clears it and does not just
    // leave it unset.
    Logger::loggerXConfigured = true;
    std::string missing = tempPath("no-such.xml");
    EXPECT_FALSE(Debug::configureXml(missing.c_str()));
    EXPECT_FALSE(Logger::loggerXConfigured);
    EXPECT_FALSE(Debug::configureXml(nullptr));
    EXPECT_FALSE(Logger::loggerXConfigured);
}

TEST_F(Log4cxxForwarding, ClientProgramUsesItsOwnLogger) {
    ASSERT_TRUE(Debug::configureXml(config.c_str()));
    Debug::setProgramLoggerName(Debug::ClientLoggerName);
    ASSERT_TRUE(Debug::getLogger());
    EXPECT_EQ(Debug::getLogger()->getName(), "com.zentrix.kwp.vordaClient");
    // The name is process-wide, so it is set back for the tests that follow.
    Debug::setProgramLoggerName(Debug::ServerLoggerName);
    EXPECT_EQ(Debug::getLogger()->getName(), "com.zentrix.kwp.vorda");
}

// Run in a fresh process by the test below: configures a watched XML file
// and returns, so the process exits.
TEST(Log4cxxExitHelper, DISABLED_ConfigureAndReturn) {
    // The parent passes the path through the environment. Without it, for example when the
    // disabled tests are run by hand, there is nothing to do.
    const char* config = getenv("VORDA_TEST_LOG4CXX_XML");
    if (!config) GTEST_SKIP();
    ASSERT_TRUE(Debug::configureXml(config));
    Logger::getLogger().writeLn(1, "configured");
}

TEST_F(Log4cxxForwarding, ProcessWithAWatchedConfigurationExits) {
    // The child replaces itself with a new run of this program, because a fork alone would carry
    // over the logger state but none of the other threads.
    pid_t child = fork();
    if (child == 0) {
        setenv("VORDA_TEST_LOG4CXX_XML", config.c_str(), 1);
        // Keeps the test report of the child out of the parent's output.
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        // /proc/self/exe is the running test program itself. The filter selects the helper alone,
        // and the second option is needed because its name begins with DISABLED_.
        execl("/proc/self/exe", "debug_test", "--gtest_filter=Log4cxxExitHelper.DISABLED_ConfigureAndReturn",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        // Reached only if execl fails; the status 127 then fails the check of the exit code.
        _exit(127);
    }
    // The watcher checks once a minute; the process must not wait for it.
    int status = -1;
    pid_t done = 0;
    // Polls 300 times at 100 ms, about 30 seconds in all. That is less than one interval of the
    // watcher, so a process that waits for it is noticed.
    for (int rounds = 0; rounds < 300 && done == 0; ++rounds) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) usleep(100000);
    }
    if (done == 0) {
        // The hung child is killed and collected so that it does not outlive the test. done stays
        // 0, which makes the check below fail.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_EQ(done, child) << "process did not exit";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The child used the same configuration and so wrote to the same appender file.
    EXPECT_NE(forwarded().find("configured|"), std::string::npos) << forwarded();
}

}  // namespace
