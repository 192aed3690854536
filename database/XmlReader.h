// XmlReader: the XML counterpart of the token reader, over a list of parsed
// elements (start tags, end tags, literals) and a position in it.
//
// The parse step is an empty stub, as nothing in the server reads XML: a
// reader over any text holds no elements, and reading at the end of the list
// sees a default element (an empty numeric literal). Failures are thrown as
// FacilityMessage<443>. XmlReader::Helper expects a start tag now and the
// matching end tag when it goes out of scope; its destructor never throws.
// Readers are not shared between threads.
#ifndef VORDA_DATABASE_XMLREADER_H
#define VORDA_DATABASE_XMLREADER_H

#include <map>
#include <string>
#include <vector>

class XmlReader {
public:
    class Element {
    public:
        Element();
        Element(const char* text, bool tag, bool endTag);

        bool isTag() const { return tag || endTag; }
        bool isStartTag() const { return tag && !endTag; }
        bool isEndTag() const { return tag && endTag; }
        bool isLiteral() const { return literal; }
        bool isNumeric() const { return numeric; }
        bool isStartTag(const char* name) const { return isStartTag() && text == name; }
        bool isEndTag(const char* name) const { return isEndTag() && text == name; }
        void setIsTag();
        void setIsEndTag();
        void setIsNotNumeric() { numeric = false; }
        int toInt() const;
        const std::string& toString() const { return text; }
        void addChar(char c) { text.push_back(c); }

        std::string text;
        bool tag;
        bool endTag;
        bool literal;
        bool numeric;
        std::map<std::string, std::string> attributes;
    };

    class Helper {
    public:
        Helper(XmlReader& reader, const char* name);
        ~Helper();

    private:
        XmlReader& reader;
        const char* name;
    };

    explicit XmlReader(std::string& text);
    ~XmlReader();

    void saxParse(std::string& text);
    Element getElement(bool consume);
    void unconsumeElement();
    void skip();
    bool is(const char* name);
    bool isEnd(const char* name);
    std::string readString();
    int readInteger();
    void expectToken(const char* name);
    void expectEndToken(const char* name);
    std::string expectString(const char* name);
    int expectInteger(const char* name);
    std::map<std::string, std::string> getAttributes();

private:
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    static std::string getStringFromSecondSaxParse(const std::string& text);

    std::vector<Element> elements;
    size_t position;
};

// The parse step behind XmlReader: adds nothing.
void saxParse(std::string& text, std::vector<XmlReader::Element>& elements);

#endif
