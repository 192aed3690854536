// Interned strings and string utilities.
//
// Interned texts: one shared, reference-counted copy per distinct text in a
// process-wide table. Every function documented as returning an interned
// text gives the caller one reference, released with Str_Delete_Ex (or
// Str_Destroy). Str_NullStr, the shared empty text, is never counted: every
// operation returns it for NULL or "" and every release ignores it. Releasing
// a text that is not interned (a catalogue text, a caller's buffer holding an
// equal text) changes nothing.
//
// "Heap" strings (Str_Allocate*, StrSprl, buffers adopted by Str_Store_Ex)
// are malloc'd and freed with Str_Deallocate.
//
// The table and Str_NullStr are process-wide and unlocked: call from one
// thread only (the server is single-threaded; forked children have their own
// table).
#ifndef VORDA_GENERAL_STRINGS_H
#define VORDA_GENERAL_STRINGS_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <ostream>
#include <streambuf>
#include <string>

// A string context. The server's build keeps no per-context state, so the
// context arguments below have no effect; the administration client's build
// ties each string to its context.
struct StrCtx;
struct StrInfo;
struct HASH_TABLE;

// The interned-string table: key the shared copy, value its reference count.
// NULL until the first interning (or strTabInit).
extern HASH_TABLE* StrTab;

// The one shared empty text; never written, counted or freed.
extern char Str_NullStr[1];

// Interning.
char* Str_Save_Ex(StrCtx* ctx, const char* text);
// Adopts a heap string: it becomes the shared copy, or is freed when the text
// is already interned. NULL when a new copy could not be entered.
char* Str_Store_Ex(StrCtx* ctx, char* heapText);
void Str_Delete_Ex(StrCtx* ctx, const char* text);
void Str_Destroy(const char* text);
// Concatenation; when a is NULL, b itself is returned (no new reference), and
// a when b is NULL.
char* Str_Cat_Ex(StrCtx* ctx, const char* a, const char* b);
// Characters from..to inclusive (0-based), stopping at the end of the text;
// Str_NullStr when to < from. A negative from counts as 0.
char* Str_SubStr_Ex(StrCtx* ctx, const char* text, int from, int to);
char* Str_Spr(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
char* Str_SprNLS(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
char* Str_Spr_Ctx(StrCtx* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
char* Str_VSpr_Ctx(StrCtx* ctx, const char* fmt, va_list args);
char* itos(int n);
// "Left", "Center", "Right", "Left and Right" for 0 to 3; any other value is
// reported as an internal error.
char* str_justify(int j);

void strTabInit();
// Frees the table and every shared copy; outstanding references dangle.
void StrTab_Delete();
// The table's statistics to standard error.
void StrTabDebug();
// Contexts have no effect in this build.
void Str_Init_Context(StrCtx* ctx);
void Str_Purge_Context(StrCtx* ctx);
void Str_InfoDeallocate(StrInfo* info);
// References held on an interned text: 0 when the pointer is not the table's
// copy (diagnostics and tests).
long Str_RefCount(const char* text);

// Plain heap strings.
char* Str_AllocateLen(int n);             // n + 1 bytes, NULL for n < 0
char* Str_Allocate(const char* text);     // copy; Str_NullStr for NULL or ""
void Str_Deallocate(char* text);          // ignores NULL and Str_NullStr
void Str_DeallocateLen(char* text, int n);
void Str_Deallocate_Check(char* text);
void Str_TabDeallocate(char* text);
wchar_t* Str_WcharAllocateLen(int n);     // n + 1 wide characters
void Str_WcharDeallocate(wchar_t* text);

// Portable string layer: the standard function of the same stem.
size_t pvk_strlen(const char* s);
size_t pvk_charCount(const char* s);      // bytes
size_t pvk_mbstrlen(const char* s);       // bytes
int pvk_strcmp(const char* a, const char* b);
int pvk_strcmp(const wchar_t* a, const wchar_t* b);
int pvk_strncmp(const char* a, const char* b, size_t n);
char* pvk_strcpy(char* dst, const char* src);
wchar_t* pvk_strcpy(wchar_t* dst, const wchar_t* src);
char* pvk_strcat(char* dst, const char* src);
char* pvk_strtok(char* s, const char* delimiters);
int pvk_vsnprintf(char* dst, size_t size, const char* fmt, va_list args);
// Copies at most size-1 bytes and always terminates; when the copy fills the
// buffer, a UTF-8 sequence cut at its end is removed.
void pvk_strncpy(char* dst, const char* src, size_t size);

// Other text operations.
bool isvoid(const char* text);            // NULL, "" or blanks only
bool isvoid(const std::string& text);
bool Str_Null(const char* text);          // NULL or ""
char* Str_UpperCase(char* text);          // in place, ASCII letters only
char* Str_LowerCase(char* text);
std::string makeLower(const std::string& text);
// Case-insensitive three-way comparison: -1, 0 or 1.
int cistrcmp(const char* a, const char* b);
// -1, 0 or 1; case-insensitive unless strict.
int stringCompare(const char* a, const char* b, bool strict);
bool caseInsensitiveMatch(const std::string& a, const std::string& b);
// typed is a case-insensitive prefix of name (exact == 0) or equal to it.
bool cistrmatch(const char* typed, const char* name, int exact);
// Interned copy without the escape characters (the character after each is
// kept literally).
char* Str_Unescaped(const char* text, char esc);
// Interned copy with set[0] inserted before every character of set.
char* Str_Escaped(const char* text, const char* set);
std::string withoutSurroundingQuotes(const std::string& text);
// Splits a command line into interned words, ended by a NULL slot; words must
// have room for every word plus the NULL. first receives its own reference
// to the first word as written (quotes kept); untouched for NULL or "".
void strFileArgs(const char* line, char** first, char** words);
// Writes text justified in width columns into out (room for width + 1 bytes);
// j as for str_justify.
void strjust(char* out, const char* text, int width, int j);
// The part after the last slash (a pointer into path); with flag set a
// backslash protects the next character.
const char* path_stripped(const char* path, int flag);
char* generateICUStringID(const char* text);
// "<error>\n<name>" interned; error itself when name is NULL; name interned
// when error is NULL.
const char* sys_full_error_mess(const char* error, const char* name);
// "<buffer> <a> to <b>" interned, a trailing line feed removed.
const char* sys_full_error_mess(const char* buffer, const char* a, const char* b);

// Upper estimate of the bytes, terminator included, that the formatted text
// needs. vprint_buf_size leaves args unconsumed (it works on a copy).
int print_buf_size(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vprint_buf_size(const char* fmt, va_list args);

// Formats fmt into local when the estimate fits in localSize bytes, else into
// a malloc'd string, which the caller frees when the result != local. The
// whole text is always produced. Stores the length in *len when len is given;
// NULL when memory is short. args is consumed.
char* vformat_sized(char* local, size_t localSize, const char* fmt, va_list args, int* len);

// Scratch space for building a text to intern: small texts stay on the stack,
// larger ones go to the heap and are adopted by the table when interned.
class StrScratch {
public:
    explicit StrScratch(size_t n);            // room for n bytes and a terminator
    StrScratch(const StrScratch&) = delete;
    StrScratch& operator=(const StrScratch&) = delete;
    ~StrScratch();

    char* data() const { return data_; }      // NULL when memory is short
    // Interns the first len bytes; the scratch space is used up.
    char* intern(StrCtx* ctx, size_t len);

private:
    char local_[256];
    char* heap_;
    char* data_;
};

int integer64Length();                    // 20
// Absolute 64-bit seek: 0 on success, -1 on failure.
int sys_fseek(FILE* file, int64_t offset);

// Owning holder of a heap copy of a text; the copy is freed with the holder.
class PvkString {
public:
    explicit PvkString(const char* text);
    explicit PvkString(const std::string& text);
    PvkString(const PvkString&) = delete;
    PvkString& operator=(const PvkString&) = delete;
    ~PvkString();

    operator char*() const { return text_; }
    char* c_str() const { return text_; }
    int length() const { return length_; }

private:
    char* text_;
    int length_;
};

// Text builder usable as a std::ostream. str() returns the text built so far,
// owned by the stream and valid until the next append or its destruction.
class StringStream : public std::ostream {
public:
    StringStream();
    StringStream(const StringStream&) = delete;
    StringStream& operator=(const StringStream&) = delete;
    ~StringStream() override;

    using std::ostream::operator<<;
    StringStream& operator<<(const char* text);
    StringStream& operator<<(int n);
    StringStream& operator<<(unsigned n);
    StringStream& operator<<(long n);
    StringStream& operator<<(char c);
    StringStream& operator<<(const std::string& text);
    StringStream& operator<<(std::ostream& (*manip)(std::ostream&));

    const char* str();
    size_t length() const { return buf_.text.size(); }

private:
    struct Buffer : std::streambuf {
        std::string text;
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* s, std::streamsize n) override;
    };
    Buffer buf_;
};

#endif
