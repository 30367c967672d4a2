/* Drives the exported C surface through libfenra_verify.so alone, as a C host does: argument
 * refusals with out-parameters left as they were, result buffers released through the library,
 * the log callback, and several threads on one handle.
 *
 * Usage: verify_ffi_c_surface WORK_DIR SEED_DIR
 *   WORK_DIR  an empty directory for FENRA_DATA_DIR, HOME and FENRA_HOME
 *   SEED_DIR  a secure blob storage (alias "federation-user") holding "ed25519.seed"
 * Another process has placed the named key "from-another-process" (RFC 8032 test 1) in the
 * named-key storage under WORK_DIR/data. */

#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fenra/verify_ffi/fenra_verify.h"

/* Only the main thread touches these two counters, through CHECK, so plain ints are enough; worker
   threads report through their own struct worker instead. */
static int failures = 0;
static int checks = 0;

/* A failed check is counted and printed and the run goes on, so one run shows every failing
   condition. The condition is evaluated exactly once, which matters because most conditions
   contain the library call itself. A pointer that may be NULL has to be tested earlier in the same
   condition, since nothing stops the code after a failure. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    ++checks;                                                                  \
    if (!(cond)) {                                                             \
      ++failures;                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

/* ---- log callback ---- */
static atomic_int events_seen;
/* Counts a single message apart from the total, so main can require that it arrived exactly once. */
static atomic_int registered_seen;

/* The callback stays registered while eight threads use the handle, so it may be entered from
   several threads at once; it therefore touches nothing but atomics and its arguments. */
static void on_log(uint32_t level, const char* target, const char* message) {
  atomic_fetch_add(&events_seen, 1);
  /* Level, target and text must all match, so a message with the same words from another target
     does not count as the registration. */
  if (level == 3 && strcmp(target, "fenra_verify_ffi") == 0 &&
      strcmp(message, "Log callback registered") == 0) {
    atomic_fetch_add(&registered_seen, 1);
  }
}

/* ---- several threads on one handle ---- */
struct worker {
  /* The same pointer is given to all workers; sharing it is the point of the test. */
  void* handle;
  /* Written by the owning thread alone and read by main after pthread_join, so it needs no lock.
     It goes from 0 to 1 and is not reset, so one bad round out of fifty is enough to report the
     thread. */
  int failed;
};

/* Mixes signing with two named-key queries, so that calls of different kinds overlap on the shared
   handle. With eight threads of fifty rounds that makes 400 signatures. */
static void* work(void* arg) {
  struct worker* w = (struct worker*)arg;
  /* sizeof counts the terminating NUL too, so 13 bytes are signed, not 12. */
  static const uint8_t data[] = "same message";
  for (int i = 0; i < 50; ++i) {
    /* Set back to NULL in each round: a refused call leaves the variable alone, and the free below
       must then receive NULL and not the address released in the round before. */
    uint8_t* sig = NULL;
    size_t sig_len = 0;
    if (fenra_verify_sign_ed25519(w->handle, data, sizeof data, &sig, &sig_len) != 0 ||
        sig_len != 64) {
      w->failed = 1;
    }
    fenra_verify_free(sig);
    /* No key of this name is stored by this program, so the answer must be 0. Comparing with 0
       catches both a false "present" (1) and an error (negative). */
    if (fenra_verify_has_named_key(w->handle, "threaded") != 0) w->failed = 1;
    char* list = NULL;
    if (fenra_verify_list_named_keys(w->handle, &list) != 0) w->failed = 1;
    /* Strings have a release function of their own, apart from the one for byte buffers. */
    fenra_verify_free_string(list);
  }
  return NULL;
}

/* Passes text straight to strstr, so callers test it for NULL first. */
static int contains(const char* text, const char* part) { return strstr(text, part) != NULL; }

/* ---- canonical subjects ---- */
/* One request; the result must equal `expected` exactly (NULL: the status alone is checked). */
static void subject_case(const char* request, VerifyStatus status, const char* expected) {
  /* Both start out empty so that, for a refused request, the check below can tell that the call
     wrote neither of them. */
  uint8_t* out = NULL;
  size_t len = 0;
  const VerifyStatus got =
      fenra_verify_canonical_subject((const uint8_t*)request, strlen(request), &out, &len);
  CHECK(got == status);
  if (got != status) fprintf(stderr, "  request %s: status %d\n", request, (int)got);
  /* Branches on the expected status, not the received one. If success was expected but the call
     failed, the code goes on with out still NULL: the comparison fails without reading it, and
     releasing NULL is harmless. */
  if (status != 0) {
    CHECK(out == NULL && len == 0);
    return;
  }
  /* The length is compared before the bytes, so memcmp never reads past the shorter text, and the
     result needs no terminating NUL. A row with status 0 must give an expected text, because NULL
     makes this false. */
  const int same = out != NULL && expected != NULL && len == strlen(expected) &&
                   memcmp(out, expected, len) == 0;
  CHECK(same);
  /* Printed with an explicit precision, because the result is a pointer and a length, not a C
     string. */
  if (!same && out != NULL) fprintf(stderr, "  request %s: got %.*s\n", request, (int)len, out);
  fenra_verify_free(out);
}

/* Built by joining adjacent string literals, so the argument must itself be a literal. The members
   are in byte order, as the comparison is exact. */
#define SUBJECT_OK(hex) "{\"ok\":true,\"subject\":\"canonical:sha256:" hex "\"}"
/* A triple that was read but breaks a rule is still answered with status 0; the refusal is in the
   JSON. "error" sorts before "ok", hence the different order from the accepted form. */
#define SUBJECT_REFUSED(msg) "{\"error\":\"malformed subject triple: " msg "\",\"ok\":false}"
/* The three escapes are the UTF-8 bytes of a dash. The space after \x94 is needed: a hex escape in
   C runs on through every following hexadecimal digit. */
#define WHITE_MSG "id must not have leading/trailing whitespace \xe2\x80\x94 reject, never trim (VR 2.3.2.1)"
#define CONTROL_MSG "id must not contain C0/C1 control characters (VR 2.3.2.1)"
#define BOM_MSG "id must not contain U+FEFF (VR 2.3.2.1)"
#define SPLIT_MSG "expected {platform}:{entity_kind}:{id} (at least two ':')"

/* Runs the table first, then checks the pointer and length arguments. Two kinds of refusal are
   kept apart: a readable request with a bad triple or subject gives 0 and an error text, while an
   unreadable or incomplete request gives -1 and no result. */
static void test_canonical_subject(void) {
  /* Digests from Python's hashlib.sha256 over the UTF-8 bytes of each triple. */
  struct {
    /* Handed over with its strlen, so the terminating NUL is not part of the request. */
    const char* request;
    VerifyStatus status;
    /* NULL in the rows that expect -1, where there is no result to compare. */
    const char* result;
  } cases[] = {
      {"{\"op\":\"encode\",\"platform\":\"github\",\"entity_kind\":\"user\",\"id\":\"12345\"}", 0,
       SUBJECT_OK("effb54f2b4043426612c0862d915510455c285a499c640b836e0168c7fe219b7")},
      {"{\"op\":\"encode_triple\",\"triple\":\"github:user:12345\"}", 0,
       SUBJECT_OK("effb54f2b4043426612c0862d915510455c285a499c640b836e0168c7fe219b7")},
      /* The split is at the first two colons; the id keeps the rest. */
      {"{\"op\":\"encode_triple\",\"triple\":\"x:y:a:b:c\"}", 0,
       SUBJECT_OK("f15c8454ffa496a0fded4938637771a38f7d0e6c78002c153572476186a75680")},
      {"{\"op\":\"encode\",\"platform\":\"x\",\"entity_kind\":\"y\",\"id\":\"a:b:c\"}", 0,
       SUBJECT_OK("f15c8454ffa496a0fded4938637771a38f7d0e6c78002c153572476186a75680")},
      /* Non-ASCII ids are hashed as their UTF-8 bytes, never normalized. */
      {"{\"op\":\"encode_triple\",\"triple\":\"0.a_b-c:k:caf\\u00e9 \\u2603\"}", 0,
       SUBJECT_OK("e80a317e0f8c7ab2eaa9cda14b4a406caa05ed55ce34eaf72190dbb791710891")},
      {"{\"op\":\"encode_triple\",\"triple\":\"p:k:\xc3\xa9\"}", 0,
       SUBJECT_OK("7958fd307136b6fc039605a0ad837a7039323ebacfc9b3bd75078c3749e41774")},
      {"{\"op\":\"encode_triple\",\"triple\":\"p:k:e\\u0301\"}", 0,
       SUBJECT_OK("550924118606acf0d6a1e2e632198f3cfef94f6987b7e6da0dfb081cfabab200")},
      /* The rules in their order. */
      {"{\"op\":\"encode_triple\",\"triple\":\"Github:user\"}", 0, SUBJECT_REFUSED(SPLIT_MSG)},
      {"{\"op\":\"encode_triple\",\"triple\":\"p:k:\"}", 0,
       SUBJECT_REFUSED("id must be non-empty (VR 2.3.2.1)")},
      {"{\"op\":\"encode_triple\",\"triple\":\":k:id\"}", 0,
       SUBJECT_REFUSED("platform must be non-empty")},
      {"{\"op\":\"encode_triple\",\"triple\":\"p::id\"}", 0,
       SUBJECT_REFUSED("entity_kind must be non-empty")},
      {"{\"op\":\"encode\",\"platform\":\"Bad\",\"entity_kind\":\"\",\"id\":\"\"}", 0,
       SUBJECT_REFUSED("platform must start with [a-z0-9] (VR 2.3.2.1)")},
      {"{\"op\":\"encode\",\"platform\":\"p!\",\"entity_kind\":\"k\",\"id\":\"1\"}", 0,
       SUBJECT_REFUSED("platform must match [a-z0-9][a-z0-9._-]* (VR 2.3.2.1)")},
      {"{\"op\":\"encode\",\"platform\":\"p\",\"entity_kind\":\"\\u00e9\",\"id\":\"1\"}", 0,
       SUBJECT_REFUSED("entity_kind must start with [a-z0-9] (VR 2.3.2.1)")},
      {"{\"op\":\"encode\",\"platform\":\"p\",\"entity_kind\":\"k\\u00e9\",\"id\":\"1\"}", 0,
       SUBJECT_REFUSED("entity_kind must match [a-z0-9][a-z0-9._-]* (VR 2.3.2.1)")},
      /* White space at the ends, then one scan for controls and U+FEFF. */
      {"{\"op\":\"encode_triple\",\"triple\":\"p:k:\\tx\"}", 0, SUBJECT_REFUSED(WHITE_MSG)},
      {"{\"op\":\"encode_triple\",\"triple\":\"p:k:x\\u00a0\"}", 0, SUBJECT_REFUSED(WHITE_MSG)},
      {"{\"op\":\"encode_triple\",\"triple\":\"p:k:\\u3000x\"}", 0, SUBJECT_REFUSED(WHITE_MSG)},
      {"{\"op\":\"encode_triple\",\"triple\":\"p:k:x\\u0085\"}", 0, SUBJECT_REFUSED(WHITE_MSG)},
      {"{\"op\":\"encode_triple\",\"triple\":\"p:k:a\\u0085b\"}", 0, SUBJECT_REFUSED(CONTROL_MSG)},
      {"{\"op\":\"encode_triple\",\"triple\":\"p:k:a\\tb\"}", 0, SUBJECT_REFUSED(CONTROL_MSG)},
      {"{\"op\":\"encode_triple\",\"triple\":\"p:k:a\\ufeffb\\u0001\"}", 0, SUBJECT_REFUSED(BOM_MSG)},
      {"{\"op\":\"encode_triple\",\"triple\":\"p:k:a\\u0001b\\ufeff\"}", 0,
       SUBJECT_REFUSED(CONTROL_MSG)},
      {"{\"op\":\"encode_triple\",\"triple\":\"p:k:\\ufeffx\"}", 0, SUBJECT_REFUSED(BOM_MSG)},
      /* Parse. */
      {"{\"op\":\"parse\",\"subject\":\"canonical:sha256:"
       "effb54f2b4043426612c0862d915510455c285a499c640b836e0168c7fe219b7\"}",
       0,
       "{\"digest_hex\":\"effb54f2b4043426612c0862d915510455c285a499c640b836e0168c7fe219b7\","
       "\"kind\":\"canonical_hash\",\"ok\":true}"},
      {"{\"op\":\"parse\",\"subject\":"
       "\"EFFB54F2B4043426612C0862D915510455C285A499C640B836E0168C7FE219B7\"}",
       0,
       "{\"error\":\"bare hex subject is not admissible (VR 2.3.2.1): it is indistinguishable "
       "from a key_id \xe2\x80\x94 use canonical:sha256:<hex>\",\"kind\":\"bare_hex\",\"ok\":false}"},
      {"{\"op\":\"parse\",\"subject\":\"canonical:md5:00\"}", 0,
       "{\"error\":\"canonical subject algorithm \\\"md5\\\" is not supported (only sha256)\","
       "\"kind\":\"other\",\"ok\":false}"},
      {"{\"op\":\"parse\",\"subject\":\"github:user:12345\"}", 0,
       "{\"error\":\"subject is not tagged canonical:sha256:<hex>\",\"kind\":\"other\",\"ok\":false}"},
      /* Requests that cannot be read. */
      {"not json", -1, NULL},
      {"[]", -1, NULL},
      {"{\"triple\":\"github:user:1\"}", -1, NULL},
      {"{\"op\":\"decode\",\"subject\":\"x\"}", -1, NULL},
      {"{\"op\":\"encode\",\"platform\":\"p\",\"entity_kind\":\"k\"}", -1, NULL},
      {"{\"op\":\"encode_triple\",\"triple\":7}", -1, NULL},
  };
  /* The count comes from the array itself, so a new row needs no other change. */
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    subject_case(cases[i].request, cases[i].status, cases[i].result);
  }
  /* Null pointers before anything else; out-parameters left as they were. */
  uint8_t sentinel = 0;
  /* A real, non-null address that the library would not hand out, so any write to out shows up in
     the comparison at the end. */
  uint8_t* out = &sentinel;
  size_t len = 7;
  /* Well formed on purpose: in the three calls with a null pointer, only that pointer can be the
     reason for the refusal. */
  const char* request = "{\"op\":\"encode_triple\",\"triple\":\"a:b:c\"}";
  CHECK(fenra_verify_canonical_subject(NULL, 3, &out, &len) == -1);
  CHECK(fenra_verify_canonical_subject((const uint8_t*)request, strlen(request), NULL, &len) ==
        -1);
  CHECK(fenra_verify_canonical_subject((const uint8_t*)request, strlen(request), &out, NULL) ==
        -1);
  /* The length bounds the request: the JSON text cut short is not readable. */
  CHECK(fenra_verify_canonical_subject((const uint8_t*)request, strlen(request) - 1, &out, &len) ==
        -1);
  /* One check after all four refused calls is enough, since a write by any one of them would still
     be visible here. */
  CHECK(out == &sentinel && len == 7);
}

int main(int argc, char** argv) {
  /* Exit status 2 tells a wrong call apart from failed checks, which end with 1. */
  if (argc != 3) {
    fprintf(stderr, "usage: %s WORK_DIR SEED_DIR\n", argv[0]);
    return 2;
  }
  /* One buffer serves all three variables, because setenv copies the value it is given. */
  char path[4096];
  snprintf(path, sizeof path, "%s/data", argv[1]);
  /* The environment has to be in place before fenra_verify_init and before any thread is started.
     The last argument replaces an inherited value, so the run stays inside WORK_DIR. */
  setenv("FENRA_DATA_DIR", path, 1);
  snprintf(path, sizeof path, "%s/home", argv[1]);
  setenv("HOME", path, 1);
  snprintf(path, sizeof path, "%s/fenra-home", argv[1]);
  setenv("FENRA_HOME", path, 1);
  /* A value inherited from the caller's environment must not influence where this run finds its
     keys. */
  unsetenv("FENRA_KEY_PATH");

  /* The frame's own functions. */
  fenra_verify_free(NULL);
  fenra_verify_free_string(NULL);
  CHECK(strcmp(fenra_verify_version(), "19.0.0") == 0);
  /* Compares addresses, not text: repeated calls return the same string, which the host does not
     release. */
  CHECK(fenra_verify_version() == fenra_verify_version());
  CHECK(fenra_verify_test_anchor_compiled_in() == 0);
  CHECK(fenra_verify_ffi_link_anchor() == fenra_verify_ffi_link_anchor());

  /* Registered once before the handle exists and once after. The registration message must still
     arrive only once over both calls, while the total must exceed one, showing that other events
     reach the callback too. */
  fenra_verify_set_log_callback(on_log);
  void* handle = fenra_verify_init();
  CHECK(handle != NULL);
  fenra_verify_set_log_callback(on_log);
  CHECK(atomic_load(&registered_seen) == 1);
  CHECK(atomic_load(&events_seen) > 1);

  /* Null arguments: -1, and the caller's variables keep what they held. */
  uint8_t sentinel_byte = 0;
  /* These three variables are passed to every refused call below and inspected once at the end.
     None of them may be released: buf points at a local byte and text at a string literal. */
  uint8_t* buf = &sentinel_byte;
  size_t len = 12345;
  char* text = (char*)"untouched";
  const uint8_t key32[32] = {1};
  CHECK(fenra_verify_generate_key(NULL) == -1);
  CHECK(fenra_verify_import_key(NULL, key32, 32) == -1);
  CHECK(fenra_verify_import_key(handle, NULL, 32) == -1);
  /* The pointer is good and only the length is wrong; an Ed25519 seed is 32 bytes. */
  CHECK(fenra_verify_import_key(handle, key32, 31) == -1);
  CHECK(fenra_verify_delete_key(NULL) == -1);
  CHECK(fenra_verify_has_key(NULL) == -1);
  CHECK(fenra_verify_get_ed25519_public_key(handle, &buf, NULL) == -1);
  CHECK(fenra_verify_get_ed25519_public_key(NULL, &buf, &len) == -1);
  /* Both length parameters point at the same variable, which is harmless only because a refused
     call writes neither. */
  CHECK(fenra_verify_get_public_key(handle, &buf, &len, NULL, &len) == -1);
  /* A null data pointer is refused even with length 0. Further down an empty message with a valid
     pointer is signed, so it is the pointer that decides. */
  CHECK(fenra_verify_sign(handle, NULL, 0, &buf, &len) == -1);
  CHECK(fenra_verify_sign_ed25519(handle, key32, 32, &buf, NULL) == -1);
  CHECK(fenra_verify_get_diagnostics(handle, &buf, NULL) == -1);
  CHECK(fenra_verify_signer_storage_descriptor(handle, NULL, &len) == -1);
  CHECK(fenra_verify_has_named_key(handle, NULL) == -1);
  CHECK(fenra_verify_get_named_key_public(handle, "k", NULL, &len) == -1);
  CHECK(fenra_verify_delete_named_key(NULL, "k") == -1);
  CHECK(fenra_verify_list_named_keys(NULL, &text) == -1);
  CHECK(fenra_verify_kex_initiate_classical(NULL, &buf, &len) == -1);
  CHECK(fenra_verify_kex_initiate_hybrid(key32, NULL, 0, &buf, &len) == -1);
  CHECK(fenra_verify_kex_respond_classical(key32, NULL, 0, &buf, &len) == -1);
  CHECK(fenra_verify_kex_respond_hybrid_with_public(key32, key32, 32, NULL, 0, (const uint8_t*)"{}",
                                                    2, &buf, &len) == -1);
  CHECK(fenra_verify_create_federation_identity(NULL, &text) == -1);
  CHECK(fenra_verify_create_federation_identity("{}", NULL) == -1);
  /* Text that is not UTF-8. */
  CHECK(fenra_verify_has_named_key(handle, "\xff") == -1);
  CHECK(fenra_verify_create_federation_identity("{\"seed_dir\":\"\xff\"}", &text) == -1);
  /* Failures that are not argument errors leave the variables alone too. */
  CHECK(fenra_verify_get_ed25519_public_key(handle, &buf, &len) == -3);
  /* The missing device key above gives -3, a missing named key -5: a host can tell the two cases
     apart by status. */
  CHECK(fenra_verify_get_named_key_public(handle, "absent", &buf, &len) == -5);
  /* Thirteen bytes are the whole literal, a JSON object that breaks off after its first colon. */
  CHECK(fenra_verify_kex_respond_classical(key32, (const uint8_t*)"{\"algorithm\":", 13, &buf,
                                           &len) == -4);
  /* An empty message behind a valid pointer passes the argument check and then fails as
     unreadable, so it gives -4 and not -1. */
  CHECK(fenra_verify_kex_respond_classical(key32, (const uint8_t*)"", 0, &buf, &len) == -4);
  CHECK(buf == &sentinel_byte && len == 12345 && strcmp(text, "untouched") == 0);

  /* Device key life cycle. */
  CHECK(fenra_verify_has_key(handle) == 0);
  CHECK(fenra_verify_generate_key(handle) == 0);
  CHECK(fenra_verify_has_key(handle) == 1);
  /* Fresh variables from here on, because successful calls hand over buffers that must be
     released. */
  uint8_t* pub = NULL;
  size_t pub_len = 0;
  CHECK(fenra_verify_get_ed25519_public_key(handle, &pub, &pub_len) == 0 && pub_len == 32);
  fenra_verify_free(pub);
  uint8_t* sig1 = NULL;
  uint8_t* sig2 = NULL;
  size_t sig1_len = 0, sig2_len = 0;
  CHECK(fenra_verify_sign_ed25519(handle, key32, 32, &sig1, &sig1_len) == 0 && sig1_len == 64);
  CHECK(fenra_verify_sign_ed25519(handle, key32, 32, &sig2, &sig2_len) == 0 && sig2_len == 64);
  /* Ed25519 signatures are deterministic, so signing the same 32 bytes twice with one key must
     give identical bytes. */
  CHECK(sig1 && sig2 && memcmp(sig1, sig2, 64) == 0);
  fenra_verify_free(sig1);
  fenra_verify_free(sig2);
  uint8_t* diag = NULL;
  size_t diag_len = 0;
  CHECK(fenra_verify_get_diagnostics(handle, &diag, &diag_len) == 0);
  CHECK(diag_len > 0 && memcmp(diag, "MutableEd25519Signer diagnostics:", 33) == 0);
  fenra_verify_free(diag);
  uint8_t* descriptor = NULL;
  size_t descriptor_len = 0;
  CHECK(fenra_verify_signer_storage_descriptor(handle, &descriptor, &descriptor_len) == 0);
  /* Nine bytes cover the text up to the opening quote of the value. The kind itself is left open,
     as it depends on the storage the platform signer uses. */
  CHECK(descriptor_len > 9 && memcmp(descriptor, "{\"kind\":\"", 9) == 0);
  fenra_verify_free(descriptor);
  /* One call fills two separate buffers, and each is released on its own. */
  uint8_t* platform_key = NULL;
  uint8_t* algorithm = NULL;
  size_t platform_key_len = 0, algorithm_len = 0;
  CHECK(fenra_verify_get_public_key(handle, &platform_key, &platform_key_len, &algorithm,
                                    &algorithm_len) == 0);
  CHECK(algorithm_len == 9 && memcmp(algorithm, "EcdsaP256", 9) == 0);
  fenra_verify_free(platform_key);
  fenra_verify_free(algorithm);
  uint8_t* platform_sig = NULL;
  size_t platform_sig_len = 0;
  /* Length 0 with a valid pointer is an empty message, and signing it succeeds. */
  CHECK(fenra_verify_sign(handle, key32, 0, &platform_sig, &platform_sig_len) == 0);
  fenra_verify_free(platform_sig);

  /* Named keys: the one another process placed is found, read, listed and deleted. */
  static const uint8_t rfc8032_public[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7,
                                             0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
                                             0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25,
                                             0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
  char* list = NULL;
  CHECK(fenra_verify_has_named_key(handle, "from-another-process") == 1);
  uint8_t* named_pub = NULL;
  size_t named_pub_len = 0;
  CHECK(fenra_verify_get_named_key_public(handle, "from-another-process", &named_pub,
                                          &named_pub_len) == 0);
  CHECK(named_pub_len == 32 && named_pub && memcmp(named_pub, rfc8032_public, 32) == 0);
  fenra_verify_free(named_pub);
  /* The exact match also shows that the device key generated above is not listed among the named
     keys. */
  CHECK(fenra_verify_list_named_keys(handle, &list) == 0 &&
        strcmp(list, "[\"from-another-process\"]") == 0);
  fenra_verify_free_string(list);
  CHECK(fenra_verify_delete_named_key(handle, "from-another-process") == 0);
  CHECK(fenra_verify_has_named_key(handle, "from-another-process") == 0);
  CHECK(fenra_verify_list_named_keys(handle, &list) == 0 && strcmp(list, "[]") == 0);
  fenra_verify_free_string(list);
  /* Deleting a name that was never stored counts as success, so a host need not ask first. */
  CHECK(fenra_verify_delete_named_key(handle, "never-stored") == 0);

  /* Several threads on one handle. */
  pthread_t threads[8];
  struct worker workers[8];
  for (int i = 0; i < 8; ++i) {
    workers[i].handle = handle;
    workers[i].failed = 0;
    /* The workers live in main's stack frame, which is sound because every thread is joined before
       main goes on. */
    pthread_create(&threads[i], NULL, work, &workers[i]);
  }
  for (int i = 0; i < 8; ++i) {
    /* The join must come before the flag is read: it is what makes the thread's last write visible
       here. */
    pthread_join(threads[i], NULL);
    CHECK(!workers[i].failed);
  }

  /* Key exchange through JSON, both algorithms, initiator and responder agreeing. */
  uint8_t secret[32];
  /* A fixed pattern running 1, 4, 7 up to 94, so each byte differs and fits without wrapping. */
  for (int i = 0; i < 32; ++i) secret[i] = (uint8_t)(i * 3 + 1);
  uint8_t* init = NULL;
  size_t init_len = 0;
  /* The peer key is not needed to be right for the initiator; the responder below uses it. */
  CHECK(fenra_verify_kex_initiate_classical(key32, &init, &init_len) == 0);
  CHECK(init_len > 0 &&
        memcmp(init, "{\"algorithm\":\"classical-x25519-hkdf-sha256-v1\"", 46) == 0);
  uint8_t* answer = NULL;
  size_t answer_len = 0;
  CHECK(fenra_verify_kex_respond_classical(secret, init, init_len, &answer, &answer_len) == 0);
  /* The 16 bytes compared are the text up to the opening bracket; a length above 15 guarantees
     that they are there. */
  CHECK(answer_len > 15 && memcmp(answer, "{\"session_key\":[", 16) == 0);
  fenra_verify_free(answer);
  uint8_t* refused = NULL;
  size_t refused_len = 0;
  /* A readable message that names the classical algorithm is refused by the hybrid responder with
     -4, the same status as unreadable JSON. */
  CHECK(fenra_verify_kex_respond_hybrid_with_public(secret, secret, 32, secret, 32, init, init_len,
                                                    &refused, &refused_len) == -4);
  fenra_verify_free(init);
  /* init still holds the address released just before. The call is expected to fail, and nothing
     reads or releases init after it. */
  CHECK(fenra_verify_kex_initiate_hybrid(key32, secret, 32, &init, &init_len) == -99);

  /* Federation identity: refusals inside the result, then a real creation. */
  char* result = NULL;
  /* The status is 0 although the configuration is unreadable: only null pointers and text that is
     not UTF-8 gave -1 above. Each answer is a new string, so it is released before result is used
     again. */
  CHECK(fenra_verify_create_federation_identity("not json", &result) == 0);
  CHECK(result && contains(result, "\"error\":\"invalid config JSON: ") &&
        contains(result, "\"ok\":false"));
  fenra_verify_free_string(result);
  /* Valid JSON that is not an object is treated like an object without the required member. */
  CHECK(fenra_verify_create_federation_identity("[]", &result) == 0);
  CHECK(result && strcmp(result, "{\"error\":\"config.seed_dir is required\",\"ok\":false}") == 0);
  fenra_verify_free_string(result);
  char config[8192];
  /* The paths are pasted in without JSON escaping, so WORK_DIR and SEED_DIR must not contain
     quotes or backslashes. */
  snprintf(config, sizeof config,
           "{\"seed_dir\":\"%s\",\"label\":\"c host\",\"identity_type\":\"node\","
           "\"keys_dir\":\"%s/keys\",\"transport_hints\":[[\"http\",\"https://node.example\"]]}",
           argv[2], argv[1]);
  CHECK(fenra_verify_create_federation_identity(config, &result) == 0);
  CHECK(result && contains(result, "\"ok\":true") && contains(result, "\"code\":\"FENRA-V3-") &&
        contains(result, "\"kind\":\"federation_key_record\""));
  if (result && !contains(result, "\"ok\":true")) fprintf(stderr, "%s\n", result);
  fenra_verify_free_string(result);

  /* After the callback is removed, nothing more reaches it. */
  fenra_verify_set_log_callback(NULL);
  /* Read after the callback was removed, so events from the earlier calls are already in the
     number and any increase must come from the call that follows. */
  const int seen = atomic_load(&events_seen);
  CHECK(fenra_verify_has_key(NULL) == -1);
  CHECK(atomic_load(&events_seen) == seen);

  /* Comes after all threads were joined, since none may still use the handle. */
  fenra_verify_destroy(handle);
  fenra_verify_destroy(NULL);

  /* These calls take no handle, so they work after it has been destroyed. */
  test_canonical_subject();

  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
