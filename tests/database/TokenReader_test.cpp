// TokenReader: thrown result messages, pending tokens after a failure, raw
// texts, readers that could not open, scope objects that lose their end, and
// the generic facade over damaged or XML input.
#include "database/TokenReader.h"

#include <string>

#include <gtest/gtest.h>

#include "database/TokenWriter.h"
#include "database/tokens.h"
#include "general/sys_if.h"
#include "generic/Message.h"
#include "tests/support/vordad_fixture.h"

namespace {

// Runs TokenReader, which walks nested tokens and throws a Message on a mismatch, over texts in
// memory and over files. Hand-written tokens get a header line put in front, and thrown messages
// are turned into their numbers so that tables can list them. Readers nest: the newest one is
// current, and its destruction resumes the one before, so the order in which blocks close matters.
// Helper objects enter a token and take its end when they leave their block. The last tests go
// through GenericReader.
std::string memoryText(const std::string& tokens) {
    return "TXTDATA Version:9, Build:1 Memory Buffer Mon Jan  1 00:00:00 2024\n" + tokens;
}

// Calls f and returns the error number of the result message it throws
// (with its facility checked), or -1 when nothing is thrown.
template <class F>
int thrownError(F f, std::string* text = nullptr) {
    try {
        f();
    } catch (const Message& m) {
        EXPECT_EQ(1001, m.getEntryFacilityCode(-1));
        if (text != nullptr)
            *text = m.getEntryText(-1);
        return m.getEntryErrorNum(-1);
    }
    return -1;
}

TEST(TokenReaderMemory, ReadsWhatAMemoryWriterWrote) {
    std::string text;
    {
        TokenWriter writer(text, nullptr);
        // Declared after the writer, the helper is destroyed first and can still write the end of
        // Record.
        TokenWriter::Helper record(writer, "Record");
        writer.writeStringLn("Name", "x\\y");
        writer.writeIntegerLn("Size", 10);
        writer.writeBoolLn("On", true);
    }
    TokenReader reader(text, nullptr);
    EXPECT_STREQ("Memory buffer", reader.getFileName());
    EXPECT_EQ(9, reader.getDataFormatVersion());
    EXPECT_EQ(9, TokenReader::getCurrentTokenStreamFormatVersion());
    {
        // The helper's destructor takes the end of Record, so its block must close before the end
        // of the input can be reached.
        TokenReader::Helper record(reader, "Record");
        EXPECT_EQ("x\\y", reader.expectString("Name"));
        EXPECT_EQ(10, reader.expectInteger("Size"));
        reader.expect("On");
        EXPECT_TRUE(reader.readBool());
        // expect takes only the start of On, so its end is taken by hand; expectString and
        // expectInteger take the end themselves.
        reader.expectEndToken();
    }
    EXPECT_FALSE(reader.is("Record"));
    EXPECT_TRUE(reader.eof());
    EXPECT_EQ(nullptr, reader.close());
    EXPECT_EQ(nullptr, reader.close());  // once only
}

TEST(TokenReaderErrors, EachFailureThrowsItsNumberAndText) {
    // Number 2 stands for a token other than the one asked for, including a value that is no
    // integer, 3 for a string that is not there and 4 for a text that is cut short: the last row
    // announces 9 characters and holds 3.
    struct Case {
        const char* tokens;
        int error;
        const char* text;
        void (*read)(TokenReader&);
    } cases[] = {
        {"<A <1> > ", 2, "Unexpected Token", [](TokenReader& r) { r.expect("B"); }},
        {"<A <1> > ", 2, "Unexpected Token", [](TokenReader& r) { r.expectEndToken(); }},
        {"<A <1> > ", 2, "Unexpected Token", [](TokenReader& r) { r.expectString("B"); }},
        {"<A <x> > ", 2, "Unexpected Token", [](TokenReader& r) { r.expectInteger("A"); }},
        {"<A <B <1> > > ", 3, "Failed to read string", [](TokenReader& r) { r.expectString("A"); }},
        {"<A <1> > ", 3, "Failed to read string", [](TokenReader& r) { r.readString(); }},
        {"<A <1> > ", 3, "Failed to read string", [](TokenReader& r) { Str_Deallocate(r.readStringToHeap()); }},
        {"<T <9> \nabc", 4, "Failed to read text", [](TokenReader& r) { r.expectText("T"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tokens);
        std::string text = memoryText(c.tokens);
        TokenReader reader(text, nullptr);
        testing::internal::CaptureStderr();
        std::string message;
        EXPECT_EQ(c.error, thrownError([&] { c.read(reader); }, &message));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.text, message);
    }
}

TEST(TokenReaderErrors, UnexpectedTokenStaysPendingAndIsReportedOnce) {
    std::string text = memoryText("<Lock <1> > ");
    TokenReader reader(text, nullptr);
    testing::internal::CaptureStderr();
    // A failed expect does not use up the token, so Lock can still be read after two wrong names.
    // Both calls throw, but only the first writes a report to stderr.
    EXPECT_EQ(2, thrownError([&] { reader.expect("Locks"); }));
    EXPECT_EQ(2, thrownError([&] { reader.expect("Other"); }));
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, report.find("Error while parsing file 'Memory buffer' at line 1: expecting Locks"));
    EXPECT_EQ(std::string::npos, report.find("expecting Other"));
    EXPECT_EQ(1, reader.expectInteger("Lock"));
}

TEST(TokenReaderText, LengthZeroIsEmptyWithoutReading) {
    // The number in front of the line break is the length of the text that follows: U announces 3
    // characters and abc delivers them.
    std::string text = memoryText("<T <0> \n> <U <3> \nabc> ");
    TokenReader reader(text, nullptr);
    EXPECT_EQ("", reader.expectText("T"));
    reader.expect("U");
    int length = reader.readInteger();
    EXPECT_EQ("abc", reader.readText(length));
    EXPECT_EQ(3, length);
    reader.expectEndToken();
    // At the end of the input a length of 0 still succeeds, while asking for 5 characters throws
    // number 4.
    int zero = 0;
    EXPECT_EQ("", reader.readText(zero));
    int more = 5;
    EXPECT_EQ(4, thrownError([&] { reader.readText(more); }));
}

TEST(TokenReaderOpen, UnopenableFileLeavesTheCurrentStreamAlone) {
    std::string outer = memoryText("<Outer <1> > ");
    // This reader has to remain the current one: a reader that never opened a stream must not
    // close or resume anything when it is destroyed.
    TokenReader current(outer, nullptr);
    {
        TokenReader missing("/nonexistent/dir/file.dt", true);
        EXPECT_NE(nullptr, missing.getErrorStatus());
        EXPECT_STREQ("/nonexistent/dir/file.dt", missing.getFileName());
    }
    EXPECT_EQ(1, current.expectInteger("Outer"));
}

TEST(TokenReaderOpen, NestedReadersResumeTheOuterOne) {
    vordatest::TempDir dir("reader");
    std::string file = dir.path() + "/inner.dt";
    {
        TokenWriter writer(file.c_str(), true);
        writer.writeStringLn("Inner", "from file");
    }
    std::string outer = memoryText("<First <1> > <Second <2> > ");
    TokenReader reader(outer, nullptr);
    EXPECT_EQ(1, reader.expectInteger("First"));
    // The check looks ahead without using up the token, so Second is already pending when the
    // inner reader starts and must be kept until the outer one resumes.
    ASSERT_TRUE(reader.is("Second"));
    {
        TokenReader inner(file.c_str(), true);
        ASSERT_EQ(nullptr, inner.getErrorStatus());
        EXPECT_EQ("from file", inner.expectString("Inner"));
    }
    EXPECT_EQ(2, reader.expectInteger("Second"));
}

TEST(TokenReaderScope, MissingEndIsLoggedNeverThrown) {
    // Block is left without its end, while Child is complete.
    std::string text = memoryText("<Block <Child <1> > ");
    TokenReader reader(text, nullptr);
    testing::internal::CaptureStderr();
    // The helper looks for the missing end in its destructor. An exception that left the
    // destructor would terminate the process, so the failure goes to the log instead.
    EXPECT_NO_THROW({
        TokenReader::Helper block(reader, "Block");
        EXPECT_EQ(1, reader.expectInteger("Child"));
    });
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Warning: lost exception")) << log;
}

TEST(GenericReaderFacade, TextShorterThanTheMarkerReadsNothing) {
    // Three characters are too few for the TXTDATA marker, so no token is found, and a string read
    // fails with number 3.
    std::string text = "TXT";
    std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(text);
    EXPECT_FALSE(reader->is("Anything"));
    EXPECT_EQ(3, thrownError([&] { reader->readString(); }));
}

TEST(GenericReaderFacade, OverAnOpenFileClosesItWhenDestroyed) {
    vordatest::TempDir dir("reader");
    std::string file = dir.path() + "/generic.dt";
    {
        TokenWriter writer(file.c_str(), true);
        writer.writeIntegerLn("N", 4);
    }
    DBFILE* h = nullptr;
    // The test opens the handle but never closes it, because the reader takes it over and closes
    // it when destroyed.
    ASSERT_EQ(nullptr, db_sys_file_open(file.c_str(), SRead, &h));
    {
        std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(h);
        EXPECT_EQ(4, reader->expectInteger("N"));
    }
    // The stream is gone: nothing is current any more.
    EXPECT_STREQ("no file is currently open", token_read_failed());
}

// An XML text is accepted at creation but gives no tokens: is and readInteger answer false and 0,
// while readString and expectToken throw.
TEST(GenericReaderFacade, XmlReaderYieldsNothing) {
    std::string text = "<Block><Name>x</Name></Block>";
    std::unique_ptr<GenericReader> reader = GenericReader::createXmlReader(text);
    EXPECT_FALSE(reader->is("Block"));
    EXPECT_EQ(0, reader->readInteger());
    // The facility here is 443, but thrownError insists on 1001, so this message is caught by
    // hand.
    try {
        reader->readString();
        FAIL() << "no exception";
    } catch (const Message& m) {
        EXPECT_EQ(443, m.getEntryFacilityCode(-1));
        EXPECT_EQ(6, m.getEntryErrorNum(-1));
    }
    testing::internal::CaptureStderr();
    EXPECT_THROW(reader->expectToken("Block"), Message);
    testing::internal::GetCapturedStderr();
}

}  // namespace
