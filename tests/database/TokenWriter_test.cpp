// TokenWriter: the exact layout of scope objects and one-value tokens, memory
// writers, indentation errors, raw texts and the generic facade.
#include "database/TokenWriter.h"

#include <string>

#include <gtest/gtest.h>

#include "database/TokenReader.h"
#include "database/tokens.h"
#include "generic/Message.h"
#include "tests/support/vordad_fixture.h"

namespace {

// What follows the header line of a memory text.
std::string body(const std::string& text) {
    // The header ends at the first newline; a text without one gives an empty result, so "H\n<A>"
    // yields "<A>" and "H" yields "".
    size_t newline = text.find('\n');
    return newline == std::string::npos ? std::string() : text.substr(newline + 1);
}

TEST(TokenWriterLayout, ScopeObjectsIndentAndEndEachLevel) {
    std::string text;
    {
        // Locals die in reverse order: the helper writes Elem's closing mark while the writer
        // still exists, and only then does the writer hand its text over. The comparison therefore
        // has to stand outside these braces.
        TokenWriter writer(text, nullptr);
        TokenWriter::Helper element(writer, "Elem");
        writer.writeStringLn("Child", "te<x>t");
        {
            TokenWriter::Helper inner(writer, "Inner");
            writer.writeIntegerLn("N", 5);
            writer.writeBoolLn("B", true);
        }
        writer.writeIntegerLn("Last", -3);
    }
    // Opening a scope writes no line end, so the first child follows on the same line after its
    // own indent. A closing mark stands at the indent of the scope's contents, not of its name:
    // Inner closes with two spaces, Elem with one.
    EXPECT_EQ(
        "<Elem "
        " <Child <te\\<x\\>t> > \n"
        " <Inner "
        "  <N <5> > \n"
        "  <B <1> > \n"
        "  >\n"
        " <Last <-3> > \n"
        " >\n",
        body(text));
}

TEST(TokenWriterLayout, ValueWritersWriteTheirForms) {
    std::string text;
    {
        TokenWriter writer(text, nullptr);
        writer.writeRealLn("R", 1.5f);
        // The argument type picks the form: a C string opens a named token, "<A ", while a
        // std::string is a complete value, "<s> ". Dropping the std::string wrapper would change
        // the output.
        writer.write("A");
        writer.write(std::string("s"));
        writer.write(7);
        writer.writeInteger(8);
        writer.writeLn();
        writer.writeLn(std::string("t"));
        writer.writeLn(9);
        writer.writeEndTokenWithoutIndent();
        // From here each line starts with one space, which shows that writeEndToken puts the
        // indent before its mark and the call above does not.
        writer.addIndent();
        writer.writeLn("B");
        writer.writeEndToken();
    }
    EXPECT_EQ("<R <1.500000> > \n<A <s> <7> <8> \n<t> \n<9> \n>\n <B \n >\n", body(text));
}

TEST(TokenWriterMemory, TextArrivesOnlyWhenTheWriterIsDone) {
    std::string text;
    {
        TokenWriter writer(text, nullptr);
        writer.writeStringLn("Key", "v");
        // Even the header is held back, since everything so far is far shorter than one piece.
        EXPECT_TRUE(text.empty());
    }
    ASSERT_EQ(0u, text.find("TXTDATA Version:9, Build:"));
    EXPECT_NE(std::string::npos, text.find(" Memory Buffer "));
    EXPECT_EQ("<Key <v> > \n", body(text));

    // Full 4096-byte pieces arrive as they fill.
    std::string big;
    TokenWriter writer(big, nullptr);
    // The lines run from 10 characters ("<I <0> > \n") to 12, 11890 in all, so at least two full
    // pieces arrive before the close.
    for (int i = 0; i < 1000; ++i)
        writer.writeIntegerLn("I", i);
    EXPECT_EQ(0u, big.size() % 4096);
    EXPECT_GT(big.size(), 0u);
    // The explicit close delivers the unfinished last piece while the writer is still in scope;
    // null means success. The check after it relies on the total length, header included, not
    // being a multiple of 4096.
    EXPECT_EQ(nullptr, writer.close());
    EXPECT_NE(0u, big.size() % 4096);
}

TEST(TokenWriterIndent, RemovingBelowZeroThrowsAndKeepsTheLevel) {
    std::string text;
    {
        TokenWriter writer(text, nullptr);
        try {
            writer.removeIndent();
            FAIL() << "no exception";
        } catch (const Message& m) {
            EXPECT_EQ("Bad indent when writing to token file", m.getEntryText(-1));
            EXPECT_EQ(2, m.getEntryErrorNum(-1));
            EXPECT_EQ(1000, m.getEntryFacilityCode(-1));
        }
        // The writer stays usable after the exception, and the missing indent in the result shows
        // the level is still zero.
        writer.writeIntegerLn("Zero", 0);
    }
    EXPECT_EQ("<Zero <0> > \n", body(text));
}

TEST(TokenWriterText, RawTextReadsBackThroughTheReader) {
    std::string raw;
    // Eight characters repeat 2500 times, mixing the token marks, the backslash and a line end, so
    // they also fall around piece boundaries.
    for (int i = 0; i < 20000; ++i)
        raw.push_back("ab<>\\\n z"[i % 8]);
    std::string text;
    {
        TokenWriter writer(text, nullptr);
        writer.write("Text");
        writer.writeText(raw);
        writer.writeEndTokenWithoutIndent();
        writer.writeIntegerLn("After", 1);
    }
    TokenReader reader(text, nullptr);
    EXPECT_EQ(raw, reader.expectText("Text"));
    // Reading the next token proves that the raw text ended exactly where it should.
    EXPECT_EQ(1, reader.expectInteger("After"));
}

TEST(TokenWriterText, WriteFailureOfARawTextThrows) {
    // /dev/full takes the open and fails every write that reaches it; plain
    // output reaches it in 4096-byte pieces.
    token_set_compression(0);
    TokenWriter writer("/dev/full", true);
    // Restored before the first assertion that can leave the test, so that a failure here does not
    // change the setting for later tests.
    token_set_compression(1);
    ASSERT_EQ(nullptr, writer.getErrorStatus());
    writer.write("Text");
    try {
        // 200000 characters fill 48 pieces, so the failure shows up inside this call and not first
        // at the close.
        writer.writeText(std::string(200000, 'x'));
        FAIL() << "no exception";
    } catch (const Message& m) {
        EXPECT_EQ(3, m.getEntryErrorNum(-1));
        EXPECT_EQ(1000, m.getEntryFacilityCode(-1));
        EXPECT_FALSE(m.getEntryText(-1).empty());
    }
    EXPECT_NE(nullptr, TokenWriter::writeFailed());
    EXPECT_NE(nullptr, writer.close());
}

TEST(TokenWriterOpen, PathThatCannotBeOpenedOpensNoStream) {
    vordatest::TempDir dir("writer");
    std::string outer;
    TokenWriter current(outer, nullptr);
    {
        // The writer is built and destroyed while the other is current; neither step may close or
        // replace that one.
        TokenWriter failed((dir.path() + "/missing/dir/f.dt").c_str(), true);
        EXPECT_NE(nullptr, failed.getErrorStatus());
    }
    // The stream that was current is still the one written to.
    current.writeIntegerLn("Still", 1);
    EXPECT_EQ(nullptr, current.close());
    EXPECT_EQ("<Still <1> > \n", body(outer));
}

TEST(TokenWriterOpen, FileWriterNamesItsFileInTheHeader) {
    vordatest::TempDir dir("writer");
    std::string file = dir.path() + "/named.dt";
    token_set_compression(0);
    {
        TokenWriter writer(file.c_str(), true);
        ASSERT_EQ(nullptr, writer.getErrorStatus());
        writer.writeStringLn("K", "v");
    }
    token_set_compression(1);
    std::string text = vordatest::readFileText(file);
    EXPECT_EQ(0u, text.find("TXTDATA Version:9, Build:"));
    EXPECT_NE(std::string::npos, text.find(" " + file + " "));
    // Files get CR LF line ends, where a memory text has a bare LF.
    EXPECT_NE(std::string::npos, text.find("<K <v> > \r\n"));
}

// One record written through the facade, whatever writer it holds.
void writeRecord(GenericWriter& writer) {
    // The returned helper must be kept in a variable, because its destruction closes the scope.
    // Inner is declared after block, so it closes first.
    std::unique_ptr<GenericWriter::Helper> block = writer.write("Block");
    writer.writeString("Name", "n>1");
    writer.writeInteger("Count", 12);
    std::unique_ptr<GenericWriter::Helper> inner = writer.write("Inner");
    writer.writeString("Deep", "");
}

TEST(GenericWriterFacade, SameRecordAsTokensAndAsXml) {
    std::string tokens, xml;
    // The temporary writer dies at the end of this statement, which completes the text before it
    // is compared.
    writeRecord(*GenericWriter::createTokenWriter(tokens));
    writeRecord(*GenericWriter::createXmlWriter(xml));
    EXPECT_EQ(
        "<Block "
        " <Name <n\\>1> > \n"
        " <Count <12> > \n"
        " <Inner "
        "  <Deep <> > \n"
        "  >\n"
        " >\n",
        body(tokens));
    EXPECT_EQ("<Block><Name>n>1</Name><Count>12</Count><Inner><Deep></Deep></Inner></Block>", xml);

    std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(tokens);
    std::unique_ptr<GenericReader::Helper> block = reader->expectToken("Block");
    EXPECT_EQ("n>1", reader->expectString("Name"));
    // A look ahead that consumes nothing: the next line still reads the same token.
    EXPECT_TRUE(reader->is("Count"));
    EXPECT_EQ(12, reader->expectInteger("Count"));
    {
        std::unique_ptr<GenericReader::Helper> inner = reader->expectToken("Inner");
        EXPECT_EQ("", reader->expectString("Deep"));
    }
}

}  // namespace
