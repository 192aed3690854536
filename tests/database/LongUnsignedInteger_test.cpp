// LongUnsignedInteger: base-16 text both ways, carries and borrows between
// the words, shifts and ordering.
#include "database/LongUnsignedInteger.h"

#include <gtest/gtest.h>

namespace {

// Checks an unsigned number of 64 bits built from two 32-bit words, the high word first in the
// constructor. The tests convert it to text and back, then calculate, shift and compare across the
// boundary between the words. kMax has all bits of a word set, so adding 1 to it forces a carry.
const uint32_t kMax = 0xFFFFFFFFu;

TEST(LongUnsignedIntegerText, Base16Form) {
    // At least eight digits are written, and below a nonzero high word the low word is padded to
    // eight: 0xabc and 0x12 give abc00000012, not abc12.
    struct Case {
        uint32_t high, low;
        const char* text;
    } cases[] = {
        {0, 0, "00000000"},          {0, 1, "00000001"},          {0, kMax, "ffffffff"},
        {1, 0, "100000000"},         {0xabc, 0x12, "abc00000012"}, {kMax, kMax, "ffffffffffffffff"},
        {0x10000000, 0, "1000000000000000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, LongUnsignedInteger(c.high, c.low).getBase16()) << c.text;
        LongUnsignedInteger back(c.text);
        EXPECT_EQ(c.high, back.MSInteger()) << c.text;
        EXPECT_EQ(c.low, back.LSInteger()) << c.text;
    }
}

TEST(LongUnsignedIntegerText, RejectedTextsLeaveTheValue) {
    // The last two texts have one good half each, so both halves must be checked before either is
    // stored, or the value would no longer be (7, 9). The second text has 17 digits, one more than
    // 64 bits can take.
    const char* rejected[] = {"", "12345678901234567", "zz", "12345678zzzzzzzz", "zzzzzzzz12345678"};
    for (const char* text : rejected) {
        LongUnsignedInteger value(7, 9);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(value.setBase16(text)) << text;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, log.find("Invalid hexString passed to LongUnsignedInteger::set()"));
        EXPECT_EQ(LongUnsignedInteger(7, 9), value) << text;
    }
    LongUnsignedInteger value;
    EXPECT_TRUE(value.setBase16("0A"));  // leading zeros and upper case are taken
    EXPECT_EQ(LongUnsignedInteger(10u), value);
}

TEST(LongUnsignedIntegerArithmetic, CarryBorrowAndWrap) {
    // Results wrap at 64 bits without an error: 0 minus 1 sets all bits, and adding 1 to that
    // returns to 0.
    EXPECT_EQ(LongUnsignedInteger(kMax, kMax), LongUnsignedInteger() - LongUnsignedInteger(1u));
    EXPECT_EQ(LongUnsignedInteger(), LongUnsignedInteger(kMax, kMax) + LongUnsignedInteger(1u));
    EXPECT_EQ(LongUnsignedInteger(1, 0), LongUnsignedInteger(kMax) + LongUnsignedInteger(1u));
    EXPECT_EQ(LongUnsignedInteger(0, kMax), LongUnsignedInteger(1, 0) - LongUnsignedInteger(1u));
    EXPECT_EQ(LongUnsignedInteger(3, 5), LongUnsignedInteger(1, 2) + LongUnsignedInteger(2, 3));

    LongUnsignedInteger v(kMax);
    LongUnsignedInteger old = v++;
    EXPECT_EQ(LongUnsignedInteger(kMax), old);
    EXPECT_EQ("100000000", v.getBase16());
    EXPECT_EQ("100000001", (++v).getBase16());
}

TEST(LongUnsignedIntegerArithmetic, RightShift) {
    // Shifting (1, 0) by 1 moves the lowest bit of the high word to the top of the low word. C++
    // leaves a shift of a 32-bit word by 32 or more undefined, so counts such as 32, 64 and 100
    // cannot simply be passed on to the words.
    struct Case {
        LongUnsignedInteger value;
        unsigned n;
        LongUnsignedInteger result;
    } cases[] = {
        {LongUnsignedInteger(1, 0), 1, LongUnsignedInteger(0x80000000u)},
        {LongUnsignedInteger(kMax, kMax), 64, LongUnsignedInteger()},
        {LongUnsignedInteger(kMax, kMax), 100, LongUnsignedInteger()},
        {LongUnsignedInteger(5, 6), 0, LongUnsignedInteger(5, 6)},
        {LongUnsignedInteger(kMax, 0), 32, LongUnsignedInteger(kMax)},
        {LongUnsignedInteger(0x80000000u, 0), 63, LongUnsignedInteger(1u)},
    };
    for (Case& c : cases) {
        c.value >>= c.n;
        EXPECT_EQ(c.result, c.value) << c.n;
    }
}

TEST(LongUnsignedIntegerOrder, HighWordDecidesFirst) {
    // The smaller number has the largest low word and the larger one the smallest, so comparing
    // low words first would reverse the order.
    LongUnsignedInteger small(0, kMax), large(1, 0);
    EXPECT_TRUE(small < large);
    EXPECT_TRUE(large > small);
    EXPECT_TRUE(small <= large && small <= small);
    EXPECT_TRUE(large >= small && large >= large);
    EXPECT_TRUE(small != large);
    EXPECT_FALSE(large < small);
}

}  // namespace
