/* RYV: the crypto library's function API (digests, HMAC, ciphers, random
 * bytes, FIPS-approved mode), as the crypto service calls it.
 *
 * Every call takes the library context first and leaves a status in it
 * (RYV_GetStatus: a code, a minor code and a text; code RYV_OK after a call
 * that succeeded). Objects made by *_new belong to the caller until the
 * matching *_free / *_cleanup; digest and cipher descriptors returned by the
 * get_*byname calls belong to the context and live until RYV_Cleanup. A
 * context and everything made from it is used by one thread at a time.
 * Texts returned by RYV_GetStatus live until the next call on the context. */
#ifndef VORDA_PLATFORM_RYV_RYV_H
#define VORDA_PLATFORM_RYV_RYV_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct RYV_CTX RYV_CTX;
typedef struct RYV_EVP_MD RYV_EVP_MD;
typedef struct RYV_EVP_MD_CTX RYV_EVP_MD_CTX;
typedef struct RYV_HMAC_CTX RYV_HMAC_CTX;
typedef struct RYV_EVP_CIPHER RYV_EVP_CIPHER;
typedef struct RYV_EVP_CIPHER_CTX RYV_EVP_CIPHER_CTX;

/* Status codes. */
enum {
  RYV_OK = 0,
  RYV_WARNING = 1,
  RYV_ERROR = 2,
  RYV_OPENSSL_ERROR = 3,
  RYV_OS_ERROR = 4
};

/* Value identifiers for RYV_SetValue. */
enum { RYV_FIPS_APPROVED_MODE = 1 };

/* RYV_Attach results. */
enum { RYV_ATTACH_OK = 0, RYV_ATTACH_FAILED = 2 };

/* Where the library's files are: writes the path into buffer; returns its
 * length, or 0 or less when it does not fit. */
int qvtryvs_path(char* buffer, size_t size);

/* A new context for the library files under path (NULL only when memory runs
 * out); check its status before using it. */
RYV_CTX* RYV_Init(const char* path);
int RYV_SetValue(RYV_CTX* ctx, int id, const char* value);
/* Value of a setting made with RYV_SetValue, or NULL. */
const char* RYV_GetValue(RYV_CTX* ctx, int id);
/* Binds the algorithms; RYV_ATTACH_FAILED when they are not available. */
int RYV_Attach(RYV_CTX* ctx);
void RYV_GetStatus(RYV_CTX* ctx, int* code, int* minor, const char** text);
/* Releases the context; NULL is ignored. */
void RYV_Cleanup(RYV_CTX* ctx);

/* The seed is mixed into the generator, which stays seeded from the OS. */
int RYV_RAND_seed(RYV_CTX* ctx, const void* buffer, int n);
/* 1 when n cryptographically strong bytes were written, else 0. */
int RYV_RAND_bytes(RYV_CTX* ctx, void* buffer, int n);

const RYV_EVP_MD* RYV_EVP_get_digestbyname(RYV_CTX* ctx, const char* name);
int RYV_EVP_MD_size(RYV_CTX* ctx, const RYV_EVP_MD* md);
RYV_EVP_MD_CTX* RYV_EVP_MD_CTX_new(RYV_CTX* ctx);
int RYV_EVP_MD_CTX_init(RYV_CTX* ctx, RYV_EVP_MD_CTX* mdctx);
int RYV_EVP_DigestInit(RYV_CTX* ctx, RYV_EVP_MD_CTX* mdctx, const RYV_EVP_MD* md);
int RYV_EVP_DigestUpdate(RYV_CTX* ctx, RYV_EVP_MD_CTX* mdctx, const void* data, size_t length);
int RYV_EVP_DigestFinal(RYV_CTX* ctx, RYV_EVP_MD_CTX* mdctx, unsigned char* out,
                        unsigned int* length);
int RYV_EVP_MD_CTX_cleanup(RYV_CTX* ctx, RYV_EVP_MD_CTX* mdctx);
void RYV_EVP_MD_CTX_free(RYV_CTX* ctx, RYV_EVP_MD_CTX* mdctx);

RYV_HMAC_CTX* RYV_HMAC_CTX_new(RYV_CTX* ctx);
int RYV_HMAC_Init(RYV_CTX* ctx, RYV_HMAC_CTX* hctx, const void* key, int keyLength,
                  const RYV_EVP_MD* md);
int RYV_HMAC_Update(RYV_CTX* ctx, RYV_HMAC_CTX* hctx, const void* data, size_t length);
int RYV_HMAC_Final(RYV_CTX* ctx, RYV_HMAC_CTX* hctx, unsigned char* out, unsigned int* length);
void RYV_HMAC_CTX_free(RYV_CTX* ctx, RYV_HMAC_CTX* hctx);

const RYV_EVP_CIPHER* RYV_EVP_get_cipherbyname(RYV_CTX* ctx, const char* name);
int RYV_EVP_CIPHER_iv_length(RYV_CTX* ctx, const RYV_EVP_CIPHER* cipher);
int RYV_EVP_CIPHER_block_size(RYV_CTX* ctx, const RYV_EVP_CIPHER* cipher);
RYV_EVP_CIPHER_CTX* RYV_EVP_CIPHER_CTX_new(RYV_CTX* ctx);
int RYV_EVP_CIPHER_CTX_init(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* cctx);
const RYV_EVP_CIPHER* RYV_EVP_CIPHER_CTX_cipher(RYV_CTX* ctx, const RYV_EVP_CIPHER_CTX* cctx);
int RYV_EVP_CIPHER_CTX_set_padding(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* cctx, int padding);
int RYV_EVP_CIPHER_CTX_set_key_length(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* cctx, int keyLength);
/* cipher NULL keeps the context's cipher; key or iv NULL keeps what was set. */
int RYV_EVP_EncryptInit(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* cctx, const RYV_EVP_CIPHER* cipher,
                        const unsigned char* key, const unsigned char* iv);
int RYV_EVP_DecryptInit(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* cctx, const RYV_EVP_CIPHER* cipher,
                        const unsigned char* key, const unsigned char* iv);
int RYV_EVP_EncryptUpdate(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* cctx, unsigned char* out,
                          int* outLength, const unsigned char* in, int inLength);
int RYV_EVP_DecryptUpdate(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* cctx, unsigned char* out,
                          int* outLength, const unsigned char* in, int inLength);
int RYV_EVP_EncryptFinal(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* cctx, unsigned char* out,
                         int* outLength);
int RYV_EVP_DecryptFinal(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* cctx, unsigned char* out,
                         int* outLength);
/* Releases the cipher context; NULL is ignored. */
int RYV_EVP_CIPHER_CTX_cleanup(RYV_CTX* ctx, RYV_EVP_CIPHER_CTX* cctx);

#ifdef __cplusplus
}
#endif

#endif
