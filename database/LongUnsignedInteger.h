// LongUnsignedInteger: an unsigned 64-bit value held as two 32-bit words,
// with modular arithmetic and a lower-case base-16 text form ("%.8x" of the
// low word, preceded by "%x" of the high word when that is not zero).
// A plain value class; any thread may use its own values.
#ifndef VORDA_DATABASE_LONGUNSIGNEDINTEGER_H
#define VORDA_DATABASE_LONGUNSIGNEDINTEGER_H

#include <cstdint>
#include <string>

class LongUnsignedInteger {
public:
    // The longest base-16 text setBase16 accepts.
    static unsigned maximumBase16Length;

    LongUnsignedInteger();
    explicit LongUnsignedInteger(uint32_t low);
    LongUnsignedInteger(uint32_t high, uint32_t low);
    // 0, then setBase16(text) when the text is not empty.
    explicit LongUnsignedInteger(const std::string& text);
    virtual ~LongUnsignedInteger();

    LongUnsignedInteger& operator+=(const LongUnsignedInteger& other);
    LongUnsignedInteger& operator-=(const LongUnsignedInteger& other);
    LongUnsignedInteger& operator++();
    LongUnsignedInteger operator++(int);
    // Logical right shift; 64 or more gives 0.
    LongUnsignedInteger& operator>>=(unsigned n);

    bool operator==(const LongUnsignedInteger& other) const;
    bool operator!=(const LongUnsignedInteger& other) const;
    bool operator<(const LongUnsignedInteger& other) const;
    bool operator>(const LongUnsignedInteger& other) const;
    bool operator<=(const LongUnsignedInteger& other) const;
    bool operator>=(const LongUnsignedInteger& other) const;

    uint32_t MSInteger() const { return msWord; }
    uint32_t LSInteger() const { return lsWord; }

    std::string getBase16() const;
    // True on success; a failure is reported through the assertion report
    // and leaves the value unchanged.
    bool setBase16(const std::string& text);

private:
    uint32_t msWord;
    uint32_t lsWord;
};

LongUnsignedInteger operator+(const LongUnsignedInteger& a, const LongUnsignedInteger& b);
LongUnsignedInteger operator-(const LongUnsignedInteger& a, const LongUnsignedInteger& b);

#endif
