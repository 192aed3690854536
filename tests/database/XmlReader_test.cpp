// XmlReader: the element model and every reading operation over an empty
// parse, including its error numbers and texts.
#include "database/XmlReader.h"

#include <string>

#include <gtest/gtest.h>

#include "generic/Message.h"

namespace {

// The error number of the FacilityMessage<443> that f throws, with its text.
template <class F>
int xmlError(F f, std::string* text = nullptr) {
    // Returns -1 when f throws nothing, and then leaves the text untouched. Exceptions of other
    // types pass through to the test.
    try {
        f();
    } catch (const Message& m) {
        EXPECT_EQ(443, m.getEntryFacilityCode(-1));
        if (text != nullptr)
            *text = m.getEntryText(-1);
        return m.getEntryErrorNum(-1);
    }
    return -1;
}

TEST(XmlElementTest, FlagsFollowTheKind) {
    // An element built without arguments is an empty literal that still counts as numeric.
    XmlReader::Element def;
    EXPECT_TRUE(def.isLiteral() && def.isNumeric() && !def.isTag());

    XmlReader::Element number("12.5", false, false);
    EXPECT_TRUE(number.isLiteral() && number.isNumeric());
    XmlReader::Element word("12x", false, false);
    EXPECT_TRUE(word.isLiteral() && !word.isNumeric());

    // The flags are "is a tag" and "is an end tag". Without an argument isStartTag accepts any
    // name; with one the name must match too.
    XmlReader::Element start("A", true, false);
    EXPECT_TRUE(start.isTag() && start.isStartTag() && start.isStartTag("A") && !start.isStartTag("B"));
    EXPECT_FALSE(start.isLiteral() || start.isNumeric() || start.isEndTag());
    XmlReader::Element end("A", true, true);
    EXPECT_TRUE(end.isEndTag("A") && !end.isStartTag());

    XmlReader::Element built;
    built.addChar('4');
    built.addChar('2');
    EXPECT_EQ(42, built.toInt());
    // The collected characters stay and only the kind changes, so the number 42 becomes a tag
    // named "42".
    built.setIsTag();
    EXPECT_TRUE(built.isStartTag("42") && !built.isLiteral());
    built.setIsEndTag();
    EXPECT_TRUE(built.isEndTag("42"));

    testing::internal::CaptureStderr();
    // Contradictory flags are logged to stderr and not thrown, hence the capture around the
    // constructor.
    XmlReader::Element odd("A", false, true);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("An endTag is also a Tag"));
}

TEST(XmlReaderTest, EmptyParseReadsDefaultsAndStaysAtTheEnd) {
    std::string text = "<A>1</A>";
    XmlReader reader(text);
    EXPECT_FALSE(reader.is("A"));
    EXPECT_FALSE(reader.isEnd("A"));
    EXPECT_EQ(0, reader.readInteger());
    // Skipping past the end and stepping back must do no harm: the element fetched afterwards is
    // still the empty numeric literal.
    for (int i = 0; i < 3; ++i)
        reader.skip();
    reader.unconsumeElement();
    XmlReader::Element e = reader.getElement(true);
    EXPECT_TRUE(e.isLiteral() && e.isNumeric() && e.toString().empty());
    EXPECT_TRUE(reader.getAttributes().empty());

    std::string message;
    // Unlike readInteger, which gave 0 above, readString insists on exactly one element and
    // throws.
    EXPECT_EQ(6, xmlError([&] { reader.readString(); }, &message));
    EXPECT_EQ("Expected a single local element, not: '0' elements", message);
    EXPECT_EQ(3, xmlError([&] { reader.expectToken("A"); }, &message));
    EXPECT_EQ("Expected Start Tag:'A', Received Literal:''", message);
    EXPECT_EQ(4, xmlError([&] { reader.expectEndToken("A"); }, &message));
    EXPECT_EQ("Expected End Tag", message);
}

TEST(XmlReaderTest, NamedReadsFailAtTheStartTag) {
    std::string text;
    XmlReader reader(text);
    testing::internal::CaptureStderr();
    // Number 3 and not readString's 6 shows that the start tag is checked before any value is
    // read.
    EXPECT_EQ(3, xmlError([&] { reader.expectString("Name"); }));
    EXPECT_EQ(3, xmlError([&] { reader.expectInteger("Name"); }));
    // The constructor itself throws, so the destructor never runs and no end tag is looked for.
    EXPECT_EQ(3, xmlError([&] { XmlReader::Helper scope(reader, "Name"); }));
    testing::internal::GetCapturedStderr();
}

}  // namespace
