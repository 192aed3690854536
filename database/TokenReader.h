// Token readers: classes over the token-stream layer (database/tokens.h).
//
// A TokenReader opens an input stream over a string, a path or an open
// DBFILE; the stream it opened is the layer's current stream, so readers nest
// like streams: the most recent one must be finished before an outer one is
// used again. Reading failures are thrown as FacilityMessage<1001>:
// 2 "Unexpected Token", 3 "Failed to read string", 4 "Failed to read text".
// readInteger/readBool/expectInteger do not throw for an unconvertible value
// (the layer gives 12345678). A reader made with close on destruction ends
// its stream (and closes a handle it was given) when destroyed.
//
// TokenReader::Helper consumes a start token now and its end token when it
// goes out of scope. GenericReader is a facade over a TokenReader or an
// XmlReader, which it owns. No destructor here throws.
//
// Strings returned as std::string are copies; readStringToHeap returns a heap
// text the caller releases with Str_Deallocate. One thread.
#ifndef VORDA_DATABASE_TOKENREADER_H
#define VORDA_DATABASE_TOKENREADER_H

#include <memory>
#include <string>

#include "database/XmlReader.h"
#include "database/dbfile.h"

class ITokenReader {
public:
    virtual void expect(const char* name) const = 0;
    virtual std::string readString() const = 0;
    virtual void expectEndToken() const = 0;

protected:
    ~ITokenReader() {}
};

class TokenReader final : public ITokenReader {
public:
    TokenReader();
    // A memory stream over the text; the handle, usually null, only names
    // the stream in logs.
    TokenReader(std::string& text, DBFILE* file);
    // Opens the file; on failure getErrorStatus() holds the open's text and
    // no stream is opened (the reader must then not be used for reading).
    TokenReader(const char* path, bool closeOnDestruction);
    TokenReader(DBFILE* file, const std::string& name, bool closeOnDestruction);
    TokenReader(DBFILE* file, const char* name, bool closeOnDestruction);
    ~TokenReader();

    // Ends the stream (and its file); null or the closing error text.
    const char* close();
    static void deleter(TokenReader* reader);

    const char* getErrorStatus() const { return errorStatus; }
    const char* getFileName() const { return fileName; }

    bool is(const char* name) const;
    void skip() const;
    bool eof() const;
    int getDataFormatVersion() const;
    static int getCurrentTokenStreamFormatVersion();

    int readInteger() const;
    bool readBool() const;
    std::string readString() const override;
    char* readStringToHeap() const;
    std::string readText(int& length) const;
    std::string readText() const;

    void expect(const char* name) const override;
    void expectEndToken() const override;
    int expectInteger(const char* name) const;
    std::string expectString(const char* name) const;
    std::string expectText(const char* name) const;

    class Helper {
    public:
        Helper(TokenReader& reader, const char* name);
        ~Helper();

    private:
        TokenReader& reader;
    };

private:
    TokenReader(const TokenReader&) = delete;
    TokenReader& operator=(const TokenReader&) = delete;

    const char* errorStatus;
    bool closeOnDestruction;
    bool open;
    char* fileName;  // interned
};

class GenericReader {
public:
    explicit GenericReader(std::unique_ptr<TokenReader> reader);
    explicit GenericReader(std::unique_ptr<XmlReader> reader);
    ~GenericReader();

    static std::unique_ptr<GenericReader> createTokenReader(std::string& text);
    // Reads the open file and closes it when the facade is destroyed.
    static std::unique_ptr<GenericReader> createTokenReader(DBFILE* file);
    static std::unique_ptr<GenericReader> createXmlReader(std::string& text);

    class Helper {
    public:
        Helper(GenericReader& reader, const char* name);
        ~Helper();

    private:
        // Destroyed in reverse order: the XML scope object first.
        std::unique_ptr<TokenReader::Helper> tokenHelper;
        std::unique_ptr<XmlReader::Helper> xmlHelper;
    };

    bool is(const char* name);
    void skip();
    int readInteger();
    std::string readString();
    int expectInteger(const char* name);
    std::string expectString(const char* name);
    // Consumes the start of the named token; the returned scope object
    // consumes its end when destroyed.
    std::unique_ptr<Helper> expectToken(const char* name);

private:
    GenericReader(const GenericReader&) = delete;
    GenericReader& operator=(const GenericReader&) = delete;

    // Destroyed in reverse order: the XML reader first, then the token one.
    std::unique_ptr<TokenReader> tokenReader;
    std::unique_ptr<XmlReader> xmlReader;
};

#endif
