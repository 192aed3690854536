// vordad start-up, its command line, the files it makes and its exit
// statuses, against the real program.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/protocol_client.h"
#include "tests/support/vordad_fixture.h"

using namespace vordatest;

namespace {

std::string inData(const VordadServer& s, const char* name) { return s.dataDir() + "/" + name; }

// Stops a running server over the wire, as an administrator would.
bool killServer(VordadServer& s) {
    ProtocolClient admin;
    if (!admin.open(s.port()) || !admin.mgmtConnect()) return false;
    Packet reply;
    return admin.call('M', 'K', {}, reply) && reply.isSuccess();
}

}  // namespace

TEST(VordadStartup, FreshDirectoryGetsItsFilesAndKillServerEndsWithZero) {
    VordadServer s;
    ASSERT_TRUE(s.start()) << s.stderrText();
    for (const char* name : {"servdata.dtc", "servdata.lck", "server_settings.dtc",
                             "server_settings.lck", "dbdata.lck"})
        EXPECT_TRUE(fileExists(inData(s, name))) << name;
    std::string log = s.logText();
    EXPECT_NE(log.find("starting server on"), std::string::npos) << log;
    EXPECT_NE(log.find("Listening in plain TCP"), std::string::npos);

    ASSERT_TRUE(killServer(s));
    EXPECT_EQ(s.waitExit(10000), 0) << s.stderrText();
    EXPECT_FALSE(fileExists(inData(s, "servdata.dtc"))) << "the server record outlived the run";
}

TEST(VordadStartup, MissingSettingsEndWithStatusTwo) {
    struct Case {
        const char* what;
        ServerOptions options;
        const char* message;
    };
    ServerOptions noPort;
    noPort.passPort = false;
    ServerOptions badPort;
    badPort.passPort = false;
    badPort.extraArgs = {"-p", "70000"};
    ServerOptions noHome;
    noHome.passHome = false;
    noHome.removeEnv = {"HOME"};
    const Case cases[] = {
        {"no port", noPort, "server port number not specified"},
        {"port out of range", badPort, "70000"},
        {"no product home", noHome, "'HOME' is not set"},
    };
    for (const Case& c : cases) {
        VordadServer s;
        EXPECT_EQ(s.runToExit(c.options), 2) << c.what;
        EXPECT_NE(s.stderrText().find(c.message), std::string::npos) << c.what << ": " << s.stderrText();
        EXPECT_FALSE(fileExists(inData(s, "servdata.dtc"))) << c.what;
    }
}

TEST(VordadStartup, PortFromTheEnvironment) {
    VordadServer s;
    ServerOptions options;
    options.passPort = false;
    options.env["VORDAPORTNUMBER"] = std::to_string(s.port());
    ASSERT_TRUE(s.start(options)) << s.stderrText();
    ProtocolClient c;
    ASSERT_TRUE(c.open(s.port()));
    EXPECT_TRUE(c.connect());
}

TEST(VordadStartup, SecondServerOnALiveDatabaseEndsWithThree) {
    VordadServer first;
    ASSERT_TRUE(first.start()) << first.stderrText();
    VordadServer second(first.dataDir());
    EXPECT_EQ(second.runToExit(), 3);
    std::string err = second.stderrText();
    EXPECT_NE(err.find("Error getting exclusive lock on data: Database locked by server"), std::string::npos)
        << err;
    // The refused server leaves the record of the running one alone.
    EXPECT_TRUE(fileExists(inData(first, "servdata.dtc")));
    ProtocolClient c;
    ASSERT_TRUE(c.open(first.port()));
    EXPECT_TRUE(c.connect());
}

TEST(VordadStartup, StaleRecordOfAKilledServerIsTakenOver) {
    VordadServer s;
    ASSERT_TRUE(s.start()) << s.stderrText();
    s.killHard();
    ASSERT_TRUE(fileExists(inData(s, "servdata.dtc"))) << "a killed server cannot remove its record";
    ASSERT_TRUE(s.start()) << s.stderrText();
    ProtocolClient c;
    ASSERT_TRUE(c.open(s.port()));
    EXPECT_TRUE(c.connect());
}

TEST(VordadStartup, DataFormatVersionDecidesWhetherTheDatabaseOpens) {
    struct Case {
        const char* version;   // nullptr: not stored
        bool hierarchy;        // the database holds data
        int status;            // -1: starts and serves
    };
    const Case cases[] = {
        {"9", true, -1},  {"6", true, -1},  {"8+", true, -1}, {"5", true, 1},
        {"10", true, 1},  {nullptr, true, 1}, {"5", false, -1}, {nullptr, false, -1},
    };
    for (const Case& c : cases) {
        VordadServer s;
        std::string what = std::string(c.version ? c.version : "(none)") +
                           (c.hierarchy ? " with data" : " empty");
        std::map<std::string, std::string> options;
        if (c.version) options["dataFormatVersion"] = c.version;
        ASSERT_TRUE(writeStoredOptions(s.dataDir(), options)) << what;
        if (c.hierarchy) {
            ASSERT_EQ(mkdir(inData(s, "hierarchy").c_str(), 0755), 0) << what;
        }
        if (c.status < 0) {
            EXPECT_TRUE(s.start()) << what << ": " << s.stderrText();
        } else {
            EXPECT_EQ(s.runToExit(), c.status) << what;
            EXPECT_NE(s.stderrText().find("Error failed to initialize database: Incompatible database format"),
                      std::string::npos)
                << what << ": " << s.stderrText();
            EXPECT_FALSE(fileExists(inData(s, "servdata.dtc"))) << what;
        }
    }
}

TEST(VordadStartup, RefusedCommandLinesPrintTheUsageAndEndWithZero) {
    const std::vector<std::vector<std::string>> refused = {
        {"-challengeResponse"},
        {"-dcnEnable", "-dcnDisable"},
        {"-serverSecurityEnable", "-serverSecurityDisable"},
        {"-inactiveClientPoll", "soon"},
        {"-maxprotocolversion", "not.a.version.at.all"},
        {"-delay", "5"},   // only accepted after -debug as the first argument
        {"-noSuchOption"},
    };
    for (const auto& args : refused) {
        VordadServer s;
        ServerOptions options;
        options.extraArgs = args;
        EXPECT_EQ(s.runToExit(options), 0) << args[0];
        std::string err = s.stderrText();
        EXPECT_NE(err.find("Error in command line parameters."), std::string::npos) << args[0] << ": " << err;
        EXPECT_NE(err.find("legal command line parameters"), std::string::npos) << args[0];
        EXPECT_FALSE(fileExists(inData(s, "servdata.dtc"))) << args[0];
    }
}

TEST(VordadStartup, AmbiguousOptionEndsWithOne) {
    VordadServer s;
    ServerOptions options;
    options.extraArgs = {"-server", "x"};
    EXPECT_EQ(s.runToExit(options), 1);
    EXPECT_NE(s.stderrText().find("ambiguous"), std::string::npos) << s.stderrText();
}

TEST(VordadStartup, CommandLineVersionBoundsAreStored) {
    VordadServer s;
    ServerOptions options;
    options.extraArgs = {"-minprotocolversion", "9.2", "-maxprotocolversion", "9.9.1"};
    ASSERT_TRUE(s.start(options)) << s.stderrText();
    ProtocolClient c;
    ASSERT_TRUE(c.open(s.port()));
    ASSERT_TRUE(c.connect());
    for (const auto& expected : {std::make_pair("minClientVersion", "9.2"),
                                 std::make_pair("maxClientVersion", "9.9.1")}) {
        Packet reply;
        ASSERT_TRUE(c.call('A', 'G', {Arg::S(expected.first)}, reply));
        EXPECT_TRUE(reply.isSuccess()) << expected.first << ": " << reply.failureText();
        EXPECT_EQ(reply.str(0), expected.second);
    }
    EXPECT_NE(s.logText().find("minClientVersion=9.2"), std::string::npos);
}

TEST(VordadStartup, RelativeProductHomeIsMadeAbsolute) {
    VordadServer s;
    ServerOptions options;
    options.passHome = false;
    options.extraArgs = {"-H", "relative-home"};
    ASSERT_TRUE(s.start(options)) << s.stderrText();
    char cwd[4096] = {0};
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string expected = std::string("VORDAHOME=") + cwd + "/relative-home";
    EXPECT_NE(s.logText().find(expected), std::string::npos) << s.logText();
}
