// TokenReader, its scope object and the GenericReader facade.
#include "database/TokenReader.h"

#include <cstring>

#include "database/tokens.h"
#include "general/debug.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "generic/Message.h"

namespace {

const unsigned kDebugLevel = 20;
const char kMemoryBuffer[] = "Memory buffer";

typedef FacilityMessage<1001> ReaderMessage;

// These helpers are marked noreturn, so code after a null test may use the pointer without a
// further branch.
[[noreturn]] void unexpectedToken() { throw ReaderMessage("Unexpected Token", 2); }
[[noreturn]] void failedString() { throw ReaderMessage("Failed to read string", 3); }
[[noreturn]] void failedText() { throw ReaderMessage("Failed to read text", 4); }

// The raw text of the given length as a string; "" for length 0. The length
// becomes the number of bytes returned.
std::string rawText(int& length) {
    char* text = get_text(length);
    if (text == nullptr) {
        // Null with length 0 is an empty text; null with any other length is a failed read.
        if (length != 0)
            failedText();
        return std::string();
    }
    // Built from the byte count and not up to a terminator, so zero bytes inside the text are
    // kept.
    std::string result(text, static_cast<size_t>(length));
    Str_Deallocate(text);
    return result;
}

}  // namespace

// Begins no stream: close() returns null and the destructor has nothing to end.
TokenReader::TokenReader()
    : errorStatus(nullptr), closeOnDestruction(false), open(false), fileName(nullptr) {}

TokenReader::TokenReader(std::string& text, DBFILE* file)
    : errorStatus(nullptr), closeOnDestruction(true), open(true), fileName(Str_Save_Ex(nullptr, kMemoryBuffer)) {
    db_ftoken_init(nullptr, nullptr, kMemoryBuffer, file, text, 1, 1);
}

TokenReader::TokenReader(const char* path, bool close)
    : errorStatus(nullptr), closeOnDestruction(close), open(false), fileName(Str_Save_Ex(nullptr, path)) {
    DBFILE* handle = nullptr;
    // When the open fails, open stays false, so neither close() nor the destructor ends a stream
    // this reader never began. The layer works on its current stream, which could then belong to
    // an outer reader.
    errorStatus = db_sys_file_open(path, SRead, &handle);
    if (errorStatus != nullptr)
        return;
    db_ftoken_init(nullptr, nullptr, path, handle, 1, 0);
    open = true;
}

TokenReader::TokenReader(DBFILE* file, const std::string& name, bool close)
    : TokenReader(file, name.c_str(), close) {}

TokenReader::TokenReader(DBFILE* file, const char* name, bool close)
    : errorStatus(nullptr), closeOnDestruction(close), open(true), fileName(Str_Save_Ex(nullptr, name)) {
    db_ftoken_init(nullptr, nullptr, name, file, 1, 0);
}

TokenReader::~TokenReader() {
    // An exception leaving a destructor would terminate the program, so it is logged and dropped
    // here. A closing error text has no caller to go to and is only released; call close() first
    // when the outcome matters.
    try {
        if (open && closeOnDestruction)
            Str_Delete_Ex(nullptr, close());
    } catch (...) {
        Debug::Logger::getLogger().writeLn(kDebugLevel, "Exception in TokenReader class destructor.");
    }
    Str_Delete_Ex(nullptr, fileName);
}

const char* TokenReader::close() {
    if (!open)
        return nullptr;
    // Cleared before the layer is called, so that a second close(), or the destructor after an
    // explicit one, does not end whatever stream is current by then.
    open = false;
    return token_close();
}

// Ends the stream even for a reader made without close on destruction. The destructor then finds
// open already false and does not close again.
void TokenReader::deleter(TokenReader* reader) {
    if (reader == nullptr)
        return;
    Str_Delete_Ex(nullptr, reader->close());
    delete reader;
}

// Tests the token without consuming it: ItemVersion::load calls this first and then has
// expectInteger or expectString take the same token.
bool TokenReader::is(const char* name) const { return is_token(name); }
void TokenReader::skip() const { skip_token(); }
bool TokenReader::eof() const { return got_eof(); }
int TokenReader::getDataFormatVersion() const { return token_getDataFormatVersion(); }
int TokenReader::getCurrentTokenStreamFormatVersion() { return token_data::currentTokenStreamFormatVersion; }
int TokenReader::readInteger() const { return get_integer(); }
// Any non-zero integer counts as true, including the 12345678 the layer gives for an unconvertible
// value.
bool TokenReader::readBool() const { return get_integer() != 0; }

std::string TokenReader::readString() const {
    char* text = get_string_no_string_table();
    if (text == nullptr)
        failedString();
    std::string result(text);
    Str_Deallocate(text);
    return result;
}

// Hands the layer's own heap text to the caller, where readString copies it and releases it.
char* TokenReader::readStringToHeap() const {
    char* text = get_string_no_string_table();
    if (text == nullptr)
        failedString();
    return text;
}

// For a caller that has already read the length. The overload below takes the length from the
// stream, where it stands as an integer just before the text.
std::string TokenReader::readText(int& length) const { return rawText(length); }

std::string TokenReader::readText() const {
    int length = get_integer();
    return rawText(length);
}

void TokenReader::expect(const char* name) const {
    if (!get_token(name))
        unexpectedToken();
}

void TokenReader::expectEndToken() const {
    if (!get_token(T_EndToken))
        unexpectedToken();
}

// Reads a whole item: start token, value, end token. A wrong name throws before the value is read,
// and a missing end token throws after it, so the value is then lost.
int TokenReader::expectInteger(const char* name) const {
    expect(name);
    int n = get_integer();
    expectEndToken();
    return n;
}

std::string TokenReader::expectString(const char* name) const {
    expect(name);
    std::string text = readString();
    expectEndToken();
    return text;
}

// Unlike expectString, this item holds an integer length between its start token and its text, so
// the two are not interchangeable.
std::string TokenReader::expectText(const char* name) const {
    expect(name);
    int length = get_integer();
    std::string text = rawText(length);
    expectEndToken();
    return text;
}

// If expect throws, the object was never constructed, so its destructor does not run and no end
// token is looked for.
TokenReader::Helper::Helper(TokenReader& r, const char* name) : reader(r) {
    static_cast<ITokenReader&>(reader).expect(name);
}

TokenReader::Helper::~Helper() {
    // A missing end token cannot be thrown from here, since the scope may be ending because of
    // another exception. It is logged and reported through the assertion report instead, and the
    // code after the scope carries on.
    try {
        static_cast<ITokenReader&>(reader).expectEndToken();
    } catch (...) {
        Debug::Logger::getLogger().writeLn(kDebugLevel, "Exception in TokenReader::Helper class destructor.");
        pvk_assert_fn("Warning: lost exception", __FILE__, __LINE__);
    }
}

// ---- GenericReader ----

GenericReader::GenericReader(std::unique_ptr<TokenReader> reader) : tokenReader(std::move(reader)) {}
// Each constructor fills one of the two pointers and leaves the other null. The methods test
// xmlReader and otherwise use tokenReader unchecked, so the reader passed in must not be null.
GenericReader::GenericReader(std::unique_ptr<XmlReader> reader) : xmlReader(std::move(reader)) {}
GenericReader::~GenericReader() {}

std::unique_ptr<GenericReader> GenericReader::createTokenReader(std::string& text) {
    return std::unique_ptr<GenericReader>(
        new GenericReader(std::unique_ptr<TokenReader>(new TokenReader(text, nullptr))));
}

std::unique_ptr<GenericReader> GenericReader::createTokenReader(DBFILE* file) {
    return std::unique_ptr<GenericReader>(
        new GenericReader(std::unique_ptr<TokenReader>(new TokenReader(file, "Memory Buffer", true))));
}

std::unique_ptr<GenericReader> GenericReader::createXmlReader(std::string& text) {
    return std::unique_ptr<GenericReader>(new GenericReader(std::unique_ptr<XmlReader>(new XmlReader(text))));
}

bool GenericReader::is(const char* name) { return xmlReader ? xmlReader->is(name) : tokenReader->is(name); }

void GenericReader::skip() {
    if (xmlReader)
        xmlReader->skip();
    else
        tokenReader->skip();
}

int GenericReader::readInteger() { return xmlReader ? xmlReader->readInteger() : tokenReader->readInteger(); }

std::string GenericReader::readString() {
    if (xmlReader)
        return xmlReader->readString();
    return static_cast<const ITokenReader&>(*tokenReader).readString();
}

int GenericReader::expectInteger(const char* name) {
    return xmlReader ? xmlReader->expectInteger(name) : tokenReader->expectInteger(name);
}

std::string GenericReader::expectString(const char* name) {
    return xmlReader ? xmlReader->expectString(name) : tokenReader->expectString(name);
}

// Keep the returned object until the token's contents have been read. If it is dropped at once,
// its end token is expected before the contents. Nested scopes must end innermost first, in the
// order of their end tokens.
std::unique_ptr<GenericReader::Helper> GenericReader::expectToken(const char* name) {
    return std::unique_ptr<Helper>(new Helper(*this, name));
}

// The token scope object holds a reference to the reader the facade owns, so it must be destroyed
// before the facade.
GenericReader::Helper::Helper(GenericReader& reader, const char* name) {
    if (reader.xmlReader)
        xmlHelper.reset(new XmlReader::Helper(*reader.xmlReader, name));
    else
        tokenHelper.reset(new TokenReader::Helper(*reader.tokenReader, name));
}

GenericReader::Helper::~Helper() {}
