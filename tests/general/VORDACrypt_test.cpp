/*
 * Checks the HMAC-SHA1, SHA-1, MD5, random-byte and Blowfish calls of VORDACrypt, along with the
 * free helper functions and the settings lookup. Digests are compared as hex with published
 * vectors, and the same tests pin down how output lengths are reported. Most cipher tests go
 * through one helper that starts a context, sets a key, feeds the data and finishes; no context is
 * used again after finish. Some tests change environment variables, which the whole process
 * shares, so they remove them again afterwards.
 */
#include "general/VORDACrypt.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "general/crypto_defaults.h"

namespace {

std::string hex(const void* data, int n) {
  static const char d[] = "0123456789abcdef";
  // Reading through unsigned char keeps bytes from 0x80 up from turning into negative table
  // indexes. Byte 0xb6 gives index 11, then 6, so "b6".
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string unhex(const std::string& h) {
  std::string out;
  // Writing the bound as i + 1 < size handles an empty string without unsigned wrap-around and
  // skips a lone last digit. Text that is not hex makes stoi throw.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

VORDACrypt& crypt() { return *VORDACrypt::getInstance(); }

std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[64];
  // The length goes in as the room in the buffer and comes back as the number of bytes written,
  // here 20 of the 64 offered.
  int length = sizeof out;
  EXPECT_TRUE(crypt().HMAC_SHA1(data.data(), static_cast<int>(data.size()), key.data(),
                                static_cast<int>(key.size()), out, length));
  EXPECT_EQ(length, 20);
  return hex(out, length);
}

// Runs one whole Blowfish pass: start, key, one update, finish.
struct CipherResult {
  bool updated;
  bool finished;
  std::string bytes;
  // Counts the bytes from the update step alone, while bytes holds the output of update and finish
  // together.
  int updateLength;
};

CipherResult blowfish(bool encrypt, const std::string& key, const std::string& input) {
  VORDACryptContext* c = crypt().start(encrypt);
  // The key goes in as a bare pointer with no length, so test keys must not contain a zero byte.
  crypt().setKey(c, key.c_str());
  // Padding adds 1 to 8 bytes, so 16 spare bytes are enough: 100 bytes of input become 104, in a
  // buffer of 116.
  std::vector<unsigned char> out(input.size() + 16, 0);
  int n = 0, m = 0;
  bool updated = encrypt ? crypt().encrypt(c, input.data(), static_cast<int>(input.size()),
                                           out.data(), n)
                         : crypt().decrypt(c, input.data(), static_cast<int>(input.size()),
                                           out.data(), n);
  // Finish must write right behind the update's output. A negative count is treated as 0, so the
  // pointer can never land before the buffer.
  bool finished = crypt().finish(c, out.data() + (n > 0 ? n : 0), m);
  int total = (n > 0 ? n : 0) + m;
  return {updated, finished, std::string(reinterpret_cast<char*>(out.data()), total), n};
}

// RFC 2202 test cases for HMAC-SHA1.
TEST(VORDACryptHmac, Rfc2202Vectors) {
  // The 80-byte keys are longer than SHA-1's 64-byte block, so HMAC hashes them down to 20 bytes
  // first. The last row, with empty key and data, is an addition to the RFC cases.
  const struct {
    std::string key;
    std::string data;
    const char* digest;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  for (const auto& c : cases) EXPECT_EQ(hmac(c.key, c.data), c.digest) << c.data;
}

TEST(VORDACryptHmac, OutputLengthRule) {
  unsigned char out[32];
  memset(out, 0x5a, sizeof out);
  // One byte too little room: the call still returns true and reports the problem only through
  // length, as -1. A caller has to check the length as well as the result.
  int length = 19;
  EXPECT_TRUE(crypt().HMAC_SHA1("Hi", 2, "k", 1, out, length));
  EXPECT_EQ(length, -1);
  for (unsigned char b : out) EXPECT_EQ(b, 0x5a);  // untouched

  length = 20;
  EXPECT_TRUE(crypt().HMAC_SHA1("Hi", 2, "k", 1, out, length));
  EXPECT_EQ(length, 20);
  length = 32;
  EXPECT_TRUE(crypt().HMAC_SHA1("Hi", 2, "k", 1, out, length));
  EXPECT_EQ(length, 20);
  // With 32 bytes of room the fill value right after the 20-byte digest must survive, so spare
  // room is not cleared here, unlike in cryptString_hmacSHA1.
  EXPECT_EQ(out[20], 0x5a);
}

TEST(VORDACryptHmac, CryptStringCopiesWhatFits) {
  std::string key = "Jefe", data = "what do ya want for nothing?";
  std::string digest = unhex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  unsigned char out[30];
  memset(out, 0x5a, sizeof out);
  // The room is smaller than the digest: the first 10 bytes are written and the call does not
  // refuse, as HMAC_SHA1 does with a short buffer.
  cryptString_hmacSHA1(data.data(), static_cast<int>(data.size()), key.data(), 4, out, 10);
  EXPECT_EQ(memcmp(out, digest.data(), 10), 0);
  EXPECT_EQ(out[10], 0x5a);
  cryptString_hmacSHA1(data.data(), static_cast<int>(data.size()), key.data(), 4, out, 30);
  EXPECT_EQ(memcmp(out, digest.data(), 20), 0);
  for (int i = 20; i < 30; ++i) EXPECT_EQ(out[i], 0) << i;  // zero-filled beyond the digest
  // No zero byte in this digest: the text form is all 20 bytes.
  EXPECT_EQ(cryptString_hmacSHA1(data.data(), static_cast<int>(data.size()), key.data(), 4),
            digest);
}

// The text form stops before the digest's first zero byte.
TEST(VORDACryptHmac, CryptStringCutsAtFirstZeroByte) {
  bool sawLeadingZero = false, sawInnerZero = false;
  // A given digest byte is zero about once in 256 tries, so 20000 inputs should give some 78
  // digests that start with zero. The loop ends as soon as both kinds have been seen.
  for (int i = 0; i < 20000 && !(sawLeadingZero && sawInnerZero); ++i) {
    std::string data = "challenge" + std::to_string(i);
    std::string raw = unhex(hmac("key", data));
    size_t zero = raw.find('\0');
    if (zero == std::string::npos) continue;
    std::string text = cryptString_hmacSHA1(data.data(), static_cast<int>(data.size()), "key", 3);
    // With the first zero at index 5, the text form must be exactly the 5 bytes before it; with
    // index 0 it must be empty.
    EXPECT_EQ(text, raw.substr(0, zero)) << data;
    if (zero == 0) {
      EXPECT_TRUE(text.empty());
      sawLeadingZero = true;
    } else {
      sawInnerZero = true;
    }
  }
  EXPECT_TRUE(sawLeadingZero);
  EXPECT_TRUE(sawInnerZero);
}

// FIPS 180 examples.
TEST(VORDACryptSha1, Fips180Vectors) {
  // The 56-byte message leaves no room in its 64-byte block for the padding bit and the 8-byte
  // length, so it spills into a second block. The million-byte row runs through many blocks.
  const struct {
    std::string data;
    const char* digest;
  } cases[] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    unsigned char out[20];
    int length = sizeof out;
    EXPECT_TRUE(crypt().SHA1(c.data.data(), static_cast<int>(c.data.size()), out, length));
    EXPECT_EQ(length, 20);
    EXPECT_EQ(hex(out, length), c.digest) << c.data.substr(0, 20);
  }
  // The 19-byte buffer follows the same rule as HMAC_SHA1: the result is true and the length is
  // -1.
  unsigned char small[19];
  int length = sizeof small;
  EXPECT_TRUE(crypt().SHA1("abc", 3, small, length));
  EXPECT_EQ(length, -1);
}

// RFC 1321 test suite.
TEST(VORDACryptMd5, Rfc1321Suite) {
  const struct {
    const char* data;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    char out[33];
    // The buffer holds 32 hex digits and a terminator. Filling it with 'X' makes the string
    // comparison fail unless digest writes the terminator itself.
    memset(out, 'X', sizeof out);
    int length = 0;
    EXPECT_TRUE(crypt().digest(c.data, static_cast<int>(strlen(c.data)), out, length));
    EXPECT_EQ(length, 32);
    EXPECT_STREQ(out, c.digest);
    EXPECT_EQ(cryptString(c.data), c.digest);
  }
  // The second argument limits the number of hex digits: 8 keeps the first 8, 0 gives an empty
  // string, and 40 still gives only the 32 that exist.
  EXPECT_EQ(cryptString("abc", 8), "90015098");
  EXPECT_EQ(cryptString("abc", 0), "");
  EXPECT_EQ(cryptString("abc", 40), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(cryptString(std::string("a\0b", 3)), cryptString(std::string("a\0b", 3), 32));
  EXPECT_NE(cryptString(std::string("a\0b", 3)), cryptString("a"));  // every byte counts
}

TEST(VORDACryptRandom, BytesAndNullBuffer) {
  EXPECT_EQ(crypt().RAND_bytes(nullptr, 16), 0);
  randBytes(nullptr, 16);  // nothing happens
  unsigned char a[32] = {0}, b[32] = {0};
  EXPECT_EQ(crypt().RAND_bytes(a, sizeof a), 1);
  randBytes(b, sizeof b);
  // Two independent 32-byte draws match with a chance of 1 in 2^256, so equal buffers would mean
  // that the bytes are not random.
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

// Blowfish-CBC with the all-zero IV: the first block of a CBC pass is the
// published ECB block; feeding P1 xor IV reproduces a CBC vector of any IV.
TEST(VORDACryptBlowfish, KnownAnswers) {
  const struct {
    std::string key;
    std::string plain;
    const char* cipher;
  } ecb[] = {
      {unhex("0123456789ABCDEF"), unhex("1111111111111111"), "61f9c3802281b096"},
      {unhex("FEDCBA9876543210"), unhex("0123456789ABCDEF"), "0aceab0fc6a0a28d"},
      {unhex("F0E1D2C3B4A5968778695A4B3C2D1E0F"), unhex("FEDCBA9876543210"), "93142887ee3be15c"},
  };
  for (const auto& c : ecb) {
    CipherResult r = blowfish(true, c.key, c.plain);
    ASSERT_TRUE(r.updated && r.finished);
    ASSERT_EQ(r.bytes.size(), 16u);  // the block and a whole padding block
    EXPECT_EQ(hex(r.bytes.data(), 8), c.cipher);
  }

  // The text fills 28 bytes and the last 4 stay zero, which makes four whole blocks.
  std::string data(32, '\0');
  memcpy(&data[0], "7654321 Now is the time for ", 28);
  std::string iv = unhex("FEDCBA9876543210");
  // CBC encrypts the first block as P1 xor IV, so with a zero IV inside the class this xor
  // supplies the wanted one. The first byte becomes '7' (0x37) xor 0xFE = 0xC9.
  for (int i = 0; i < 8; ++i) data[i] = static_cast<char>(data[i] ^ iv[i]);
  CipherResult r = blowfish(true, unhex("0123456789ABCDEFF0E1D2C3B4A59687"), data);
  ASSERT_TRUE(r.updated && r.finished);
  // Only the first 32 bytes belong to the vector; the padding block that follows them is left out.
  EXPECT_EQ(hex(r.bytes.data(), 32),
            "6b77b4d63006dee605b156e27403979358deb9e7154616d959f1652bd5ff92cc");
}

TEST(VORDACryptBlowfish, RoundTripsWithPadding) {
  const std::string key = LOGIN_KEY_DEFAULT;
  // The lengths sit on both sides of the 8-byte block edge: 7 bytes encrypt to 8, while 8 and 9
  // both encrypt to 16, because a full block still gets a padding block.
  for (size_t length : {0u, 1u, 7u, 8u, 9u, 16u, 100u}) {
    std::string plain;
    for (size_t i = 0; i < length; ++i) plain += static_cast<char>('A' + i % 26);
    CipherResult e = blowfish(true, key, plain);
    ASSERT_TRUE(e.updated && e.finished) << length;
    EXPECT_EQ(e.bytes.size(), (length / 8 + 1) * 8) << length;
    CipherResult d = blowfish(false, key, e.bytes);
    ASSERT_TRUE(d.updated && d.finished) << length;
    EXPECT_EQ(d.bytes, plain) << length;
  }
  // Nothing to encrypt: the update writes nothing, the finish one padding block.
  CipherResult empty = blowfish(true, key, "");
  EXPECT_EQ(empty.updateLength, 0);
  EXPECT_EQ(empty.bytes.size(), 8u);
}

// Data that does not decrypt is a refusal (false), never a throw.
TEST(VORDACryptBlowfish, UndecryptableDataIsAResult) {
  CipherResult good = blowfish(true, "right key", "secret password");
  ASSERT_TRUE(good.finished);

  // The 15-byte password encrypts to 16 bytes. Cutting that to 13 leaves one whole block and 5
  // stray bytes, which finish has to refuse; at most the one whole block may come out.
  CipherResult shortData = blowfish(false, "right key", good.bytes.substr(0, 13));
  EXPECT_FALSE(shortData.finished);
  EXPECT_TRUE(shortData.bytes.size() <= 8u);

  // Under a wrong key the padding check fails for this data.
  EXPECT_NO_THROW({
    CipherResult wrong = blowfish(false, "wrong key", good.bytes);
    EXPECT_FALSE(wrong.finished);
  });

  // A fresh context still works after refusals.
  CipherResult again = blowfish(false, "right key", good.bytes);
  EXPECT_TRUE(again.finished);
  EXPECT_EQ(again.bytes, "secret password");
}

TEST(VORDACryptBlowfish, SelectKeyUsesSettingsWithBuiltInDefaults) {
  std::string plain = "selected";
  for (int k = 0; k < CRYPT_KEY_COUNT; ++k) {
    VORDACryptContext* c = crypt().start(true);
    EXPECT_TRUE(crypt().selectKey(c, k));
    unsigned char out[32];
    int n = 0, m = 0;
    EXPECT_TRUE(crypt().encrypt(c, plain.data(), 8, out, n));
    EXPECT_TRUE(crypt().finish(c, out + n, m));
    // The same text under the built-in key set directly must give the same bytes. This relies on
    // settings that replace those keys, such as CRYPTKEY2 below, being absent from the
    // environment.
    CipherResult direct = blowfish(true, CRYPT_KEY_DEFAULTS[k], plain);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n + m), direct.bytes) << k;
  }

  VORDACryptContext* c = crypt().start(true);
  // An index outside the key table is refused with false, and the context stays usable: the same
  // one is given key 2 below.
  EXPECT_FALSE(crypt().selectKey(c, 5));
  EXPECT_FALSE(crypt().selectKey(c, -1));

  // A setting replaces the built-in key.
  ASSERT_EQ(setenv("CRYPTKEY2", "replacement key", 1), 0);
  // The setting is looked up when the key is selected, so it has to be in the environment before
  // this call.
  EXPECT_TRUE(crypt().selectKey(c, 2));
  unsigned char out[32];
  int n = 0, m = 0;
  EXPECT_TRUE(crypt().encrypt(c, plain.data(), 8, out, n));
  EXPECT_TRUE(crypt().finish(c, out + n, m));
  // Removed so that later key selections in this process get the built-in key again. The
  // comparison below sets its key directly and does not need the setting.
  unsetenv("CRYPTKEY2");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n + m),
            blowfish(true, "replacement key", plain).bytes);
}

TEST(VORDACryptBlowfish, UpdateFeedsWholeInputInPieces) {
  // The update writes whole blocks as they complete; the rest comes with finish.
  VORDACryptContext* c = crypt().start(true);
  crypt().setKey(c, "k");
  unsigned char out[64];
  // A nonsense start value shows that the update overwrites the count and does not add to it.
  int n = -5;
  EXPECT_TRUE(crypt().encrypt(c, "0123456789abcdefXYZ", 19, out, n));
  // Of the 19 bytes, two blocks (16 bytes) come out now. The 3 left over wait in the context, and
  // finish pads them with 5 more to one block.
  EXPECT_EQ(n, 16);
  int m = 0;
  EXPECT_TRUE(crypt().finish(c, out + n, m));
  EXPECT_EQ(m, 8);
  n = 7;
  VORDACryptContext* d = crypt().start(true);
  crypt().setKey(d, "k");
  EXPECT_TRUE(crypt().encrypt(d, "x", 0, out, n));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(crypt().finish(d, out, m));
  EXPECT_EQ(m, 8);

  // A context that never got a key refuses at the end, without throwing.
  VORDACryptContext* keyless = crypt().start(false);
  EXPECT_NO_THROW(EXPECT_FALSE(crypt().finish(keyless, out, m)));
}

// A library failure is thrown as the status text.
TEST(VORDACryptBlowfish, LibraryFailureIsThrownAsText) {
  VORDACryptContext* c = crypt().start(true);
  try {
    // The exception is a plain const char pointer, so only a handler of that type catches it here;
    // one for std::exception would not.
    crypt().setKey(c, "");  // Blowfish has no empty key
    ADD_FAILURE() << "no throw";
  } catch (const char* text) {
    // A find result of 0 means that the text starts with this prefix; whatever follows it is left
    // open.
    EXPECT_EQ(std::string(text).find("Status Check (RYV_ERROR): RC=2."), 0u) << text;
  }
  int m = 0;
  unsigned char out[16];
  // The context is still passed to finish after the failed setKey. The result is ignored, since no
  // key was set.
  crypt().finish(c, out, m);
}

TEST(VORDACryptSettings, SettingOrBuiltIn) {
  // Both names are cleared first, so a value already in the environment cannot take the place of
  // the built-in one.
  unsetenv("H4TESTSETTING");
  unsetenv("VORDAH4TESTSETTING");
  EXPECT_EQ(cryptoSetting("H4TESTSETTING", "built-in"), "built-in");
  // A variable that is set but empty counts as not set, so an empty value cannot blank out a
  // built-in.
  setenv("H4TESTSETTING", "", 1);
  EXPECT_EQ(cryptoSetting("H4TESTSETTING", "built-in"), "built-in");
  setenv("H4TESTSETTING", "from env", 1);
  EXPECT_EQ(cryptoSetting("H4TESTSETTING", "built-in"), "from env");
  unsetenv("H4TESTSETTING");
  EXPECT_EQ(strlen(CRYPT_SEED_DEFAULT), 70u);
}

}  // namespace
