/* The software TPM plug-in the keyring tests load. It speaks the plug-in C interface (ABI 1 to
 * 3, chosen at run time) with real cryptography and no device: sealing is AES-256-GCM under a
 * key drawn once per loaded copy, signing and attestation keys are P-256 keys whose blobs are
 * their DER private keys, signatures are DER ECDSA over SHA-256.
 *
 * Beside the interface it exports fenra_test_tpm_get_state(): the knobs that make it misbehave and
 * the counters a test reads. A test dlopens the same file the keyring loads and so reaches the
 * state of the very copy the keyring calls. Knobs are set while no call is running; the
 * counters are updated with atomic builtins and may be read at any time. */

#ifndef FENRA_TEST_TPM_PLUGIN_H
#define FENRA_TEST_TPM_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum fenra_test_tpm_op {
  FENRA_TEST_TPM_SEAL,
  FENRA_TEST_TPM_UNSEAL,
  FENRA_TEST_TPM_SIGNER_CREATE,
  FENRA_TEST_TPM_SIGNER_PUBLIC,
  FENRA_TEST_TPM_SIGNER_SIGN,
  FENRA_TEST_TPM_AK_CREATE,
  FENRA_TEST_TPM_QUOTE,
  FENRA_TEST_TPM_EK_CERTIFICATE,
  FENRA_TEST_TPM_OP_COUNT
};

/* How fenra_tpm_quote frames a successful answer. */
enum fenra_test_tpm_framing {
  FENRA_TEST_TPM_FRAMING_NORMAL,       /* quoted, signature, PCR selection, AK public key */
  FENRA_TEST_TPM_FRAMING_FOUR_EMPTY,   /* four zero lengths, 16 bytes */
  FENRA_TEST_TPM_FRAMING_THREE_FIELDS, /* the normal answer without the AK public key */
  FENRA_TEST_TPM_FRAMING_FIVE_FIELDS,  /* the normal answer and one more field */
  FENRA_TEST_TPM_FRAMING_TRAILING_BYTE,
  FENRA_TEST_TPM_FRAMING_TRUNCATED /* the last length claims one byte more than follows */
};

enum { FENRA_TEST_TPM_MAX_RECORDED = 64 };

struct fenra_test_tpm_state {
  /* Knobs. */
  uint32_t abi_version;                      /* what fenra_tpm_plugin_abi_version reports; 3 */
  int available;                             /* what fenra_tpm_available reports; 1 */
  int fail_status[FENRA_TEST_TPM_OP_COUNT];  /* non-zero: the entry returns it and no output */
  int empty_output[FENRA_TEST_TPM_OP_COUNT]; /* non-zero: status 0 with a null output */
  /* non-zero: status 0 with a real buffer but an out_len no buffer can have (SIZE_MAX) */
  int oversized_output[FENRA_TEST_TPM_OP_COUNT];
  int quote_framing;      /* enum fenra_test_tpm_framing */
  unsigned sign_delay_us; /* how long fenra_tpm_signer_sign takes */

  /* Observations. */
  int calls[FENRA_TEST_TPM_OP_COUNT];
  int available_calls;
  int frees;
  int in_flight;                                   /* entries running right now */
  int max_in_flight;                               /* the most that ever ran at once */
  size_t last_input_len[FENRA_TEST_TPM_OP_COUNT];  /* message of sign, nonce of quote, in of seal */
  uint8_t last_nonce[FENRA_TEST_TPM_MAX_RECORDED]; /* the first bytes of the last quote's nonce */
};

/* The state of this loaded copy. */
struct fenra_test_tpm_state* fenra_test_tpm_get_state(void);
/* Knobs back to their defaults, counters to zero. The sealing key is kept. */
void fenra_test_tpm_reset(void);

#ifdef __cplusplus
}
#endif

#endif
