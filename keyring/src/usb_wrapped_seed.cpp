/*
 * Encrypts a 32-byte ML-DSA-65 seed under a key derived from a hardware signer's signature, and
 * keeps the result as a JSON file in a given directory. Provisioning signs a challenge made from
 * the key id, turns the signature into an AES-256-GCM key with HKDF-SHA256, writes the file and
 * then opens it again as a test. Opening repeats the signature and the derivation, decrypts the
 * seed and builds a software signer from it. The wrap key is not stored, so the signer must return
 * the same signature for the same challenge each time.
 */
#include "fenra/keyring/usb_wrapped_seed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/rng_gate.hpp"
#include "file_util.hpp"

namespace fenra::keyring {
namespace {

constexpr std::string_view kSchema = "fenra.mldsa-usb-wrap.v1";
// Part of the signed message: changing a byte changes the signature and with it the wrap key, so
// existing blobs would no longer open. The same holds for kWrapInfo, which enters the derivation
// directly.
constexpr std::string_view kChallengePrefix = "fenra.accord.mldsa-usb-wrap.v1\n";
constexpr std::string_view kWrapInfo = "fenra-mldsa-usb-wrap-key-v1";
constexpr std::string_view kFileSuffix = ".fenra-mldsa-usb.json";

// The order matters three times: it is the order of the written JSON members, the order of
// elements in the array form, and the index that member_of translates. Both lists must change
// together.
constexpr std::array<std::string_view, 7> kMembers = {
    "schema",   "key_id",    "ed25519_pubkey_b64", "mldsa65_pubkey_b64",
    "salt_b64", "nonce_b64", "ciphertext_b64",
};

// Maps an index in kMembers to the matching string inside `blob`. The index is not checked and
// must be below 7; the pointer is good for as long as the blob lives.
std::string* member_of(WrappedBlob& blob, std::size_t index) {
  std::string* members[] = {
      &blob.schema,   &blob.key_id,    &blob.ed25519_pubkey_b64, &blob.mldsa65_pubkey_b64,
      &blob.salt_b64, &blob.nonce_b64, &blob.ciphertext_b64};
  return members[index];
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string debug_quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

std::string os_error(const std::error_code& ec) { return ec.message(); }

// Uses the signature as HKDF input key material, with the blob's salt and a fixed info string. The
// signature is therefore as secret as the key itself, and callers wipe both.
std::array<std::uint8_t, 32> derive_wrap_key(std::span<const std::uint8_t> signature,
                                             std::span<const std::uint8_t> salt) {
  auto okm = crypto::hkdf_sha256(signature, salt, bytes_of(kWrapInfo), 32);
  std::array<std::uint8_t, 32> key{};
  std::copy(okm.begin(), okm.end(), key.begin());
  // Freeing the vector would not clear it, so the second copy of the key is overwritten here.
  crypto::secure_wipe(okm.data(), okm.size());
  return key;
}

void write_blob(const std::filesystem::path& usb_dir, std::string_view key_id,
                const WrappedBlob& blob) {
  std::error_code ec;
  // A directory that already exists leaves `ec` clear; only a real failure to create it is
  // reported.
  std::filesystem::create_directories(usb_dir, ec);
  if (ec) {
    throw KeyringError::invalid_key(
        fmt::format("create USB dir {}: {}", usb_dir.string(), os_error(ec)));
  }
  const std::string text = serialize_wrapped_blob(blob);
  const auto path = usb_blob_path(usb_dir, key_id);
  // Replaced whole: a provisioning killed mid-write leaves the previous blob (and with it the
  // seed it wraps) or the new one, never a torn file.
  detail::ReplaceStage stage;
  if (const auto error = detail::replace_file(
          path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, stage)) {
    throw KeyringError::invalid_key(fmt::format("write {}: {}", path.string(), error.message()));
  }
}

// Reads and parses the file, then ties it to the request by schema and key id. Failures to open or
// parse it come out as KeyringError, the type provision catches when it verifies a new blob.
WrappedBlob read_blob(const std::filesystem::path& usb_dir, std::string_view key_id) {
  const auto path = usb_blob_path(usb_dir, key_id);
  std::ifstream in(path, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A file that cannot be opened ends up here, with errno giving the cause. An empty file does
  // not: it goes on to the parser as empty text.
  if (!in && !in.eof()) {
    const std::error_code error(errno, std::system_category());
    throw KeyringError::invalid_key(
        fmt::format("read USB blob {}: {}", path.string(), os_error(error)));
  }
  WrappedBlob blob;
  try {
    blob = parse_wrapped_blob(text);
  } catch (const base::json::ParseError& e) {
    throw KeyringError::invalid_key(fmt::format("parse blob: {}", e.what()));
  }
  if (blob.schema != kSchema) {
    throw KeyringError::invalid_key(
        fmt::format("unexpected blob schema {}", debug_quoted(blob.schema)));
  }
  // File names are a lossy form of the id: "a.b" and "a_b" both give a_b.fenra-mldsa-usb.json.
  // Comparing the full id stored inside tells them apart.
  if (blob.key_id != key_id) {
    throw KeyringError::invalid_key(fmt::format("blob key_id {} != requested {}",
                                                debug_quoted(blob.key_id), debug_quoted(key_id)));
  }
  return blob;
}

// Turns a decoding error into a KeyringError that starts with `what`, so the message says which
// member was bad.
Bytes decode_hex(std::string_view what, std::string_view text) {
  try {
    return base::hex_decode(text);
  } catch (const base::EncodingError& e) {
    throw KeyringError::invalid_key(fmt::format("{}: {}", what, e.what()));
  }
}

}  // namespace

std::string serialize_wrapped_blob(const WrappedBlob& blob) {
  // member_of needs a mutable blob, so a const argument has to be copied first.
  WrappedBlob copy = blob;
  std::string out = "{\n";
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    out += "  ";
    base::json::write_string(kMembers[i], out);
    out += ": ";
    base::json::write_string(*member_of(copy, i), out);
    out += i + 1 < kMembers.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

// Accepts two layouts: an object with named members in any order, or an array holding the seven
// strings in kMembers order. Only the syntax and the presence of members are settled here;
// read_blob judges schema and key id.
WrappedBlob parse_wrapped_blob(std::string_view text) {
  namespace json = base::json;
  json::Reader reader(text, {.check_utf8 = true});
  WrappedBlob blob;
  constexpr std::string_view kExpected = "struct WrappedBlob";
  if (reader.peek_value() == json::Token::Array) {
    reader.begin_array(kExpected);
    std::size_t index = 0;
    // The index test comes first, so after the seventh string no further element is requested and
    // end_array deals with what follows. An array of three strings stops with index 3 and is
    // reported as "invalid length 3".
    for (; index < kMembers.size() && reader.next_element(); ++index) {
      *member_of(blob, index) = reader.read_string();
    }
    if (index < kMembers.size()) {
      throw reader.error(
          fmt::format("invalid length {}, expected struct WrappedBlob with 7 elements", index));
    }
    reader.end_array();
  } else {
    reader.begin_object(kExpected);
    std::array<bool, kMembers.size()> seen{};
    while (const auto key = reader.next_key()) {
      const auto it = std::find(kMembers.begin(), kMembers.end(), *key);
      // Unknown members are skipped, value included, so extra fields in the object do not make a
      // blob unreadable.
      if (it == kMembers.end()) {
        reader.skip_value();
        continue;
      }
      const auto index = static_cast<std::size_t>(it - kMembers.begin());
      // Without this check a repeated member would silently overwrite the earlier value.
      if (seen[index]) throw reader.error(fmt::format("duplicate field `{}`", kMembers[index]));
      seen[index] = true;
      *member_of(blob, index) = reader.read_string();
    }
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (!seen[i]) throw reader.error(fmt::format("missing field `{}`", kMembers[i]));
    }
  }
  reader.finish();
  return blob;
}

// Builds the file name from ASCII letters, digits and '-', so separators and dots in an id cannot
// alter the path. For example, "node.é/1" becomes node___1: the dot, the two-byte é and the slash
// give one '_' each.
std::filesystem::path usb_blob_path(const std::filesystem::path& usb_dir, std::string_view key_id) {
  std::string name;
  // One '_' per character, however many bytes its UTF-8 form takes: continuation bytes
  // (10xxxxxx) add nothing.
  for (const char c : key_id) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || byte == '-') {
      name.push_back(c);
    } else if ((byte & 0xc0) != 0x80) {
      name.push_back('_');
    }
  }
  return usb_dir / (name + std::string(kFileSuffix));
}

// The id follows the fixed prefix with no length or terminator. As it is the last part, different
// ids still give different challenges, and so different signatures.
Bytes usb_wrap_challenge(std::string_view key_id) {
  Bytes challenge(kChallengePrefix.begin(), kChallengePrefix.end());
  challenge.insert(challenge.end(), key_id.begin(), key_id.end());
  return challenge;
}

// Wraps the given seed, or a newly drawn one when none is passed, and returns a signer obtained
// through open rather than from the seed in memory. A successful run asks `classical` for three
// signatures: two here and one in open.
UsbWrappedMlDsa65Signer UsbWrappedMlDsa65Signer::provision(
    const std::filesystem::path& usb_dir, std::string_view key_id, const HardwareSigner& classical,
    std::optional<std::span<const std::uint8_t, 32>> existing_seed) {
  crypto::SecretBytes<32> seed;
  if (existing_seed) {
    std::copy(existing_seed->begin(), existing_seed->end(), seed.mutable_bytes().begin());
  } else {
    ensure_rng_healthy();
    try {
      crypto::fill_random(seed.mutable_bytes());
    } catch (const crypto::CryptoError& e) {
      throw KeyringError::key_generation_failed(
          fmt::format("RNG health check failed; refusing to mint a seed: {}", e.what()));
    }
  }

  const Bytes challenge = usb_wrap_challenge(key_id);
  Bytes signature = classical.sign(challenge);
  Bytes again = classical.sign(challenge);
  // The wrap key depends on each byte of the signature. A signer that mixes in fresh randomness
  // would produce a key that cannot be derived again, so this is caught before anything is
  // written.
  if (signature != again) {
    crypto::secure_wipe(signature.data(), signature.size());
    crypto::secure_wipe(again.data(), again.size());
    throw KeyringError::invalid_key(
        "Ed25519 signer is non-deterministic — cannot derive a stable wrap key (Ed25519 MUST be "
        "RFC 8032 deterministic)");
  }
  crypto::secure_wipe(again.data(), again.size());

  // Salt and nonce come from the same health-gated source as the seed.
  std::array<std::uint8_t, 32> salt{};
  std::array<std::uint8_t, 12> nonce{};
  try {
    crypto::fill_random(salt);
    crypto::fill_random(nonce);
  } catch (const crypto::CryptoError& e) {
    crypto::secure_wipe(signature.data(), signature.size());
    throw KeyringError::key_generation_failed(
        fmt::format("RNG health check failed; refusing to mint a seed: {}", e.what()));
  }
  // From here the signature is no longer needed; it is wiped at once, and the key follows as soon
  // as the seal has succeeded or failed.
  auto wrap_key = derive_wrap_key(signature, salt);
  crypto::secure_wipe(signature.data(), signature.size());
  Bytes ciphertext;
  try {
    ciphertext = crypto::aes256_gcm_seal(wrap_key, nonce, seed.bytes());
  } catch (const crypto::CryptoError& e) {
    crypto::secure_wipe(wrap_key.data(), wrap_key.size());
    throw KeyringError::invalid_key(fmt::format("AEAD seal: {}", e.what()));
  }
  crypto::secure_wipe(wrap_key.data(), wrap_key.size());

  // Recorded so that open can prove the decrypted seed gives the same ML-DSA-65 key.
  const Bytes mldsa_public =
      MlDsa65SoftwareSigner::from_bytes(seed.bytes(), std::string(key_id)).public_key();
  const Bytes token_public = classical.public_key();
  // The values follow the member order of WrappedBlob. Members ending in _b64 hold hex text: the
  // 32-byte salt becomes 64 characters and the 12-byte nonce 24.
  const WrappedBlob blob{std::string(kSchema),           std::string(key_id),
                         base::hex_encode(token_public), base::hex_encode(mldsa_public),
                         base::hex_encode(salt),         base::hex_encode(nonce),
                         base::hex_encode(ciphertext)};
  write_blob(usb_dir, key_id, blob);
  // The seed leaves memory as `seed` goes out of scope; the file is now its only home.

  try {
    // Goes through the file just written, so it tests the encoding, the signature and the
    // decryption together.
    return open(usb_dir, key_id, classical);
  } catch (const KeyringError& e) {
    // The error code overload keeps a failed removal from replacing the error that explains why
    // the check failed.
    std::error_code ignored;
    std::filesystem::remove(usb_blob_path(usb_dir, key_id), ignored);
    throw KeyringError::invalid_key(fmt::format(
        "verify-by-open failed — the token did not reproduce the wrap key, so the seed would not "
        "be recoverable (non-deterministic Ed25519 signer?). The USB blob was removed; "
        "re-provision with a conformant token, or recover via the genesis seed / §10 spare-swap: "
        "{}",
        e.what()));
  }
}

// Checks run from cheap to costly: file contents, token public key, decoding, then the signature
// and the decryption. A refusal is a throw, so a returned signer has passed them all.
UsbWrappedMlDsa65Signer UsbWrappedMlDsa65Signer::open(const std::filesystem::path& usb_dir,
                                                      std::string_view key_id,
                                                      const HardwareSigner& classical) {
  const WrappedBlob blob = read_blob(usb_dir, key_id);
  // Compares hex text, which works because provision used the same encoder. A different token is
  // turned away before it is asked to sign.
  if (base::hex_encode(classical.public_key()) != blob.ed25519_pubkey_b64) {
    throw KeyringError::invalid_key(
        "this USB blob is bound to a different YubiKey (Ed25519 pubkey mismatch)");
  }
  const Bytes salt = decode_hex("salt", blob.salt_b64);
  const Bytes nonce = decode_hex("nonce", blob.nonce_b64);
  const Bytes ciphertext = decode_hex("ciphertext", blob.ciphertext_b64);

  Bytes signature = classical.sign(usb_wrap_challenge(blob.key_id));
  auto wrap_key = derive_wrap_key(signature, salt);
  crypto::secure_wipe(signature.data(), signature.size());
  // Wipes the key on each way out below, thrown errors included. It holds a reference and is
  // declared after wrap_key, so it is destroyed while the array still exists.
  struct WipeKey {
    std::array<std::uint8_t, 32>& key;
    ~WipeKey() { crypto::secure_wipe(key.data(), key.size()); }
  } wipe_key{wrap_key};

  // Must come before the span of exactly 12 bytes is formed, since a shorter nonce would be read
  // past its end.
  if (nonce.size() != crypto::kAes256GcmNonceBytes) {
    throw KeyringError::invalid_key(
        fmt::format("nonce: decoded to {} bytes, expected 12", nonce.size()));
  }
  Bytes plaintext;
  try {
    plaintext = crypto::aes256_gcm_open(
        wrap_key, std::span<const std::uint8_t, 12>(nonce.data(), 12), ciphertext);
  } catch (const crypto::CryptoError&) {
    throw KeyringError::invalid_key(
        "AEAD open failed — wrong YubiKey, wrong PIN-gated key, or tampered USB blob");
  }
  if (plaintext.size() != 32) {
    crypto::secure_wipe(plaintext.data(), plaintext.size());
    throw KeyringError::invalid_key("decrypted seed has wrong length");
  }
  crypto::SecretBytes<32> seed;
  std::copy(plaintext.begin(), plaintext.end(), seed.mutable_bytes().begin());
  crypto::secure_wipe(plaintext.data(), plaintext.size());
  auto inner = MlDsa65SoftwareSigner::from_bytes(seed.bytes(), blob.key_id);
  // Decryption shows that the ciphertext is intact under this key; this shows that the seed also
  // belongs to the public key recorded beside it.
  if (base::hex_encode(inner.public_key()) != blob.mldsa65_pubkey_b64) {
    throw KeyringError::invalid_key(
        "unwrapped seed does not reproduce the recorded ML-DSA-65 pubkey (corrupt blob)");
  }
  return UsbWrappedMlDsa65Signer(std::move(inner), blob.key_id, usb_dir);
}

// Names the wrapped file as the storage location, rebuilt from the directory and id by the same
// function that chose the path when it was written.
StorageDescriptor UsbWrappedMlDsa65Signer::storage_descriptor() const {
  return {StorageDescriptor::SoftwareFile{usb_blob_path(usb_dir_, key_id_)}};
}

}  // namespace fenra::keyring
