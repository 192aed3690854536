// ProductVersionID: a four-part product version "major.minor.release.patch".
// A plain value type: parses and validates version texts and orders versions
// by their four numbers (validity and text are ignored when comparing).
// Any thread may use its own values.
#ifndef VORDA_GENERAL_PRODUCTVERSIONID_H
#define VORDA_GENERAL_PRODUCTVERSIONID_H

#include <string>

class ProductVersionID {
 public:
  ProductVersionID();  // empty: invalid, all numbers 0, empty text
  ProductVersionID(int major, int minor, int release, int patch);
  explicit ProductVersionID(const std::string& text);

  // 2 to 4 dot-separated whole numbers (blanks around each allowed); missing
  // numbers are 0 and the text is kept as given. An invalid text leaves the
  // stored text unchanged and makes the value invalid.
  bool setString(std::string text);
  static bool validString(std::string text);

  const std::string& getString() const { return text_; }
  int getMajor() const { return major_; }
  int getMinor() const { return minor_; }
  int getRelease() const { return release_; }
  int getPatch() const { return patch_; }
  bool isValid() const { return valid_; }

  bool operator<(const ProductVersionID& other) const;
  bool operator>(const ProductVersionID& other) const;
  bool operator<=(const ProductVersionID& other) const;
  bool operator>=(const ProductVersionID& other) const;
  bool operator==(const ProductVersionID& other) const;
  bool operator!=(const ProductVersionID& other) const;

 private:
  int compare(const ProductVersionID& other) const;

  bool valid_;
  int major_;
  int minor_;
  int release_;
  int patch_;
  std::string text_;
};

#endif
