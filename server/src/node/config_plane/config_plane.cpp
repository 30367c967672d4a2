#include "node/config_plane/config_plane.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <future>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "node/config_plane/setting_rules.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/envelope_core.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/records/scores.hpp"
#include "fenra/server/error.hpp"
#include "node/key_standing/key_standing.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::server::node::config_plane {

namespace json = base::json;

namespace {

constexpr std::int64_t kPageSize = 500;

struct CacheEntry {
  EngineIdentity engine;
  std::shared_ptr<const ConfigSnapshot> snapshot;
};

// The process-wide snapshot cache, oldest entry first. `cache_mutex` guards `cache` and
// `cache_generation`; it is never held across a scan, and removed snapshots are released after
// it is dropped.
std::mutex cache_mutex;
// Counts invalidations. A scan stores its snapshot only when no invalidation came while it ran:
// one that began before a configuration write and ended after the write's invalidation read
// the rows without the new one, and stored would hide the write from every reader for the TTL.
std::uint64_t cache_generation = 0;
std::vector<CacheEntry>& cache() {
  static std::vector<CacheEntry> entries = [] {
    std::vector<CacheEntry> first;
    first.reserve(4);
    return first;
  }();
  return entries;
}

// Scans running now, one per engine and generation. A reader that finds its engine's snapshot
// missing or stale while a scan of the same generation runs waits for that scan's outcome
// instead of scanning beside it: the running scan began after the reader's last invalidation,
// so it reads everything the reader's own scan would. A scan of an older generation is never
// joined. Guarded by `cache_mutex`; an entry leaves the list before its outcome is published.
struct InFlight {
  EngineIdentity engine;
  std::uint64_t generation;
  std::shared_future<std::shared_ptr<ConfigSnapshot>> outcome;
};
std::vector<InFlight>& in_flight() {
  static std::vector<InFlight> scans;
  return scans;
}
void drop_in_flight(EngineIdentity engine, std::uint64_t generation) {
  auto& scans = in_flight();
  std::erase_if(scans, [&](const InFlight& scan) {
    return scan.engine == engine && scan.generation == generation;
  });
}
// Moves every cached entry of `engine` into `removed`, so its snapshots are released only after
// the caller drops `cache_mutex`. The caller holds `cache_mutex`.
void take_entries_of(EngineIdentity engine, std::vector<CacheEntry>& removed) {
  auto& entries = cache();
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->engine == engine) {
      removed.push_back(std::move(*it));
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}
// The engine this thread is scanning, if any: a scan that reads the configuration of its own
// engine again must scan, not wait for itself.
thread_local EngineIdentity scanning_engine = nullptr;

std::atomic<std::uint64_t> scan_counter{0};

bool is_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

std::string quoted(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

const json::Value* member(const json::Value& envelope, std::string_view name) {
  return envelope.is_object() ? envelope.find(name) : nullptr;
}

std::optional<std::uint64_t> read_u64(const json::Value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const std::string& text = value->as_number().text;
  if (text.find_first_of(".eE-") != std::string::npos) return std::nullopt;
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// A configuration row of `attestation`, or none when any member does not fit.
std::optional<ConfigEntry> read_entry(const records::Attestation& attestation) {
  const json::Value& envelope = attestation.attestation_envelope;
  const json::Value* dimension = member(envelope, "dimension");
  if (dimension == nullptr || !dimension->is_string()) return std::nullopt;
  const std::string& dim = dimension->as_string();
  if (dim.size() <= 7 || dim.rfind("config:", 0) != 0) return std::nullopt;
  if (attestation.attestation_type != "supersedes" && attestation.attestation_type != "scores") {
    return std::nullopt;
  }
  const json::Value* key = member(envelope, "key");
  const json::Value* value = member(envelope, "value");
  const json::Value* updated_by = member(envelope, "updated_by");
  const json::Value* scope = member(envelope, "scope");
  const std::optional<std::uint64_t> version = read_u64(member(envelope, "version"));
  if (key == nullptr || !key->is_string() || value == nullptr || !version ||
      updated_by == nullptr || !updated_by->is_string() || scope == nullptr) {
    return std::nullopt;
  }
  ConfigEntry entry;
  try {
    entry.scope = read_config_scope(*scope);
  } catch (const NodeError&) {
    return std::nullopt;
  }
  if (dim != "config:" + key->as_string() + ":v1") return std::nullopt;
  entry.key = key->as_string();
  entry.value = ConfigValue::read(*value);
  entry.version = *version;
  entry.updated_by = updated_by->as_string();
  const json::Value* previous = member(envelope, "previous_version");
  if (previous != nullptr && previous->is_string()) entry.previous_version = previous->as_string();
  return entry;
}

}  // namespace

void validate_config_key(std::string_view key) {
  bool valid = !key.empty() && key.front() != '_' && key.front() != '.' && key.front() != '-';
  for (char c : key) valid = valid && is_key_char(c);
  if (valid) return;
  throw NodeError(
      "config key " + quoted(key) +
      " cannot name a leaf: a key is one `vocab` segment of `config:{key}:v1` (VR 3.1.7 R3 \u2014 "
      "lowercase ASCII letters, digits, `_`, `.`, `-`, starting with a letter or digit; no `:`), "
      "because persist v42 keys the config live set by the leaf (FenraPersist#814 part 3)");
}

const ConfigRow* live_config_row(const std::vector<ConfigRow>& rows, std::string_view key) {
  const ConfigRow* live = nullptr;
  for (const ConfigRow& row : rows) {
    if (row.entry.key != key) continue;
    // `>=` on a full tie: the row met later in scan order wins.
    if (live == nullptr || row.entry.version > live->entry.version ||
        (row.entry.version == live->entry.version && row.asserted_at >= live->asserted_at)) {
      live = &row;
    }
  }
  return live;
}

void invalidate_config_snapshot(EngineIdentity engine) {
  std::vector<CacheEntry> removed;
  {
    std::lock_guard lock(cache_mutex);
    ++cache_generation;
    take_entries_of(engine, removed);
  }
}

void clear_config_snapshots() {
  std::vector<CacheEntry> removed;
  {
    std::lock_guard lock(cache_mutex);
    ++cache_generation;
    removed.swap(cache());
    cache().reserve(4);
  }
}

std::size_t cached_config_engines() {
  std::lock_guard lock(cache_mutex);
  return cache().size();
}

std::shared_ptr<const ConfigSnapshot> cached_config_snapshot(
    EngineIdentity engine, const std::function<std::shared_ptr<ConfigSnapshot>()>& scan,
    const SnapshotClock& clock) {
  std::uint64_t generation = 0;
  std::promise<std::shared_ptr<ConfigSnapshot>> promise;
  {
    std::shared_future<std::shared_ptr<ConfigSnapshot>> running;
    {
      std::lock_guard lock(cache_mutex);
      generation = cache_generation;
      std::shared_ptr<const ConfigSnapshot> found;
      for (const CacheEntry& entry : cache()) {
        if (entry.engine == engine) found = entry.snapshot;
      }
      if (found) {
        const auto now = clock();
        if (now < found->built_at || now - found->built_at < kSnapshotTtl) return found;
      }
      if (scanning_engine != engine) {
        for (const InFlight& scan_running : in_flight()) {
          if (scan_running.engine == engine && scan_running.generation == generation) {
            running = scan_running.outcome;
          }
        }
        if (!running.valid()) {
          in_flight().push_back({engine, generation, promise.get_future().share()});
        }
      }
    }
    // The scan's own error reaches its waiters too, as it would have reached their own scans.
    if (running.valid()) return running.get();
  }

  const bool joinable = scanning_engine != engine;
  std::shared_ptr<ConfigSnapshot> fresh;
  try {
    const EngineIdentity outer = scanning_engine;
    scanning_engine = engine;
    try {
      fresh = scan();
    } catch (...) {
      scanning_engine = outer;
      throw;
    }
    scanning_engine = outer;
    fresh->built_at = clock();
  } catch (...) {
    if (joinable) {
      {
        std::lock_guard lock(cache_mutex);
        drop_in_flight(engine, generation);
      }
      promise.set_exception(std::current_exception());
    }
    throw;
  }
  std::vector<CacheEntry> removed;
  {
    std::lock_guard lock(cache_mutex);
    if (joinable) drop_in_flight(engine, generation);
    // Invalidated while scanning: the caller (and whoever waited on this scan) reads what it
    // scanned, nobody later does.
    if (generation == cache_generation) {
      take_entries_of(engine, removed);
      auto& entries = cache();
      if (entries.size() >= kMaxCachedEngines) {
        removed.push_back(std::move(entries.front()));
        entries.erase(entries.begin());
      }
      entries.push_back({engine, fresh});
    }
  }
  if (joinable) promise.set_value(fresh);
  return fresh;
}

ConfigPlane config_plane_of(const engine::EngineHandle& engine,
                            std::shared_ptr<const keyring::HardwareSigner> node_signer) {
  const engine::EngineParts& parts = engine.parts();
  ConfigPlane plane;
  plane.identity = &parts;
  plane.services = parts.services;
  if (node_signer) plane.services.classical_signer = std::move(node_signer);
  if (!plane.services.directory) plane.services.directory = parts.backend->directory();
  plane.set_node_key_id = [backend = parts.backend](const std::string& key_id) {
    backend->set_node_key_id(key_id);
  };
  return plane;
}

std::string node_federation_key_id(const ConfigPlane& plane) {
  try {
    // The same derivation the serve makes its federation key id with.
    if (plane.services.local_signer) return engine::derive_key_id(*plane.services.local_signer);
    return engine::federation_key_id_of(plane.services);
  } catch (const std::exception& e) {
    throw NodeError::context("resolve config-plane identity", e);
  }
}

std::shared_ptr<ConfigSnapshot> scan_config_plane(const ConfigPlane& plane) {
  const std::uint64_t scan = scan_counter.fetch_add(1) + 1;
  const auto started = std::chrono::steady_clock::now();
  const base::Instant began_at = plane.services.clock();
  const std::string identity = node_federation_key_id(plane);
  const federation::FederationDirectory& directory = *plane.services.directory;

  // The node's own configuration attestations, page after page, in arrival order. The read
  // runs as the node itself, so its own self-scoped rows are visible to it.
  std::vector<records::Attestation> attestations;
  records::AttestationFilter filter;
  filter.attesting_key_id = identity;
  filter.dimension_prefixes = {"config:"};
  try {
    std::optional<records::AttestationCursor> cursor;
    while (true) {
      records::ScoresPage page = directory.list_scores(filter, cursor, kPageSize, identity);
      if (page.items.empty()) break;
      for (records::Attestation& item : page.items) attestations.push_back(std::move(item));
      if (!page.next_cursor) break;
      cursor = std::move(page.next_cursor);
    }
  } catch (const std::exception& e) {
    throw NodeError::context("list config attestations for " + identity, e);
  }

  // Rows the node withdrew or recanted, page after page: a retraction past the first page must
  // still take its row out of force. A failed query keeps what its earlier pages gave; it never
  // fails the scan.
  std::unordered_set<std::string> withdrawn;
  for (const char* type : {"withdraws", "recants"}) {
    records::AttestationFilter retractions;
    retractions.attesting_key_id = identity;
    retractions.attestation_type = type;
    try {
      std::optional<records::AttestationCursor> cursor;
      while (true) {
        records::ScoresPage page = directory.list_scores(retractions, cursor, kPageSize, identity);
        if (page.items.empty()) break;
        for (const records::Attestation& item : page.items) {
          withdrawn.insert(item.attested_key_id);
          withdrawn.insert(item.subject_key_ids.begin(), item.subject_key_ids.end());
        }
        if (!page.next_cursor) break;
        cursor = std::move(page.next_cursor);
      }
    } catch (const std::exception&) {
      // Counted as no further retraction of this type.
    }
  }

  // Rows signed after a revocation of the author's key took effect do not stand.
  std::vector<records::Revocation> author_revocations;
  try {
    author_revocations =
        std::move(node::key_standing::load_author_revocations(directory, {identity})[identity]);
  } catch (const std::exception& e) {
    throw NodeError::context("read revocations for the config-plane author", e);
  }
  const std::string fingerprint = author_revocations.empty()
                                      ? std::string()
                                      : author_revocations.front().revoked_key_sha256_ed25519_raw;

  auto snapshot = std::make_shared<ConfigSnapshot>();
  snapshot->author_key_id = identity;
  snapshot->scan = scan;
  for (const records::Attestation& attestation : attestations) {
    std::optional<ConfigEntry> entry = read_entry(attestation);
    if (!entry) continue;
    auto head = snapshot->heads.find(entry->key);
    if (head == snapshot->heads.end() || head->second.version < entry->version ||
        (head->second.version == entry->version &&
         head->second.asserted_at < attestation.asserted_at)) {
      snapshot->heads[entry->key] = {attestation.attestation_id, entry->version,
                                     attestation.asserted_at};
    }
    if (withdrawn.contains(attestation.attestation_id)) continue;
    try {
      if (!directory.revocations_for(attestation.attestation_id).empty()) continue;
    } catch (const std::exception&) {
      // A failed lookup does not hide the row.
    }
    const node::key_standing::StandingVerdict verdict = node::key_standing::statement_key_standing(
        identity, fingerprint, author_revocations,
        node::key_standing::signed_asserted_at(attestation).value_or(node::key_standing::latest_instant()),
        began_at);
    if (verdict.standing != 0) {
      node::key_standing::log_revoked_after_refusal("graph_config", attestation, verdict);
      continue;
    }
    snapshot->rows.push_back(
        {attestation.attestation_id, std::move(*entry), attestation.asserted_at});
  }
  const auto finished = std::chrono::steady_clock::now();
  base::log::debug(
      kLogTarget, "config plane scanned into a snapshot",
      {{"scan", scan},
       {"config_rows", static_cast<std::uint64_t>(snapshot->rows.size())},
       {"keys", static_cast<std::uint64_t>(snapshot->heads.size())},
       {"elapsed_ms",
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(finished - started).count())},
       {"ttl_s", static_cast<std::uint64_t>(kSnapshotTtl.count())}});
  return snapshot;
}

std::shared_ptr<const ConfigSnapshot> current_config_snapshot(const ConfigPlane& plane) {
  return cached_config_snapshot(plane.identity, [&] { return scan_config_plane(plane); });
}

std::optional<ConfigEntry> read_config_value(const ConfigPlane& plane, std::string_view key) {
  const std::shared_ptr<const ConfigSnapshot> snapshot = current_config_snapshot(plane);
  const ConfigRow* live = live_config_row(snapshot->rows, key);
  if (live == nullptr || live->entry.value.is_null()) return std::nullopt;
  return live->entry;
}

std::optional<std::vector<std::string>> read_config_string_list(const ConfigPlane& plane,
                                                                std::string_view key) {
  const std::optional<ConfigEntry> entry = read_config_value(plane, key);
  if (!entry || entry->value.kind() != ConfigValue::Kind::Array) return std::nullopt;
  const json::Value array = entry->value.to_json();
  std::vector<std::string> out;
  for (const json::Value& element : array.as_array())
    out.push_back(element.is_string() ? element.as_string() : json::write_compact(element));
  return out;
}

std::map<std::string, ConfigEntry> config_snapshot(const ConfigPlane& plane,
                                                   std::string_view prefix) {
  const std::shared_ptr<const ConfigSnapshot> snapshot = current_config_snapshot(plane);
  std::map<std::string, ConfigEntry> out;
  for (const ConfigRow& row : snapshot->rows) {
    if (row.entry.key.rfind(prefix, 0) != 0 || out.contains(row.entry.key)) continue;
    const ConfigRow* live = live_config_row(snapshot->rows, row.entry.key);
    if (live != nullptr && !live->entry.value.is_null()) out.emplace(row.entry.key, live->entry);
  }
  return out;
}

ConfigEntry write_config_entry(const ConfigPlane& plane, const std::string& key,
                               const ConfigValue& value, const std::string& updated_by,
                               ConfigScope scope) {
  validate_config_key(key);
  // A value the setting's readers cannot use is refused before anything is read or signed.
  require_setting_fits(key, value);
  invalidate_config_snapshot(plane.identity);
  const std::shared_ptr<const ConfigSnapshot> snapshot = current_config_snapshot(plane);
  const ConfigRow* live = live_config_row(snapshot->rows, key);
  const auto head_it = snapshot->heads.find(key);
  const ConfigHead* head = head_it == snapshot->heads.end() ? nullptr : &head_it->second;

  ConfigEntry entry;
  entry.key = key;
  entry.value = value;
  entry.updated_by = updated_by;
  entry.scope = scope;
  if (head != nullptr) {
    entry.version = std::max(head->version, live ? live->entry.version : 0) + 1;
    entry.previous_version = head->attestation_id;
  } else if (live != nullptr) {
    entry.version = live->entry.version + 1;
    entry.previous_version = live->attestation_id;
  } else {
    entry.version = 1;
  }
  const std::string type = head != nullptr ? "supersedes" : "scores";
  const std::string identity = node_federation_key_id(plane);
  const std::string dimension = "config:" + key + ":v1";

  json::Object envelope;
  envelope.push_back("dimension", dimension);
  envelope.push_back("attesting_key_id", identity);
  envelope.push_back("score", json::Value(json::Number{"1.0"}));
  envelope.push_back("cohort_scope", "self");
  envelope.push_back("witness_relation", "self");
  envelope.push_back("key", key);
  envelope.push_back("value", value.to_json());
  envelope.push_back("version", json::Value(entry.version));
  envelope.push_back("updated_by", updated_by);
  envelope.push_back("scope", std::string(scope_word(scope)));
  envelope.push_back("previous_version",
                     entry.previous_version ? json::Value(*entry.previous_version) : json::Value());
  if (head != nullptr) envelope.push_back("references_attestation_id", head->attestation_id);

  records::EnvelopeCore core;
  try {
    core = engine::parse_envelope_core(json::Value(std::move(envelope)));
  } catch (const std::exception& e) {
    throw NodeError(e.what());
  }
  std::string attestation_id;
  try {
    if (plane.set_node_key_id) engine::ensure_node_key_id(plane.services, plane.set_node_key_id);
    // Under the identity node_federation_key_id names, which the scan reads the entries by.
    attestation_id = engine::emit_attestation_as_node(
        plane.services, engine::emit_input(type, std::move(core), "self"), {});
  } catch (const NodeError&) {
    throw;
  } catch (const std::exception& e) {
    throw NodeError::context("emit_attestation_self(" + dimension + ", " + type + ")", e);
  }
  invalidate_config_snapshot(plane.identity);
  base::log::info(kLogTarget, "wrote config entry (signed, owner-gated at the API layer)",
                  {{"key", key},
                   {"version", entry.version},
                   {"updated_by", updated_by},
                   {"dimension", dimension},
                   {"kind", type},
                   {"renews", head != nullptr ? head->attestation_id : std::string("-")},
                   {"attestation_id", attestation_id}});
  return entry;
}

}  // namespace fenra::server::node::config_plane
