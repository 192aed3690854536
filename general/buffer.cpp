/*
 * Builds text in BUF storage through a few shared steps: an append checks its bounds, asks
 * makeRoom for space, and only then writes and terminates the bytes. makeRoom may call the
 * overflow callback, which can move the storage, so data is read again after it. Text appends end
 * in BufCat, which truncates when growth fails, while binary and range appends drop the whole
 * piece instead. The formatting functions produce their complete text first and append it
 * afterwards.
 */
#include "general/buffer.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "general/btype.h"
#include "general/strings.h"

namespace {

// Spare bytes behind the capacity: the terminator and a "..." mark.
const int spare = 4;

// The sum is taken in long long, so a length near INT_MAX cannot wrap around and pass the test.
bool fits(const BUF* buf, long long n) {
    return buf->byteLen + n <= buf->capacity;
}

// Room for n more bytes, asking the overflow callback once.
bool makeRoom(BUF* buf, int n) {
    if (fits(buf, n))
        return true;
    if (!buf->overflow)
        return false;
    // The callback returns nothing and may leave the buffer as it was, as expand does when memory
    // is short, so the fit is tested again.
    buf->overflow(buf, n);
    return fits(buf, n);
}

// Makes no check of its own: makeRoom must have succeeded for the same n. The terminator lands in
// the spare bytes when the content fills the capacity.
void appendBytes(BUF* buf, const char* bytes, int n) {
    memcpy(buf->data + buf->byteLen, bytes, size_t(n));
    buf->byteLen += n;
    buf->data[buf->byteLen] = '\0';
}

int clampedLength(const char* text) {
    size_t n = strlen(text);
    return n < size_t(INT_MAX) ? int(n) : INT_MAX;
}

// The half-open range [*start, *end) of the content that the flags select;
// false when it is empty or out of the content.
bool pieceOf(const BUF* buf, int from, int to, int flags, int* start, int* end) {
    const int len = buf->byteLen;
    if (flags & BUF_WHOLE) {
        *start = 0;
        *end = len;
        return len > 0;
    }
    // Without BUF_FROM the piece starts at 0, without BUF_TO it runs to the last byte, and to is
    // inclusive. With 10 bytes, from 3 and to 5 give [3, 6), while to 50 is cut to give [3, 10).
    int s = (flags & BUF_FROM) ? from : 0;
    int e = (flags & BUF_TO) ? to : len - 1;
    if (s < 0 || s >= len || e < s)
        return false;
    *start = s;
    *end = e >= len ? len : e + 1;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// BUF members

void BUF::expand(int needed) {
    if (needed <= 0)
        return;
    // With capacity 20 and 18 bytes held, needed 5 gives 30, since 23 is below that; needed 40
    // gives 70, since 58 is not. Working in long long lets the limit below catch sizes an int
    // cannot hold.
    long long newCapacity = (long long)capacity * 3 / 2;
    if ((long long)byteLen + needed >= newCapacity)
        newCapacity += needed;
    if (newCapacity > INT_MAX - spare)
        return;
    char* fresh = static_cast<char*>(malloc(size_t(newCapacity) + spare));
    if (!fresh)
        return;
    // The extra byte carries the terminator over. Once the old block is freed, pointers taken from
    // data earlier are stale.
    memcpy(fresh, data, size_t(byteLen) + 1);
    free(data);
    data = fresh;
    capacity = int(newCapacity);
}

// Counts up to the first NUL, so it is less than byteLen when catBinary has stored a NUL byte.
int BUF::getUnicodeLength() const {
    return clampedLength(data);
}

void BUF::catBinary(const char* bytes, int n) {
    if (!bytes || n < 1 || byteLen > capacity || !makeRoom(this, n))
        return;
    appendBytes(this, bytes, n);
}

void BUF::changeCase(int type) {
    if (type != 0 && type != 1)
        return;
    for (int i = 0; i < byteLen; ++i) {
        // Going through unsigned char keeps bytes above 127 from reaching the conversion as
        // negative values.
        int c = static_cast<unsigned char>(data[i]);
        data[i] = char(type == 0 ? pvk_towupper(c) : pvk_towlower(c));
    }
}

void BUF::catRange(const BUF* src, int from, int to) {
    if (!src || from < 0 || from >= src->byteLen || to < from)
        return;
    // Here too to is inclusive: from 2 and to 4 append 3 bytes. The count is fixed before byteLen
    // changes, which matters when src is this buffer.
    const int end = to >= src->byteLen ? src->byteLen : to + 1;
    const int n = end - from;
    if (byteLen > capacity || !makeRoom(this, n))
        return;
    // src may be this buffer, whose storage the callback may have moved.
    memmove(data + byteLen, src->data + from, size_t(n));
    byteLen += n;
    data[byteLen] = '\0';
}

void BUF::copyBufToBuf(const BUF* src, int from, int to, int flags) {
    int s = 0, e = 0;
    // The piece is worked out before anything is cleared, because src may be this buffer.
    const bool any = src && pieceOf(src, from, to, flags, &s, &e);
    if (src == this && any) {
        // Shifts the piece to the front in place, since the clearing below would destroy the
        // source. The two ranges can overlap, hence memmove.
        memmove(data, data + s, size_t(e - s));
        byteLen = e - s;
        data[byteLen] = '\0';
        return;
    }
    // An empty or invalid piece, or one that finds no room, leaves the buffer empty rather than
    // with its old content.
    byteLen = 0;
    data[0] = '\0';
    if (any && makeRoom(this, e - s))
        appendBytes(this, src->data + s, e - s);
}

// ---------------------------------------------------------------------------
// Creation and appends

BUF* MkBuf(int capacity) {
    if (capacity < 0)
        capacity = 0;
    BUF* buf = new (std::nothrow) BUF{};
    if (!buf)
        return nullptr;
    buf->data = static_cast<char*>(malloc(size_t(capacity) + spare));
    if (!buf->data) {
        delete buf;
        return nullptr;
    }
    buf->capacity = capacity;
    buf->overflow = nullptr;
    buf->byteLen = 0;
    buf->data[0] = '\0';
    return buf;
}

BUF* NewBuf() {
    BUF* buf = MkBuf(20);
    if (buf)
        buf->overflow = vExpandBuffer;
    return buf;
}

void SetBufOverFlow(BUF* buf, BufOverflowFn callback) {
    if (buf)
        buf->overflow = callback;
}

void vExpandBuffer(BUF* buf, int needed) {
    if (buf)
        buf->expand(needed);
}

void BufCat(BUF* buf, const char* text) {
    if (!buf || !text || buf->byteLen > buf->capacity)
        return;
    const int n = clampedLength(text);
    if (makeRoom(buf, n)) {
        appendBytes(buf, text, n);
        return;
    }
    // No room: keep what fits and mark the cut, filling the buffer exactly.
    const int room = buf->capacity - buf->byteLen;
    // With 10 bytes free, 7 bytes of text and three dots go in; with 2 free, just two dots. The
    // text is longer than room here, so reading kept bytes stays inside it.
    const int kept = room > 3 ? room - 3 : 0;
    memcpy(buf->data + buf->byteLen, text, size_t(kept));
    memcpy(buf->data + buf->byteLen + kept, "...", size_t(room - kept));
    buf->byteLen = buf->capacity;
    buf->data[buf->byteLen] = '\0';
}

void BufVSpr(BUF* buf, const char* fmt, va_list args) {
    if (!buf)
        return;
    char local[512];
    // The result is either local or a separate block; comparing the pointers below tells whether
    // there is something to free.
    char* text = vformat_sized(local, sizeof local, fmt, args, nullptr);
    if (!text)
        return;
    BufCat(buf, text);
    if (text != local)
        free(text);
}

void BufSprl(BUF* buf, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    BufVSpr(buf, fmt, args);
    va_end(args);
}

void BufSpr(BUF* buf, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    BufVSpr(buf, fmt, args);
    va_end(args);
}

char* StrSprl(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char* text = vformat_sized(nullptr, 0, fmt, args, nullptr);
    va_end(args);
    return text;
}

namespace {
void vStringSprl(std::string& str, const char* fmt, va_list args) {
    char local[512];
    int len = 0;
    char* text = vformat_sized(local, sizeof local, fmt, args, &len);
    if (!text)
        return;
    // Takes the length the formatter reported instead of scanning for the terminator.
    str.append(text, size_t(len));
    if (text != local)
        free(text);
}
} // namespace

void StringSprl(std::string& str, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vStringSprl(str, fmt, args);
    va_end(args);
}

void StringSprlNLS(std::string& str, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vStringSprl(str, fmt, args);
    va_end(args);
}

void BufDelete(BUF* buf) {
    if (!buf)
        return;
    free(buf->data);
    delete buf;
}

char* BufSaveDelete(BUF* buf) {
    if (!buf)
        return Str_NullStr;
    // The text must be saved first, because BufDelete frees the storage it is read from.
    char* text = Str_Save_Ex(nullptr, buf->data);
    BufDelete(buf);
    return text;
}

// ---------------------------------------------------------------------------
// The rest of the type

char* BufEmpty(BUF* buf) {
    if (!buf)
        return nullptr;
    buf->byteLen = 0;
    buf->data[0] = '\0';
    return buf->data;
}

// Drops n bytes from the end. A count larger than the content changes nothing, rather than
// emptying the buffer.
void BufDel(BUF* buf, int n) {
    if (!buf || n < 0 || n > buf->byteLen)
        return;
    buf->byteLen -= n;
    buf->data[buf->byteLen] = '\0';
}

// Goes through BufCat as a one-character string, so a NUL character adds nothing; BufCatBinary can
// store one.
void BufCatChar(BUF* buf, char c) {
    const char text[2] = {c, '\0'};
    BufCat(buf, text);
}

void BufCatBinary(BUF* buf, const char* bytes, int n) {
    if (buf)
        buf->catBinary(bytes, n);
}

char* BufConcatStr(BUF* buf, const char* text) {
    const char* content = buf ? buf->data : "";
    const size_t lc = buf ? size_t(buf->byteLen) : 0;
    const size_t lt = text ? strlen(text) : 0;
    StrScratch scratch(lc + lt);
    if (!scratch.data())
        return nullptr;
    memcpy(scratch.data(), content, lc);
    if (lt)
        memcpy(scratch.data() + lc, text, lt);
    return scratch.intern(nullptr, lc + lt);
}

// The result can point into the buffer itself, so a later append, edit or delete may change or
// invalidate it.
const char* BufGetTempString(BUF* buf) {
    if (!buf || buf->byteLen == 0)
        return Str_NullStr;
    return buf->data;
}

// A stored NUL byte and an index outside the content both give 0, so the caller cannot tell them
// apart.
unsigned BufGetChar(BUF* buf, int i) {
    if (!buf || i < 0 || i >= buf->byteLen)
        return 0;
    return static_cast<unsigned char>(buf->data[i]);
}

void BufUpperCase(BUF* buf) {
    if (buf)
        buf->changeCase(0);
}

void BufLowerCase(BUF* buf) {
    if (buf)
        buf->changeCase(1);
}

void BufCatRange(BUF* buf, const BUF* src, int from, int to) {
    if (buf)
        buf->catRange(src, from, to);
}

char* BufGetString(BUF* buf, int from, int to, int flags) {
    int s, e;
    if (!buf || !pieceOf(buf, from, to, flags, &s, &e))
        return Str_NullStr;
    // The end from pieceOf is exclusive, so e - 1 is the last selected byte.
    return Str_SubStr_Ex(nullptr, buf->data, s, e - 1);
}

void CopyBufToBuf(BUF* dst, const BUF* src, int from, int to, int flags) {
    if (dst)
        dst->copyBufToBuf(src, from, to, flags);
}

void replaceChars(std::string& str, char c, const std::string& with) {
    if (str.find(c) == std::string::npos)
        return;
    // Building a second string keeps inserted text from being searched again, and lets with be str
    // itself, which stays intact until the swap.
    std::string out;
    out.reserve(str.size() + with.size());
    for (char ch : str) {
        if (ch == c)
            out += with;
        else
            out += ch;
    }
    str.swap(out);
}

// ---------------------------------------------------------------------------
// BUFFER

BUFFER::BUFFER() : buf_(NewBuf()) {}

BUFFER::~BUFFER() {
    BufDelete(buf_);
}

const char* BUFFER::c_str() const {
    // buf_ is null when NewBuf ran out of memory; callers still get a valid empty string.
    return buf_ ? buf_->data : "";
}
