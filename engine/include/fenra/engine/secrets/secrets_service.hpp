#pragma once

// The secrets service, written once over a backend's SecretsStore: the active master key with
// its bytes, direct encryption, the race-safe claim of a detected secret, the inbound filter
// that replaces detected secrets by placeholders, and the service statistics. Every failure is
// a store::secrets::SecretsError. Synchronous and thread-safe (the store is); async callers run
// it on the blocking pool. Any number of services, in one process or many sharing a database,
// may claim at once: the store's unique content HMAC alone decides which claim stores a row.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/engine/secrets/software_keys.hpp"
#include "fenra/store/common/secrets/secrets_store.hpp"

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

class SecretsService {
 public:
  explicit SecretsService(std::shared_ptr<const store::secrets::SecretsStore> store,
                          std::shared_ptr<const HardwareMasterSource> hardware = nullptr);

  const store::secrets::SecretsStore& store() const { return *store_; }

  // The active row and its bytes: from this process's key store, else (hardware rows only)
  // derived and cached. Crypto "active master key {ref} has no in-memory bytes — restart
  // cleared the in-process key store" for a software key this process does not hold.
  ActiveMasterKey active_master_key() const;
  // 32 bytes from the platform, or HardwareKeyUnavailable "... — keeping the software master
  // key".
  HardwareMasterSource::Derived hardware_secrets_master_key() const;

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

 private:
  void log_quietly(const store::secrets::AccessLogRecord& record) const;

  std::shared_ptr<const store::secrets::SecretsStore> store_;
  std::shared_ptr<const HardwareMasterSource> hardware_;
};

// The store of the engine's own backend (SQLite or PostgreSQL).
std::shared_ptr<const store::secrets::SecretsStore> secrets_store_of(const EngineParts& parts);

}  // namespace fenra::engine::secrets
