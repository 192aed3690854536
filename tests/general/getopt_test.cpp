// Option parsing and settings lookup. The parser's position and the settings
// store are process-wide, so every parse runs in a forked child that reports
// what it saw on stdout; the parent checks that, the child's stderr and its
// exit status.

#include "general/getopt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "general/strings.h"

namespace {

struct ChildResult {
    int exitStatus = -1;  // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

// Reads from the current offset, so the caller has to rewind first. A read error ends the loop
// just as end of file does.
std::string drain(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

// Runs body in a child with stdout and stderr captured; the child exits with
// status 0 when body returns.
ChildResult runChild(const std::function<void()>& body) {
    // Files are used instead of pipes, so the child can write any amount while the parent does
    // nothing but wait. mkstemp replaces the X characters in place, which is why these are
    // writable arrays.
    char outName[] = "/tmp/getopt_testXXXXXX";
    char errName[] = "/tmp/getopt_testXXXXXX";
    int outFd = mkstemp(outName), errFd = mkstemp(errName);
    // Anything still buffered at the fork would be written by the child as well and end up in its
    // captured output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        body();
        // _exit does not flush stdio, and output redirected to a file is normally held in a
        // buffer, so without this the printed lines would be lost.
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    ChildResult result;
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    // Parent and child share one file offset, which the child's writes have moved to the end.
    lseek(outFd, 0, SEEK_SET);
    lseek(errFd, 0, SEEK_SET);
    result.out = drain(outFd);
    result.err = drain(errFd);
    close(outFd);
    close(errFd);
    unlink(outName);
    unlink(errName);
    return result;
}

// A row holds an id, a name and a value type, and the row without a name ends the table. An id
// that is a character also serves as the one-letter option, while ids from 1001 up can be reached
// by name only. Type 0 takes no value; types 1 and 3 take the next word. Row order matters: the
// ambiguity messages and the usage text below depend on it.
getOptTable kTable[] = {
    {'d', "SERVERDATA", 1},
    {1001, "SERVERHOSTNAME", 1},
    {1002, "serverSecurityEnable", 0},
    {'p', "PORTNUMBER", 3},
    {'H', "HOME", 1},
    {1003, "LOG", 1},
    {1004, "LOGLEVEL", 3},
    {'v', "verbose", 0},
    {0, nullptr, 0},
};

// Parses args (the program name is added) and prints one "id=value" line per
// call, value "-" for none, ending with the -1.
void parseAll(std::vector<std::string> args, bool tolerant = false) {
    args.insert(args.begin(), "vordad");
    // The pointers refer to the characters inside args, so args must not change once they are
    // collected. The null added at the end is not counted in argc.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    // The bound keeps a parser that never returns -1 from hanging the test. The missing last line
    // then fails the comparison.
    for (int guard = 0; guard < 100; ++guard) {
        // A value that getOpt leaves untouched would print as "unchanged". The "-" in the expected
        // lines therefore shows that it was set to null.
        const char* value = "unchanged";
        int id = getOpt(argc, argv.data(), "VORDA", kTable, &value, tolerant);
        printf("%d=%s\n", id, value ? value : "-");
        if (id == -1) return;
    }
}

std::string lines(std::initializer_list<const char*> items) {
    std::string text;
    for (const char* item : items) text += std::string(item) + "\n";
    return text;
}

TEST(GetOptTest, SelectsRowsByLetterAndByNamePrefix) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // Letter ids are printed as character codes, so 'd' gives 100 and 'p' gives 112. A shortened
    // name works when it fits one row: "-serverh" fits only SERVERHOSTNAME and gives 1001, and
    // "-logl" fits only LOGLEVEL and gives 1004. A slash introduces an option just as a dash does,
    // as in "/p".
    const Case cases[] = {
        // An exact name stops the scan before the longer names after it.
        {{"-serverdata", "/db"}, lines({"100=/db", "-1=-"})},
        {{"-ServerSecurityEnable"}, lines({"1002=-", "-1=-"})},
        {{"-serverh", "host"}, lines({"1001=host", "-1=-"})},
        {{"-log", "f.log"}, lines({"1003=f.log", "-1=-"})},
        {{"-logl", "3"}, lines({"1004=3", "-1=-"})},
        // One letter matches ids only, case-sensitively.
        {{"-H", "/home"}, lines({"72=/home", "-1=-"})},
        {{"-d", "x", "/p", "8000"}, lines({"100=x", "112=8000", "-1=-"})},
        {{"-VERB"}, lines({"118=-", "-1=-"})},
        // A non-option word ends the options; what follows is not read.
        {{"-v", "word", "-d", "x"}, lines({"118=-", "-1=-"})},
        {{"-", "-v"}, lines({"-1=-"})},
        {{"/", "-v"}, lines({"-1=-"})},
        // A valued option as the last word ends the options unstored.
        {{"-v", "-d"}, lines({"118=-", "-1=-"})},
        // The value is not examined: an option-looking word is a value.
        {{"-d", "-v"}, lines({"100=-v", "-1=-"})},
        {{}, lines({"-1=-"})},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        ChildResult r = runChild([&] { parseAll(c.args); });
        EXPECT_EQ(r.exitStatus, 0) << shown << r.err;
        EXPECT_EQ(r.out, c.expected) << shown;
        EXPECT_EQ(r.err, "") << shown;
    }
}

TEST(GetOptTest, BadOptionsExitWithStatusOneAndTheExactText) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The ambiguity text names the later matching row first: "-server" fits SERVERDATA and then
    // SERVERHOSTNAME, and the third match, serverSecurityEnable, is not mentioned. "-P" is unknown
    // because a single letter is compared with ids only, and the id is a lower-case 'p'. "/xyz" is
    // reported with a dash.
    const Case cases[] = {
        {{"-server"}, "-E- VORDA: command line parameter \"-server\" is ambiguous (SERVERHOSTNAME/SERVERDATA)\n"},
        {{"-lo", "x"}, "-E- VORDA: command line parameter \"-lo\" is ambiguous (LOGLEVEL/LOG)\n"},
        {{"-bogus"}, "-E- VORDA: unknown command line parameter \"-bogus\"\n"},
        {{"-P", "1"}, "-E- VORDA: unknown command line parameter \"-P\"\n"},
        // Options before the bad one were read.
        {{"-v", "/xyz"}, "-E- VORDA: unknown command line parameter \"-xyz\"\n"},
    };
    for (const Case& c : cases) {
        ChildResult r = runChild([&] { parseAll(c.args); });
        EXPECT_EQ(r.exitStatus, 1) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
}

TEST(GetOptTest, TolerantParsingSkipsUnknownOptions) {
    // The unknown word comes back as id 0 without a value, and parsing goes on with the next word.
    ChildResult r = runChild([] { parseAll({"-bogus", "-d", "x"}, true); });
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, lines({"0=-", "100=x", "-1=-"}));
    EXPECT_EQ(r.err, "");
}

TEST(GetOptTest, HelpPrintsTheUsageAndExitsWithZero) {
    // Names appear in lower case, with the letter form in front where the id is a character. A
    // type 0 row has an empty label, which leaves the space at the end of its line.
    const std::string usage =
        "-I- VORDA: legal command line parameters:\n"
        "\t-d -serverdata [string]\n"
        "\t-serverhostname [string]\n"
        "\t-serversecurityenable \n"
        "\t-p -portnumber [int]\n"
        "\t-H -home [string]\n"
        "\t-log [string]\n"
        "\t-loglevel [int]\n"
        "\t-v -verbose \n";
    // Lower-case "-h" asks for help, whereas "-H" is the HOME row. Longer forms ignore case, so
    // "-HEL" is help too. The "-d x" after it is never reported, since the process exits first.
    for (const char* word : {"-h", "-he", "-HEL", "/help"}) {
        ChildResult r = runChild([&] { parseAll({word, "-d", "x"}); });
        EXPECT_EQ(r.exitStatus, 0) << word;
        EXPECT_EQ(r.out, "") << word;
        EXPECT_EQ(r.err, usage) << word;
    }
}

TEST(GetOptTest, ParameterTypeLabels) {
    const std::pair<int, const char*> cases[] = {
        {0, ""}, {1, "[string]"}, {2, "[bool]"}, {3, "[int]"}, {4, ""}, {-1, ""}};
    // Types outside the known ones must give an empty string, not null; EXPECT_STREQ tells the two
    // apart.
    for (const auto& c : cases) EXPECT_STREQ(parameterTypeLabel(c.first), c.second) << c.first;
}

// Sets or unsets (nullptr) environment variables for one test.
class ScopedEnv {
public:
    // List each name only once. A second entry would save the value set by the first, and the
    // destructor, which restores in the same order, would leave that value behind.
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (const auto& v : vars) {
            const char* old = getenv(v.first);
            // The old value is copied before the variable changes, because the pointer from getenv
            // may not outlive setenv. The flag tells a variable that was empty from one that was
            // unset.
            saved_.push_back({v.first, old ? old : "", old != nullptr});
            if (v.second)
                setenv(v.first, v.second, 1);
            else
                unsetenv(v.first);
        }
    }
    ~ScopedEnv() {
        for (const Saved& s : saved_) {
            if (s.was)
                setenv(s.name.c_str(), s.value.c_str(), 1);
            else
                unsetenv(s.name.c_str());
        }
    }

private:
    struct Saved {
        std::string name, value;
        bool was;
    };
    std::vector<Saved> saved_;
};

// The looked-up value as a std::string, "<null>" for none; releases it.
std::string lookup(const char* name, int literal = 0) {
    char* v = getEnvLiteral(name, literal);
    std::string text = v ? v : "<null>";
    // text already holds a copy, so the counted string can be released here.
    Str_Delete_Ex(nullptr, v);
    return text;
}

TEST(GetEnvLiteralTest, OptionThenPrefixedVariableThenBareVariable) {
    struct Case {
        const char* prefixed;  // VORDAGTSETTING
        const char* bare;      // GTSETTING
        const char* expected;
    };
    const Case cases[] = {
        {"pref", "bare", "pref"},
        {nullptr, "bare", "bare"},
        {"pref", nullptr, "pref"},
        {"", "bare", ""},  // set but empty still counts as set
        {nullptr, nullptr, "<null>"},
    };
    for (const Case& c : cases) {
        // Options are parsed only in child processes, so the settings store has nothing for this
        // name and the environment alone decides.
        ScopedEnv env{{"VORDAGTSETTING", c.prefixed}, {"GTSETTING", c.bare}};
        EXPECT_EQ(lookup("GTSETTING"), c.expected);
        // The environment is searched with the name in the case given.
        EXPECT_EQ(lookup("gtsetting"), "<null>");
    }
}

TEST(GetEnvLiteralTest, NameWithThePrefixLooksUpItselfThenTheBareName) {
    {
        ScopedEnv env{{"VORDAGTPRE", "full"}, {"GTPRE", "bare"}};
        EXPECT_EQ(lookup("VORDAGTPRE"), "full");
    }
    {
        // VORDAVORDAGTPRE is a decoy: "doubled" would come back if the prefix were put in front of
        // a name that already has it.
        ScopedEnv env{{"VORDAGTPRE", nullptr}, {"GTPRE", "bare"}, {"VORDAVORDAGTPRE", "doubled"}};
        EXPECT_EQ(lookup("VORDAGTPRE"), "bare");
    }
}

TEST(GetEnvLiteralTest, CommandLineValueOverridesTheEnvironment) {
    ChildResult r = runChild([] {
        setenv("VORDAPORTNUMBER", "7001", 1);
        setenv("PORTNUMBER", "7002", 1);
        // Nothing has been parsed yet, so the prefixed variable wins with 7001. After parseAll the
        // same lookup must give 8000.
        char* before = getEnvLiteral("PORTNUMBER");
        printf("before=%s\n", before);
        Str_Delete_Ex(nullptr, before);
        parseAll({"-p", "8000", "-SERVERDATA", "/db"});
        // Unlike environment lookups, stored options are found whatever the case of the name, with
        // or without the prefix.
        for (const char* name : {"PORTNUMBER", "VORDAPORTNUMBER", "portnumber", "SERVERDATA"}) {
            char* v = getEnvLiteral(name);
            printf("%s=%s\n", name, v ? v : "<null>");
            Str_Delete_Ex(nullptr, v);
        }
        // Lists the stored options on stderr, not the environment: 7001 and 7002 do not appear in
        // the expected text.
        printEnv();
    });
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, lines({"before=7001", "112=8000", "100=/db", "-1=-", "PORTNUMBER=8000", "VORDAPORTNUMBER=8000",
                            "portnumber=8000", "SERVERDATA=/db"}));
    // Stored under the upper-case prefixed key, in key order.
    EXPECT_EQ(r.err, "VORDAPORTNUMBER:8000\nVORDASERVERDATA:/db\n");
}

TEST(GetEnvLiteralTest, LastOccurrenceWinsAndTheOldValueIsReleased) {
    ChildResult r = runChild([] {
        // Equal strings share one counted copy, so this reference makes the store's own use
        // visible: the count is 2 while the option holds "1111" and 1 once it lets go.
        char* mine = Str_Save_Ex(nullptr, "1111");
        parseAll({"-p", "1111"});
        long whileStored = Str_RefCount(mine);
        parseAll({"-p", "2222"});  // the parser has reached the end: nothing is read
        char* v = getEnvLiteral("PORTNUMBER");
        printf("value=%s", v);
        // The lookup added a reference of its own. Giving it back brings the count to 2 again, one
        // for mine and one for the store.
        Str_Delete_Ex(nullptr, v);
        printf(" counts=%ld,%ld\n", whileStored, Str_RefCount(mine));
    });
    EXPECT_EQ(r.out, lines({"112=1111", "-1=-", "-1=-", "value=1111 counts=2,2"}));

    r = runChild([] {
        char* mine = Str_Save_Ex(nullptr, "1111");
        // "-PORT" is a shortened PORTNUMBER, so both options write the same setting and 2222
        // replaces 1111.
        parseAll({"-p", "1111", "-PORT", "2222"});
        char* v = getEnvLiteral("PORTNUMBER");
        printf("value=%s count=%ld\n", v, Str_RefCount(mine));  // the old value's reference went
        Str_Delete_Ex(nullptr, v);
        // Empties the store, so the option no longer answers the lookup.
        endOpts();
        v = getEnvLiteral("PORTNUMBER");
        printf("after endOpts=%s\n", v ? v : "<null>");
    });
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, lines({"112=1111", "112=2222", "-1=-", "value=2222 count=1", "after endOpts=<null>"}));
}

TEST(GetEnvLiteralTest, LiteralLookupTakesTheNameAsGiven) {
    ScopedEnv env{{"GTLITERAL", "plain"}, {"VORDAGTLITERAL", "prefixed"}};
    EXPECT_EQ(lookup("GTLITERAL", 1), "plain");
    EXPECT_EQ(lookup("GTLITERAL", 0), "prefixed");

    ChildResult r = runChild([] {
        parseAll({"-p", "9"});
        // The store's key includes the prefix. A literal lookup of the full key therefore finds 9,
        // while the bare name, used without adding anything, finds nothing.
        char* a = getEnvLiteral("VORDAPORTNUMBER", 1);
        char* b = getEnvLiteral("PORTNUMBER", 1);
        printf("%s %s\n", a ? a : "<null>", b ? b : "<null>");
    });
    EXPECT_EQ(r.out, lines({"112=9", "-1=-", "9 <null>"}));
}

TEST(GetEnvLiteralTest, LocalDataFallsBackToThePerUserDirectoryAndExportsIt) {
    char home[] = "/tmp/getopt_homeXXXXXX";
    ASSERT_NE(mkdtemp(home), nullptr);
    ChildResult r = runChild([&] {
        // Done in the child, so neither the changed HOME nor the exported variable reaches the
        // other tests.
        setenv("HOME", home, 1);
        unsetenv("LOCALDATA");
        unsetenv("VORDALOCALDATA");
        char* v = getEnvLiteral("LOCALDATA");
        // The test does not set this variable itself; it appears as a side effect of the lookup
        // above, with the same path.
        const char* exported = getenv("LOCALDATA");
        struct stat info;
        bool isDir = v && stat(v, &info) == 0 && S_ISDIR(info.st_mode);
        printf("%s|%s|%d\n", v ? v : "<null>", exported ? exported : "<null>", isDir);
        // A second lookup must give the same directory now that the variable is set.
        char* again = getEnvLiteral("LOCALDATA");
        printf("%s\n", again ? again : "<null>");
    });
    std::string dir = std::string(home) + "/Brenmoor/VORDA/Temp";
    EXPECT_EQ(r.out, dir + "|" + dir + "|1\n" + dir + "\n") << r.err;
    // Innermost first, because rmdir removes only empty directories; the empty suffix stands for
    // the temporary home itself.
    for (const char* sub : {"/Brenmoor/VORDA/Temp", "/Brenmoor/VORDA", "/Brenmoor", ""})
        rmdir((std::string(home) + sub).c_str());

    // Without a home there is nothing to fall back to.
    r = runChild([] {
        unsetenv("HOME");
        unsetenv("LOCALDATA");
        unsetenv("VORDALOCALDATA");
        char* v = getEnvLiteral("LOCALDATA");
        printf("%s|%s\n", v ? v : "<null>", getenv("LOCALDATA") ? "set" : "unset");
    });
    EXPECT_EQ(r.out, "<null>|unset\n");
}

TEST(GetBoolEnvTest, TrueOnlyForTrueIgnoringCaseUnlessTheDefaultIsTrue) {
    struct Case {
        const char* value;
        bool defaultValue;
        bool expected;
    };
    // The whole word is compared, so "truer" does not count as true. With a default of true the
    // result is true even when the variable says "false".
    const Case cases[] = {
        {"true", false, true}, {"TRUE", false, true}, {"tRuE", false, true}, {"false", false, false},
        {"yes", false, false}, {"1", false, false},   {"truer", false, false}, {nullptr, false, false},
        {"false", true, true}, {nullptr, true, true},
    };
    for (const Case& c : cases) {
        // The bare name is unset as well, so that a GTBOOL in the caller's environment cannot
        // answer for the unset cases.
        ScopedEnv env{{"VORDAGTBOOL", c.value}, {"GTBOOL", nullptr}};
        EXPECT_EQ(getBoolEnv("GTBOOL", c.defaultValue), c.expected)
            << (c.value ? c.value : "<unset>") << " default " << c.defaultValue;
    }
}

TEST(GetCertDBEnvLiteralTest, CertDbSettingElseTheProductHome) {
    auto certdb = [] {
        char* v = getCertDBEnvLiteral();
        std::string text = v ? v : "<null>";
        Str_Delete_Ex(nullptr, v);
        return text;
    };
    {
        ScopedEnv env{{"VORDAcertdb", "/keys"}, {"certdb", nullptr}, {"VORDAHOME", "/product"}};
        EXPECT_EQ(certdb(), "/keys");
    }
    {
        // The fallback asks for HOME through the usual lookup, so the prefixed VORDAHOME is taken
        // before the bare HOME. The next block unsets VORDAHOME and gets "/user".
        ScopedEnv env{{"VORDAcertdb", nullptr}, {"certdb", nullptr}, {"VORDAHOME", "/product"}};
        EXPECT_EQ(certdb(), "/product");
    }
    {
        ScopedEnv env{{"VORDAcertdb", nullptr}, {"certdb", nullptr}, {"VORDAHOME", nullptr}, {"HOME", "/user"}};
        EXPECT_EQ(certdb(), "/user");
    }
}

}  // namespace
