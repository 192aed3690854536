// TokenWriter, its scope object and the GenericWriter facade.
#include "database/TokenWriter.h"

#include <climits>

#include "database/tokens.h"
#include "general/debug.h"
#include "general/strings.h"
#include "general/sys_if.h"
#include "generic/Message.h"

namespace {

const unsigned kDebugLevel = 20;
const char kMemoryBuffer[] = "Memory Buffer";

typedef FacilityMessage<1000> WriterMessage;

}  // namespace

TokenWriter::TokenWriter() : TokenWriter(0) {}

// Leaves open false, so close() and the destructor never end the stream that is current, though
// tokens still go into it.
TokenWriter::TokenWriter(int level)
    : errorStatus(nullptr), indentation(level), closeOnDestruction(false), open(false), fileName(nullptr) {}

TokenWriter::TokenWriter(std::string& text, DBFILE* file)
    : errorStatus(nullptr),
      indentation(0),
      closeOnDestruction(true),
      open(true),
      fileName(Str_Save_Ex(nullptr, kMemoryBuffer)) {
    db_ftoken_init(nullptr, nullptr, kMemoryBuffer, file, text, 0, 1);
}

TokenWriter::TokenWriter(const char* path, bool close)
    : errorStatus(nullptr),
      indentation(0),
      closeOnDestruction(close),
      open(false),
      fileName(Str_Save_Ex(nullptr, path)) {
    DBFILE* handle = nullptr;
    errorStatus = db_sys_file_open(path, SWrite, &handle);
    // Leaves open false, so neither close() nor the destructor ends a stream this writer never
    // started. Callers must check getErrorStatus() before writing.
    if (errorStatus != nullptr)
        return;
    db_ftoken_init(nullptr, nullptr, path, handle, 0, 0);
    open = true;
}

// The handle is already open, so open starts true. With close false the destructor leaves the
// stream alone, and finishing it is left to close() or deleter().
TokenWriter::TokenWriter(DBFILE* file, const char* name, bool close)
    : errorStatus(nullptr),
      indentation(0),
      closeOnDestruction(close),
      open(true),
      fileName(Str_Save_Ex(nullptr, name)) {
    db_ftoken_init(nullptr, nullptr, name, file, 0, 0);
}

TokenWriter::TokenWriter(DBFILE* file, const std::string& name, bool close)
    : TokenWriter(file, name.c_str(), close) {}

TokenWriter::~TokenWriter() {
    try {
        // The closing error text is released unread here; a caller who needs it must call close()
        // first.
        if (open && closeOnDestruction)
            Str_Delete_Ex(nullptr, close());
    } catch (...) {
        Debug::Logger::getLogger().writeLn(kDebugLevel, "Exception in TokenWriter class destructor.");
    }
    Str_Delete_Ex(nullptr, fileName);
}

const char* TokenWriter::close() {
    if (!open)
        return nullptr;
    // Cleared before token_close(), so a second call returns null and can't end another writer's
    // stream, even after a throw.
    open = false;
    return token_close();
}

// Closes the stream even when closeOnDestruction is false.
void TokenWriter::deleter(TokenWriter* writer) {
    if (writer == nullptr)
        return;
    Str_Delete_Ex(nullptr, writer->close());
    delete writer;
}

const char* TokenWriter::writeFailed() { return token_write_failed(); }

void TokenWriter::write(const char* name) { put_token(indentation, name); }

void TokenWriter::writeLn(const char* name) {
    write(name);
    end_line();
}

// Writes a string value without indentation; a string literal argument picks the const char*
// overload instead and becomes a start token.
void TokenWriter::write(const std::string& text) { put_string(text.c_str()); }

void TokenWriter::writeLn(const std::string& text) {
    write(text);
    end_line();
}

void TokenWriter::write(int n) { put_integer(n); }
void TokenWriter::writeInteger(int n) { put_integer(n); }

void TokenWriter::writeLn(int n) {
    put_integer(n);
    end_line();
}

void TokenWriter::writeLn() { end_line(); }

void TokenWriter::writeStringLn(const char* name, const std::string& text) {
    put_token_string(indentation, name, text.c_str());
    end_line();
}

void TokenWriter::writeIntegerLn(const char* name, int n) {
    put_token_integer(indentation, name, n);
    end_line();
}

void TokenWriter::writeBoolLn(const char* name, bool b) { writeIntegerLn(name, b ? 1 : 0); }

void TokenWriter::writeRealLn(const char* name, float x) {
    put_token_real(indentation, name, static_cast<double>(x));
    end_line();
}

void TokenWriter::writeEndToken() { end_token(indentation); }
void TokenWriter::writeEndTokenWithoutIndent() { end_token(0); }

// Writes the byte count, a line end and the bytes unchanged: "abc" gives 3, a line end, then abc.
void TokenWriter::writeText(const std::string& text) {
    size_t length = text.size();
    // The count is written as an int; cutting the length too keeps it equal to the number of bytes
    // sent.
    if (length > static_cast<size_t>(INT_MAX)) {
        pvk_assert_fn("TokenWriter: text length > INT_MAX", __FILE__, __LINE__);
        length = static_cast<size_t>(INT_MAX);
    }
    put_integer(static_cast<int>(length));
    end_line();
    for (size_t i = 0; i < length; ++i) {
        if (!token_putc(static_cast<unsigned char>(text[i])))
            break;
    }
    // Asked after the loop, so a failure while writing the count throws too.
    const char* failure = token_write_failed();
    if (failure != nullptr)
        throw WriterMessage(failure, 3);
}

void TokenWriter::addIndent() { ++indentation; }

void TokenWriter::removeIndent() {
    // Checked before the change, so a failed call keeps the level: from 1, one call gives 0 and
    // the next throws.
    if (indentation <= 0)
        throw WriterMessage("Bad indent when writing to token file", 2);
    --indentation;
}

TokenWriter::Helper::Helper(TokenWriter& w, const char* name) : writer(w) {
    // The name is written before the level rises: from level 2 the start token gets 2 blanks,
    // while the contents and the end token get 3, as the destructor lowers the level last.
    writer.write(name);
    writer.addIndent();
}

TokenWriter::Helper::~Helper() {
    try {
        writer.writeEndToken();
        writer.removeIndent();
    } catch (...) {
        Debug::Logger::getLogger().writeLn(kDebugLevel, "Exception in TokenWriter::Helper class destructor.");
        pvk_assert_fn("Warning: lost exception", __FILE__, __LINE__);
    }
}

// ---- GenericWriter ----

GenericWriter::GenericWriter(std::unique_ptr<TokenWriter> writer) : tokenWriter(std::move(writer)) {}
// The writer must not be null: the methods test xmlWriter first and otherwise dereference
// tokenWriter, which stays empty here.
GenericWriter::GenericWriter(std::unique_ptr<XmlWriter> writer) : xmlWriter(std::move(writer)) {}
GenericWriter::~GenericWriter() {}

std::unique_ptr<GenericWriter> GenericWriter::createTokenWriter(std::string& text) {
    return std::unique_ptr<GenericWriter>(
        new GenericWriter(std::unique_ptr<TokenWriter>(new TokenWriter(text, nullptr))));
}

std::unique_ptr<GenericWriter> GenericWriter::createXmlWriter(std::string& text) {
    return std::unique_ptr<GenericWriter>(new GenericWriter(std::unique_ptr<XmlWriter>(new XmlWriter(text))));
}

// Hold the result while writing the block's contents, since dropping it ends the block. Release
// inner blocks before outer ones, and all of them before this writer, which they refer to.
std::unique_ptr<GenericWriter::Helper> GenericWriter::write(const char* name) {
    return std::unique_ptr<Helper>(new Helper(*this, name));
}

void GenericWriter::writeString(const char* name, const std::string& text) {
    if (xmlWriter)
        xmlWriter->writeStringLn(name, text);
    else
        static_cast<ITokenWriter&>(*tokenWriter).writeStringLn(name, text);
}

void GenericWriter::writeInteger(const char* name, int n) {
    if (xmlWriter)
        xmlWriter->writeIntegerLn(name, n);
    else
        tokenWriter->writeIntegerLn(name, n);
}

GenericWriter::Helper::Helper(GenericWriter& writer, const char* name) {
    if (writer.xmlWriter)
        xmlHelper.reset(new XmlWriter::Helper(*writer.xmlWriter, name));
    else
        tokenHelper.reset(new TokenWriter::Helper(*writer.tokenWriter, name));
}

// Destroying the scope object that was set writes the end tag.
GenericWriter::Helper::~Helper() {}
