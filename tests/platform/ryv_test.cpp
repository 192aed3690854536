/*
 * Checks the RYV cryptography layer against published Blowfish results and against its own rules
 * for names, status, settings and random bytes. For each fixture test a context is opened on the
 * module path and attached, and the calls under test receive that context. The context remembers
 * how the latest call went; status() fetches this and saves the message that text() returns, so
 * status() has to run first. Two plain tests at the end cover a bad buffer and a bad module path
 * without the fixture.
 */
#include "platform/ryv/ryv.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<unsigned char> unhex(const std::string& hex) {
  std::vector<unsigned char> out;
  // Two digits make one byte, and a single digit left at the end is dropped. Writing i + 1 on the
  // left avoids size() - 1, which would wrap around for an empty string.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(const unsigned char* p, int n) {
  // Upper-case digits, because the results are compared as text with the upper-case vectors.
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

class RyvTest : public testing::Test {
 protected:
  void SetUp() override {
    char path[1024];
    ASSERT_GT(qvtryvs_path(path, sizeof path), 0);
    ctx = RYV_Init(path);
    ASSERT_NE(ctx, nullptr);
    // A context that isn't null doesn't prove success: RYV_Init also returns one when the modules
    // can't be loaded, so the status has to be asked.
    ASSERT_EQ(status(), RYV_OK) << text();
    ASSERT_EQ(RYV_Attach(ctx), RYV_ATTACH_OK);
  }
  void TearDown() override { RYV_Cleanup(ctx); }

  int status() {
    int code = -1, minor = 0;
    const char* t = nullptr;
    RYV_GetStatus(ctx, &code, &minor, &t);
    // Copied, so that the text doesn't depend on what later calls do to the context; a null text
    // becomes an empty string.
    lastText = t ? t : "";
    return code;
  }
  const std::string& text() { return lastText; }

  // One Blowfish-CBC pass without padding; key and IV of any length.
  std::string blowfish(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                       const std::vector<unsigned char>& data) {
    const RYV_EVP_CIPHER* bf = RYV_EVP_get_cipherbyname(ctx, "blowfish");
    EXPECT_NE(bf, nullptr);
    RYV_EVP_CIPHER_CTX* c = RYV_EVP_CIPHER_CTX_new(ctx);
    // The first call only selects the cipher. The key length must be set before the key is handed
    // over, so key and IV follow in a second call that passes no cipher and keeps the one chosen.
    EXPECT_TRUE(RYV_EVP_EncryptInit(ctx, c, bf, nullptr, nullptr));
    EXPECT_TRUE(RYV_EVP_CIPHER_CTX_set_key_length(ctx, c, static_cast<int>(key.size())));
    // No IV length is passed along; the cipher reads its own eight bytes, so a shorter vector must
    // not be given.
    EXPECT_TRUE(RYV_EVP_EncryptInit(ctx, c, nullptr, key.data(), iv.data()));
    // With padding on, an 8-byte input would grow to 16 bytes and not match the vectors. With it
    // off, the data must be a whole number of 8-byte blocks.
    EXPECT_TRUE(RYV_EVP_CIPHER_CTX_set_padding(ctx, c, 0));
    std::vector<unsigned char> out(data.size() + 16);
    int n = 0, m = 0;
    EXPECT_TRUE(RYV_EVP_EncryptUpdate(ctx, c, out.data(), &n, data.data(), static_cast<int>(data.size())));
    // The final call writes behind the n bytes already produced, and both counts make up the
    // result.
    EXPECT_TRUE(RYV_EVP_EncryptFinal(ctx, c, out.data() + n, &m));
    RYV_EVP_CIPHER_CTX_cleanup(ctx, c);
    return hex(out.data(), n + m);
  }

  RYV_CTX* ctx = nullptr;
  std::string lastText;
};

// Published Blowfish test data (Eric Young's set): single blocks under 8-byte
// keys. With an all-zero IV one CBC block is the ECB block.
TEST_F(RyvTest, BlowfishEcbVectors) {
  const struct {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
  };
  std::vector<unsigned char> zeroIv(8, 0);
  for (const auto& c : cases)
    EXPECT_EQ(blowfish(unhex(c.key), zeroIv, unhex(c.plain)), c.cipher) << c.key;
}

// Variable key lengths: prefixes of one key, plaintext FEDCBA9876543210.
TEST_F(RyvTest, BlowfishVariableKeyLengths) {
  // A length of n bytes takes the first 2 * n digits, so length 3 uses F0E1D2.
  const std::string key = "F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677";
  const struct {
    int length;
    const char* cipher;
  } cases[] = {{1, "F9AD597C49DB005E"},  {2, "E91D21C1D961A6D6"},  {3, "E9C2B70A1BC65CF3"},
               {4, "BE1E639408640F05"},  {5, "B39E44481BDB1E6E"},  {8, "E87A244E2CC85E82"},
               {12, "9409DA87A90F6BF2"}, {16, "93142887EE3BE15C"}, {17, "03429E838CE2D14B"},
               {20, "10851C0E3858DA9F"}, {23, "80C7D7D45A5479AD"}, {24, "05044B62FA52D080"}};
  std::vector<unsigned char> zeroIv(8, 0);
  for (const auto& c : cases)
    EXPECT_EQ(blowfish(unhex(key.substr(0, 2 * c.length)), zeroIv, unhex("FEDCBA9876543210")),
              c.cipher)
        << c.length;
}

// The published CBC vector: 16-byte key, IV FEDCBA9876543210, the 29-byte
// text "7654321 Now is the time for " with its zero, zero-filled to 32.
TEST_F(RyvTest, BlowfishCbcVector) {
  std::vector<unsigned char> data(32, 0);
  // Only the 28 characters are copied. The terminating zero and the three fill bytes are already
  // in the vector, giving 32 bytes or four blocks.
  memcpy(data.data(), "7654321 Now is the time for ", 28);
  EXPECT_EQ(blowfish(unhex("0123456789ABCDEFF0E1D2C3B4A59687"), unhex("FEDCBA9876543210"), data),
            "6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");
}

TEST_F(RyvTest, NamesAndSizes) {
  const RYV_EVP_MD* sha1 = RYV_EVP_get_digestbyname(ctx, "SHA1");
  ASSERT_NE(sha1, nullptr);
  EXPECT_EQ(RYV_EVP_MD_size(ctx, sha1), 20);
  EXPECT_EQ(RYV_EVP_get_digestbyname(ctx, "SHA1"), sha1);  // kept by the context
  const RYV_EVP_MD* md5 = RYV_EVP_get_digestbyname(ctx, "MD5");
  ASSERT_NE(md5, nullptr);
  EXPECT_EQ(RYV_EVP_MD_size(ctx, md5), 16);

  const RYV_EVP_CIPHER* bf = RYV_EVP_get_cipherbyname(ctx, "blowfish");
  ASSERT_NE(bf, nullptr);
  EXPECT_EQ(RYV_EVP_CIPHER_block_size(ctx, bf), 8);
  EXPECT_EQ(RYV_EVP_CIPHER_iv_length(ctx, bf), 8);

  // Unknown names are NULL results, not errors.
  EXPECT_EQ(RYV_EVP_get_digestbyname(ctx, "NO-SUCH-DIGEST"), nullptr);
  EXPECT_EQ(status(), RYV_OK);
  EXPECT_EQ(RYV_EVP_get_cipherbyname(ctx, "no-such-cipher"), nullptr);
  EXPECT_EQ(status(), RYV_OK);
}

TEST_F(RyvTest, StatusOfFailedCalls) {
  // A null digest is refused by the layer itself: the size is 0, the status is RYV_ERROR and the
  // text names the function.
  EXPECT_EQ(RYV_EVP_MD_size(ctx, nullptr), 0);
  EXPECT_EQ(status(), RYV_ERROR);
  EXPECT_NE(text().find("RYV_EVP_MD_size"), std::string::npos);

  // A later good call clears the status.
  unsigned char b[4];
  EXPECT_EQ(RYV_RAND_bytes(ctx, b, sizeof b), 1);
  EXPECT_EQ(status(), RYV_OK);

  // Bad padding on decryption is a library error with its own text.
  const RYV_EVP_CIPHER* bf = RYV_EVP_get_cipherbyname(ctx, "blowfish");
  RYV_EVP_CIPHER_CTX* c = RYV_EVP_CIPHER_CTX_new(ctx);
  unsigned char key[8] = {1, 2, 3, 4, 5, 6, 7, 8}, iv[8] = {0};
  ASSERT_TRUE(RYV_EVP_DecryptInit(ctx, c, bf, key, iv));
  unsigned char in[5] = {1, 2, 3, 4, 5}, out[32];
  int n = 0;
  // Five bytes don't fill an 8-byte block, so the update merely holds them back and succeeds. The
  // final call then lacks a whole block to decrypt and fails.
  EXPECT_TRUE(RYV_EVP_DecryptUpdate(ctx, c, out, &n, in, sizeof in));
  EXPECT_EQ(RYV_EVP_DecryptFinal(ctx, c, out, &n), 0);
  EXPECT_EQ(status(), RYV_OPENSSL_ERROR);
  EXPECT_FALSE(text().empty());
  RYV_EVP_CIPHER_CTX_cleanup(ctx, c);
}

TEST_F(RyvTest, FipsModeIsRecorded) {
  EXPECT_EQ(RYV_GetValue(ctx, RYV_FIPS_APPROVED_MODE), nullptr);
  EXPECT_TRUE(RYV_SetValue(ctx, RYV_FIPS_APPROVED_MODE, "on"));
  EXPECT_STREQ(RYV_GetValue(ctx, RYV_FIPS_APPROVED_MODE), "on");
  // A refused value sets the error status but leaves the earlier setting in force.
  EXPECT_FALSE(RYV_SetValue(ctx, RYV_FIPS_APPROVED_MODE, "maybe"));
  EXPECT_EQ(status(), RYV_ERROR);
  EXPECT_STREQ(RYV_GetValue(ctx, RYV_FIPS_APPROVED_MODE), "on");
  EXPECT_FALSE(RYV_SetValue(ctx, 999, "on"));
}

// The seed is only stirred in: two generators given the same seed still draw
// different bytes.
TEST_F(RyvTest, SameSeedDifferentBytes) {
  char path[1024];
  ASSERT_GT(qvtryvs_path(path, sizeof path), 0);
  RYV_CTX* other = RYV_Init(path);
  ASSERT_NE(other, nullptr);
  // The rest of the array is zero-filled, so both generators receive the same 80 bytes.
  unsigned char seed[80] = "fixed seed text";
  ASSERT_TRUE(RYV_RAND_seed(ctx, seed, sizeof seed));
  ASSERT_TRUE(RYV_RAND_seed(other, seed, sizeof seed));
  unsigned char a[32], b[32];
  ASSERT_TRUE(RYV_RAND_bytes(ctx, a, sizeof a));
  ASSERT_TRUE(RYV_RAND_bytes(other, b, sizeof b));
  // Two independent draws of 32 bytes could match by chance, but at odds of 1 in 2^256 that can be
  // ignored.
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  RYV_Cleanup(other);
}

TEST(RyvPath, TooSmallBufferFails) {
  char tiny[2];
  EXPECT_LE(qvtryvs_path(tiny, sizeof tiny), 0);
  EXPECT_LE(qvtryvs_path(nullptr, 100), 0);
}

TEST(RyvInit, BadProviderPathIsReported) {
  RYV_CTX* ctx = RYV_Init("/nonexistent/ryv/modules");
  // The context is returned even though loading failed, because it carries the error, and it still
  // has to be cleaned up. OpenSSL 3 keeps Blowfish in its legacy provider, the name looked for in
  // the text.
  ASSERT_NE(ctx, nullptr);
  int code = 0, minor = 0;
  const char* text = nullptr;
  RYV_GetStatus(ctx, &code, &minor, &text);
  EXPECT_EQ(code, RYV_OPENSSL_ERROR);
  EXPECT_NE(std::string(text).find("legacy"), std::string::npos) << text;
  RYV_Cleanup(ctx);
}

}  // namespace
