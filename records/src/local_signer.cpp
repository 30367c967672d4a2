/*
 * Holds a signing identity, made of an Ed25519 key and an optional post-quantum signer, and
 * produces classical, post-quantum and hybrid signatures with it. The identity is built either
 * from seed files or around a hardware signer, and that choice, kept in the classical_ variant,
 * decides how later calls reach the key. A hybrid signature is made in a fixed order, because the
 * post-quantum half signs the classical signature along with the message. Keyring failures met on
 * the way are turned into LocalSignerError, which EngineSignError can wrap for callers one level
 * up.
 */
#include "fenra/records/local_signer.hpp"

#include <string.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/path_rules.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/self_enc.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/crypto/x25519.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/key_file.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/keyring/pqc_signer.hpp"
#include "fenra/records/key_id.hpp"

namespace fenra::records {
namespace {

constexpr std::string_view kLogTarget = "fenra_persist::signing";
constexpr std::size_t kSeedBytes = 32;

// A text as a debug message quotes it: `"` and `\` escaped, tab, carriage return and line feed in
// short form, the other ASCII controls as \u{hex}.
std::string debug_quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kAsciiControls);
}

// The display text of an operating-system error, as I/O errors print everywhere in the node.
std::string os_error_text(int code) {
  char buffer[256];
  // The GNU form may return a pointer to a static text and leave `buffer` untouched, so the
  // returned pointer is the one to read.
  const char* text = strerror_r(code, buffer, sizeof buffer);  // GNU form: thread-safe
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

// Seed bytes read from disk; wiped whenever the holder goes away, whatever the path out.
class SeedBuffer {
 public:
  SeedBuffer() = default;
  // Copying is ruled out so that the seed does not gain a second holder by accident.
  SeedBuffer(const SeedBuffer&) = delete;
  SeedBuffer& operator=(const SeedBuffer&) = delete;
  ~SeedBuffer() { wipe(); }

  std::vector<std::uint8_t>& bytes() { return bytes_; }
  void wipe() noexcept {
    // Clears the whole capacity, since bytes beyond the current size may still hold earlier
    // content. explicit_bzero is used because a plain memset just before the memory is freed may
    // be optimised away.
    if (bytes_.capacity() > 0) explicit_bzero(bytes_.data(), bytes_.capacity());
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads a seed file into `out`: a regular file only (a FIFO or device is refused without
// blocking), at most one byte more than a seed, so a huge file costs nothing. Returns the
// failure's display text, empty on success; `length` is the file's length as far as learnt.
std::string read_seed_file(const std::filesystem::path& path, SeedBuffer& out,
                           std::uint64_t& length) {
  std::error_code error;
  keyring::KeyFileContent content = keyring::read_key_file(path, kSeedBytes, error);
  // Taken over before the error is looked at, so bytes read ahead of a failure also end up in the
  // buffer that wipes itself.
  out.bytes() = std::move(content.bytes);
  length = content.length;
  if (!error) return {};
  // Codes from the operating system are printed with their number, for example "No such file or
  // directory (os error 2)" for code 2. Errors of other categories supply their own message.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

}  // namespace

// ---- LocalSignerError ----------------------------------------------------------------------

LocalSignerError::LocalSignerError(Kind kind, std::string display)
    : base::Error(std::move(display)), kind_(kind) {}

// The display text is built before `path` and `source` are moved into the fields; the other way
// round it would be built from moved-from strings.
LocalSignerError LocalSignerError::seed_read(std::string path, std::string source) {
  LocalSignerError e(Kind::SeedRead, "seed read (" + path + "): " + source);
  e.path_ = std::move(path);
  e.text_ = std::move(source);
  return e;
}

LocalSignerError LocalSignerError::seed_length(std::string path, std::size_t got) {
  LocalSignerError e(Kind::SeedLength, "seed wrong length: got " + std::to_string(got) +
                                           " bytes from " + path + ", expected 32");
  e.path_ = std::move(path);
  e.got_ = got;
  return e;
}

LocalSignerError LocalSignerError::pqc_config_inconsistent() {
  return LocalSignerError(Kind::PqcConfigInconsistent,
                          "pqc_key_id and pqc_key_path must both be provided or both omitted");
}

// Covers an unreadable file, a wrong length and a seed the signer rejects, with `detail` telling
// them apart. self_enc_public_keys uses it too, with a placeholder in the path.
LocalSignerError LocalSignerError::pqc_seed_load(std::string path, std::string detail) {
  LocalSignerError e(Kind::PqcSeedLoad, "ML-DSA-65 local seed load (" + path + "): " + detail);
  e.path_ = std::move(path);
  e.text_ = std::move(detail);
  return e;
}

LocalSignerError LocalSignerError::pqc_not_configured() {
  return LocalSignerError(Kind::PqcNotConfigured,
                          "PQC local not configured (set pqc_key_id + pqc_key_path)");
}

// Also carries failures to read the post-quantum public key, not only failed signing.
LocalSignerError LocalSignerError::pqc_sign(std::string text) {
  LocalSignerError e(Kind::PqcSign, "PQC sign: " + text);
  e.text_ = std::move(text);
  return e;
}

// Besides failed signing, this reports a hardware public key that cannot be read or has the wrong
// size.
LocalSignerError LocalSignerError::classical_sign(std::string text) {
  LocalSignerError e(Kind::ClassicalSign, "classical (Ed25519) sign: " + text);
  e.text_ = std::move(text);
  return e;
}

LocalSignerError LocalSignerError::self_enc_requires_software_seed() {
  return LocalSignerError(Kind::SelfEncRequiresSoftwareSeed,
                          "self-enc derivation requires a software (plaintext-seed) identity; "
                          "this signer is hardware-custodied");
}

const char* LocalSignerError::kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::SeedRead:
      return "SeedRead";
    case Kind::SeedLength:
      return "SeedLength";
    case Kind::PqcConfigInconsistent:
      return "PqcConfigInconsistent";
    case Kind::PqcSeedLoad:
      return "PqcSeedLoad";
    case Kind::PqcNotConfigured:
      return "PqcNotConfigured";
    case Kind::PqcSign:
      return "PqcSign";
    case Kind::ClassicalSign:
      return "ClassicalSign";
    case Kind::SelfEncRequiresSoftwareSeed:
      return "SelfEncRequiresSoftwareSeed";
  }
  return "?";
}

// Prints the kind with the fields it carries, such as SeedLength { path: "/k", got: 31 }. Paths
// and texts are quoted so that control characters in them cannot disturb a log line; kinds without
// data print their name alone.
std::string LocalSignerError::debug_string() const {
  const std::string name = kind_name(kind_);
  switch (kind_) {
    case Kind::SeedRead:
      return name + " { path: " + debug_quoted(path_) + ", source: " + debug_quoted(text_) + " }";
    case Kind::SeedLength:
      return name + " { path: " + debug_quoted(path_) + ", got: " + std::to_string(got_) + " }";
    case Kind::PqcSeedLoad:
      return name + " { path: " + debug_quoted(path_) + ", detail: " + debug_quoted(text_) + " }";
    case Kind::PqcSign:
    case Kind::ClassicalSign:
      return name + "(" + debug_quoted(text_) + ")";
    case Kind::PqcConfigInconsistent:
    case Kind::PqcNotConfigured:
    case Kind::SelfEncRequiresSoftwareSeed:
      return name;
  }
  return name;
}

// ---- EngineSignError -----------------------------------------------------------------------

EngineSignError::EngineSignError(Kind kind, std::string display,
                                 std::optional<LocalSignerError> inner)
    : base::Error(std::move(display)), kind_(kind), inner_(std::move(inner)) {}

EngineSignError EngineSignError::local_signer_unavailable() {
  return EngineSignError(
      Kind::LocalSignerUnavailable,
      "Engine has no LocalSigner \u2014 sign_hybrid requires construction via with_signer / "
      "with_signer_arcs, not from_shared. Cohabitation consumers can rebuild a LocalSigner from "
      "DeRevuvo::keyring_signer().",
      std::nullopt);
}

EngineSignError EngineSignError::local_signer(LocalSignerError inner) {
  // Copied out before `inner` is moved, so the wrapper displays the same text as the error it
  // holds.
  std::string display = inner.what();
  return EngineSignError(Kind::LocalSigner, std::move(display), std::move(inner));
}

std::string EngineSignError::debug_string() const {
  if (kind_ == Kind::LocalSignerUnavailable) return "LocalSignerUnavailable";
  // Relies on inner_ being set for this kind, which the local_signer factory does.
  return "LocalSigner(" + inner_->debug_string() + ")";
}

// ---- LocalSigner ---------------------------------------------------------------------------

LocalSigner::LocalSigner(std::string key_id, std::optional<std::string> pqc_key_id,
                         ClassicalKey classical,
                         std::shared_ptr<const keyring::PqcSigner> pqc_signer)
    : key_id_(std::move(key_id)),
      pqc_key_id_(std::move(pqc_key_id)),
      classical_(std::move(classical)),
      pqc_signer_(std::move(pqc_signer)) {}

LocalSigner::~LocalSigner() = default;

// Builds a software identity from one or two seed files. If a post-quantum key is configured but
// cannot be loaded, the call throws; it does not fall back to a classical-only signer.
std::shared_ptr<const LocalSigner> LocalSigner::load(
    std::string key_id, const std::filesystem::path& key_path,
    std::optional<std::string> pqc_key_id,
    const std::optional<std::filesystem::path>& pqc_key_path) {
  // Checked before a file is opened. It also lets the code below use pqc_key_id whenever
  // pqc_key_path is set.
  if (pqc_key_id.has_value() != pqc_key_path.has_value()) {
    throw LocalSignerError::pqc_config_inconsistent();
  }
  // The C calls would stop at a NUL and read another file: refused, never cut short.
  base::check_path("key_path", key_path.native());
  if (pqc_key_path) base::check_path("pqc_key_path", pqc_key_path->native());

  const std::string key_path_text = key_path.string();
  std::optional<crypto::Ed25519KeyPair> classical;
  {
    // The inner scope ends the buffer's life as soon as the key pair exists, so the raw seed is
    // wiped before the second file is read. A throw wipes it as well.
    SeedBuffer seed;
    std::uint64_t length = 0;
    if (std::string error = read_seed_file(key_path, seed, length); !error.empty()) {
      throw LocalSignerError::seed_read(key_path_text, std::move(error));
    }
    // Must come before the span below, which takes 32 bytes without checking the vector. The
    // file's length is compared exactly, so a seed followed by a newline, 33 bytes, is refused.
    if (length != kSeedBytes) {
      throw LocalSignerError::seed_length(key_path_text, static_cast<std::size_t>(length));
    }
    classical.emplace(crypto::ed25519_keypair_from_seed(
        std::span<const std::uint8_t, kSeedBytes>(seed.bytes().data(), kSeedBytes)));
  }

  // Stays null when no post-quantum key is configured; the signing methods test for that.
  std::shared_ptr<const keyring::PqcSigner> pqc_signer;
  if (pqc_key_path) {
    const std::string pqc_path_text = pqc_key_path->string();
    SeedBuffer seed;
    std::uint64_t length = 0;
    if (std::string error = read_seed_file(*pqc_key_path, seed, length); !error.empty()) {
      // Phrased through KeyringError, so the detail reads like one raised by the signer itself.
      throw LocalSignerError::pqc_seed_load(
          pqc_path_text, keyring::KeyringError::operation_failed("reading ML-DSA-65 seed from " +
                                                                 pqc_path_text + ": " + error)
                             .what());
    }
    if (length != kSeedBytes) {
      // Not read whole when too long: refused by its length, as the signer refuses a short one.
      throw LocalSignerError::pqc_seed_load(
          pqc_path_text, keyring::KeyringError::invalid_key(
                             "ML-DSA-65 seed must be 32 bytes, got " + std::to_string(length))
                             .what());
    }
    try {
      // The signer receives the seed bytes and the key id; the local buffer is still wiped at the
      // end of this block.
      pqc_signer = std::make_shared<const keyring::MlDsa65SoftwareSigner>(
          keyring::MlDsa65SoftwareSigner::from_bytes(seed.bytes(), *pqc_key_id));
    } catch (const keyring::KeyringError& e) {
      throw LocalSignerError::pqc_seed_load(pqc_path_text, e.what());
    }
    base::log::info(kLogTarget, "fenra-persist: PQC local identity loaded (ML-DSA-65, software)",
                    {{"local_pqc_key_id", *pqc_key_id}, {"seed_path", pqc_path_text}});
  }

  // The public key is encoded and logged here because `classical` and `key_id` are moved into the
  // new signer below.
  const std::string pubkey_b64 = base::base64_encode(classical->public_key());
  base::log::info(kLogTarget, "fenra-persist: local identity loaded",
                  {{"local_key_id", key_id}, {"local_pubkey_b64", pubkey_b64}});

  return std::shared_ptr<const LocalSigner>(
      new LocalSigner(std::move(key_id), std::move(pqc_key_id),
                      ClassicalKey(std::in_place_type<Software>, Software{std::move(*classical)}),
                      std::move(pqc_signer)));
}

// Wraps a key that stays with the hardware signer. `hardware` must not be null, as it is used at
// once. `pqc_key_id` and `pqc_signer` are stored as given.
std::shared_ptr<const LocalSigner> LocalSigner::from_hardware(
    std::string key_id, std::optional<std::string> pqc_key_id,
    std::shared_ptr<const keyring::HardwareSigner> hardware,
    std::shared_ptr<const keyring::PqcSigner> pqc_signer) {
  keyring::Bytes key;
  try {
    // Read once and kept beside the signer, so public_key() can be noexcept and need not ask the
    // hardware again.
    key = hardware->public_key();
  } catch (const keyring::KeyringError& e) {
    throw LocalSignerError::classical_sign(std::string("hardware public_key: ") + e.what());
  }
  // Guards the copy below: a longer key would run past the fixed 32-byte array, and a shorter one
  // would leave zeros at its end.
  if (key.size() != crypto::kEd25519PublicKeyBytes) {
    throw LocalSignerError::classical_sign("hardware signer public key is " +
                                           std::to_string(key.size()) +
                                           " bytes, expected 32 (Ed25519)");
  }
  Hardware held{{}, std::move(hardware)};
  std::copy(key.begin(), key.end(), held.public_key.begin());
  return std::shared_ptr<const LocalSigner>(new LocalSigner(
      std::move(key_id), std::move(pqc_key_id),
      ClassicalKey(std::in_place_type<Hardware>, std::move(held)), std::move(pqc_signer)));
}

// The reference points into this object, so it must not be used after the signer is gone.
const crypto::Ed25519PublicKey& LocalSigner::public_key() const noexcept {
  if (const auto* software = std::get_if<Software>(&classical_)) return software->key.public_key();
  return std::get<Hardware>(classical_).public_key;
}

bool LocalSigner::is_hardware() const noexcept {
  return std::holds_alternative<Hardware>(classical_);
}

// Signs with whichever key is held. A software key signs directly; a hardware signer is called,
// and its exceptions and result size are checked before the bytes are used.
crypto::Ed25519Signature LocalSigner::sign_classical(std::span<const std::uint8_t> message) const {
  if (const auto* software = std::get_if<Software>(&classical_)) return software->key.sign(message);
  const auto& hardware = std::get<Hardware>(classical_);
  keyring::Bytes signature;
  try {
    signature = hardware.signer->sign(message);
  } catch (const keyring::KeyringError& e) {
    throw LocalSignerError::classical_sign(e.what());
  }
  // The result has no fixed size, so it is checked before being copied into the 64-byte array.
  if (signature.size() != crypto::kEd25519SignatureBytes) {
    throw LocalSignerError::classical_sign("hardware signer returned " +
                                           std::to_string(signature.size()) +
                                           " bytes, expected 64 (Ed25519)");
  }
  crypto::Ed25519Signature out;
  std::copy(signature.begin(), signature.end(), out.begin());
  return out;
}

// Serves software keys only. For those it gives the same result as sign_classical, but a hardware
// key is refused here without being asked.
crypto::Ed25519Signature LocalSigner::sign_ed25519(std::span<const std::uint8_t> message) const {
  const auto* software = std::get_if<Software>(&classical_);
  if (software == nullptr) {
    throw LocalSignerError::classical_sign(
        "synchronous sign_ed25519 is unavailable for a hardware-custodied classical key (its "
        "HardwareSigner::sign is async); use sign_hybrid");
  }
  return software->key.sign(message);
}

HybridSignature LocalSigner::sign_hybrid(std::span<const std::uint8_t> message) const {
  // Tested first, so a signer without a post-quantum half does not use its classical key for a
  // signature that could not be completed.
  if (!pqc_signer_) throw LocalSignerError::pqc_not_configured();
  const crypto::Ed25519Signature sig = sign_classical(message);

  // The post-quantum half covers the classical one: message || sig, nothing in between.
  std::vector<std::uint8_t> bound;
  // For a 100-byte message the post-quantum signer receives 164 bytes. A verifier has to rebuild
  // the same concatenation, and a changed message or a replaced classical signature makes the
  // post-quantum half fail.
  bound.reserve(message.size() + sig.size());
  bound.insert(bound.end(), message.begin(), message.end());
  bound.insert(bound.end(), sig.begin(), sig.end());

  HybridSignature out;
  try {
    // Signature and public key are fetched under one handler, so a failure of either discards the
    // whole result and no half-filled signature is returned.
    out.pqc.signature = pqc_signer_->sign(bound);
    out.pqc.public_key = pqc_signer_->public_key();
  } catch (const keyring::KeyringError& e) {
    throw LocalSignerError::pqc_sign(e.what());
  }
  out.crypto_kind = kCryptoKindFen1;
  out.mode = HybridMode::HybridRequired;
  out.classical.algorithm = crypto::ClassicalAlgorithm::Ed25519;
  out.classical.signature.assign(sig.begin(), sig.end());
  // The public key travels with the signature, taken from the same variant that signed.
  const auto& key = public_key();
  out.classical.public_key.assign(key.begin(), key.end());
  out.pqc.algorithm = crypto::PqcAlgorithm::MlDsa65;
  return out;
}

// Covers the message alone, so its result is not interchangeable with the post-quantum half of
// sign_hybrid, which also covers the classical signature.
std::vector<std::uint8_t> LocalSigner::sign_pqc(std::span<const std::uint8_t> message) const {
  if (!pqc_signer_) throw LocalSignerError::pqc_not_configured();
  try {
    return pqc_signer_->sign(message);
  } catch (const keyring::KeyringError& e) {
    throw LocalSignerError::pqc_sign(e.what());
  }
}

std::optional<std::string> LocalSigner::local_pqc_public_key_b64() const {
  // An empty result means that no post-quantum signer is configured; a configured one whose key
  // cannot be read throws instead.
  if (!pqc_signer_) return std::nullopt;
  try {
    return base::base64_encode(pqc_signer_->public_key());
  } catch (const keyring::KeyringError& e) {
    throw LocalSignerError::pqc_sign(e.what());
  }
}

// ---- federation_key_id_of ------------------------------------------------------------------

std::string federation_key_id_of(const std::shared_ptr<const keyring::HardwareSigner>& signer) {
  // A missing signer is reported as a classical signing error inside EngineSignError, like the
  // other refusals here, so callers handle one error type for them.
  if (!signer) {
    throw EngineSignError::local_signer(LocalSignerError::classical_sign(
        "federation_key_id_of: this engine has no classical signer"));
  }
  keyring::Bytes key;
  try {
    key = signer->public_key();
  } catch (const keyring::KeyringError& e) {
    throw EngineSignError::local_signer(LocalSignerError::classical_sign(
        std::string("federation_key_id_of: hardware public_key read failed: ") + e.what()));
  }
  // Has to precede the span below, which covers 32 bytes whatever the vector holds.
  if (key.size() != crypto::kEd25519PublicKeyBytes) {
    throw EngineSignError::local_signer(LocalSignerError::classical_sign(
        "federation_key_id_of: signer public_key is " + std::to_string(key.size()) +
        " bytes, not a 32-byte Ed25519 key \u2014 the federation signing identity must be "
        "Ed25519 (got a non-Ed25519 signer; pass an Ed25519 local_key_id/local_key_path)"));
  }
  // The id is formed from the signer's own key_id and its public key bytes.
  return format_key_id(signer->key_id(), std::span<const std::uint8_t, 32>(
                                             key.data(), crypto::kEd25519PublicKeyBytes));
}

SelfEncPublicKeys LocalSigner::self_enc_public_keys() const {
  const auto* software = std::get_if<Software>(&classical_);
  // The derivation starts from the raw seed, which only the software variant holds.
  if (software == nullptr) throw LocalSignerError::self_enc_requires_software_seed();
  try {
    const crypto::SelfEncKeys derived = crypto::derive_self_enc_keys(software->key.seed());
    SelfEncPublicKeys keys;
    // Only the two public values are copied into the result.
    keys.x25519 = derived.x25519_public;
    keys.ml_kem_768.assign(derived.ml_kem_encapsulation_key.begin(),
                           derived.ml_kem_encapsulation_key.end());
    return keys;
  } catch (const crypto::CryptoError& e) {
    // No file is involved at this point, so "<derived>" stands where the path would be.
    throw LocalSignerError::pqc_seed_load(
        "<derived>", std::string("ML-KEM-768 self-enc derivation: ") + e.what());
  }
}

}  // namespace fenra::records
