#pragma once

// The one narrow interface through which the edge reads directory keys: a hybrid signature
// checked by a directory key, the raw Ed25519 key of a key id, and the accord-holder keys. The
// edge never reads key rows itself; keys carried in a payload are never used.
//
// StoreDirectoryVerifier is its one implementation, written once over the store's
// FederationDirectory and so serving every backend. It holds nothing but a shared reference to
// the store: no cache, no state, no lock of its own; any number of calls may run at once.
//
// Key texts are decoded strictly (standard alphabet, canonical '=' padding, zero trailing bits)
// and an Ed25519 key must be exactly 32 bytes.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/records/hybrid_verify.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge {

struct AccordHolderKey {
  std::string key_id;
  std::string identity_ref;
  std::array<std::uint8_t, 32> public_key{};
};

class DirectoryVerifier {
 public:
  virtual ~DirectoryVerifier() = default;

  // The directory's hybrid check, unchanged: an unknown key id and a failed lookup are its
  // refusal outcomes (records::HybridVerifyError), never an EdgeError.
  virtual records::VerifyOutcome verify_hybrid_via_directory(
      std::span<const std::uint8_t> message, std::string_view signature_key_id,
      std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
      records::HybridPolicy policy, std::optional<std::chrono::nanoseconds> row_age) const = 0;

  // The records of identity type "accord_holder", in the directory's order, duplicates kept.
  // The first record whose key does not decode fails the whole listing. Throws EdgeError
  // (Persist): "list_keys_by_identity_type: {}", "accord-holder pubkey base64 decode for
  // key_id={}: {}", "accord-holder pubkey length != 32 for key_id={} (got {})".
  virtual std::vector<AccordHolderKey> list_accord_holders() const = 0;

  // The Ed25519 key of `key_id`, or none when the directory holds no record for it. The record
  // is taken as the directory returns it (no validity, revocation or post-quantum check).
  // Throws EdgeError (Persist): "lookup_public_key: {}",
  // "federation_keys.pubkey_ed25519_base64 decode for key_id={}: {}",
  // "federation_keys.pubkey_ed25519 length != 32 for key_id={} (got {})".
  virtual std::optional<std::array<std::uint8_t, 32>> lookup_public_key(
      std::string_view key_id) const = 0;
};

class StoreDirectoryVerifier final : public DirectoryVerifier {
 public:
  explicit StoreDirectoryVerifier(std::shared_ptr<const federation::FederationDirectory> store);

  records::VerifyOutcome verify_hybrid_via_directory(
      std::span<const std::uint8_t> message, std::string_view signature_key_id,
      std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
      records::HybridPolicy policy, std::optional<std::chrono::nanoseconds> row_age) const override;
  std::vector<AccordHolderKey> list_accord_holders() const override;
  std::optional<std::array<std::uint8_t, 32>> lookup_public_key(
      std::string_view key_id) const override;

 private:
  std::shared_ptr<const federation::FederationDirectory> store_;
};

}  // namespace fenra::edge
