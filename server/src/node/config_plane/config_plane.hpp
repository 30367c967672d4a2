#pragma once

// The node's runtime configuration: owner-signed attestations the node authors about itself in
// its own directory, one per written version of one key, under the dimension
// "config:{key}:v1". A scan reads them into an immutable snapshot (admitted rows in scan order
// plus the newest head per key); a process-wide cache keeps one snapshot per engine for two
// seconds so a burst of reads costs one scan. Writes sign with the node's own key and trust
// their caller for who may write: the owner gate lives in the callers.
//
// Threads: every operation blocks its calling thread on the directory and the signer (async
// callers go through the blocking pool). The cache mutex is held only while the list is edited,
// never across a scan, and snapshots are released after it is dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/federation_identity.hpp"

namespace fenra::engine {
class EngineHandle;
}
namespace fenra::keyring {
class HardwareSigner;
}

namespace fenra::server::node::config_plane {

inline constexpr std::string_view kLogTarget = "fenra_server::graph_config";

enum class ConfigScope { Local, Identity };
std::string_view scope_word(ConfigScope scope) noexcept;
// "local" or "identity"; anything else (a non-string included) is refused with a text that
// names both words.
ConfigScope read_config_scope(const base::json::Value& json);

// One configuration value, read from JSON without a tag: the first of null, boolean, signed
// 64-bit integer, 64-bit float, string, array, object that fits.
class ConfigValue {
 public:
  enum class Kind { Null, Bool, Integer, Float, String, Array, Object };

  ConfigValue() = default;
  // Every parsed JSON value fits one kind, so this cannot fail on the reader's output.
  static ConfigValue read(const base::json::Value& json);
  static ConfigValue of_string(std::string text);

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  std::int64_t integer() const noexcept { return integer_; }
  double real() const noexcept { return real_; }
  // The value as it is written back: an integer in decimal, a float in its shortest round-trip
  // form (a whole float keeps ".0", a non-finite one becomes null), arrays and objects as read.
  base::json::Value to_json() const;
  // Compact JSON, object members in byte order of their names at every depth.
  std::string compact() const;

  bool operator==(const ConfigValue&) const = default;

 private:
  Kind kind_ = Kind::Null;
  std::int64_t integer_ = 0;
  double real_ = 0;
  base::json::Value json_;  // bool, string, array and object kinds
};

struct ConfigEntry {
  std::string key;
  ConfigValue value;
  std::uint64_t version = 0;
  std::string updated_by;
  ConfigScope scope = ConfigScope::Local;
  std::optional<std::string> previous_version;  // attestation id of the superseded head

  bool operator==(const ConfigEntry&) const = default;
};
// {"key","value","version","updated_by","scope","previous_version"} compact, in that order.
std::string config_entry_json(const ConfigEntry& entry);

// Indented JSON: two spaces per level, one element or member per line, ": " after a member's
// name, members sorted by name, [] and {} for empty containers.
std::string indented_json(const base::json::Value& value);

struct ConfigRow {
  std::string attestation_id;
  ConfigEntry entry;
  base::Instant asserted_at;  // when the row was signed
};

// The newest configuration attestation seen for a key, admitted or not.
struct ConfigHead {
  std::string attestation_id;
  std::uint64_t version = 0;
  base::Instant asserted_at;
};

struct ConfigSnapshot {
  std::string author_key_id;
  std::vector<ConfigRow> rows;  // scan order
  std::unordered_map<std::string, ConfigHead> heads;
  std::chrono::steady_clock::time_point built_at;  // when the cache stored it
  std::uint64_t scan = 0;
};

inline constexpr std::chrono::seconds kSnapshotTtl{2};
inline constexpr std::size_t kMaxCachedEngines = 8;

// Throws NodeError unless `key` is one leaf segment: non-empty, lower-case ASCII letters,
// digits, '_', '.', '-', beginning with a letter or digit.
void validate_config_key(std::string_view key);

// Among the rows whose key equals `key` byte for byte: the highest version, then the latest
// signing instant, then the later row in scan order. Null when none names the key.
const ConfigRow* live_config_row(const std::vector<ConfigRow>& rows, std::string_view key);

// Any value unique per live engine (its shared parts' address).
using EngineIdentity = const void*;

// Removes every cached snapshot of `engine`; the next read scans again.
void invalidate_config_snapshot(EngineIdentity engine);
// Empties the whole cache; a serve calls it once at its start.
void clear_config_snapshots();
// The cached snapshot of `engine` while younger than the TTL (by `clock`), else `scan()` stamped
// and stored in its place (at most kMaxCachedEngines entries; the oldest goes first). A failing
// scan caches nothing, nor does one that an invalidation overtook. A caller that needs a scan
// while one for the same engine, begun since its last invalidation, is running waits for that
// scan and gets its snapshot or its error.
using SnapshotClock = std::function<std::chrono::steady_clock::time_point()>;
std::shared_ptr<const ConfigSnapshot> cached_config_snapshot(
    EngineIdentity engine, const std::function<std::shared_ptr<ConfigSnapshot>()>& scan,
    const SnapshotClock& clock = &std::chrono::steady_clock::now);
// How many engines hold a cached snapshot (for the cache's own checks).
std::size_t cached_config_engines();

// One engine's configuration plane: its store directory, its signers and the store's writer of
// the node-key-id slot.
struct ConfigPlane {
  EngineIdentity identity = nullptr;
  engine::EngineServices services;  // services.directory is set
  engine::SetNodeKeyId set_node_key_id;
};
// `node_signer`, when given, is the node's Ed25519 half: the signer the plane's rows are authored
// under, which the Engine's own key store need not be.
ConfigPlane config_plane_of(const engine::EngineHandle& engine,
                            std::shared_ptr<const keyring::HardwareSigner> node_signer = nullptr);

// The config-plane identity: the node's federation key id, derived from its Ed25519 key.
std::string node_federation_key_id(const ConfigPlane& plane);

std::shared_ptr<ConfigSnapshot> scan_config_plane(const ConfigPlane& plane);
std::shared_ptr<const ConfigSnapshot> current_config_snapshot(const ConfigPlane& plane);

// The live entry of `key`; none when no row is admitted or the live row holds null.
std::optional<ConfigEntry> read_config_value(const ConfigPlane& plane, std::string_view key);
// The key read as above as a list of texts, one per element of its JSON array: a string element
// gives its string, any other its compact JSON text. None when the key is absent or not an array.
std::optional<std::vector<std::string>> read_config_string_list(const ConfigPlane& plane,
                                                                std::string_view key);
// Key to live entry for every key starting with `prefix`, null values left out.
std::map<std::string, ConfigEntry> config_snapshot(const ConfigPlane& plane,
                                                   std::string_view prefix = {});
// Signs and stores the next version of `key`. Throws NodeError, before anything is read or
// written, for a key that is no leaf and for a value its setting's rule refuses
// (setting_rules.hpp; null, which ends the key, always fits).
ConfigEntry write_config_entry(const ConfigPlane& plane, const std::string& key,
                               const ConfigValue& value, const std::string& updated_by,
                               ConfigScope scope);

}  // namespace fenra::server::node::config_plane
