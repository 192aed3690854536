/*
 * Parses, stores and orders four-part versions. Constructor and validString share one parser with
 * setString, which commits numbers and text only after the whole text has passed. The six
 * operators all rest on compare, so they cannot disagree with one another.
 */
#include "general/ProductVersionID.h"

#include <cstdio>

#include "general/maths.h"

namespace {

bool isBlank(const std::string& s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// The validity rule of setString; fills numbers[0..3] when valid.
bool parse(const std::string& text, int numbers[4]) {
  int count = 0;
  size_t from = 0;
  for (;;) {
    if (count == 4) return false;  // a '.' after the fourth number
    size_t dot = text.find('.', from);
    std::string part = text.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
    // Refuses empty parts, as in "1..2" or "1.2.", before any conversion is tried.
    if (isBlank(part) || !strtoint(part.c_str(), &numbers[count])) return false;
    ++count;
    if (dot == std::string::npos) break;
    from = dot + 1;
  }
  // "7" alone is refused, while "7.1" becomes 7, 1, 0, 0.
  if (count < 2) return false;
  for (int i = count; i < 4; ++i) numbers[i] = 0;
  return true;
}

}  // namespace

ProductVersionID::ProductVersionID()
    : valid_(false), major_(0), minor_(0), release_(0), patch_(0) {}

ProductVersionID::ProductVersionID(int major, int minor, int release, int patch)
    : valid_(true), major_(major), minor_(minor), release_(release), patch_(patch) {
  // Four ints of up to 11 characters, three dots and the ending zero need 48 bytes.
  char text[64];
  snprintf(text, sizeof text, "%d.%d.%d.%d", major, minor, release, patch);
  text_ = text;
}

// Delegating first zeroes the numbers, which stay 0 if the text is refused.
ProductVersionID::ProductVersionID(const std::string& text) : ProductVersionID() {
  setString(text);
}

bool ProductVersionID::setString(std::string text) {
  int numbers[4];
  if (!parse(text, numbers)) {
    // The numbers of an earlier valid text stay too, and compare still uses them.
    valid_ = false;
    return false;
  }
  major_ = numbers[0];
  minor_ = numbers[1];
  release_ = numbers[2];
  patch_ = numbers[3];
  text_ = std::move(text);
  valid_ = true;
  return true;
}

bool ProductVersionID::validString(std::string text) {
  int numbers[4];
  return parse(text, numbers);
}

int ProductVersionID::compare(const ProductVersionID& other) const {
  const int a[4] = {major_, minor_, release_, patch_};
  const int b[4] = {other.major_, other.minor_, other.release_, other.patch_};
  // The first difference decides: 1.10 is above 1.9 because 10 > 9, though the texts sort the
  // other way.
  for (int i = 0; i < 4; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

bool ProductVersionID::operator<(const ProductVersionID& o) const { return compare(o) < 0; }
bool ProductVersionID::operator>(const ProductVersionID& o) const { return compare(o) > 0; }
bool ProductVersionID::operator<=(const ProductVersionID& o) const { return compare(o) <= 0; }
bool ProductVersionID::operator>=(const ProductVersionID& o) const { return compare(o) >= 0; }
bool ProductVersionID::operator==(const ProductVersionID& o) const { return compare(o) == 0; }
bool ProductVersionID::operator!=(const ProductVersionID& o) const { return compare(o) != 0; }
