#pragma once

// The node's MLS state store: a sealed key-value store (one SQLite database, on disk or in
// memory) in which cohort groups keep their per-epoch state, and the room operations over it.
// Namespaces and keys are stored only blinded, keys and values only sealed.
//
// Thread safety: one MlsStateKv may be used from any thread; its connection is guarded by an
// internal mutex held for one operation at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"

namespace fenra::federation {
class BlobStorage;
}

namespace fenra::edge::mls {

class KvError : public base::Error {
 public:
  enum class Kind : std::uint8_t { Kv, Codec };
  KvError(Kind kind, std::string message);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The node's view of its sealed key-value store (store::kv::EncryptedKv under the MLS state
// scheme): namespaces as text, listings in key order, and every failure a KvError: "kv error:"
// for a refused namespace, a key that does not open the store or a database failure, "codec
// error:" for a record that does not unseal.
class MlsStateKv {
 public:
  ~MlsStateKv();
  MlsStateKv(const MlsStateKv&) = delete;
  MlsStateKv& operator=(const MlsStateKv&) = delete;

  // A fresh in-memory database sealed under `key`.
  static std::shared_ptr<MlsStateKv> in_memory(std::span<const std::uint8_t, 32> key);
  // Binds the store at `path` when it holds no verifier yet, else checks `key` against it; a
  // key that does not verify is refused (KvError) and the file is left as it was.
  static std::shared_ptr<MlsStateKv> open(const std::string& path, std::span<const std::uint8_t, 32> key);

  std::optional<std::vector<std::uint8_t>> get(std::string_view ns, std::span<const std::uint8_t> key) const;
  void put(std::string_view ns, std::span<const std::uint8_t> key, std::span<const std::uint8_t> value);
  std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> list(std::string_view ns) const;
  void remove(std::string_view ns, std::span<const std::uint8_t> key);

  struct Impl;
  // Built by in_memory() and open() only: Impl is private to the store.
  explicit MlsStateKv(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

using MlsStore = std::shared_ptr<MlsStateKv>;

// An in-memory store under a key made of two random version-4 UUIDs; never stored.
MlsStore new_in_memory_mls_store();
// Derives the store key from a 32-byte content master under the context
// "mls-state-at-rest-v1" and opens (or creates) the store file.
MlsStore open_mls_state_kv(const std::string& path, std::span<const std::uint8_t> content_master);

inline constexpr std::string_view kRoomsIndexNamespace = "mls/__rooms__/index";

std::string room_namespace(std::string_view room_id, std::string_view entry);
std::optional<std::vector<std::uint8_t>> load_group_state(const MlsStore& store, std::string_view room_id,
                                                          std::uint64_t epoch);
// Puts the state of that epoch, then (only when that worked) marks the room in the index.
void save_group_state(const MlsStore& store, std::string_view room_id, std::uint64_t epoch,
                      std::span<const std::uint8_t> bytes);
void save_member_joins(const MlsStore& store, std::string_view room_id,
                       const std::map<std::string, base::Instant>& joins);
std::optional<std::map<std::string, base::Instant>> load_member_joins(const MlsStore& store,
                                                                      std::string_view room_id);
void delete_group_state_epoch(const MlsStore& store, std::string_view room_id, std::uint64_t epoch);
// What a device holds between publishing a KeyPackage and receiving its Welcome.
struct PendingJoin {
  std::vector<std::uint8_t> signer_key;
  std::string key_id;
  std::vector<std::uint8_t> state;  // further serialized state, carried as is
  bool operator==(const PendingJoin&) const = default;
};
// "CKM1", then signer key and key id each behind a 4-byte big-endian length, then the state.
// The reader refuses with "pending join: {part}" (magic, signer key, length, key id,
// key id utf-8) and leaves the state to its user to decode.
inline constexpr std::string_view kPendingJoinMagic = "CKM1";
std::vector<std::uint8_t> encode_pending_join(const PendingJoin& pending);
PendingJoin decode_pending_join(std::span<const std::uint8_t> bytes);
void stash_pending_join(const MlsStore& store, std::string_view room_id, const PendingJoin& pending);
std::optional<PendingJoin> load_pending_join(const MlsStore& store, std::string_view room_id);
// Deleting an absent entry succeeds.
void clear_pending_join(const MlsStore& store, std::string_view room_id);

// Everything the store holds for a dropped room: group states, pending join, member joins,
// index entry, in that order.
void delete_room_state(const MlsStore& store, std::string_view room_id);
std::vector<std::string> persisted_rooms(const MlsStore& store);

// How a node's MLS state is held.
struct MlsStatePosture {
  enum class Kind : std::uint8_t { Durable, Ephemeral };
  Kind kind = Kind::Ephemeral;
  std::string path;     // Durable: display form of the store file's path
  std::string custody;  // Durable: "hardware" or "software"
  std::string reason;   // Ephemeral: why no durable store is in use
  bool operator==(const MlsStatePosture&) const = default;
};
std::string posture_text(const MlsStatePosture& posture);

// Opens the node's store at start and registers it for `rooms_node_id`; never fails: a store
// that cannot be opened leaves the node on an in-memory store (and the file untouched).
MlsStatePosture open_mls_state_store(const federation::BlobStorage& backend, const std::string& rooms_node_id,
                                     const std::string& wire_node_id, const std::string& store_path);
// The store registered for the node, or a fresh in-memory one registered on first use.
MlsStore mls_state_store_for_node(const std::string& node_id);
std::optional<std::string> claims_path_for_node(const std::string& node_id);
struct CommitClaim;
std::optional<CommitClaim> claim_for_room(const std::string& node_id, const std::string& room_id);
void release_mls_state(const std::vector<std::string>& node_ids);
std::optional<MlsStatePosture> registered_posture(const std::string& node_id);

}  // namespace fenra::edge::mls
