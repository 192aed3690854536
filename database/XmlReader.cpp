// XmlReader: reading operations over the element list.
#include "database/XmlReader.h"

#include <cstdlib>

#include "general/debug.h"
#include "generic/Message.h"

namespace {

const int kFacility = 443;
const unsigned kDebugLevel = 20;

typedef FacilityMessage<kFacility> XmlMessage;

// The whole text must be used up by strtod: "12" passes, while "12a" stops at the a and fails.
// Empty text is refused first, because there the end pointer would match too.
bool readsAsNumber(const std::string& text) {
    if (text.empty())
        return false;
    char* end = nullptr;
    strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

}  // namespace

// Stands for the end of the list. Being numeric despite its empty text, it lets readInteger()
// return 0 there instead of throwing.
XmlReader::Element::Element() : tag(false), endTag(false), literal(true), numeric(true) {}

XmlReader::Element::Element(const char* t, bool isTagFlag, bool isEndTagFlag)
    : text(t != nullptr ? t : ""), tag(isTagFlag), endTag(isEndTagFlag), literal(false), numeric(false) {
    if (endTag && !tag)
        pvk_assert_fn("An endTag is also a Tag", __FILE__, __LINE__);
    if (!tag && !endTag) {
        literal = true;
        numeric = readsAsNumber(text);
    }
}

void XmlReader::Element::setIsTag() {
    tag = true;
    literal = numeric = false;
}

// isEndTag() needs both flags, so setIsTag() must be called as well.
void XmlReader::Element::setIsEndTag() {
    endTag = true;
    literal = numeric = false;
}

int XmlReader::Element::toInt() const {
    if (!(literal && numeric))
        pvk_assert_fn("literalValue && numericValue", __FILE__, __LINE__);
    return static_cast<int>(strtol(text.c_str(), nullptr, 10));
}

void saxParse(std::string& text, std::vector<XmlReader::Element>& elements) {
    (void)text;
    (void)elements;
}

XmlReader::XmlReader(std::string& text) : position(0) {
    saxParse(text);
    position = 0;
}

XmlReader::~XmlReader() {}

// The :: is needed because this member hides the free function of the same name. The position is
// left as it is.
void XmlReader::saxParse(std::string& text) { ::saxParse(text, elements); }

// Returns a copy, so changing the result never alters the list. At the end the position stays put
// even when consuming.
XmlReader::Element XmlReader::getElement(bool consume) {
    if (position >= elements.size())
        return Element();
    Element e = elements[position];
    if (consume)
        ++position;
    return e;
}

// Call it only after a getElement(true) that really advanced; after one at the end of the list it
// would step back over an element read earlier.
void XmlReader::unconsumeElement() {
    if (position > 0)
        --position;
}

void XmlReader::skip() { getElement(true); }

bool XmlReader::is(const char* name) { return getElement(false).isStartTag(name); }

bool XmlReader::isEnd(const char* name) { return getElement(false).isEndTag(name); }

std::string XmlReader::readString() {
    Element e = getElement(true);
    // An end tag here means an empty element. It is put back for expectEndToken() to consume, so
    // <n></n> reads as an empty string.
    if (e.isEndTag()) {
        unconsumeElement();
        return std::string();
    }
    if (e.isTag())
        throw XmlMessage("Expected literal, received Start Tag:'" + e.text + "'", 1);
    return getStringFromSecondSaxParse(e.text);
}

int XmlReader::readInteger() {
    Element e = getElement(true);
    // An empty element reads as 0, and its end tag is put back for the enclosing Helper.
    if (e.isEndTag()) {
        unconsumeElement();
        return 0;
    }
    if (e.isTag())
        throw XmlMessage("Expected integer, received Start Tag:'" + e.text + "'", 1);
    if (!e.isNumeric())
        throw XmlMessage("Expected integer, received string:'" + e.text + "'", 2);
    return static_cast<int>(strtol(e.text.c_str(), nullptr, 10));
}

// Consumes the element even when it doesn't match.
void XmlReader::expectToken(const char* name) {
    Element e = getElement(true);
    if (e.isStartTag(name))
        return;
    // Each piece first closes the quote around the expected name: wanting a but meeting the end
    // tag b gives "Expected Start Tag:'a', Received End Tag:'b'".
    const char* received = e.isStartTag() ? "', Received Start Tag:'"
                           : e.isEndTag() ? "', Received End Tag:'"
                                          : "', Received Literal:'";
    throw XmlMessage(std::string("Expected Start Tag:'") + name + received + e.text + "'", 3);
}

void XmlReader::expectEndToken(const char* name) {
    if (!getElement(true).isEndTag(name))
        throw XmlMessage("Expected End Tag", 4);
}

namespace {

// Logs a failure of reading a named element's value and throws it again
// naming the element.
[[noreturn]] void rethrowNamed(const Message& m, const char* what, const char* name) {
    const std::string& text = m.getEntryText(-1);
    Debug::Logger::getLogger().writeLn(kDebugLevel, "%s. Exception details: %s", what, text.c_str());
    // Keeps the error number of the caught message, so callers can still tell a start tag (1) from
    // a non-numeric text (2).
    throw XmlMessage(text + " while processing: '" + name + "'", m.getEntryErrorNum(-1));
}

}  // namespace

std::string XmlReader::expectString(const char* name) {
    // Built outside the try block, so a wrong start tag passes through unchanged; expectToken()
    // has already named it. The end tag is consumed as this object goes out of scope, after the
    // value is read.
    Helper element(*this, name);
    try {
        return readString();
    } catch (const Message& m) {
        rethrowNamed(m, "Exception while reading string.", name);
    }
}

int XmlReader::expectInteger(const char* name) {
    Helper element(*this, name);
    try {
        return readInteger();
    } catch (const Message& m) {
        rethrowNamed(m, "Exception while reading integer.", name);
    }
}

std::map<std::string, std::string> XmlReader::getAttributes() {
    std::map<std::string, std::string> attributes = getElement(false).attributes;
    for (auto& attribute : attributes) {
        // Empty values are kept as they are, because the second parse insists on a literal between
        // its wrapper tags.
        if (!attribute.second.empty())
            attribute.second = getStringFromSecondSaxParse(attribute.second);
    }
    return attributes;
}

std::string XmlReader::getStringFromSecondSaxParse(const std::string& text) {
    std::string wrapped = "<X>" + text + "</X>";
    std::vector<Element> parsed;
    ::saxParse(wrapped, parsed);
    // The three are the opening X tag, the literal and the closing X tag. Checking the count first
    // also keeps the parsed[1] accesses in range.
    if (parsed.size() != 3)
        throw XmlMessage("Expected a single local element, not: '" + std::to_string(parsed.size()) +
                             "' elements",
                         6);
    if (!parsed[1].isLiteral())
        throw XmlMessage("Element value, expected literal: '" + parsed[1].text + "'", 1);
    return parsed[1].text;
}

// Only the name's pointer is kept, so the characters must outlive this object.
XmlReader::Helper::Helper(XmlReader& r, const char* n) : reader(r), name(n) { reader.expectToken(name); }

XmlReader::Helper::~Helper() {
    // The destructor may run while another exception unwinds, where a second one escaping would
    // end the program. A wrong end tag is therefore only logged and asserted, and callers don't
    // see it.
    try {
        reader.expectEndToken(name);
    } catch (...) {
        Debug::Logger::getLogger().writeLn(kDebugLevel, "Exception in XmlReader::Helper class destructor.");
        pvk_assert_fn("Warning: lost exception", __FILE__, __LINE__);
    }
}
