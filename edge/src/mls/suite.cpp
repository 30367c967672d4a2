/*
 * Implements the two cipher suites and the labelled MLS and HPKE operations built on them. A Suite
 * subclass supplies the KEM, while the base class holds the shared hash, HKDF, AEAD and signature
 * code. Encryption runs from encrypt_with_label through hpke_seal to the suite's encap, then
 * through the key schedule to seal; decryption mirrors it through decap and open. Both directions
 * must build byte-identical labels and contexts, or the derived keys differ and the AEAD tag
 * fails. The suites are shared constant objects reached through find_suite or suite.
 */
#include "suite.hpp"

#include <algorithm>
#include <array>

#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/crypto/x25519.hpp"

namespace fenra::edge::mls {
namespace {

MlsError crypto_error(std::string text) { return MlsError(MlsError::Kind::Crypto, std::move(text)); }

// Reports input of the wrong shape as Invalid, which keeps it apart from the Crypto kind used when
// an operation itself fails.
void need(bool ok, const char* what) {
  if (!ok) throw MlsError(MlsError::Kind::Invalid, what);
}

std::array<std::uint8_t, 32> arr32(View v, const char* what) {
  need(v.size() == 32, what);
  std::array<std::uint8_t, 32> out;
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

Bytes x25519_base(View sk) {
  const auto k = arr32(sk, "X25519 private key must be 32 bytes");
  const auto pk = crypto::x25519_public_key(k);
  crypto::secure_wipe(const_cast<std::uint8_t*>(k.data()), k.size());
  return Bytes(pk.begin(), pk.end());
}

// Both KEMs do their Diffie-Hellman step here, so the zero check covers encapsulation and
// decapsulation alike.
Bytes x25519_dh(View sk, View pk) {
  const auto k = arr32(sk, "X25519 private key must be 32 bytes");
  const auto p = arr32(pk, "X25519 public key must be 32 bytes");
  const auto shared = crypto::x25519(k, p);
  Bytes out(shared.bytes().begin(), shared.bytes().end());
  // An all-zero output means a low-order point: RFC 9180 requires refusing it.
  if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) {
    throw crypto_error("X25519 produced the all-zero shared secret");
  }
  return out;
}

// Big-endian, as the HPKE encodings need: 0x647A becomes the bytes 64 7A.
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// DHKEM over X25519: the sender makes a one-time key pair, and both sides hash the Diffie-Hellman
// result together with the two public keys.
class DhKemX25519Suite final : public Suite {
 public:
  DhKemX25519Suite() : Suite(kSuiteX25519ChaCha, kKemX25519) {}
  std::size_t encap_randomness() const override { return 32; }

  // Extract then expand under the KEM suite id, so the same ikm gives the same key pair each time.
  // The private key is the expanded 32 bytes, not the ikm.
  KemKeyPair derive_key_pair(View ikm) const override {
    const Bytes sid = kem_suite_id();
    const Bytes prk = labeled_extract(sid, {}, "dkp_prk", ikm);
    Bytes sk = labeled_expand(sid, prk, "sk", {}, 32);
    Bytes pk = x25519_base(sk);
    return {std::move(sk), std::move(pk)};
  }

  // Deterministic in its randomness: the ephemeral pair is derived from it, and the ephemeral
  // public key is what travels as enc. Repeating the randomness for one recipient repeats the
  // shared secret.
  KemEncapsulation encap(View public_key, View randomness) const override {
    need(randomness.size() == 32, "X25519 encapsulation needs 32 random bytes");
    const KemKeyPair eph = derive_key_pair(randomness);
    const Bytes dh = x25519_dh(eph.private_key, public_key);
    return {extract_and_expand(dh, eph.public_key, public_key), eph.public_key};
  }

  // The public key must be the one matching private_key. It enters the hash, so a mismatch raises
  // no error here and just yields a different secret from the sender's.
  Bytes decap(View enc, View private_key, View public_key) const override {
    const Bytes dh = x25519_dh(private_key, enc);
    return extract_and_expand(dh, enc, public_key);
  }

  // Checks length only; a low-order point passes here and is refused later by x25519_dh.
  bool valid_public_key(View public_key) const override { return public_key.size() == 32; }

 private:
  Bytes extract_and_expand(View dh, View enc, View pk_r) const {
    const Bytes sid = kem_suite_id();
    const Bytes prk = labeled_extract(sid, {}, "eae_prk", dh);
    // Binding enc and the recipient key into the info ties the secret to this exchange. The order,
    // enc first, must be the same on both sides.
    return labeled_expand(sid, prk, "shared_secret", concat(enc, pk_r), 32);
  }
};

// Adapts the functions in the xwing namespace to the Suite interface; the private key is the
// 32-byte seed throughout.
class XWingSuite final : public Suite {
 public:
  XWingSuite() : Suite(kSuiteXWingChaCha, kKemXWing) {}
  std::size_t encap_randomness() const override { return 64; }

  // The HPKE form of X-Wing: the private key is SHAKE256(ikm, 32) and the key pair follows
  // from it as in key generation.
  KemKeyPair derive_key_pair(View ikm) const override {
    const Bytes seed = crypto::shake256(ikm, 32);
    return xwing::generate_derand(seed);
  }
  KemEncapsulation encap(View public_key, View randomness) const override {
    return xwing::encapsulate_derand(public_key, randomness);
  }
  // The public key is not needed, since decapsulate rebuilds the X25519 half of it from the seed.
  Bytes decap(View enc, View private_key, View) const override {
    return xwing::decapsulate(enc, private_key);
  }
  bool valid_public_key(View public_key) const override {
    return public_key.size() == xwing::kPublicKeyBytes;
  }
};

// Suites hold nothing but their two ids, so one constant instance of each serves all callers.
// find_suite hands out pointers to these, which callers must not delete.
const DhKemX25519Suite kX25519Suite;
const XWingSuite kXWingSuite;

}  // namespace

RandomSource system_random() {
  return [](std::span<std::uint8_t> out) { crypto::fill_random(out); };
}

const Suite* find_suite(std::uint16_t id) {
  if (id == kSuiteX25519ChaCha) return &kX25519Suite;
  if (id == kSuiteXWingChaCha) return &kXWingSuite;
  return nullptr;
}

// For callers that cannot go on without the suite; find_suite is the variant for probing. The id
// is split high byte first so the message reads as it is usually written, 0x0005 as bytes 00 05.
const Suite& suite(std::uint16_t id) {
  const Suite* s = find_suite(id);
  if (s == nullptr) {
    throw MlsError(MlsError::Kind::UnsupportedSuite,
                   "unsupported MLS cipher suite 0x" + hex(Bytes{static_cast<std::uint8_t>(id >> 8),
                                                                  static_cast<std::uint8_t>(id)}));
  }
  return *s;
}

Bytes Suite::hash(View data) const {
  const auto h = crypto::sha256(data);
  return Bytes(h.begin(), h.end());
}

Bytes Suite::mac(View key, View data) const {
  const auto h = crypto::hmac_sha256(key, data);
  return Bytes(h.begin(), h.end());
}

Bytes Suite::extract(View salt, View ikm) const {
  // HKDF-Extract with an empty salt uses a zero key of hash length (RFC 5869).
  const Bytes zero(32, 0);
  return mac(salt.empty() ? View(zero) : salt, ikm);
}

// HKDF-Expand itself would take a longer key, but the keys used here are SHA-256 outputs, so
// another length points to a caller's mistake.
Bytes Suite::expand(View prk, View info, std::size_t length) const {
  need(prk.size() == 32, "HKDF-Expand needs a 32-byte key");
  std::array<std::uint8_t, 32> k;
  std::copy(prk.begin(), prk.end(), k.begin());
  Bytes out = crypto::hkdf_sha256_expand(k, info, length);
  crypto::secure_wipe(k.data(), k.size());
  return out;
}

Bytes Suite::seal(View key, View nonce, View aad, View plaintext) const {
  // Has to come before the fixed-extent spans below, which would otherwise claim 32 and 12 bytes
  // that the views may not have.
  need(key.size() == 32 && nonce.size() == 12, "AEAD key or nonce of the wrong length");
  return crypto::chacha20poly1305_seal(std::span<const std::uint8_t, 32>(key.data(), 32),
                                       std::span<const std::uint8_t, 12>(nonce.data(), 12), aad,
                                       plaintext);
}

Bytes Suite::open(View key, View nonce, View aad, View sealed) const {
  need(key.size() == 32 && nonce.size() == 12, "AEAD key or nonce of the wrong length");
  Bytes out;
  // A wrong key, nonce or aad and altered data all end in this one failure, and no plaintext is
  // returned.
  if (!crypto::chacha20poly1305_open(std::span<const std::uint8_t, 32>(key.data(), 32),
                                     std::span<const std::uint8_t, 12>(nonce.data(), 12), aad,
                                     sealed, out)) {
    throw crypto_error("AEAD open failed");
  }
  return out;
}

Bytes Suite::sign(View private_key, View message) const {
  need(private_key.size() == 32, "Ed25519 private key must be 32 bytes");
  const auto kp =
      crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(private_key.data(), 32));
  const auto sig = kp.sign(message);
  return Bytes(sig.begin(), sig.end());
}

// Wrong lengths give false instead of an exception, unlike sign, so a malformed signature is
// handled just like one that does not match.
bool Suite::verify(View public_key, View message, View signature) const {
  return public_key.size() == 32 && signature.size() == 64 &&
         crypto::ed25519_verify(public_key, message, signature);
}

Bytes Suite::signature_public_key(View private_key) const {
  need(private_key.size() == 32, "Ed25519 private key must be 32 bytes");
  const auto kp =
      crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(private_key.data(), 32));
  return Bytes(kp.public_key().begin(), kp.public_key().end());
}

// Used for derivations inside the KEM. X25519 gives five bytes, 4B 45 4D 00 20; hpke_suite_id
// gives ten for the key schedule, so the two stages never share a prefix.
Bytes Suite::kem_suite_id() const {
  Bytes out{'K', 'E', 'M'};
  put_u16(out, kem_id_);
  return out;
}

Bytes Suite::hpke_suite_id() const {
  Bytes out{'H', 'P', 'K', 'E'};
  put_u16(out, kem_id_);
  put_u16(out, kKdfHkdfSha256);
  put_u16(out, kAeadChaCha20Poly1305);
  return out;
}

// The version tag, suite id and label go in front of the input so that extractions for different
// purposes cannot coincide. The salt stays outside this prefix and goes to extract unchanged.
Bytes Suite::labeled_extract(View suite_id, View salt, std::string_view label, View ikm) const {
  Bytes input{'H', 'P', 'K', 'E', '-', 'v', '1'};
  input.insert(input.end(), suite_id.begin(), suite_id.end());
  input.insert(input.end(), label.begin(), label.end());
  input.insert(input.end(), ikm.begin(), ikm.end());
  return extract(salt, input);
}

Bytes Suite::labeled_expand(View suite_id, View prk, std::string_view label, View info,
                            std::size_t length) const {
  Bytes input;
  // The length is part of the hashed input, so a 12-byte output is not a prefix of the 32-byte
  // output for the same label.
  put_u16(input, static_cast<std::uint16_t>(length));
  input.insert(input.end(), {'H', 'P', 'K', 'E', '-', 'v', '1'});
  input.insert(input.end(), suite_id.begin(), suite_id.end());
  input.insert(input.end(), label.begin(), label.end());
  input.insert(input.end(), info.begin(), info.end());
  return expand(prk, input, length);
}

namespace {

struct HpkeContext {
  Bytes key;
  Bytes nonce;
};

}  // namespace

// Nothing but the randomness varies between calls with equal inputs, and the key and nonce both
// follow from the KEM secret. Fresh randomness per call is therefore what keeps a key and nonce
// pair from being reused.
HpkeCiphertext Suite::hpke_seal(View public_key, View info, View aad, View plaintext,
                                View randomness) const {
  if (!valid_public_key(public_key)) throw MlsError(MlsError::Kind::Invalid, "invalid HPKE public key");
  KemEncapsulation e = encap(public_key, randomness);
  const Bytes sid = hpke_suite_id();
  const Bytes psk_id_hash = labeled_extract(sid, {}, "psk_id_hash", {});
  const Bytes info_hash = labeled_extract(sid, {}, "info_hash", info);
  // The leading zero is the base mode byte. With two 32-byte hashes after it the context is 65
  // bytes, and it feeds both the key and the nonce.
  Bytes context{0x00};
  context.insert(context.end(), psk_id_hash.begin(), psk_id_hash.end());
  context.insert(context.end(), info_hash.begin(), info_hash.end());
  // The KEM secret goes in as the salt, and the input keying material is the pre-shared key, which
  // is empty in base mode.
  const Bytes secret = labeled_extract(sid, e.shared_secret, "secret", {});
  const Bytes key = labeled_expand(sid, secret, "key", context, nk());
  // Used as is: HPKE mixes a message counter into the nonce, and for the single message sent here
  // that counter is zero.
  const Bytes nonce = labeled_expand(sid, secret, "base_nonce", context, nn());
  return {std::move(e.enc), seal(key, nonce, aad, plaintext)};
}

// Repeats the key schedule of hpke_seal step by step, so a change to one must be made in the
// other. A different info gives another key and shows up as an AEAD failure.
Bytes Suite::hpke_open(const HpkeCiphertext& ct, View private_key, View public_key, View info,
                       View aad) const {
  const Bytes shared = decap(ct.kem_output, private_key, public_key);
  const Bytes sid = hpke_suite_id();
  const Bytes psk_id_hash = labeled_extract(sid, {}, "psk_id_hash", {});
  const Bytes info_hash = labeled_extract(sid, {}, "info_hash", info);
  Bytes context{0x00};
  context.insert(context.end(), psk_id_hash.begin(), psk_id_hash.end());
  context.insert(context.end(), info_hash.begin(), info_hash.end());
  const Bytes secret = labeled_extract(sid, shared, "secret", {});
  const Bytes key = labeled_expand(sid, secret, "key", context, nk());
  const Bytes nonce = labeled_expand(sid, secret, "base_nonce", context, nn());
  return open(key, nonce, aad, ct.ciphertext);
}

namespace {
// The trailing space belongs to the label: "epoch" becomes "MLS 1.0 epoch". Dropping it would
// change each derived key and signature.
constexpr std::string_view kMlsPrefix = "MLS 1.0 ";
std::string mls_label(std::string_view label) { return std::string(kMlsPrefix) + std::string(label); }
}  // namespace

// The requested length, the prefixed label and the context are all encoded into the info, so
// changing one of them gives an unrelated output.
Bytes Suite::expand_with_label(View secret, std::string_view label, View context,
                               std::size_t length) const {
  Writer w;
  w.u16(static_cast<std::uint16_t>(length));
  w.opaque(mls_label(label));
  w.opaque(context);
  return expand(secret, w.bytes(), length);
}

Bytes Suite::derive_secret(View secret, std::string_view label) const {
  return expand_with_label(secret, label, {}, nh());
}

// The generation number serves as the context, so one secret and label give a separate key or
// nonce for each generation.
Bytes Suite::derive_tree_secret(View secret, std::string_view label, std::uint32_t generation,
                                std::size_t length) const {
  Writer w;
  w.u32(generation);
  return expand_with_label(secret, label, w.bytes(), length);
}

// The label is hashed as given, without the "MLS 1.0 " prefix the other labelled operations add,
// so callers pass the complete string.
Bytes Suite::ref_hash(std::string_view label, View value) const {
  Writer w;
  w.opaque(label);
  w.opaque(value);
  return hash(w.bytes());
}

namespace {
Bytes sign_content(std::string_view label, View content) {
  Writer w;
  w.opaque(mls_label(label));
  w.opaque(content);
  return w.take();
}
// Becomes the HPKE info rather than the aad, so label and context influence the key itself.
// encrypt_with_label and decrypt_with_label both leave the aad empty.
Bytes encrypt_context(std::string_view label, View context) {
  Writer w;
  w.opaque(mls_label(label));
  w.opaque(context);
  return w.take();
}
}  // namespace

Bytes Suite::sign_with_label(View private_key, std::string_view label, View content) const {
  return sign(private_key, sign_content(label, content));
}

bool Suite::verify_with_label(View public_key, std::string_view label, View content,
                              View signature) const {
  return verify(public_key, sign_content(label, content), signature);
}

HpkeCiphertext Suite::encrypt_with_label(View public_key, std::string_view label, View context,
                                         View plaintext, const RandomSource& random) const {
  // Sized by the suite, 32 bytes for X25519 and 64 for X-Wing; the KEMs refuse other sizes.
  Bytes rnd(encap_randomness());
  random(rnd);
  HpkeCiphertext ct = hpke_seal(public_key, encrypt_context(label, context), {}, plaintext, rnd);
  crypto::secure_wipe(rnd.data(), rnd.size());
  return ct;
}

Bytes Suite::decrypt_with_label(View private_key, View public_key, std::string_view label,
                                View context, const HpkeCiphertext& ct) const {
  return hpke_open(ct, private_key, public_key, encrypt_context(label, context), {});
}

namespace xwing {
namespace {

// The X-Wing combiner's domain label: the six ASCII bytes \./ /^\ .
constexpr std::array<std::uint8_t, 6> kLabel{0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};

struct Expanded {
  Bytes mlkem_seed;  // d || z
  Bytes x25519_sk;
};

Expanded expand_seed(View seed) {
  need(seed.size() == 32, "X-Wing private key must be 32 bytes");
  // One 96-byte stretch of the seed is cut into 64 bytes for ML-KEM and the last 32 for X25519.
  // Key generation and decapsulation both come through here and so recover the same halves.
  Bytes e = crypto::shake256(seed, 96);
  Expanded out{Bytes(e.begin(), e.begin() + 64), Bytes(e.begin() + 64, e.end())};
  crypto::secure_wipe(e.data(), e.size());
  return out;
}

// The order is fixed by the X-Wing definition and must match on both sides. Four 32-byte values
// and the six-byte label make 134 bytes of input.
Bytes combine(View ss_m, View ss_x, View ct_x, View pk_x) {
  Bytes input;
  input.insert(input.end(), ss_m.begin(), ss_m.end());
  input.insert(input.end(), ss_x.begin(), ss_x.end());
  input.insert(input.end(), ct_x.begin(), ct_x.end());
  input.insert(input.end(), pk_x.begin(), pk_x.end());
  input.insert(input.end(), kLabel.begin(), kLabel.end());
  const auto h = crypto::sha3_256(input);
  crypto::secure_wipe(input.data(), input.size());
  return Bytes(h.begin(), h.end());
}

}  // namespace

KemKeyPair generate_derand(View seed32) {
  const Expanded e = expand_seed(seed32);
  const auto mlkem = crypto::mlkem768_keypair_from_seed(e.mlkem_seed);
  Bytes pk(mlkem.encapsulation_key.begin(), mlkem.encapsulation_key.end());
  const Bytes pk_x = x25519_base(e.x25519_sk);
  // ML-KEM part first, 1184 bytes, then 32 for X25519, which makes the 1216 that
  // encapsulate_derand expects and splits at the same point.
  pk.insert(pk.end(), pk_x.begin(), pk_x.end());
  return {Bytes(seed32.begin(), seed32.end()), std::move(pk)};
}

KemEncapsulation encapsulate_derand(View public_key, View randomness) {
  need(public_key.size() == kPublicKeyBytes, "X-Wing public key must be 1216 bytes");
  need(randomness.size() == 64, "X-Wing encapsulation needs 64 random bytes");
  const View pk_m = public_key.first(crypto::kMlKem768EncapsulationKeyBytes);
  const View pk_x = public_key.subspan(crypto::kMlKem768EncapsulationKeyBytes);
  // The first half of the randomness is the ML-KEM message and this second half the X25519
  // ephemeral key; the two must not overlap.
  const View ek_x = randomness.subspan(32);
  const Bytes ct_x = x25519_base(ek_x);
  const Bytes ss_x = x25519_dh(ek_x, pk_x);
  const auto m = crypto::mlkem768_encapsulate_with_message(
      pk_m, std::span<const std::uint8_t, 32>(randomness.data(), 32));
  Bytes ct(m.ciphertext.begin(), m.ciphertext.end());
  ct.insert(ct.end(), ct_x.begin(), ct_x.end());
  return {combine(m.shared_secret.bytes(), ss_x, ct_x, pk_x), std::move(ct)};
}

// ML-KEM does not report an altered ciphertext but returns an unrelated secret, so tampering there
// surfaces later, when the AEAD open fails. Only a wrong length or an all-zero X25519 result
// throws at this stage.
Bytes decapsulate(View ciphertext, View private_key) {
  if (ciphertext.size() != kCiphertextBytes) throw crypto_error("X-Wing ciphertext must be 1120 bytes");
  const Expanded e = expand_seed(private_key);
  // Splits 1120 bytes into 1088 of ML-KEM ciphertext and the 32-byte ephemeral X25519 key, the
  // order in which encapsulate_derand joined them.
  const View ct_m = ciphertext.first(crypto::kMlKem768CiphertextBytes);
  const View ct_x = ciphertext.subspan(crypto::kMlKem768CiphertextBytes);
  const auto ss_m = crypto::mlkem768_decapsulate(e.mlkem_seed, ct_m);
  const Bytes pk_x = x25519_base(e.x25519_sk);
  const Bytes ss_x = x25519_dh(e.x25519_sk, ct_x);
  return combine(ss_m.bytes(), ss_x, ct_x, pk_x);
}

}  // namespace xwing
}  // namespace fenra::edge::mls
