// The hardware-class gate in front of key registration: each evidence form a key record can
// carry, judged against a test attestation chain (the pinned vendor root ships in no package, so
// the chain and its root are minted here with the same extensions a token writes), the nonce's
// one-day age bound at its edge, and a refused claim that leaves the directory without the key
// while a record without evidence registers.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/tests/accord_test_support.hpp"
#include "server/tests/auth_backends.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "routes/self/identity/key_gate.hpp"

namespace fenra::server::routes::self::identity {
namespace {

namespace json = base::json;
using Bytes = std::vector<std::uint8_t>;
using Kind = records::FederationError::Kind;

// Lets unique_ptr release an OpenSSL key, so that the helpers below can return keys by value and
// hand over ownership.
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Key generation allocates the key because the pointer starts as null, and the returned Key then
// owns it. Each call gives a different pair.
Key fresh_key() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return Key(key);
}

// Holds the public half alone: enough to be the subject of a certificate, not enough to sign one.
Key public_key(const std::string& base64) {
  const Bytes raw = base::base64_decode(base64);
  return Key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

// One certificate over `subject`, signed by `issuer`, carrying the raw extensions given.
Bytes certificate(EVP_PKEY* subject, EVP_PKEY* issuer, const char* name,
                  const std::vector<std::pair<const char*, Bytes>>& extensions) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from the moment it is made for 3600 seconds, so the chains are minted during the run
  // rather than stored.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* subject_name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject_name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // The issuer name repeats the subject's own name, so the f9 certificate calls itself its issuer
  // although the root signs it. What links these certificates is the signature, not the names.
  X509_set_issuer_name(cert, subject_name);
  X509_set_pubkey(cert, subject);
  for (const auto& [oid, data] : extensions) {
    // The 1 accepts the dotted numeric form alone, not a registered name.
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, data.data(), static_cast<int>(data.size()));
    // The extension takes copies of the identifier and the value, and the certificate takes a copy
    // of the extension, so all three are freed here. The 0 marks it as not critical.
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, object, 0, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(object);
  }
  // Signing comes after all fields and extensions are set, since a later change would invalidate
  // the signature. Ed25519 takes no separate digest, hence the null.
  X509_sign(cert, issuer, nullptr);
  // Starting from null makes i2d_X509 allocate the buffer, which is then copied out and freed with
  // OPENSSL_free.
  unsigned char* out = nullptr;
  const int size = i2d_X509(cert, &out);
  Bytes der(out, out + size);
  OPENSSL_free(out);
  X509_free(cert);
  return der;
}

// Placed on the f9 certificate; the gate reports a token without it as not FIPS-certified. The
// policy extension below goes on the 9c certificate instead.
constexpr const char* kFips = "1.3.6.1.4.1.41482.3.10";
constexpr const char* kPolicy = "1.3.6.1.4.1.41482.3.8";
// The second byte carries the touch policy: 2 passes as "always", while the 3 used in a case below
// is refused.
const Bytes kTouchAlways{0x01, 0x02};

// A token's attestation of `attested`: the slot 9c certificate, the f9 device certificate
// above it and the root the f9 certificate leads to.
struct TokenChain {
  Bytes leaf;
  // Holds the f9 certificate alone. The root is kept apart because the tests pass it to the gate
  // as the pinned root.
  std::vector<Bytes> chain;
  Bytes root;
};

// The defaults describe a chain that the gate accepts; a test changes one field to break one
// property and leaves the others sound.
struct ChainShape {
  bool fips = true;
  Bytes touch = kTouchAlways;
  bool other_root = false;
  bool leaf_by_root = false;  // the 9c certificate signed by the root instead of f9
};

// Mints the root, then f9 signed by the root, then 9c over `attested` signed by f9. The root is
// new on each call, so two chains do not share one even when they attest the same key.
TokenChain token_chain(EVP_PKEY* attested, const ChainShape& shape = {}) {
  const Key root = fresh_key();
  const Key device = fresh_key();
  TokenChain out;
  out.root = certificate(root.get(), root.get(), "test attestation root", {});
  std::vector<std::pair<const char*, Bytes>> device_ext;
  // Without FIPS the extension is left out entirely rather than written with another value.
  if (shape.fips) device_ext.emplace_back(kFips, Bytes{0x05, 0x00});
  out.chain.push_back(certificate(device.get(), root.get(), "f9", device_ext));
  out.leaf = certificate(attested, shape.leaf_by_root ? root.get() : device.get(), "9c",
                         {{kPolicy, shape.touch}});
  // Replaces just the root handed back. f9 stays signed by the first one, so the chain is sound in
  // itself but leads elsewhere.
  if (shape.other_root) {
    const Key other = fresh_key();
    out.root = certificate(other.get(), other.get(), "another root", {});
  }
  return out;
}

// Writes the bytes as a JSON array of decimal numbers: {0x01, 0x02} becomes "[1,2]" and no bytes
// become "[]".
std::string byte_list(const Bytes& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ",";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// The claims fips_certified and touch_always are written as true whatever the chain holds. A token
// without either property therefore has to be caught from its certificates, not from what the
// evidence says about itself.
json::Value secure_element(const TokenChain& chain, const base::Instant& captured) {
  std::string chain_list = "[";
  for (std::size_t i = 0; i < chain.chain.size(); ++i) {
    if (i) chain_list += ",";
    chain_list += byte_list(chain.chain[i]);
  }
  chain_list += "]";
  return json::parse(R"({"platform_attestation":{"ExternalSecureElement":{)"
                     R"("hardware_class":"ExternalSecureElement","attestation_cert_der":)" +
                     byte_list(chain.leaf) + R"(,"attestation_chain_der":)" + chain_list +
                     R"(,"fips_certified":true,"touch_always":true}},"nonce_captured_at":")" +
                     base::format_rfc3339(captured) + R"("})");
}

// Declared ahead because generation_custody names the holder's keys, while the definition stands
// further down.
const routes::accord::test::Holder& holder();

// The holder's custody attestation at generation: the envelope naming its keys and committing
// to the token's certificates, hybrid-signed by `signer`.
json::Value generation_custody(const TokenChain& chain, const routes::accord::test::Holder& signer) {
  // The envelope commits to the certificates by their SHA-256, and the body carries the same
  // certificates in hex. Both lists are filled in one pass, so a hash and its certificate keep the
  // same position.
  json::Array chain_sha;
  json::Array chain_hex;
  for (const Bytes& der : chain.chain) {
    chain_sha.push_back(json::Value(routes::accord::sha256_hex(std::string(der.begin(), der.end()))));
    chain_hex.push_back(json::Value(base::hex_encode(der)));
  }
  json::Object envelope;
  envelope.set("custody_tier", json::Value("portable_2fa"));
  envelope.set("holder_key_id", json::Value(holder().id()));
  envelope.set("ed25519_public_key_base64", json::Value(holder().ed_public()));
  // The Ed25519 key is given whole, the ML-DSA-65 key as the hash of its decoded bytes, not of its
  // base64 text.
  envelope.set("mldsa65_public_key_sha256",
               json::Value(base::hex_encode(crypto::sha256(base::base64_decode(holder().pq_public())))));
  envelope.set("yubikey_piv_attestation_9c_sha256",
               json::Value(routes::accord::sha256_hex(std::string(chain.leaf.begin(), chain.leaf.end()))));
  envelope.set("yubikey_attestation_chain_sha256", json::Value(std::move(chain_sha)));
  envelope.set("signed_at", json::Value("2026-12-01T00:00:00Z"));
  const json::Value signed_envelope(std::move(envelope));
  // Signs the canonical text of the envelope. The envelope names the holder's keys even when
  // `signer` is someone else, so a foreign signer spoils the signature and nothing else.
  const auto signature = signer.sign_text(json::jcs_canonical_bytes(signed_envelope));
  json::Object body;
  body.set("signed_envelope", signed_envelope);
  body.set("ed25519_signature_base64", json::Value(signature.ed25519_signature_base64));
  body.set("mldsa65_signature_base64", json::Value(*signature.mldsa65_signature_base64));
  body.set("yubikey_piv_attestation_9c_hex", json::Value(base::hex_encode(chain.leaf)));
  body.set("yubikey_attestation_chain_hex", json::Value(std::move(chain_hex)));
  json::Object object;
  object.set("schema", json::Value("fenra.mrg.signed-object.v1"));
  object.set("kind", json::Value("accord_holder_custody_attestation"));
  object.set("key_id", json::Value(holder().id()));
  object.set("created_at", json::Value("2026-12-01T00:00:00Z"));
  object.set("body", json::Value(std::move(body)));
  return json::Value(std::move(object));
}

// A function-local static, built at first use. All tests share one key pair, so a chain minted
// over its public key matches each record made by record_with.
const routes::accord::test::Holder& holder() {
  static const routes::accord::test::Holder h{"holder-key-1", 77};
  return h;
}

// Keeps the difference between no evidence (nullopt) and evidence that is a JSON null; the gate
// has to let both through.
records::KeyRecord record_with(std::optional<json::Value> evidence) {
  records::KeyRecord record = holder().key_record();
  record.identity_type = "user";
  record.attestation_evidence = std::move(evidence);
  return record;
}

struct Outcome {
  std::optional<Kind> kind;  // none: passed
  std::string text;
};

// Turns the gate's exception into a value that the table can compare. Another type of exception
// passes through and fails the test.
Outcome judge(const records::KeyRecord& record, const base::Instant& now, const Bytes& root) {
  try {
    check_hardware_class_claim(record, now, root);
    return {};
  } catch (const records::FederationError& error) {
    return {error.kind(), error.what()};
  }
}

TEST(HardwareClassGate, EachEvidenceFormIsJudgedAndOnlyAVerifiedTokenIsCredited) {
  // Cut to whole seconds and handed to the gate, so the age is exact and does not drift while the
  // test runs. A nonce 86400 seconds old still passes, one of 86401 is stale.
  const base::Instant now{base::Instant::now().seconds, 0};
  const base::Instant day_old{now.seconds - 86400, 0};
  const base::Instant too_old{now.seconds - 86401, 0};
  // Built from the holder's own public key, so the 9c certificate attests the very key that the
  // record registers.
  const Key attested = public_key(holder().ed_public());
  const Key stranger = fresh_key();
  const TokenChain good = token_chain(attested.get());
  // The shared front of the refusals for a token that does not verify. Cases add the particular
  // reason after it, so a refusal for the wrong reason fails the test.
  const std::string refused =
      "hardware_class claim for holder-key-1 REFUSED (VR 4.2.2.1): its ExternalSecureElement "
      "attestation does not verify against the pinned Yubico Attestation Root 1, or is not bound "
      "to this key: ";
  // The record is given as a function, so a case builds it when it runs; the table itself keeps
  // the recipe, the pinned root and the expected outcome.
  struct Case {
    const char* name;
    std::function<records::KeyRecord()> record;
    Bytes root;
    // No kind means that the gate lets the record pass.
    std::optional<Kind> kind;
    std::string text;  // a part of the refusal's text
  };
  // Each of the chains from here on departs from the good one in a single respect, so that its
  // refusal can be put down to that respect.
  const TokenChain other_root = token_chain(attested.get(), {.other_root = true});
  const TokenChain by_root = token_chain(attested.get(), {.leaf_by_root = true});
  const TokenChain other_key = token_chain(stranger.get());
  const TokenChain no_fips = token_chain(attested.get(), {.fips = false});
  const TokenChain cached_touch = token_chain(attested.get(), {.touch = {0x01, 0x03}});
  // A platform attestation of a class the gate does not credit, freshly captured.
  const auto platform = [&](std::string attestation) {
    // Captures copies, because `attestation` is a parameter that is gone by the time the table
    // calls the returned function.
    return [attestation, now] {
      return record_with(json::parse(R"({"platform_attestation":)" + attestation +
                                     R"(,"nonce_captured_at":")" + base::format_rfc3339(now) +
                                     R"("})"));
    };
  };
  const auto element = [&](const TokenChain& chain, base::Instant captured) {
    // Copies the chain and the instant for the same reason: the function outlives this call.
    return [chain, captured] { return record_with(secure_element(chain, captured)); };
  };
  const std::vector<Case> cases = {
      {"no evidence", [] { return record_with(std::nullopt); }, good.root, {}, ""},
      {"JSON null", [] { return record_with(json::Value()); }, good.root, {}, ""},
      {"token chain, nonce exactly a day old", element(good, day_old), good.root, {}, ""},
      {"token chain, nonce a second older", element(good, too_old), good.root,
       Kind::AttestationEvidenceStale, "max_age=86400s"},
      {"no form fits", [] { return record_with(json::parse(R"({"custody":"hardware"})")); },
       good.root, Kind::AccordHolderRequiresAttestationEvidence, "malformed"},
      {"an Android platform attestation", platform(R"({"Android":{"key_attestation_chain":[[1]],)"
                                                   R"("strongbox_backed":true}})"),
       good.root, Kind::HardwareTypeNotAccepted, "AndroidStrongbox"},
      {"an iOS platform attestation", platform(R"({"Ios":{"secure_enclave":true}})"), good.root,
       Kind::HardwareTypeNotAccepted, ""},
      {"a TPM platform attestation",
       platform(R"({"Tpm":{"tpm_version":"2.0","manufacturer":"x","discrete":true}})"), good.root,
       Kind::HardwareTypeNotAccepted, "TpmDiscrete"},
      {"a software platform attestation",
       platform(R"({"Software":{"key_derivation":"x","storage":"file","security_warning":"w"}})"),
       good.root, Kind::HardwareTypeNotAccepted, ""},
      {"an Android generation-custody chain",
       [] {
         return record_with(json::parse(
             R"({"android_key_attestation_leaf_hex":"00","android_key_attestation_chain_hex":)"
             R"(["00"],"challenge_policy":"generation_only"})"));
       },
       // This node pins no Android anchor, so the structural check refuses the chain before
       // it reaches the class the chain would earn.
       good.root, Kind::AccordHolderRequiresAttestationEvidence, "no Google attestation anchor"},
      {"software test marker with no live test anchor",
       [] {
         return record_with(json::parse(R"({"tier":"SoftwareOnly_TEST","test_anchor":true})"));
       },
       good.root, Kind::AccordHolderRequiresAttestationEvidence, "test anchor not live"},
      {"chain to another root", element(other_root, now), other_root.root, Kind::InvalidArgument, refused + "the attestation chain does not lead to the pinned root"},
      {"chain checked against the wrong pinned root", element(good, now),
       token_chain(attested.get()).root, Kind::InvalidArgument, refused},
      {"9c not signed by f9", element(by_root, now), by_root.root, Kind::InvalidArgument, refused + "9c not signed by f9: "},
      {"a chain attesting another key", element(other_key, now), other_key.root,
       Kind::InvalidArgument, refused + "attested key is not this record's Ed25519 key"},
      {"a token without FIPS certification",
       element(no_fips, now), no_fips.root,
       Kind::InvalidArgument,
       refused + "YubiKey is not FIPS-certified (no 1.3.6.1.4.1.41482.3.10 on the f9 cert)"},
      {"touch policy cached, not always",
       element(cached_touch, now), cached_touch.root,
       Kind::InvalidArgument, refused + "touch policy is not 'always'"},
      {"generation custody signed by the holder",
       [&] { return record_with(generation_custody(good, holder())); }, good.root, {}, ""},
      {"generation custody signed by another key",
       [&] { return record_with(generation_custody(good, routes::accord::test::b())); }, good.root,
       Kind::InvalidArgument,
       "REFUSED (VR 4.2.2.1): its YubiKey PIV custody attestation does not verify against the "
       "pinned Yubico Attestation Root 1, does not meet the FIPS + touch-always floor, or is not "
       "bound to this key: the holder's hybrid signature"},
      {"generation custody below the FIPS floor",
       [&] { return record_with(generation_custody(no_fips, holder())); }, no_fips.root,
       Kind::InvalidArgument, "touch-always floor, or is not bound to this key: the token is not FIPS"},
      {"an undecodable record key",
       [&] {
         // The evidence is good for this key, so the refusal has to come from the record's own
         // unreadable key field.
         auto record = record_with(secure_element(good, now));
         record.pubkey_ed25519_base64 = "not base64!";
         return record;
       },
       good.root, Kind::InvalidArgument,
       "key record holder-key-1 has an undecodable pubkey_ed25519_base64: "},
  };
  for (const Case& c : cases) {
    // A new capture per case, so that the admission logged for one token is not counted for the
    // next.
    base::log::Capture capture;
    // The gate is given the case's own root as the pinned one, which is how minted chains can be
    // accepted at all.
    const Outcome outcome = judge(c.record(), now, c.root);
    EXPECT_EQ(outcome.kind, c.kind) << c.name << ": " << outcome.text;
    // The expected text may stand anywhere in the message, so a case can give the decisive words
    // without the whole sentence.
    EXPECT_NE(outcome.text.find(c.text), std::string::npos) << c.name << ": " << outcome.text;
    // Passing is not the same as being credited: a record with no evidence or a JSON null passes,
    // but has proved no hardware class.
    const bool credited = !c.kind && c.record().attestation_evidence &&
                          !c.record().attestation_evidence->is_null();
    bool logged = false;
    for (const auto& event : capture.events()) {
      logged |= event.message.find("hardware-class claim ADMITTED") != std::string::npos;
    }
    // Checked both ways: a credited claim must be logged as admitted, and a refused or absent one
    // must not be.
    EXPECT_EQ(logged, credited) << c.name;
  }
}

// Takes the gate together with a real store, once per backend, to show what is or is not in the
// directory after a refusal.
class GatedRegistration : public node::sign_in::test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    directory_ = backend_.store().directory();
  }

  // A self-signed record of the holder's key carrying `evidence`.
  records::SignedKeyRecord signed_record(std::optional<json::Value> evidence) const {
    // The signed envelope names the identity type, the key id and both public keys but not the
    // evidence, so the same signing steps serve whichever evidence a test attaches.
    json::Object reg;
    reg.set("identity_type", json::Value("user"));
    reg.set("key_id", json::Value(holder().id()));
    reg.set("pubkey_ed25519_base64", json::Value(holder().ed_public()));
    reg.set("pubkey_ml_dsa_65_base64", json::Value(holder().pq_public()));
    const json::Value envelope(std::move(reg));
    const std::string bytes = json::jcs_canonical_bytes(envelope);
    const records::ThresholdSignature sig = holder().sign_text(bytes);
    // record_with sets the identity type to "user", as the envelope says; the two have to stay in
    // step.
    records::KeyRecord record = record_with(std::move(evidence));
    record.algorithm = "hybrid";
    record.identity_ref = "ref";
    record.registration_envelope = envelope;
    // Hash and signatures are taken over the same canonical bytes, so the registration proof holds
    // together.
    record.original_content_hash = routes::accord::sha256_hex(bytes);
    record.scrub_signature_classical = sig.ed25519_signature_base64;
    record.scrub_signature_pqc = sig.mldsa65_signature_base64;
    record.scrub_key_id = holder().id();
    const base::Instant now{base::Instant::now().seconds, 0};
    record.valid_from = now;
    record.scrub_timestamp = now;
    record.pqc_completed_at = now;
    return records::SignedKeyRecord{record};
  }

  std::shared_ptr<const fenra::federation::FederationDirectory> directory_;
};

// The three attempts use one directory and one key id. The refused ones run first, because after
// the successful one a lookup would find the key whatever a refusal had stored.
TEST_P(GatedRegistration, ARefusedClaimStoresNothingAndAProvenOrAbsentOneRegisters) {
  const Key attested = public_key(holder().ed_public());
  // The registration is given no instant to judge by. One second past the limit is enough, since
  // time that passes during the test makes the nonce older still.
  const base::Instant stale{base::Instant::now().seconds - 86401, 0};
  // Stale evidence over valid signatures: refused before the registration, nothing stored.
  const TokenChain chain = token_chain(attested.get());
  EXPECT_THROW(register_federation_key_gated(signed_record(secure_element(chain, stale)),
                                             *directory_, chain.root),
               records::FederationError);
  EXPECT_FALSE(directory_->lookup_public_key(holder().id()));
  // A broken registration proof under a proven claim: the registration refuses, nothing stored.
  auto forged = signed_record(secure_element(chain, base::Instant::now()));
  // A genuine signature by the right key over another text. It decodes and has the right form, so
  // the mismatch with the envelope is what fails.
  forged.record.scrub_signature_classical = holder().sign_text("other").ed25519_signature_base64;
  EXPECT_THROW(register_federation_key_gated(forged, *directory_, chain.root),
               records::FederationError);
  EXPECT_FALSE(directory_->lookup_public_key(holder().id()));
  // A proven claim with a sound proof is stored, evidence and all.
  const auto proven = signed_record(secure_element(chain, base::Instant::now()));
  register_federation_key_gated(proven, *directory_, chain.root);
  const auto stored = directory_->lookup_public_key(holder().id());
  ASSERT_TRUE(stored);
  // The evidence must come back from the store equal to what was registered, not dropped once the
  // gate has read it.
  EXPECT_EQ(stored->attestation_evidence, proven.record.attestation_evidence);
}

TEST_P(GatedRegistration, ARecordWithoutEvidenceJoinsAsSoftwareClass) {
  // The pinned root is left to its default, as a record without evidence brings no chain to check
  // against it.
  register_federation_key_gated(signed_record(std::nullopt), *directory_);
  EXPECT_TRUE(directory_->lookup_public_key(holder().id()));
}

INSTANTIATE_TEST_SUITE_P(Backends, GatedRegistration,
                         ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fenra::server::routes::self::identity
