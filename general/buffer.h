// Growable text buffers and formatted text.
//
// A BUF holds up to capacity text bytes in storage of capacity + 4 bytes, so
// the terminator and a "..." truncation mark always fit; the content is always
// NUL-terminated. When an append does not fit, the overflow callback (if any)
// is called once with the length of the text; NewBuf installs vExpandBuffer,
// which grows the buffer by half its size (or more, to take the text).
// Without room the text is truncated and marked with "...".
//
// The buffer owns its storage; BufDelete frees both. Interned results
// (BufSaveDelete, BufConcatStr, BufGetString) are released with
// Str_Delete_Ex; StrSprl returns a heap string freed with Str_Deallocate.
// A buffer belongs to one caller; nothing here is locked.
#ifndef VORDA_GENERAL_BUFFER_H
#define VORDA_GENERAL_BUFFER_H

#include <cstdarg>
#include <string>

struct BUF;
typedef void (*BufOverflowFn)(BUF* buf, int needed);

struct BUF {
    int capacity;
    BufOverflowFn overflow;
    char* data;
    int byteLen;

    // Growth: capacity * 3 / 2, plus needed when that is still too small.
    // Nothing for needed <= 0; a failed allocation leaves the buffer as it was.
    void expand(int needed);
    const char* getContent() const { return data; }
    int getByteLen() const { return byteLen; }
    // The wide view is the same bytes in this build.
    const char* getUnicodeContent() const { return data; }
    int getUnicodeLength() const;
    void ensureWideBufferClean() {}
    void makeWideBufferDirty() {}
    void catBinary(const char* bytes, int n);
    void changeCase(int type);                 // 0 upper, 1 lower
    void catRange(const BUF* src, int from, int to);
    void copyBufToBuf(const BUF* src, int from, int to, int flags);
};

// Flags of BufGetString and CopyBufToBuf.
enum : int {
    BUF_WHOLE = 1,
    BUF_FROM = 2,
    BUF_TO = 4
};

BUF* MkBuf(int capacity);                      // no overflow callback
BUF* NewBuf();                                 // capacity 20, grows
void SetBufOverFlow(BUF* buf, BufOverflowFn callback);
void vExpandBuffer(BUF* buf, int needed);
void BufCat(BUF* buf, const char* text);
void BufVSpr(BUF* buf, const char* fmt, va_list args);
void BufSprl(BUF* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void BufSpr(BUF* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
char* StrSprl(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void StringSprl(std::string& str, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void StringSprlNLS(std::string& str, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void BufDelete(BUF* buf);
char* BufSaveDelete(BUF* buf);

char* BufEmpty(BUF* buf);
void BufDel(BUF* buf, int n);
void BufCatChar(BUF* buf, char c);
void BufCatBinary(BUF* buf, const char* bytes, int n);
char* BufConcatStr(BUF* buf, const char* text);
const char* BufGetTempString(BUF* buf);
unsigned BufGetChar(BUF* buf, int i);
void BufUpperCase(BUF* buf);
void BufLowerCase(BUF* buf);
void BufCatRange(BUF* buf, const BUF* src, int from, int to);
char* BufGetString(BUF* buf, int from, int to, int flags);
void CopyBufToBuf(BUF* dst, const BUF* src, int from, int to, int flags);
// Replaces every c in str by with, searching on after each inserted text.
void replaceChars(std::string& str, char c, const std::string& with);

// Scoped holder of one NewBuf() buffer.
class BUFFER {
public:
    BUFFER();
    BUFFER(const BUFFER&) = delete;
    BUFFER& operator=(const BUFFER&) = delete;
    ~BUFFER();

    BUF* getBuf() const { return buf_; }
    const char* c_str() const;

private:
    BUF* buf_;
};

#endif
