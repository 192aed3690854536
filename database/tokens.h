// Token streams: the byte format of the server's own database files and of
// several texts carried in packets, and the function-level layer that writes
// and reads it.
//
// A stream is an 8-byte kind marker ("BINDATA " compressed with zlib,
// "TXTDATA " plain), a header line, then nested named tokens with values.
// It lives in a database file (a DBFILE handle) or in a std::string.
//
// The layer keeps ONE current stream for the whole process: every operation
// below acts on it. Opening a stream while another is current suspends that
// one until the new stream is closed, so streams nest strictly; only the
// pending token text of a suspended stream survives the suspension.
//
// Results: operations that return an error text give null on success, else a
// static text or an interned one (release with Str_Delete_Ex). Strings
// returned by get_string_no_string_table, get_text and the layer's heap copies
// belong to the caller (release with Str_Deallocate); get_string_ctx and read_line
// return interned texts. The layer never throws.
//
// Threading: the server's one thread only; nothing is locked.
#ifndef VORDA_DATABASE_TOKENS_H
#define VORDA_DATABASE_TOKENS_H

#include <string>

#include "database/dbfile.h"
#include "general/strings.h"

// Token-name constants: one process-wide pointer per token text. The end
// token is recognised by the identity of T_EndToken: pass the constant, never
// the text ">".
#define VORDA_TOKEN(name, text) extern const char* const name;
#include "database/token_names.def"
#undef VORDA_TOKEN

extern const char BinData[];  // "BINDATA "
extern const char TxtData[];  // "TXTDATA "

// Compression of written file streams (memory streams are always plain).
extern int CompressData;   // non-zero: file streams are written compressed
extern int CompressLevel;  // zlib level, 1 by default

struct z_stream_s;

// One open stream. Created by db_ftoken_init, freed by token_close_opt.
struct token_data {
    static const int currentTokenStreamFormatVersion = 9;
    static const int bufferSize = 4096;

    z_stream_s* compressor;  // present while the stream is compressed
    unsigned char* buffer;   // plain: the one buffer; compressed: input buffer
    unsigned char* outBuffer;  // compressed only: the output buffer
    int position;            // plain: next byte to hand out (input)
    int count;               // plain: bytes buffered
    DBFILE* file;            // none for a memory stream
    std::string name;        // third header word, used in parse-error reports
    const char* error;       // first failure; once set reads end and writes stop
    std::string* savedToken;  // pending token text while suspended (heap)
    int savedPossibleEnds;   // raw-text end count while suspended
    unsigned lineNumber : 25;
    bool input;
    bool compressed;
    bool eofSeen;
    bool tokenPending;
    bool openingRead;        // the next token's "<" was consumed with the last name
    bool endPending;
    bool zstreamEnded;       // compressed input: zlib reported the end of its data
    int dataFormatVersion;   // 5 at open; 9 written, the header's number read
    int codePage;
    bool parseErrorReported;
    std::string* memoryText;  // memory stream: the text read from or appended to
    size_t memoryPosition;
    bool memory;

    // Moves bytes between the stream and its file or memory text.
    const char* readData(unsigned char* into, int wanted, int* got);
    const char* writeData(const unsigned char* from, int n);
};

// Opening and closing.
const char* db_ftoken_init(const char* word1, const char* word2, const char* name,
                           DBFILE* file, unsigned input, unsigned memory);
const char* db_ftoken_init(const char* word1, const char* word2, const char* name,
                           DBFILE* file, std::string& text, unsigned input, unsigned memory);
const char* db_ftoken_init(const char* word1, const char* word2, const char* name,
                           std::string& text, DBFILE* file, unsigned input, unsigned memory);
const char* token_close();
const char* token_close_opt(unsigned closeFile);
void token_set_compression(int level);

// Writing: true on success, false once the stream has an error.
bool token_putc(int byte);
bool token_puts(const char* text);
bool output_indent(int n);
bool end_line();
bool put_token(int indent, const char* name);
bool put_string(const char* text);
bool put_integer(int n);
bool put_real(double x);
bool put_token_string(int indent, const char* name, const char* text);
bool put_token_integer(int indent, const char* name, int n);
bool put_token_real(int indent, const char* name, double x);
bool end_token(int indent);

// Reading.
int token_getc();
int token_peekc();
void get_next_token();
bool is_token(const char* name);
bool get_token(const char* name);
void skip_token();
bool got_eof();
int get_integer();
const char* getInteger(int& value);
double get_real();
const char* getReal(double& value);
char* get_string_ctx(StrCtx* ctx);
char* get_string_no_string_table();
char* get_text(int& length);
std::string read_line_no_string_table();
void parse_error(const char* expected);

// Accessors.
int token_getDataFormatVersion();
int token_getCurrentTokenStreamFormatVersion();
int token_getDataCodePage();
void token_rewind();
void token_inc_lineno();
const char* token_write_failed();
const char* token_read_failed();
std::string get_token_filepath();
DBFILE* get_token_dbfp();
bool token_stream_is_file();
void skip_line();
char* read_line();

#endif
