#pragma once

// The secrets service, written once over a backend's SecretsStore: the active master key with
// its bytes, direct encryption, the race-safe claim of a detected secret, the inbound filter
// that replaces detected secrets by placeholders, and the service statistics. Every failure is
// a store::secrets::SecretsError. Synchronous and thread-safe (the store is); async callers run
// it on the blocking pool. Any number of services, in one process or many sharing a database,
// may claim at once: the store's unique content HMAC alone decides which claim stores a row.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/engine/secrets/master_key_ref.hpp"
#include "fenra/engine/secrets/software_keys.hpp"
#include "fenra/keyring/secure_blob_storage.hpp"
#include "fenra/store/secrets.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::secrets {

inline constexpr std::string_view kHardwareMasterContext = "secrets-store-master-v1";

// The platform's hardware-rooted derivation of a master key from a sealed seed. Throws
// SecretsError (HardwareKeyUnavailable when the platform cannot). A host without such storage
// passes none, and every hardware key is then unavailable.
class HardwareMasterSource {
 public:
  struct Derived {
    MasterKeyBytes key{};
    std::string descriptor;
  };
  virtual ~HardwareMasterSource() = default;
  virtual Derived derive(std::string_view context, bool create) const = 0;
};

struct ActiveMasterKey {
  std::string key_ref;
  std::string key_kind;
  std::optional<std::string> descriptor;
  MasterKeyBytes bytes{};
};

struct SecretsServiceStats {
  store::secrets::SecretsStatsCounts counts;
  bool encryption_enabled = false;
  bool hardware_key_active = false;
};
base::json::Value service_stats_json(const SecretsServiceStats& stats);

struct DetectionResult {
  std::string filtered_text;
  std::vector<store::secrets::SecretReference> refs;
};
base::json::Value detection_result_json(const DetectionResult& result);

// The members `config_id` (text) and `new_config` (any value) of an update request; both
// required, others ignored, none twice. Throws SecretsError::InvalidArgument with the reason.
struct FilterUpdateRequest {
  std::string config_id;
  base::json::Value new_config;
};
FilterUpdateRequest decode_filter_update_request(std::string_view updates_json);

// The answer of a recall: whether the UUID names a row, its plaintext when opened, and why a
// found row failed to open.
struct SecretRecallResult {
  bool found = false;
  std::optional<std::string> value;
  std::optional<std::string> error;
};
base::json::Value recall_result_json(const SecretRecallResult& result);

// A secret the caller detected itself. Decoding takes one JSON object (members in any order,
// unknown ones ignored, none twice, the first five required); throws
// SecretsError::InvalidArgument with the decoder's reason.
struct DetectedSecret {
  std::string secret_uuid;
  std::string value;
  std::string description;
  store::secrets::Sensitivity sensitivity = store::secrets::Sensitivity::High;
  std::string detected_pattern;
  std::optional<std::string> context_hint;
  std::optional<std::string> source_message_id;
  std::vector<std::string> auto_decapsulate_for_actions;
  bool manual_access_only = false;
};
DetectedSecret decode_detected_secret(std::string_view payload_json);
// {"outcome":"stored"|"already_claimed","ref":{...}}; written sorted, as detection's envelope.
base::json::Value detected_outcome_json(const store::secrets::DetectedOutcome& outcome);

// The caller's context of a decapsulation request: `action_type`, `accessor` and `purpose`
// (text, required), `trace_id` and `thought_id` (text or null, optional); other members are
// ignored, none twice. Throws SecretsError::InvalidArgument with the decoder's reason.
struct DecapsulationContext {
  std::string action_type;
  std::string accessor;
  std::string purpose;
  std::optional<std::string> trace_id;
  std::optional<std::string> thought_id;
};
DecapsulationContext decode_decapsulation_context(std::string_view ctx_json);

class SecretsService {
 public:
  // Rows re-sealed and written per transaction by reencrypt_all.
  static constexpr std::size_t kReencryptChunkRows = 64;

  explicit SecretsService(std::shared_ptr<const store::secrets::SecretsStore> store,
                          std::shared_ptr<const HardwareMasterSource> hardware = nullptr,
                          std::size_t reencrypt_chunk_rows = kReencryptChunkRows);

  const store::secrets::SecretsStore& store() const { return *store_; }

  // The active row and its bytes: from this process's key store, else (hardware rows only)
  // derived and cached. Crypto "active master key {ref} has no in-memory bytes — restart
  // cleared the in-process key store" for a software key this process does not hold.
  ActiveMasterKey active_master_key() const;
  // 32 bytes from the platform (minting the seed first only when `create`), or
  // HardwareKeyUnavailable "... — keeping the software master key".
  HardwareMasterSource::Derived hardware_secrets_master_key(bool create) const;

  // base64(salt || nonce || ciphertext-with-tag) under the active key; logs "direct encrypt".
  std::string direct_encrypt(std::string_view plaintext) const;
  // The inverse, always under the key active now; logs "direct decrypt".
  std::string direct_decrypt(std::string_view sealed_base64) const;

  store::secrets::ClaimOutcome try_claim_secret(std::string_view plaintext,
                                                std::string_view description,
                                                store::secrets::Sensitivity sensitivity,
                                                const std::vector<std::string>& actions,
                                                std::string_view accessor) const;

  // Every match of the "global" catalog's patterns, in catalog order, is claimed and replaced
  // by "{SECRET:<uuid>:<description>}". A failure ends the call; claims made stay stored.
  DetectionResult process_incoming_text(std::string_view text, std::string_view source_message_id,
                                        std::string_view accessor) const;

  SecretsServiceStats get_service_stats() const;
  // The store answers (its probe's Backend failure is thrown) and a master key is usable.
  bool is_healthy() const;

  // Seals `value` under the active key as a manually keyed row named `key`.
  void store_secret(std::string_view key, std::string_view value, std::string_view accessor) const;
  // The plaintext of the newest row named `key`, opened with the key its row names; none when
  // no row has that name.
  std::optional<std::string> retrieve_secret(std::string_view key, std::string_view accessor) const;
  // A row by UUID (any accepted form); opened only when `decrypt` is set. A row that does not
  // open is reported in the result, not thrown; a key this process does not hold is thrown.
  SecretRecallResult recall_secret(std::string_view uuid, std::string_view purpose,
                                   std::string_view accessor, bool decrypt) const;
  bool forget_secret(std::string_view uuid, std::string_view accessor) const;
  // The caller's UUID and metadata, de-duplicated on the content HMAC as detection is.
  store::secrets::DetectedOutcome store_detected_secret(const DetectedSecret& secret,
                                                        std::string_view accessor) const;
  // Registers 32 key bytes (fresh when none are given) under a new reference, stages the row
  // and activates it when no key is active yet; answers the reference that is active for this
  // rotation's first use, or the staged one.
  std::string rotate_master_key(const std::optional<std::vector<std::uint8_t>>& new_master,
                                std::string_view accessor) const;
  // Seals every stored secret again under `target`, whose bytes this process must hold, each
  // opened with the key its own row names. The rows are re-sealed and written chunk by chunk
  // (one transaction each, the sealing outside the store's lock); when no row failed to open,
  // a last transaction makes `target` the only active key and retires every other. A row that
  // does not open is listed, never an error. An error ends the run with the chunks before it
  // committed and no key switched: every row still names the key that opens it.
  RotationResult reencrypt_all(const MasterKeyRef& target, std::string_view accessor) const;
  // Stages a key derived from the hardware-sealed seed (minted on first use) and re-encrypts
  // everything under it. Crypto "hardware migration re-encrypted ... partially migrated ..."
  // when some rows did not open: the former key then stays active.
  MasterKeyRef migrate_to_hardware_key(std::string_view accessor) const;

 private:
  void log_quietly(const store::secrets::AccessLogRecord& record) const;

  std::shared_ptr<const store::secrets::SecretsStore> store_;
  std::shared_ptr<const HardwareMasterSource> hardware_;
  std::size_t reencrypt_chunk_rows_;
};

// The hardware-rooted master of this platform: the seed "fenralens-secrets-seed" in the secure
// blob storage of service "fenra-persist-secrets" under $FENRA_DATA_DIR/keyring, derived with
// HKDF-SHA-256 for one context label. Storage that is not hardware-backed is refused, so on a
// host with the software fallback only every derivation answers HardwareKeyUnavailable. One
// process-wide lock serialises the seed's existence check, minting and derivation.
class SealedSeedMasterSource final : public HardwareMasterSource {
 public:
  using OpenStorage = std::function<std::unique_ptr<keyring::SecureBlobStorage>(
      std::string_view service, const std::filesystem::path& directory)>;
  // `open` stands in for the platform's storage selection (tests pass a hardware double).
  explicit SealedSeedMasterSource(OpenStorage open = {});
  Derived derive(std::string_view context, bool create) const override;

 private:
  OpenStorage open_;
};

// The platform's secure blob storage for a service in a directory (the keyring's selection).
using keyring::create_secure_blob_storage;

// The store of the engine's own backend (SQLite or PostgreSQL).
std::shared_ptr<const store::secrets::SecretsStore> secrets_store_of(const EngineParts& parts);

}  // namespace fenra::engine::secrets
