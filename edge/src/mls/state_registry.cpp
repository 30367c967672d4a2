// The process-wide registries of the MLS state store: node id -> store (with its posture), and
// node id -> claims-file path. Each registry has its own short lock, held for one lookup,
// insert or removal and never across an open or a store operation.

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/edge/mls/state_store.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::edge::mls {
namespace {

constexpr std::string_view kServerTarget = "fenra_server::mls_state";
constexpr std::string_view kScopeTarget = "fenra_edge::mls::scope_state";

struct Entry {
  MlsStatePosture posture;
  MlsStore store;
  // Set when the host supplied the store itself; `open_mls_state_store` keeps such an entry
  // instead of opening its own.
  bool host_registered = false;
};

// A function-local static is built on first use, so the registry also works when called during
// static initialisation elsewhere.
std::mutex& stores_lock() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, Entry>& stores() {  // guarded by stores_lock()
  static std::unordered_map<std::string, Entry> m;
  return m;
}
std::mutex& claims_lock() {
  static std::mutex m;
  return m;
}
std::unordered_map<std::string, std::string>& claims_paths() {  // guarded by claims_lock()
  static std::unordered_map<std::string, std::string> m;
  return m;
}

// Returns a copy, so the caller can use it after the lock is released even if the entry is
// replaced or erased meanwhile.
std::optional<Entry> lookup(const std::string& id) {
  std::lock_guard lock(stores_lock());
  auto it = stores().find(id);
  if (it == stores().end()) return std::nullopt;
  return it->second;
}

// Replaces any entry already held for this id.
void insert(const std::string& id, Entry e) {
  std::lock_guard lock(stores_lock());
  stores()[id] = std::move(e);
}

}  // namespace

std::string posture_text(const MlsStatePosture& p) {
  if (p.kind == MlsStatePosture::Kind::Durable) return "Durable { path: " + p.path + ", custody: " + p.custody + " }";
  return "Ephemeral { reason: " + p.reason + " }";
}

// Picks a store in a fixed order: one the host registered under the rooms id, one it registered
// under the wire id, the store on disk, and last an in-memory one. A failed open is not thrown but
// shows in the returned posture, so callers that need durability must check its kind.
MlsStatePosture open_mls_state_store(const federation::BlobStorage& backend, const std::string& rooms_node_id,
                                     const std::string& wire_node_id, const std::string& store_path) {
  {
    std::lock_guard lock(claims_lock());
    // Recorded before the early returns below, so claims can be found even when the host's store
    // is kept. A store path of `/data/mls/state.db` gives `/data/mls/mls-claims.json`.
    claims_paths()[rooms_node_id] = (std::filesystem::path(store_path).parent_path() / "mls-claims.json").string();
  }
  // An entry without the host flag falls through and is replaced, including the in-memory one made
  // by `mls_state_store_for_node`. Code that fetched that store earlier keeps using it, so open
  // before handing stores out.
  if (auto e = lookup(rooms_node_id); e && e->host_registered) {
    base::log::info(kServerTarget, "MLS state: keeping the store the host registered for this node",
                    {{"posture", posture_text(e->posture)}});
    return e->posture;
  }
  if (wire_node_id != rooms_node_id) {
    if (auto e = lookup(wire_node_id); e && e->host_registered) {
      base::log::info(kServerTarget, "MLS state: keeping the store the host registered under the wire node",
                      {{"posture", posture_text(e->posture)}, {"wire", wire_node_id}, {"rooms", rooms_node_id}});
      // Files the same store under the rooms id with the host flag set, so the next open stops at
      // the first check.
      insert(rooms_node_id, Entry{e->posture, e->store, true});
      return e->posture;
    }
  }
  Entry entry;
  bool hardware_unavailable = false;
  std::string failure;
  try {
    federation::ContentMasterRecord row;
    try {
      // Loaded before the key, because the row's key kind is needed to classify a failure to
      // resolve the key.
      row = backend.load_or_init_content_master();
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("content master row: ") + e.what());
    }
    federation::ContentMasterKey key{};
    try {
      key = backend.resolve_content_master_key();
    } catch (const std::exception& e) {
      // Set before the throw, since the outer handler sees only the message text. A failure to
      // load the row leaves it false and ends in the error branch below.
      hardware_unavailable = row.key_kind == "hardware";
      throw std::runtime_error(hardware_unavailable
                                   ? std::string("the content master row says hardware; ") + e.what() +
                                         "; none is minted in its place (context=mls-state-at-rest-v1)"
                                   : std::string(e.what()));
    }
    // Every key kind other than `hardware` is reported as `software`.
    const std::string custody = row.key_kind == "hardware" ? "hardware" : "software";
    entry.store = open_mls_state_kv(store_path, key);
    crypto::secure_wipe(key.data(), key.size());
    entry.posture = {MlsStatePosture::Kind::Durable, store_path, custody, {}};
    const std::string descriptor = custody + " root: " + row.descriptor;
    base::log::info(kScopeTarget, "MLS-state store opened on disk (custody `" + custody + "`)",
                    {{"path", store_path}, {"custody", custody}, {"descriptor", descriptor}});
    base::log::info(kServerTarget,
                    "MLS state DURABLE — every room's group state is sealed on disk under persist's content master; "
                    "rooms survive a restart (FenraServer#630)",
                    {{"path", store_path}, {"custody", custody}, {"descriptor", descriptor}});
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // Gives the node a working store for this run; nothing in this branch writes to `store_path`.
    entry.store = new_in_memory_mls_store();
    if (hardware_unavailable) {
      entry.posture = {MlsStatePosture::Kind::Ephemeral, {}, {}, "hardware custody unavailable: " + failure};
      base::log::warn(kServerTarget,
                      "MLS state EPHEMERAL — this host has no hardware-sealed seed to root the store in, so room state "
                      "lives in memory: a restart loses every group, and this device rejoins its rooms by publishing a "
                      "fresh KeyPackage (FenraServer#630)",
                      {{"detail", failure}});
    } else {
      entry.posture = {MlsStatePosture::Kind::Ephemeral, {}, {}, "store refused to open: " + failure};
      base::log::error(kServerTarget,
                       "MLS state store EXISTS and will NOT open (wrong key, tampered rows or a backend fault) — running "
                       "with EPHEMERAL room state rather than overwrite it. Inspect the store before deleting anything "
                       "(FenraServer#630)",
                       {{"path", store_path}, {"error", failure}});
    }
  }
  // Copied first because the next line moves the entry away.
  const MlsStatePosture posture = entry.posture;
  insert(rooms_node_id, std::move(entry));
  return posture;
}

// Never fails for an unknown node: it registers an empty in-memory store and returns that. One
// lock covers both the search and the insert, so two first callers for the same node get the same
// store rather than one each.
MlsStore mls_state_store_for_node(const std::string& node_id) {
  std::lock_guard lock(stores_lock());
  auto it = stores().find(node_id);
  if (it != stores().end()) return it->second.store;
  Entry e{{MlsStatePosture::Kind::Ephemeral, {}, {}, "no store opened for this node (in-process)"},
          new_in_memory_mls_store(), false};
  MlsStore store = e.store;
  stores().emplace(node_id, std::move(e));
  return store;
}

// Unlike `mls_state_store_for_node`, this creates nothing, so it can ask about a node without
// registering it.
std::optional<MlsStatePosture> registered_posture(const std::string& node_id) {
  if (auto e = lookup(node_id)) return e->posture;
  return std::nullopt;
}

// Empty for a node that was never passed as the rooms id to `open_mls_state_store`, or that has
// been released since.
std::optional<std::string> claims_path_for_node(const std::string& node_id) {
  std::lock_guard lock(claims_lock());
  auto it = claims_paths().find(node_id);
  if (it == claims_paths().end()) return std::nullopt;
  return it->second;
}

// Reads the file again on each call, so changes on disk are seen without a reload. An empty result
// covers an unknown node, a missing file, bad JSON and a room without a claim, so it does not
// prove that no claim was made.
std::optional<CommitClaim> claim_for_room(const std::string& node_id, const std::string& room_id) {
  const auto path = claims_path_for_node(node_id);
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // An unreadable file reads as no claims.
  try {
    const base::json::Value v = base::json::parse(ss.str());
    if (!v.is_object()) return std::nullopt;
    const base::json::Value* claim = v.as_object().find(room_id);
    if (claim == nullptr) return std::nullopt;
    // `decode_claim` takes text, so the room's value is written back to JSON before decoding.
    return decode_claim(base::json::write_compact(*claim));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Unknown ids are ignored. A store filed under both the wire and rooms ids has two entries, so
// pass both to drop it from the registry. A later `mls_state_store_for_node` for a released id
// starts a new, empty in-memory store.
void release_mls_state(const std::vector<std::string>& node_ids) {
  for (const auto& id : node_ids) {
    {
      // The inner scope frees this lock before the claims lock is taken. The two are never held
      // together, so they cannot deadlock through lock order.
      std::lock_guard lock(stores_lock());
      stores().erase(id);
    }
    std::lock_guard lock(claims_lock());
    claims_paths().erase(id);
  }
}

}  // namespace fenra::edge::mls
