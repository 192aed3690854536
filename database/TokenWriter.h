// Token writers: classes over the token-stream layer (database/tokens.h).
//
// A TokenWriter opens an output stream over a string, a path or an open
// DBFILE, or (default and indentation constructors) writes into whatever
// stream is current and owns nothing. The stream it opened is the layer's
// current stream, so writers nest like streams. A writer over a string
// leaves the complete text in it only once it is closed or destroyed.
//
// Indentation is the writer's level: the number of blanks before start and
// end tokens. Only writeText (1000/3, the stream's write failure) and
// removeIndent (1000/2 "Bad indent when writing to token file") throw, as
// FacilityMessage<1000>; other failed writes stay in the stream, where
// writeFailed() and the closing result show them. A raw text reads back
// exactly when its element's end follows it directly
// (writeEndTokenWithoutIndent).
//
// TokenWriter::Helper writes a start token and raises the level now, and
// writes the end token and lowers the level when it goes out of scope.
// GenericWriter is a facade over a TokenWriter or an XmlWriter, which it
// owns. No destructor here throws. One thread.
#ifndef VORDA_DATABASE_TOKENWRITER_H
#define VORDA_DATABASE_TOKENWRITER_H

#include <memory>
#include <string>

#include "database/XmlWriter.h"
#include "database/dbfile.h"

class ITokenWriter {
public:
    virtual void writeStringLn(const char* name, const std::string& text) = 0;

protected:
    ~ITokenWriter() {}
};

class TokenWriter final : public ITokenWriter {
public:
    TokenWriter();
    explicit TokenWriter(int indentation);
    // A memory stream appending to the text; the handle only names it.
    TokenWriter(std::string& text, DBFILE* file);
    // Opens (creates or truncates) the file; on failure getErrorStatus()
    // holds the open's text and no stream is opened.
    TokenWriter(const char* path, bool closeOnDestruction);
    TokenWriter(DBFILE* file, const char* name, bool closeOnDestruction);
    TokenWriter(DBFILE* file, const std::string& name, bool closeOnDestruction);
    ~TokenWriter();

    // Finishes the stream (and its file); null or the closing error text.
    const char* close();
    static void deleter(TokenWriter* writer);

    const char* getErrorStatus() const { return errorStatus; }
    static const char* writeFailed();

    void write(const char* name);
    void writeLn(const char* name);
    void write(const std::string& text);
    void writeLn(const std::string& text);
    void write(int n);
    void writeInteger(int n);
    void writeLn(int n);
    void writeLn();

    void writeStringLn(const char* name, const std::string& text) override;
    void writeIntegerLn(const char* name, int n);
    void writeBoolLn(const char* name, bool b);
    void writeRealLn(const char* name, float x);
    void writeEndToken();
    void writeEndTokenWithoutIndent();
    void writeText(const std::string& text);

    void addIndent();
    void removeIndent();

    class Helper {
    public:
        Helper(TokenWriter& writer, const char* name);
        ~Helper();

    private:
        TokenWriter& writer;
    };

private:
    TokenWriter(const TokenWriter&) = delete;
    TokenWriter& operator=(const TokenWriter&) = delete;

    const char* errorStatus;
    int indentation;
    bool closeOnDestruction;
    bool open;
    char* fileName;  // interned
};

class GenericWriter {
public:
    explicit GenericWriter(std::unique_ptr<TokenWriter> writer);
    explicit GenericWriter(std::unique_ptr<XmlWriter> writer);
    ~GenericWriter();

    // The text is complete once the facade is destroyed.
    static std::unique_ptr<GenericWriter> createTokenWriter(std::string& text);
    static std::unique_ptr<GenericWriter> createXmlWriter(std::string& text);

    class Helper {
    public:
        Helper(GenericWriter& writer, const char* name);
        ~Helper();

    private:
        // Destroyed in reverse order: the XML scope object first.
        std::unique_ptr<TokenWriter::Helper> tokenHelper;
        std::unique_ptr<XmlWriter::Helper> xmlHelper;
    };

    // Writes the start of a block now; the returned scope object ends it.
    std::unique_ptr<Helper> write(const char* name);
    void writeString(const char* name, const std::string& text);
    void writeInteger(const char* name, int n);

private:
    GenericWriter(const GenericWriter&) = delete;
    GenericWriter& operator=(const GenericWriter&) = delete;

    // Destroyed in reverse order: the XML writer first, then the token one.
    std::unique_ptr<TokenWriter> tokenWriter;
    std::unique_ptr<XmlWriter> xmlWriter;
};

#endif
