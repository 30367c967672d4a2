#include "fenra/engine/kv/encrypted_kv.hpp"

#include <sqlite3.h>

#include <mutex>

#include "fenra/base/encoding.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::engine::kv {

namespace sql = store::sqlite;

namespace {

constexpr std::string_view kRootSalt = "quod-helmsbark/tywiny-gz/orbq-flum/wx9";
constexpr std::string_view kRootInfo = "fenra-persist/encrypted-kv/root/v1";
constexpr std::string_view kBlindInfo = "fenra-persist/encrypted-kv/blind/v1";
constexpr std::string_view kValueInfo = "fenra-persist/encrypted-kv/value/v1";
constexpr std::string_view kVerifierNs = "__verifier__";
constexpr std::string_view kVerifierNsTag = "fenra-persist/enc-kv/verif/ns/v1";
constexpr std::string_view kVerifierKeyTag = "fenra-persist/enc-kv/verif/key/1";
constexpr std::string_view kVerifierText = "fenra encrypted-kv verifier text, v1.0";
constexpr std::string_view kVerifierKey = "verifier";
static_assert(kRootSalt.size() == 38 && kVerifierNsTag.size() == 32 && kVerifierKeyTag.size() == 32 &&
              kVerifierText.size() == 38);

// The named-key derivation over the read-only software root: the one name it holds, and the
// salt of the derivation.
constexpr std::string_view kSoftwareRootName = "spquxwgxtu-emlloum-fxxeww-tthgajsc";
constexpr std::string_view kNamedKeySalt = "DIDAZ-brisk-tome-plyx-r7z";

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS encrypted_kv (ns_blind  BLOB NOT NULL, key_blind BLOB NOT NULL, "
    "nonce     BLOB NOT NULL, value_ct  BLOB NOT NULL, key_nonce BLOB NOT NULL, key_ct    BLOB NOT "
    "NULL, PRIMARY KEY (ns_blind, key_blind))";
constexpr std::string_view kSelectOne =
    "SELECT nonce, value_ct FROM encrypted_kv WHERE ns_blind = ?1 AND key_blind = ?2";
constexpr std::string_view kInsert =
    "INSERT INTO encrypted_kv (ns_blind, key_blind, nonce, value_ct, key_nonce, key_ct) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kUpsert =
    "INSERT INTO encrypted_kv (ns_blind, key_blind, nonce, value_ct, key_nonce, key_ct) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(ns_blind, key_blind) DO UPDATE SET nonce = "
    "excluded.nonce, value_ct = excluded.value_ct, key_nonce = excluded.key_nonce, key_ct = "
    "excluded.key_ct";
constexpr std::string_view kDelete = "DELETE FROM encrypted_kv WHERE ns_blind = ?1 AND key_blind = ?2";
constexpr std::string_view kSelectNs =
    "SELECT nonce, value_ct, key_nonce, key_ct FROM encrypted_kv WHERE ns_blind = ?1";

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// Another process holding the file's write lock is waited for this long before a statement
// fails as busy.
constexpr int kBusyTimeoutMs = 10'000;

using Key = std::array<std::uint8_t, 32>;

// Wipes a key array when it leaves scope.
struct WipeOnExit {
  void* data;
  std::size_t size;
  ~WipeOnExit() { crypto::secure_wipe(data, size); }
};

Key to_key(Bytes&& derived) {
  Key out{};
  if (derived.size() == out.size()) std::copy(derived.begin(), derived.end(), out.begin());
  crypto::secure_wipe(derived.data(), derived.size());
  return out;
}

Key hkdf(ByteView ikm, ByteView salt, std::string_view info) {
  return to_key(crypto::hkdf_sha3_256(ikm, salt, bytes_of(info), 32));
}

struct Sealed {
  Bytes nonce;
  Bytes ct;
};

Sealed seal(const Key& key, ByteView plain) {
  Sealed out;
  out.nonce.resize(crypto::kXChaCha20Poly1305NonceBytes);
  try {
    crypto::fill_random(out.nonce);
  } catch (const std::exception& e) {
    throw EncryptedKvError::crypto(std::string("random nonce: ") + e.what());
  }
  try {
    out.ct = crypto::xchacha20poly1305_seal(
        key, crypto::XChaCha20Poly1305Nonce(out.nonce.data(), out.nonce.size()), plain);
  } catch (const std::exception& e) {
    throw EncryptedKvError::crypto(std::string("seal: ") + e.what());
  }
  return out;
}

void check_nonce(const Bytes& nonce) {
  if (nonce.size() != crypto::kXChaCha20Poly1305NonceBytes) {
    throw EncryptedKvError::auth_failure("nonce length " + std::to_string(nonce.size()) + " != 24");
  }
}

Bytes open_sealed(const Key& key, const Bytes& nonce, const Bytes& ct) {
  check_nonce(nonce);
  try {
    return crypto::xchacha20poly1305_open(
        key, crypto::XChaCha20Poly1305Nonce(nonce.data(), nonce.size()), ct);
  } catch (const std::exception& e) {
    throw EncryptedKvError::auth_failure(e.what());
  }
}

void check_namespace(ByteView ns) {
  if (ns.empty()) throw EncryptedKvError::invalid_argument("namespace must be non-empty");
  if (std::string_view(reinterpret_cast<const char*>(ns.data()), ns.size()) == kVerifierNs) {
    throw EncryptedKvError::invalid_argument("namespace \"" + std::string(kVerifierNs) +
                                             "\" is reserved");
  }
}

// Runs a statement body, reporting SQLite's failures as backend errors.
template <typename F>
auto backend(F&& body) {
  try {
    return body();
  } catch (const sql::SqliteError& e) {
    throw EncryptedKvError::backend(e.what());
  }
}

}  // namespace

sql::Connection open_kv_file(const std::string& path) {
  return backend([&] {
    sql::Connection c = sql::Connection::open(path, kOpenFlags);
    sqlite3_busy_timeout(c.handle(), kBusyTimeoutMs);
    // Write-ahead logging: a writer of another process holds the write lock for one append, not
    // for a journal round, so writers of several processes do not starve each other into
    // "database is locked".
    c.execute_batch("PRAGMA journal_mode=WAL");
    return c;
  });
}

EncryptedKvError::EncryptedKvError(Kind kind, std::string detail, std::string text)
    : base::Error(std::move(text)), kind_(kind), detail_(std::move(detail)) {}

EncryptedKvError EncryptedKvError::wrong_passphrase() {
  return {Kind::kWrongPassphrase, "",
          "encrypted-kv: wrong passphrase (verifier AEAD open failed) \u2014 refusing to operate"};
}
EncryptedKvError EncryptedKvError::auth_failure(std::string detail) {
  std::string text = "encrypted-kv: AEAD open failed: " + detail;
  return {Kind::kAuthFailure, std::move(detail), std::move(text)};
}
EncryptedKvError EncryptedKvError::crypto(std::string detail) {
  std::string text = "encrypted-kv: crypto fault: " + detail;
  return {Kind::kCrypto, std::move(detail), std::move(text)};
}
EncryptedKvError EncryptedKvError::backend(std::string detail) {
  std::string text = "encrypted-kv: backend error: " + detail;
  return {Kind::kBackend, std::move(detail), std::move(text)};
}
EncryptedKvError EncryptedKvError::invalid_argument(std::string detail) {
  std::string text = "encrypted-kv: invalid argument: " + detail;
  return {Kind::kInvalidArgument, std::move(detail), std::move(text)};
}
EncryptedKvError EncryptedKvError::hardware_custody_unavailable(std::string detail) {
  std::string text =
      "encrypted-kv: the hardware-sealed seed this store is keyed from is unreachable \u2014 not "
      "opened, nothing minted (BLOB_ENCRYPTION_AT_REST.md \u00a711.7): " +
      detail;
  return {Kind::kHardwareCustodyUnavailable, std::move(detail), std::move(text)};
}

std::string EncryptedKvError::debug_string() const {
  const std::string_view names[] = {"WrongPassphrase", "AuthFailure",     "Crypto",
                                    "Backend",         "InvalidArgument", "HardwareCustodyUnavailable"};
  const std::string_view name = names[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::kWrongPassphrase) return std::string(name);
  return base::debug_tuple(name, {base::quoted_debug(detail_, base::DebugEscapes::kAsciiControls)});
}

struct EncryptedKv::Shared {
  explicit Shared(sql::Connection c) : db(std::move(c)) {}
  std::mutex mutex;  // guards db: one statement of this store at a time
  sql::Connection db;
};

EncryptedKv::EncryptedKv(std::shared_ptr<Shared> shared, const Key& root, const Key& blind)
    : shared_(std::move(shared)), root_key_(root), blind_key_(blind) {}

EncryptedKv::~EncryptedKv() {
  crypto::secure_wipe(root_key_.data(), root_key_.size());
  crypto::secure_wipe(blind_key_.data(), blind_key_.size());
}

Bytes EncryptedKv::blind_of(ByteView message) const {
  const Key h = crypto::hmac_sha3_256(blind_key_, message);
  return Bytes(h.begin(), h.end());
}

Key EncryptedKv::value_key(ByteView ns) const {
  try {
    return hkdf(ns, root_key_, kValueInfo);
  } catch (const std::exception& e) {
    throw EncryptedKvError::crypto(std::string("hkdf value: ") + e.what());
  }
}

std::shared_ptr<EncryptedKv> EncryptedKv::open(sql::Connection connection, ByteView secret) {
  Key root{};
  Key blind{};
  WipeOnExit wipe_root{root.data(), root.size()};
  WipeOnExit wipe_blind{blind.data(), blind.size()};
  {
    Bytes copy(secret.begin(), secret.end());
    WipeOnExit wipe_copy{copy.data(), copy.size()};
    try {
      root = hkdf(copy, bytes_of(kRootSalt), kRootInfo);
    } catch (const std::exception& e) {
      throw EncryptedKvError::crypto(std::string("hkdf root: ") + e.what());
    }
  }
  try {
    blind = hkdf({}, root, kBlindInfo);
  } catch (const std::exception& e) {
    throw EncryptedKvError::crypto(std::string("hkdf blind: ") + e.what());
  }
  try {
    connection.execute_batch(kCreateTable);
  } catch (const sql::SqliteError& e) {
    throw EncryptedKvError::backend(std::string("create table: ") + e.what());
  }
  auto shared = std::make_shared<Shared>(std::move(connection));
  std::shared_ptr<EncryptedKv> kv(new EncryptedKv(shared, root, blind));
  Key verifier_key = kv->value_key(bytes_of(kVerifierNs));
  WipeOnExit wipe_verifier{verifier_key.data(), verifier_key.size()};

  const std::lock_guard lock(shared->mutex);
  std::optional<std::pair<Bytes, Bytes>> row = backend([&] {
    auto st = shared->db.prepare(kSelectOne);
    st.bind_blob(1, bytes_of(kVerifierNsTag)).bind_blob(2, bytes_of(kVerifierKeyTag));
    if (!st.step()) return std::optional<std::pair<Bytes, Bytes>>();
    return std::optional<std::pair<Bytes, Bytes>>({st.column_blob(0), st.column_blob(1)});
  });
  if (!row) {
    const Sealed value = seal(verifier_key, bytes_of(kVerifierText));
    const Sealed key = seal(verifier_key, bytes_of(kVerifierKey));
    backend([&] {
      shared->db.prepare(kInsert)
          .bind_blob(1, bytes_of(kVerifierNsTag))
          .bind_blob(2, bytes_of(kVerifierKeyTag))
          .bind_blob(3, value.nonce)
          .bind_blob(4, value.ct)
          .bind_blob(5, key.nonce)
          .bind_blob(6, key.ct)
          .run();
    });
    return kv;
  }
  check_nonce(row->first);
  Bytes plain;
  try {
    plain = crypto::xchacha20poly1305_open(
        verifier_key, crypto::XChaCha20Poly1305Nonce(row->first.data(), row->first.size()),
        row->second);
  } catch (const std::exception&) {
    throw EncryptedKvError::wrong_passphrase();
  }
  if (std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()) != kVerifierText) {
    throw EncryptedKvError::wrong_passphrase();
  }
  return kv;
}

std::shared_ptr<EncryptedKv> EncryptedKv::open_in_memory(ByteView secret) {
  return open(backend([] { return sql::Connection::open(":memory:", kOpenFlags); }), secret);
}

std::optional<Bytes> EncryptedKv::get(ByteView ns, ByteView key) const {
  check_namespace(ns);
  const Bytes ns_blind = blind_of(ns);
  Bytes joined(ns.begin(), ns.end());
  joined.insert(joined.end(), key.begin(), key.end());
  const Bytes key_blind = blind_of(joined);
  crypto::secure_wipe(joined.data(), joined.size());
  Key vk = value_key(ns);
  WipeOnExit wipe{vk.data(), vk.size()};
  std::optional<std::pair<Bytes, Bytes>> row = backend([&] {
    const std::lock_guard lock(shared_->mutex);
    auto st = shared_->db.prepare(kSelectOne);
    st.bind_blob(1, ns_blind).bind_blob(2, key_blind);
    if (!st.step()) return std::optional<std::pair<Bytes, Bytes>>();
    return std::optional<std::pair<Bytes, Bytes>>({st.column_blob(0), st.column_blob(1)});
  });
  if (!row) return std::nullopt;
  return open_sealed(vk, row->first, row->second);
}

void EncryptedKv::put(ByteView ns, ByteView key, ByteView value) {
  check_namespace(ns);
  const Bytes ns_blind = blind_of(ns);
  Bytes joined(ns.begin(), ns.end());
  joined.insert(joined.end(), key.begin(), key.end());
  const Bytes key_blind = blind_of(joined);
  crypto::secure_wipe(joined.data(), joined.size());
  Key vk = value_key(ns);
  WipeOnExit wipe{vk.data(), vk.size()};
  const Sealed sealed_value = seal(vk, value);
  const Sealed sealed_key = seal(vk, key);
  backend([&] {
    const std::lock_guard lock(shared_->mutex);
    shared_->db.prepare(kUpsert)
        .bind_blob(1, ns_blind)
        .bind_blob(2, key_blind)
        .bind_blob(3, sealed_value.nonce)
        .bind_blob(4, sealed_value.ct)
        .bind_blob(5, sealed_key.nonce)
        .bind_blob(6, sealed_key.ct)
        .run();
  });
}

void EncryptedKv::remove(ByteView ns, ByteView key) {
  check_namespace(ns);
  const Bytes ns_blind = blind_of(ns);
  Bytes joined(ns.begin(), ns.end());
  joined.insert(joined.end(), key.begin(), key.end());
  const Bytes key_blind = blind_of(joined);
  crypto::secure_wipe(joined.data(), joined.size());
  backend([&] {
    const std::lock_guard lock(shared_->mutex);
    shared_->db.prepare(kDelete).bind_blob(1, ns_blind).bind_blob(2, key_blind).run();
  });
}

std::vector<std::pair<Bytes, Bytes>> EncryptedKv::list(ByteView ns, ByteView prefix) const {
  check_namespace(ns);
  const Bytes ns_blind = blind_of(ns);
  Key vk = value_key(ns);
  WipeOnExit wipe{vk.data(), vk.size()};
  struct Row {
    Bytes nonce, value_ct, key_nonce, key_ct;
  };
  const std::vector<Row> rows = backend([&] {
    const std::lock_guard lock(shared_->mutex);
    auto st = shared_->db.prepare(kSelectNs);
    st.bind_blob(1, ns_blind);
    std::vector<Row> out;
    while (st.step()) {
      out.push_back({st.column_blob(0), st.column_blob(1), st.column_blob(2), st.column_blob(3)});
    }
    return out;
  });
  std::vector<std::pair<Bytes, Bytes>> out;
  for (const Row& row : rows) {
    Bytes key = open_sealed(vk, row.key_nonce, row.key_ct);
    if (key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) {
      continue;
    }
    out.emplace_back(std::move(key), open_sealed(vk, row.nonce, row.value_ct));
  }
  return out;
}

std::array<std::uint8_t, 32> derive_software_root_key(const std::optional<std::string>& master_key_b64) {
  if (!master_key_b64) {
    throw EncryptedKvError::invalid_argument(
        "content master row says software but carries no key bytes");
  }
  Bytes master;
  try {
    master = base::base64_decode(*master_key_b64);
  } catch (const std::exception& e) {
    throw EncryptedKvError::invalid_argument(std::string("content-master b64: ") + e.what());
  }
  WipeOnExit wipe_master{master.data(), master.size()};
  if (master.size() != 32) {
    throw EncryptedKvError::invalid_argument("content master is " + std::to_string(master.size()) +
                                             " bytes, expected 32");
  }
  // The read-only software root holds exactly these bytes under kSoftwareRootName, so the
  // named-key derivation of that name is HKDF-SHA256 over them.
  (void)kSoftwareRootName;
  Bytes derived;
  try {
    derived = crypto::hkdf_sha256(master, bytes_of(kNamedKeySalt), bytes_of(kMlsStateContext), 32);
  } catch (const std::exception& e) {
    throw EncryptedKvError::crypto(std::string("verify derive_symmetric_key failed: ") + e.what());
  }
  if (derived.size() != 32) {
    const std::size_t length = derived.size();
    crypto::secure_wipe(derived.data(), derived.size());
    throw EncryptedKvError::crypto("verify derived a " + std::to_string(length) +
                                   "-byte key; expected 32");
  }
  return to_key(std::move(derived));
}

MlsStateKvRequest::~MlsStateKvRequest() {
  if (master_key_b64) crypto::secure_wipe(master_key_b64->data(), master_key_b64->size());
}

namespace {

std::string unreachable_text(const HardwareKeyUnreachable& e) {
  return (e.no_storage ? "no hardware-backed secure storage on this host: "
                       : "the hardware-sealed seed cannot be used: ") +
         e.reason;
}

}  // namespace

MlsStateKvOpened open_mls_state_kv(const MlsStateKvRequest& request, const HardwareKeySource& hardware) {
  const std::string context(kMlsStateContext);
  if (request.key_kind == "hardware") {
    HardwareRootedKey hw;
    try {
      hw = hardware(kMlsStateContext);
    } catch (const HardwareKeyUnreachable& e) {
      throw EncryptedKvError::hardware_custody_unavailable(
          "the content master row says hardware; " + unreachable_text(e) +
          "; none is minted in its place (context=" + context + ")");
    }
    WipeOnExit wipe{hw.key.data(), hw.key.size()};
    MlsStateKvOpened out;
    out.kv = EncryptedKv::open(open_kv_file(request.path), hw.key);
    out.custody = "hardware root (" + hw.description + "); content master row: " +
                  request.content_master_row;
    out.software_rooted = false;
    return out;
  }
  if (request.key_kind == "software") {
    Key key = derive_software_root_key(request.master_key_b64);
    WipeOnExit wipe{key.data(), key.size()};
    try {
      MlsStateKvOpened out;
      out.kv = EncryptedKv::open(open_kv_file(request.path), key);
      out.custody = "software root: the persisted software content master, HKDF context=" + context +
                    "; content master row: " + request.content_master_row;
      out.software_rooted = true;
      return out;
    } catch (const EncryptedKvError& e) {
      if (e.kind() != EncryptedKvError::Kind::kWrongPassphrase) throw;
    }
    // A store an older release keyed from the hardware seed under a software row.
    HardwareRootedKey hw;
    try {
      hw = hardware(kMlsStateContext);
    } catch (const HardwareKeyUnreachable& e) {
      if (e.no_storage) throw EncryptedKvError::wrong_passphrase();
      throw EncryptedKvError::hardware_custody_unavailable(
          "the store refuses the software-root key, and the only other key it may hold (v49's, "
          "from the hardware-sealed seed) is unreachable: " +
          e.reason);
    }
    WipeOnExit wipe_hw{hw.key.data(), hw.key.size()};
    MlsStateKvOpened out;
    out.kv = EncryptedKv::open(open_kv_file(request.path), hw.key);
    out.custody = "legacy-v49-hardware-keyed-under-software-row: hardware root (" + hw.description +
                  "), not re-keyed; content master row: " + request.content_master_row;
    out.software_rooted = false;
    return out;
  }
  throw EncryptedKvError::invalid_argument("content master row has unknown key_kind " +
                                           request.key_kind);
}

}  // namespace fenra::engine::kv
