/*
 * Checks a key attestation in a fixed order and returns the security level it states. The DER
 * inputs become owned certificates, verify_chain ties the leaf to the pinned anchor, and only then
 * is the leaf's attestation extension found and decoded by the small Der reader. Two comparisons
 * follow, one for the attested key and one for the challenge. Nothing is kept between calls, and a
 * check that fails here ends in an AndroidAttestationError thrown by refuse.
 */
#include "fenra/keyring/android_key_attestation.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string_view>

#include "fenra/base/encoding.hpp"

namespace fenra::keyring {

namespace {

// Dotted form, because attestation_extension converts it with OBJ_txt2obj in its numeric-only
// mode.
constexpr const char* kKeyAttestationOid = "1.3.6.1.4.1.11129.2.1.17";

struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;

[[noreturn]] void refuse(std::string text) { throw AndroidAttestationError(std::move(text)); }

// Takes the oldest entry of the calling thread's OpenSSL error queue and drops the rest, so that a
// later failure cannot report a stale reason. Call it straight after the failing call; an empty
// queue gives the fallback text.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "not a DER certificate";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Cert parse(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (cert == nullptr) refuse("certificate did not parse: " + openssl_reason());
  // Owned before the length check, since refuse throws and would otherwise leak the certificate.
  Cert owned(cert);
  // d2i_X509 moves the cursor just past what it consumed and accepts trailing bytes by itself. An
  // 803-byte input holding an 800-byte certificate is refused here with "3 byte(s) after the
  // certificate".
  if (cursor != der.data() + der.size()) {
    refuse("certificate did not parse: " + std::to_string(der.data() + der.size() - cursor) +
           " byte(s) after the certificate");
  }
  return owned;
}

// Only the anchor goes into the trust store. The certificates in `above` are mere candidates for
// building the path, so their order does not matter and none of them is trusted for being
// supplied.
void verify_chain(X509* leaf, const std::vector<Cert>& above, X509* anchor) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  // Frees the stack alone, not its elements: the certificates stay owned by `above`, and
  // sk_X509_pop_free would free them twice.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_free(s); });
  // Declared last so that it is destroyed first, while the store and the stack it refers to still
  // exist.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      &X509_STORE_CTX_free);
  if (!store || !untrusted || !ctx) refuse("attestation chain invalid: out of memory");
  // The anchor is trusted as pinned, whether or not it is self-signed.
  if (X509_STORE_add_cert(store.get(), anchor) != 1) {
    refuse("attestation chain invalid: " + openssl_reason());
  }
  // Without this flag OpenSSL goes on looking for a self-signed root and rejects a path that ends
  // at an intermediate anchor.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  for (const Cert& cert : above) sk_X509_push(untrusted.get(), cert.get());  // borrowed
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) {
    refuse("attestation chain invalid: " + openssl_reason());
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    // The verification result lives in the context, not in the error queue; the queue is cleared
    // so that its leftovers do not reach a later openssl_reason.
    const int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    refuse(std::string("attestation chain invalid: ") + X509_verify_cert_error_string(code));
  }
}

// A minimal DER reader over the KeyDescription: one tag byte (the fields read here are all
// universal, single-byte tags), definite lengths only.
class Der {
 public:
  // Holds a view, not a copy: the bytes must outlive the reader and each span it hands out.
  explicit Der(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool at_end() const { return bytes_.empty(); }

  // The content of the next element, which must carry `tag`.
  std::span<const std::uint8_t> take(std::uint8_t tag, std::string_view what) {
    if (bytes_.size() < 2) refuse("malformed KeyDescription: " + std::string(what) + " missing");
    if (bytes_[0] != tag) {
      refuse("malformed KeyDescription: " + std::string(what) + " has tag 0x" + hex(bytes_[0]));
    }
    std::size_t length = bytes_[1];
    std::size_t header = 2;
    // Long form: the low seven bits count the length bytes that follow. For 82 01 2c the count is
    // 2, the length is 0x012c = 300 and the header is 4 bytes. A count of 0 would be the
    // indefinite form, which DER forbids.
    if (length & 0x80) {
      const std::size_t count = length & 0x7f;
      if (count == 0 || count > 4 || bytes_.size() < 2 + count) {
        refuse("malformed KeyDescription: " + std::string(what) + " has a bad length");
      }
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = length << 8 | bytes_[2 + i];
      header += count;
    }
    // Written as a subtraction because the header is already known to fit, so it cannot wrap,
    // whereas header plus length could where size_t is 32 bits wide.
    if (bytes_.size() - header < length) {
      refuse("malformed KeyDescription: " + std::string(what) + " is truncated");
    }
    const std::span<const std::uint8_t> content = bytes_.subspan(header, length);
    bytes_ = bytes_.subspan(header + length);
    return content;
  }

  // A small non-negative INTEGER or ENUMERATED.
  std::uint32_t small_number(std::uint8_t tag, std::string_view what) {
    const std::span<const std::uint8_t> content = take(tag, what);
    // The top bit of the first byte is the sign of a DER integer, so a set bit means a negative
    // value. 200 is encoded as 00 c8 and passes. At most four bytes are taken, so the value fits
    // in 32 bits.
    if (content.empty() || content.size() > 4 || (content[0] & 0x80)) {
      refuse("malformed KeyDescription: " + std::string(what) + " is not a small number");
    }
    std::uint32_t value = 0;
    for (std::uint8_t b : content) value = value << 8 | b;
    return value;
  }

 private:
  static std::string hex(std::uint8_t b) { return base::hex_encode(std::span(&b, 1)); }
  std::span<const std::uint8_t> bytes_;
};

constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kEnumerated = 0x0a;
constexpr std::uint8_t kSequence = 0x30;

struct KeyDescription {
  AndroidSecurityLevel level;
  Bytes challenge;
};

// The fields have no names in DER and are found by position alone, so even those whose value is
// not used must be taken in this order to reach the next one.
KeyDescription read_key_description(std::span<const std::uint8_t> der) {
  Der outer(der);
  Der fields(outer.take(kSequence, "KeyDescription"));
  if (!outer.at_end()) refuse("malformed KeyDescription: bytes after the KeyDescription");
  (void)fields.small_number(kInteger, "attestationVersion");
  const std::uint32_t level = fields.small_number(kEnumerated, "attestationSecurityLevel");
  (void)fields.small_number(kInteger, "keyMintVersion");
  (void)fields.small_number(kEnumerated, "keyMintSecurityLevel");
  const std::span<const std::uint8_t> challenge = fields.take(kOctetString, "attestationChallenge");
  (void)fields.take(kOctetString, "uniqueId");
  (void)fields.take(kSequence, "softwareEnforced");
  (void)fields.take(kSequence, "hardwareEnforced");
  // Tested before the cast, so that only 0, 1 and 2 ever become an AndroidSecurityLevel.
  if (level > 2) {
    refuse("malformed KeyDescription: attestationSecurityLevel " + std::to_string(level) +
           " is not Software, TrustedEnvironment or StrongBox");
  }
  return {static_cast<AndroidSecurityLevel>(level), Bytes(challenge.begin(), challenge.end())};
}

// The returned span points into the leaf's own extension data and is valid only while the leaf
// lives. A missing extension, or an OID that could not be built, gives nullopt.
std::optional<std::span<const std::uint8_t>> attestation_extension(X509* leaf) {
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj(kKeyAttestationOid, 1),
                                                                &ASN1_OBJECT_free);
  const int index = oid ? X509_get_ext_by_OBJ(leaf, oid.get(), -1) : -1;
  if (index < 0) return std::nullopt;
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(leaf, index));
  return std::span<const std::uint8_t>(ASN1_STRING_get0_data(data),
                                       static_cast<std::size_t>(ASN1_STRING_length(data)));
}

// A key of another type counts as a mismatch, not as an error of its own, so the caller has one
// refusal for both. The key pointer is borrowed from the certificate and must not be freed.
bool attests_key(X509* leaf, const std::array<std::uint8_t, 32>& pinned) {
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  if (key == nullptr || EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    ERR_clear_error();
    return false;
  }
  std::array<std::uint8_t, 32> raw{};
  std::size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) {
    ERR_clear_error();
    return false;
  }
  return raw == pinned;
}

}  // namespace

AndroidSecurityLevel verify_android_key_attestation(
    std::span<const std::uint8_t> leaf_der, const std::vector<Bytes>& chain_der,
    std::span<const std::uint8_t> anchor_der, const std::array<std::uint8_t, 32>& pinned_ed25519,
    const std::optional<Bytes>& expected_challenge) {
  const Cert leaf = parse(leaf_der);
  std::vector<Cert> above;
  above.reserve(chain_der.size());
  for (const Bytes& der : chain_der) above.push_back(parse(der));
  const Cert anchor = parse(anchor_der);

  // Must come before the extension is read: until the signatures are verified, the leaf's content
  // is only a claim.
  verify_chain(leaf.get(), above, anchor.get());
  const std::optional<std::span<const std::uint8_t>> extension = attestation_extension(leaf.get());
  if (!extension) refuse("leaf carries no Android Key Attestation extension");
  const KeyDescription description = read_key_description(*extension);
  if (!attests_key(leaf.get(), pinned_ed25519)) {
    refuse("attested key is not the pinned key (lifted attestation)");
  }
  // Without an expected challenge the comparison is left out. An expected challenge that is
  // present but empty still counts and matches only an empty one.
  if (expected_challenge && description.challenge != *expected_challenge) {
    refuse("attestation challenge mismatch (replay)");
  }
  // Software is returned like the other levels; whether the level is high enough is for the caller
  // to decide.
  return description.level;
}

}  // namespace fenra::keyring
