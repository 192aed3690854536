// Strict conversions between texts and numbers.
//
// strtoint and strtoreal accept optional blanks, a sign and digits (and for
// reals a fraction and an integer exponent), nothing else; NULL or a blank
// text reads as 0. Nothing here allocates except the std::string appends;
// all functions are reentrant.
#ifndef VORDA_GENERAL_MATHS_H
#define VORDA_GENERAL_MATHS_H

#include <cstddef>
#include <string>

// True and the value when the text is a decimal int; overflow fails. *value
// is 0 before anything is read and meaningless after a failure.
bool strtoint(const char* text, int* value);
bool strtoreal(const char* text, double* value);

void inttostr(std::string& out, int n);        // appends "%d"
void realtostr(std::string& out, double x);    // appends "%f"
// Write into a character array, cut to its size.
void inttostr(char* buffer, size_t size, int n);
void realtostr(char* buffer, size_t size, double x);
template <size_t N>
void inttostr(char (&buffer)[N], int n) { inttostr(buffer, N, n); }
template <size_t N>
void realtostr(char (&buffer)[N], double x) { realtostr(buffer, N, x); }

// The nearest int, halves away from zero; values beyond the int range give
// its limit, NaN gives 0; a NULL output is ignored.
void realtoint(int* n, double x);
void realtointRoundtoNearest(int* n, double x);

// The value of a hexadecimal digit, -1 for any other byte.
int hexVal(int ch);
// high * 16 + low of two hexadecimal digits, 0 when either is none.
unsigned char getHexChar(int high, int low);

#endif
