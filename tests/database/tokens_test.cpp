// Token-stream layer: byte format on disk and in memory, the scanner's rules,
// nesting of streams, parse-error copies and damaged input.
#include "database/tokens.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/dbfile.h"
#include "general/sys_if.h"
#include "tests/support/vordad_fixture.h"

namespace {

using vordatest::TempDir;
using vordatest::fileExists;
using vordatest::readFileText;
using vordatest::writeFileText;

// Restores the process-wide compression setting after each test.
class TokenStreamTest : public ::testing::Test {
protected:
    // Level 1 is what tests that set no level expect: the compressed file test looks for the zlib
    // header bytes of level 1. A leftover level 0 would give it a TXTDATA file instead.
    void TearDown() override { token_set_compression(1); }

    std::string path(const char* name) const { return dir.path() + "/" + name; }

    TempDir dir{"tokens"};
};

// Runs a Python snippet on a file and returns what it prints.
std::string runPython(const std::string& script, const std::string& file) {
    // The script goes to the shell inside single quotes, so it must hold none itself; kInflate
    // keeps to double quotes for that reason. The file path has the same limit.
    std::string command = "python3 -c '" + script + "' '" + file + "'";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return "popen failed";
    // Only standard output is collected. If a Python assertion or the inflation fails, the message
    // goes to stderr and the caller gets an empty string, which then fails its header check.
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Inflates what follows the marker of a compressed file; with "text" the
// handle's text translation (13 10, 1 1, 1 2) is undone first.
const char kInflate[] =
    "import sys, zlib\n"
    "data = open(sys.argv[1], \"rb\").read()\n"
    "assert data[:8] == b\"BINDATA \", data[:8]\n"
    "body = data[8:]\n"
    "out = bytearray(); i = 0\n"
    "while i < len(body):\n"
    "    b = body[i]\n"
    "    if TEXTMODE and b in (13, 1) and i + 1 < len(body):\n"
    "        n = body[i + 1]\n"
    "        if b == 13 and n == 10: out.append(10); i += 2; continue\n"
    "        if b == 1 and n == 1: out.append(1); i += 2; continue\n"
    "        if b == 1 and n == 2: out.append(26); i += 2; continue\n"
    "    out.append(b); i += 1\n"
    "sys.stdout.write(zlib.decompress(bytes(out)).decode(\"latin-1\"))\n";

// kInflate reads TEXTMODE but doesn't define it, so the definition has to come first in the
// script.
std::string inflateWithPython(const std::string& file, bool textMode) {
    std::string script = std::string(textMode ? "TEXTMODE = True\n" : "TEXTMODE = False\n") + kInflate;
    return runPython(script, file);
}

// Writes a few tokens to a file stream opened with the given mode.
void writeSample(const std::string& file, const char* mode) {
    // The helper returns void because gtest's ASSERT macros need that. A failed ASSERT leaves only
    // the helper; the calling test goes on.
    DBFILE* h = nullptr;
    ASSERT_EQ(nullptr, db_sys_file_open(file.c_str(), mode, &h));
    // After this call the stream is the current one, and the put functions below write to it
    // without being given a handle. The last two arguments are 0, 0 for writing a file, 1, 0 for
    // reading one, and 0, 1 or 1, 1 for the same on a memory text.
    db_ftoken_init(nullptr, nullptr, file.c_str(), h, 0, 0);
    put_token(0, "Record");
    end_line();
    put_token_string(1, "Name", "a<b>c\\d");
    end_line();
    put_token_integer(1, "Count", 42);
    end_line();
    // The end sign brings its own newline, so no end_line follows.
    end_token(0);
    // The callers read the file as soon as this returns, so closing must have put the last
    // buffered bytes on disk. A null result means success.
    ASSERT_EQ(nullptr, token_close());
}

// The first argument of the put functions is the indent, one space at level 1. Inside a value, the
// signs <, > and backslash each get a backslash in front, so a<b>c\d is stored as a\<b\>c\\d. The
// value has its own pair of signs, followed by the end sign of its token.
const char kSampleTokens[] = "<Record \n <Name <a\\<b\\>c\\\\d> > \n <Count <42> > \n>\n";

// The header line written for a stream named `name`.
void expectHeader(const std::string& text, const std::string& name) {
    std::string start = "Version:9, Build:";
    ASSERT_EQ(0u, text.find(start)) << text;
    // The build number may have any number of digits, so every later position is counted from the
    // space behind it. With build 1 and the name Memory Buffer, that space is at 18 and the
    // newline must be at 18 + 1 + 13 + 1 + 24 = 57.
    size_t afterBuild = text.find(' ', start.size());
    ASSERT_NE(std::string::npos, afterBuild);
    ASSERT_EQ(name + " ", text.substr(afterBuild + 1, name.size() + 1));
    size_t newline = text.find('\n');
    // The time in its 24-character ctime form.
    EXPECT_EQ(afterBuild + 1 + name.size() + 1 + 24, newline) << text;
}

TEST_F(TokenStreamTest, CompressedFileIsMarkerThenZlibStreamOfHeaderAndTokens) {
    struct Case {
        const char* mode;
        bool textMode;
    } cases[] = {{SWriteBinary, false}, {SWrite, true}};
    // Both modes must inflate to the same text. The text handle changes some bytes of the packed
    // data on their way to disk, so only that case needs the translation undone before zlib sees
    // it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::string file = path("compressed.dt");
        writeSample(file, c.mode);
        std::string raw = readFileText(file);
        // Stops the test before raw[8] and raw[9] are read from a file that is too short: 8 marker
        // bytes plus 2 header bytes.
        ASSERT_GE(raw.size(), 10u);
        EXPECT_EQ("BINDATA ", raw.substr(0, 8));
        EXPECT_EQ('\x78', raw[8]);  // zlib header at level 1
        // Holds in text mode too: there a byte 1 is stored as the pair 1 1, so the first byte of
        // the pair sits here.
        EXPECT_EQ('\x01', raw[9]);
        std::string text = inflateWithPython(file, c.textMode);
        expectHeader(text, file);
        EXPECT_EQ(kSampleTokens, text.substr(text.find('\n') + 1));
    }
}

TEST_F(TokenStreamTest, PlainFileIsReadableTextWithItsLastPartialPiece) {
    token_set_compression(0);
    std::string file = path("plain.dt");
    DBFILE* h = nullptr;
    ASSERT_EQ(nullptr, db_sys_file_open(file.c_str(), SWriteBinary, &h));
    db_ftoken_init(nullptr, nullptr, file.c_str(), h, 0, 0);
    // More than two 4096-byte pieces, ending in a partial one.
    for (int i = 0; i < 1000; ++i) {
        put_token_integer(0, "Item", i);
        end_line();
    }
    ASSERT_EQ(nullptr, token_close());
    std::string text = readFileText(file);
    ASSERT_EQ("TXTDATA ", text.substr(0, 8));
    expectHeader(text.substr(8), file);
    EXPECT_GT(text.size(), 2 * 4096u);
    // The last line is exactly 15 bytes long. It is missing if closing doesn't write out the piece
    // that is only partly filled.
    EXPECT_EQ("<Item <999> > \n", text.substr(text.size() - 15));
}

// Reads the sample back through the layer.
void readSample(const std::string& file, const char* mode) {
    DBFILE* h = nullptr;
    ASSERT_EQ(nullptr, db_sys_file_open(file.c_str(), mode, &h));
    db_ftoken_init(nullptr, nullptr, file.c_str(), h, 1, 0);
    // The version comes from the header line, which is read when the stream is opened, before any
    // token is asked for.
    EXPECT_EQ(9, token_getDataFormatVersion());
    ASSERT_TRUE(get_token("Record"));
    ASSERT_TRUE(get_token("Name"));
    char* name = get_string_no_string_table();
    ASSERT_NE(nullptr, name);
    EXPECT_STREQ("a<b>c\\d", name);
    // The getter hands over an allocated string that the caller must free. Strings from
    // get_string_ctx go back through Str_Delete_Ex instead.
    Str_Deallocate(name);
    // The end sign is read like any other token and must be taken once for each token opened: here
    // for Name, further down for Count and then for Record.
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("Count"));
    EXPECT_EQ(42, get_integer());
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token(T_EndToken));
    // A newline still follows the last end sign. Asking for one more name makes the scanner look
    // past it and meet the end, which got_eof then reports.
    EXPECT_FALSE(is_token("Record"));
    EXPECT_TRUE(got_eof());
    EXPECT_EQ(nullptr, token_close());
}

TEST_F(TokenStreamTest, EveryFormReadsBackTheSameTokens) {
    struct Case {
        int level;
        const char* writeMode;
        // The read mode has to match the write mode, because a text handle translates bytes on
        // writing that only a text handle turns back on reading.
        const char* readMode;
    } cases[] = {{1, SWrite, SRead},   {0, SWrite, SRead}, {9, SWriteBinary, SReadBinary},
                 {-1, SWrite, SRead},  {0, SWriteBinary, SReadBinary}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        token_set_compression(c.level);
        std::string file = path("sample.dt");
        writeSample(file, c.writeMode);
        EXPECT_EQ(c.level == 0 ? "TXTDATA " : "BINDATA ", readFileText(file).substr(0, 8));
        readSample(file, c.readMode);
    }
}

TEST_F(TokenStreamTest, CompressionSettingTakesOnlyZlibLevels) {
    struct Case {
        int level;
        int data;
        // Level 0 turns compression off, and -1 to 9 are kept as given. A level outside that
        // range, such as -2 or 10, still compresses but is stored as -1, zlib's default level.
        int stored;
    } cases[] = {{0, 0, 0}, {9, 1, 9}, {-1, 1, -1}, {-2, 1, -1}, {10, 1, -1}, {1, 1, 1}};
    for (const Case& c : cases) {
        token_set_compression(c.level);
        EXPECT_EQ(c.data, CompressData) << c.level;
        EXPECT_EQ(c.stored, CompressLevel) << c.level;
    }
}

// A memory text with the plain marker and a header line, then `tokens`.
std::string memoryText(const std::string& tokens) {
    // The name and time in this header are fixed filler. The reader takes the version from the
    // line and doesn't compare the name with the one passed when the stream is opened.
    return std::string("TXTDATA Version:9, Build:1 Memory Buffer Mon Jan  1 00:00:00 2024\n") + tokens;
}

TEST(TokenMemoryStream, WriterProducesMarkerHeaderAndTokensOnlyWhenClosed) {
    std::string text;
    // The writer keeps hold of the caller's string and fills it in token_close, so the string must
    // outlive the stream. The marker is the plain one although compression isn't turned off here.
    db_ftoken_init(nullptr, nullptr, "Memory Buffer", nullptr, text, 0, 1);
    put_token_string(0, "Key", "value");
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(nullptr, token_close());
    ASSERT_EQ("TXTDATA ", text.substr(0, 8));
    expectHeader(text.substr(8), "Memory Buffer");
    EXPECT_EQ("<Key <value> > ", text.substr(text.find('\n') + 1));
}

TEST(TokenMemoryStream, HeaderVersionOrFive) {
    struct Case {
        const char* text;
        // The version is taken from the text after the marker. A line without "Version:", even an
        // empty one, gives 5. The eight marker bytes are skipped whatever they hold, as the row of
        // X characters shows.
        int version;
    } cases[] = {{"TXTDATA Version:7, Build:3 x\n", 7},
                 {"TXTDATA hello\n", 5},
                 {"TXTDATA \n", 5},
                 {"XXXXXXXXVersion:8, Build:1\n", 8}};  // any other marker: plain
    for (const Case& c : cases) {
        std::string text = c.text;
        db_ftoken_init(nullptr, nullptr, "m", nullptr, text, 1, 1);
        EXPECT_EQ(c.version, token_getDataFormatVersion()) << c.text;
        token_close();
    }
}

TEST(TokenMemoryStream, TextShorterThanTheMarkerIsAnError) {
    std::string text = "TXTD";
    // Opening returns nothing, so the failure stays in the stream: four bytes can't fill the
    // eight-byte marker. Each later request then answers false, and token_close finally hands out
    // the error.
    db_ftoken_init(nullptr, nullptr, "m", nullptr, text, 1, 1);
    EXPECT_FALSE(is_token("Anything"));
    EXPECT_FALSE(get_token("Anything"));
    EXPECT_STREQ("database error", token_close());
}

// Opens a memory reader over `tokens` (after a header line).
class TokenReadTest : public ::testing::Test {
protected:
    void open(const std::string& tokens) {
        // The text is a member because the stream works on it after this method returns. Close the
        // previous stream before calling open again, since this line overwrites its text.
        text = memoryText(tokens);
        db_ftoken_init(nullptr, nullptr, "memory", nullptr, text, 1, 1);
    }
    // Harmless when the test has already closed its stream: token_close then only returns an error
    // text, which is ignored here.
    void TearDown() override { token_close(); }
    std::string text;
};

TEST_F(TokenReadTest, NameMatchesOnlyAWholeWord) {
    struct Case {
        const char* tokens;
        const char* name;
        bool matches;
    } cases[] = {
        {"<Locks <1> > ", "Lock", false}, {"<Lock <1> > ", "Lock", true},
        {"<Lock\n   <1> > ", "Lock", true}, {"<Lock> ", "Lock", true},
        {"<Lock <1> > ", "Loc", false},   {"<lock <1> > ", "Lock", false},
        {"> ", "Lock", false},            {"", "Lock", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tokens);
        open(c.tokens);
        EXPECT_EQ(c.matches, is_token(c.name));
        token_close();
    }
}

TEST_F(TokenReadTest, EscapesAreUndoneAndAStrayBackslashDropped) {
    // Behind the C++ escapes the stored values are x\<y\>z\\w and a\bc. The first three pairs give
    // <, > and one backslash; \b is no known pair, so it loses its backslash and keeps the b.
    open("<A <x\\<y\\>z\\\\w> > <B <a\\bc> > ");
    ASSERT_TRUE(get_token("A"));
    char* a = get_string_no_string_table();
    EXPECT_STREQ("x<y>z\\w", a);
    Str_Deallocate(a);
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("B"));
    char* b = get_string_ctx(nullptr);
    EXPECT_STREQ("abc", b);
    Str_Delete_Ex(nullptr, b);
}

TEST_F(TokenReadTest, EmptyValueIsZeroAndTheEmptyString) {
    // An empty value is still a value: the string getter returns an allocated empty string, not
    // null, and it has to be freed like any other.
    open("<N <> > <S <> > ");
    ASSERT_TRUE(get_token("N"));
    EXPECT_EQ(0, get_integer());
    ASSERT_TRUE(get_token(T_EndToken));
    ASSERT_TRUE(get_token("S"));
    char* s = get_string_no_string_table();
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("", s);
    Str_Deallocate(s);
}

TEST_F(TokenReadTest, ValueThatIsNotANumberStaysPending) {
    open("<N <12a> > ");
    ASSERT_TRUE(get_token("N"));
    int n = 0;
    // getInteger reports a bad number through its return text, while get_integer can only return
    // 12345678 in its place. Neither call uses up the value, so the string getter below can still
    // fetch 12a.
    EXPECT_STREQ("Data is not in a format that can be converted", getInteger(n));
    EXPECT_EQ(12345678, get_integer());
    char* s = get_string_no_string_table();
    EXPECT_STREQ("12a", s);
    Str_Deallocate(s);
}

TEST(TokenLongText, StringOfThreeChunksRoundTrips) {
    std::string value;
    for (int i = 0; i < 2500; ++i)
        value.push_back(static_cast<char>('a' + i % 26));
    // Each of these two characters is written as a pair. The < takes written positions 998 and
    // 999, and the backslash, moved on by one, takes 2000 and 2001, so the written value has 2502
    // characters. Each pair must come back as one character even in text this long.
    value[998] = '<';
    value[1999] = '\\';
    std::string text;
    db_ftoken_init(nullptr, nullptr, "Memory Buffer", nullptr, text, 0, 1);
    put_token_string(0, "Long", value.c_str());
    ASSERT_EQ(nullptr, token_close());

    db_ftoken_init(nullptr, nullptr, "m", nullptr, text, 1, 1);
    ASSERT_TRUE(get_token("Long"));
    char* back = get_string_no_string_table();
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(value, back);
    Str_Deallocate(back);
    EXPECT_TRUE(get_token(T_EndToken));
    token_close();
}

TEST(TokenLongText, RawTextReadsBackExactly) {
    struct Case {
        const char* name;
        std::string raw;
    } cases[] = {
        {"big", std::string(100000, 'x') + "<>\\ \n tail"},
        {"tail end", std::string("line one\nline two >\n")},
        {"one byte", std::string(">")},
        {"end sign among the last bytes", std::string("ab\n\n>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        db_ftoken_init(nullptr, nullptr, "Memory Buffer", nullptr, text, 0, 1);
        put_token(0, "Raw");
        put_integer(static_cast<int>(c.raw.size()));
        end_line();
        // token_putc writes the character as it is, with no backslash. The end sign may therefore
        // occur inside the text, and only the length written before it tells the reader where the
        // text stops.
        for (char ch : c.raw)
            token_putc(static_cast<unsigned char>(ch));
        end_token(0);
        // A token behind the raw text shows that the reader stopped at the exact byte. For the raw
        // text ">" the stream holds two such signs in a row: the first is text, the second ends
        // Raw.
        put_token_integer(0, "After", 7);
        ASSERT_EQ(nullptr, token_close());

        db_ftoken_init(nullptr, nullptr, "m", nullptr, text, 1, 1);
        ASSERT_TRUE(get_token("Raw"));
        int length = get_integer();
        // Reading starts after the single newline that end_line wrote behind the length, so
        // newlines belonging to the text itself are kept.
        char* raw = get_text(length);
        ASSERT_NE(nullptr, raw);
        // Built from the pointer and the length, so the comparison doesn't depend on a terminating
        // zero.
        EXPECT_EQ(c.raw, std::string(raw, static_cast<size_t>(length)));
        Str_Deallocate(raw);
        EXPECT_TRUE(get_token(T_EndToken));
        EXPECT_TRUE(get_token("After"));
        EXPECT_EQ(7, get_integer());
        token_close();
    }
}

TEST_F(TokenReadTest, RawTextOfLengthZeroReadsNothing) {
    open("<R <0> \n> <Next <1> > ");
    ASSERT_TRUE(get_token("R"));
    int length = get_integer();
    // Length zero gives null, not an empty string, the same result as a failed read. A caller has
    // to look at the length to tell them apart. The end sign must still be there for the next
    // request.
    EXPECT_EQ(nullptr, get_text(length));
    EXPECT_TRUE(get_token(T_EndToken));
    EXPECT_TRUE(get_token("Next"));
}

TEST_F(TokenReadTest, RawTextCutShortGivesNothing) {
    open("<R <50> \nonly a few bytes");
    ASSERT_TRUE(get_token("R"));
    int length = get_integer();
    // Only 16 of the promised 50 bytes are there, and no partial text is returned.
    EXPECT_EQ(nullptr, get_text(length));
}

TEST(TokenNesting, InnerStreamSuspendsAndResumesTheOuterOne) {
    std::string longName(1500, 'n');
    std::string outer = memoryText("<A <1> > <" + longName + " <2> > <B <3> > ");
    std::string inner = memoryText("<Inner <x> > ");
    db_ftoken_init(nullptr, nullptr, "outer", nullptr, outer, 1, 1);
    // is_token looks at the name without using it up, so A has been read from the outer text but
    // not yet taken. Opening the inner stream must save that state along with the position, or the
    // get_token("A") further down would fail.
    ASSERT_TRUE(is_token("A"));  // pending across the inner stream

    db_ftoken_init(nullptr, nullptr, "inner", nullptr, inner, 1, 1);
    ASSERT_TRUE(get_token("Inner"));
    char* x = get_string_no_string_table();
    EXPECT_STREQ("x", x);
    Str_Deallocate(x);
    EXPECT_TRUE(get_token(T_EndToken));
    EXPECT_EQ(nullptr, token_close());

    ASSERT_TRUE(get_token("A"));
    EXPECT_EQ(1, get_integer());
    ASSERT_TRUE(get_token(T_EndToken));
    // A pending token longer than the scanner's buffer survives too.
    ASSERT_TRUE(is_token(longName.c_str()));
    std::string other = memoryText("<Y <1> > ");
    db_ftoken_init(nullptr, nullptr, "other", nullptr, other, 1, 1);
    EXPECT_TRUE(get_token("Y"));
    token_close();
    ASSERT_TRUE(get_token(longName.c_str()));
    EXPECT_EQ(2, get_integer());
    ASSERT_TRUE(get_token(T_EndToken));
    EXPECT_TRUE(get_token("B"));
    EXPECT_EQ(nullptr, token_close());
}

TEST(TokenNesting, WriterInsideAWriter) {
    std::string outer, inner;
    db_ftoken_init(nullptr, nullptr, "Memory Buffer", nullptr, outer, 0, 1);
    put_token_integer(0, "Before", 1);
    // Opening a second writer sets the first aside, and closing it makes the first current again.
    // Each writer fills its own string, so Inside must not turn up in the outer text.
    db_ftoken_init(nullptr, nullptr, "Memory Buffer", nullptr, inner, 0, 1);
    put_token_integer(0, "Inside", 2);
    ASSERT_EQ(nullptr, token_close());
    put_token_integer(0, "After", 3);
    ASSERT_EQ(nullptr, token_close());
    EXPECT_EQ("<Before <1> > <After <3> > ", outer.substr(outer.find('\n') + 1));
    EXPECT_EQ("<Inside <2> > ", inner.substr(inner.find('\n') + 1));
}

TEST(TokenNoStream, OperationsWithoutACurrentStream) {
    // Expects no stream to be open, so a test that runs earlier in the same process and forgets
    // token_close would break this one.
    EXPECT_STREQ("close file failed", token_close());
    EXPECT_STREQ("no file is currently open", token_write_failed());
    EXPECT_STREQ("no file is currently open", token_read_failed());
    std::string text = memoryText("");
    db_ftoken_init(nullptr, nullptr, "m", nullptr, text, 1, 1);
    EXPECT_STREQ("file is open for input", token_write_failed());
    EXPECT_EQ(nullptr, token_read_failed());
    token_close();
}

TEST_F(TokenStreamTest, FirstParseErrorOfAStreamCopiesTheCommittedFileOnce) {
    // The stream is named by the file's name; the committed copy carries "c".
    std::string name = path("records.dt");
    // Only records.dtc is created. The reader below opens records.dt with 1 as the last argument
    // and still gets this file; the copy is then records.dtc.bak, named after the file on disk and
    // not after the stream.
    std::string committed = name + "c";
    std::string backup = committed + ".bak";
    token_set_compression(0);
    DBFILE* h = nullptr;
    ASSERT_EQ(nullptr, db_fcopen_proc(committed.c_str(), SWrite, &h, nullptr, 0));
    db_ftoken_init(nullptr, nullptr, name.c_str(), h, 0, 0);
    put_token_integer(0, "One", 1);
    end_line();
    put_token_integer(0, "Two", 2);
    end_line();
    ASSERT_EQ(nullptr, token_close());
    std::string original = readFileText(committed);

    auto readExpectingMissing = [&](int errors) {
        DBFILE* in = nullptr;
        ASSERT_EQ(nullptr, db_fcopen_proc(name.c_str(), SRead, &in, nullptr, 1));
        db_ftoken_init(nullptr, nullptr, name.c_str(), in, 1, 0);
        ASSERT_TRUE(get_token("One"));
        EXPECT_EQ(1, get_integer());
        ASSERT_TRUE(get_token(T_EndToken));
        // The parse error is written to stderr, so capturing starts just before the failing
        // requests.
        testing::internal::CaptureStderr();
        for (int i = 0; i < errors; ++i)
            EXPECT_FALSE(get_token("Missing"));
        std::string report = testing::internal::GetCapturedStderr();
        token_close();
        std::string line = "Error while parsing file '" + name + "' at line 2: expecting Missing";
        ASSERT_NE(std::string::npos, report.find(line)) << report;
        // The first and the last match are the same only if the line occurs once, also when two
        // requests fail in the same stream.
        EXPECT_EQ(report.find(line), report.rfind(line)) << "reported once";
    };

    readExpectingMissing(2);
    ASSERT_TRUE(fileExists(backup));
    EXPECT_EQ(original, readFileText(backup));

    // An existing copy is never replaced.
    ASSERT_TRUE(writeFileText(backup, "kept"));
    // This is a new stream, so its first error is reported again; only the copying is skipped
    // because the .bak file exists.
    readExpectingMissing(1);
    EXPECT_EQ("kept", readFileText(backup));
}

TEST_F(TokenReadTest, StreamInErrorReportsNoParseError) {
    // Set directly because open would put a full marker in front. Two bytes put the stream in
    // error from the start.
    text = "TX";
    db_ftoken_init(nullptr, nullptr, "broken", nullptr, text, 1, 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(get_token("A"));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// Writes a compressed sample file and returns its bytes.
std::string compressedSample(const std::string& file) {
    DBFILE* h = nullptr;
    // EXPECT is used because a function that returns a value can't contain gtest's ASSERT macros.
    EXPECT_EQ(nullptr, db_sys_file_open(file.c_str(), SWriteBinary, &h));
    db_ftoken_init(nullptr, nullptr, file.c_str(), h, 0, 0);
    for (int i = 0; i < 3000; ++i) {
        put_token_integer(0, "Item", i * 7919);
        end_line();
    }
    EXPECT_EQ(nullptr, token_close());
    return readFileText(file);
}

// Reads every Item token of a file; the closing result.
std::string readAllItems(const std::string& file, int* items) {
    DBFILE* h = nullptr;
    const char* err = db_sys_file_open(file.c_str(), SReadBinary, &h);
    if (err != nullptr)
        return err;
    db_ftoken_init(nullptr, nullptr, file.c_str(), h, 1, 0);
    *items = 0;
    // Looking with is_token first ends the loop quietly at the last item; a failing get_token
    // would report a parse error.
    while (is_token("Item")) {
        get_token("Item");
        get_integer();
        if (!get_token(T_EndToken))
            break;
        ++*items;
    }
    // Drain the rest, so that damage after the last good token shows too.
    while (token_getc() >= 0) {
    }
    // A negative character ends the drain both at the true end and after a read error, so only the
    // closing result tells the two apart.
    const char* result = token_close();
    // A null result means success and can't be turned into a std::string, so it becomes the empty
    // string that the caller compares with.
    return result != nullptr ? result : "";
}

TEST_F(TokenStreamTest, DamagedCompressedFileFailsCleanly) {
    std::string file = path("damaged.dt");
    std::string good = compressedSample(file);
    int items = 0;
    ASSERT_EQ("", readAllItems(file, &items));
    ASSERT_EQ(3000, items);

    std::string flipped = good;
    // The exclusive or with a nonzero value makes sure that the byte really changes.
    flipped[good.size() / 2] = static_cast<char>(flipped[good.size() / 2] ^ 0x55);
    struct Case {
        const char* name;
        std::string bytes;
        // A cut inside the eight-byte marker is found on opening, later damage on reading. A zlib
        // stream ends with a four-byte checksum, so with the last byte missing the data itself is
        // complete and the file must still fail.
        const char* error;
    } cases[] = {
        {"inside the marker", good.substr(0, 5), "database error"},
        {"marker only", good.substr(0, 8), "read failed"},
        {"half", good.substr(0, good.size() / 2), "read failed"},
        {"last byte missing", good.substr(0, good.size() - 1), "read failed"},
        {"flipped byte", flipped, "read failed"},
        {"not zlib", std::string("BINDATA ") + std::string(5000, 'q'), "read failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFileText(file, c.bytes));
        // Damaged input may also cause parse error messages. They are caught and dropped, as only
        // the closing result is compared.
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.error, readAllItems(file, &items));
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(TokenStreamTest, InflatedLengthOnAPieceBoundaryReadsToItsLastByte) {
    std::string content = "Version:9, Build:1 x\n";
    // The header line takes 21 bytes, so 8170 z characters and the final ! bring the text to 8192
    // bytes, two full pieces with nothing left over. The reader must return the last byte and then
    // find a normal end.
    content += std::string(2 * 4096 - content.size() - 1, 'z') + "!";
    ASSERT_EQ(2 * 4096u, content.size());
    std::vector<Bytef> packed(compressBound(content.size()));
    // Goes in as the room in the buffer and comes out as the packed size. Only that many bytes may
    // go into the file, since the buffer is larger.
    uLongf packedSize = packed.size();
    ASSERT_EQ(Z_OK, compress(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(content.data()),
                             content.size()));
    std::string file = path("boundary.dt");
    ASSERT_TRUE(writeFileText(file, std::string("BINDATA ") +
                                        std::string(reinterpret_cast<char*>(packed.data()), packedSize)));
    DBFILE* h = nullptr;
    ASSERT_EQ(nullptr, db_sys_file_open(file.c_str(), SReadBinary, &h));
    db_ftoken_init(nullptr, nullptr, file.c_str(), h, 1, 0);
    size_t count = 0;
    int last = 0, c;
    while ((c = token_getc()) >= 0) {
        last = c;
        ++count;
    }
    // The header line is used up on opening and not counted: 8192 - 20 - 1 = 8171 characters
    // remain.
    EXPECT_EQ(content.size() - content.find('\n') - 1, count);
    EXPECT_EQ('!', last);
    EXPECT_EQ(-1, token_peekc());
    EXPECT_EQ(nullptr, token_close());
}

TEST(TokenNames, TableHoldsEveryConstantWithItsText) {
    struct Entry {
        const char* constant;
        const char* text;
    };
    // The table file is expanded here into pairs of the constant's identifier and its value. The
    // macro's second argument isn't used, so the texts are checked only through the samples at the
    // end.
    static const Entry table[] = {
#define VORDA_TOKEN(name, text) {#name, name},
#include "database/token_names.def"
#undef VORDA_TOKEN
    };
    int plain = 0, tags = 0;
    for (const Entry& e : table) {
        if (strncmp(e.constant, "Tag_", 4) == 0)
            ++tags;
        else if (strncmp(e.constant, "T_", 2) == 0)
            ++plain;
    }
    // Adding or removing a name in the table file means changing these totals. A constant with
    // neither prefix is counted in neither of them.
    EXPECT_EQ(587, plain);
    EXPECT_EQ(91, tags);
    struct Case {
        const char* constant;
        const char* text;
    } cases[] = {{T_ServHost, "ServerHost"}, {T_NotEqual, "NEQ"},    {T_EndToken, ">"},
                 {T_OptionName, "OptionName"}, {T_DeletedBy, "Deleted By"}, {Tag_Size, "_SizeL"},
                 {T_True, "true"},             {Tag_ModuleForms, "TagModuleForms"}};
    for (const Case& c : cases)
        EXPECT_STREQ(c.text, c.constant);
}

TEST(TokenNames, ConstantsSharingATextReadEachOthersTokens) {
    std::string text;
    db_ftoken_init(nullptr, nullptr, "Memory Buffer", nullptr, text, 0, 1);
    // Names are matched by text alone, so T_ShowDeleted accepts what T_Deleted wrote, and T_AbsNo
    // what T_Absno wrote. Giving one constant of a pair a new text would break that.
    put_token_integer(0, T_Deleted, 1);
    put_token_integer(0, T_Absno, 2);
    ASSERT_EQ(nullptr, token_close());
    db_ftoken_init(nullptr, nullptr, "m", nullptr, text, 1, 1);
    EXPECT_TRUE(get_token(T_ShowDeleted));
    EXPECT_EQ(1, get_integer());
    EXPECT_TRUE(get_token(T_EndToken));
    EXPECT_TRUE(get_token(T_AbsNo));
    EXPECT_EQ(2, get_integer());
    token_close();
}

}  // namespace
