/*
 * Keeps an encrypted key-value store on top of a plain table that sees only blinds, nonces and
 * ciphertext. EncryptedKv checks the namespace, asks its Sealer for the slot's blinds, and then
 * seals before a write or opens after a read. Two sealers implement the two schemes, and open
 * chooses between them. Before handing out a store, open looks up a verifier record: it writes one
 * if there is none, or else requires the stored one to open under the given secret. Table failures
 * become backend errors, while records that do not open become auth_failure.
 */
#include "fenra/store/kv.hpp"

#include <algorithm>

#include "fenra/base/text.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"

namespace fenra::store::kv {

namespace {

using Key = std::array<std::uint8_t, 32>;

constexpr std::string_view kVerifierNs = "__verifier__";

// Wipes a buffer when it leaves scope.
struct WipeOnExit {
  // Borrowed, not owned. Declare the guard after the buffer it points to, so that it is destroyed
  // first and wipes memory that is still alive, and do not resize the buffer while it is guarded.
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

void check_namespace(ByteView ns) {
  if (ns.empty()) throw EncryptedKvError::invalid_argument("namespace must be non-empty");
  // Under kMlsState, this namespace with the key "v1" would address the verifier's own slot, so a
  // caller's put could collide with the record that open depends on.
  if (std::string_view(reinterpret_cast<const char*>(ns.data()), ns.size()) == kVerifierNs) {
    throw EncryptedKvError::invalid_argument("namespace \"" + std::string(kVerifierNs) +
                                             "\" is reserved");
  }
}

// Runs a table call, reporting the database's failures as backend errors.
template <typename F>
auto backend(F&& body) {
  // Only KvTableError is translated. Sealer calls stay outside this wrapper in get, put and list,
  // so their errors keep their own kind.
  try {
    return body();
  } catch (const KvTableError& e) {
    throw EncryptedKvError::backend(e.what());
  }
}

// A failing random source aborts the seal as a crypto error; there is no fallback nonce, because
// repeating one under the same key breaks the cipher.
Bytes fresh_nonce(std::size_t size) {
  Bytes nonce(size);
  try {
    crypto::fill_random(nonce);
  } catch (const std::exception& e) {
    throw EncryptedKvError::crypto(std::string("random nonce: ") + e.what());
  }
  return nonce;
}

}  // namespace

// How one scheme names and seals the records of a slot. A slot is a namespace and a key; its
// blinds are what the table keys the record by.
class EncryptedKv::Sealer {
 public:
  virtual ~Sealer() = default;
  virtual Bytes ns_blind(ByteView ns) const = 0;
  // PersistSealer works from ns and MlsStateSealer from ns_blind, so EncryptedKv passes both, and
  // ns_blind must be the one this sealer made for ns.
  virtual Bytes key_blind(ByteView ns, ByteView ns_blind, ByteView key) const = 0;
  // The value and the key bytes of a slot, each under a new nonce.
  virtual SealedRecord seal(ByteView ns, ByteView ns_blind, Bytes key_blind, ByteView key,
                            ByteView value) const = 0;
  // Throw EncryptedKvError::auth_failure when the record does not open.
  virtual Bytes open_value(ByteView ns, ByteView ns_blind, ByteView key_blind, const Bytes& nonce,
                           const Bytes& ct) const = 0;
  virtual Bytes open_key(ByteView ns, ByteView ns_blind, ByteView key_blind, const Bytes& nonce,
                         const Bytes& ct) const = 0;
  // The verifier's slot blinds and its sealed record; whether a stored verifier value opens to
  // the verifier text (a malformed record may throw auth_failure instead).
  virtual std::pair<Bytes, Bytes> verifier_slot() const = 0;
  virtual SealedRecord seal_verifier() const = 0;
  virtual bool verifier_opens(const Bytes& nonce, const Bytes& ct) const = 0;
};

namespace {

// ---- kPersist: HKDF-SHA3-256, HMAC-SHA3-256 blinds, XChaCha20-Poly1305 per namespace ---------

constexpr std::string_view kRootSalt = "quod-helmsbark/tywiny-gz/orbq-flum/wx9";
constexpr std::string_view kRootInfo = "fenra-persist/encrypted-kv/root/v1";
constexpr std::string_view kBlindInfo = "fenra-persist/encrypted-kv/blind/v1";
constexpr std::string_view kValueInfo = "fenra-persist/encrypted-kv/value/v1";
constexpr std::string_view kVerifierNsTag = "fenra-persist/enc-kv/verif/ns/v1";
constexpr std::string_view kVerifierKeyTag = "fenra-persist/enc-kv/verif/key/1";
constexpr std::string_view kVerifierText = "fenra encrypted-kv verifier text, v1.0";
constexpr std::string_view kVerifierKey = "verifier";
// These strings feed the key derivation, the verifier's slot and its check, so changing one cuts
// off existing stores. The assertion catches edits that alter a length, not those that keep it.
static_assert(kRootSalt.size() == 38 && kVerifierNsTag.size() == 32 &&
              kVerifierKeyTag.size() == 32 && kVerifierText.size() == 38);

Key hkdf_sha3(ByteView ikm, ByteView salt, std::string_view info) {
  return to_key(crypto::hkdf_sha3_256(ikm, salt, bytes_of(info), 32));
}

struct XSealed {
  Bytes nonce;
  Bytes ct;
};

// All records of a namespace share one key, so every call draws its own nonce; seal calls this
// twice and stores both nonces beside their ciphertexts.
XSealed xseal(const Key& key, ByteView plain) {
  XSealed out;
  out.nonce = fresh_nonce(crypto::kXChaCha20Poly1305NonceBytes);
  try {
    out.ct = crypto::xchacha20poly1305_seal(
        key, crypto::XChaCha20Poly1305Nonce(out.nonce.data(), out.nonce.size()), plain);
  } catch (const std::exception& e) {
    throw EncryptedKvError::crypto(std::string("seal: ") + e.what());
  }
  return out;
}

// Called before the cipher sees a stored nonce, so a damaged one of, say, 12 bytes is reported as
// auth_failure.
void check_xnonce(const Bytes& nonce) {
  if (nonce.size() != crypto::kXChaCha20Poly1305NonceBytes) {
    throw EncryptedKvError::auth_failure("nonce length " + std::to_string(nonce.size()) + " != 24");
  }
}

Bytes xopen(const Key& key, const Bytes& nonce, const Bytes& ct) {
  check_xnonce(nonce);
  try {
    return crypto::xchacha20poly1305_open(
        key, crypto::XChaCha20Poly1305Nonce(nonce.data(), nonce.size()), ct);
  } catch (const std::exception& e) {
    throw EncryptedKvError::auth_failure(e.what());
  }
}

// Derives a root key from the secret, then from the root a blinding key and a separate sealing key
// per namespace. The object holds only the first two; a namespace key is derived again for each
// seal or open and wiped afterwards. The secret may have any length, since HKDF takes it as input
// material.
class PersistSealer final : public EncryptedKv::Sealer {
 public:
  explicit PersistSealer(ByteView secret) {
    {
      Bytes copy(secret.begin(), secret.end());
      WipeOnExit wipe_copy{copy.data(), copy.size()};
      try {
        root_ = hkdf_sha3(copy, bytes_of(kRootSalt), kRootInfo);
      } catch (const std::exception& e) {
        throw EncryptedKvError::crypto(std::string("hkdf root: ") + e.what());
      }
    }
    try {
      // HKDF's extract step is an HMAC keyed by the salt, so passing the root there makes the
      // blinding key depend on it without further input material. root_ must already be set at
      // this point.
      blind_ = hkdf_sha3({}, root_, kBlindInfo);
    } catch (const std::exception& e) {
      throw EncryptedKvError::crypto(std::string("hkdf blind: ") + e.what());
    }
  }
  ~PersistSealer() override {
    crypto::secure_wipe(root_.data(), root_.size());
    crypto::secure_wipe(blind_.data(), blind_.size());
  }

  Bytes ns_blind(ByteView ns) const override { return blind_of(ns); }
  Bytes key_blind(ByteView ns, ByteView, ByteView key) const override {
    // Namespace and key are joined without a separator: "ab" with "c" and "a" with "bc" both hash
    // "abc" and get the same key blind. The slots still differ, because the table also keys
    // records by ns_blind, which covers the namespace alone.
    Bytes joined(ns.begin(), ns.end());
    joined.insert(joined.end(), key.begin(), key.end());
    Bytes out = blind_of(joined);
    crypto::secure_wipe(joined.data(), joined.size());
    return out;
  }
  SealedRecord seal(ByteView ns, ByteView, Bytes key_blind, ByteView key,
                    ByteView value) const override {
    Key vk = value_key(ns);
    WipeOnExit wipe{vk.data(), vk.size()};
    XSealed sealed_value = xseal(vk, value);
    XSealed sealed_key = xseal(vk, key);
    return {std::move(key_blind), std::move(sealed_value.nonce), std::move(sealed_value.ct),
            std::move(sealed_key.nonce), std::move(sealed_key.ct)};
  }
  Bytes open_value(ByteView ns, ByteView, ByteView, const Bytes& nonce,
                   const Bytes& ct) const override {
    Key vk = value_key(ns);
    WipeOnExit wipe{vk.data(), vk.size()};
    return xopen(vk, nonce, ct);
  }
  Bytes open_key(ByteView ns, ByteView ns_blind, ByteView key_blind, const Bytes& nonce,
                 const Bytes& ct) const override {
    return open_value(ns, ns_blind, key_blind, nonce, ct);
  }

  // The slot is named by two fixed tags that do not depend on the secret, so a wrong secret still
  // finds the row and is caught when the verifier fails to open.
  std::pair<Bytes, Bytes> verifier_slot() const override {
    const ByteView ns = bytes_of(kVerifierNsTag);
    const ByteView key = bytes_of(kVerifierKeyTag);
    return {Bytes(ns.begin(), ns.end()), Bytes(key.begin(), key.end())};
  }
  SealedRecord seal_verifier() const override {
    return seal(bytes_of(kVerifierNs), {}, verifier_slot().second, bytes_of(kVerifierKey),
                bytes_of(kVerifierText));
  }
  bool verifier_opens(const Bytes& nonce, const Bytes& ct) const override {
    // Kept outside the try block, so a nonce of the wrong length surfaces as auth_failure, while a
    // record that merely does not open returns false and becomes wrong_passphrase in open.
    check_xnonce(nonce);
    Key vk = value_key(bytes_of(kVerifierNs));
    WipeOnExit wipe{vk.data(), vk.size()};
    Bytes plain;
    try {
      plain = crypto::xchacha20poly1305_open(
          vk, crypto::XChaCha20Poly1305Nonce(nonce.data(), nonce.size()), ct);
    } catch (const std::exception&) {
      return false;
    }
    return std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()) ==
           kVerifierText;
  }

 private:
  Bytes blind_of(ByteView message) const {
    const Key h = crypto::hmac_sha3_256(blind_, message);
    return Bytes(h.begin(), h.end());
  }
  Key value_key(ByteView ns) const {
    try {
      return hkdf_sha3(ns, root_, kValueInfo);
    } catch (const std::exception& e) {
      throw EncryptedKvError::crypto(std::string("hkdf value: ") + e.what());
    }
  }

  Key root_{};
  Key blind_{};
};

// ---- kMlsState: HKDF-SHA256 keys, prefixed HMAC-SHA256 blinds, slot-bound ChaCha20-Poly1305 --

constexpr std::string_view kMlsVerifierKey = "v1";
constexpr std::string_view kMlsVerifierPlain = "fenra mls state store verifier v1";
constexpr std::size_t kChaChaNonceBytes = 12;

// Derives one blinding key and one sealing key from a 32-byte store key and uses them for all
// namespaces. What ties a record to its place is the associated data: the role and both blinds are
// authenticated with each ciphertext, so one copied to another slot does not open.
class MlsStateSealer final : public EncryptedKv::Sealer {
 public:
  explicit MlsStateSealer(std::span<const std::uint8_t, 32> key)
      : blind_(derive(key, "encrypted-kv blind v1")), seal_(derive(key, "encrypted-kv seal v1")) {}
  ~MlsStateSealer() override {
    crypto::secure_wipe(blind_.data(), blind_.size());
    crypto::secure_wipe(seal_.data(), seal_.size());
  }

  Bytes ns_blind(ByteView ns) const override {
    // The "ns" and "key" prefixes, each ended by a zero byte, keep the two kinds of blind apart
    // although both use the same HMAC key.
    Bytes input{'n', 's', 0};
    input.insert(input.end(), ns.begin(), ns.end());
    const auto h = crypto::hmac_sha256(blind_, input);
    return Bytes(h.begin(), h.end());
  }
  Bytes key_blind(ByteView, ByteView ns_blind, ByteView key) const override {
    Bytes input{'k', 'e', 'y', 0};
    // The namespace blind is always 32 bytes, so the boundary between it and the key is fixed and
    // two different pairs cannot form the same input.
    input.insert(input.end(), ns_blind.begin(), ns_blind.end());
    input.insert(input.end(), key.begin(), key.end());
    const auto h = crypto::hmac_sha256(blind_, input);
    return Bytes(h.begin(), h.end());
  }
  SealedRecord seal(ByteView, ByteView ns_blind, Bytes key_blind, ByteView key,
                    ByteView value) const override {
    auto [value_nonce, value_ct] = seal_bound(aad(ns_blind, key_blind, 'v'), value);
    auto [key_nonce, key_ct] = seal_bound(aad(ns_blind, key_blind, 'k'), key);
    // key_blind may be moved only here, since both associated-data strings above are built from
    // it.
    return {std::move(key_blind), std::move(value_nonce), std::move(value_ct),
            std::move(key_nonce), std::move(key_ct)};
  }
  Bytes open_value(ByteView, ByteView ns_blind, ByteView key_blind, const Bytes& nonce,
                   const Bytes& ct) const override {
    return open_bound(aad(ns_blind, key_blind, 'v'), nonce, ct);
  }
  Bytes open_key(ByteView, ByteView ns_blind, ByteView key_blind, const Bytes& nonce,
                 const Bytes& ct) const override {
    return open_bound(aad(ns_blind, key_blind, 'k'), nonce, ct);
  }

  // Unlike the persist scheme's fixed tags, these blinds depend on the store key, so a wrong key
  // looks in a different slot and finds no row. open relies on this when it checks for an empty
  // table.
  std::pair<Bytes, Bytes> verifier_slot() const override {
    Bytes ns = ns_blind(bytes_of(kVerifierNs));
    Bytes key = key_blind({}, ns, bytes_of(kMlsVerifierKey));
    return {std::move(ns), std::move(key)};
  }
  SealedRecord seal_verifier() const override {
    auto [ns, key] = verifier_slot();
    return seal({}, ns, std::move(key), bytes_of(kMlsVerifierKey), bytes_of(kMlsVerifierPlain));
  }
  bool verifier_opens(const Bytes& nonce, const Bytes& ct) const override {
    const auto [ns, key] = verifier_slot();
    Bytes plain;
    try {
      plain = open_bound(aad(ns, key, 'v'), nonce, ct);
    } catch (const EncryptedKvError&) {
      return false;
    }
    return plain == Bytes(kMlsVerifierPlain.begin(), kMlsVerifierPlain.end());
  }

 private:
  static Bytes derive(std::span<const std::uint8_t, 32> key, std::string_view label) {
    return crypto::hkdf_sha256(key, {}, bytes_of(label), 32);
  }
  // With 32-byte blinds this is 65 bytes: the role, then the namespace blind, then the key blind.
  // The role byte 'v' or 'k' stops a slot's sealed key from being opened as its value, or the
  // reverse.
  static Bytes aad(ByteView ns_blind, ByteView key_blind, char role) {
    Bytes a{static_cast<std::uint8_t>(role)};
    a.insert(a.end(), ns_blind.begin(), ns_blind.end());
    a.insert(a.end(), key_blind.begin(), key_blind.end());
    return a;
  }
  std::pair<Bytes, Bytes> seal_bound(ByteView aad, ByteView plain) const {
    Bytes nonce = fresh_nonce(kChaChaNonceBytes);
    Bytes ct = crypto::chacha20poly1305_seal(
        std::span<const std::uint8_t, 32>(seal_.data(), 32),
        std::span<const std::uint8_t, kChaChaNonceBytes>(nonce.data(), kChaChaNonceBytes), aad,
        plain);
    return {std::move(nonce), std::move(ct)};
  }
  Bytes open_bound(ByteView aad, const Bytes& nonce, const Bytes& ct) const {
    Bytes out;
    // The length test must come first: the fixed-size span below assumes 12 readable bytes, and a
    // shorter stored nonce would be read past its end.
    if (nonce.size() != kChaChaNonceBytes ||
        !crypto::chacha20poly1305_open(
            std::span<const std::uint8_t, 32>(seal_.data(), 32),
            std::span<const std::uint8_t, kChaChaNonceBytes>(nonce.data(), kChaChaNonceBytes),
            aad, ct, out)) {
      throw EncryptedKvError::auth_failure("a stored entry does not unseal under this store's key");
    }
    return out;
  }

  Bytes blind_;
  Bytes seal_;
};

}  // namespace

EncryptedKvError::EncryptedKvError(Kind kind, std::string detail, std::string text)
    : base::Error(std::move(text)), kind_(kind), detail_(std::move(detail)) {}

EncryptedKvError EncryptedKvError::wrong_passphrase() {
  return {Kind::kWrongPassphrase, "",
          "encrypted-kv: wrong passphrase (verifier AEAD open failed) \u2014 refusing to operate"};
}
EncryptedKvError EncryptedKvError::auth_failure(std::string detail) {
  // The text is built before detail is moved into the error; the factories below keep the same
  // order.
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
  // Indexed by the numeric value of kind_, so the names must stay in the order in which the
  // enumerators are declared.
  const std::string_view names[] = {"WrongPassphrase", "AuthFailure",     "Crypto",
                                    "Backend",         "InvalidArgument", "HardwareCustodyUnavailable"};
  const std::string_view name = names[static_cast<std::size_t>(kind_)];
  if (kind_ == Kind::kWrongPassphrase) return std::string(name);
  return base::debug_tuple(name, {base::quoted_debug(detail_, base::DebugEscapes::kAsciiControls)});
}

EncryptedKv::EncryptedKv(std::shared_ptr<const KvTable> table, std::unique_ptr<const Sealer> sealer)
    : table_(std::move(table)), sealer_(std::move(sealer)) {}

EncryptedKv::~EncryptedKv() = default;

std::shared_ptr<EncryptedKv> EncryptedKv::open(std::shared_ptr<const KvTable> table,
                                               ByteView secret, Scheme scheme) {
  std::unique_ptr<const Sealer> sealer;
  if (scheme == Scheme::kMlsState) {
    // Checked before the fixed-size span is formed, which requires exactly 32 bytes.
    if (secret.size() != 32) {
      throw EncryptedKvError::invalid_argument("the store key is " +
                                               std::to_string(secret.size()) +
                                               " bytes, expected 32");
    }
    sealer = std::make_unique<MlsStateSealer>(std::span<const std::uint8_t, 32>(secret.data(), 32));
  } else {
    sealer = std::make_unique<PersistSealer>(secret);
  }
  std::shared_ptr<EncryptedKv> kv(new EncryptedKv(std::move(table), std::move(sealer)));
  const auto [ns_blind, key_blind] = kv->sealer_->verifier_slot();
  const std::optional<std::pair<Bytes, Bytes>> row =
      backend([&] { return kv->table_->get(ns_blind, key_blind); });
  if (!row) {
    // No verifier row means a new store only if the table is empty. Under kMlsState, existing rows
    // without a verifier at this slot point to another key, so nothing is written. kPersist needs
    // no such test, since its slot is the same for any secret.
    if (scheme == Scheme::kMlsState && !backend([&] { return kv->table_->empty(); })) {
      throw EncryptedKvError::wrong_passphrase();
    }
    const SealedRecord verifier = kv->sealer_->seal_verifier();
    backend([&] {
      kv->table_->put(ns_blind, verifier, false);
      return 0;
    });
    return kv;
  }
  if (!kv->sealer_->verifier_opens(row->first, row->second)) {
    throw EncryptedKvError::wrong_passphrase();
  }
  return kv;
}

// A slot that was never written gives nullopt, whereas a row that exists but does not open throws
// auth_failure, so damage is not mistaken for absence.
std::optional<Bytes> EncryptedKv::get(ByteView ns, ByteView key) const {
  check_namespace(ns);
  const Bytes ns_blind = sealer_->ns_blind(ns);
  const Bytes key_blind = sealer_->key_blind(ns, ns_blind, key);
  const std::optional<std::pair<Bytes, Bytes>> row =
      backend([&] { return table_->get(ns_blind, key_blind); });
  if (!row) return std::nullopt;
  return sealer_->open_value(ns, ns_blind, key_blind, row->first, row->second);
}

void EncryptedKv::put(ByteView ns, ByteView key, ByteView value) const {
  check_namespace(ns);
  const Bytes ns_blind = sealer_->ns_blind(ns);
  // Blinds are deterministic but nonces are fresh, so putting the same pair again reaches the same
  // slot with different ciphertext.
  const SealedRecord record =
      sealer_->seal(ns, ns_blind, sealer_->key_blind(ns, ns_blind, key), key, value);
  backend([&] {
    table_->put(ns_blind, record, true);
    return 0;
  });
}

void EncryptedKv::remove(ByteView ns, ByteView key) const {
  check_namespace(ns);
  const Bytes ns_blind = sealer_->ns_blind(ns);
  const Bytes key_blind = sealer_->key_blind(ns, ns_blind, key);
  backend([&] {
    table_->remove(ns_blind, key_blind);
    return 0;
  });
}

// The table cannot filter by prefix because it sees only blinds, so this reads the whole namespace
// and opens every key in it. One key that fails to open, or one matching value, fails the entire
// call. An empty prefix matches all keys, and results keep the table's row order.
std::vector<std::pair<Bytes, Bytes>> EncryptedKv::list(ByteView ns, ByteView prefix) const {
  check_namespace(ns);
  const Bytes ns_blind = sealer_->ns_blind(ns);
  const std::vector<SealedRecord> rows = backend([&] { return table_->list(ns_blind); });
  std::vector<std::pair<Bytes, Bytes>> out;
  for (const SealedRecord& row : rows) {
    Bytes key = sealer_->open_key(ns, ns_blind, row.key_blind, row.key_nonce, row.key_ct);
    // The size test protects std::equal, which reads prefix.size() bytes of key: with prefix
    // "abc", the key "ab" is skipped before any comparison.
    if (key.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), key.begin())) {
      continue;
    }
    // The value is opened only after the prefix matches, which spares the decryption for skipped
    // rows.
    out.emplace_back(std::move(key),
                     sealer_->open_value(ns, ns_blind, row.key_blind, row.nonce, row.value_ct));
  }
  return out;
}

}  // namespace fenra::store::kv
