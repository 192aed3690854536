// String utilities and formatting. The interned-string table itself (the
// counting policy) lives in strings_table.cpp, so that another build can
// replace that one file with its own policy.
#include "general/strings.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "general/btype.h"
#include "general/error.h"

// Many empty results are this one array. It is static storage that Str_Deallocate recognises by
// address, so it must not reach free or be written to.
char Str_NullStr[1] = {'\0'};

// ---------------------------------------------------------------------------
// Scratch space

StrScratch::StrScratch(size_t n) : heap_(nullptr) {
    // A short text needs no malloc. The strict comparison leaves one byte for the terminator that
    // intern writes. heap_ stays NULL in this case, which is how intern and the destructor tell
    // the two cases apart; a failed malloc leaves data() NULL for the caller to test.
    if (n < sizeof local_) {
        data_ = local_;
    } else {
        heap_ = static_cast<char*>(malloc(n + 1));
        data_ = heap_;
    }
}

StrScratch::~StrScratch() {
    free(heap_);
}

// Ends the buffer at len, which may be less than was reserved but not more, and interns it. A
// local buffer goes to Str_Save_Ex. A heap buffer is handed over to Str_Store_Ex, with both
// pointers cleared first so that the destructor does not free it; a later call then returns NULL.
char* StrScratch::intern(StrCtx* ctx, size_t len) {
    if (!data_)
        return nullptr;
    data_[len] = '\0';
    if (!heap_)
        return Str_Save_Ex(ctx, data_);
    char* adopted = heap_;
    heap_ = nullptr;
    data_ = nullptr;
    return Str_Store_Ex(ctx, adopted);
}

namespace {

// The bytes need no terminator, because intern adds one to the copy. With n = 0 the source is not
// read.
char* internBytes(StrCtx* ctx, const char* text, size_t n) {
    if (n == 0)
        return Str_NullStr;
    StrScratch scratch(n);
    if (!scratch.data())
        return nullptr;
    memcpy(scratch.data(), text, n);
    return scratch.intern(ctx, n);
}

bool isBlankByte(unsigned char c) {
    // The table is read one slot up from the byte value. The unsigned parameter keeps the index
    // between 1 and 256; a signed char could make it negative.
    return _BType_[c + 1] & BT_SPACE;
}

bool isLetterByte(unsigned char c) {
    return _BType_[c + 1] & (BT_UPPER | BT_LOWER);
}

// The position is the justification number: str_justify returns the name found there, and strjust
// branches on the same numbers, so the order must stay in step with both.
const char* const justifyNames[] = {"Left", "Center", "Right", "Left and Right"};
const int justifyCount = int(sizeof justifyNames / sizeof justifyNames[0]);

// A justification outside the table is a caller's bug: report it rather than
// read past the names.
bool validJustification(int j) {
    if (j >= 0 && j < justifyCount)
        return true;
    Mess_ReportNLS(nullptr, MessInternal, "invalid justification (%d)", __FILE__, __LINE__, j);
    return false;
}

} // namespace

// ---------------------------------------------------------------------------
// Interned texts built from others

char* Str_Cat_Ex(StrCtx* ctx, const char* a, const char* b) {
    // With one side NULL the other pointer comes back as it is, neither copied nor interned, and
    // two NULLs give NULL. The result can therefore be one of the arguments, which matters to a
    // caller that releases them separately.
    if (!a)
        return const_cast<char*>(b);
    if (!b)
        return const_cast<char*>(a);
    size_t la = strlen(a), lb = strlen(b);
    StrScratch scratch(la + lb);
    if (!scratch.data())
        return nullptr;
    memcpy(scratch.data(), a, la);
    memcpy(scratch.data() + la, b, lb);
    return scratch.intern(ctx, la + lb);
}

// Positions count bytes from 0 and both ends are included. For "abcdef" with 2 and 4, strnlen
// stops at 5 and 5 - 2 = 3 bytes, "cde", are interned. An end beyond the text is cut to its
// length.
char* Str_SubStr_Ex(StrCtx* ctx, const char* text, int from, int to) {
    if (!text || to < from)
        return Str_NullStr;
    if (from < 0)
        from = 0;
    size_t len = strnlen(text, size_t(to) + 1);
    if (size_t(from) >= len)
        return Str_NullStr;
    return internBytes(ctx, text + from, len - size_t(from));
}

char* Str_VSpr_Ctx(StrCtx* ctx, const char* fmt, va_list args) {
    char local[512];
    int len = 0;
    char* text = vformat_sized(local, sizeof local, fmt, args, &len);
    if (!text)
        return nullptr;
    // A text in the local array must be copied, since the array ends with this call. A heap text
    // is given up to Str_Store_Ex and so is not freed here.
    if (text == local)
        return Str_Save_Ex(ctx, text);
    return Str_Store_Ex(ctx, text);
}

char* Str_Spr(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char* s = Str_VSpr_Ctx(nullptr, fmt, args);
    va_end(args);
    return s;
}

char* Str_SprNLS(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char* s = Str_VSpr_Ctx(nullptr, fmt, args);
    va_end(args);
    return s;
}

char* Str_Spr_Ctx(StrCtx* ctx, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char* s = Str_VSpr_Ctx(ctx, fmt, args);
    va_end(args);
    return s;
}

char* itos(int n) {
    // Sixteen bytes are enough: "-2147483648" takes 11 and the terminator one.
    char text[16];
    snprintf(text, sizeof text, "%d", n);
    return Str_Save_Ex(nullptr, text);
}

char* str_justify(int j) {
    if (!validJustification(j))
        return Str_NullStr;
    return Str_Save_Ex(nullptr, justifyNames[j]);
}

void Str_Destroy(const char* text) {
    Str_Delete_Ex(nullptr, text);
}

// ---------------------------------------------------------------------------
// Plain heap strings

char* Str_AllocateLen(int n) {
    // n leaves out the terminator, for which a byte is added. A negative n would become a huge or
    // wrapped size once cast.
    if (n < 0)
        return nullptr;
    return static_cast<char*>(malloc(size_t(n) + 1));
}

char* Str_Allocate(const char* text) {
    // NULL and empty texts both yield the shared Str_NullStr, so the result has to be released
    // with Str_Deallocate and not with plain free.
    if (Str_Null(text))
        return Str_NullStr;
    return strdup(text);
}

void Str_Deallocate(char* text) {
    if (text && text != Str_NullStr)
        free(text);
}

// The length plays no part in the release; it is accepted and ignored.
void Str_DeallocateLen(char* text, int) {
    Str_Deallocate(text);
}

void Str_Deallocate_Check(char* text) {
    Str_Deallocate(text);
}

void Str_TabDeallocate(char* text) {
    Str_Deallocate(text);
}

wchar_t* Str_WcharAllocateLen(int n) {
    if (n < 0)
        return nullptr;
    return static_cast<wchar_t*>(malloc((size_t(n) + 1) * sizeof(wchar_t)));
}

void Str_WcharDeallocate(wchar_t* text) {
    // Plain free is enough here because Str_WcharAllocateLen returns only malloc blocks or NULL,
    // not a shared empty text.
    free(text);
}

// ---------------------------------------------------------------------------
// Portable string layer

size_t pvk_strlen(const char* s) { return strlen(s); }
// Counts bytes in spite of the name: a two-byte UTF-8 character counts as 2.
size_t pvk_charCount(const char* s) { return strlen(s); }
size_t pvk_mbstrlen(const char* s) { return strlen(s); }
int pvk_strcmp(const char* a, const char* b) { return strcmp(a, b); }
int pvk_strcmp(const wchar_t* a, const wchar_t* b) { return wcscmp(a, b); }
int pvk_strncmp(const char* a, const char* b, size_t n) { return strncmp(a, b, n); }
char* pvk_strcpy(char* dst, const char* src) { return strcpy(dst, src); }
wchar_t* pvk_strcpy(wchar_t* dst, const wchar_t* src) { return wcscpy(dst, src); }
char* pvk_strcat(char* dst, const char* src) { return strcat(dst, src); }
// strtok keeps its position in hidden static state, so two scans cannot be interleaved.
char* pvk_strtok(char* s, const char* delimiters) { return strtok(s, delimiters); }

int pvk_vsnprintf(char* dst, size_t size, const char* fmt, va_list args) {
    return vsnprintf(dst, size, fmt, args);
}

// Unlike strncpy, it terminates the result whenever size is above 0 and does not pad the rest with
// NULs. A NULL source is read as an empty text.
void pvk_strncpy(char* dst, const char* src, size_t size) {
    if (!dst || size == 0)
        return;
    if (!src)
        src = "";
    size_t len = strnlen(src, size - 1);
    memcpy(dst, src, len);
    dst[len] = '\0';
    // Only a copy of size - 1 bytes can have been cut. A text that fits exactly goes on too, but
    // its last sequence is complete and is kept.
    if (len == 0 || len != size - 1)
        return;
    // The copy filled the buffer: drop a UTF-8 sequence cut short at its end.
    size_t lead = len - 1;
    // UTF-8 continuation bytes have the form 10xxxxxx, so this walks back to the byte that starts
    // the last sequence.
    while ((static_cast<unsigned char>(dst[lead]) & 0xC0) == 0x80) {
        if (lead == 0)
            return; // continuation bytes only: nothing to cut
        --lead;
    }
    unsigned char c = static_cast<unsigned char>(dst[lead]);
    // The lead byte tells how many bytes its sequence has. With size 4 and the source bytes 'a'
    // 'b' C3 A9, the copy holds 'a' 'b' C3: C3 announces 2 but only 1 is there, so the result
    // becomes "ab".
    size_t announced = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : c < 0xFC ? 5 : 6;
    if (len - lead < announced)
        dst[lead] = '\0';
}

// ---------------------------------------------------------------------------
// Other text operations

bool isvoid(const char* text) {
    if (!text)
        return true;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (!isBlankByte(*p))
            return false;
    return true;
}

bool isvoid(const std::string& text) {
    // Goes by the string's size, so a NUL inside it is tested like other bytes instead of ending
    // the text.
    for (char c : text)
        if (!isBlankByte(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool Str_Null(const char* text) {
    return !text || !*text;
}

// Changes the bytes in place, one for one, so the text must be writable and not shared; an
// interned text may have other holders. The cast keeps bytes from 0x80 up from being passed as
// negative numbers.
char* Str_UpperCase(char* text) {
    if (text)
        for (char* p = text; *p; ++p)
            *p = char(pvk_towupper(static_cast<unsigned char>(*p)));
    return text;
}

char* Str_LowerCase(char* text) {
    if (text)
        for (char* p = text; *p; ++p)
            *p = char(pvk_towlower(static_cast<unsigned char>(*p)));
    return text;
}

std::string makeLower(const std::string& text) {
    std::string lower(text);
    for (char& c : lower)
        c = char(pvk_towlower(static_cast<unsigned char>(c)));
    return lower;
}

// Orders NULL before any text, even an empty one, and returns exactly -1, 0 or 1. Bytes are
// compared unsigned, so in strict mode those from 0x80 up come after ASCII. A text that is the
// beginning of the other comes first.
int stringCompare(const char* a, const char* b, bool strict) {
    if (a == b)
        return 0;
    if (!a)
        return -1;
    if (!b)
        return 1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
    for (;; ++p, ++q) {
        if (!*p)
            return *q ? -1 : 0;
        if (!*q)
            return 1;
        int x = strict ? *p : pvk_towlower(*p);
        int y = strict ? *q : pvk_towlower(*q);
        if (x != y)
            return x < y ? -1 : 1;
    }
}

int cistrcmp(const char* a, const char* b) {
    return stringCompare(a, b, false);
}

// Compares every byte, so an embedded NUL cannot hide the rest of a text.
bool caseInsensitiveMatch(const std::string& a, const std::string& b) {
    // Folding works byte by byte and keeps the length, so texts of different sizes cannot match.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (pvk_towlower(static_cast<unsigned char>(a[i])) != pvk_towlower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// With exact 0, typed may be just the beginning of name: "sel" matches "SELECT", and an empty
// typed text matches any name that is not NULL. With exact set, both must end together. A typed
// text longer than name does not match in either mode.
bool cistrmatch(const char* typed, const char* name, int exact) {
    if (typed == name)
        return true;
    if (!typed || !name)
        return false;
    const unsigned char* t = reinterpret_cast<const unsigned char*>(typed);
    const unsigned char* n = reinterpret_cast<const unsigned char*>(name);
    bool high = false;
    for (;; ++t, ++n) {
        if (!*t)
            return !exact || !*n;
        if (!*n)
            return false;
        // From the first byte of 0x80 or above in either text, case is ignored only where the
        // table marks both bytes as letters; other bytes must be identical. The flag is not reset,
        // so the stricter rule also covers ASCII characters that follow.
        if (*t >= 0x80 || *n >= 0x80)
            high = true;
        if (!high) {
            if (pvk_towlower(*t) != pvk_towlower(*n))
                return false;
        } else if (*t != *n &&
                   !(isLetterByte(*t) && isLetterByte(*n) && pvk_towlower(*t) == pvk_towlower(*n))) {
            return false;
        }
    }
}

char* Str_Unescaped(const char* text, char esc) {
    if (Str_Null(text))
        return Str_NullStr;
    size_t len = strlen(text);
    // Removing escapes can only shorten the text, so its own length is enough room.
    StrScratch scratch(len);
    char* out = scratch.data();
    if (!out)
        return nullptr;
    size_t n = 0;
    for (const char* p = text; *p; ++p) {
        // Drops the escape and keeps the character after it, even if that is another escape: with
        // '^', "a^^b^" becomes "a^b". The break on a final escape is needed because the loop's ++p
        // would otherwise step past the terminator.
        if (*p == esc) {
            if (!*++p)
                break;
        }
        out[n++] = *p;
    }
    return scratch.intern(nullptr, n);
}

// Puts set[0] before each character that occurs in set: with "^," the text "a,b" becomes "a^,b".
// As set[0] belongs to the set, it is escaped as well, and Str_Unescaped with set[0] restores the
// text.
char* Str_Escaped(const char* text, const char* set) {
    if (Str_Null(text))
        return Str_NullStr;
    if (Str_Null(set))
        return Str_Save_Ex(nullptr, text);
    size_t len = 0;
    // This pass must count just what the second one writes, two bytes for an escaped character and
    // one for others. strchr would also find the set's terminator, but the loop ends before *p is
    // NUL.
    for (const char* p = text; *p; ++p)
        len += strchr(set, *p) ? 2 : 1;
    StrScratch scratch(len);
    char* out = scratch.data();
    if (!out)
        return nullptr;
    size_t n = 0;
    for (const char* p = text; *p; ++p) {
        if (strchr(set, *p))
            out[n++] = set[0];
        out[n++] = *p;
    }
    return scratch.intern(nullptr, n);
}

std::string withoutSurroundingQuotes(const std::string& text) {
    // Requires something between the quotes: a text of just two quotes comes back unchanged. Only
    // one pair is removed.
    if (text.size() > 2 && text.front() == '"' && text.back() == '"')
        return text.substr(1, text.size() - 2);
    return text;
}

// Splits the line at blanks and tabs into words that end with a NULL entry. The capacity of words
// is not known here, so the caller must provide room for the words the line can yield plus that
// NULL.
void strFileArgs(const char* line, char** first, char** words) {
    if (Str_Null(line)) {
        words[0] = nullptr;
        return;
    }
    int count = 0;
    const char* p = line;
    do {
        while (*p == ' ' || *p == '\t')
            ++p;
        const char* start = p;
        bool quoted = false;
        // Blanks inside quotes belong to the word, and a quote may open in its middle: a"b c"d is
        // one word. An unclosed quote takes in the rest of the line.
        for (; *p && (quoted || (*p != ' ' && *p != '\t')); ++p)
            if (*p == '"')
                quoted = !quoted;
        size_t len = size_t(p - start);
        char* word = internBytes(nullptr, start, len);
        // Saved before the quotes are stripped: for the line "my file" x, with its quotes, *first
        // keeps them while words[0] becomes my file.
        if (count == 0 && first)
            *first = Str_Save_Ex(nullptr, word);
        // Strips a pair only when it encloses the word, so a"b c" stays as it is. A word of two
        // quotes alone becomes Str_NullStr.
        if (len > 1 && start[0] == '"' && start[len - 1] == '"') {
            char* inner = internBytes(nullptr, start + 1, len - 2);
            Str_Delete_Ex(nullptr, word);
            word = inner;
        }
        words[count++] = word;
    } while (*p);
    words[count] = nullptr;
}

// For a positive width out needs width + 1 bytes, as a text that fits is padded to the full width
// and then terminated.
void strjust(char* out, const char* text, int width, int j) {
    if (!validJustification(j))
        return;
    if (width <= 0) {
        *out = '\0';
        return;
    }
    if (!text)
        text = "";
    size_t len = strlen(text);
    if (len > size_t(width)) {
        pvk_strncpy(out, text, size_t(width));
        return;
    }
    size_t pad = size_t(width) - len;
    // When centring, an odd blank goes to the left: "ab" in width 7 leaves 5 blanks, 3 before and
    // 2 after. Numbers 2 and 3 put them all in front.
    size_t left = j == 0 ? 0 : j == 1 ? pad - pad / 2 : pad;
    memset(out, ' ', left);
    memcpy(out + left, text, len);
    memset(out + left + len, ' ', pad - left);
    out[width] = '\0';
}

// Returns a pointer into path, not a copy, so it is good only as long as path is. A path ending in
// '/' gives an empty text. With flag set a backslash protects the next character: a\/b is returned
// whole, whereas without flag the result is b.
const char* path_stripped(const char* path, int flag) {
    if (!path)
        return Str_NullStr;
    const char* last = path;
    for (const char* p = path; *p; ++p) {
        if (flag && *p == '\\') {
            // Stops at a final backslash; skipping the character after it would carry p past the
            // terminator.
            if (!p[1])
                break;
            ++p; // the protected character is never a separator
        } else if (*p == '/') {
            last = p + 1;
        }
    }
    return last;
}

// Builds an identifier from a text: "Save as..." becomes "String_Auto_Save_as". Different texts
// can share one, as "a b" and "a/b" do, so the result is no unique key.
char* generateICUStringID(const char* text) {
    static const char prefix[] = "String_Auto_";
    const size_t prefixLen = sizeof prefix - 1;
    if (!text)
        text = "";
    // Each character yields at most one, so prefix plus text length is enough.
    StrScratch scratch(prefixLen + strlen(text));
    char* out = scratch.data();
    if (!out)
        return nullptr;
    memcpy(out, prefix, prefixLen);
    size_t n = prefixLen;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '.':
            break;
        case '(': case ')': case '/': case ' ': case '\'': case '"':
            out[n++] = '_';
            break;
        default:
            out[n++] = *p;
        }
    }
    return scratch.intern(nullptr, n);
}

// Joins the two texts with a line feed. Without a name the error pointer itself is returned rather
// than an interned copy, so ownership of the result depends on the arguments.
const char* sys_full_error_mess(const char* error, const char* name) {
    if (!name)
        return error;
    if (!error)
        return Str_Save_Ex(nullptr, name);
    size_t le = strlen(error), ln = strlen(name);
    StrScratch scratch(le + 1 + ln);
    char* out = scratch.data();
    if (!out)
        return nullptr;
    memcpy(out, error, le);
    out[le] = '\n';
    memcpy(out + le + 1, name, ln);
    return scratch.intern(nullptr, le + 1 + ln);
}

namespace {
char* formatNoTrailingLineFeed(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char local[512];
    int len = 0;
    char* text = vformat_sized(local, sizeof local, fmt, args, &len);
    va_end(args);
    if (!text)
        return nullptr;
    // Removes one line feed at most. This has to come before interning, because an interned text
    // may be shared and must not be edited.
    if (len > 0 && text[len - 1] == '\n')
        text[--len] = '\0';
    return text == local ? Str_Save_Ex(nullptr, text) : Str_Store_Ex(nullptr, text);
}
} // namespace

const char* sys_full_error_mess(const char* buffer, const char* a, const char* b) {
    // "Cannot rename", "x" and "y" followed by a line feed give "Cannot rename x to y".
    return formatNoTrailingLineFeed("%s %s to %s", buffer ? buffer : Str_NullStr, a, b);
}

// ---------------------------------------------------------------------------
// Printf size estimate

namespace {

// Decides which type va_arg reads. A wrong type could put the later arguments out of step with the
// format.
enum class Length { None, Short, Long, LongLong, Size, LongDouble };

// Reads a width or precision: digits or '*' from the arguments. Large
// values are clamped so the sum cannot overflow.
long readCount(const char*& p, va_list& ap, bool& fromArgs) {
    fromArgs = false;
    if (*p == '*') {
        ++p;
        fromArgs = true;
        return va_arg(ap, int);
    }
    long n = 0;
    // Digits beyond the clamp are still stepped over, so p ends up on the character after the
    // number.
    for (; *p >= '0' && *p <= '9'; ++p)
        if (n < INT_MAX / 10)
            n = n * 10 + (*p - '0');
    return n;
}

} // namespace

// Walks the format in step with the arguments and adds an allowance for each piece, starting at 1
// for the terminator: "x=%d" gives 1 + 2 + 23 = 26. It reads a copy of args, so the caller can
// still format with the original. vformat_sized formats again if the estimate is too small.
int vprint_buf_size(const char* fmt, va_list args) {
    if (!fmt)
        return 1;
    va_list ap;
    va_copy(ap, args);
    long size = 1;
    const char* p = fmt;
    // The sum is a long and the walk ends once it reaches INT_MAX, to which the return value is
    // capped.
    while (*p && size < INT_MAX) {
        if (*p != '%') {
            ++size;
            ++p;
            continue;
        }
        const char* spec = p++;
        // Flags.
        for (;; ++p) {
            if (*p == ' ' || *p == '+' || *p == '-')
                size += 1;
            else if (*p == '#')
                size += 2;
            else if (*p == '\'')
                size += 8; // room for digit grouping
            else if (*p != '0')
                break;
        }
        bool fromArgs;
        long width = readCount(p, ap, fromArgs);
        if (width < 0)
            width = width == INT_MIN ? INT_MAX : -width; // a negative '*' width means '-'
        long precision = -1;
        if (*p == '.') {
            ++p;
            precision = readCount(p, ap, fromArgs);
            if (precision < 0)
                precision = -1; // a negative '*' precision counts as none
        }
        const long field = precision >= 0 && precision > width ? precision : width;

        Length length = Length::None;
        switch (*p) {
        // A char or short is promoted to int when passed, so h and hh need no distinction.
        case 'h':
            length = Length::Short;
            p += p[1] == 'h' ? 2 : 1;
            break;
        case 'l':
            length = Length::Long;
            ++p;
            if (*p == 'l') {
                length = Length::LongLong;
                ++p;
            } else if (*p == 'I') {
                length = Length::LongLong;
                ++p;
                if (p[0] == '6' && p[1] == '4')
                    p += 2;
            }
            break;
        case 'q':
        case 'j':
            length = Length::LongLong;
            ++p;
            break;
        case 'z':
        case 't':
            length = Length::Size;
            ++p;
            break;
        case 'L':
            length = Length::LongDouble;
            ++p;
            break;
        case 'I':
            if (p[1] == '6' && p[2] == '4') {
                length = Length::LongLong;
                p += 3;
            }
            break;
        default:
            break;
        }

        switch (*p) {
        case '%':
            size += width > 1 ? width : 1;
            break;
        case 'c':
            if (length == Length::Long)
                va_arg(ap, wint_t);
            else
                va_arg(ap, int);
            size += width > 1 ? width : (length == Length::Long ? long(MB_LEN_MAX) : 1);
            break;
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': {
            // Long and size arguments are read as long long as well, which relies on their having
            // the same width.
            if (length == Length::None || length == Length::Short)
                va_arg(ap, int);
            else
                va_arg(ap, long long);
            // A precision counts digits only: a sign may come on top.
            long need = precision >= 0 && precision + 1 > width ? precision + 1 : width;
            // The floor of 23 has room for the longest 64-bit value, 22 octal digits. "%.30d"
            // needs 31 because of the sign.
            size += need > 23 ? need : 23;
            break;
        }
        case 'a': case 'A': {
            if (length == Length::LongDouble)
                va_arg(ap, long double);
            else
                va_arg(ap, double);
            long need = precision >= 0 ? precision + 16 : 32;
            size += need > width ? need : width;
            break;
        }
        case 'e': case 'E': case 'g': case 'G': {
            if (length == Length::LongDouble)
                va_arg(ap, long double);
            else
                va_arg(ap, double);
            // Sign, digit, point, the fraction digits and an exponent of up
            // to four digits.
            long need = (precision >= 0 ? precision : 6) + 9;
            // Without a precision need is 6 + 9 = 15, so this floor matters only for precisions 0
            // to 3.
            if (need < 13)
                need = 13;
            size += need > width ? need : width;
            break;
        }
        case 'f': case 'F': {
            // Both double allowances include a sign and six decimals: "-1000000.000000" has 15
            // characters, and the largest double needs 317. An explicit precision replaces those
            // six, so "%.2f" of 3.5 gets 15 + 2 - 6 = 11.
            long base;
            if (length == Length::LongDouble) {
                long double x = fabsl(va_arg(ap, long double));
                base = x > 1000000.0L ? (x > 1.0e308L ? 4950 : 317) : 15;
            } else {
                base = fabs(va_arg(ap, double)) > 1000000.0 ? 317 : 15;
            }
            if (precision >= 0)
                base += precision - 6;
            // The width applies to the whole field, after the precision.
            size += base > width + 2 ? base : width + 2;
            break;
        }
        case 'p':
            va_arg(ap, void*);
            size += field > 20 ? field : 20;
            break;
        case 's': {
            long len;
            if (length == Length::Long) {
                const wchar_t* w = va_arg(ap, const wchar_t*);
                // A precision limits bytes in the output; without one, each wide character may
                // take up to MB_LEN_MAX of them.
                len = precision >= 0 ? precision : w ? long(wcslen(w) * MB_LEN_MAX) : 6;
            } else {
                const char* s = va_arg(ap, const char*);
                // With a precision the text may be unterminated: never measure it.
                len = precision >= 0 ? precision : s ? long(strlen(s)) : 6;
            }
            size += len > width ? len : width;
            break;
        }
        case 'n':
            // %n prints nothing, but its pointer must be consumed to keep the later arguments in
            // step.
            va_arg(ap, void*);
            break;
        case 'm':
            // %m takes no argument and prints the text for the current errno.
            size += long(strlen(strerror(errno)));
            break;
        case '\0':
            // A lone '%' at the end is written as it stands.
            size += p - spec;
            // Skips the ++p below, which would step over the terminator and read past the format.
            continue;
        default:
            // Unknown conversions are written as they stand.
            size += p - spec + 1;
            break;
        }
        ++p;
    }
    va_end(ap);
    return size < INT_MAX ? int(size) : INT_MAX;
}

int print_buf_size(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int size = vprint_buf_size(fmt, args);
    va_end(args);
    return size;
}

// Returns local when the text fits there, otherwise a malloc block that the caller must free or
// hand on; comparing the result with local tells which. local may be NULL to ask for a heap block.
// NULL is returned when memory is short.
char* vformat_sized(char* local, size_t localSize, const char* fmt, va_list args, int* len) {
    if (!fmt)
        fmt = "";
    va_list again;
    // The first formatting uses up args, so a second attempt needs its own copy.
    va_copy(again, args);
    size_t size = size_t(vprint_buf_size(fmt, args));
    char* out = local && size <= localSize ? local : static_cast<char*>(malloc(size));
    int n = -1;
    if (out) {
        n = pvk_vsnprintf(out, size, fmt, args);
        if (n >= 0 && size_t(n) >= size) {
            // The estimate fell short: format again at the real length rather
            // than hand out a cut text.
            if (out != local)
                free(out);
            size = size_t(n) + 1;
            out = local && size <= localSize ? local : static_cast<char*>(malloc(size));
            if (out)
                n = pvk_vsnprintf(out, size, fmt, again);
        } else if (n < 0) {
            // A formatting error yields an empty text, so that NULL is left to mean lack of
            // memory.
            out[0] = '\0';
            n = 0;
        }
    }
    va_end(again);
    if (len)
        *len = out ? n : 0;
    return out;
}

int integer64Length() {
    // "-9223372036854775808" has 20 characters; a terminator comes on top.
    return 20;
}

int sys_fseek(FILE* file, int64_t offset) {
    // fseeko takes an off_t, so the offset is not limited to the range of long as with fseek. It
    // counts from the start of the file.
    return fseeko(file, off_t(offset), SEEK_SET);
}

// ---------------------------------------------------------------------------
// PvkString and StringStream

PvkString::PvkString(const char* text) {
    length_ = text ? int(strlen(text)) : 0;
    text_ = static_cast<char*>(malloc(size_t(length_) + 1));
    // After a failed allocation the object holds a NULL text with length 0.
    if (!text_) {
        length_ = 0;
        return;
    }
    if (length_)
        memcpy(text_, text, size_t(length_));
    text_[length_] = '\0';
}

// Goes through c_str(), so the copy ends at the first NUL inside the string.
PvkString::PvkString(const std::string& text) : PvkString(text.c_str()) {}

PvkString::~PvkString() {
    free(text_);
}

// The base class is constructed before buf_, so it starts with no buffer and gets it in the body.
// rdbuf also clears the error state that the missing buffer had set.
StringStream::StringStream() : std::ostream(nullptr) {
    rdbuf(&buf_);
}

StringStream::~StringStream() = default;

StringStream::Buffer::int_type StringStream::Buffer::overflow(int_type c) {
    // not_eof turns an end-of-file argument into another value, so a call without a character
    // reports success.
    if (!traits_type::eq_int_type(c, traits_type::eof()))
        text.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
}

// Appends a whole block at once instead of sending it character by character through overflow.
std::streamsize StringStream::Buffer::xsputn(const char* s, std::streamsize n) {
    text.append(s, size_t(n));
    return n;
}

// Everything goes through std::ostream so width and base settings apply.
StringStream& StringStream::operator<<(const char* text) {
    // A NULL text writes nothing and leaves the stream's state as it was.
    if (text)
        static_cast<std::ostream&>(*this) << text;
    return *this;
}

StringStream& StringStream::operator<<(int n) {
    // The cast selects the operator of std::ostream; without it this overload would call itself
    // without end. Returning StringStream keeps these overloads in use along a chain.
    static_cast<std::ostream&>(*this) << n;
    return *this;
}

StringStream& StringStream::operator<<(unsigned n) {
    static_cast<std::ostream&>(*this) << n;
    return *this;
}

StringStream& StringStream::operator<<(long n) {
    static_cast<std::ostream&>(*this) << n;
    return *this;
}

StringStream& StringStream::operator<<(char c) {
    static_cast<std::ostream&>(*this) << c;
    return *this;
}

StringStream& StringStream::operator<<(const std::string& text) {
    static_cast<std::ostream&>(*this) << text;
    return *this;
}

StringStream& StringStream::operator<<(std::ostream& (*manip)(std::ostream&)) {
    // Takes manipulators such as std::endl, which are functions on the stream.
    manip(*this);
    return *this;
}

const char* StringStream::str() {
    // The pointer goes into the growing buffer, so it is good only until the next write or the end
    // of the stream.
    return buf_.text.c_str();
}
