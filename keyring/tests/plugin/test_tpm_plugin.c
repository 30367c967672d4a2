/* A software TPM plug-in for the keyring tests; see test_tpm_plugin.h.
 *
 * Build switches drop one entry each, to give the loader libraries with a symbol missing:
 * FENRA_TEST_OMIT_ABI_VERSION, FENRA_TEST_OMIT_UNSEAL, FENRA_TEST_OMIT_SIGNER_SIGN,
 * FENRA_TEST_OMIT_EK_CERTIFICATE. */

#include "test_tpm_plugin.h"

#include <limits.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Keeps these entries visible to dlsym even when the library is built with hidden visibility as
   the default. */
#define EXPORT __attribute__((visibility("default")))

/* Status codes of this plug-in; the keyring only tells zero from non-zero. */
enum { kOk = 0, kBadInput = 2, kCryptoFailed = 3, kNoMemory = 4 };

/* Not a status: the call goes on past its knobs. */
static const int kGoOn = INT_MIN;

/* No cipher call sets a nonce length, so kSealNonceLen has to stay at 12, the length OpenSSL's GCM
   uses by default. */
enum { kSealKeyLen = 32, kSealNonceLen = 12, kSealTagLen = 16 };

static const char kQuoteMagic[] = "fenra-test-quote:";
static const uint8_t kPcrSelection[] = {0x00, 0x0b, 0x03, 0xff, 0x00, 0x00};

static struct fenra_test_tpm_state g_state;
static uint8_t g_seal_key[kSealKeyLen];
/* Written only inside pthread_once, so read it after that call. A failed draw is not retried: seal
   and unseal calls that get past their knobs then return kBadInput for as long as this copy stays
   loaded. */
static int g_seal_key_ok;
static pthread_once_t g_seal_key_once = PTHREAD_ONCE_INIT;

/* Also zeroes in_flight, so it must not run while an entry is between enter and leave: that
   entry's leave would take the count to -1. The sealing key lives outside g_state, so blobs sealed
   before a reset still open after it. */
static void defaults(void) {
  memset(&g_state, 0, sizeof g_state);
  g_state.abi_version = 3;
  g_state.available = 1;
}

/* Runs while dlopen loads the library, so a caller that never touches the test functions still
   finds version 3 and an available TPM instead of zeros. */
__attribute__((constructor)) static void on_load(void) { defaults(); }

EXPORT struct fenra_test_tpm_state* fenra_test_tpm_get_state(void) { return &g_state; }

EXPORT void fenra_test_tpm_reset(void) { defaults(); }

static void draw_seal_key(void) { g_seal_key_ok = RAND_bytes(g_seal_key, kSealKeyLen) == 1; }

/* Every buffer-returning entry starts here: counts the call, tracks concurrency and answers
 * the failure knobs. Returns kGoOn to go on, else the status to return. */
static int enter(enum fenra_test_tpm_op op, size_t input_len, uint8_t** out, size_t* out_len) {
  /* Counted before any knob is looked at, so forced failures show up in calls and in_flight too.
     Each enter therefore needs exactly one leave, on the early returns as well. */
  __atomic_add_fetch(&g_state.calls[op], 1, __ATOMIC_SEQ_CST);
  __atomic_store_n(&g_state.last_input_len[op], input_len, __ATOMIC_SEQ_CST);
  int now = __atomic_add_fetch(&g_state.in_flight, 1, __ATOMIC_SEQ_CST);
  int seen = __atomic_load_n(&g_state.max_in_flight, __ATOMIC_SEQ_CST);
  /* Raises the maximum without losing another thread's update. With now = 3 and seen = 1, if
     another thread stores 2 first, the exchange fails, loads 2 into seen and the loop tries again;
     had it stored 4, the loop would end. */
  while (now > seen && !__atomic_compare_exchange_n(&g_state.max_in_flight, &seen, now, 0,
                                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  /* The knobs have an order: a failure status wins over an empty output, which wins over an
     oversized one. A fail_status of INT_MIN equals kGoOn and would let the call go on. */
  if (g_state.fail_status[op] != 0) return g_state.fail_status[op];
  if (g_state.empty_output[op] != 0) {
    *out = NULL;
    *out_len = 0;
    return kOk;
  }
  /* The single byte really comes from malloc, so handing the pointer to fenra_tpm_free is valid
     although the reported length is impossible. */
  if (g_state.oversized_output[op] != 0) {
    *out = malloc(1);
    if (*out == NULL) return kNoMemory;
    **out = 0;
    *out_len = SIZE_MAX;
    return kOk;
  }
  return kGoOn;
}

/* Passes the status through so that an entry can end in "return leave(...)". The argument is
   evaluated first, so work done inside it still counts as in flight. */
static int leave(int status) {
  __atomic_sub_fetch(&g_state.in_flight, 1, __ATOMIC_SEQ_CST);
  return status;
}

/* An empty answer is a null buffer: the keyring releases nothing it got no bytes in. */
static int hand_out(const uint8_t* bytes, size_t len, uint8_t** out, size_t* out_len) {
  if (len == 0) return kOk;
  /* The source may be a stack array, a constant or memory owned by OpenSSL, while fenra_tpm_free
     calls free, so the bytes have to move into a malloc buffer. */
  uint8_t* copy = malloc(len);
  if (copy == NULL) return kNoMemory;
  memcpy(copy, bytes, len);
  *out = copy;
  *out_len = len;
  return kOk;
}

/* A new P-256 key, as its DER private key. */
static int new_key_blob(uint8_t** out, size_t* out_len) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(NULL, NULL, "EC", "P-256");
  if (key == NULL) return kCryptoFailed;
  unsigned char* der = NULL;
  /* With der null, OpenSSL allocates the buffer itself, which is why it is released with an
     OpenSSL function and not with free. */
  int der_len = i2d_PrivateKey(key, &der);
  EVP_PKEY_free(key);
  if (der_len <= 0) return kCryptoFailed;
  int status = hand_out(der, (size_t)der_len, out, out_len);
  /* Wipes the private key from the temporary buffer, whether or not the copy succeeded. */
  OPENSSL_clear_free(der, (size_t)der_len);
  return status;
}

static EVP_PKEY* key_from_blob(const uint8_t* blob, size_t blob_len) {
  /* The upper bound also keeps the cast to long below in range. */
  if (blob == NULL || blob_len == 0 || blob_len > 4096) return NULL;
  const unsigned char* p = blob;
  EVP_PKEY* key = d2i_AutoPrivateKey(NULL, &p, (long)blob_len);
  /* The parser moves p to the end of what it read, so a valid key followed by extra bytes is
     refused, as is a key of another type. On success the caller owns the key and must free it. */
  if (key != NULL && (p != blob + blob_len || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)) {
    EVP_PKEY_free(key);
    return NULL;
  }
  return key;
}

/* The 65-byte uncompressed point. */
static int public_point(EVP_PKEY* key, uint8_t point[65]) {
  size_t len = 0;
  /* An uncompressed P-256 point is 1 + 32 + 32 = 65 bytes. A longer encoding does not fit and
     fails the call; a compressed one, 33 bytes, fails the length test. */
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, 65, &len) !=
          1 ||
      len != 65) {
    return kCryptoFailed;
  }
  return kOk;
}

/* DER ECDSA over SHA-256 of `msg`, in a buffer from malloc. */
static int ecdsa_sign(EVP_PKEY* key, const uint8_t* msg, size_t msg_len, uint8_t** sig,
                      size_t* sig_len) {
  static const uint8_t kNothing = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == NULL) return kNoMemory;
  int status = kCryptoFailed;
  size_t len = 0;
  /* A null message stands for an empty one, so msg_len must be 0 with it; OpenSSL still gets a
     real address. */
  if (msg == NULL) msg = &kNothing;
  /* The first EVP_DigestSign only asks for the largest size, up to 72 bytes for P-256. DER
     signatures vary in length, so the second call stores the true length in len, and that is what
     the caller gets. */
  if (EVP_DigestSignInit(ctx, NULL, EVP_sha256(), NULL, key) == 1 &&
      EVP_DigestSign(ctx, NULL, &len, msg, msg_len) == 1) {
    *sig = malloc(len);
    if (*sig == NULL) {
      status = kNoMemory;
    } else if (EVP_DigestSign(ctx, *sig, &len, msg, msg_len) == 1) {
      *sig_len = len;
      status = kOk;
    } else {
      /* Nulling the pointer after the free lets fenra_tpm_quote free its signature on every path. */
      free(*sig);
      *sig = NULL;
    }
  }
  EVP_MD_CTX_free(ctx);
  return status;
}

#ifndef FENRA_TEST_OMIT_ABI_VERSION
EXPORT uint32_t fenra_tpm_plugin_abi_version(void) { return g_state.abi_version; }
#endif

EXPORT int fenra_tpm_available(void) {
  /* This entry bypasses enter, so it has its own counter and does not affect the concurrency
     figures. */
  __atomic_add_fetch(&g_state.available_calls, 1, __ATOMIC_SEQ_CST);
  return g_state.available;
}

EXPORT void fenra_tpm_free(uint8_t* ptr, size_t len) {
  (void)len;
  /* Counts each call, one with a null pointer included. */
  __atomic_add_fetch(&g_state.frees, 1, __ATOMIC_SEQ_CST);
  free(ptr);
}

/* Sealed form: nonce (12) || ciphertext || tag (16). */
EXPORT int fenra_tpm_seal(const uint8_t* in, size_t in_len, uint8_t** out, size_t* out_len) {
  int early = enter(FENRA_TEST_TPM_SEAL, in_len, out, out_len);
  if (early != kGoOn) return leave(early);
  /* The key is drawn on the first seal or unseal that gets past its knobs; pthread_once makes
     threads that arrive together wait for the same key. */
  pthread_once(&g_seal_key_once, draw_seal_key);
  /* The 1 GiB limit keeps the cast of in_len to int in range and the sum below from overflowing. */
  if (!g_seal_key_ok || in_len > (size_t)1 << 30) return leave(kBadInput);

  /* A 5-byte input gives 12 + 5 + 16 = 33 bytes, and an empty one gives 28. */
  size_t total = kSealNonceLen + in_len + kSealTagLen;
  uint8_t* sealed = malloc(total);
  if (sealed == NULL) return leave(kNoMemory);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  /* The order matters: the nonce is drawn straight into the output and then used from there, and
     the tag can be fetched only after the final step. GCM's final step writes no bytes, so
     pointing it at the tag's place is harmless. An empty input skips the update, so it may be
     null. */
  int ok =
      ctx != NULL && RAND_bytes(sealed, kSealNonceLen) == 1 &&
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, g_seal_key, sealed) == 1 &&
      (in_len == 0 || EVP_EncryptUpdate(ctx, sealed + kSealNonceLen, &len, in, (int)in_len) == 1) &&
      EVP_EncryptFinal_ex(ctx, sealed + kSealNonceLen + in_len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kSealTagLen,
                          sealed + kSealNonceLen + in_len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    free(sealed);
    return leave(kCryptoFailed);
  }
  *out = sealed;
  *out_len = total;
  return leave(kOk);
}

#ifndef FENRA_TEST_OMIT_UNSEAL
EXPORT int fenra_tpm_unseal(const uint8_t* in, size_t in_len, uint8_t** out, size_t* out_len) {
  int early = enter(FENRA_TEST_TPM_UNSEAL, in_len, out, out_len);
  if (early != kGoOn) return leave(early);
  pthread_once(&g_seal_key_once, draw_seal_key);
  /* The length test has to come before the subtraction below, which would wrap around for anything
     shorter than 28 bytes. */
  if (!g_seal_key_ok || in == NULL || in_len < kSealNonceLen + kSealTagLen ||
      in_len > (size_t)1 << 30) {
    return leave(kBadInput);
  }

  size_t plain_len = in_len - kSealNonceLen - kSealTagLen;
  /* malloc(0) may return null, which would be taken for a lack of memory. */
  uint8_t* plain = malloc(plain_len > 0 ? plain_len : 1);
  if (plain == NULL) return leave(kNoMemory);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  uint8_t tag[kSealTagLen];
  /* Copied because the control call takes a non-const pointer and the input is const. */
  memcpy(tag, in + kSealNonceLen + plain_len, kSealTagLen);
  /* The tag must be set before the final step, which is where it is compared. A changed blob, or
     one sealed by another loaded copy, fails there. */
  int ok = ctx != NULL && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, g_seal_key, in) == 1 &&
           (plain_len == 0 ||
            EVP_DecryptUpdate(ctx, plain, &len, in + kSealNonceLen, (int)plain_len) == 1) &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kSealTagLen, tag) == 1 &&
           EVP_DecryptFinal_ex(ctx, plain + plain_len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    /* The update has already written plaintext before the tag was checked, so the buffer is wiped
       before it is released. */
    OPENSSL_cleanse(plain, plain_len);
    free(plain);
    return leave(kBadInput);
  }
  /* An empty plaintext succeeds without writing to out or out_len. */
  if (plain_len == 0) {
    free(plain);
    return leave(kOk);
  }
  *out = plain;
  *out_len = plain_len;
  return leave(kOk);
}
#endif

EXPORT int fenra_tpm_signer_create(uint8_t** out, size_t* out_len) {
  int early = enter(FENRA_TEST_TPM_SIGNER_CREATE, 0, out, out_len);
  if (early != kGoOn) return leave(early);
  return leave(new_key_blob(out, out_len));
}

EXPORT int fenra_tpm_signer_public(const uint8_t* blob, size_t blob_len, uint8_t** out,
                                   size_t* out_len) {
  int early = enter(FENRA_TEST_TPM_SIGNER_PUBLIC, blob_len, out, out_len);
  if (early != kGoOn) return leave(early);
  /* No key is kept between calls: the blob holds the whole private key and the public point is
     worked out from it each time. */
  EVP_PKEY* key = key_from_blob(blob, blob_len);
  if (key == NULL) return leave(kBadInput);
  uint8_t point[65];
  int status = public_point(key, point);
  EVP_PKEY_free(key);
  if (status == kOk) status = hand_out(point, sizeof point, out, out_len);
  return leave(status);
}

#ifndef FENRA_TEST_OMIT_SIGNER_SIGN
EXPORT int fenra_tpm_signer_sign(const uint8_t* blob, size_t blob_len, const uint8_t* msg,
                                 size_t msg_len, uint8_t** out, size_t* out_len) {
  int early = enter(FENRA_TEST_TPM_SIGNER_SIGN, msg_len, out, out_len);
  if (early != kGoOn) return leave(early);
  /* Sleeping after enter keeps the call counted as in flight, so overlapping signs show in
     max_in_flight. Answers forced by a knob return without the delay. */
  if (g_state.sign_delay_us > 0) usleep(g_state.sign_delay_us);
  EVP_PKEY* key = key_from_blob(blob, blob_len);
  if (key == NULL) return leave(kBadInput);
  int status = ecdsa_sign(key, msg, msg_len, out, out_len);
  EVP_PKEY_free(key);
  return leave(status);
}
#endif

EXPORT int fenra_tpm_ak_create(uint8_t** out, size_t* out_len) {
  int early = enter(FENRA_TEST_TPM_AK_CREATE, 0, out, out_len);
  if (early != kGoOn) return leave(early);
  return leave(new_key_blob(out, out_len));
}

/* Least significant byte first: 65 is written as 41 00 00 00 in hex. */
static void put_le32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

/* Appends one framed field at *pos. */
static void put_field(uint8_t* buf, size_t* pos, const uint8_t* bytes, size_t len) {
  /* A field is its 4-byte length followed by its bytes. There is no bounds check, so the caller
     must have sized buf for all its fields. */
  put_le32(buf + *pos, (uint32_t)len);
  *pos += 4;
  if (len > 0) memcpy(buf + *pos, bytes, len);
  *pos += len;
}

/* quoted = "fenra-test-quote:" || nonce, signed by the AK. */
EXPORT int fenra_tpm_quote(const uint8_t* ak, size_t ak_len, const uint8_t* nonce, size_t nonce_len,
                           uint8_t** out, size_t* out_len) {
  int early = enter(FENRA_TEST_TPM_QUOTE, nonce_len, out, out_len);
  if (early != kGoOn) return leave(early);
  size_t recorded =
      nonce_len < FENRA_TEST_TPM_MAX_RECORDED ? nonce_len : FENRA_TEST_TPM_MAX_RECORDED;
  /* Recorded before the checks below, so a refused nonce is seen as well. A 100-byte nonce leaves
     its first 64 bytes here, while last_input_len says 100. */
  if (recorded > 0) memcpy(g_state.last_nonce, nonce, recorded);
  if (nonce_len > 4096) return leave(kBadInput);

  EVP_PKEY* key = key_from_blob(ak, ak_len);
  if (key == NULL) return leave(kBadInput);
  uint8_t point[65];
  size_t magic_len = sizeof kQuoteMagic - 1;
  size_t quoted_len = magic_len + nonce_len;
  uint8_t* quoted = malloc(quoted_len);
  uint8_t* sig = NULL;
  size_t sig_len = 0;
  /* point is filled only when this ends in kOk, and the steps that read it test status first. */
  int status = quoted == NULL ? kNoMemory : public_point(key, point);
  if (status == kOk) {
    memcpy(quoted, kQuoteMagic, magic_len);
    if (nonce_len > 0) memcpy(quoted + magic_len, nonce, nonce_len);
    status = ecdsa_sign(key, quoted, quoted_len, &sig, &sig_len);
  }
  EVP_PKEY_free(key);

  uint8_t* framed = NULL;
  size_t pos = 0;
  if (status == kOk) {
    /* Room for the longest framing: five fields (the PCR selection twice) and a trailing byte. */
    framed = malloc(5 * 4 + quoted_len + sig_len + 2 * sizeof kPcrSelection + sizeof point + 1);
    if (framed == NULL) status = kNoMemory;
  }
  if (status == kOk) {
    /* Reached only after a real signature was made, so a bad AK blob fails under every framing,
       even the one that sends four empty fields. */
    switch (g_state.quote_framing) {
      case FENRA_TEST_TPM_FRAMING_FOUR_EMPTY:
        for (int i = 0; i < 4; ++i) put_field(framed, &pos, NULL, 0);
        break;
      case FENRA_TEST_TPM_FRAMING_THREE_FIELDS:
        put_field(framed, &pos, quoted, quoted_len);
        put_field(framed, &pos, sig, sig_len);
        put_field(framed, &pos, kPcrSelection, sizeof kPcrSelection);
        break;
      /* Starts from the four normal fields and then alters them; an unknown framing value gives
         the normal answer. */
      default:
        put_field(framed, &pos, quoted, quoted_len);
        put_field(framed, &pos, sig, sig_len);
        put_field(framed, &pos, kPcrSelection, sizeof kPcrSelection);
        put_field(framed, &pos, point, sizeof point);
        if (g_state.quote_framing == FENRA_TEST_TPM_FRAMING_FIVE_FIELDS) {
          put_field(framed, &pos, kPcrSelection, sizeof kPcrSelection);
        } else if (g_state.quote_framing == FENRA_TEST_TPM_FRAMING_TRAILING_BYTE) {
          framed[pos++] = 0x00;
        } else if (g_state.quote_framing == FENRA_TEST_TPM_FRAMING_TRUNCATED) {
          /* pos - 65 - 4 is where the last length field starts. It is rewritten from 65 to 66
             while out_len stays the same, so the field claims to run past the end. */
          put_le32(framed + pos - sizeof point - 4, (uint32_t)(sizeof point + 1));
        }
        break;
    }
    *out = framed;
    *out_len = pos;
  }
  free(quoted);
  free(sig);
  return leave(status);
}

#ifndef FENRA_TEST_OMIT_EK_CERTIFICATE
static const char kEkCertificate[] = "fenra test plug-in: no endorsement key";

EXPORT int fenra_tpm_ek_certificate(uint8_t** out, size_t* out_len) {
  int early = enter(FENRA_TEST_TPM_EK_CERTIFICATE, 0, out, out_len);
  if (early != kGoOn) return leave(early);
  /* The - 1 leaves the terminating zero out of the answer. */
  return leave(hand_out((const uint8_t*)kEkCertificate, sizeof kEkCertificate - 1, out, out_len));
}
#endif
