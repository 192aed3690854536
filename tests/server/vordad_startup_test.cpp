// vordad start-up, its command line, the files it makes and its exit
// statuses, against the real program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/dbbasics.h"
#include "general/VORDACrypt.h"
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
    // A successful reply only means the request was accepted. The process may still be running at
    // this point, so callers that care about the exit follow up with waitExit.
    return admin.call('M', 'K', {}, reply) && reply.isSuccess();
}

}  // namespace

TEST(VordadStartup, FreshDirectoryGetsItsFilesAndKillServerEndsWithZero) {
    VordadServer s;
    ASSERT_TRUE(s.start()) << s.stderrText();
    // These files are looked for while the server is still up, because servdata.dtc disappears
    // again when the server ends normally.
    for (const char* name : {"servdata.dtc", "servdata.lck", "server_settings.dtc",
                             "server_settings.lck", "dbdata.lck"})
        EXPECT_TRUE(fileExists(inData(s, name))) << name;
    std::string log = s.logText();
    EXPECT_NE(log.find("starting server on"), std::string::npos) << log;
    EXPECT_NE(log.find("Listening in plain TCP"), std::string::npos);

    ASSERT_TRUE(killServer(s));
    EXPECT_EQ(s.waitExit(10000), 0) << s.stderrText();
    // servdata.dtc marks a database as taken. Other tests here use its absence to show that a run
    // gave the database back or never took it.
    EXPECT_FALSE(fileExists(inData(s, "servdata.dtc"))) << "the server record outlived the run";
}

// All three cases share exit status 2, so the status alone cannot tell them apart. The message on
// stderr shows which setting was refused, and the missing servdata.dtc shows that the run left no
// claim on the database.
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
    // The fixture's own port is switched off so that 70000 is the only port on the command line.
    // It lies above 65535, the largest TCP port number, and the message has to quote it.
    badPort.extraArgs = {"-p", "70000"};
    ServerOptions noHome;
    noHome.passHome = false;
    // Both sources have to go: with only the option left out, the HOME of the test's own
    // environment could still be picked up and the expected message would not appear.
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
    // The fixture knows its port before the server runs, so the same number can be handed over in
    // the environment. The connection below then proves that the variable was used, as no port is
    // on the command line.
    options.env["VORDAPORTNUMBER"] = std::to_string(s.port());
    ASSERT_TRUE(s.start(options)) << s.stderrText();
    ProtocolClient c;
    ASSERT_TRUE(c.open(s.port()));
    EXPECT_TRUE(c.connect());
}

TEST(VordadStartup, SecondServerOnALiveDatabaseEndsWithThree) {
    VordadServer first;
    ASSERT_TRUE(first.start()) << first.stderrText();
    // The second server gets the first one's data directory, so both compete for the same lock
    // files. Status 3 keeps this refusal apart from the status 2 of bad settings or a busy port.
    VordadServer second(first.dataDir());
    EXPECT_EQ(second.runToExit(), 3);
    std::string err = second.stderrText();
    EXPECT_NE(err.find("Error getting exclusive lock on data: Database locked by server"), std::string::npos)
        << err;
    // The refused server leaves the record of the running one alone.
    EXPECT_TRUE(fileExists(inData(first, "servdata.dtc")));
    // A new client on the first server shows that the failed attempt disturbed neither its files
    // nor its service.
    ProtocolClient c;
    ASSERT_TRUE(c.open(first.port()));
    EXPECT_TRUE(c.connect());
}

TEST(VordadStartup, StaleRecordOfAKilledServerIsTakenOver) {
    VordadServer s;
    ASSERT_TRUE(s.start()) << s.stderrText();
    s.killHard();
    ASSERT_TRUE(fileExists(inData(s, "servdata.dtc"))) << "a killed server cannot remove its record";
    // The same object starts again on the same directory, with the old servdata.dtc still in
    // place. The file alone must not count as a live server, or a crash would block every later
    // start.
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
    // With data present, 6, 8+ and 9 open, while 5, 10 and a missing version are refused with
    // status 1. Without data the version does not matter: 5 and no version at all both start,
    // since nothing stored could be misread.
    const Case cases[] = {
        {"9", true, -1},  {"6", true, -1},  {"8+", true, -1}, {"5", true, 1},
        {"10", true, 1},  {nullptr, true, 1}, {"5", false, -1}, {nullptr, false, -1},
    };
    for (const Case& c : cases) {
        VordadServer s;
        std::string what = std::string(c.version ? c.version : "(none)") +
                           (c.hierarchy ? " with data" : " empty");
        std::map<std::string, std::string> options;
        // For a null version the map stays empty, so the options file is still written but holds
        // no dataFormatVersion. That is a different case from a stored but unsuitable number.
        if (c.version) options["dataFormatVersion"] = c.version;
        ASSERT_TRUE(writeStoredOptions(s.dataDir(), options)) << what;
        if (c.hierarchy) {
            // An empty directory of this name is enough to make the database count as holding
            // data; no real content is needed to reach the version check.
            ASSERT_EQ(mkdir(inData(s, "hierarchy").c_str(), 0755), 0) << what;
        }
        if (c.status < 0) {
            EXPECT_TRUE(s.start()) << what << ": " << s.stderrText();
        } else {
            EXPECT_EQ(s.runToExit(), c.status) << what;
            EXPECT_NE(s.stderrText().find("Error failed to initialize database: Incompatible database format"),
                      std::string::npos)
                << what << ": " << s.stderrText();
            // A refused database must be left free, so a server of a suitable version can be
            // started on it without clearing anything up first.
            EXPECT_FALSE(fileExists(inData(s, "servdata.dtc"))) << what;
        }
    }
}

// A refused command line ends with 0, the same status as a normal stop. Only the two texts on
// stderr tell them apart, so both the error line and the usage are checked. Each entry is a
// complete set of extra arguments, and its first word labels a failure.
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
    // The word -server is the beginning of several options, among them -serverSecurityEnable and
    // -serverSecurityBrokerHost, so it cannot be resolved to one of them. This ends with 1, unlike
    // an unknown option, which prints the usage and ends with 0.
    options.extraArgs = {"-server", "x"};
    EXPECT_EQ(s.runToExit(options), 1);
    EXPECT_NE(s.stderrText().find("ambiguous"), std::string::npos) << s.stderrText();
}

TEST(VordadStartup, CommandLineVersionBoundsAreStored) {
    VordadServer s;
    ServerOptions options;
    // Both bounds are in force as soon as the server runs, so the test client's own connect below
    // also has to pass them.
    options.extraArgs = {"-minprotocolversion", "9.2", "-maxprotocolversion", "9.9.1"};
    ASSERT_TRUE(s.start(options)) << s.stderrText();
    ProtocolClient c;
    ASSERT_TRUE(c.open(s.port()));
    ASSERT_TRUE(c.connect());
    for (const auto& expected : {std::make_pair("minClientVersion", "9.2"),
                                 std::make_pair("maxClientVersion", "9.9.1")}) {
        Packet reply;
        // The assertion covers only the exchange itself. A reply that reports failure is caught by
        // the next check, which can then print the server's text.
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
    // The expected path is built from the test's own working directory, which works because the
    // server resolves relative-home against the same directory. For a test run in /work the log
    // must show VORDAHOME=/work/relative-home.
    char cwd[4096] = {0};
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string expected = std::string("VORDAHOME=") + cwd + "/relative-home";
    EXPECT_NE(s.logText().find(expected), std::string::npos) << s.logText();
}

TEST(VordadStartup, ListeningSocketFailureEndsWithTwoAndGivesTheDatabaseBack) {
    VordadServer s;
    // Something else already listens on the port.
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The wildcard address occupies the port on all local IPv4 addresses, so the server's bind
    // fails whichever of them it asks for.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(s.port()));
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    EXPECT_EQ(s.runToExit(), 2);
    // The socket is held until the server has ended; closing it earlier would free the port and
    // let the start succeed.
    close(taken);
    // The message is looked for in the log rather than on stderr, because logging is already
    // running when the listening socket is made.
    EXPECT_NE(s.logText().find("could not create socket: "), std::string::npos) << s.logText();
    EXPECT_FALSE(fileExists(inData(s, "servdata.dtc"))) << "the database stayed taken";
}

TEST(VordadStartup, StartUpLogLines) {
    VordadServer s;
    ServerOptions options;
    options.storedOptions = {{"dataFormatVersion", "9"}};
    ASSERT_TRUE(s.start(options)) << s.stderrText();
    // The server is stopped and waited for before the log is read, so the text is complete and the
    // header count below cannot change afterwards.
    ASSERT_TRUE(killServer(s));
    ASSERT_EQ(s.waitExit(10000), 0);
    const std::string log = s.logText();
    for (const char* line : {"Logging at level 3", "File descriptors limit set to ",
                             "Connections limited to ", "currentReleaseValue=9",
                             "incomingReleaseValue=9", "oldestValidReleaseValue=6", "VORDAD v",
                             "VORDAHOME=", "formatVersionString=9", "starting server on "})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The header is written when logging starts and once more before the lock.
    size_t headers = 0;
    // Each search resumes one character past the last hit, so every occurrence is counted once and
    // the loop ends when find returns npos.
    for (size_t at = log.find("VORDAHOME="); at != std::string::npos; at = log.find("VORDAHOME=", at + 1))
        ++headers;
    EXPECT_EQ(headers, 2u);
}

TEST(VordadStartup, DelayIsAcceptedAfterTheDebugOptionFirst) {
    VordadServer s;
    ServerOptions options;
    // leadingArgs puts -debug in front of the other arguments. The position matters: the same
    // -delay 5 without it is among the refused command lines above.
    options.leadingArgs = {"-debug"};
    options.extraArgs = {"-delay", "5"};
    ASSERT_TRUE(s.start(options)) << s.stderrText();
    ProtocolClient c;
    ASSERT_TRUE(c.open(s.port()));
    EXPECT_TRUE(c.connect());
}

// Notification and server-security settings given on the command line are
// stored, and stored ones stand when the command line is silent.
TEST(VordadStartup, CommandLineNotificationSettingsAreStored) {
    struct Start {
        std::vector<std::string> args;
        std::map<std::string, std::string> expected;
    };
    // The second start relies on what the first one stored. It gives only -dcnDisable and a new
    // channel name, so dcnEnabled turns to False and the channel to other, while the broker
    // address, ernEnabled and the security host must come back unchanged. In the first start,
    // serverSecurityAuthentication has a value although no argument names it.
    const Start starts[] = {
        {{"-dcnEnable", "-dcnBrokerUri", "tcp://broker:61616", "-dcnChannelName", "changes",
          "-ernEnable", "-serverSecurityBrokerHost", "sechost", "-serverSecurityBrokerPort", "61617"},
         {{"dcnEnabled", "True"}, {"dcnBrokerUri", "tcp://broker:61616"},
          {"dcnChannelName", "changes"}, {"ernEnabled", "True"},
          {"serverSecurityBrokerHost", "sechost"}, {"serverSecurityBrokerPort", "61617"},
          {"serverSecurityAuthentication", "UsernamePassword"}}},
        {{"-dcnDisable", "-dcnChannelName", "other"},
         {{"dcnEnabled", "False"}, {"dcnBrokerUri", "tcp://broker:61616"},
          {"dcnChannelName", "other"}, {"ernEnabled", "True"},
          {"serverSecurityBrokerHost", "sechost"}}},
    };
    // This server is never started. It only supplies the data directory that both runs share, and
    // it stays in scope until they are done.
    VordadServer first;
    std::string dataDir = first.dataDir();
    for (const Start& start : starts) {
        VordadServer s(dataDir);
        ServerOptions options;
        options.extraArgs = start.args;
        ASSERT_TRUE(s.start(options)) << s.stderrText();
        ProtocolClient c;
        ASSERT_TRUE(c.open(s.port()));
        ASSERT_TRUE(c.connect());
        for (const auto& option : start.expected) {
            Packet reply;
            ASSERT_TRUE(c.call('A', 'G', {Arg::S(option.first)}, reply));
            EXPECT_EQ(reply.str(0), option.second) << start.args[0] << " " << option.first << ": "
                                                   << reply.failureText();
        }
        Packet reply;
        ASSERT_TRUE(c.call('M', 'K', {}, reply));
        // The exit has to be waited for: a next start that found this server still alive on the
        // directory would be refused with status 3.
        ASSERT_EQ(s.waitExit(10000), 0);
    }
}

// A password record of the oldest form is reset from the command line, and
// the run then ends without taking the database.
TEST(VordadStartup, LegacyPasswordIsResetFromTheCommandLine) {
    VordadServer s;
    const std::string record = inData(s, "dbdata.dtc");
    // The record is written by hand in the old form, so the run meets it exactly as an upgraded
    // installation would.
    ASSERT_TRUE(writeFileText(record, tokenFileText("dbdata", "<AdmPass <secret> >\n")));

    ServerOptions options;
    options.extraArgs = {"-storectlpsswd", "n3w pass"};
    EXPECT_EQ(s.runToExit(options), 0) << s.stderrText();
    const std::string log = s.logText();
    EXPECT_NE(log.find("Legacy-encrypted storectl password detected"), std::string::npos) << log;
    EXPECT_NE(log.find("Legacy-encrypted storectl password reset"), std::string::npos) << log;
    EXPECT_EQ(log.find("n3w pass"), std::string::npos) << "the password reached the log";
    EXPECT_FALSE(fileExists(inData(s, "servdata.dtc")));

    const std::string text = readFileText(record);
    EXPECT_EQ(text.find("<AdmPass <"), std::string::npos) << text;
    // The record now holds the hash of the new password under its seed.
    char* saved = VordadProtocol::db_data_dir;
    // The library is linked into the test too and finds its files through this global. It is
    // pointed at the server's directory for one call and then put back, so that later tests do not
    // read the wrong record.
    VordadProtocol::db_data_dir = const_cast<char*>(s.dataDir().c_str());
    unsigned valid = 0, legacy = 0;
    EXPECT_EQ(VordadProtocol::db_password_info(1, &valid, &legacy), nullptr);
    VordadProtocol::db_data_dir = saved;
    EXPECT_EQ(valid, 1u);
    EXPECT_EQ(legacy, 0u);
    unsigned char expected[20];
    const std::string password = "n3w pass";
    // The hash is computed again from the plain password and the seed read from the record.
    // HMAC-SHA1 yields 20 bytes, which is the size of the buffer and of the comparison, so a match
    // proves that this password was stored.
    cryptString_hmacSHA1(password.data(), static_cast<int>(password.size()),
                         VordadProtocol::dbasepasswdseed, sizeof VordadProtocol::dbasepasswdseed,
                         expected, sizeof expected);
    EXPECT_EQ(memcmp(expected, VordadProtocol::dbasepasswdhash, sizeof expected), 0);

    // Without the option the oldest form is only reported and the server runs.
    ASSERT_TRUE(writeFileText(record, tokenFileText("dbdata", "<AdmPass <secret> >\n")));
    // The record is back in its old form and no password is given, so this run must go on to serve
    // instead of ending like the first one.
    ASSERT_TRUE(s.start()) << s.stderrText();
    EXPECT_TRUE(s.waitForLog("Legacy-encrypted storectl password detected"));
}
