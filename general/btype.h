// Character classes of 8-bit bytes, independent of the process locale.
//
// Two tables of 257 entries indexed by byte value + 1 (entry 0 stands for
// EOF): _BType_ (ISO 8859-1) and _BTypeCE_ (Windows-1250). _BTypeDefault_ is
// chosen on first use by setupBType from system_default_charset. The tables
// are constant; the choice is process-wide and unlocked (call from one
// thread). A value outside EOF and the byte range has no class; a negative
// char value is taken as its unsigned byte.
#ifndef VORDA_GENERAL_BTYPE_H
#define VORDA_GENERAL_BTYPE_H

#include <cstdint>

// Class bits of a table entry.
enum : unsigned char {
    BT_UPPER = 0x01,
    BT_LOWER = 0x02,
    BT_DIGIT = 0x04,
    BT_XDIGIT = 0x08,
    BT_SPACE = 0x10,
    BT_CNTRL = 0x20,
    BT_PUNCT = 0x40,
    BT_PRINT = 0x80
};

// The Central European character set number that selects _BTypeCE_.
const int BTYPE_CHARSET_CE = 238;

extern const unsigned char (&_BType_)[257];
extern const unsigned char (&_BTypeCE_)[257];
// NULL until setupBType (or the first char_is* call) chooses a table.
extern const unsigned char* _BTypeDefault_;
extern int system_default_charset;

void setupBType();
// The class bits of ch in table (ch: EOF, a byte, or a negative char value).
unsigned char btype_bits(const unsigned char* table, int ch);

int char_isupper(int ch);
int char_islower(int ch);
int char_isalpha(int ch);
int char_isdigit(int ch);
int char_isxdigit(int ch);
int char_isalnum(int ch);
int char_isspace(int ch);
int char_ispunct(int ch);
int char_iscntrl(int ch);
int char_isprint(int ch);
int char_isgraph(int ch);

// The same classes, always from _BType_.
int pvk_iswupper(int ch);
int pvk_iswlower(int ch);
int pvk_iswalpha(int ch);
int pvk_iswdigit(int ch);
int pvk_iswxdigit(int ch);
int pvk_iswalnum(int ch);
int pvk_iswspace(int ch);
int pvk_iswpunct(int ch);
int pvk_iswcntrl(int ch);
int pvk_iswprint(int ch);
int pvk_iswgraph(int ch);

int pvk_towascii(int ch);                      // ch & 0x7F
// Case of ASCII letters only; every other value is returned unchanged.
int pvk_towlower(int ch);
int pvk_towupper(int ch);

#endif
