#pragma once

// The content master: one 32-byte key per store that lets this node read back everything it
// sealed, independently of any device key. It is either hardware-rooted (derived on demand from
// a seed sealed in the platform's hardware-backed storage; never written anywhere) or software
// (32 random bytes kept, base64, in the store's single content-master row). Every store creates
// its row with new_content_master_row and resolves whatever row is stored with
// ContentMasterResolver, so the rules below exist once for all backends.
//
// Self-retention: for every encrypted body it writes, the node keeps the body's DEK wrapped
// under the content master (key_wrap.hpp's self-wrap) as the at-rest grant of the reserved
// recipient "__persist_self__".

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::at_rest {

inline constexpr std::string_view kContentMasterLabel = "content-at-rest-master-v1";
inline constexpr std::string_view kSealedSeedName = "fenralens-secrets-seed";

// The platform's hardware-rooted derivation: a key derived under kContentMasterLabel from a seed
// held by hardware-backed storage. A host without such storage has no source.
class HardwareContentMasterSource {
 public:
  struct Derived {
    std::string descriptor;  // "hardware-blob-storage seed={seed} context={label}"
    ContentMasterKey key{};
  };
  virtual ~HardwareContentMasterSource() = default;
  // Creates the seed first when `create` is set and it is absent; without `create` an absent
  // seed is refused (a replacement would be a different key). Throws base::Error whose what()
  // is the failure text. Thread-safe; may block on the platform.
  virtual Derived derive(bool create) const = 0;
};

// The derivation with the create flag passed on. Throws base::Error "hardware content master
// unavailable: {reason}" (no source: "no hardware-backed secure storage on this platform (no TPM
// / Keystore / Secure Enclave)").
HardwareContentMasterSource::Derived derive_hardware_content_master(
    const HardwareContentMasterSource* source, bool create);

// The row a store inserts when it has none: ("hardware", no key, the source's descriptor) when
// the derivation with create set succeeds, else ("software", base64 of 32 fresh random bytes,
// "software content-at-rest master ({hardware failure})"). A failed draw throws BlobError backend
// "content-master rng: {error}". The caller wipes master_key_b64 once the row is inserted.
ContentMasterRecord new_content_master_row(const HardwareContentMasterSource* source);

// The key of a software row. Crypto refusals: "content master row says software but carries no
// key bytes", "content-master b64: {reason}", "content master is {n} bytes, expected 32",
// "content master row has unknown key_kind {"kind"}" (kinds compare exactly). A "hardware" row
// is ContentMasterResolver's.
ContentMasterKey decode_content_master_row(std::string_view key_kind,
                                           const std::optional<std::string>& master_key_b64);

// Resolves a stored row to its key. Holds the store's hardware source and the remembered
// hardware master: set at most once, after the first successful derivation, never cleared, so
// a second resolution never reaches the platform. One resolver per store. Thread-safe: the
// memory is guarded by `lock_`; derivations run outside it (concurrent first derivations all
// give the same key, and the first stored stays).
class ContentMasterResolver {
 public:
  explicit ContentMasterResolver(std::shared_ptr<const HardwareContentMasterSource> source)
      : source_(std::move(source)) {}
  ContentMasterResolver(const ContentMasterResolver&) = delete;
  ContentMasterResolver& operator=(const ContentMasterResolver&) = delete;
  ~ContentMasterResolver();  // wipes the remembered key

  const HardwareContentMasterSource* source() const noexcept { return source_.get(); }

  // software: decode_content_master_row; hardware: the remembered key, else a derivation with
  // create unset. A hardware row that cannot be derived fails with Crypto "content master is
  // recorded hardware-rooted but the hardware-sealed seed cannot be reached on this host —
  // refusing to re-mint over a corpus sealed under it (BLOB_ENCRYPTION_AT_REST.md §11.7)",
  // every time, and nothing is remembered; the derivation's own reason is dropped.
  ContentMasterKey content_master_key_from_row(const ContentMasterRecord& row) const;

 private:
  std::shared_ptr<const HardwareContentMasterSource> source_;
  mutable std::mutex lock_;                          // guards hardware_key_
  mutable std::optional<ContentMasterKey> hardware_key_;
};

// One blob's DEK as the writers hand it over.
struct BlobDek {
  BlobHash at_rest_sha256{};
  Dek dek;
};

// Keeps every DEK for this node: the content master is loaded (or created: this runs even for
// an empty list, so a store's first write makes its row), then, in order, each DEK is
// self-wrapped and stored as the grant (sha, "__persist_self__", "aes256_gcm_content_master",
// wrap, cohort_scope); an existing grant for the pair stays. Stops at the first failure: a wrap
// failure as at_rest_crypto_error, a store failure unchanged; grants stored before it stay.
void retain_deks_for_self(const BlobStorage& store, std::span<const BlobDek> deks,
                          std::string_view cohort_scope);

}  // namespace fenra::federation::at_rest
