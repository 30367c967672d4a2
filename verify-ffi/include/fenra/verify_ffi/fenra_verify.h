#ifndef FENRA_VERIFY_FFI_FENRA_VERIFY_H
#define FENRA_VERIFY_FFI_FENRA_VERIFY_H

/* The C surface of the identity and key library, exported by libfenra_verify.so.
 *
 * Every function that reports an outcome returns a VerifyStatus. Out-parameters are written only
 * when the call returns 0 (FENRA_VERIFY_SUCCESS). Byte and JSON results come back as a buffer
 * allocated by the library with exactly the result's length and no terminating NUL, released
 * with fenra_verify_free; text results come back NUL-terminated and are released with
 * fenra_verify_free_string. Every function may be called from any thread; a handle may be
 * shared between threads, but fenra_verify_destroy must be the last call on it. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define FENRA_VERIFY_EXPORT __attribute__((visibility("default")))
#else
#define FENRA_VERIFY_EXPORT
#endif

typedef int32_t VerifyStatus;
enum {
  FENRA_VERIFY_SUCCESS = 0,
  FENRA_VERIFY_INVALID_ARGUMENT = -1,
  FENRA_VERIFY_INITIALIZATION_FAILED = -2,
  FENRA_VERIFY_REQUEST_FAILED = -3,
  FENRA_VERIFY_SERIALIZATION_ERROR = -4,
  FENRA_VERIFY_NO_KEY = -5,
  FENRA_VERIFY_SIGNING_FAILED = -6,
  FENRA_VERIFY_IO_ERROR = -7,
  FENRA_VERIFY_CACHE_NOT_FOUND = -8,
  FENRA_VERIFY_SIGNATURE_INVALID = -9,
  FENRA_VERIFY_VERSION_MISMATCH = -10,
  FENRA_VERIFY_DECRYPTION_FAILED = -11,
  FENRA_VERIFY_INTERNAL_ERROR = -99
};

/* level: 1 error, 2 warning, 3 information, 4 debug, 5 trace. Both texts are valid only for the
 * duration of the call. The callback may run on any thread, several at once. */
typedef void (*VerifyLogCallback)(uint32_t level, const char* target, const char* message);

/* ---- frame ---- */
FENRA_VERIFY_EXPORT void fenra_verify_free(void* buffer);
FENRA_VERIFY_EXPORT void fenra_verify_free_string(char* text);
FENRA_VERIFY_EXPORT uint64_t fenra_verify_ffi_link_anchor(void);
FENRA_VERIFY_EXPORT const char* fenra_verify_version(void);
FENRA_VERIFY_EXPORT int32_t fenra_verify_test_anchor_compiled_in(void);
FENRA_VERIFY_EXPORT void fenra_verify_set_log_callback(VerifyLogCallback callback);

/* ---- handle: storage under FENRA_DATA_DIR (else the platform data directory) ---- */
FENRA_VERIFY_EXPORT void* fenra_verify_init(void);
FENRA_VERIFY_EXPORT void fenra_verify_destroy(void* handle);
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_get_diagnostics(void* handle, uint8_t** out,
                                                              size_t* out_len);
/* Where the platform signer keeps its key: a compact JSON object whose "kind" comes first
 * (exactly its length, no NUL); release with fenra_verify_free. */
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_signer_storage_descriptor(void* handle, uint8_t** out,
                                                                        size_t* out_len);

/* ---- device Ed25519 key and platform key ---- */
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_generate_key(void* handle);
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_import_key(void* handle, const uint8_t* key,
                                                         size_t key_len);
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_delete_key(void* handle);
/* 1 loaded, 0 not loaded, or a negative status. */
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_has_key(void* handle);
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_get_ed25519_public_key(void* handle, uint8_t** out,
                                                                     size_t* out_len);
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_get_public_key(void* handle, uint8_t** key,
                                                             size_t* key_len, uint8_t** algorithm,
                                                             size_t* algorithm_len);
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_sign(void* handle, const uint8_t* data,
                                                   size_t data_len, uint8_t** signature,
                                                   size_t* signature_len);
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_sign_ed25519(void* handle, const uint8_t* data,
                                                           size_t data_len, uint8_t** signature,
                                                           size_t* signature_len);

/* ---- named keys: the blob "named.<key_id>" of the handle's secret-blob storage ---- */
/* 1 present, 0 absent, or a negative status. */
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_has_named_key(void* handle, const char* key_id);
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_get_named_key_public(void* handle, const char* key_id,
                                                                   uint8_t** out, size_t* out_len);
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_delete_named_key(void* handle, const char* key_id);
/* A JSON array of key ids; release with fenra_verify_free_string. */
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_list_named_keys(void* handle, char** out);

/* ---- key exchange (no handle; byte strings in JSON are arrays of integers 0..255) ---- */
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_kex_initiate_classical(
    const uint8_t* peer_x25519_public, uint8_t** out, size_t* out_len);
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_kex_initiate_hybrid(
    const uint8_t* peer_x25519_public, const uint8_t* peer_mlkem768_public,
    size_t peer_mlkem768_public_len, uint8_t** out, size_t* out_len);
FENRA_VERIFY_EXPORT VerifyStatus
fenra_verify_kex_respond_classical(const uint8_t* own_x25519_secret, const uint8_t* message,
                                   size_t message_len, uint8_t** out, size_t* out_len);
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_kex_respond_hybrid_with_public(
    const uint8_t* own_x25519_secret, const uint8_t* own_mlkem768_secret,
    size_t own_mlkem768_secret_len, const uint8_t* own_mlkem768_public,
    size_t own_mlkem768_public_len, const uint8_t* message, size_t message_len, uint8_t** out,
    size_t* out_len);

/* ---- federation identity (no handle); release the result with fenra_verify_free_string ---- */
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_create_federation_identity(const char* config_json,
                                                                         char** out);

/* ---- canonical forms (no handle); release the result with fenra_verify_free ---- */
/* request: a JSON object {"op": "encode", "platform", "entity_kind", "id"},
 * {"op": "encode_triple", "triple"} or {"op": "parse", "subject"}, not NUL-terminated. The
 * result is compact JSON: {"ok":true,"subject":...} or {"error":...,"ok":false} for the encodes,
 * {"digest_hex":...,"kind":"canonical_hash","ok":true} or {"error":...,"kind":"bare_hex"|"other",
 * "ok":false} for parse. A request that cannot be read returns -1 and writes nothing. */
FENRA_VERIFY_EXPORT VerifyStatus fenra_verify_canonical_subject(const uint8_t* request,
                                                                size_t request_len, uint8_t** out,
                                                                size_t* out_len);

#ifdef __cplusplus
}
#endif

#endif
