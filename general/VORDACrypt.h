// VORDACrypt: the program's one door to cryptography (random bytes, HMAC-SHA1,
// SHA-1, the MD5 hexadecimal digest, Blowfish-CBC with padding and a zero IV),
// over the crypto library of platform/ryv.
//
// One instance per process, made on first getInstance() and kept to exit.
// A library failure is thrown as a plain C string (const char*) pointing at a
// static buffer; callers catch it as text. Data-dependent cipher failures
// (input the library refuses, a final block whose padding is wrong) are
// results (false), never throws, so client data cannot make a request
// handler throw. A VORDACryptContext is owned by the caller from start() to
// finish(), which deletes it. Single-threaded: no locking anywhere.
#ifndef VORDA_GENERAL_VORDACRYPT_H
#define VORDA_GENERAL_VORDACRYPT_H

#include <string>

#include "platform/ryv/ryv.h"

class VORDACryptContext {
 public:
  VORDACryptContext(RYV_EVP_CIPHER_CTX* ctx, bool encrypt) : ctx(ctx), encrypt(encrypt) {}
  RYV_EVP_CIPHER_CTX* ctx;
  bool encrypt;  // true encrypt, false decrypt
};

class VORDACrypt {
 public:
  static VORDACrypt* getInstance();
  ~VORDACrypt();
  VORDACrypt(const VORDACrypt&) = delete;
  VORDACrypt& operator=(const VORDACrypt&) = delete;

  static constexpr int DIGEST_MAX = 64;  // room for any digest used here

  // The library's result; a null buffer gives 0 and draws nothing.
  int RAND_bytes(void* buffer, int n);
  // outputLength in: room in output; out: 20, or -1 when the room was smaller
  // (nothing copied then).
  bool HMAC_SHA1(const void* data, int dataLength, const void* key, int keyLength,
                 void* output, int& outputLength);
  // MD5 as 32 lower-case hex characters and a zero; output needs 33 bytes.
  bool digest(const void* data, int length, char* output, int& outputLength);
  bool SHA1(const void* data, int length, void* output, int& outputLength);

  VORDACryptContext* start(bool encrypt);
  // Key length = the text's length up to its zero byte.
  void setKey(VORDACryptContext* context, const char* keyText);
  // Gives the context built-in key 0-4; false for other numbers.
  bool selectKey(VORDACryptContext* context, int number);
  // The output needs room for length plus one block.
  bool encrypt(VORDACryptContext* context, const void* input, int length, void* output,
               int& outputLength);
  bool decrypt(VORDACryptContext* context, const void* input, int length, void* output,
               int& outputLength);
  // Writes the last (padded) block, then cleans up and deletes the context in
  // every case.
  bool finish(VORDACryptContext* context, void* output, int& outputLength);

  // Throws the library's status text unless it reports success.
  void ryv_check_status();

 private:
  VORDACrypt();
  bool update(VORDACryptContext* context, const void* input, int length, void* output,
              int& outputLength);
  bool mdDigest(const char* name, const char* missingText, const void* data, int length,
                unsigned char* out, unsigned int& outLength);
  void cleanup();

  unsigned errorFlag_;
  RYV_CTX* ryv_;
  const RYV_EVP_CIPHER* blowfish_;
  unsigned char* iv_;
  int blockSize_;

  static VORDACrypt* instance_;
};

// Fills buffer through the instance; nothing for a null buffer.
void randBytes(void* buffer, int n);
// Zero-fills output, then copies as many digest bytes as fit.
void cryptString_hmacSHA1(const void* data, int dataLength, const void* key, int keyLength,
                          void* output, int outputSize);
// The digest bytes before its first zero byte (empty when the first is zero).
std::string cryptString_hmacSHA1(const void* data, int dataLength, const void* key,
                                 int keyLength);
// The first n (at most 32) characters of the MD5 hex text of the string's bytes.
std::string cryptString(std::string text, int n);
std::string cryptString(std::string text);

#endif
