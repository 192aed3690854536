/*
 * Classifies bytes by table lookup. The range lists are expanded by makeTable into two constant
 * tables at compile time, and btype_bits maps a character value to an entry. The char_is*
 * functions read the table that setupBType chose, while the pvk_isw* functions go straight to
 * _BType_ and do not depend on that choice. system_default_charset has to be set before the first
 * char_is* call, or setupBType called again after a change.
 */
#include "general/btype.h"

#include <cstddef>

namespace {

// Both ends are inclusive. Ranges may overlap, as their bits are combined.
struct Range {
    unsigned char from, to, bits;
};

// Builds a table at compile time from inclusive byte ranges; entry 0 (EOF)
// stays 0.
struct Table {
    unsigned char v[257];
};

// Starts from an all-zero table, so a byte in no range has no class. 'A' (0x41) lies in the
// hexadecimal, upper-case and printable ranges, so entry 0x42 becomes 0x08 | 0x01 | 0x80 = 0x89.
template <size_t N>
constexpr Table makeTable(const Range (&ranges)[N]) {
    Table t{};
    // The inner counter is an int because an unsigned char could never pass a range end of 0xFF.
    for (const Range& r : ranges)
        for (int c = r.from; c <= r.to; ++c)
            t.v[c + 1] |= r.bits;
    return t;
}

// Classes both tables share: digits, hexadecimal digits, space, control and
// the ASCII punctuation and printable ranges.
#define BT_COMMON_RANGES                                                               \
    {0x30, 0x39, BT_DIGIT | BT_XDIGIT}, {0x41, 0x46, BT_XDIGIT}, {0x61, 0x66, BT_XDIGIT}, \
        {0x09, 0x0D, BT_SPACE}, {0x20, 0x20, BT_SPACE}, {0x00, 0x1F, BT_CNTRL},           \
        {0x7F, 0x7F, BT_CNTRL}, {0x41, 0x5A, BT_UPPER}, {0x61, 0x7A, BT_LOWER},           \
        {0x21, 0x2F, BT_PUNCT}, {0x3A, 0x40, BT_PUNCT}, {0x5B, 0x60, BT_PUNCT},           \
        {0x7B, 0x7E, BT_PUNCT}, {0x20, 0x7E, BT_PRINT}

// 0x80 to 0x9F get no class here, not even control. 0xA0 is printable only: neither space nor
// punctuation.
constexpr Range latin1Ranges[] = {
    BT_COMMON_RANGES,
    {0xC0, 0xD6, BT_UPPER}, {0xD8, 0xDE, BT_UPPER},
    {0xDF, 0xF6, BT_LOWER}, {0xF8, 0xFF, BT_LOWER},
    {0xA1, 0xBF, BT_PUNCT}, {0xD7, 0xD7, BT_PUNCT}, {0xF7, 0xF7, BT_PUNCT},
    {0xA0, 0xFF, BT_PRINT},
};

// BT_PRINT is not implied by the other bits, so a byte added to a class also needs a printable
// range. The same byte can differ between tables: 0xA3 is upper case here and punctuation in
// Latin-1.
constexpr Range centralEuropeanRanges[] = {
    BT_COMMON_RANGES,
    {0x8A, 0x8A, BT_UPPER}, {0x8C, 0x8F, BT_UPPER}, {0xA3, 0xA3, BT_UPPER},
    {0xA5, 0xA5, BT_UPPER}, {0xAA, 0xAA, BT_UPPER}, {0xAF, 0xAF, BT_UPPER},
    {0xBC, 0xBC, BT_UPPER}, {0xC0, 0xD6, BT_UPPER}, {0xD8, 0xDE, BT_UPPER},
    {0x9A, 0x9A, BT_LOWER}, {0x9C, 0x9F, BT_LOWER}, {0xB3, 0xB3, BT_LOWER},
    {0xB9, 0xBA, BT_LOWER}, {0xBE, 0xBF, BT_LOWER}, {0xDF, 0xF6, BT_LOWER},
    {0xF8, 0xFE, BT_LOWER},
    {0x82, 0x82, BT_PUNCT}, {0x84, 0x87, BT_PUNCT}, {0x89, 0x89, BT_PUNCT},
    {0x8B, 0x8B, BT_PUNCT}, {0x91, 0x97, BT_PUNCT}, {0x99, 0x99, BT_PUNCT},
    {0x9B, 0x9B, BT_PUNCT}, {0xA1, 0xA2, BT_PUNCT}, {0xA4, 0xA4, BT_PUNCT},
    {0xA6, 0xA9, BT_PUNCT}, {0xAB, 0xAE, BT_PUNCT}, {0xB0, 0xB2, BT_PUNCT},
    {0xB4, 0xB8, BT_PUNCT}, {0xBB, 0xBB, BT_PUNCT}, {0xBD, 0xBD, BT_PUNCT},
    {0xD7, 0xD7, BT_PUNCT}, {0xF7, 0xF7, BT_PUNCT}, {0xFF, 0xFF, BT_PUNCT},
    {0x82, 0x82, BT_PRINT}, {0x84, 0x87, BT_PRINT}, {0x89, 0x8F, BT_PRINT},
    {0x91, 0x97, BT_PRINT}, {0x99, 0xFF, BT_PRINT},
};

#undef BT_COMMON_RANGES

constexpr Table latin1 = makeTable(latin1Ranges);
constexpr Table centralEuropean = makeTable(centralEuropeanRanges);

// Chooses only while the pointer is null; a later change of the charset number is not noticed
// here.
const unsigned char* defaultTable() {
    if (!_BTypeDefault_)
        setupBType();
    return _BTypeDefault_;
}

// Letters have no bit of their own: either case bit makes one.
constexpr unsigned char ALPHA = BT_UPPER | BT_LOWER;

} // namespace

// Both references are bound to constant data at compile time, so constructors of global objects
// can already use them.
const unsigned char (&_BType_)[257] = latin1.v;
const unsigned char (&_BTypeCE_)[257] = centralEuropean.v;

const unsigned char* _BTypeDefault_ = nullptr;
int system_default_charset = 0;

void setupBType() {
    // Any number other than BTYPE_CHARSET_CE selects Latin-1, including the initial 0.
    _BTypeDefault_ = system_default_charset == BTYPE_CHARSET_CE ? _BTypeCE_ : _BType_;
}

unsigned char btype_bits(const unsigned char* table, int ch) {
    // -1 is kept as EOF, so byte 0xFF has to arrive as 255 to be classified.
    if (ch < -1) {
        if (ch < -128)
            return 0;
        // For example, -23 becomes 233 (0xE9), which is read from entry 234.
        ch &= 0xFF; // a signed char holding a high byte
    } else if (ch > 0xFF) {
        return 0;
    }
    return table[ch + 1];
}

// These functions return the matching bits, not 1: char_isprint gives 128 for a printable byte.
// Test the result for nonzero only.
int char_isupper(int ch) { return btype_bits(defaultTable(), ch) & BT_UPPER; }
int char_islower(int ch) { return btype_bits(defaultTable(), ch) & BT_LOWER; }
int char_isalpha(int ch) { return btype_bits(defaultTable(), ch) & ALPHA; }
int char_isdigit(int ch) { return btype_bits(defaultTable(), ch) & BT_DIGIT; }
int char_isxdigit(int ch) { return btype_bits(defaultTable(), ch) & BT_XDIGIT; }
int char_isalnum(int ch) { return btype_bits(defaultTable(), ch) & (ALPHA | BT_DIGIT); }
int char_isspace(int ch) { return btype_bits(defaultTable(), ch) & BT_SPACE; }
int char_ispunct(int ch) { return btype_bits(defaultTable(), ch) & BT_PUNCT; }
int char_iscntrl(int ch) { return btype_bits(defaultTable(), ch) & BT_CNTRL; }
int char_isprint(int ch) { return btype_bits(defaultTable(), ch) & BT_PRINT; }
// Built without BT_PRINT, which would also let in the space and 0xA0.
int char_isgraph(int ch) { return btype_bits(defaultTable(), ch) & (ALPHA | BT_DIGIT | BT_PUNCT); }

// Despite the "w", values above 0xFF have no class in this group.
int pvk_iswupper(int ch) { return btype_bits(_BType_, ch) & BT_UPPER; }
int pvk_iswlower(int ch) { return btype_bits(_BType_, ch) & BT_LOWER; }
int pvk_iswalpha(int ch) { return btype_bits(_BType_, ch) & ALPHA; }
int pvk_iswdigit(int ch) { return btype_bits(_BType_, ch) & BT_DIGIT; }
int pvk_iswxdigit(int ch) { return btype_bits(_BType_, ch) & BT_XDIGIT; }
int pvk_iswalnum(int ch) { return btype_bits(_BType_, ch) & (ALPHA | BT_DIGIT); }
int pvk_iswspace(int ch) { return btype_bits(_BType_, ch) & BT_SPACE; }
int pvk_iswpunct(int ch) { return btype_bits(_BType_, ch) & BT_PUNCT; }
int pvk_iswcntrl(int ch) { return btype_bits(_BType_, ch) & BT_CNTRL; }
int pvk_iswprint(int ch) { return btype_bits(_BType_, ch) & BT_PRINT; }
int pvk_iswgraph(int ch) { return btype_bits(_BType_, ch) & (ALPHA | BT_DIGIT | BT_PUNCT); }

// Drops the high bits without looking for a similar letter: 0xE9 becomes 0x69, 'i'.
int pvk_towascii(int ch) { return ch & 0x7F; }

// Fixed ASCII folding: the result must not depend on the process locale.
int pvk_towlower(int ch) { return ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch; }
// 0xE9 comes back unchanged, so pvk_iswlower can still hold for a result of this function.
int pvk_towupper(int ch) { return ch >= 'a' && ch <= 'z' ? ch - ('a' - 'A') : ch; }
