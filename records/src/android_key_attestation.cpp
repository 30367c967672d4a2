/*
 * Verifies an Android key attestation: a leaf certificate, its intermediates in order and an
 * anchor. The certificates are parsed first, then each signature is checked against the next
 * certificate's key, from the leaf up to the anchor. Only then is the leaf's attestation extension
 * read and the leaf's own key compared with the expected one, followed by the challenge if one is
 * given. Failures throw an error whose kind names the stage. A small DER reader supplies the
 * signed byte ranges and the extension fields, while OpenSSL does the certificate parsing and
 * cryptography.
 */
#include "fenra/records/android_key_attestation.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

namespace fenra::records {

namespace {

using Kind = AndroidKeyAttestationError::Kind;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kKeyAttestationOid = "1.3.6.1.4.1.11129.2.1.17";
constexpr const char* kVerificationFailed = "SignatureVerificationError";
constexpr const char* kUnsupported = "SignatureUnsupportedAlgorithm";

// The kinds that put no detail into their text are thrown without one; the others add a label or
// failure word to say which part failed.
std::string text_of(Kind kind, const std::string& detail) {
  switch (kind) {
    case Kind::CertificateParse: return "certificate did not parse: " + detail;
    case Kind::ChainInvalid: return "attestation chain invalid: " + detail;
    case Kind::MissingAttestationExtension:
      return "leaf carries no Android Key Attestation extension";
    case Kind::MalformedKeyDescription: return "malformed KeyDescription: " + detail;
    case Kind::AttestedKeyNotPinned:
      return "attested key is not the pinned key (lifted attestation)";
    case Kind::ChallengeMismatch: return "attestation challenge mismatch (replay)";
  }
  return detail;
}

// One DER element at the front of `bytes`: its tag, its content and the whole encoding. Single
// byte tags and definite lengths of up to four octets; anything else does not read.
struct Element {
  std::uint8_t tag = 0;
  // Both spans borrow the caller's buffer, which must outlive the element.
  std::span<const std::uint8_t> content;
  std::span<const std::uint8_t> whole;
};

std::optional<Element> read_element(std::span<const std::uint8_t> bytes) {
  // Low five bits that are all set announce a tag that continues in further bytes, which this
  // reader does not take.
  if (bytes.size() < 2 || (bytes[0] & 0x1f) == 0x1f) return std::nullopt;
  std::size_t length = bytes[1];
  std::size_t header = 2;
  // A set high bit means the low seven bits count the length octets that follow. For 82 01 0A the
  // count is 2, the length 266 and the header 4 bytes.
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    // A count of 0 is the indefinite form. The size test also keeps the loop below from reading
    // past the input.
    if (count == 0 || count > 4 || bytes.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = length << 8 | bytes[2 + i];
    header += count;
  }
  // The header is known to fit by now, so the subtraction cannot wrap, whereas header plus a large
  // claimed length could overflow a 32-bit size.
  if (bytes.size() - header < length) return std::nullopt;
  return Element{bytes[0], bytes.subspan(header, length), bytes.subspan(0, header + length)};
}

struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};

// A parsed certificate and the bytes its signature covers, exactly as they were encoded.
struct Certificate {
  std::unique_ptr<X509, X509Free> x509;
  // Borrowed from the DER input rather than from the X509, so that input must stay alive as long
  // as this certificate is used.
  std::span<const std::uint8_t> to_be_signed;
};

// Reads the outer SEQUENCE and its first child by hand to find the signed range, then lets OpenSSL
// parse the same outer element. Bytes after that element are ignored by both.
std::optional<Certificate> parse_certificate(std::span<const std::uint8_t> der) {
  const std::optional<Element> outer = read_element(der);
  if (!outer || outer->tag != 0x30) return std::nullopt;
  const std::optional<Element> tbs = read_element(outer->content);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  // d2i_X509 advances the pointer it is given, so it gets a separate cursor.
  const unsigned char* cursor = outer->whole.data();
  X509* parsed = d2i_X509(nullptr, &cursor, static_cast<long>(outer->whole.size()));
  // The parser's own reason is not kept: a failure is told by the certificate's label only.
  ERR_clear_error();
  if (parsed == nullptr) return std::nullopt;
  return Certificate{std::unique_ptr<X509, X509Free>(parsed), tbs->whole};
}

// Turns a failed parse into an exception carrying the label "leaf", "intermediate" or "root", so
// the message says which certificate was at fault.
Certificate parse_or_refuse(std::span<const std::uint8_t> der, const char* label) {
  std::optional<Certificate> certificate = parse_certificate(der);
  if (!certificate) throw AndroidKeyAttestationError(Kind::CertificateParse, label);
  return std::move(*certificate);
}

// The links in order; the first that does not parse ends it ("intermediate"), later ones unread.
std::vector<Certificate> parse_intermediate_certificates(const std::vector<Bytes>& links) {
  std::vector<Certificate> out;
  out.reserve(links.size());
  for (const Bytes& link : links) out.push_back(parse_or_refuse(link, "intermediate"));
  return out;
}

// Accepts two curves, each under both names that OpenSSL may report. A name that cannot be read,
// or does not fit the buffer, counts as not accepted.
bool ecdsa_curve_accepted(EVP_PKEY* key) {
  char group[64] = {};
  std::size_t length = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return false;
  const std::string_view name(group, length);
  return name == "prime256v1" || name == "P-256" || name == "secp384r1" || name == "P-384";
}

// Checks `child`'s signature with `parent`'s subject public key, by the algorithm the child
// names. Answers none, or the failure word.
std::optional<const char*> signature_failure(const Certificate& child, const Certificate& parent) {
  const EVP_MD* digest = nullptr;
  int key_type = EVP_PKEY_NONE;
  // The child's algorithm fixes both the digest and the key type the parent must have. An
  // algorithm not listed is reported as unsupported rather than as a failed verification.
  switch (X509_get_signature_nid(child.x509.get())) {
    case NID_sha1WithRSAEncryption:
    case NID_sha1WithRSA:
      digest = EVP_sha1();
      key_type = EVP_PKEY_RSA;
      break;
    case NID_sha256WithRSAEncryption:
      digest = EVP_sha256();
      key_type = EVP_PKEY_RSA;
      break;
    case NID_sha384WithRSAEncryption:
      digest = EVP_sha384();
      key_type = EVP_PKEY_RSA;
      break;
    case NID_sha512WithRSAEncryption:
      digest = EVP_sha512();
      key_type = EVP_PKEY_RSA;
      break;
    case NID_ecdsa_with_SHA256:
      digest = EVP_sha256();
      key_type = EVP_PKEY_EC;
      break;
    case NID_ecdsa_with_SHA384:
      digest = EVP_sha384();
      key_type = EVP_PKEY_EC;
      break;
    case NID_ED25519:
      // The digest stays null here: Ed25519 hashes internally, and OpenSSL refuses a separate
      // digest for it.
      key_type = EVP_PKEY_ED25519;
      break;
    default:
      return kUnsupported;
  }
  // This key is borrowed from the parent certificate and must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(parent.x509.get());
  ERR_clear_error();
  // A key of another type than the algorithm's cannot have made the signature.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != key_type) return kVerificationFailed;
  // The type test comes first, so an RSA parent under an ECDSA child is a failed verification,
  // while an EC parent on another curve is unsupported.
  if (key_type == EVP_PKEY_EC && !ecdsa_curve_accepted(key)) return kUnsupported;

  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, child.x509.get());
  if (signature == nullptr) return kVerificationFailed;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  // Set by EVP_DigestVerifyInit and owned by the digest context, so it is not freed separately.
  EVP_PKEY_CTX* key_context = nullptr;
  bool verified = context != nullptr &&
                  EVP_DigestVerifyInit(context.get(), &key_context, digest, nullptr, key) == 1;
  if (verified && key_type == EVP_PKEY_RSA) {
    verified = EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) == 1;
  }
  // EVP_DigestVerify can answer a negative number on error, so the result is compared with 1 and
  // not used as a truth value.
  verified = verified &&
             EVP_DigestVerify(context.get(), ASN1_STRING_get0_data(signature),
                              static_cast<std::size_t>(ASN1_STRING_length(signature)),
                              child.to_be_signed.data(), child.to_be_signed.size()) == 1;
  ERR_clear_error();
  if (!verified) return kVerificationFailed;
  return std::nullopt;
}

// The value octets of the leaf's first extension whose identifier reads as the Key Attestation
// OID in dotted decimal; later ones are not looked at.
std::optional<std::span<const std::uint8_t>> attestation_extension(X509* leaf) {
  const int count = X509_get_ext_count(leaf);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* extension = X509_get_ext(leaf, i);
    char dotted[80] = {};
    // The final 1 asks for the dotted form even when OpenSSL knows a name for the identifier. The
    // result is the length the full text needs, so a value of 80 or more means the text was cut,
    // and that extension is skipped.
    const int length =
        OBJ_obj2txt(dotted, sizeof dotted, X509_EXTENSION_get_object(extension), 1);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof dotted) continue;
    if (std::string_view(dotted, static_cast<std::size_t>(length)) != kKeyAttestationOid) continue;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
    // The span points into the leaf's X509, which must stay alive while the extension is parsed.
    return std::span<const std::uint8_t>(ASN1_STRING_get0_data(data),
                                         static_cast<std::size_t>(ASN1_STRING_length(data)));
  }
  return std::nullopt;
}

[[noreturn]] void malformed(std::string text) {
  throw AndroidKeyAttestationError(Kind::MalformedKeyDescription, std::move(text));
}

// The next element of the KeyDescription, which must carry `tag`.
std::span<const std::uint8_t> take(std::span<const std::uint8_t>& rest, std::uint8_t tag,
                                   const char* element) {
  // On success rest moves past the element just read, so successive calls walk the fields in
  // order. An absent, truncated or differently tagged element throws with the field's name.
  const std::optional<Element> next = read_element(rest);
  if (!next || next->tag != tag) malformed(element);
  rest = rest.subspan(next->whole.size());
  return next->content;
}

// An INTEGER as unsigned 32 bits: 0 when it is negative or does not fit.
std::uint32_t version_of(std::span<const std::uint8_t> content) {
  // A set top bit marks a negative INTEGER. Empty content also answers 0, so a result of 0 may
  // mean an unusable version as well as a real zero.
  if (content.empty() || (content[0] & 0x80)) return 0;
  while (content.size() > 1 && content[0] == 0) content = content.subspan(1);
  // Sign padding is gone by now: 00 C8 gives 200, and 00 FF FF FF FF still fits as 4294967295.
  // Five significant bytes do not.
  if (content.size() > 4) return 0;
  std::uint32_t value = 0;
  for (std::uint8_t byte : content) value = value << 8 | byte;
  return value;
}

std::uint8_t level_of(std::span<const std::uint8_t> content, const char* element,
                      const char* unknown) {
  if (content.empty()) malformed(element);
  // 0, 1 and 2 in their minimal DER form, with the redundant leading zeros a lax encoder adds.
  while (content.size() > 1 && content[0] == 0) content = content.subspan(1);
  // 00 02 reads as 2, while 03 and 01 00 are refused as unknown. Bytes are unsigned, so a negative
  // value such as FF is refused too.
  if (content.size() != 1 || content[0] > 2) malformed(unknown);
  return content[0];
}

}  // namespace

// The base class is initialised before the members, so the message is built from detail before
// detail is moved away.
AndroidKeyAttestationError::AndroidKeyAttestationError(Kind kind, std::string detail)
    : base::Error(text_of(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

// The index counts intermediates from zero and names the child of the failed pair: link 0 is the
// first intermediate, whose signature the next certificate's key did not verify.
AndroidKeyAttestationError chain_link_broken(std::size_t index, std::string failure) {
  return AndroidKeyAttestationError(
      Kind::ChainInvalid, "chain link " + std::to_string(index) + " broken: " + std::move(failure));
}

// Reads the first five fields in their fixed order and stops at the challenge; later fields are
// left unread. The second version is taken and dropped because the cursor must pass it to reach
// the level behind it.
KeyDescription parse_key_description(std::span<const std::uint8_t> value) {
  std::span<const std::uint8_t> outer = value;
  std::span<const std::uint8_t> fields = take(outer, 0x30, "outer SEQUENCE");
  KeyDescription out;
  out.attestation_version = version_of(take(fields, 0x02, "attestationVersion"));
  out.attestation_security_level = level_of(take(fields, 0x0a, "attestationSecurityLevel"),
                                            "attestationSecurityLevel",
                                            "unknown attestationSecurityLevel");
  (void)take(fields, 0x02, "keyMintVersion");
  out.key_mint_security_level =
      level_of(take(fields, 0x0a, "keyMintSecurityLevel"), "keyMintSecurityLevel",
               "unknown keyMintSecurityLevel");
  const std::span<const std::uint8_t> challenge = take(fields, 0x04, "attestationChallenge");
  out.attestation_challenge.assign(challenge.begin(), challenge.end());
  return out;
}

AndroidKeyAttestationSummary verify_android_key_attestation_chain(
    std::span<const std::uint8_t> leaf, const std::vector<Bytes>& links,
    std::span<const std::uint8_t> anchor, std::span<const std::uint8_t> expected_key,
    const std::optional<Bytes>& expected_challenge) {
  // Parsing finishes before the first signature check, so an unreadable root is reported even when
  // the leaf's signature is also bad.
  const Certificate leaf_certificate = parse_or_refuse(leaf, "leaf");
  const std::vector<Certificate> parsed_links = parse_intermediate_certificates(links);
  const Certificate anchor_certificate = parse_or_refuse(anchor, "root");

  // With two intermediates, 0 and 1 give those links and 2 gives the anchor; with none, 0 is the
  // anchor and so the leaf's direct parent. It returns a reference because a Certificate cannot be
  // copied.
  const auto parent_of = [&](std::size_t link) -> const Certificate& {
    return link < parsed_links.size() ? parsed_links[link] : anchor_certificate;
  };
  if (const std::optional<const char*> failure = signature_failure(leaf_certificate, parent_of(0))) {
    throw AndroidKeyAttestationError(Kind::ChainInvalid,
                                     std::string("leaf not signed by its parent: ") + *failure);
  }
  // The last intermediate is checked against the anchor. The anchor's own signature is not
  // examined: its key is used as the caller supplied it.
  for (std::size_t j = 0; j < parsed_links.size(); ++j) {
    if (const std::optional<const char*> failure =
            signature_failure(parsed_links[j], parent_of(j + 1))) {
      throw chain_link_broken(j, *failure);
    }
  }

  const std::optional<std::span<const std::uint8_t>> extension =
      attestation_extension(leaf_certificate.x509.get());
  if (!extension) throw AndroidKeyAttestationError(Kind::MissingAttestationExtension);
  const KeyDescription description = parse_key_description(*extension);

  // These are the contents of the public key bit string, without the algorithm identifier around
  // it. The expected key must have the same form: for a P-256 key in uncompressed form, 65 bytes
  // starting with 04, not a complete SubjectPublicKeyInfo.
  const ASN1_BIT_STRING* attested = X509_get0_pubkey_bitstr(leaf_certificate.x509.get());
  const std::span<const std::uint8_t> attested_key =
      attested == nullptr ? std::span<const std::uint8_t>()
                          : std::span<const std::uint8_t>(
                                ASN1_STRING_get0_data(attested),
                                static_cast<std::size_t>(ASN1_STRING_length(attested)));
  // The sizes are compared first because std::equal would otherwise read past a shorter expected
  // key.
  if (attested_key.size() != expected_key.size() ||
      !std::equal(attested_key.begin(), attested_key.end(), expected_key.begin())) {
    throw AndroidKeyAttestationError(Kind::AttestedKeyNotPinned);
  }
  // Without an expected challenge the comparison is skipped, and the last field of the summary is
  // false so the caller can tell.
  if (expected_challenge && description.attestation_challenge != *expected_challenge) {
    throw AndroidKeyAttestationError(Kind::ChallengeMismatch);
  }
  // The version and security levels are reported as read and refuse nothing here; a minimum level
  // is for the caller to apply.
  return {description.attestation_version, description.attestation_security_level,
          description.key_mint_security_level, expected_challenge.has_value()};
}

}  // namespace fenra::records
