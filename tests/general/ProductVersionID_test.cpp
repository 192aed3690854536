/*
 * Checks how ProductVersionID turns dotted text into four numbers, keeps that text and orders
 * values. The parse tests send a table of texts through both the static check and the constructor,
 * then cover a failed setString and the four-number constructor. The order tests run pairs through
 * all six comparison operators and show that these go by the numbers, even for values that are not
 * valid. Each test builds its own values, so none depends on another.
 */
#include "general/ProductVersionID.h"

#include <gtest/gtest.h>

namespace {

TEST(ProductVersionIDParse, ValidAndInvalidTexts) {
  const struct {
    const char* text;
    bool valid;
    // Parts that the text leaves out are expected as 0, so "2.5" gives 2, 5, 0, 0. In the invalid
    // rows the zeros are fillers: the loop moves on before it compares numbers.
    int major, minor, release, patch;
  } cases[] = {
      {"2.5", true, 2, 5, 0, 0},
      {"4.2.1.7", true, 4, 2, 1, 7},
      {"10.6.3", true, 10, 6, 3, 0},
      {" 2 . 5 ", true, 2, 5, 0, 0},
      {"-1.+3", true, -1, 3, 0, 0},
      {"0.0.0.0", true, 0, 0, 0, 0},
      {"2147483647.1", true, 2147483647, 1, 0, 0},
      {"2.5.1.3.2", false, 0, 0, 0, 0},
      {"2.5.1.3.", false, 0, 0, 0, 0},
      {"2", false, 0, 0, 0, 0},
      {"2.", false, 0, 0, 0, 0},
      {".5", false, 0, 0, 0, 0},
      {"2..5", false, 0, 0, 0, 0},
      {"2. .5", false, 0, 0, 0, 0},
      {"2.x", false, 0, 0, 0, 0},
      {"2.5a", false, 0, 0, 0, 0},
      {"2.1e3", false, 0, 0, 0, 0},
      {"2147483648.1", false, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0},
      {"   ", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProductVersionID::validString(c.text), c.valid) << c.text;
    ProductVersionID v(c.text);
    EXPECT_EQ(v.isValid(), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_EQ(v.getString(), "") << c.text;  // an invalid text is not kept
      continue;
    }
    EXPECT_EQ(v.getString(), c.text) << "kept as given";
    EXPECT_EQ(v.getMajor(), c.major) << c.text;
    EXPECT_EQ(v.getMinor(), c.minor) << c.text;
    EXPECT_EQ(v.getRelease(), c.release) << c.text;
    EXPECT_EQ(v.getPatch(), c.patch) << c.text;
  }
}

TEST(ProductVersionIDParse, InvalidTextKeepsStoredText) {
  ProductVersionID v("9.2");
  // A failed setString clears the valid state but leaves the earlier text in place, so getString
  // alone cannot tell whether the last text was accepted.
  EXPECT_FALSE(v.setString("9.x"));
  EXPECT_FALSE(v.isValid());
  EXPECT_EQ(v.getString(), "9.2");
  EXPECT_TRUE(v.setString("9.3.1"));
  EXPECT_TRUE(v.isValid());
  EXPECT_EQ(v.getString(), "9.3.1");
}

TEST(ProductVersionIDParse, NumbersAndEmptyValue) {
  ProductVersionID n(9, 6, 1, 4);
  EXPECT_TRUE(n.isValid());
  EXPECT_EQ(n.getString(), "9.6.1.4");
  ProductVersionID empty;
  EXPECT_FALSE(empty.isValid());
  EXPECT_EQ(empty.getString(), "");
  EXPECT_EQ(empty.getMajor() + empty.getMinor() + empty.getRelease() + empty.getPatch(), 0);
}

TEST(ProductVersionIDOrder, ComparesTheFourNumbers) {
  const struct {
    const char* a;
    const char* b;
    int order;  // -1 a < b, 0 equal, 1 a > b
  } cases[] = {
      {"2.5.0.0", "2.5", 0},     {"3.10", "3.9", 1},       {"3.9", "3.10", -1},
      {"1.2.3.4", "1.2.3.5", -1}, {"1.2.4", "1.2.3.9", 1}, {"2.0", "1.99.99.99", 1},
      {" 2 . 5", "2.5.0", 0},    {"10.6", "10.6.0.1", -1},
  };
  for (const auto& c : cases) {
    ProductVersionID a(c.a), b(c.b);
    ASSERT_TRUE(a.isValid() && b.isValid()) << c.a << " " << c.b;
    // All six operators are checked against the one expected sign, so they cannot disagree with
    // each other. For "3.10" and "3.9" the sign is 1, because 10 > 9 as numbers although "3.10"
    // sorts first as text.
    EXPECT_EQ(a < b, c.order < 0) << c.a << " < " << c.b;
    EXPECT_EQ(a > b, c.order > 0) << c.a << " > " << c.b;
    EXPECT_EQ(a == b, c.order == 0) << c.a << " == " << c.b;
    EXPECT_EQ(a != b, c.order != 0) << c.a << " != " << c.b;
    EXPECT_EQ(a <= b, c.order <= 0) << c.a << " <= " << c.b;
    EXPECT_EQ(a >= b, c.order >= 0) << c.a << " >= " << c.b;
  }
}

TEST(ProductVersionIDOrder, InvalidValuesCompareByTheirNumbers) {
  ProductVersionID empty;
  ProductVersionID zero(0, 0, 0, 0);
  EXPECT_TRUE(empty == zero);
  EXPECT_TRUE(empty < ProductVersionID("0.1"));
  ProductVersionID broken("5.1");
  // The failed call leaves 5, 1, 0, 0 in place, and equality ignores that the value is now
  // invalid.
  broken.setString("nonsense");
  EXPECT_TRUE(broken == ProductVersionID(5, 1, 0, 0));
}

}  // namespace
