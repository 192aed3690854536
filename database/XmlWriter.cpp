// XmlWriter: start tags, end tags and texts, written as given.
#include "database/XmlWriter.h"

// A null target tells the destructor that there is no string to fill.
XmlWriter::XmlWriter(std::ostream& o) : target(nullptr), out(&o) {}

XmlWriter::XmlWriter(std::string& t) : target(&t), out(&internal) {}

// The assignment replaces whatever the string held, and nothing shows in it before this point.
XmlWriter::~XmlWriter() {
    if (target != nullptr)
        target->assign(internal.str());
}

void XmlWriter::write(const char* name) { *out << "<" << name << ">"; }

void XmlWriter::write(const char* name, const std::map<const char*, std::string>& attributes) {
    *out << "<" << name;
    for (const auto& attribute : attributes)
        *out << " " << attribute.first << "=\"" << attribute.second << "\"";
    *out << ">";
}

void XmlWriter::writeEndToken(const char* name) { *out << "</" << name << ">"; }

void XmlWriter::writeStringLn(const char* name, const std::string& text) {
    // Its destructor writes the end tag after the text, on return. No line end is added: name n
    // with text abc gives <n>abc</n>.
    Helper element(*this, name);
    *out << text;
}

void XmlWriter::writeStringLn(const char* name, const std::string& text,
                              const std::map<const char*, std::string>& attributes) {
    write(name, attributes);
    *out << text;
    writeEndToken(name);
}

void XmlWriter::writeIntegerLn(const char* name, int n) {
    Helper element(*this, name);
    *out << n;
}

// Keeps only the pointer to the name, which must stay valid until the end tag is written.
XmlWriter::Helper::Helper(XmlWriter& w, const char* n) : writer(w), name(n) { writer.write(name); }

XmlWriter::Helper::~Helper() { writer.writeEndToken(name); }
