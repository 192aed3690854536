// XmlWriter: the XML counterpart of the token writer, a minimal tag writer
// that writes names, attribute values and texts unescaped. It writes to a
// caller's stream, or builds a text that its destruction assigns to the
// caller's string. XmlWriter::Helper writes a start tag now and the matching
// end tag when it goes out of scope.
// The writer holds references to the caller's stream or string, which must
// outlive it. One thread.
#ifndef VORDA_DATABASE_XMLWRITER_H
#define VORDA_DATABASE_XMLWRITER_H

#include <map>
#include <ostream>
#include <string>

#include "general/strings.h"

class XmlWriter {
public:
    explicit XmlWriter(std::ostream& out);
    explicit XmlWriter(std::string& target);
    ~XmlWriter();

    void write(const char* name);
    // Attributes go in the map's order: its keys compare as pointers.
    void write(const char* name, const std::map<const char*, std::string>& attributes);
    void writeEndToken(const char* name);
    void writeStringLn(const char* name, const std::string& text);
    void writeStringLn(const char* name, const std::string& text,
                       const std::map<const char*, std::string>& attributes);
    void writeIntegerLn(const char* name, int n);

    class Helper {
    public:
        Helper(XmlWriter& writer, const char* name);
        ~Helper();

    private:
        XmlWriter& writer;
        const char* name;
    };

private:
    XmlWriter(const XmlWriter&) = delete;
    XmlWriter& operator=(const XmlWriter&) = delete;

    std::string* target;  // absent when writing to a caller's stream
    std::ostream* out;    // the caller's stream or the internal one
    StringStream internal;
};

#endif
