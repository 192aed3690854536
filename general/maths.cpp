/*
 * Parses decimal text by hand, accepting or rejecting it as a whole, and turns numbers back into
 * text, ints or bytes. Both parsers skip leading blanks and share readInt, which handles the whole
 * number for strtoint and only the exponent for strtoreal, so overflow and trailing blanks are
 * treated alike in both. strtoreal checks the syntax itself and leaves the value to strtod. No
 * state is kept between calls.
 */
#include "general/maths.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

bool isBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

const char* skipBlanks(const char* p) {
    while (isBlank(*p))
        ++p;
    return p;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Optional sign and at least one digit, ending at the end of the text or at
// blanks only. The shared core of strtoint and of a real's exponent.
bool readInt(const char* p, int* value) {
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    if (!isDigit(*p))
        return false;
    const unsigned limit = negative ? 2147483648u : 2147483647u;
    unsigned v = 0;
    for (; isDigit(*p); ++p) {
        unsigned digit = unsigned(*p - '0');
        // The first test keeps v * 10 from wrapping. With v = 214748364, a next digit 7 gives
        // 2147483647 and passes; an 8 passes only for a negative number.
        if (v > 214748364u || v * 10 + digit > limit)
            return false;
        v = v * 10 + digit;
    }
    if (*skipBlanks(p))
        return false;
    // Two's complement: -2147483648 is representable, its magnitude is not.
    *value = negative ? int(0u - v) : int(v);
    return true;
}

} // namespace

bool strtoint(const char* text, int* value) {
    *value = 0;
    if (!text)
        return true;
    const char* p = skipBlanks(text);
    if (!*p)
        return true;
    return readInt(p, value);
}

bool strtoreal(const char* text, double* value) {
    *value = 0.0;
    if (!text)
        return true;
    const char* p = skipBlanks(text);
    if (!*p)
        return true;
    if (*p == '+' || *p == '-')
        ++p;
    int digits = 0;
    for (; isDigit(*p); ++p)
        ++digits;
    if (*p == '.')
        for (++p; isDigit(*p); ++p)
            ++digits;
    // A lone sign or point is no number.
    if (digits == 0)
        return false;
    if (*p == 'E' || *p == 'e') {
        int exponent;
        // The exponent's value is discarded. The call rejects "1e" and "1e5x" and also checks the
        // blanks after the exponent.
        if (!readInt(p + 1, &exponent))
            return false;
    } else if (*skipBlanks(p)) {
        return false;
    }
    *value = strtod(text, nullptr);
    return true;
}

void inttostr(std::string& out, int n) {
    char text[16];
    int len = snprintf(text, sizeof text, "%d", n);
    out.append(text, size_t(len));
}

void realtostr(std::string& out, double x) {
    char text[330]; // the longest "%f" of a double is 317 characters
    int len = snprintf(text, sizeof text, "%f", x);
    // snprintf returns the length it wanted, so the append is capped at what the array holds.
    out.append(text, size_t(len) < sizeof text ? size_t(len) : sizeof text - 1);
}

void inttostr(char* buffer, size_t size, int n) {
    if (size)
        snprintf(buffer, size, "%d", n);
}

void realtostr(char* buffer, size_t size, double x) {
    if (size)
        snprintf(buffer, size, "%f", x);
}

void realtoint(int* n, double x) {
    if (!n)
        return;
    double r = std::round(x); // halves away from zero
    // NaN has to be caught first: it fails both range tests below and would reach the int cast,
    // which is undefined for it.
    if (std::isnan(r))
        *n = 0;
    else if (r >= double(INT_MAX))
        *n = INT_MAX;
    else if (r <= double(INT_MIN))
        *n = INT_MIN;
    else
        *n = int(r);
}

void realtointRoundtoNearest(int* n, double x) {
    realtoint(n, x);
}

int hexVal(int ch) {
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    return -1;
}

unsigned char getHexChar(int high, int low) {
    int h = hexVal(high), l = hexVal(low);
    if (h < 0 || l < 0)
        return 0;
    // '4' and 'F' give 4 * 16 + 15 = 79.
    return static_cast<unsigned char>(h * 16 + l);
}
