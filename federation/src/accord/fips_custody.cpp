/*
 * Checks that a key is held on a hardware token by walking its attestation certificates up to a
 * root certificate and reading the token's properties from their extensions. One path starts from
 * a key record: its evidence is parsed into a signed object, the holder's signature over an
 * envelope is verified, the certificates are matched to hashes in that envelope, and only then is
 * the chain walked. The other path takes DER certificates directly and also compares the attested
 * key with the caller's. Refusals come back as reason text, and an empty root is refused.
 */
#include "fenra/federation/accord/fips_custody.hpp"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/records/key_custody.hpp"

namespace fenra::federation::genesis {
// The custody root's PEM text from the genesis document directory (a generated source; empty
// when the build carries none).
extern const std::string_view kCustodyRootPemText;
}  // namespace fenra::federation::genesis

namespace fenra::federation::accord {
namespace {

using base::json::Value;

constexpr std::string_view kCustodyKind = "accord_holder_custody_attestation";
// The refusal text in verify_accord_custody_attestation spells this value out as a literal, so a
// change here needs the same change there.
constexpr std::string_view kAcceptedTier = "portable_2fa";
// These identifiers are looked up on different certificates: this one on the f9 certificate,
// directly above the leaf, the other three on the slot 9c leaf itself.
constexpr const char* kFipsExtension = "1.3.6.1.4.1.41482.3.10";
constexpr const char* kPolicyExtension = "1.3.6.1.4.1.41482.3.8";
constexpr const char* kFirmwareExtension = "1.3.6.1.4.1.41482.3.3";
constexpr const char* kSerialExtension = "1.3.6.1.4.1.41482.3.7";
// The touch policy byte of the policy extension that means "always".
constexpr unsigned char kTouchAlways = 2;

// Lets unique_ptr release OpenSSL certificates through X509_free, so the many early returns below
// need no cleanup code.
struct X509Free {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Returns null both for bytes that don't parse and for a certificate followed by extra bytes.
// d2i_X509 advances the cursor past what it consumed, so a 700-byte certificate in an 800-byte
// buffer leaves the cursor 100 bytes short of the end and is refused.
Cert parse_der(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (cert != nullptr && cursor != der.data() + der.size()) {  // trailing bytes: not one cert
    X509_free(cert);
    return nullptr;
  }
  return Cert(cert);
}

// Whether `child` carries a valid signature by the key of `issuer`.
bool signed_by(X509* child, X509* issuer) {
  // The key is borrowed from the issuer certificate and must not be freed here. X509_verify
  // returns 0 for a bad signature and a negative value on error, so comparing with exactly 1 keeps
  // an error from counting as success.
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  return key != nullptr && X509_verify(child, key) == 1;
}

// The contents of the extension `oid`, or none.
std::optional<std::vector<std::uint8_t>> extension_bytes(X509* cert, const char* oid) {
  // The second argument makes OpenSSL accept only dotted numeric form, not registered names. The
  // object is freed right after the lookup, before either outcome is acted on.
  ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
  if (object == nullptr) return std::nullopt;
  const int index = X509_get_ext_by_OBJ(cert, object, -1);
  ASN1_OBJECT_free(object);
  if (index < 0) return std::nullopt;
  // This pointer belongs to the certificate, so the bytes are copied out. They are the raw content
  // of the octet string, and each caller interprets them in its own way. An extension that is
  // present but empty gives an empty vector, which differs from none.
  ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, index));
  const unsigned char* bytes = ASN1_STRING_get0_data(data);
  return std::vector<std::uint8_t>(bytes, bytes + ASN1_STRING_length(data));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return base::hex_encode(crypto::sha256(bytes));
}

// Folds only ASCII A to Z, which is enough for hex digests: "AB12" equals "ab12". It lets signed
// commitments use either case, whatever case hex_encode produces.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Null covers three cases alike: not an object, no such member, or a member that isn't a string.
// The returned pointer refers into `object` and is valid only while that value lives unchanged.
const std::string* text_member(const Value& object, std::string_view name) {
  const Value* member = object.is_object() ? object.find(name) : nullptr;
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

// The list of text members `name`, or none when it is not an array of texts.
std::optional<std::vector<std::string>> text_list(const Value& object, std::string_view name) {
  const Value* member = object.is_object() ? object.find(name) : nullptr;
  if (member == nullptr || !member->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& item : member->as_array()) {
    // One item of another type voids the whole list instead of being skipped, so positions in the
    // result always match positions in the JSON array. An empty array is a valid, empty list.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.as_string());
  }
  return out;
}

}  // namespace

// Accepts an object with named members or an array with the same values by position. Both forms
// first fill one table of pointers, so the type and presence checks after it are shared. The
// string alternative of the result is the reason for refusal.
std::variant<SignedMrgObject, std::string> read_signed_mrg_object(const Value& value) {
  // The order matters: it defines the array form, and the code below relies on indices 0 to 3
  // being the texts, 4 the body and 5 the signatures.
  static constexpr std::array<std::string_view, 6> kMembers = {
      "schema", "kind", "key_id", "created_at", "body", "signatures"};
  std::array<const Value*, 6> found{};
  if (value.is_object()) {
    for (const auto& [name, member] : value.as_object().members()) {
      for (std::size_t i = 0; i < kMembers.size(); ++i) {
        if (name != kMembers[i]) continue;
        // Duplicates of the six known names are refused, so there is no question of which one was
        // meant. Members with other names are passed over.
        if (found[i] != nullptr) return "member `" + name + "` appears twice";
        found[i] = &member;
      }
    }
  } else if (value.is_array()) {
    const auto& items = value.as_array();
    // Signatures come last and are optional, hence two lengths. Five values fill found[0] to
    // found[4] and leave found[5] null, the same state as an object without `signatures`.
    if (items.size() < 5 || items.size() > 6) {
      return "an array form holds 5 or 6 values, this one " + std::to_string(items.size());
    }
    for (std::size_t i = 0; i < items.size(); ++i) found[i] = &items[i];
  } else {
    return std::string("expected an object, got another JSON value");
  }
  SignedMrgObject object;
  // Runs parallel to the first four entries of kMembers, so the loop can store each text and name
  // the right member in an error.
  std::string* texts[] = {&object.schema, &object.kind, &object.key_id, &object.created_at};
  for (std::size_t i = 0; i < 4; ++i) {
    if (found[i] == nullptr) return "missing member `" + std::string(kMembers[i]) + "`";
    if (!found[i]->is_string()) {
      return "member `" + std::string(kMembers[i]) + "` is not a string";
    }
    *texts[i] = found[i]->as_string();
  }
  if (found[4] == nullptr) return std::string("missing member `body`");
  object.body = *found[4];
  // Absent and null both mean an unsigned object, which is still returned. When signatures are
  // given, both strings are required; half a pair is refused.
  if (const Value* signatures = found[5]; signatures != nullptr && !signatures->is_null()) {
    const std::string* ed = text_member(*signatures, "ed25519");
    const std::string* pq = text_member(*signatures, "ml_dsa_65");
    if (ed == nullptr || pq == nullptr) {
      return std::string("member `signatures` must hold the strings `ed25519` and `ml_dsa_65`");
    }
    object.signature_ed25519 = *ed;
    object.signature_ml_dsa_65 = *pq;
  }
  return object;
}

// Runs from cheap shape checks to the signature, then to the certificates. The FIPS and touch
// findings are only recorded in the verdict; a missing FIPS extension or another touch policy is
// not refused here but left to the caller, as check_fips_custody does.
std::variant<CustodyVerdict, std::string> verify_accord_custody_attestation(
    const SignedMrgObject& object, const records::ThresholdMember& holder,
    std::span<const std::uint8_t> root_der) {
  if (object.kind != kCustodyKind) {
    return "custody attestation kind " + object.kind + " is not " + std::string(kCustodyKind);
  }
  const Value& body = object.body;
  const Value* envelope = body.is_object() ? body.find("signed_envelope") : nullptr;
  if (envelope == nullptr || !envelope->is_object()) {
    return std::string("custody attestation body has no `signed_envelope` object");
  }
  // The pointers taken here and below refer into object.body, so they stay usable for the whole
  // call without copying.
  const std::string* tier = text_member(*envelope, "custody_tier");
  const std::string* holder_key_id = text_member(*envelope, "holder_key_id");
  const std::string* ed_key = text_member(*envelope, "ed25519_public_key_base64");
  const std::string* pq_key_sha = text_member(*envelope, "mldsa65_public_key_sha256");
  const std::string* leaf_sha = text_member(*envelope, "yubikey_piv_attestation_9c_sha256");
  const std::optional<std::vector<std::string>> chain_sha =
      text_list(*envelope, "yubikey_attestation_chain_sha256");
  // `signed_at` must be present as a string, but its value is not read.
  if (tier == nullptr || holder_key_id == nullptr || ed_key == nullptr || pq_key_sha == nullptr ||
      leaf_sha == nullptr || !chain_sha || text_member(*envelope, "signed_at") == nullptr) {
    return std::string("custody attestation signed_envelope is incomplete");
  }
  const std::string* ed_sig = text_member(body, "ed25519_signature_base64");
  const std::string* pq_sig = text_member(body, "mldsa65_signature_base64");
  const std::string* leaf_hex = text_member(body, "yubikey_piv_attestation_9c_hex");
  const std::optional<std::vector<std::string>> chain_hex =
      text_list(body, "yubikey_attestation_chain_hex");
  // The ML-DSA-65 signature is deliberately not part of this test; when it is missing, an empty
  // optional is handed to the quorum verifier below.
  if (ed_sig == nullptr || leaf_hex == nullptr || !chain_hex) {
    return std::string("custody attestation body is incomplete");
  }

  // The envelope must name this holder and its keys.
  if (*holder_key_id != holder.member_id) {
    return "custody attestation names holder " + *holder_key_id + ", not " + holder.member_id;
  }
  // Compares the base64 texts character by character, so the envelope must use the same encoding
  // of the key as the holder entry.
  if (*ed_key != holder.ed25519_public_key_base64) {
    return std::string("custody attestation names another Ed25519 key than the holder's");
  }
  if (!holder.mldsa65_public_key_base64) {
    return std::string("the holder has no ML-DSA-65 key to bind the custody attestation to");
  }
  std::vector<std::uint8_t> pq_key;
  try {
    pq_key = base::base64_decode(*holder.mldsa65_public_key_base64);
  } catch (const base::Error& error) {
    return std::string("the holder's ML-DSA-65 key is not base64: ") + error.what();
  }
  // The envelope commits to the SHA-256 of the decoded key bytes, not of the base64 text, which is
  // why the key is decoded first.
  if (!equal_ignoring_case(*pq_key_sha, sha256_hex(pq_key))) {
    return std::string("custody attestation commits to another ML-DSA-65 key than the holder's");
  }

  // The holder's own bound hybrid signature over the envelope.
  std::string signed_bytes;
  try {
    // The signature covers the canonical form of the envelope, so member order and spacing in the
    // received JSON don't matter: {"b":1,"a":2} and {"a":2,"b":1} give the same bytes.
    signed_bytes = base::json::jcs_canonical_bytes(*envelope);
  } catch (const base::Error& error) {
    return std::string("custody attestation signed_envelope: ") + error.what();
  }
  const records::ThresholdSignature signature{
      holder.member_id, *ed_sig,
      pq_sig != nullptr ? std::optional<std::string>(*pq_sig) : std::nullopt};
  // The holder is treated as a quorum of one with a threshold of one. Failure is reported by a
  // QuorumError, so the return value isn't needed. The tier and the certificate hashes are in the
  // signed envelope, so they are acted on only after this succeeds.
  try {
    (void)membership::verify_quorum_signatures(
        std::span(reinterpret_cast<const std::uint8_t*>(signed_bytes.data()), signed_bytes.size()),
        std::span(&holder, 1), std::span(&signature, 1), 1);
  } catch (const membership::QuorumError& error) {
    return std::string("the holder's hybrid signature over the custody envelope does not verify: ") +
           error.what();
  }

  if (*tier != kAcceptedTier) {
    return "custody_tier " + *tier + " is not accepted (accepted: [\"portable_2fa\"])";
  }

  // The certificates as signed for.
  if (chain_hex->empty()) {
    return std::string(
        "custody attestation carries an EMPTY attestation chain — a leaf with no path above it "
        "is not custody evidence");
  }
  // Certificates and hashes are paired by position. Equal lengths also keep the index into
  // chain_sha in the loop below within range.
  if (chain_hex->size() != chain_sha->size()) {
    return "yubikey_attestation_chain: " + std::to_string(chain_hex->size()) +
           " evidence cert(s) but " + std::to_string(chain_sha->size()) +
           " signed sha256 commitment(s) — the lists must correspond element for element";
  }
  // The leaf goes in at index 0 and chain entry i at index i + 1. Later error texts therefore
  // subtract one: ders[2] is reported as yubikey_attestation_chain[1].
  std::vector<std::vector<std::uint8_t>> ders;
  try {
    ders.push_back(base::hex_decode(*leaf_hex));
  } catch (const base::Error& error) {
    return std::string("yubikey_piv_attestation_9c_hex is not hex: ") + error.what();
  }
  // The certificates sit in the body outside the signed envelope, and the hash inside it ties them
  // to the holder's signature. The same test is repeated for each chain entry.
  if (!equal_ignoring_case(sha256_hex(ders[0]), *leaf_sha)) {
    return std::string(
        "yubikey_piv_attestation_9c: the certificate does not match its signed sha256 "
        "commitment — the evidence was altered after signing");
  }
  for (std::size_t i = 0; i < chain_hex->size(); ++i) {
    try {
      ders.push_back(base::hex_decode((*chain_hex)[i]));
    } catch (const base::Error& error) {
      return "yubikey_attestation_chain_hex[" + std::to_string(i) + "] is not hex: " + error.what();
    }
    if (!equal_ignoring_case(sha256_hex(ders.back()), (*chain_sha)[i])) {
      return "yubikey_attestation_chain[" + std::to_string(i) +
             "]: the certificate does not match its signed sha256 commitment — the evidence was "
             "altered after signing";
    }
  }

  // The walk: slot 9c signed by slot f9, each certificate by the next, the last by the root.
  if (root_der.empty()) {
    return std::string(
        "no hardware-token attestation root is available to walk the chain to — refusing (fail "
        "closed)");
  }
  std::vector<Cert> certs;
  for (std::size_t i = 0; i < ders.size(); ++i) {
    Cert cert = parse_der(ders[i]);
    if (!cert) {
      return i == 0 ? std::string("the slot 9c attestation certificate is not one DER certificate")
                    : "yubikey_attestation_chain[" + std::to_string(i - 1) +
                          "] is not one DER certificate";
    }
    certs.push_back(std::move(cert));
  }
  Cert root = parse_der(root_der);
  if (!root) return std::string("the custody root is not one DER certificate");
  // With a leaf and two chain certificates, i takes 0 and 1: the leaf is checked against certs[1],
  // then certs[1] against certs[2]. The last one has no successor here and is checked against the
  // root afterwards.
  for (std::size_t i = 0; i + 1 < certs.size(); ++i) {
    if (!signed_by(certs[i].get(), certs[i + 1].get())) {
      return i == 0 ? std::string("the slot 9c attestation certificate is not signed by the slot "
                                  "f9 certificate")
                    : "yubikey_attestation_chain[" + std::to_string(i - 1) +
                          "] is not signed by the certificate above it";
    }
  }
  if (!signed_by(certs.back().get(), root.get())) {
    return std::string("the attestation chain does not lead to the custody root");
  }

  CustodyVerdict verdict;
  verdict.hardware_class = "ExternalSecureElement";
  verdict.custody_tier = *tier;
  X509* leaf = certs[0].get();
  // The content is used as three raw bytes, with no DER decoding: 5, 4, 3 becomes "5.4.3". Any
  // other length leaves the firmware field as it was, without refusing the attestation.
  if (auto firmware = extension_bytes(leaf, kFirmwareExtension); firmware && firmware->size() == 3) {
    verdict.firmware = std::to_string((*firmware)[0]) + "." + std::to_string((*firmware)[1]) + "." +
                       std::to_string((*firmware)[2]);
  }
  if (auto serial = extension_bytes(leaf, kSerialExtension)) {
    const unsigned char* cursor = serial->data();
    // Unlike the firmware, the serial is itself a DER integer inside the extension: bytes 02 03 01
    // E2 40 give 123456. A value that doesn't parse, is negative or exceeds 64 bits leaves the
    // serial unset.
    if (ASN1_INTEGER* number = d2i_ASN1_INTEGER(nullptr, &cursor, static_cast<long>(serial->size()))) {
      std::uint64_t value = 0;
      if (ASN1_INTEGER_get_uint64(&value, number) == 1) verdict.serial = value;
      ASN1_INTEGER_free(number);
    }
  }
  // certs[1] exists because an empty chain was refused earlier. Only the presence of the extension
  // counts, not its content.
  verdict.fips_certified = extension_bytes(certs[1].get(), kFipsExtension).has_value();
  // The touch policy is the second byte, so content 03 02 sets the flag. A missing or shorter
  // extension leaves the verdict's initial value in place.
  if (auto policy = extension_bytes(leaf, kPolicyExtension); policy && policy->size() >= 2) {
    verdict.touch_always = (*policy)[1] == kTouchAlways;
  }
  return verdict;
}

// Adds the acceptance policy to the verification: the record must carry evidence, the evidence
// must verify for this record's own keys, and the verdict must show both FIPS certification and an
// "always" touch policy. Each stage prefixes its reason, so the text tells where it failed.
std::variant<CustodyVerdict, std::string> check_fips_custody(
    const records::KeyRecord& record, std::span<const std::uint8_t> custody_root) {
  if (!record.attestation_evidence) return std::string("no attestation_evidence on the record");
  auto read = read_signed_mrg_object(*record.attestation_evidence);
  if (const std::string* cause = std::get_if<std::string>(&read)) {
    return "attestation_evidence is not a signed custody-attestation object: " + *cause;
  }
  // The holder is built from the record itself, so evidence naming another key id or other public
  // keys is refused by the verifier.
  const records::ThresholdMember holder{record.key_id, records::ThresholdRole::founder,
                                        record.pubkey_ed25519_base64,
                                        record.pubkey_ml_dsa_65_base64};
  auto verified =
      verify_accord_custody_attestation(std::get<SignedMrgObject>(read), holder, custody_root);
  if (const std::string* cause = std::get_if<std::string>(&verified)) {
    return "custody attestation verify failed: " + *cause;
  }
  const CustodyVerdict& verdict = std::get<CustodyVerdict>(verified);
  if (!verdict.fips_certified) {
    return std::string("custody attestation is not FIPS-certified (Yubico ext \u20263.10 absent)");
  }
  if (!verdict.touch_always) {
    return std::string("custody attestation touch policy is not 'always' (Yubico ext \u20263.8)");
  }
  return verdict;
}

std::span<const std::uint8_t> custody_attestation_root_der() noexcept {
  // A substituted root lives in the state in force, which its scope keeps alive.
  if (const std::shared_ptr<const genesis::detail::SeedState> state =
          genesis::detail::seed_state_in_force();
      state->custody_root_der) {
    // A substituted root is returned as it stands, ahead of the built-in one and without the parse
    // check made below; the verifiers parse whatever root they get.
    return *state->custody_root_der;
  }
  // The built-in root is decoded once, on first use, and the returned span refers to this static
  // for the rest of the process. Missing or malformed PEM becomes an empty vector, which the
  // verifiers refuse as no root.
  static const std::vector<std::uint8_t> der = [] {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    const std::string_view pem = genesis::kCustodyRootPemText;
    const std::size_t begin = pem.find(kBegin);
    const std::size_t end = pem.find(kEnd);
    if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) {
      return std::vector<std::uint8_t>{};
    }
    std::string body;
    // Takes the text between the first pair of markers and joins its wrapped lines into one base64
    // run. With BEGIN at 0 and END at 92, the 27-character marker is skipped and 65 characters are
    // scanned.
    for (char c : pem.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
    }
    try {
      std::vector<std::uint8_t> bytes = base::base64_decode(body);
      // The parse only confirms that the bytes are one certificate; the temporary is freed at once
      // and the DER bytes are kept.
      return parse_der(bytes) ? bytes : std::vector<std::uint8_t>{};
    } catch (const base::Error&) {
      return std::vector<std::uint8_t>{};
    }
  }();
  return der;
}

void check_holder_custody(const records::KeyRecord& record) {
  // Turns the verdict into the form the key custody check expects from its callback: a reason when
  // refused, none when accepted. The root is fetched at each call, so a substitution in force at
  // that moment applies.
  records::check_key_custody(record, [](const records::KeyRecord& held) -> std::optional<std::string> {
    auto verdict = check_fips_custody(held, custody_attestation_root_der());
    if (const std::string* reason = std::get_if<std::string>(&verdict)) return *reason;
    return std::nullopt;
  });
}

// Returns none on success and the first reason for refusal otherwise. The chain must be ordered
// upwards, starting with the f9 certificate that signed `cert_der`, and the last entry must be
// signed by the root.
std::optional<std::string> verify_external_secure_element_chain(
    std::span<const std::uint8_t> cert_der,
    const std::vector<std::vector<std::uint8_t>>& chain_der,
    std::span<const std::uint8_t> root_der, std::span<const std::uint8_t, 32> ed25519_key) {
  if (chain_der.empty()) return std::string("empty attestation chain (need at least the f9 device cert)");
  Cert leaf = parse_der(cert_der);
  if (!leaf) return std::string("the slot 9c attestation certificate is not one DER certificate");
  std::vector<Cert> chain;
  // The whole chain is parsed before any signature is tested, so an unreadable entry is reported
  // by its own index and not as a broken link.
  for (std::size_t i = 0; i < chain_der.size(); ++i) {
    Cert cert = parse_der(chain_der[i]);
    if (!cert) return "attestation_chain_der[" + std::to_string(i) + "] is not one DER certificate";
    chain.push_back(std::move(cert));
  }
  if (root_der.empty()) {
    return std::string(
        "no hardware-token attestation root is available to walk the chain to \u2014 refusing "
        "(fail closed)");
  }
  Cert root = parse_der(root_der);
  if (!root) return std::string("the pinned root is not one DER certificate");
  if (!signed_by(leaf.get(), chain[0].get())) {
    return std::string("9c not signed by f9: the signature does not verify under the f9 key");
  }
  // A chain holding just the f9 certificate skips this loop, and that certificate is checked
  // directly against the root.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    if (!signed_by(chain[i].get(), chain[i + 1].get())) {
      return "attestation_chain_der[" + std::to_string(i) +
             "] is not signed by the certificate above it";
    }
  }
  if (!signed_by(chain.back().get(), root.get())) {
    return std::string("the attestation chain does not lead to the pinned root");
  }
  EVP_PKEY* attested = X509_get0_pubkey(leaf.get());
  // The type is tested first because the 32-byte raw comparison below is meant for Ed25519 keys
  // only.
  if (attested == nullptr || EVP_PKEY_get_id(attested) != EVP_PKEY_ED25519) {
    return std::string("attested key is not Ed25519");
  }
  std::array<std::uint8_t, 32> raw{};
  // OpenSSL reads this as the buffer's capacity and overwrites it with the length written, so it
  // must start at 32 and is compared with 32 again afterwards.
  std::size_t raw_size = raw.size();
  if (EVP_PKEY_get_raw_public_key(attested, raw.data(), &raw_size) != 1 || raw_size != raw.size() ||
      !std::equal(raw.begin(), raw.end(), ed25519_key.begin())) {
    return std::string("attested key is not this record's Ed25519 key");
  }
  if (!extension_bytes(chain[0].get(), kFipsExtension)) {
    return std::string("YubiKey is not FIPS-certified (no 1.3.6.1.4.1.41482.3.10 on the f9 cert)");
  }
  // Here a missing or too short policy extension is a refusal in its own right, the same as a
  // second byte other than 2.
  const auto policy = extension_bytes(leaf.get(), kPolicyExtension);
  if (!policy || policy->size() < 2 || (*policy)[1] != kTouchAlways) {
    return std::string("touch policy is not 'always'");
  }
  return std::nullopt;
}

}  // namespace fenra::federation::accord
