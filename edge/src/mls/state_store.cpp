/*
 * Keeps MLS state at rest in an encrypted key-value table and layers per-room records on top of
 * it. MlsStateKv checks the namespace, hands the call to EncryptedKv and turns store failures into
 * KvError. The free functions give each room its own namespaces for group state per epoch, member
 * join times and a pending join. Saving group state also enters the room in an index namespace,
 * which persisted_rooms later reads to find the rooms again. Deleting a room clears its records
 * first and its index entry last.
 */
#include "fenra/edge/mls/state_store.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "codec.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/utf8.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/store/kv.hpp"

namespace fenra::edge::mls {

// The kind is kept for callers to branch on and also put in front of the text, so a KvError
// wrapped in another one shows both prefixes, as in "kv error: stash ...: codec error: ...".
KvError::KvError(Kind kind, std::string message)
    : base::Error((kind == Kind::Kv ? "kv error: " : "codec error: ") + message), kind_(kind) {}

namespace {

constexpr std::string_view kVerifierNamespace = "__verifier__";

KvError kv(std::string text) { return KvError(KvError::Kind::Kv, std::move(text)); }

// Runs before the store is touched, so callers of MlsStateKv can neither read nor overwrite
// entries under the reserved name. Names built by room_namespace start with "mls/" and so pass
// both checks.
void check_namespace(std::string_view ns) {
  if (ns.empty()) throw kv("namespace must be non-empty");
  if (ns == kVerifierNamespace) throw kv("namespace " + std::string(ns) + " is reserved");
}

// Runs a store call with its failures in the node's words.
template <typename F>
auto guarded(F&& f) {
  using store::kv::EncryptedKvError;
  try {
    return f();
  } catch (const EncryptedKvError& e) {
    // Only an authentication failure becomes Codec, meaning the entry was found but did not open.
    // A wrong key and the remaining kinds become Kv.
    switch (e.kind()) {
      case EncryptedKvError::Kind::kWrongPassphrase:
        throw kv("the store's verifier does not open under this key");
      case EncryptedKvError::Kind::kAuthFailure:
        throw KvError(KvError::Kind::Codec, e.detail());
      default:
        throw kv(e.detail());
    }
  } catch (const KvError&) {
    // A KvError thrown inside f already has its kind and prefix. Without this clause the handler
    // below would catch it and relabel it as Kv.
    throw;
  } catch (const std::exception& e) {
    throw kv(e.what());
  }
}

}  // namespace

struct MlsStateKv::Impl {
  std::shared_ptr<store::kv::EncryptedKv> kv;
};

MlsStateKv::MlsStateKv(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in a header because unique_ptr needs the complete Impl to destroy it.
MlsStateKv::~MlsStateKv() = default;

namespace {

// Takes a factory instead of a finished table so that opening the file also happens inside
// guarded, and a bad path surfaces as KvError just like a wrong key does.
std::shared_ptr<MlsStateKv> open_table(const std::function<std::shared_ptr<const store::kv::KvTable>()>& table,
                                       std::span<const std::uint8_t, 32> key) {
  return guarded([&] {
    auto impl = std::make_unique<MlsStateKv::Impl>();
    impl->kv = store::kv::EncryptedKv::open(table(), key, store::kv::Scheme::kMlsState);
    return std::make_shared<MlsStateKv>(std::move(impl));
  });
}

}  // namespace

std::shared_ptr<MlsStateKv> MlsStateKv::in_memory(std::span<const std::uint8_t, 32> key) {
  return open_table([] { return store::kv::open_kv_memory(); }, key);
}

std::shared_ptr<MlsStateKv> MlsStateKv::open(const std::string& path, std::span<const std::uint8_t, 32> key) {
  return open_table([&] { return store::kv::open_kv_file(path); }, key);
}

std::optional<std::vector<std::uint8_t>> MlsStateKv::get(std::string_view ns,
                                                         std::span<const std::uint8_t> key) const {
  check_namespace(ns);
  return guarded([&] { return impl_->kv->get(view_of(ns), key); });
}

void MlsStateKv::put(std::string_view ns, std::span<const std::uint8_t> key,
                     std::span<const std::uint8_t> value) {
  check_namespace(ns);
  guarded([&] {
    impl_->kv->put(view_of(ns), key, value);
    return 0;
  });
}

std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> MlsStateKv::list(
    std::string_view ns) const {
  check_namespace(ns);
  return guarded([&] {
    auto out = impl_->kv->list(view_of(ns), {});
    // Pairs compare by key bytes first, so callers get a stable ascending order whatever order the
    // store returns.
    std::sort(out.begin(), out.end());
    return out;
  });
}

void MlsStateKv::remove(std::string_view ns, std::span<const std::uint8_t> key) {
  check_namespace(ns);
  guarded([&] {
    impl_->kv->remove(view_of(ns), key);
    return 0;
  });
}

// The key is not handed back, so the contents can be read only through the returned store and are
// gone once it is released.
MlsStore new_in_memory_mls_store() {
  // Two random version-4 UUIDs, 16 bytes each (their version and variant bits included).
  std::array<std::uint8_t, 32> key;
  for (std::size_t half = 0; half < 2; ++half) {
    crypto::UuidBytes drawn = crypto::random_uuid_v4_bytes();
    // The halves land at offsets 0 and 16 and together fill the 32 bytes, so no byte of the
    // uninitialised array is left unset.
    std::copy(drawn.begin(), drawn.end(), key.begin() + 16 * half);
    crypto::secure_wipe(drawn.data(), drawn.size());
  }
  auto store = MlsStateKv::in_memory(key);
  crypto::secure_wipe(key.data(), key.size());
  return store;
}

MlsStore open_mls_state_kv(const std::string& path, std::span<const std::uint8_t> content_master) {
  // The label separates this key from others derived from the same master. Derivation is
  // deterministic, which is what lets a later run reopen the file; changing the label or the
  // master makes an existing store fail its verifier check.
  const Bytes key = crypto::hkdf_sha256(content_master, {}, view_of("mls-state-at-rest-v1"), 32);
  // The fixed-extent span trusts the length it is given, so it must match the 32 bytes requested
  // from HKDF above.
  auto store = MlsStateKv::open(path, std::span<const std::uint8_t, 32>(key.data(), 32));
  return store;
}

// Room "r1" with entry "group_state" gives "mls/r1/group_state". Stored data is found by this
// exact string, so changing the format orphans existing records.
std::string room_namespace(std::string_view room_id, std::string_view entry) {
  return "mls/" + std::string(room_id) + "/" + std::string(entry);
}

namespace {
Bytes epoch_key(std::uint64_t epoch) {
  Writer w;
  w.u64(epoch);
  return w.take();
}
}  // namespace

std::optional<std::vector<std::uint8_t>> load_group_state(const MlsStore& store, std::string_view room_id,
                                                          std::uint64_t epoch) {
  return store->get(room_namespace(room_id, "group_state"), epoch_key(epoch));
}

// Each epoch has its own key, so saving epoch 5 leaves epoch 4 in place until
// delete_group_state_epoch removes it.
void save_group_state(const MlsStore& store, std::string_view room_id, std::uint64_t epoch,
                      std::span<const std::uint8_t> bytes) {
  store->put(room_namespace(room_id, "group_state"), epoch_key(epoch), bytes);
  // Written after the state, so a failed state write does not index a room that has nothing
  // stored. The value "1" is a mere marker; persisted_rooms looks at the keys alone.
  store->put(kRoomsIndexNamespace, view_of(room_id), view_of("1"));
}

// Removes one epoch only and leaves the index entry, so the room still appears in persisted_rooms.
void delete_group_state_epoch(const MlsStore& store, std::string_view room_id, std::uint64_t epoch) {
  store->remove(room_namespace(room_id, "group_state"), epoch_key(epoch));
}

void save_member_joins(const MlsStore& store, std::string_view room_id,
                       const std::map<std::string, base::Instant>& joins) {
  base::json::Object o;
  for (const auto& [id, at] : joins) o.push_back(id, base::json::Value(base::format_rfc3339(at)));
  const std::string text = base::json::write_compact(base::json::Value(std::move(o)));
  store->put(room_namespace(room_id, "member_joins"), view_of("v1"), view_of(text));
}

// Returns nullopt when nothing was saved, which differs from a saved empty map. One malformed
// timestamp fails the whole load as Codec rather than dropping that member.
std::optional<std::map<std::string, base::Instant>> load_member_joins(const MlsStore& store,
                                                                      std::string_view room_id) {
  const auto raw = store->get(room_namespace(room_id, "member_joins"), view_of("v1"));
  if (!raw) return std::nullopt;
  try {
    const base::json::Value v = base::json::parse_bytes(*raw);
    std::map<std::string, base::Instant> out;
    for (const auto& [id, at] : v.as_object().members()) out[id] = base::parse_rfc3339_strict(at.as_string());
    return out;
  } catch (const std::exception& e) {
    throw KvError(KvError::Kind::Codec, std::string("member_joins: ") + e.what());
  }
}

// Layout is magic, u32 length and signer key, u32 length and key id, then the state. The state
// carries no length because it runs to the end, so a new field cannot simply be appended after it.
std::vector<std::uint8_t> encode_pending_join(const PendingJoin& p) {
  if (p.signer_key.size() > 0xffffffffu) throw KvError(KvError::Kind::Codec, "signer key too long");
  if (p.key_id.size() > 0xffffffffu) throw KvError(KvError::Kind::Codec, "key id too long");
  Writer w;
  w.raw(view_of(kPendingJoinMagic));
  w.u32(static_cast<std::uint32_t>(p.signer_key.size()));
  w.raw(p.signer_key);
  w.u32(static_cast<std::uint32_t>(p.key_id.size()));
  w.raw(view_of(p.key_id));
  w.raw(p.state);
  return w.take();
}

PendingJoin decode_pending_join(std::span<const std::uint8_t> bytes) {
  const auto refuse = [](std::string_view part) {
    return KvError(KvError::Kind::Codec, "pending join: " + std::string(part));
  };
  const auto u32_at = [&](std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
  };
  // Twelve bytes is the smallest valid record: four of magic and two length fields, with the three
  // variable parts empty.
  if (bytes.size() < 12 || !std::equal(kPendingJoinMagic.begin(), kPendingJoinMagic.end(), bytes.begin(),
                                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    throw refuse("magic");
  }
  // Lengths are compared against what is left, never summed, so no length can wrap around.
  const std::size_t s = u32_at(4);
  // Each check makes the next read or subtraction valid, so their order matters. With s = 32 the
  // key id length sits at offset 40, the key id starts at 44, and with k = 5 the state starts at
  // 49.
  if (bytes.size() - 8 < s) throw refuse("signer key");
  if (bytes.size() - 8 - s < 4) throw refuse("length");
  const std::size_t k = u32_at(8 + s);
  if (bytes.size() - 12 - s < k) throw refuse("key id");
  PendingJoin p;
  p.signer_key.assign(bytes.begin() + 8, bytes.begin() + 8 + static_cast<std::ptrdiff_t>(s));
  p.key_id.assign(bytes.begin() + 12 + static_cast<std::ptrdiff_t>(s),
                  bytes.begin() + 12 + static_cast<std::ptrdiff_t>(s + k));
  if (!base::json::is_valid_utf8(p.key_id)) throw refuse("key id utf-8");
  p.state.assign(bytes.begin() + 12 + static_cast<std::ptrdiff_t>(s + k), bytes.end());
  return p;
}

void stash_pending_join(const MlsStore& store, std::string_view room_id, const PendingJoin& pending) {
  Bytes encoded;
  try {
    encoded = encode_pending_join(pending);
  } catch (const KvError& e) {
    throw KvError(KvError::Kind::Codec,
                  "encode the pending-join material for " + std::string(room_id) + ": " + e.what());
  }
  // Encoding and storing are caught separately so the message tells which step failed and for
  // which room.
  try {
    store->put(room_namespace(room_id, "pending_join"), view_of("v1"), encoded);
  } catch (const KvError& e) {
    throw KvError(KvError::Kind::Kv, "stash the pending-join material for " + std::string(room_id) + ": " + e.what());
  }
}

std::optional<PendingJoin> load_pending_join(const MlsStore& store, std::string_view room_id) {
  const auto raw = store->get(room_namespace(room_id, "pending_join"), view_of("v1"));
  if (!raw) return std::nullopt;
  return decode_pending_join(*raw);
}

void clear_pending_join(const MlsStore& store, std::string_view room_id) {
  store->remove(room_namespace(room_id, "pending_join"), view_of("v1"));
}

void delete_room_state(const MlsStore& store, std::string_view room_id) {
  try {
    const std::string ns = room_namespace(room_id, "group_state");
    // The list call returns a copy, so removing entries during the loop does not disturb the
    // iteration.
    for (const auto& [key, value] : store->list(ns)) store->remove(ns, key);
    clear_pending_join(store, room_id);
    store->remove(room_namespace(room_id, "member_joins"), view_of("v1"));
    // Last on purpose of order: if an earlier removal throws, the room is still indexed, and a
    // later pass over persisted_rooms can find it and delete again.
    store->remove(kRoomsIndexNamespace, view_of(room_id));
  } catch (const KvError& e) {
    throw KvError(KvError::Kind::Kv, "delete the dropped room " + std::string(room_id) +
                                         "'s durable MLS state: " + e.what());
  }
}

std::vector<std::string> persisted_rooms(const MlsStore& store) {
  std::vector<std::string> out;
  for (const auto& [key, value] : store->list(kRoomsIndexNamespace)) out.emplace_back(key.begin(), key.end());
  return out;
}

}  // namespace fenra::edge::mls
