// LongUnsignedInteger: two-word arithmetic and the base-16 text form.
#include "database/LongUnsignedInteger.h"

#include <cstdio>

#include "general/debug.h"

unsigned LongUnsignedInteger::maximumBase16Length = 16;

LongUnsignedInteger::LongUnsignedInteger() : msWord(0), lsWord(0) {}
LongUnsignedInteger::LongUnsignedInteger(uint32_t low) : msWord(0), lsWord(low) {}
LongUnsignedInteger::LongUnsignedInteger(uint32_t high, uint32_t low) : msWord(high), lsWord(low) {}

LongUnsignedInteger::LongUnsignedInteger(const std::string& text) : msWord(0), lsWord(0) {
    // Empty text is skipped because setBase16 would report it as a failure. Other unusable text is
    // reported there, and the value stays 0.
    if (!text.empty())
        setBase16(text);
}

LongUnsignedInteger::~LongUnsignedInteger() {}

LongUnsignedInteger& LongUnsignedInteger::operator+=(const LongUnsignedInteger& other) {
    // An unsigned sum that wraps ends up below either operand, so low < lsWord is the carry:
    // 0xffffffff + 1 gives low 0 and adds 1 to the high word. lsWord is stored last because that
    // test needs its old value.
    uint32_t low = lsWord + other.lsWord;
    msWord += other.msWord + (low < lsWord ? 1u : 0u);
    lsWord = low;
    return *this;
}

LongUnsignedInteger& LongUnsignedInteger::operator-=(const LongUnsignedInteger& other) {
    // The borrow must be taken before lsWord changes. High 1, low 0 minus 1 borrows 1 and leaves
    // high 0, low 0xffffffff. Subtracting a larger value wraps modulo 2^64.
    uint32_t borrow = lsWord < other.lsWord ? 1u : 0u;
    lsWord -= other.lsWord;
    msWord -= other.msWord + borrow;
    return *this;
}

LongUnsignedInteger& LongUnsignedInteger::operator++() { return *this += LongUnsignedInteger(1u); }

LongUnsignedInteger LongUnsignedInteger::operator++(int) {
    LongUnsignedInteger old(*this);
    ++*this;
    return old;
}

LongUnsignedInteger& LongUnsignedInteger::operator>>=(unsigned n) {
    if (n >= 64) {
        msWord = lsWord = 0;
        return *this;
    }
    // Each pass carries the lowest bit of the high word into the top of the low word, so the low
    // word must go first. High 1, low 0 shifted by 1 gives high 0, low 0x80000000.
    for (unsigned i = 0; i < n; ++i) {
        lsWord = (lsWord >> 1) | ((msWord & 1u) << 31);
        msWord >>= 1;
    }
    return *this;
}

bool LongUnsignedInteger::operator==(const LongUnsignedInteger& o) const {
    return msWord == o.msWord && lsWord == o.lsWord;
}
bool LongUnsignedInteger::operator!=(const LongUnsignedInteger& o) const { return !(*this == o); }
bool LongUnsignedInteger::operator<(const LongUnsignedInteger& o) const {
    return msWord != o.msWord ? msWord < o.msWord : lsWord < o.lsWord;
}
// The remaining orderings are all derived from operator<, so they cannot disagree with it.
bool LongUnsignedInteger::operator>(const LongUnsignedInteger& o) const { return o < *this; }
bool LongUnsignedInteger::operator<=(const LongUnsignedInteger& o) const { return !(o < *this); }
bool LongUnsignedInteger::operator>=(const LongUnsignedInteger& o) const { return !(*this < o); }

LongUnsignedInteger operator+(const LongUnsignedInteger& a, const LongUnsignedInteger& b) {
    LongUnsignedInteger sum(a);
    return sum += b;
}

LongUnsignedInteger operator-(const LongUnsignedInteger& a, const LongUnsignedInteger& b) {
    LongUnsignedInteger difference(a);
    return difference -= b;
}

std::string LongUnsignedInteger::getBase16() const {
    // The low word is padded to eight digits so that setBase16 can split the text again: high 1,
    // low 2 gives "100000002", and plain 1 gives "00000001". The longest text is 16 digits and a
    // terminator.
    char text[24];
    if (msWord == 0)
        snprintf(text, sizeof text, "%.8x", lsWord);
    else
        snprintf(text, sizeof text, "%x%.8x", msWord, lsWord);
    return text;
}

bool LongUnsignedInteger::setBase16(const std::string& text) {
    // Both words are converted before either is stored, so a failure leaves
    // the value as it was.
    unsigned high = 0, low = 0;
    bool ok = !text.empty() && text.size() <= maximumBase16Length;
    if (ok && text.size() <= 8) {
        ok = sscanf(text.c_str(), "%x", &low) == 1;
    } else if (ok) {
        // The last eight digits are the low word and whatever precedes them is the high word:
        // "100000002" splits after one digit into 1 and 2.
        size_t split = text.size() - 8;
        ok = sscanf(text.substr(0, split).c_str(), "%x", &high) == 1 &&
             sscanf(text.substr(split).c_str(), "%x", &low) == 1;
    }
    if (!ok) {
        pvk_assert_fn("Invalid hexString passed to LongUnsignedInteger::set()", __FILE__, __LINE__);
        return false;
    }
    msWord = high;
    lsWord = low;
    return true;
}
