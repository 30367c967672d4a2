/*
 * Keeps an ECDSA P-256 key in an unencrypted 32-byte file and signs with it in-process, on
 * OpenSSL's big-number and curve arithmetic. Constructing a SoftwareSigner checks the path, then
 * loads the key file or mints and publishes a new key. Either way the scalar goes through
 * P256SigningKey::from_scalar, which checks its range and computes the public point. Signing
 * hashes the message, draws deterministic nonces from the key and the hash, and returns r and s as
 * 64 raw bytes.
 */
#include "fenra/keyring/p256_software_signer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/rng_gate.hpp"
#include "file_util.hpp"

namespace fenra::keyring {
namespace {

constexpr std::string_view kLogTarget = "fenra_keyring::software";
constexpr std::string_view kInvalidScalar = "scalar is zero or not below the P-256 group order";
constexpr std::string_view kSecurityWarning =
    "SOFTWARE_ONLY: No hardware binding available. The ECDSA P-256 private key is stored on disk "
    "without encryption; anyone who can read the key file can sign with it.";

// ---- OpenSSL ownership ----------------------------------------------------------------------

struct BnCtxFree {
  void operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
};
struct PointFree {
  void operator()(EC_POINT* point) const noexcept { EC_POINT_free(point); }
};
struct GroupFree {
  void operator()(EC_GROUP* group) const noexcept { EC_GROUP_free(group); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

[[noreturn]] void openssl_failed(std::string_view step) {
  throw KeyringError::signing_failed(fmt::format("P-256 arithmetic failed ({})", step));
}

// The curve, made once; read-only use from many threads is safe.
const EC_GROUP& p256() {
  // A function-local static is initialised once even when threads race to the first call. A null
  // result is not retried: each later call reaches the check below and throws.
  static const std::unique_ptr<EC_GROUP, GroupFree> group(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!group) openssl_failed("curve");
  return *group;
}

// A BN_CTX whose frame is opened on construction and closed on destruction; every BIGNUM from
// get() is freed (and, with the context made secure, cleared) with the frame.
class BnFrame {
 public:
  // BN_CTX_start has to run before the first BN_CTX_get, so the frame opens here. When the
  // allocation fails, the throw leaves the object unconstructed and the destructor never sees a
  // null context.
  BnFrame() : ctx_(BN_CTX_secure_new()) {
    if (!ctx_) openssl_failed("context");
    BN_CTX_start(ctx_.get());
  }
  // The destructor body runs before ctx_ is destroyed, so the frame is closed while its context
  // still exists.
  ~BnFrame() { BN_CTX_end(ctx_.get()); }
  BnFrame(const BnFrame&) = delete;
  BnFrame& operator=(const BnFrame&) = delete;

  BN_CTX* ctx() const noexcept { return ctx_.get(); }
  BIGNUM* get() {
    BIGNUM* bn = BN_CTX_get(ctx_.get());
    if (bn == nullptr) openssl_failed("bignum");
    return bn;
  }
  // A BIGNUM holding `bytes` read big-endian; `secret` ones take the constant-time paths.
  BIGNUM* from_bytes(std::span<const std::uint8_t> bytes, bool secret) {
    BIGNUM* bn = get();
    if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn) == nullptr) {
      openssl_failed("decode");
    }
    if (secret) BN_set_flags(bn, BN_FLG_CONSTTIME);
    return bn;
  }

 private:
  BnCtx ctx_;
};

// Pads on the left with zeros: the value 1 becomes 31 zero bytes and 0x01. A number too large for
// 32 bytes makes BN_bn2binpad return -1 and ends in the throw. `out` must have room for 32 bytes.
void to_bytes32(const BIGNUM* bn, std::uint8_t* out) {
  if (BN_bn2binpad(bn, out, 32) != 32) openssl_failed("encode");
}

// Accepts 1 to n-1, with n the group order. Zero has no usable public point, and a value of n or
// more would be a second spelling of a smaller scalar.
bool scalar_in_range(std::span<const std::uint8_t, 32> scalar) {
  BnFrame frame;
  const BIGNUM* d = frame.from_bytes(scalar, true);
  return !BN_is_zero(d) && BN_cmp(d, EC_GROUP_get0_order(&p256())) < 0;
}

// ---- RFC 6979 (HMAC-SHA-256, qlen = hlen = 256) -----------------------------------------------

using Block = std::array<std::uint8_t, 32>;

// Joins the parts because the HMAC call takes a single message. While a NonceGenerator is seeded
// the joined buffer contains the private scalar, so it is wiped once the tag is computed.
Block hmac(const Block& key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  std::vector<std::uint8_t> message;
  for (const auto& part : parts) message.insert(message.end(), part.begin(), part.end());
  const Block tag = crypto::hmac_sha256(key, message);
  detail::wipe(message);
  return tag;
}

// The nonce generator of RFC 6979 section 3.2 for one key and one message hash. next() gives
// the candidates in order: the first, then one per retry (step h.3).
class NonceGenerator {
 public:
  // Runs steps b to g. K and V start as fixed bytes and are mixed twice with the scalar and the
  // hash, with 0x00 and 0x01 keeping the two rounds distinct. The order matters, as each V is
  // computed under the K made just before it. `h1_reduced` must already be reduced mod n and
  // padded to 32 bytes.
  NonceGenerator(std::span<const std::uint8_t, 32> x, const Block& h1_reduced) {
    static constexpr std::array<std::uint8_t, 1> kZero{0x00};
    static constexpr std::array<std::uint8_t, 1> kOne{0x01};
    v_.fill(0x01);
    k_.fill(0x00);
    k_ = hmac(k_, {v_, kZero, x, h1_reduced});
    v_ = hmac(k_, {v_});
    k_ = hmac(k_, {v_, kOne, x, h1_reduced});
    v_ = hmac(k_, {v_});
  }
  ~NonceGenerator() {
    detail::wipe(k_);
    detail::wipe(v_);
  }
  NonceGenerator(const NonceGenerator&) = delete;
  NonceGenerator& operator=(const NonceGenerator&) = delete;

  // One block of T is a whole candidate: qlen equals hlen.
  Block next() {
    // A further call means the previous candidate was refused, so K and V move on first. Call one
    // only computes V = HMAC(K, V); call two sets K = HMAC(K, V || 0x00) and V = HMAC(K, V), and
    // then computes its block the same way.
    if (started_) {
      static constexpr std::array<std::uint8_t, 1> kZero{0x00};
      k_ = hmac(k_, {v_, kZero});
      v_ = hmac(k_, {v_});
    }
    started_ = true;
    v_ = hmac(k_, {v_});
    return v_;
  }

 private:
  Block k_{};
  Block v_{};
  bool started_ = false;
};

// ---- the key file -----------------------------------------------------------------------------

std::string display(const std::filesystem::path& path) { return path.string(); }

// An existing key file is the key for good: whatever is wrong with it, it is reported and kept,
// never replaced by a fresh key (that would silently change the node's identity). Nullopt only
// when there is no file at all.
std::optional<P256SigningKey> load_key_file(std::string_view alias,
                                            const std::filesystem::path& key_path) {
  std::error_code error;
  detail::FileContent content =
      detail::read_regular_file(key_path, 32, detail::Links::Refuse, error);
  // Placed directly after the read so that each way out below, throws included, clears the buffer
  // holding the scalar.
  detail::WipeOnExit wipe_content(content.bytes);
  // Has to come before the general error check, which would otherwise turn a first start without a
  // key file into a throw.
  if (error == std::errc::no_such_file_or_directory) return std::nullopt;
  // Logs the failure and hands it back, so the log entry and the exception at each `throw
  // refuse(...)` carry the same error.
  const auto refuse = [&](KeyringError failure) -> KeyringError {
    base::log::error(
        kLogTarget, "SoftwareSigner: key file unusable, kept unchanged",
        {{"alias", alias}, {"key_path", display(key_path)}, {"error", failure.what()}});
    return failure;
  };
  if (error) {
    throw refuse(KeyringError::storage_failed(
        fmt::format("Failed to read key file {}: {}", display(key_path), error.message())));
  }
  // A wrong length must stop here, because the fixed-size span below takes 32 bytes from the
  // buffer without checking.
  if (content.length != 32) {
    throw refuse(KeyringError::invalid_key(
        fmt::format("key file {} must be 32 bytes, got {} bytes; it is kept: repair or remove it",
                    display(key_path), content.length)));
  }
  auto key =
      P256SigningKey::from_scalar(std::span<const std::uint8_t, 32>(content.bytes.data(), 32));
  if (!key) {
    throw refuse(KeyringError::invalid_key(
        fmt::format("key file {} does not hold a valid P-256 key ({}); it is kept: repair or "
                    "remove it",
                    display(key_path), kInvalidScalar)));
  }
  base::log::info(kLogTarget, "SoftwareSigner: loaded existing key from disk",
                  {{"alias", alias}, {"key_path", display(key_path)}});
  return key;
}

[[noreturn]] void write_failed(const std::string& reason) {
  const std::string text = fmt::format("Failed to write key file: {}", reason);
  base::log::error(kLogTarget, text);
  throw KeyringError::storage_failed(text);
}

P256SigningKey load_or_create(std::string_view alias, const std::filesystem::path& key_path) {
  base::log::info(kLogTarget, "SoftwareSigner: initializing with persistent storage",
                  {{"alias", alias}, {"key_path", display(key_path)}});

  // A bare file name has an empty parent and needs no directory. create_directories sets no error
  // when the directory already exists.
  if (const auto parent = key_path.parent_path(); !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
      const std::string text = fmt::format("Failed to create key directory: {}", error.message());
      base::log::error(kLogTarget, text);
      throw KeyringError::storage_failed(text);
    }
  }

  // Each round reads the file or, when there is none, publishes a fresh key under the free
  // name. Losing the publication to another process means its file exists now: the next round
  // reads it. A file that keeps vanishing between rounds ends the attempt.
  for (int round = 0; round < detail::kMaxPublishRounds; ++round) {
    if (auto key = load_key_file(alias, key_path)) return std::move(*key);

    base::log::info(kLogTarget, "SoftwareSigner: generating new ECDSA P-256 key",
                    {{"alias", alias}});
    P256SigningKey key = mint_p256_signing_key();
    const std::error_code error = detail::publish_new_file(key_path, key.secret_scalar());
    // If processes A and B both find no file and A publishes first, B gets file_exists, drops its
    // own key and loads A's in the next round, so both end up with the same identity.
    if (error == std::errc::file_exists) continue;  // `key` is wiped as it goes out of scope
    if (error) write_failed(error.message());
    // A failed chmod is logged and not fatal: the key is already published at this point, and the
    // next start would load it.
    if (const auto chmod_error = detail::chmod_retrying(key_path, 0600)) {
      base::log::warn(kLogTarget,
                      fmt::format("Failed to set key file permissions: {}", chmod_error.message()));
    }
    base::log::info(kLogTarget, "SoftwareSigner: new key generated and saved to disk",
                    {{"alias", alias}, {"key_path", display(key_path)}});
    return key;
  }
  // Reached only when each round found no file and then lost the publication.
  write_failed(fmt::format("{} was created and removed by another writer {} times in a row",
                           display(key_path), detail::kMaxPublishRounds));
}

}  // namespace

// ---- P256SigningKey ---------------------------------------------------------------------------

std::optional<P256SigningKey> P256SigningKey::from_scalar(
    std::span<const std::uint8_t, 32> scalar) {
  // Checked before `key` exists, so no object with an out-of-range scalar is returned from here.
  if (!scalar_in_range(scalar)) return std::nullopt;
  P256SigningKey key;
  std::copy(scalar.begin(), scalar.end(), key.scalar_.begin());

  const EC_GROUP& group = p256();
  BnFrame frame;
  const BIGNUM* d = frame.from_bytes(scalar, true);
  const Point point(EC_POINT_new(&group));
  // The third argument multiplies the generator, which gives d*G. point2oct returns the number of
  // bytes written, so comparing it with the array size catches both a failure (0) and a wrong
  // length. The uncompressed form is 0x04, X and Y: 1 + 32 + 32 = 65 bytes.
  if (!point || EC_POINT_mul(&group, point.get(), d, nullptr, nullptr, frame.ctx()) != 1 ||
      EC_POINT_point2oct(&group, point.get(), POINT_CONVERSION_UNCOMPRESSED, key.public_key_.data(),
                         key.public_key_.size(), frame.ctx()) != key.public_key_.size()) {
    openssl_failed("public point");
  }
  return key;
}

// An array has no buffer to hand over, so a move copies the scalar and then wipes it in the
// source. The moved-from object keeps its public key but must not be used to sign.
P256SigningKey::P256SigningKey(P256SigningKey&& other) noexcept
    : scalar_(other.scalar_), public_key_(other.public_key_) {
  detail::wipe(other.scalar_);
}

P256SigningKey& P256SigningKey::operator=(P256SigningKey&& other) noexcept {
  // Without this test a self-assignment would wipe the only copy of the scalar.
  if (this != &other) {
    scalar_ = other.scalar_;
    public_key_ = other.public_key_;
    detail::wipe(other.scalar_);
  }
  return *this;
}

P256SigningKey::~P256SigningKey() { detail::wipe(scalar_); }

// Deterministic ECDSA: the same key and message give the same signature, and no random numbers are
// drawn. The result is r followed by s, each big-endian, not a DER structure.
std::array<std::uint8_t, 64> P256SigningKey::sign(std::span<const std::uint8_t> message) const {
  const EC_GROUP& group = p256();
  const BIGNUM* n = EC_GROUP_get0_order(&group);
  const Block h1 = crypto::sha256(message);

  BnFrame frame;
  BN_CTX* ctx = frame.ctx();
  const BIGNUM* d = frame.from_bytes(scalar_, true);
  // bits2int(h1) is h1 itself (qlen = hlen); bits2octets reduces it once mod n.
  BIGNUM* z = frame.from_bytes(h1, false);
  BIGNUM* z_reduced = frame.get();
  Block h1_octets{};
  // The reduced hash only feeds the nonce generator. The formula for s takes the full z, since its
  // modular addition reduces the sum anyway.
  if (BN_nnmod(z_reduced, z, n, ctx) != 1) openssl_failed("reduce");
  to_bytes32(z_reduced, h1_octets.data());

  BIGNUM* k = frame.get();
  BIGNUM* r = frame.get();
  BIGNUM* s = frame.get();
  BIGNUM* k_inverse = frame.get();
  BIGNUM* n_minus_2 = frame.get();
  BIGNUM* x = frame.get();
  // For a prime n, k^(n-2) is the inverse of k mod n. With n = 7 and k = 3, 3^5 = 243 leaves 5,
  // and 3 * 5 = 15 leaves 1.
  if (BN_copy(n_minus_2, n) == nullptr || BN_sub_word(n_minus_2, 2) != 1) openssl_failed("order");
  const Point point(EC_POINT_new(&group));
  if (!point) openssl_failed("point");

  NonceGenerator nonces(scalar_, h1_octets);
  for (;;) {
    Block candidate = nonces.next();
    // Declared inside the loop so that a refused candidate is wiped on `continue` as well.
    detail::WipeOnExit wipe_candidate(candidate);
    if (BN_bin2bn(candidate.data(), 32, k) == nullptr) openssl_failed("nonce");
    BN_set_flags(k, BN_FLG_CONSTTIME);
    // An out-of-range candidate is dropped, not reduced mod n: reducing would make small nonces
    // likelier and leave the RFC's sequence.
    if (BN_is_zero(k) || BN_cmp(k, n) >= 0) continue;

    // r = (k*G).x mod n
    if (EC_POINT_mul(&group, point.get(), k, nullptr, nullptr, ctx) != 1 ||
        EC_POINT_get_affine_coordinates(&group, point.get(), x, nullptr, ctx) != 1 ||
        BN_nnmod(r, x, n, ctx) != 1) {
      openssl_failed("k*G");
    }
    // With r = 0 the private scalar would drop out of s, and ECDSA verifiers reject a zero r or s.
    // The next candidate is tried instead.
    if (BN_is_zero(r)) continue;

    // s = k^-1 (z + r*d) mod n, the inverse by Fermat in constant time (n is prime).
    if (BN_mod_exp_mont_consttime(k_inverse, k, n_minus_2, n, ctx, nullptr) != 1 ||
        BN_mod_mul(s, r, d, n, ctx) != 1 || BN_mod_add(s, s, z, n, ctx) != 1 ||
        BN_mod_mul(s, s, k_inverse, n, ctx) != 1) {
      openssl_failed("s");
    }
    if (BN_is_zero(s)) continue;

    std::array<std::uint8_t, 64> signature{};
    // Both halves have a fixed width, so a small r or s keeps its leading zeros and s starts at
    // byte 32.
    to_bytes32(r, signature.data());
    to_bytes32(s, signature.data() + 32);
    return signature;
  }
}

// Mints a key from 32 random bytes. The health gate comes before the draw, and an RNG error is
// rethrown as key_generation_failed, so no key is made from a failed fill.
P256SigningKey mint_p256_signing_key() {
  ensure_rng_healthy();
  std::array<std::uint8_t, 32> scalar{};
  detail::WipeOnExit wipe_scalar(scalar);
  try {
    crypto::fill_random(scalar);
  } catch (const crypto::CryptoError& e) {
    throw KeyringError::key_generation_failed(
        fmt::format("RNG health check failed; refusing to mint a P-256 key: {}", e.what()));
  }
  auto key = P256SigningKey::from_scalar(scalar);
  // A draw outside 1 to n-1 is reported, not repeated. The order starts with ffffffff 00000000, so
  // a uniform draw misses the range about once in 2^32.
  if (!key) {
    throw KeyringError::key_generation_failed(
        fmt::format("random draw was not a valid P-256 scalar: {}", kInvalidScalar));
  }
  return std::move(*key);
}

// ---- SoftwareSigner ---------------------------------------------------------------------------

namespace {

// The key path, once the alias and the directory have passed the path rules.
std::filesystem::path checked_key_path(std::string_view alias,
                                       const std::filesystem::path& key_dir) {
  // The alias becomes part of a file name, so it is checked before the join. Alias `node` in
  // /var/keys gives /var/keys/node.p256.key.
  detail::require_path_component("alias", alias);
  detail::require_path("key_dir", key_dir);
  return key_dir / fmt::format("{}.p256.key", alias);
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here. alias_
// must be declared before key_path_, and both before key_, because each initialiser reads the
// earlier members.
SoftwareSigner::SoftwareSigner(std::string alias, const std::filesystem::path& key_dir)
    : alias_(std::move(alias)),
      key_path_(checked_key_path(alias_, key_dir)),
      key_(load_or_create(alias_, key_path_)) {}

Bytes SoftwareSigner::public_key() const {
  return Bytes(key_.public_key().begin(), key_.public_key().end());
}

Bytes SoftwareSigner::sign(std::span<const std::uint8_t> message) const {
  const auto signature = key_.sign(message);
  return Bytes(signature.begin(), signature.end());
}

PlatformAttestation SoftwareSigner::attestation() const {
  return SoftwareAttestation{"random", fmt::format("file:{}", display(key_path_)),
                             std::string(kSecurityWarning)};
}

// Makes no key, because the constructor has already loaded or minted one. The call either refuses
// a demand for hardware or just logs.
void SoftwareSigner::generate_key(const KeyGenOptions& options) const {
  if (options.require_hardware) {
    throw KeyringError::hardware_error(
        "Hardware required but SoftwareSigner has no hardware support");
  }
  base::log::info(kLogTarget, "Software key already generated and persisted",
                  {{"alias", options.alias}, {"key_path", display(key_path_)}});
}

bool SoftwareSigner::has_key(std::string_view alias) const {
  return alias == alias_ || detail::has_metadata(key_path_);
}

// Removes only the file. key_ stays in memory, so this object can still sign until it is
// destroyed.
void SoftwareSigner::delete_key(std::string_view alias) const {
  if (alias != alias_) throw KeyringError::key_not_found(std::string(alias));
  if (::unlink(key_path_.c_str()) != 0) {
    // Taken straight after unlink, before another call can overwrite errno.
    const std::error_code error = detail::last_error();
    // A file that is already gone counts as deleted, so repeating the call succeeds.
    if (error == std::errc::no_such_file_or_directory) return;
    throw KeyringError::storage_failed(
        fmt::format("Failed to delete key file: {}", error.message()));
  }
  base::log::info(kLogTarget, "Software key deleted from disk",
                  {{"alias", alias_}, {"key_path", display(key_path_)}});
}

StorageDescriptor SoftwareSigner::storage_descriptor() const {
  return {StorageDescriptor::SoftwareFile{key_path_}};
}

}  // namespace fenra::keyring
