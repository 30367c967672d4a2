/*
 * Answers key and signature questions from the federation directory store. Signature checks are
 * passed straight to the records library with this store, while the two key lookups fetch rows,
 * decode their base64 and insist on 32-byte keys. Store and decoding failures surface as persist
 * errors, so callers can tell a broken directory from an absent key.
 */
#include "fenra/edge/directory_verifier.hpp"

#include <algorithm>

#include "fenra/base/encoding.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::edge {

StoreDirectoryVerifier::StoreDirectoryVerifier(
    std::shared_ptr<const federation::FederationDirectory> store)
    : store_(std::move(store)) {}

records::VerifyOutcome StoreDirectoryVerifier::verify_hybrid_via_directory(
    std::span<const std::uint8_t> message, std::string_view signature_key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    records::HybridPolicy policy, std::optional<std::chrono::nanoseconds> row_age) const {
  // The records:: qualifier is needed: the bare name would find this member function instead of
  // the library's.
  return records::verify_hybrid_via_directory(*store_, message, signature_key_id, ed25519_sig_b64,
                                              ml_dsa_65_sig_b64, policy, row_age);
}

// One undecodable or wrongly sized key fails the whole call, so a caller never gets a partial list
// of holders that looks complete.
std::vector<AccordHolderKey> StoreDirectoryVerifier::list_accord_holders() const {
  std::vector<records::KeyRecord> rows;
  try {
    rows = store_->list_keys_by_identity_type("accord_holder");
  } catch (const std::exception& e) {
    throw EdgeError::persist(std::string("list_keys_by_identity_type: ") + e.what());
  }
  std::vector<AccordHolderKey> holders;
  holders.reserve(rows.size());
  for (const records::KeyRecord& row : rows) {
    std::vector<std::uint8_t> key;
    try {
      key = base::base64_decode(row.pubkey_ed25519_base64);
    } catch (const std::exception& e) {
      throw EdgeError::persist("accord-holder pubkey base64 decode for key_id=" + row.key_id +
                               ": " + e.what());
    }
    // Checked before the copy below, which writes as many bytes as were decoded into a fixed-size
    // array.
    if (key.size() != 32) {
      throw EdgeError::persist("accord-holder pubkey length != 32 for key_id=" + row.key_id +
                               " (got " + std::to_string(key.size()) + ")");
    }
    AccordHolderKey holder{row.key_id, row.identity_ref, {}};
    std::copy(key.begin(), key.end(), holder.public_key.begin());
    holders.push_back(std::move(holder));
  }
  return holders;
}

std::optional<std::array<std::uint8_t, 32>> StoreDirectoryVerifier::lookup_public_key(
    std::string_view key_id) const {
  std::optional<records::KeyRecord> row;
  try {
    row = store_->lookup_public_key(key_id);
  } catch (const std::exception& e) {
    throw EdgeError::persist(std::string("lookup_public_key: ") + e.what());
  }
  // An unknown key is a normal empty result; a row that exists but holds a bad key throws instead.
  if (!row) return std::nullopt;
  std::vector<std::uint8_t> key;
  try {
    key = base::base64_decode(row->pubkey_ed25519_base64);
  } catch (const std::exception& e) {
    throw EdgeError::persist("federation_keys.pubkey_ed25519_base64 decode for key_id=" +
                             std::string(key_id) + ": " + e.what());
  }
  if (key.size() != 32) {
    throw EdgeError::persist("federation_keys.pubkey_ed25519 length != 32 for key_id=" +
                             std::string(key_id) + " (got " + std::to_string(key.size()) + ")");
  }
  // The exact length test above means the copy fills every byte of the array.
  std::array<std::uint8_t, 32> out{};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

}  // namespace fenra::edge
