/*
 * Argument checks for recording wire hashes and announced peers, each refusing bad input by
 * throwing a FederationError before the caller goes on. Hashes and keys are judged exactly as
 * given and are never rewritten into an acceptable form.
 */
#include "fenra/federation/rules/wire_hash_registers.hpp"

#include <string>

#include "fenra/base/text.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {

using records::FederationError;

// The accepted form is 64 characters from 0-9 and a-f, which is 32 bytes in hex. The length test
// also rejects empty text.
bool is_canonical_content_hash(std::string_view content_hash) noexcept {
  if (content_hash.size() != 64) return false;
  for (const char c : content_hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void check_known_wire_hash(std::string_view content_hash) {
  if (is_canonical_content_hash(content_hash)) return;
  // An empty hash would store but never page (`content_hash > ''` skips it), and a case variant
  // would be a second entry for one digest with its own ageing clock.
  throw FederationError::invalid_argument(
      "insert_known_wire_hash: " +
      base::quoted_debug(content_hash, base::DebugEscapes::kUnicodeControls) +
      " is not a canonical content hash (lowercase 64-hex sha256). Uppercase and short values "
      "are refused rather than normalised: an empty hash stores but can never be paged "
      "(`content_hash > ''` skips it), and a case variant becomes a SECOND entry for one digest "
      "with its own ageing clock");
}

// Checks just that both texts are present; it does not decode the key or test its length.
void check_announced_peer_arguments(std::string_view key_id,
                                    std::string_view pubkey_ed25519_base64) {
  if (key_id.empty() || pubkey_ed25519_base64.empty()) {
    throw FederationError::invalid_argument(
        "record_announced_peer: key_id and pubkey_ed25519_base64 must be non-empty");
  }
}

// Does no comparison itself and throws on every call, so the caller must first have established
// that the recorded key differs.
void refuse_announced_peer_conflict(std::string_view key_id) {
  throw FederationError::conflict(
      "announced peer " + std::string(key_id) +
      ": pubkey differs from the recorded announce (identity conflict, not a refresh)");
}

}  // namespace fenra::federation::rules
