// The crypto library's function API over OpenSSL 3 libcrypto.
//
// Each context has its own OpenSSL library context with the "default" and
// "legacy" providers loaded (Blowfish lives in "legacy"), so loading the
// legacy algorithms never changes what the rest of the process sees.
#include "platform/ryv/ryv.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <map>
#include <new>
#include <string>

// State behind the API: the library context, what was loaded or fetched from it, and the status of
// the last recorded call. A null lib means that creation failed, and usable() then refuses work.
// code, minor and text are set together by succeed and fail and read through RYV_GetStatus.
struct RYV_CTX {
  OSSL_LIB_CTX* lib = nullptr;
  OSSL_PROVIDER* defaultProvider = nullptr;
  OSSL_PROVIDER* legacyProvider = nullptr;
  EVP_MAC* hmac = nullptr;
  bool attached = false;
  std::string fipsMode;  // recorded only: no FIPS provider is installed here
  int code = RYV_OK;
  int minor = 0;
  std::string text;
  // Both caches own the references they hold, which RYV_Cleanup releases. Callers get borrowed
  // pointers that are valid until then.
  std::map<std::string, EVP_MD*> digests;
  std::map<std::string, EVP_CIPHER*> ciphers;
};

struct RYV_HMAC_CTX {
  EVP_MAC_CTX* mac;
};

namespace {

// Opaque handles are the OpenSSL objects themselves.
EVP_MD* md(const RYV_EVP_MD* m) { return reinterpret_cast<EVP_MD*>(const_cast<RYV_EVP_MD*>(m)); }
EVP_MD_CTX* mdctx(RYV_EVP_MD_CTX* c) { return reinterpret_cast<EVP_MD_CTX*>(c); }
EVP_CIPHER* cipher(const RYV_EVP_CIPHER* c) {
  return reinterpret_cast<EVP_CIPHER*>(const_cast<RYV_EVP_CIPHER*>(c));
}
EVP_CIPHER_CTX* cctx(const RYV_EVP_CIPHER_CTX* c) {
  return reinterpret_cast<EVP_CIPHER_CTX*>(const_cast<RYV_EVP_CIPHER_CTX*>(c));
}

// Clears the previous status and passes result through, so a getter can return its number in the
// same statement. Text obtained earlier from RYV_GetStatus is no longer valid afterwards.
int succeed(RYV_CTX* ctx, int result = 1) {
  ctx->code = RYV_OK;
  ctx->minor = 0;
  ctx->text.clear();
  return result;
}

int fail(RYV_CTX* ctx, int code, int minor, const std::string& text) {
  ctx->code = code;
  ctx->minor = minor;
  ctx->text = text;
  return 0;
}

// Records the library's own error queue as the status.
int failOpenssl(RYV_CTX* ctx, const char* call) {
  // Takes the newest error in the queue. Without one, for instance after a failed allocation by
  // new, the text is the call name plus " failed" and minor is 0.
  unsigned long e = ERR_peek_last_error();
  std::string text = call;
  if (e != 0) {
    char reason[256];
    ERR_error_string_n(e, reason, sizeof reason);
    text += ": ";
    text += reason;
  } else {
    text += " failed";
  }
  // The queue belongs to the thread and outlives this call, so a leftover error could otherwise be
  // reported for a later failure.
  ERR_clear_error();
  return fail(ctx, RYV_OPENSSL_ERROR, e != 0 ? ERR_GET_REASON(e) : 0, text);
}

// Guard used at the start of API functions. A null context has no place for a status, so nothing
// is recorded. The check covers lib alone: after a provider failed to load, the context still
// passes here, and the status left by RYV_Init is what tells the caller.
bool usable(RYV_CTX* ctx, const char* call) {
  if (ctx == nullptr) return false;
  if (ctx->lib == nullptr) {
    fail(ctx, RYV_ERROR, 1, std::string(call) + ": library context not initialised");
    return false;
  }
  return true;
}

int badArgument(RYV_CTX* ctx, const char* call) {
  return fail(ctx, RYV_ERROR, 2, std::string(call) + ": invalid argument");
}

// Fetched names are matched as the provider spells them; "blowfish" is the
// traditional name of Blowfish-CBC.
std::string providerName(const char* name) {
  if (strcasecmp(name, "blowfish") == 0) return "BF-CBC";
  return name;
}

// Fetched algorithms are kept by the context. A missing one is a NULL
// result with a good status: the caller names what it missed.
template <class T>
T* fetchCached(RYV_CTX* ctx, std::map<std::string, T*>& cache, const char* name,
               T* (*fetch)(OSSL_LIB_CTX*, const char*, const char*), const char* call) {
  if (!usable(ctx, call)) return nullptr;
  if (name == nullptr) {
    badArgument(ctx, call);
    return nullptr;
  }
  // The mapped name is the key, so "blowfish" and "BF-CBC" share one entry. The map compares
  // exactly, so other spellings that differ in case get entries of their own.
  std::string key = providerName(name);
  auto it = cache.find(key);
  if (it == cache.end()) {
    T* found = fetch(ctx->lib, key.c_str(), nullptr);
    if (found == nullptr) {
      // A missing algorithm is not cached, so a later call asks the providers again. Clearing the
      // queue keeps this miss out of the text of a later failure.
      ERR_clear_error();
      succeed(ctx);
      return nullptr;
    }
    it = cache.emplace(key, found).first;
  }
  succeed(ctx);
  return it->second;
}

}  // namespace

extern "C" {

int qvtryvs_path(char* buffer, size_t size) {
  const char* dir = getenv("OPENSSL_MODULES");
  if (dir == nullptr || *dir == '\0') dir = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
  if (buffer == nullptr || dir == nullptr) return 0;
  size_t n = strlen(dir);
  // The terminator needs a byte too: a path of 10 characters fits from size 11 on. The result is
  // the length without the terminator, and 0 stands for failure.
  if (n == 0 || n >= size) return 0;
  memcpy(buffer, dir, n + 1);
  return static_cast<int>(n);
}

// Returns null only when the context itself cannot be allocated. On other failures the caller gets
// a context whose status holds the error, so it must look at RYV_GetStatus and still call
// RYV_Cleanup.
RYV_CTX* RYV_Init(const char* path) {
  RYV_CTX* ctx = new (std::nothrow) RYV_CTX();
  if (ctx == nullptr) return nullptr;
  ctx->lib = OSSL_LIB_CTX_new();
  if (ctx->lib == nullptr) {
    failOpenssl(ctx, "OSSL_LIB_CTX_new");
    return ctx;
  }
  // Has to precede the loads, because it sets where provider modules are searched. A null or empty
  // path leaves the default search in place.
  if (path != nullptr && *path != '\0' && !OSSL_PROVIDER_set_default_search_path(ctx->lib, path)) {
    failOpenssl(ctx, "OSSL_PROVIDER_set_default_search_path");
    return ctx;
  }
  // Loaded by name because OpenSSL stops supplying the default provider on its own once another
  // one is loaded explicitly; with "legacy" alone, the common digests and ciphers would be
  // missing.
  ctx->defaultProvider = OSSL_PROVIDER_load(ctx->lib, "default");
  if (ctx->defaultProvider == nullptr) {
    failOpenssl(ctx, "OSSL_PROVIDER_load(default)");
    return ctx;
  }
  ctx->legacyProvider = OSSL_PROVIDER_load(ctx->lib, "legacy");
  if (ctx->legacyProvider == nullptr) {
    failOpenssl(ctx, "OSSL_PROVIDER_load(legacy)");
    return ctx;
  }
  succeed(ctx);
  return ctx;
}

int RYV_SetValue(RYV_CTX* ctx, int id, const char* value) {
  if (ctx == nullptr) return 0;
  if (!usable(ctx, "RYV_SetValue")) return 0;
  // One id is accepted, and the value must be exactly "on" or "off" in lower case. A refused value
  // leaves the recorded one unchanged.
  if (id != RYV_FIPS_APPROVED_MODE || value == nullptr ||
      (strcmp(value, "on") != 0 && strcmp(value, "off") != 0))
    return badArgument(ctx, "RYV_SetValue");
  ctx->fipsMode = value;
  return succeed(ctx);
}

// Null until RYV_SetValue has succeeded once. The pointer is into the context, so the next
// successful RYV_SetValue or RYV_Cleanup ends its validity. The status is not touched.
const char* RYV_GetValue(RYV_CTX* ctx, int id) {
  if (ctx == nullptr || id != RYV_FIPS_APPROVED_MODE || ctx->fipsMode.empty()) return nullptr;
  return ctx->fipsMode.c_str();
}

int RYV_Attach(RYV_CTX* ctx) {
  if (ctx == nullptr) return RYV_ATTACH_FAILED;
  if (!usable(ctx, "RYV_Attach")) return RYV_ATTACH_FAILED;
  // Fetched once and shared with RYV_HMAC_CTX_new, so a second attach reuses it.
  if (ctx->hmac == nullptr) ctx->hmac = EVP_MAC_fetch(ctx->lib, "HMAC", nullptr);
  if (ctx->hmac == nullptr) {
    failOpenssl(ctx, "RYV_Attach");
    return RYV_ATTACH_FAILED;
  }
  ctx->attached = true;
  succeed(ctx);
  return RYV_ATTACH_OK;
}

// Reading leaves the status as it is, and any of the three outputs may be null. The text points
// into the context and changes with the next call that records a status, so copy it to keep it.
void RYV_GetStatus(RYV_CTX* ctx, int* code, int* minor, const char** text) {
  if (ctx == nullptr) {
    if (code) *code = RYV_ERROR;
    if (minor) *minor = 0;
    if (text) *text = "no library context";
    return;
  }
  if (code) *code = ctx->code;
  if (minor) *minor = ctx->minor;
  if (text) *text = ctx->text.c_str();
}

// Releases users before what they depend on: fetched algorithms, then providers, then the library
// context. It also works on a context left half built by RYV_Init, since the providers are tested
// and the free functions accept null. Digest, HMAC and cipher contexts handed to callers are not
// tracked here and need their own release.
void RYV_Cleanup(RYV_CTX* ctx) {
  if (ctx == nullptr) return;
  for (auto& d : ctx->digests) EVP_MD_free(d.second);
  for (auto& c : ctx->ciphers) EVP_CIPHER_free(c.second);
  EVP_MAC_free(ctx->hmac);
  if (ctx->legacyProvider) OSSL_PROVIDER_unload(ctx->legacyProvider);
  if (ctx->defaultProvider) OSSL_PROVIDER_unload(ctx->defaultProvider);
  OSSL_LIB_CTX_free(ctx->lib);
  delete ctx;
}

int RYV_RAND_seed(RYV_CTX* ctx, const void* buffer, int n) {
  if (!usable(ctx, "RYV_RAND_seed")) return 0;
  if (buffer == nullptr || n < 0) return badArgument(ctx, "RYV_RAND_seed");
  // The seed goes in as additional input of a reseed from the OS source: it
  // is stirred in and never replaces the OS entropy.
  EVP_RAND_CTX* primary = RAND_get0_primary(ctx->lib);
  if (primary == nullptr) return failOpenssl(ctx, "RAND_get0_primary");
  if (!EVP_RAND_reseed(primary, 0, nullptr, 0, static_cast<const unsigned char*>(buffer),
                       static_cast<size_t>(n)))
    return failOpenssl(ctx, "EVP_RAND_reseed");
  return succeed(ctx);
}

int RYV_RAND_bytes(RYV_CTX* ctx, void* buffer, int n) {
  if (!usable(ctx, "RYV_RAND_bytes")) return 0;
  if (buffer == nullptr || n < 0) return badArgument(ctx, "RYV_RAND_bytes");
  if (RAND_bytes_ex(ctx->lib, static_cast<unsigned char*>(buffer), static_cast<size_t>(n), 0) != 1)
    return failOpenssl(ctx, "RAND_bytes");
  return succeed(ctx);
}

const RYV_EVP_MD* RYV_EVP_get_digestbyname(RYV_CTX* ctx, const char* name) {
  // Tested here because ctx->digests below is formed before fetchCached can check the context.
  if (ctx == nullptr) return nullptr;
  return reinterpret_cast<const RYV_EVP_MD*>(
      fetchCached(ctx, ctx->digests, name, EVP_MD_fetch, "RYV_EVP_get_digestbyname"));
}

int RYV_EVP_MD_size(RYV_CTX* ctx, const RYV_EVP_MD* m) {
  if (!usable(ctx, "RYV_EVP_MD_size")) return 0;
  if (m == nullptr) return badArgument(ctx, "RYV_EVP_MD_size");
  return succeed(ctx, EVP_MD_get_size(md(m)));
}

RYV_EVP_MD_CTX* RYV_EVP_MD_CTX_new(RYV_CTX* ctx) {
  if (!usable(ctx, "RYV_EVP_MD_CTX_new")) return nullptr;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (c == nullptr) {
    failOpenssl(ctx, "EVP_MD_CTX_new");
    return nullptr;
  }
  succeed(ctx);
  return reinterpret_cast<RYV_EVP_MD_CTX*>(c);
}

int RYV_EVP_MD_CTX_init(RYV_CTX* ctx, RYV_EVP_MD_CTX* c) {
  if (!usable(ctx, "RYV_EVP_MD_CTX_init")) return 0;
  if (c == nullptr) return badArgument(ctx, "RYV_EVP_MD_CTX_init");
  if (!EVP_MD_CTX_reset(mdctx(c))) return failOpenssl(ctx, "EVP_MD_CTX_reset");
  return succeed(ctx);
}

int RYV_EVP_DigestInit(RYV_CTX* ctx, RYV_EVP_MD_CTX* c, const RYV_EVP_MD* m) {
  if (!usable(ctx, "RYV_EVP_DigestInit")) return 0;
  if (c == nullptr || m == nullptr) return badArgument(ctx, "RYV_EVP_DigestInit");
  if (!EVP_DigestInit_ex(mdctx(c), md(m), nullptr)) return failOpenssl(ctx, "EVP_DigestInit");
  return succeed(ctx);
}

int RYV_EVP_DigestUpdate(RYV_CTX* ctx, RYV_EVP_MD_CTX* c, const void* data, size_t length) {
  if (!usable(ctx, "RYV_EVP_DigestUpdate")) return 0;
  if (c == nullptr || (data == nullptr && length != 0))
    return badArgument(ctx, "RYV_EVP_DigestUpdate");
  if (!EVP_DigestUpdate(mdctx(c), data, length)) return failOpenssl(ctx, "EVP_DigestUpdate");
  return succeed(ctx);
}

int RYV_EVP_DigestFinal(RYV_CTX* ctx, RYV_EVP_MD_CTX* c, unsigned char* out, unsigned int* length) {
  if (!usable(ctx, "RYV_EVP_DigestFinal")) return 0;
  if (c == nullptr || out == nullptr) return badArgument(ctx, "RYV_EVP_DigestFinal");
  // out must have room for RYV_EVP_MD_size bytes; length may be null. Afterwards the context needs
  // a new RYV_EVP_DigestInit before it takes more data.
  if (!EVP_DigestFinal_ex(mdctx(c), out, length)) return failOpenssl(ctx, "EVP_DigestFinal");
  return succeed(ctx);
}

int RYV_EVP_MD_CTX_cleanup(RYV_CTX* ctx, RYV_EVP_MD_CTX* c) {
  if (!usable(ctx, "RYV_EVP_MD_CTX_cleanup")) return 0;
  // Resets the context but keeps it allocated; RYV_EVP_MD_CTX_free is still needed.
  if (c != nullptr) EVP_MD_CTX_reset(mdctx(c));
  return succeed(ctx);
}

void RYV_EVP_MD_CTX_free(RYV_CTX* ctx, RYV_EVP_MD_CTX* c) {
  EVP_MD_CTX_free(mdctx(c));
  if (ctx != nullptr) succeed(ctx);
}

RYV_HMAC_CTX* RYV_HMAC_CTX_new(RYV_CTX* ctx) {
  if (!usable(ctx, "RYV_HMAC_CTX_new")) return nullptr;
  // Fetches here as well, so HMAC works without a call to RYV_Attach.
  if (ctx->hmac == nullptr) ctx->hmac = EVP_MAC_fetch(ctx->lib, "HMAC", nullptr);
  if (ctx->hmac == nullptr) {
    failOpenssl(ctx, "EVP_MAC_fetch(HMAC)");
    return nullptr;
  }
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(ctx->hmac);
  // One null test covers both failures: without mac no wrapper is created, and without the wrapper
  // mac is freed, which accepts null.
  RYV_HMAC_CTX* h = mac ? new (std::nothrow) RYV_HMAC_CTX{mac} : nullptr;
  if (h == nullptr) {
    EVP_MAC_CTX_free(mac);
    failOpenssl(ctx, "EVP_MAC_CTX_new");
    return nullptr;
  }
  succeed(ctx);
  return h;
}

int RYV_HMAC_Init(RYV_CTX* ctx, RYV_HMAC_CTX* h, const void* key, int keyLength,
                  const RYV_EVP_MD* m) {
  if (!usable(ctx, "RYV_HMAC_Init")) return 0;
  if (h == nullptr || m == nullptr || keyLength < 0 || (key == nullptr && keyLength != 0))
    return badArgument(ctx, "RYV_HMAC_Init");
  OSSL_PARAM params[2];
  // HMAC takes its digest by name, so m supplies just its name. The 0 length makes OpenSSL measure
  // the string, and the end marker has to close the array.
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                               const_cast<char*>(EVP_MD_get0_name(md(m))), 0);
  params[1] = OSSL_PARAM_construct_end();
  // An empty key is still a key: pass a valid pointer so it replaces any
  // earlier one.
  static const unsigned char emptyKey[1] = {0};
  const unsigned char* k = keyLength == 0 ? emptyKey : static_cast<const unsigned char*>(key);
  if (!EVP_MAC_init(h->mac, k, static_cast<size_t>(keyLength), params))
    return failOpenssl(ctx, "HMAC_Init");
  return succeed(ctx);
}

int RYV_HMAC_Update(RYV_CTX* ctx, RYV_HMAC_CTX* h, const void* data, size_t length) {
  if (!usable(ctx, "RYV_HMAC_Update")) return 0;
  if (h == nullptr || (data == nullptr && length != 0)) return badArgument(ctx, "RYV_HMAC_Update");
  if (length != 0 && !EVP_MAC_update(h->mac, static_cast<const unsigned char*>(data), length))
    return failOpenssl(ctx, "HMAC_Update");
  return succeed(ctx);
}

int RYV_HMAC_Final(RYV_CTX* ctx, RYV_HMAC_CTX* h, unsigned char* out, unsigned int* length) {
  if (!usable(ctx, "RYV_HMAC_Final")) return 0;
  if (h == nullptr || out == nullptr) return badArgument(ctx, "RYV_HMAC_Final");
  size_t n = 0;
  // The limit passed is the MAC's own size and not that of the caller's buffer, so out must hold
  // that many bytes, for example 32 for HMAC with SHA-256.
  if (!EVP_MAC_final(h->mac, out, &n, EVP_MAC_CTX_get_mac_size(h->mac)))
    return failOpenssl(ctx, "HMAC_Final");
  if (length) *length = static_cast<unsigned int>(n);
  return succeed(ctx);
}

void RYV_HMAC_CTX_free(RYV_CTX* ctx, RYV_HMAC_CTX* h) {
  if (h != nullptr) {
    EVP_MAC_CTX_free(h->mac);
    delete h;
  }
  if (ctx != nullptr) succeed(ctx);
}

const RYV_EVP_CIPHER* RYV_EVP_get_cipherbyname(RYV_CTX* ctx, const char* name) {
  if (ctx == nullptr) return nullptr;
  return reinterpret_cast<const RYV_EVP_CIPHER*>(
      fetchCached(ctx, ctx->ciphers, name, EVP_CIPHER_fetch, "RYV_EVP_get_cipherbyname"));
}

int RYV_EVP_CIPHER_iv_length(RYV_CTX* ctx, const RYV_EVP_CIPHER* c) {
  if (!usable(ctx, "RYV_EVP_CIPHER_iv_length")) return 0;
  if (c == nullptr) return badArgument(ctx, "RYV_EVP_CIPHER_iv_length");
  // 0 is a valid answer for a mode without an IV, such as ECB, and is also the failure value;
  // RYV_GetStatus tells them apart.
  return succeed(ctx, EVP_CIPHER_get_iv_length(cipher(c)));
}

int RYV_EVP_CIPHER_block_size(RYV_CTX* ctx, const RYV_EVP_CIPHER* c) {
  if (!usable(ctx, "RYV_EVP_CIPHER_block_size")) return 0;
  if (c == nullptr) return badArgument(ctx, "RYV_EVP_CIPHER_block_size");
  return succeed(ctx, EVP_CIPHER_get_block_size(cipher(c)));
}

RYV_EVP_CIPHER_CTX* RYV_EVP_CIPHER_CTX_new(RYV_CTX* ctx) {
  if (!usable(ctx, "RYV_EVP_CIPHER_CTX_new")) return nullptr;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr) {
    failOpenssl(ctx, "EVP_CIPHER_CTX_new");
    return nullptr;
  }
  succeed(ctx);
  return reinterpret_cast<RYV_EVP_CIPHER_CTX*>(c);
}

int RYV_EVP_CIPHER_CTX_init(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* c) {
  if (!usable(ctx, "RYV_EVP_CIPHER_CTX_init")) return 0;
  if (c == nullptr) return badArgument(ctx, "RYV_EVP_CIPHER_CTX_init");
  if (!EVP_CIPHER_CTX_reset(cctx(c))) return failOpenssl(ctx, "EVP_CIPHER_CTX_reset");
  return succeed(ctx);
}

const RYV_EVP_CIPHER* RYV_EVP_CIPHER_CTX_cipher(RYV_CTX* ctx, const RYV_EVP_CIPHER_CTX* c) {
  if (!usable(ctx, "RYV_EVP_CIPHER_CTX_cipher")) return nullptr;
  if (c == nullptr) {
    badArgument(ctx, "RYV_EVP_CIPHER_CTX_cipher");
    return nullptr;
  }
  succeed(ctx);
  // Null with a good status when no cipher has been set yet. The cipher is borrowed from the
  // context.
  return reinterpret_cast<const RYV_EVP_CIPHER*>(EVP_CIPHER_CTX_get0_cipher(cctx(c)));
}

// With padding 0 the total input must be a multiple of the block size, 8 bytes for Blowfish, or
// the final call fails.
int RYV_EVP_CIPHER_CTX_set_padding(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* c, int padding) {
  if (!usable(ctx, "RYV_EVP_CIPHER_CTX_set_padding")) return 0;
  if (c == nullptr) return badArgument(ctx, "RYV_EVP_CIPHER_CTX_set_padding");
  if (!EVP_CIPHER_CTX_set_padding(cctx(c), padding))
    return failOpenssl(ctx, "EVP_CIPHER_CTX_set_padding");
  return succeed(ctx);
}

// Belongs between choosing the cipher and giving the key: init with the cipher and a null key, set
// the length, then init again with the key, which is read at the length then in force.
int RYV_EVP_CIPHER_CTX_set_key_length(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* c, int keyLength) {
  if (!usable(ctx, "RYV_EVP_CIPHER_CTX_set_key_length")) return 0;
  if (c == nullptr || keyLength <= 0) return badArgument(ctx, "RYV_EVP_CIPHER_CTX_set_key_length");
  if (!EVP_CIPHER_CTX_set_key_length(cctx(c), keyLength))
    return failOpenssl(ctx, "EVP_CIPHER_CTX_set_key_length");
  return succeed(ctx);
}

namespace {

// A null ci, key or iv goes on to OpenSSL, which keeps what was set before; this allows an init in
// steps. enc is 1 to encrypt and 0 to decrypt.
int cipherInit(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* c, const RYV_EVP_CIPHER* ci,
               const unsigned char* key, const unsigned char* iv, int enc, const char* call) {
  if (!usable(ctx, call)) return 0;
  if (c == nullptr) return badArgument(ctx, call);
  if (!EVP_CipherInit_ex(cctx(c), ci ? cipher(ci) : nullptr, nullptr, key, iv, enc))
    return failOpenssl(ctx, call);
  return succeed(ctx);
}

// A block mode writes whole blocks and holds the rest back. Encrypting with Blowfish-CBC, 5 bytes
// give an outLength of 0 and 5 more give 8, so out needs room for inLength plus a block.
int cipherUpdate(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* c, unsigned char* out, int* outLength,
                 const unsigned char* in, int inLength, const char* call) {
  if (!usable(ctx, call)) return 0;
  if (c == nullptr || out == nullptr || outLength == nullptr || inLength < 0 ||
      (in == nullptr && inLength != 0))
    return badArgument(ctx, call);
  if (!EVP_CipherUpdate(cctx(c), out, outLength, in, inLength)) return failOpenssl(ctx, call);
  return succeed(ctx);
}

// Writes what cipherUpdate held back, and outLength counts this part alone. With padding, 10 bytes
// encrypted with Blowfish-CBC give 8 from the updates and 8 here. When decrypting, wrong padding
// makes this fail.
int cipherFinal(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* c, unsigned char* out, int* outLength,
                const char* call) {
  if (!usable(ctx, call)) return 0;
  if (c == nullptr || out == nullptr || outLength == nullptr) return badArgument(ctx, call);
  if (!EVP_CipherFinal_ex(cctx(c), out, outLength)) return failOpenssl(ctx, call);
  return succeed(ctx);
}

}  // namespace

int RYV_EVP_EncryptInit(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* c, const RYV_EVP_CIPHER* ci,
                        const unsigned char* key, const unsigned char* iv) {
  return cipherInit(ctx, c, ci, key, iv, 1, "EVP_EncryptInit");
}

int RYV_EVP_DecryptInit(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* c, const RYV_EVP_CIPHER* ci,
                        const unsigned char* key, const unsigned char* iv) {
  return cipherInit(ctx, c, ci, key, iv, 0, "EVP_DecryptInit");
}

int RYV_EVP_EncryptUpdate(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* c, unsigned char* out,
                          int* outLength, const unsigned char* in, int inLength) {
  return cipherUpdate(ctx, c, out, outLength, in, inLength, "EVP_EncryptUpdate");
}

int RYV_EVP_DecryptUpdate(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* c, unsigned char* out,
                          int* outLength, const unsigned char* in, int inLength) {
  return cipherUpdate(ctx, c, out, outLength, in, inLength, "EVP_DecryptUpdate");
}

int RYV_EVP_EncryptFinal(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* c, unsigned char* out,
                         int* outLength) {
  return cipherFinal(ctx, c, out, outLength, "EVP_EncryptFinal");
}

int RYV_EVP_DecryptFinal(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* c, unsigned char* out,
                         int* outLength) {
  return cipherFinal(ctx, c, out, outLength, "EVP_DecryptFinal");
}

// Frees the context, unlike RYV_EVP_MD_CTX_cleanup, so c must not be used or released again
// afterwards. Null is accepted for both arguments.
int RYV_EVP_CIPHER_CTX_cleanup(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* c) {
  EVP_CIPHER_CTX_free(cctx(c));
  if (ctx != nullptr) succeed(ctx);
  return 1;
}

}  // extern "C"
