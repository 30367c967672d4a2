/*
 * Builds key-agreement and signing identities and uses them to encrypt and decrypt. A ciphertext
 * is a 32-byte ephemeral X25519 public key followed by a token; sender and receiver reach the same
 * shared secret through it, and token_key turns that secret into the 64-byte token key. Decryption
 * repeats this with each candidate private key until the token's tag fits. The truncated SHA-256
 * of the 64-byte public key ties the parts together: it salts the key derivation, enters the
 * destination hash and serves for lookup.
 */
#include "bravindle/core/identity.hpp"

#include <algorithm>

namespace bravindle {
namespace {

using fenra::crypto::SecretBytes;
using fenra::crypto::X25519SharedSecret;

// The token key of one shared secret: HKDF with the receiving identity's hash as salt.
SecretBytes<64> token_key(const X25519SharedSecret& shared, const Hash16& salt) {
  SecretBytes<64> key;
  // Both sides must use the same salt: with another identity's hash the derived key differs and
  // the token's tag check fails.
  hkdf_derive(shared.bytes(), ByteView(salt), std::nullopt, key.mutable_bytes());
  return key;
}

// One key step of decryption; the ciphertext is at least 96 bytes.
std::optional<std::vector<std::uint8_t>> open_with(const X25519SharedSecret& shared,
                                                   const Hash16& salt, ByteView ciphertext) {
  const SecretBytes<64> key = token_key(shared, salt);
  // The ephemeral public key in front is not part of the token and is not covered by its tag.
  const ByteView token = ciphertext.subspan(32);
  // token_decrypt needs room for all cipher blocks, padding included; the whole token's size is
  // more than enough.
  std::vector<std::uint8_t> out(token.size());
  const auto opened = token_decrypt(key.bytes(), token, out);
  if (!opened) {
    // A failure after the tag check can leave decrypted bytes in the buffer, as the padding is
    // examined only once the blocks are written.
    fenra::crypto::secure_wipe(out.data(), out.size());
    return std::nullopt;
  }
  // Cuts off the unused tail: a 64-byte token carries one 16-byte block, and with 11 bytes of
  // padding 5 remain.
  out.resize(opened.value());
  return out;
}

// Returns a view into the ciphertext, not a copy. It checks no length, so callers compare the size
// with kIdentityCiphertextMinBytes first.
std::span<const std::uint8_t, 32> ephemeral_of(ByteView ciphertext) {
  return std::span<const std::uint8_t, 32>(ciphertext.data(), 32);
}

}  // namespace

// The public key is derived here from the private one, so the two always belong together. The time
// is stored as given; load_dozizozs passes 0.
Dozizoz Dozizoz::from_private(std::span<const std::uint8_t, 32> private_key,
                              std::uint64_t created_ms) {
  Dozizoz d;
  d.private_key = SecretBytes<32>(private_key);
  d.public_key = fenra::crypto::x25519_public_key(private_key);
  d.created_ms = created_ms;
  return d;
}

// The id is the leading part of the public key's SHA-256; identity_decrypt returns it to tell
// which key opened a message.
DozizozId dozizoz_id(std::span<const std::uint8_t, 32> public_key) {
  const Hash32 digest = sha256(public_key);
  DozizozId id;
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

// Hashes the X25519 half followed by the Ed25519 half and keeps the leading bytes. The order of
// the halves matters, since swapping them gives another hash.
Hash16 identity_hash_of(std::span<const std::uint8_t, 64> public_key) {
  const Hash32 digest = sha256(public_key);
  Hash16 h;
  std::copy_n(digest.begin(), h.size(), h.begin());
  return h;
}

// Expects the X25519 key in bytes 0 to 31 and the Ed25519 key in bytes 32 to 63. Only the second
// half is checked as a point, because X25519 takes any 32 bytes. The result has no private part,
// so sign and agree return nothing on it.
Result<Identity, CoreCryptoError> Identity::from_public_key(ByteView bytes) {
  if (bytes.size() != kIdentityKeyBytes)
    return Err{CoreCryptoError(CoreCryptoError::Kind::InvalidKeyLength)};
  if (!fenra::crypto::ed25519_public_key_is_valid(bytes.subspan(32))) {
    return Err{CoreCryptoError(CoreCryptoError::Kind::InvalidKeyMaterial)};
  }
  Identity id;
  std::copy_n(bytes.begin(), 32, id.x25519_public_.begin());
  std::copy_n(bytes.begin() + 32, 32, id.ed25519_public_.begin());
  id.hash_ = identity_hash_of(std::span<const std::uint8_t, 64>(bytes.data(), 64));
  return id;
}

// Expects the X25519 private key followed by the Ed25519 seed, and computes both public halves
// from them instead of taking them from the caller.
Result<Identity, CoreCryptoError> Identity::from_private_key(ByteView bytes) {
  if (bytes.size() != kIdentityKeyBytes)
    return Err{CoreCryptoError(CoreCryptoError::Kind::InvalidKeyLength)};
  const std::span<const std::uint8_t, 32> x(bytes.data(), 32);
  const std::span<const std::uint8_t, 32> seed(bytes.data() + 32, 32);
  auto priv = std::make_shared<const Private>(
      Private{SecretBytes<32>(x), fenra::crypto::ed25519_keypair_from_seed(seed)});
  Identity id;
  id.x25519_public_ = fenra::crypto::x25519_public_key(x);
  id.ed25519_public_ = priv->ed25519.public_key();
  // public_key() reads both public members, so they must be set before the hash is taken.
  id.hash_ = identity_hash_of(id.public_key());
  id.private_ = std::move(priv);
  return id;
}

// Joins the halves in the order that from_public_key reads and identity_hash_of hashes.
PublicKeyBytes Identity::public_key() const {
  PublicKeyBytes out;
  std::copy(x25519_public_.begin(), x25519_public_.end(), out.begin());
  std::copy(ed25519_public_.begin(), ed25519_public_.end(), out.begin() + 32);
  return out;
}

std::optional<fenra::crypto::Ed25519Signature> Identity::sign(ByteView message) const {
  if (!private_) return std::nullopt;
  return private_->ed25519.sign(message);
}

// Needs only the public half, so it also works on an identity made by from_public_key. A signature
// of the wrong length is simply invalid.
bool Identity::verify(ByteView message, ByteView signature) const {
  if (signature.size() != fenra::crypto::kEd25519SignatureBytes) return false;
  return fenra::crypto::ed25519_verify(ed25519_public_, message, signature);
}

// Empty when the identity holds no private key; identity_decrypt relies on that to skip its last
// attempt.
std::optional<X25519SharedSecret> Identity::agree(std::span<const std::uint8_t, 32> peer) const {
  if (!private_) return std::nullopt;
  return fenra::crypto::x25519(private_->x25519.bytes(), peer);
}

// The caller supplies the ephemeral secret and the iv, so equal inputs give equal output. Five
// bytes of plaintext become 96: 32 for the ephemeral key, 16 for the iv, one 16-byte block and 32
// for the tag.
Result<std::vector<std::uint8_t>, CoreCryptoError> identity_encrypt(
    const Identity& target, std::span<const std::uint8_t, 32> ephemeral_secret, ByteView iv,
    ByteView plaintext) {
  const auto ephemeral_public = fenra::crypto::x25519_public_key(ephemeral_secret);
  // The receiver gets the same secret from its private key and the ephemeral public key written in
  // front of the token.
  const X25519SharedSecret shared = fenra::crypto::x25519(ephemeral_secret, target.x25519_public());
  const SecretBytes<64> key = token_key(shared, target.hash());
  std::vector<std::uint8_t> out(32 + token_length(plaintext.size()));
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), out.begin());
  const auto sealed = token_encrypt(key.bytes(), iv, plaintext, std::span(out).subspan(32));
  // The key and the buffer are sized here, but an iv of the wrong length comes from the caller and
  // ends up in this error.
  if (!sealed) return Err{CoreCryptoError(CoreCryptoError::Kind::EncryptionFailed)};
  return out;
}

// Tries the identity's own key only; identity_decrypt is the variant that also takes a list of
// further keys.
Result<std::vector<std::uint8_t>, CoreCryptoError> decrypt(const Identity& identity,
                                                           ByteView ciphertext) {
  if (!identity.has_private_key()) return Err{CoreCryptoError(CoreCryptoError::Kind::NoPrivateKey)};
  if (ciphertext.size() < kIdentityCiphertextMinBytes) {
    return Err{CoreCryptoError(CoreCryptoError::Kind::DecryptionFailed)};
  }
  const auto shared = identity.agree(ephemeral_of(ciphertext));
  // The dereference relies on the private-key check at the top, without which agree could be
  // empty.
  auto plain = open_with(*shared, identity.hash(), ciphertext);
  if (!plain) return Err{CoreCryptoError(CoreCryptoError::Kind::DecryptionFailed)};
  return std::move(*plain);
}

// Tries the listed keys in order, then the identity's own key. The token's tag decides which one
// is right, so a wrong key costs a key agreement and a tag check but no block decryption. An empty
// list goes straight to the identity key.
Result<IdentityDecrypted, CoreCryptoError> identity_decrypt(const Identity& identity,
                                                            ByteView ciphertext,
                                                            std::span<const Dozizoz> dozizozs) {
  if (ciphertext.size() < kIdentityCiphertextMinBytes) {
    return Err{CoreCryptoError(CoreCryptoError::Kind::DecryptionFailed)};
  }
  const auto ephemeral = ephemeral_of(ciphertext);
  for (const Dozizoz& d : dozizozs) {
    const X25519SharedSecret shared = fenra::crypto::x25519(d.private_key.bytes(), ephemeral);
    if (auto plain = open_with(shared, identity.hash(), ciphertext)) {
      return IdentityDecrypted{std::move(*plain), dozizoz_id(d.public_key)};
    }
  }
  if (const auto shared = identity.agree(ephemeral)) {
    if (auto plain = open_with(*shared, identity.hash(), ciphertext)) {
      // The empty id tells the caller that the identity's own key opened the message;
      // destination_decrypt bases its enforcement on this.
      return IdentityDecrypted{std::move(*plain), std::nullopt};
    }
  }
  return Err{CoreCryptoError(CoreCryptoError::Kind::DecryptionFailed)};
}

// Recomputes the destination hash from the name hash and the announced public key, as
// Destination::create does, and compares it with the leading bytes of the digest. The other fields
// are filled in even on a mismatch, so callers must look at matches before using them.
AnnouncedDestinationCheck announced_destination_matches(
    const DestinationHash& destination_hash, std::span<const std::uint8_t, 64> public_key,
    std::span<const std::uint8_t, 10> name_hash, ByteView app_data) {
  AnnouncedDestinationCheck out;
  out.destination_hash = destination_hash;
  std::copy(public_key.begin(), public_key.end(), out.public_key.begin());
  out.app_data.assign(app_data.begin(), app_data.end());
  const Hash16 identity = identity_hash_of(public_key);
  const Hash32 expected = sha256_parts({name_hash, identity});
  out.matches =
      std::equal(destination_hash.bytes.begin(), destination_hash.bytes.end(), expected.begin());
  return out;
}

// Returns the first entry whose key hashes to the query's hash, so with duplicates the earlier one
// wins. A null query or a set skip flag is reported as InputsMissing, distinct from a search that
// found nothing.
Result<PeerIdentityFound, PeerIdentityMiss> find_by_identity(
    const Identity* query, std::span<const PeerIdentityEntry> entries, bool skip) {
  if (query == nullptr || skip) return Err{PeerIdentityMiss::InputsMissing};
  for (const PeerIdentityEntry& e : entries) {
    // A key that is not a valid point has no identity, hence no hash to match.
    if (!fenra::crypto::ed25519_public_key_is_valid(std::span(e.public_key).subspan(32))) continue;
    if (identity_hash_of(e.public_key) == query->hash()) return PeerIdentityFound{e.bytes, e.flag};
  }
  return Err{PeerIdentityMiss::NoMatch};
}

}  // namespace bravindle
