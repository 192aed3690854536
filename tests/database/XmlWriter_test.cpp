// XmlWriter: exact tag layout, unescaped values, attributes, both targets.
#include "database/XmlWriter.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(XmlWriterTest, StringElementIsStartTextEndWithNothingBetween) {
    std::string text = "old";
    {
        XmlWriter writer(text);
        writer.writeStringLn("Name", "a<b&c");
        EXPECT_EQ("old", text);  // assigned when the writer is done
    }
    // The old content is replaced, not appended to, and the value's special characters are copied
    // as they are.
    EXPECT_EQ("<Name>a<b&c</Name>", text);
}

TEST(XmlWriterTest, NestingIntegersAndAttributes) {
    std::ostringstream out;
    {
        XmlWriter writer(out);
        XmlWriter::Helper block(writer, "Block");
        writer.writeIntegerLn("N", -12);
        std::map<const char*, std::string> attributes;
        // The map is keyed by pointer, so keys compare by address and not by spelling; a named
        // array gives the attribute one definite key.
        static const char kind[] = "kind";
        attributes[kind] = "x\"y";
        writer.writeStringLn("S", "v", attributes);
        writer.write("Empty", std::map<const char*, std::string>());
        // An element opened with write has to be closed by name; block closes itself at the brace.
        writer.writeEndToken("Empty");
    }
    EXPECT_EQ("<Block><N>-12</N><S kind=\"x\"y\">v</S><Empty></Empty></Block>", out.str());
}

}  // namespace
