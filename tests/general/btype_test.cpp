/*
 * Checks two tables of character classes, one for Latin-1 and one for Central European text, and
 * the functions that classify or convert single characters. A table has one slot for EOF in front
 * of the 256 byte slots, so character c is found at index c + 1. The char_ functions go through a
 * default table chosen from system_default_charset, which is global state: a test that changes it
 * has to put it back and call setupBType again.
 */
#include "general/btype.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// The whole set of bits is compared, so a surplus class fails as well as a missing one. 'A' for
// example must be upper case, hexadecimal digit and printable, and nothing else.
TEST(CharacterClasses, Latin1Examples) {
    struct Case {
        int ch;
        unsigned char bits;
    } cases[] = {
        {0xE9, BT_LOWER | BT_PRINT}, {0xA0, BT_PRINT},  {0xD7, BT_PUNCT | BT_PRINT},
        {0xC9, BT_UPPER | BT_PRINT}, {0xDF, BT_LOWER | BT_PRINT}, {0xFF, BT_LOWER | BT_PRINT},
        {'A', BT_UPPER | BT_XDIGIT | BT_PRINT}, {'g', BT_LOWER | BT_PRINT},
        {'7', BT_DIGIT | BT_XDIGIT | BT_PRINT}, {' ', BT_SPACE | BT_PRINT},
        {'\t', BT_SPACE | BT_CNTRL}, {0x7F, BT_CNTRL}, {'~', BT_PUNCT | BT_PRINT},
        {0x85, 0}, {EOF, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(btype_bits(_BType_, c.ch), c.bits) << std::hex << c.ch;
    // Slot 0 belongs to EOF and has no class; with the 256 byte values this makes 257 slots.
    EXPECT_EQ(_BType_[0], 0);
    EXPECT_EQ(sizeof(_BType_), 257u);
}

// The same byte can differ between the tables: 0xFF is a lower-case letter in Latin-1 but
// punctuation here.
TEST(CharacterClasses, CentralEuropeanExamples) {
    struct Case {
        int ch;
        unsigned char bits;
    } cases[] = {
        {0x8A, BT_UPPER | BT_PRINT}, {0x9A, BT_LOWER | BT_PRINT}, {0xA3, BT_UPPER | BT_PRINT},
        {0xB9, BT_LOWER | BT_PRINT}, {0xFF, BT_PUNCT | BT_PRINT}, {0x81, 0},
        {0x98, 0},                   {0xA0, BT_PRINT},            {'a', BT_LOWER | BT_XDIGIT | BT_PRINT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(btype_bits(_BTypeCE_, c.ch), c.bits) << std::hex << c.ch;
}

TEST(CharacterClasses, InvariantsOfBothTables) {
    for (const unsigned char* t : {_BType_, _BTypeCE_}) {
        for (int c = 0; c < 256; ++c) {
            unsigned char b = t[c + 1];
            SCOPED_TRACE(c);
            EXPECT_FALSE((b & BT_UPPER) && (b & BT_LOWER));
            if (b & (BT_UPPER | BT_LOWER | BT_DIGIT | BT_PUNCT)) {
                EXPECT_TRUE(b & BT_PRINT);
            }
            // These three checks work in both directions, so no byte above 0x7F may count as
            // digit, control character or space in either table. That is why 0xA0 is printable but
            // not a space.
            EXPECT_EQ(bool(b & BT_DIGIT), c >= '0' && c <= '9');
            EXPECT_EQ(bool(b & BT_CNTRL), c < 0x20 || c == 0x7F);
            EXPECT_EQ(bool(b & BT_SPACE), (c >= 0x09 && c <= 0x0D) || c == 0x20);
        }
    }
}

TEST(CharacterClasses, ValuesOutsideTheTableHaveNoClass) {
    EXPECT_EQ(btype_bits(_BType_, 256), 0);
    EXPECT_EQ(btype_bits(_BType_, 100000), 0);
    // -129 lies just below the smallest signed char. The negative values from -128 to -2 can be
    // high bytes held in a plain char: 0xE9 arrives as -23 and must find the slot of 233.
    EXPECT_EQ(btype_bits(_BType_, -129), 0);
    // A plain char holding a high byte is the same byte.
    EXPECT_EQ(btype_bits(_BType_, static_cast<signed char>(0xE9)), btype_bits(_BType_, 0xE9));
    EXPECT_EQ(pvk_iswalpha(0x4E00), 0);
}

TEST(CharacterClasses, DefaultTableFollowsTheCharset) {
    const int saved = system_default_charset;
    system_default_charset = 0;
    // With no table set, the next char_ call has to choose one itself.
    _BTypeDefault_ = nullptr;
    EXPECT_FALSE(char_isupper(0x8A)); // chosen on first use: Latin-1
    EXPECT_EQ(_BTypeDefault_, _BType_);
    system_default_charset = BTYPE_CHARSET_CE;
    setupBType();
    EXPECT_TRUE(char_isupper(0x8A));
    EXPECT_TRUE(char_ispunct(0xFF));
    EXPECT_FALSE(pvk_iswupper(0x8A)); // always Latin-1
    // The charset is restored before setupBType runs; in the other order the Central European
    // table would stay in use for the tests that follow.
    system_default_charset = saved;
    setupBType();
}

TEST(CharacterClasses, ClassFunctions) {
    setupBType();
    EXPECT_TRUE(char_isalpha('x') && char_isalnum('5') && char_isgraph('!'));
    EXPECT_FALSE(char_isgraph(' ') || char_isalnum('-') || char_isprint('\n'));
    EXPECT_TRUE(char_isxdigit('F') && !char_isxdigit('G'));
    EXPECT_TRUE(char_isspace('\r') && char_iscntrl('\r') && char_isdigit('0'));
    EXPECT_TRUE(char_islower(0xE9) && char_isprint(0xA0));
    EXPECT_TRUE(pvk_iswlower(0xE9) && pvk_iswprint(0xE9) && !pvk_iswpunct(0xE9));
    EXPECT_TRUE(pvk_iswpunct(0xD7) && pvk_iswspace(' ') && pvk_iswcntrl(0));
    EXPECT_TRUE(pvk_iswdigit('9') && pvk_iswxdigit('a') && pvk_iswalnum(0xC0));
    EXPECT_TRUE(pvk_iswgraph('#') && !pvk_iswgraph(0xA0));
}

TEST(CharacterClasses, CaseFunctionsChangeOnlyAsciiLetters) {
    for (int c = 0; c < 256; ++c) {
        // Upper and lower case are 32 apart in ASCII. Accented letters stay unchanged even though
        // the table gives them a case: 0xC9 is not turned into 0xE9.
        int lower = (c >= 'A' && c <= 'Z') ? c + 32 : c;
        int upper = (c >= 'a' && c <= 'z') ? c - 32 : c;
        EXPECT_EQ(pvk_towlower(c), lower) << c;
        EXPECT_EQ(pvk_towupper(c), upper) << c;
    }
    // The result equals the character without its top bit, 0xE9 - 0x80 = 0x69, so an accented
    // letter becomes an unrelated ASCII one.
    EXPECT_EQ(pvk_towascii(0xE9), 0x69);
    EXPECT_EQ(pvk_towascii('A'), 'A');
}

} // namespace
