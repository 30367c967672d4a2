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

#include "fenra/federation/blob_storage.hpp"

namespace fenra::store::blob {

// The platform's hardware-rooted derivation of the content master: a key derived from a seed
// that hardware-backed key storage holds. A host without such storage has no source (the
// derivation then fails and a new store takes the software posture).
class HardwareContentMasterSource {
 public:
  struct Derived {
    std::string descriptor;  // "hardware-blob-storage seed={seed_name} context={context}"
    federation::ContentMasterKey key{};
  };
  virtual ~HardwareContentMasterSource() = default;
  // Derives the 32-byte master under the context "content-at-rest-master-v1", creating the seed
  // first when allowed and absent. Throws base::Error whose what() is the failure text.
  virtual Derived derive(bool allow_seed_creation) const = 0;
};

class HardwareMasterMemo;

// The row a store without one records: "hardware" (the key itself not kept) when `source`
// derives with seed creation, else "software" with 32 fresh random bytes and the reason in its
// descriptor. The caller wipes master_key_b64 after its insert.
federation::ContentMasterRecord content_master_candidate(const HardwareContentMasterSource* source);

// The key of a stored row: a software row's base64 (canonical, 32 bytes), or `hardware` for a
// hardware row; BlobError backend "at-rest crypto: ..." otherwise. Wipes the record's key text.
federation::ContentMasterKey content_master_key(federation::ContentMasterRecord& record,
                                                const HardwareMasterMemo& hardware);

// The hardware-rooted master of a "hardware" row, derived without seed creation on first use
// and remembered for the life of its owner (a failure is not remembered, so the next call
// retries). Threads: any; the remembered key is guarded by its mutex and wiped on destruction.
class HardwareMasterMemo {
 public:
  explicit HardwareMasterMemo(std::shared_ptr<const HardwareContentMasterSource> source)
      : source_(std::move(source)) {}
  HardwareMasterMemo(const HardwareMasterMemo&) = delete;
  HardwareMasterMemo& operator=(const HardwareMasterMemo&) = delete;
  ~HardwareMasterMemo();

  const HardwareContentMasterSource* source() const noexcept { return source_.get(); }
  // BlobError backend "at-rest crypto: content master is recorded hardware-rooted but ..." when
  // there is no source or it fails.
  federation::ContentMasterKey key() const;

 private:
  std::shared_ptr<const HardwareContentMasterSource> source_;
  mutable std::mutex lock_;                                  // guards key_
  mutable std::optional<federation::ContentMasterKey> key_;  // wiped on destruction
};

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
