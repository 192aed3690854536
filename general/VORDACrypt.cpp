/*
 * Wraps the RYV library for random bytes, MD5 and SHA-1 digests, HMAC-SHA1 and Blowfish. One
 * lazily made VORDACrypt holds the library handle, and the free helpers for random bytes and
 * digests reach it through getInstance. ryv_check_status turns a bad library status into a thrown
 * text, while refused cipher data comes back as a false result. A cipher job runs in order: start,
 * setKey or selectKey, encrypt or decrypt as often as needed, then finish, which destroys the
 * context. Cipher, IV and block size are shared by the contexts.
 */
#include "general/VORDACrypt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "general/crypto_defaults.h"
#include "general/getopt.h"
#include "general/strings.h"

VORDACrypt* VORDACrypt::instance_ = nullptr;

namespace {

// Thrown texts live in static buffers so the throw itself cannot fail.
char initFailure[1024];
// The next failed status check overwrites this text, so a catcher that wants to keep it must copy
// it.
char statusFailure[1024];

// Errors leave as const char*, so a handler for std::exception does not see them.
[[noreturn]] void throwText(const char* text) { throw static_cast<const char*>(text); }

const char* statusName(int code) {
  static const char* const names[] = {"RYV_OK", "RYV_WARNING", "RYV_ERROR", "RYV_OPENSSL_ERROR",
                                      "RYV_OS_ERROR"};
  // Codes 1 to 4 index the table directly; 0 and anything past the end get the fallback text.
  if (code < 1 || code >= static_cast<int>(sizeof names / sizeof names[0]))
    return "UNKNOWN ERROR TYPE";
  return names[code];
}

// Writes n bytes as lower-case hexadecimal and a terminating zero.
void bin2xn(const unsigned char* bytes, int n, char* out) {
  // The high half comes first: 0xaf becomes "af". out needs 2 * n + 1 bytes.
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0f];
  }
  out[2 * n] = '\0';
}

// Frees a library object when the scope ends, thrown texts included.
template <class T, void (*Free)(RYV_CTX*, T*)>
struct Owned {
  RYV_CTX* ctx;
  T* object;
  ~Owned() {
    if (object != nullptr) Free(ctx, object);
  }
};

void freeMdCtx(RYV_CTX* ctx, RYV_EVP_MD_CTX* c) {
  RYV_EVP_MD_CTX_cleanup(ctx, c);
  RYV_EVP_MD_CTX_free(ctx, c);
}
void freeCipherCtx(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* c) { RYV_EVP_CIPHER_CTX_cleanup(ctx, c); }

// The length rule of the binary digests: -1 and nothing copied when the room
// given is smaller than the digest.
void copyDigest(const unsigned char* digest, unsigned int n, void* output, int& outputLength) {
  // outputLength goes in as the room available and comes out as the size. A 20-byte SHA-1 digest
  // offered 16 bytes of room gives -1.
  if (outputLength < static_cast<int>(n)) {
    outputLength = -1;
    return;
  }
  memcpy(output, digest, n);
  outputLength = static_cast<int>(n);
}

}  // namespace

std::string cryptoSetting(const char* name, const char* builtIn) {
  char* value = getEnvLiteral(name, 0);
  // A setting that is present but empty counts as missing. The text is copied into result before
  // value is given up on the next line.
  std::string result = value != nullptr && *value != '\0' ? value : builtIn;
  Str_Delete_Ex(nullptr, value);
  return result;
}

VORDACrypt* VORDACrypt::getInstance() {
  // If the constructor throws, instance_ stays null and the next call tries again. Nothing is
  // locked here, so the first call belongs on one thread.
  if (instance_ == nullptr) instance_ = new VORDACrypt();
  return instance_;
}

// Brings the library up in a fixed order: path, init, FIPS mode, attach, seed. Each failure after
// the path step calls cleanup by hand, because a destructor does not run for an object whose
// constructor throws.
VORDACrypt::VORDACrypt()
    : errorFlag_(0), ryv_(nullptr), blowfish_(nullptr), iv_(nullptr), blockSize_(0) {
  char path[1024];
  if (qvtryvs_path(path, sizeof path) <= 0) throwText("qvtryvs_path() failed");

  ryv_ = RYV_Init(path);
  // These defaults are what gets reported when RYV_Init returns null, since there is then no
  // handle to ask for a status.
  int code = RYV_ERROR, minor = 0;
  const char* text = "out of memory";
  if (ryv_ != nullptr) RYV_GetStatus(ryv_, &code, &minor, &text);
  if (code != RYV_OK) {
    // The message is formatted before cleanup, as text may point into memory that goes away with
    // the handle.
    snprintf(initFailure, sizeof initFailure, "RYV_Init() failed %i.%i: %s", code, minor, text);
    cleanup();
    throwText(initFailure);
  }

  RYV_SetValue(ryv_, RYV_FIPS_APPROVED_MODE, "on");
  RYV_GetStatus(ryv_, &code, &minor, &text);
  if (code != RYV_OK) {
    snprintf(initFailure, sizeof initFailure,
             "RYV_SetValue of RYV_FIPS_APPROVED_MODE failed: %s", text);
    cleanup();
    throwText(initFailure);
  }

  int attached = RYV_Attach(ryv_);
  RYV_GetStatus(ryv_, &code, &minor, &text);
  if (attached == RYV_ATTACH_FAILED || code != RYV_OK) {
    snprintf(initFailure, sizeof initFailure, "RYV_attach() failed: %s", text);
    cleanup();
    throwText(initFailure);
  }

  try {
    ryv_check_status();
    // The seed is stirred into the OS-seeded generator, never used alone.
    unsigned char seed[CRYPT_SEED_SIZE] = {0};
    std::string seedText = cryptoSetting(CRYPT_SEED_SETTING, CRYPT_SEED_DEFAULT);
    // A longer text is cut to the seed size; a shorter one leaves the remaining bytes zero.
    memcpy(seed, seedText.data(), seedText.size() < sizeof seed ? seedText.size() : sizeof seed);
    RYV_RAND_seed(ryv_, seed, sizeof seed);
    ryv_check_status();
  } catch (...) {
    // The rethrown text survives cleanup because it sits in the static buffer and not in this
    // object.
    cleanup();
    throw;
  }
}

VORDACrypt::~VORDACrypt() { cleanup(); }

// Can run more than once, since each pointer is cleared after use. blowfish_ is only forgotten,
// not freed: it was looked up in the library, and a null value tells start to look it up again.
void VORDACrypt::cleanup() {
  free(iv_);
  iv_ = nullptr;
  if (ryv_ != nullptr) {
    RYV_Cleanup(ryv_);
    ryv_ = nullptr;
  }
  blowfish_ = nullptr;
}

void VORDACrypt::ryv_check_status() {
  // Starting from RYV_ERROR means that a status call which fills in nothing counts as a failure.
  int code = RYV_ERROR, minor = 0;
  const char* text = "";
  RYV_GetStatus(ryv_, &code, &minor, &text);
  if (code == RYV_OK) return;
  snprintf(statusFailure, sizeof statusFailure, "Status Check (%s): RC=%d.%d: %s",
           statusName(code), code, minor, text ? text : "");
  throwText(statusFailure);
}

int VORDACrypt::RAND_bytes(void* buffer, int n) {
  // Bad arguments give 0 without touching the library; a bad library status throws instead.
  if (buffer == nullptr || n < 0) return 0;
  int result = RYV_RAND_bytes(ryv_, buffer, n);
  ryv_check_status();
  return result;
}

// Returns true even when the output was too small, so callers learn that from an outputLength of
// -1. A negative dataLength is hashed as no data.
bool VORDACrypt::HMAC_SHA1(const void* data, int dataLength, const void* key, int keyLength,
                           void* output, int& outputLength) {
  const RYV_EVP_MD* md = RYV_EVP_get_digestbyname(ryv_, "SHA1");
  ryv_check_status();
  if (md == nullptr) throwText("digest: Failed to get_digestbyname for SHA1 in crypto ryv system");
  Owned<RYV_HMAC_CTX, RYV_HMAC_CTX_free> hctx{ryv_, RYV_HMAC_CTX_new(ryv_)};
  ryv_check_status();
  RYV_HMAC_Init(ryv_, hctx.object, key, keyLength, md);
  ryv_check_status();
  RYV_HMAC_Update(ryv_, hctx.object, data, static_cast<size_t>(dataLength < 0 ? 0 : dataLength));
  ryv_check_status();
  // The library writes into a buffer with room for the largest digest, and copyDigest then applies
  // the caller's limit.
  unsigned char digest[DIGEST_MAX];
  unsigned int length = 0;
  RYV_HMAC_Final(ryv_, hctx.object, digest, &length);
  ryv_check_status();
  copyDigest(digest, length, output, outputLength);
  return true;
}

// Common path of digest and SHA1. out must hold DIGEST_MAX bytes, as no room is passed in.
// missingText is thrown as it is, so it has to outlive the call.
bool VORDACrypt::mdDigest(const char* name, const char* missingText, const void* data, int length,
                          unsigned char* out, unsigned int& outLength) {
  const RYV_EVP_MD* md = RYV_EVP_get_digestbyname(ryv_, name);
  ryv_check_status();
  if (md == nullptr) throwText(missingText);
  // Every check below may throw; the owner then releases the digest context on the way out.
  Owned<RYV_EVP_MD_CTX, freeMdCtx> c{ryv_, RYV_EVP_MD_CTX_new(ryv_)};
  ryv_check_status();
  RYV_EVP_MD_CTX_init(ryv_, c.object);
  ryv_check_status();
  if (!RYV_EVP_DigestInit(ryv_, c.object, md)) throwText("Failed to bind digest to digest context");
  RYV_EVP_DigestUpdate(ryv_, c.object, data, static_cast<size_t>(length < 0 ? 0 : length));
  ryv_check_status();
  RYV_EVP_DigestFinal(ryv_, c.object, out, &outLength);
  ryv_check_status();
  return true;
}

// Here outputLength is only written, never read as a limit. The caller must provide 33 bytes: 32
// hexadecimal digits for the 16-byte MD5 result and the ending zero, which outputLength does not
// count.
bool VORDACrypt::digest(const void* data, int length, char* output, int& outputLength) {
  unsigned char md[DIGEST_MAX];
  unsigned int n = 0;
  mdDigest("MD5", "digest: Failed to get_digestbyname for MD5 in crypto ryv system", data, length,
           md, n);
  bin2xn(md, static_cast<int>(n), output);
  outputLength = static_cast<int>(2 * n);
  return true;
}

bool VORDACrypt::SHA1(const void* data, int length, void* output, int& outputLength) {
  unsigned char md[DIGEST_MAX];
  unsigned int n = 0;
  mdDigest("SHA1", "digest: Failed to get_digestbyname for SHA1 in crypto ryv system", data,
           length, md, n);
  copyDigest(md, n, output, outputLength);
  return true;
}

// Makes a context with the cipher bound but no key yet. The caller owns it and hands it back
// through finish.
VORDACryptContext* VORDACrypt::start(bool encrypt) {
  Owned<RYV_EVP_CIPHER_CTX, freeCipherCtx> c{ryv_, RYV_EVP_CIPHER_CTX_new(ryv_)};
  ryv_check_status();
  RYV_EVP_CIPHER_CTX_init(ryv_, c.object);
  ryv_check_status();
  // Only the first successful call does this set-up; later contexts reuse the cipher, IV and block
  // size.
  if (blowfish_ == nullptr) {
    blowfish_ = RYV_EVP_get_cipherbyname(ryv_, "blowfish");
    ryv_check_status();
    if (blowfish_ == nullptr) {
      errorFlag_ = 1;
      throwText("EVP_get_cipherbyname returned NULL");
    }
    int ivLength = RYV_EVP_CIPHER_iv_length(ryv_, blowfish_);
    ryv_check_status();
    // calloc: the IV is all zeros.
    iv_ = static_cast<unsigned char*>(calloc(static_cast<size_t>(ivLength > 0 ? 2 * ivLength : 1), 1));
    if (iv_ == nullptr) {
      errorFlag_ = 1;
      // Without this reset the next start would skip the set-up and go on with a null iv_.
      blowfish_ = nullptr;
      throwText("Failed to malloc memory for iv");
    }
    blockSize_ = RYV_EVP_CIPHER_block_size(ryv_, blowfish_);
    ryv_check_status();
    // update advances by this size, and with 0 its loop would never end.
    if (blockSize_ <= 0) throwText("Block size of less than 0");
  }
  // The key and IV stay null in this first step because setKey must adjust the key length after
  // the cipher is bound and before the key goes in.
  if (encrypt)
    RYV_EVP_EncryptInit(ryv_, c.object, blowfish_, nullptr, nullptr);
  else
    RYV_EVP_DecryptInit(ryv_, c.object, blowfish_, nullptr, nullptr);
  ryv_check_status();
  const RYV_EVP_CIPHER* bound = RYV_EVP_CIPHER_CTX_cipher(ryv_, c.object);
  ryv_check_status();
  if (bound == nullptr) throwText("Could not get the cipher from the cipher context");
  if (!RYV_EVP_CIPHER_CTX_set_padding(ryv_, c.object, 1)) {
    errorFlag_ = 1;
    throwText("Could not enable padding for cipher");
  }
  // The allocation may throw, so c keeps ownership until the new context exists.
  VORDACryptContext* context = new VORDACryptContext(c.object, encrypt);
  c.object = nullptr;  // now owned by the context
  return context;
}

void VORDACrypt::setKey(VORDACryptContext* context, const char* keyText) {
  if (context == nullptr) return;
  const char* key = keyText ? keyText : "";
  // The key is the text up to its first zero byte, and its length becomes the cipher's key length.
  // This has to come before the init call that reads the key.
  RYV_EVP_CIPHER_CTX_set_key_length(ryv_, context->ctx, static_cast<int>(strlen(key)));
  ryv_check_status();
  const unsigned char* k = reinterpret_cast<const unsigned char*>(key);
  // The null cipher argument keeps the one bound in start. iv_ was also made there, so each job
  // begins from the same IV.
  if (context->encrypt)
    RYV_EVP_EncryptInit(ryv_, context->ctx, nullptr, k, iv_);
  else
    RYV_EVP_DecryptInit(ryv_, context->ctx, nullptr, k, iv_);
  ryv_check_status();
}

bool VORDACrypt::selectKey(VORDACryptContext* context, int number) {
  // An unknown number is refused before the context or any setting is touched.
  if (number < 0 || number >= CRYPT_KEY_COUNT) return false;
  // The temporary string lives until setKey returns, which keeps the c_str() pointer valid for the
  // whole call.
  setKey(context, cryptoSetting(CRYPT_KEY_SETTINGS[number], CRYPT_KEY_DEFAULTS[number]).c_str());
  return true;
}

bool VORDACrypt::update(VORDACryptContext* context, const void* input, int length, void* output,
                        int& outputLength) {
  outputLength = 0;
  // Empty input succeeds before the null checks, so its pointers may be null.
  if (length <= 0) return true;
  if (context == nullptr || input == nullptr || output == nullptr) {
    outputLength = -1;
    return false;
  }
  const unsigned char* in = static_cast<const unsigned char*>(input);
  unsigned char* out = static_cast<unsigned char*>(output);
  for (int done = 0; done < length;) {
    // With 8-byte blocks, 20 bytes go in as pieces of 8, 8 and 4. The cipher context holds back
    // the incomplete block, so 16 bytes come out when encrypting and the rest waits for finish.
    int piece = length - done < blockSize_ ? length - done : blockSize_;
    int written = 0;
    int ok = context->encrypt
                 ? RYV_EVP_EncryptUpdate(ryv_, context->ctx, out + outputLength, &written,
                                         in + done, piece)
                 : RYV_EVP_DecryptUpdate(ryv_, context->ctx, out + outputLength, &written,
                                         in + done, piece);
    // Refused data is a result, not a throw: it may come from a client.
    if (!ok) {
      // -1 replaces the running total, though earlier pieces may already have been written to
      // output.
      outputLength = -1;
      return false;
    }
    outputLength += written;
    done += piece;
  }
  return true;
}

bool VORDACrypt::encrypt(VORDACryptContext* context, const void* input, int length, void* output,
                         int& outputLength) {
  return update(context, input, length, output, outputLength);
}

bool VORDACrypt::decrypt(VORDACryptContext* context, const void* input, int length, void* output,
                         int& outputLength) {
  return update(context, input, length, output, outputLength);
}

// Writes the last block and ends the job. output must point just past what the updates wrote.
// Padding fills the final block when encrypting: 20 bytes become 16 from update and 8 from here,
// and a full 16 bytes still gain another 8. On failure outputLength is 0, not -1.
bool VORDACrypt::finish(VORDACryptContext* context, void* output, int& outputLength) {
  outputLength = 0;
  if (context == nullptr) return false;
  int written = 0;
  unsigned char* out = static_cast<unsigned char*>(output);
  int ok = out == nullptr ? 0
           : context->encrypt ? RYV_EVP_EncryptFinal(ryv_, context->ctx, out, &written)
                              : RYV_EVP_DecryptFinal(ryv_, context->ctx, out, &written);
  // A final block that does not decrypt (wrong padding or length) is a
  // result: the data may come from a client.
  if (ok) outputLength = written;
  RYV_EVP_CIPHER_CTX_cleanup(ryv_, context->ctx);
  // The context is gone whether or not the final block was good, even for a null output, so the
  // caller must not use it again.
  delete context;
  return ok != 0;
}

void randBytes(void* buffer, int n) {
  if (buffer == nullptr) return;
  VORDACrypt::getInstance()->RAND_bytes(buffer, n);
}

// Fills exactly outputSize bytes: room for 32 gets the 20 digest bytes and 12 zeros, room for 16
// gets the first 16.
void cryptString_hmacSHA1(const void* data, int dataLength, const void* key, int keyLength,
                          void* output, int outputSize) {
  if (output == nullptr || outputSize <= 0) return;
  memset(output, 0, static_cast<size_t>(outputSize));
  unsigned char digest[VORDACrypt::DIGEST_MAX] = {0};
  int length = sizeof digest;
  VORDACrypt::getInstance()->HMAC_SHA1(data, dataLength, key, keyLength, digest, length);
  if (length > 0) memcpy(output, digest, static_cast<size_t>(length < outputSize ? length : outputSize));
}

std::string cryptString_hmacSHA1(const void* data, int dataLength, const void* key,
                                 int keyLength) {
  unsigned char digest[VORDACrypt::DIGEST_MAX] = {0};
  int length = sizeof digest;
  VORDACrypt::getInstance()->HMAC_SHA1(data, dataLength, key, keyLength, digest, length);
  // The text ends before the digest's first zero byte, as every peer cuts it.
  const char* text = reinterpret_cast<const char*>(digest);
  // strnlen keeps the scan inside the digest when it holds no zero byte; the text then has all 20
  // bytes.
  return std::string(text, strnlen(text, length > 0 ? static_cast<size_t>(length) : 0));
}

std::string cryptString(std::string text, int n) {
  char hex[2 * VORDACrypt::DIGEST_MAX + 1];
  int length = 0;
  VORDACrypt::getInstance()->digest(text.data(), static_cast<int>(text.size()), hex, length);
  // n is clamped to what exists: -1 gives an empty text, 8 the first 8 digits and 40 all 32.
  if (n < 0) n = 0;
  if (n > 32) n = 32;
  if (n > length) n = length;
  return std::string(hex, static_cast<size_t>(n));
}

std::string cryptString(std::string text) { return cryptString(std::move(text), 32); }
