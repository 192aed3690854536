/*
 * Checks conversions between text and numbers, rounding of reals to integers and the reading of
 * hex digits, mostly by running tables of inputs through the functions. The parsers report success
 * by their return value and hand the number back through a pointer, so accepted cases check both
 * and refused cases check the return value alone. The tests share no state and can run in any
 * order.
 */
#include "general/maths.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

namespace {

TEST(StrToInt, AcceptsStrictDecimalIntegers) {
    struct Case {
        const char* text;
        int value;
    } cases[] = {
        {" -42 ", -42},        {"2147483647", 2147483647}, {"-2147483648", INT_MIN},
        {"+7", 7},             {"0", 0},                   {"00012", 12},
        {"", 0},               {" \t\n ", 0},              {"\t-0\n", 0},
        {"214748364", 214748364}, {"-214748364", -214748364},
    };
    for (const Case& c : cases) {
        // Starting from -1 shows that blank text really stores 0 and does not leave the variable
        // as it was.
        int v = -1;
        EXPECT_TRUE(strtoint(c.text, &v)) << '"' << c.text << '"';
        EXPECT_EQ(v, c.value) << '"' << c.text << '"';
    }
    int v = -1;
    EXPECT_TRUE(strtoint(nullptr, &v));
    EXPECT_EQ(v, 0);
}

TEST(StrToInt, RefusesAnythingElse) {
    // The first two entries lie one past INT_MAX and INT_MIN, so a sum that wrapped around would
    // be noticed.
    const char* refused[] = {
        "2147483648", "-2147483649", "2147483650", "21474836470", "99999999999",
        "12a",        "1 2",         "+",          "-",           "abc",
        "1.5",        "- 5",         "+-1",        "0x10",        "1e3",
    };
    for (const char* text : refused) {
        int v;
        EXPECT_FALSE(strtoint(text, &v)) << '"' << text << '"';
    }
}

TEST(StrToReal, AcceptsTheCheckedShapeOnly) {
    struct Case {
        const char* text;
        double value;
    } accepted[] = {
        {" 1.5e3 ", 1500.0}, {" -.5 ", -0.5}, {"2.", 2.0},      {"1E-2", 0.01},
        {"+3", 3.0},         {"", 0.0},       {"   ", 0.0},     {"7e+2 ", 700.0},
        {"-0.25", -0.25},
    };
    for (const Case& c : accepted) {
        double v = -1;
        EXPECT_TRUE(strtoreal(c.text, &v)) << '"' << c.text << '"';
        EXPECT_DOUBLE_EQ(v, c.value) << '"' << c.text << '"';
    }
    double v = -1;
    EXPECT_TRUE(strtoreal(nullptr, &v));
    EXPECT_EQ(v, 0.0);

    const char* refused[] = {"1.5x", "1e3.5", ".", "-", "e5", "1e", "1e+", "1e 5",
                             "1..2", "nan", "inf", "0x1p3", "1.5 x", "1e99999999999"};
    for (const char* text : refused) {
        double r;
        EXPECT_FALSE(strtoreal(text, &r)) << '"' << text << '"';
    }
}

TEST(NumberTexts, AppendAndWrite) {
    std::string s = "n=";
    inttostr(s, -12);
    s += ' ';
    realtostr(s, 1.5);
    EXPECT_EQ(s, "n=-12 1.500000");
    std::string big;
    realtostr(big, -1e308);
    // 1e308 has 309 digits before the point: a sign, 309 digits, the point and 6 decimals make
    // 317.
    EXPECT_EQ(big.size(), 317u);

    // Twelve bytes are an exact fit: 11 characters of INT_MIN and the terminator.
    char ibuf[12];
    inttostr(ibuf, INT_MIN);
    EXPECT_STREQ(ibuf, "-2147483648");
    char rbuf[16];
    realtostr(rbuf, 2.25);
    EXPECT_STREQ(rbuf, "2.250000");
    char tiny[4];
    realtostr(tiny, 123456.0); // cut to the array, never past it
    EXPECT_STREQ(tiny, "123");
}

TEST(RealToInt, RoundsHalvesAwayFromZeroAndClamps) {
    struct Case {
        double x;
        int n;
    } cases[] = {
        {0.5, 1},   {-0.5, -1}, {-0.7, -1},      {1.49, 1},        {2.5, 3},
        {-2.5, -3}, {0.0, 0},   {1e20, INT_MAX}, {-1e20, INT_MIN}, {NAN, 0},
        {2147483646.6, INT_MAX}, {-2147483648.4, INT_MIN},
    };
    // Both functions must agree on each row. 2147483646.6 rounds up to exactly INT_MAX, while 1e20
    // has to be clamped and NAN gives 0.
    for (const Case& c : cases) {
        int a = 99, b = 99;
        realtoint(&a, c.x);
        realtointRoundtoNearest(&b, c.x);
        EXPECT_EQ(a, c.n) << c.x;
        EXPECT_EQ(b, c.n) << c.x;
    }
    // A null target must be accepted without a write.
    realtoint(nullptr, 1.0);
    realtointRoundtoNearest(nullptr, 1.0);
}

TEST(HexDigits, DigitValuesForEveryByte) {
    for (int c = -1; c < 256; ++c) {
        int expected = -1;
        if (c >= '0' && c <= '9')
            expected = c - '0';
        else if (c >= 'a' && c <= 'f')
            expected = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            expected = c - 'A' + 10;
        EXPECT_EQ(hexVal(c), expected) << c;
    }
    EXPECT_EQ(getHexChar('4', 'a'), 0x4A);
    EXPECT_EQ(getHexChar('F', 'f'), 0xFF);
    EXPECT_EQ(getHexChar('0', '0'), 0x00);
    // One bad digit makes the whole pair 0, which a caller cannot tell from a real "00".
    EXPECT_EQ(getHexChar('g', '0'), 0);
    EXPECT_EQ(getHexChar('0', 'G'), 0);
}

} // namespace
