#pragma once

// The small records and enumerations through which the node reports its resolved configuration
// and its operating modes. None has a wire form of its own: they reach logs as structured-event
// fields in their standard debug text (`debug_text`, plain or alternate form) and ride inside
// error values. Variant and field order is the declaration order below, which the debug text
// shows.
//
// The consent gate's refusal (ConsentGateRefused with its family and stance) lives with
// FederationError, which carries it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fenra::records {

// The node's configuration once every key has been resolved.
struct ResolvedConfig {
  bool transport_node = false;
  bool store_and_forward = false;
  std::uint64_t scorer_cadence_secs = 0;
  std::int64_t scorer_window = 0;
  std::uint32_t scorer_sample_gate = 0;
  double scorer_target_n_eff = 0.0;
  std::uint64_t replication_reconcile_secs = 0;
  std::uint64_t retention_cadence_secs = 0;
  std::uint32_t retention_max_age_days = 0;
  std::uint64_t retention_max_disk_gb = 0;
  std::uint32_t retention_audit_log_max_age_days = 0;
  std::string mode;
  std::string listen_addr;
  std::vector<std::string> bootstrap_peers;
  bool announce_ownership = false;
  std::string node_alias;
  std::vector<std::string> admin_key_ids;
  std::string oauth_callback_base_url;
  bool radio_enabled = false;
  std::string radio_serial_port;
  std::uint32_t radio_frequency_hz = 0;
  std::uint32_t radio_bandwidth_hz = 0;
  std::uint8_t radio_spreading_factor = 0;
  std::uint8_t radio_coding_rate = 0;
  std::uint8_t radio_tx_power_dbm = 0;

  bool operator==(const ResolvedConfig&) const = default;
};

// A configuration or self-plane value as read from JSON. Dict entries are kept sorted by key.
struct ConfigValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using List = std::vector<ConfigValue>;
  using Dict = std::map<std::string, ConfigValue>;
  // Null, Bool, I64, F64, Str, List, Dict.
  std::variant<Null, bool, std::int64_t, double, std::string, List, Dict> value;

  bool operator==(const ConfigValue&) const = default;
};

// Where the group-messaging state of rooms lives on this host.
namespace mls_storage_mode {
struct Durable {
  std::string path;     // the on-disk store
  std::string custody;  // the custody the store is sealed under
  bool operator==(const Durable&) const = default;
};
struct Ephemeral {
  std::string reason;  // why no sealed on-disk store could be rooted
  bool operator==(const Ephemeral&) const = default;
};
}  // namespace mls_storage_mode

using MlsStorageMode = std::variant<mls_storage_mode::Durable, mls_storage_mode::Ephemeral>;

enum class MeshConfigDepth : std::uint8_t { Full, SummaryOnly };
enum class MeshConfigGate : std::uint8_t { Open, Paused };
// What the capacity scorer does on a tick.
enum class ScorerRunDecision : std::uint8_t {
  RunNoBaseline,
  RunCorpusChanged,
  RunIdleRefresh,
  Skip
};
// The role of a sign-in certificate.
enum class WaRole : std::uint8_t { Root, Authority, Observer };
// The role of a signed-in user or service.
enum class UserRole : std::uint8_t { Observer, Admin, Authority, SystemAdmin, ServiceAccount };
// Where an edge transport setting came from.
enum class SettingSource : std::uint8_t { Config, Env, EnvInvalid, Default };
enum class RootBootstrapOutcome : std::uint8_t { AlreadyBootstrapped, SeededRoot, NoSeedAvailable };
// Whether the emitter of a content-class withdrawal may emit it.
enum class EmitterAuthorization : std::uint8_t { Admitted, NotAuthorized, Unevaluable };

// ---- debug text ----

std::string debug_text(const ResolvedConfig& value, bool alternate = false);
std::string debug_text(const ConfigValue& value, bool alternate = false);
std::string debug_text(const MlsStorageMode& value, bool alternate = false);
// A unit variant prints its name in both forms.
std::string_view debug_text(MeshConfigDepth value) noexcept;
std::string_view debug_text(MeshConfigGate value) noexcept;
std::string_view debug_text(ScorerRunDecision value) noexcept;
std::string_view debug_text(WaRole value) noexcept;
std::string_view debug_text(UserRole value) noexcept;
std::string_view debug_text(SettingSource value) noexcept;
std::string_view debug_text(RootBootstrapOutcome value) noexcept;
std::string_view debug_text(EmitterAuthorization value) noexcept;

}  // namespace fenra::records
