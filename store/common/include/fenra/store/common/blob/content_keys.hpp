#pragma once

// The node's own key material as every relational store keeps it: the content master (one row,
// created on first use and never replaced, "software" with its key bytes or "hardware" with a
// descriptor of the hardware-rooted derivation) and the content-KEM identity (X25519 +
// ML-KEM-768, minted once, the private halves stored only sealed under the master). What needs
// no database lives here; each store runs the reads and the insert-if-absent writes.
//
// Secrets: every buffer that held key bytes is wiped over its whole capacity before release.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/federation/at_rest/content_master.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::store::blob {

// The platform's hardware-rooted derivation of the content master, and the resolver that
// remembers a hardware-rooted master for the life of its owner: the at-rest cascade's, so the
// rules of the content master row exist once (fenra/federation/at_rest/content_master.hpp).
using HardwareContentMasterSource = federation::at_rest::HardwareContentMasterSource;
using HardwareMasterMemo = federation::at_rest::ContentMasterResolver;

// The row a store without one records (federation::at_rest::new_content_master_row). The caller
// wipes master_key_b64 after its insert.
federation::ContentMasterRecord content_master_candidate(const HardwareContentMasterSource* source);

// The key of a stored row (ContentMasterResolver::content_master_key_from_row); a refusal is
// BlobError backend carrying the at-rest crypto error's display ("at-rest crypto: ..."). Wipes
// the record's key text.
federation::ContentMasterKey content_master_key(federation::ContentMasterRecord& record,
                                                const HardwareMasterMemo& hardware);

// A freshly minted content-KEM identity: the public halves in base64 and the private halves as
// base64(nonce || AES-256-GCM(master, half)). The store inserts it if no identity exists yet;
// the stored row wins and a losing candidate is discarded.
struct ContentKemCandidate {
  std::string x25519_public_b64;
  std::string ml_kem_768_public_b64;
  std::string x25519_private_sealed_b64;
  std::string ml_kem_768_private_sealed_b64;
};
// Wipes `master` before returning or throwing.
ContentKemCandidate mint_content_kem_candidate(federation::ContentMasterKey& master);

// The stored identity's private halves opened under `master` (wiped before returning or
// throwing), with the ML-KEM public half decoded.
federation::ContentKemPrivateHalves open_content_kem_private_halves(
    federation::ContentMasterKey& master, std::string_view x25519_private_sealed_b64,
    std::string_view ml_kem_768_private_sealed_b64, std::string_view ml_kem_768_public_b64);

// Wipes a secret text over its whole capacity.
void wipe(std::optional<std::string>& text) noexcept;

}  // namespace fenra::store::blob
