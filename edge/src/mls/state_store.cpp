#include "fenra/edge/mls/state_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <mutex>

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
#include "fenra/store/sqlite/db.hpp"

namespace fenra::edge::mls {

KvError::KvError(Kind kind, std::string message)
    : base::Error((kind == Kind::Kv ? "kv error: " : "codec error: ") + message), kind_(kind) {}

namespace {

namespace sql = store::sqlite;

constexpr std::string_view kVerifierNamespace = "__verifier__";
constexpr std::string_view kVerifierPlain = "fenra mls state store verifier v1";

KvError kv(std::string text) { return KvError(KvError::Kind::Kv, std::move(text)); }

void check_namespace(std::string_view ns) {
  if (ns.empty()) throw kv("namespace must be non-empty");
  if (ns == kVerifierNamespace) throw kv("namespace " + std::string(ns) + " is reserved");
}

Bytes derive(std::span<const std::uint8_t, 32> key, std::string_view label) {
  return crypto::hkdf_sha256(key, {}, view_of(label), 32);
}

}  // namespace

struct EncryptedKv::Impl {
  mutable std::mutex mutex;  // guards `db` for the length of one operation
  sql::Connection db;
  Bytes blind_key;
  Bytes seal_key;

  Impl(sql::Connection c, std::span<const std::uint8_t, 32> key)
      : db(std::move(c)), blind_key(derive(key, "encrypted-kv blind v1")), seal_key(derive(key, "encrypted-kv seal v1")) {}
  ~Impl() {
    crypto::secure_wipe(blind_key.data(), blind_key.size());
    crypto::secure_wipe(seal_key.data(), seal_key.size());
  }

  Bytes ns_blind(std::string_view ns) const {
    const auto h = crypto::hmac_sha256(blind_key, view_of(std::string("ns\0", 3) + std::string(ns)));
    return Bytes(h.begin(), h.end());
  }
  Bytes key_blind(View ns_b, View key) const {
    Bytes input{'k', 'e', 'y', 0};
    input.insert(input.end(), ns_b.begin(), ns_b.end());
    input.insert(input.end(), key.begin(), key.end());
    const auto h = crypto::hmac_sha256(blind_key, input);
    return Bytes(h.begin(), h.end());
  }
  // Seals with a fresh random nonce; the slot's blinded names are the associated data, so a
  // sealed value moved to another slot does not open.
  std::pair<Bytes, Bytes> seal(View aad, View plain) const {
    Bytes nonce(12);
    crypto::fill_random(nonce);
    Bytes ct = crypto::chacha20poly1305_seal(std::span<const std::uint8_t, 32>(seal_key.data(), 32),
                                             std::span<const std::uint8_t, 12>(nonce.data(), 12), aad, plain);
    return {std::move(nonce), std::move(ct)};
  }
  Bytes open(View aad, View nonce, View ct) const {
    Bytes out;
    if (nonce.size() != 12 ||
        !crypto::chacha20poly1305_open(std::span<const std::uint8_t, 32>(seal_key.data(), 32),
                                       std::span<const std::uint8_t, 12>(nonce.data(), 12), aad, ct, out)) {
      throw KvError(KvError::Kind::Codec, "a stored entry does not unseal under this store's key");
    }
    return out;
  }
  static Bytes aad(View ns_b, View key_b, char role) {
    Bytes a{static_cast<std::uint8_t>(role)};
    a.insert(a.end(), ns_b.begin(), ns_b.end());
    a.insert(a.end(), key_b.begin(), key_b.end());
    return a;
  }

  void put_raw(std::string_view ns, View key, View value) {
    const Bytes nb = ns_blind(ns);
    const Bytes kb = key_blind(nb, key);
    const auto [vn, vc] = seal(aad(nb, kb, 'v'), value);
    const auto [kn, kc] = seal(aad(nb, kb, 'k'), key);
    db.prepare(
          "INSERT INTO encrypted_kv (ns_blind, key_blind, nonce, value_ct, key_nonce, key_ct) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (ns_blind, key_blind) DO UPDATE SET "
          "nonce = excluded.nonce, value_ct = excluded.value_ct, key_nonce = excluded.key_nonce, "
          "key_ct = excluded.key_ct")
        .bind_blob(1, nb)
        .bind_blob(2, kb)
        .bind_blob(3, vn)
        .bind_blob(4, vc)
        .bind_blob(5, kn)
        .bind_blob(6, kc)
        .run();
  }

  std::optional<Bytes> get_raw(std::string_view ns, View key) const {
    const Bytes nb = ns_blind(ns);
    const Bytes kb = key_blind(nb, key);
    auto st = const_cast<sql::Connection&>(db).prepare(
        "SELECT nonce, value_ct FROM encrypted_kv WHERE ns_blind = ?1 AND key_blind = ?2");
    st.bind_blob(1, nb).bind_blob(2, kb);
    if (!st.step()) return std::nullopt;
    return open(aad(nb, kb, 'v'), st.column_blob(0), st.column_blob(1));
  }
};

EncryptedKv::EncryptedKv(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EncryptedKv::~EncryptedKv() = default;

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS encrypted_kv (ns_blind BLOB NOT NULL, key_blind BLOB NOT NULL, "
    "nonce BLOB NOT NULL, value_ct BLOB NOT NULL, key_nonce BLOB NOT NULL, key_ct BLOB NOT NULL, "
    "PRIMARY KEY (ns_blind, key_blind))";

template <typename F>
auto guarded(F&& f) {
  try {
    return f();
  } catch (const KvError&) {
    throw;
  } catch (const std::exception& e) {
    throw kv(e.what());
  }
}

std::shared_ptr<EncryptedKv> open_connection(sql::Connection c, std::span<const std::uint8_t, 32> key) {
  auto impl = std::make_unique<EncryptedKv::Impl>(std::move(c), key);
  bool fresh = true;
  {
    auto probe = impl->db.prepare_uncached("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'encrypted_kv'");
    fresh = !probe.step();
  }
  if (fresh) {
    impl->db.execute_batch(kSchema);
    impl->put_raw(kVerifierNamespace, view_of("v1"), view_of(kVerifierPlain));
  } else {
    std::optional<Bytes> v;
    try {
      v = impl->get_raw(kVerifierNamespace, view_of("v1"));
    } catch (const KvError&) {
      throw kv("the store's verifier does not open under this key");
    }
    if (!v || *v != Bytes(kVerifierPlain.begin(), kVerifierPlain.end())) {
      throw kv("the store's verifier does not open under this key");
    }
  }
  return std::shared_ptr<EncryptedKv>(new EncryptedKv(std::move(impl)));
}

}  // namespace

std::shared_ptr<EncryptedKv> EncryptedKv::in_memory(std::span<const std::uint8_t, 32> key) {
  return guarded([&] {
    return open_connection(sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), key);
  });
}

std::shared_ptr<EncryptedKv> EncryptedKv::open(const std::string& path, std::span<const std::uint8_t, 32> key) {
  return guarded([&] {
    return open_connection(sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), key);
  });
}

std::optional<std::vector<std::uint8_t>> EncryptedKv::get(std::string_view ns,
                                                          std::span<const std::uint8_t> key) const {
  check_namespace(ns);
  std::lock_guard lock(impl_->mutex);
  return guarded([&] { return impl_->get_raw(ns, key); });
}

void EncryptedKv::put(std::string_view ns, std::span<const std::uint8_t> key,
                      std::span<const std::uint8_t> value) {
  check_namespace(ns);
  std::lock_guard lock(impl_->mutex);
  guarded([&] {
    impl_->put_raw(ns, key, value);
    return 0;
  });
}

std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> EncryptedKv::list(
    std::string_view ns) const {
  check_namespace(ns);
  std::lock_guard lock(impl_->mutex);
  return guarded([&] {
    const Bytes nb = impl_->ns_blind(ns);
    auto st = impl_->db.prepare(
        "SELECT key_blind, nonce, value_ct, key_nonce, key_ct FROM encrypted_kv WHERE ns_blind = ?1");
    st.bind_blob(1, nb);
    std::vector<std::pair<Bytes, Bytes>> out;
    while (st.step()) {
      const Bytes kb = st.column_blob(0);
      Bytes key = impl_->open(Impl::aad(nb, kb, 'k'), st.column_blob(3), st.column_blob(4));
      Bytes value = impl_->open(Impl::aad(nb, kb, 'v'), st.column_blob(1), st.column_blob(2));
      out.emplace_back(std::move(key), std::move(value));
    }
    std::sort(out.begin(), out.end());
    return out;
  });
}

void EncryptedKv::remove(std::string_view ns, std::span<const std::uint8_t> key) {
  check_namespace(ns);
  std::lock_guard lock(impl_->mutex);
  guarded([&] {
    const Bytes nb = impl_->ns_blind(ns);
    impl_->db.prepare("DELETE FROM encrypted_kv WHERE ns_blind = ?1 AND key_blind = ?2")
        .bind_blob(1, nb)
        .bind_blob(2, impl_->key_blind(nb, key))
        .run();
    return 0;
  });
}

MlsStore new_in_memory_mls_store() {
  // Two random version-4 UUIDs, 16 bytes each (their version and variant bits included).
  std::array<std::uint8_t, 32> key;
  for (std::size_t half = 0; half < 2; ++half) {
    crypto::UuidBytes drawn = crypto::random_uuid_v4_bytes();
    std::copy(drawn.begin(), drawn.end(), key.begin() + 16 * half);
    crypto::secure_wipe(drawn.data(), drawn.size());
  }
  auto store = EncryptedKv::in_memory(key);
  crypto::secure_wipe(key.data(), key.size());
  return store;
}

MlsStore open_mls_state_kv(const std::string& path, std::span<const std::uint8_t> content_master) {
  const Bytes key = crypto::hkdf_sha256(content_master, {}, view_of("mls-state-at-rest-v1"), 32);
  auto store = EncryptedKv::open(path, std::span<const std::uint8_t, 32>(key.data(), 32));
  return store;
}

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

void save_group_state(const MlsStore& store, std::string_view room_id, std::uint64_t epoch,
                      std::span<const std::uint8_t> bytes) {
  store->put(room_namespace(room_id, "group_state"), epoch_key(epoch), bytes);
  store->put(kRoomsIndexNamespace, view_of(room_id), view_of("1"));
}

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
  if (bytes.size() < 12 || !std::equal(kPendingJoinMagic.begin(), kPendingJoinMagic.end(), bytes.begin(),
                                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    throw refuse("magic");
  }
  // Lengths are compared against what is left, never summed, so no length can wrap around.
  const std::size_t s = u32_at(4);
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
    for (const auto& [key, value] : store->list(ns)) store->remove(ns, key);
    clear_pending_join(store, room_id);
    store->remove(room_namespace(room_id, "member_joins"), view_of("v1"));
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
