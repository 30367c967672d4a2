/*
 * Builds signed key registrations, damages one aspect at a time and checks how
 * verify_key_registration answers. The order of checks matters throughout: shape comes first, and
 * a wrong subject binding or content hash is reported before the hybrid signature is judged. When
 * scrub_key_id equals key_id the record's own keys verify it; otherwise the signer's keys come
 * from the directory, here a fake that logs its lookups. A test that edits the envelope must call
 * sign_registration again, unless a stale hash or an earlier refusal is what it expects.
 */
#include "fenra/records/key_registration.hpp"

#include <gtest/gtest.h>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"
#include "test_support.hpp"

namespace fenra::records {
namespace {

namespace json = base::json;
using test::bytes_of;
using test::expect_throw;
using test::vector_string;
using FKind = FederationError::Kind;

// Refreshes the hash and the hybrid pair of `record` over its current envelope, by `signer`.
void sign_registration(KeyRecord& record, const test::TestKeys& signer) {
  // Hash and both signatures cover the same canonical bytes, so a later edit of the envelope
  // invalidates all three until this runs again.
  const std::string canonical = json::jcs_canonical_bytes(record.registration_envelope);
  record.original_content_hash = base::hex_encode(crypto::sha256(bytes_of(canonical)));
  const auto pair = signer.sign(bytes_of(canonical));
  record.scrub_signature_classical = pair.ed25519_sig;
  record.scrub_signature_pqc = pair.ml_dsa_65_sig;
}

// The subject's public keys go into the record, while the signer contributes only signatures.
// Passing the same keys and the same id for both yields a self-signed record; a different signer
// needs a directory entry under scrub_key_id before the record verifies.
KeyRecord registration(const test::TestKeys& subject, const std::string& key_id,
                       const test::TestKeys& signer, const std::string& scrub_key_id) {
  KeyRecord r;
  r.key_id = key_id;
  r.pubkey_ed25519_base64 = subject.ed25519_pubkey_b64();
  r.pubkey_ml_dsa_65_base64 = subject.ml_dsa_65_pubkey_b64();
  r.algorithm = "hybrid";
  r.identity_type = "node";
  r.identity_ref = key_id;
  r.scrub_key_id = scrub_key_id;
  r.registration_envelope = json::Object{
      {"purpose", "federation-peering"},
      {"key_id", key_id},
      {"algorithm", "hybrid"},
      {"identity_type", "node"},
      {"pubkey_ed25519_base64", r.pubkey_ed25519_base64},
      {"pubkey_ml_dsa_65_base64", *r.pubkey_ml_dsa_65_base64},
  };
  // Signing comes last because it covers the envelope as it stands at this moment.
  sign_registration(r, signer);
  return r;
}

// Expects verification to throw, and hands back the error so that a test can look at its kind and
// text.
FederationError refusal(const PublicKeyLookup& directory, const KeyRecord& record) {
  return expect_throw<FederationError>([&] { verify_key_registration(directory, record); });
}

class KeyRegistration : public ::testing::Test {
 protected:
  test::TestKeys node_{10};
  test::TestKeys anchor_{11};
  test::FakeLookup directory_;
  // Built from node_, so it has to be declared after it: members are initialised in declaration
  // order.
  KeyRecord self_signed_ = registration(node_, "node-a", node_, "node-a");
};

// A self-signed record made by python3-nacl and @noble/post-quantum.
TEST_F(KeyRegistration, AcceptsAnIndependentlyMadeSelfSignedRecord) {
  const auto& v = test::vectors();
  const auto& reg = *v.find("registration");
  KeyRecord r;
  r.key_id = vector_string(reg, "key_id");
  r.pubkey_ed25519_base64 = vector_string(v, "ed25519_pubkey_b64");
  r.pubkey_ml_dsa_65_base64 = vector_string(v, "ml_dsa_65_pubkey_b64");
  r.algorithm = "hybrid";
  r.identity_type = "node";
  r.registration_envelope = *reg.find("registration_envelope");
  r.original_content_hash = vector_string(reg, "original_content_hash");
  r.scrub_signature_classical = vector_string(reg, "scrub_signature_classical");
  r.scrub_signature_pqc = vector_string(reg, "scrub_signature_pqc");
  // Naming itself as signer makes the record self-signed, so the empty directory is no obstacle.
  r.scrub_key_id = r.key_id;

  EXPECT_EQ(verify_key_registration(directory_, r).kind, VerifyOutcome::Kind::HybridVerified);
  EXPECT_TRUE(directory_.lookups().empty());  // own keys, no lookup
}

TEST_F(KeyRegistration, ShapeChecksRunFirstAndInOrder) {
  // Well-formed base64 of 65 bytes, so it gets past decoding and is refused for its length.
  const std::string p256 = base::base64_encode(std::vector<std::uint8_t>(65, 4));
  // An empty text leaves the message unchecked in the loop; those two messages are compared by
  // their beginning after it.
  const struct {
    const char* name;
    std::function<void(KeyRecord&)> edit;
    FKind kind;
    std::string text;
  } cases[] = {
      {"capitalised algorithm, empty key_id",
       [](KeyRecord& r) {
         // Two faults at once: the message names the algorithm, which shows that it is checked
         // before key_id.
         r.algorithm = "Hybrid";
         r.key_id.clear();
       },
       FKind::InvalidArgument,
       "invalid argument: algorithm must be 'hybrid' for registration (got 'Hybrid')"},
      {"classical algorithm", [](KeyRecord& r) { r.algorithm = "ed25519"; }, FKind::InvalidArgument,
       "invalid argument: algorithm must be 'hybrid' for registration (got 'ed25519')"},
      {"empty key_id",
       [](KeyRecord& r) {
         // With both ids empty, the complaint is about key_id, so that check precedes the one for
         // scrub_key_id.
         r.key_id.clear();
         r.scrub_key_id.clear();
       },
       FKind::InvalidArgument, "invalid argument: key_id must be non-empty for registration"},
      {"empty scrub_key_id", [](KeyRecord& r) { r.scrub_key_id.clear(); }, FKind::InvalidArgument,
       "invalid argument: scrub_key_id must be non-empty for registration"},
      {"P-256 point, before any signature work",
       [&](KeyRecord& r) {
         // The bad signature and the null envelope would each be refused too, but the key length
         // is reported first.
         r.pubkey_ed25519_base64 = p256;
         r.scrub_signature_classical = "garbage";
         r.registration_envelope = nullptr;
       },
       FKind::InvalidArgument,
       "invalid argument: pubkey_ed25519_base64 must decode to a 32-byte Ed25519 key, got 65 "
       "bytes (key_id node-a) \u2014 a non-Ed25519 key (e.g. a 65-byte P-256 point) cannot be "
       "admitted to federation_keys"},
      {"key not base64", [](KeyRecord& r) { r.pubkey_ed25519_base64 = "abc"; },
       FKind::InvalidArgument, ""},
      {"envelope with a non-finite number",
       [](KeyRecord& r) { r.registration_envelope.as_object().set("n", json::Number{"1e400"}); },
       FKind::InvalidArgument, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRecord r = self_signed_;
    // The record is not signed again after the edit; these refusals come before the stale hash or
    // signatures could matter.
    c.edit(r);
    const auto e = refusal(directory_, r);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.kind_token(), "federation_invalid_argument");
    if (!c.text.empty()) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
  KeyRecord r = self_signed_;
  // Three characters are no complete base64 group of four, so decoding itself fails.
  r.pubkey_ed25519_base64 = "abc";
  EXPECT_EQ(
      std::string(refusal(directory_, r).what())
          .rfind("invalid argument: pubkey_ed25519_base64 is not valid base64 (key_id node-a): ",
                 0),
      0u);
  r = self_signed_;
  // 1e400 lies beyond the largest double, about 1.8e308, so the number has no finite value and the
  // envelope has no canonical form to hash.
  r.registration_envelope.as_object().set("n", json::Number{"1e400"});
  EXPECT_EQ(std::string(refusal(directory_, r).what())
                .rfind("invalid argument: registration_envelope canonicalize: jcs (rfc 8785): ", 0),
            0u);
  EXPECT_TRUE(directory_.lookups().empty());
}

TEST_F(KeyRegistration, EnvelopeMustBindTheSubject) {
  const std::string ed = self_signed_.pubkey_ed25519_base64;
  // Ends the message for a field the envelope leaves out; mismatch_tail ends the one for a field
  // present with another value.
  const std::string tail =
      ". Every signature over this row is verified over those bytes ONLY, so an envelope that "
      "does not name its subject stands for ANY record it is pasted onto. REQUIRED, not "
      "check-if-present \u2014 an optional check is skippable by omission, which is the whole "
      "attack (FenraPersist#659)";
  const std::string mismatch_tail =
      " (key_id node-a). Every signature over this row \u2014 the registration scrub and the "
      "accord co-scrub alike \u2014 is verified over those envelope bytes and NOTHING else, so "
      "honouring this would admit a subject the signers never named (FenraPersist#659)";
  const std::string prefix =
      "scrub-signature verification failed: registration subject binding: the signed "
      "registration_envelope ";
  // Values are quoted as JSON text, quotation marks included. An ML-DSA-65 key of 1952 bytes is
  // 2604 base64 characters, 2606 with its quotes, and is cut to the opening quote plus 43
  // characters. An Ed25519 key comes to 46 with quotes and is shown whole.
  const struct {
    const char* name;
    std::function<void(KeyRecord&)> edit;
    std::string text;  // empty: binds
  } cases[] = {
      {"not an object", [](KeyRecord& r) { r.registration_envelope = json::Array{}; },
       prefix + "for node-a does not bind identity_type" + tail},
      {"first missing field in name order",
       [](KeyRecord& r) {
         // Both fields are gone, but only identity_type is reported, since it sorts before key_id.
         // The array in the case above, which has no fields, gets the same answer.
         r.registration_envelope.as_object().erase("key_id");
         r.registration_envelope.as_object().erase("identity_type");
       },
       prefix + "for node-a does not bind identity_type" + tail},
      {"missing key_id", [](KeyRecord& r) { r.registration_envelope.as_object().erase("key_id"); },
       prefix + "for node-a does not bind key_id" + tail},
      {"other Ed25519 key",
       [](KeyRecord& r) {
         // The binding compares the stated value with the record's, so this one is reported as a
         // mismatch, without any complaint about key length.
         r.registration_envelope.as_object().set("pubkey_ed25519_base64", "QQ==");
       },
       prefix + "binds pubkey_ed25519_base64 = \"QQ==\", but this record carries \"" + ed + "\"" +
           mismatch_tail},
      {"ML-DSA key named, record has none", [](KeyRecord& r) { r.pubkey_ml_dsa_65_base64.reset(); },
       // A long value is shown by its first 44 characters and its length.
       prefix + "binds pubkey_ml_dsa_65_base64 = \"" + node_.ml_dsa_65_pubkey_b64().substr(0, 43) +
           "\u2026\" (" + std::to_string(node_.ml_dsa_65_pubkey_b64().size() + 2) +
           " chars), but this record carries null" + mismatch_tail},
      {"ML-DSA key absent from both",
       [](KeyRecord& r) {
         // A field may be left out of the envelope when the record has no value for it either.
         r.pubkey_ml_dsa_65_base64.reset();
         r.registration_envelope.as_object().erase("pubkey_ml_dsa_65_base64");
       },
       ""},
      {"ML-DSA key null in the envelope, record has none",
       [](KeyRecord& r) {
         r.pubkey_ml_dsa_65_base64.reset();
         // An explicit null counts as the same statement as leaving the field out.
         r.registration_envelope.as_object().set("pubkey_ml_dsa_65_base64", nullptr);
       },
       ""},
      {"record has valid_until, envelope does not",
       [](KeyRecord& r) { r.valid_until = base::parse_rfc3339("2030-01-01T00:00:00Z"); },
       prefix + "for node-a does not bind valid_until" + tail},
      {"same instant, other spelling",
       [](KeyRecord& r) {
         r.valid_until = base::parse_rfc3339("2030-01-01T00:00:00Z");
         // The record's own value prints with +00:00 rather than Z, as the next case shows, so
         // comparing texts would refuse this; the instants are equal and it binds.
         r.registration_envelope.as_object().set("valid_until", "2030-01-01T00:00:00Z");
       },
       ""},
      {"one second later",
       [](KeyRecord& r) {
         r.valid_until = base::parse_rfc3339("2030-01-01T00:00:00Z");
         // The refusal quotes the envelope's time as written and the record's in its +00:00 form.
         r.registration_envelope.as_object().set("valid_until", "2030-01-01T00:00:01Z");
       },
       prefix +
           "binds valid_until = \"2030-01-01T00:00:01Z\", but this record carries "
           "\"2030-01-01T00:00:00+00:00\"" +
           mismatch_tail},
      {"valid_until named, record open-ended",
       [](KeyRecord& r) { r.registration_envelope.as_object().set("valid_until", 5); },
       prefix + "binds valid_until = 5, but this record carries null" + mismatch_tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRecord r = self_signed_;
    c.edit(r);
    // Signing after the edit makes hash and signatures fit the changed envelope, which leaves the
    // binding as the only reason to refuse.
    sign_registration(r, node_);
    if (c.text.empty()) {
      EXPECT_EQ(check_registration_envelope_binds(r), std::nullopt);
      // A record without an ML-DSA-65 key can bind correctly and still fail the hybrid check, so
      // full verification is tried only where the key is present.
      if (r.pubkey_ml_dsa_65_base64) {
        EXPECT_NO_THROW(verify_key_registration(directory_, r));
      }
      continue;
    }
    const auto e = refusal(directory_, r);
    EXPECT_EQ(e.kind(), FKind::SignatureInvalid);
    EXPECT_EQ(e.kind_token(), "federation_signature_invalid");
    EXPECT_EQ(e.what(), c.text);
  }
}

TEST_F(KeyRegistration, ContentHashIsOverTheCanonicalBytes) {
  // Another key order and whitespace: the same RFC 8785 bytes, the same hash.
  KeyRecord r = self_signed_;
  // RFC 8785 sorts the members and drops the whitespace, so the hash and signatures copied from
  // self_signed_ still fit without signing again.
  r.registration_envelope = json::parse(
      "{ \"pubkey_ml_dsa_65_base64\" : \"" + *r.pubkey_ml_dsa_65_base64 +
      "\",\n \"identity_type\":\"node\", \"pubkey_ed25519_base64\":\"" + r.pubkey_ed25519_base64 +
      "\", \"algorithm\":\"hybrid\", \"key_id\":\"node-a\", \"purpose\":\"federation-peering\" }");
  EXPECT_EQ(verify_key_registration(directory_, r).kind, VerifyOutcome::Kind::HybridVerified);

  // The declared hash is compared as text: the same digest in upper-case hex is refused, so a
  // record must carry it in lower case.
  std::string upper = r.original_content_hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  r.original_content_hash = upper;
  EXPECT_EQ(refusal(directory_, r).what(),
            "scrub-signature verification failed: registration original_content_hash mismatch: "
            "envelope canonicalizes to " +
                self_signed_.original_content_hash + ", record declares " + upper);

  // An envelope changed after signing, with the hash left as it was.
  r = self_signed_;
  // The signatures no longer fit either, but the message names the hash, which is therefore
  // compared before the hybrid check.
  r.registration_envelope.as_object().set("purpose", "other");
  EXPECT_EQ(std::string(refusal(directory_, r).what())
                .rfind("scrub-signature verification failed: registration original_content_hash "
                       "mismatch: envelope canonicalizes to ",
                       0),
            0u);
}

TEST_F(KeyRegistration, SignerKeys) {
  // Scrubbed by an anchor the directory holds.
  KeyRecord anchor_record = registration(anchor_, "anchor", anchor_, "anchor");
  // The keys are the node's and the signatures the anchor's. Since scrub_key_id differs from
  // key_id, the anchor's keys have to be looked up.
  KeyRecord scrubbed = registration(node_, "node-a", anchor_, "anchor");
  EXPECT_EQ(refusal(directory_, scrubbed).what(),
            std::string("scrub-signature verification failed: registration signer "
                        "(scrub_key_id=anchor) is not registered"));
  // Only the directory changes here: the record refused a moment ago now verifies unaltered.
  directory_.put(anchor_record);
  EXPECT_EQ(verify_key_registration(directory_, scrubbed).kind,
            VerifyOutcome::Kind::HybridVerified);
  EXPECT_EQ(directory_.lookups().back(), "anchor");

  // Self-signed is byte equality: a scrub_key_id differing in case is another signer.
  directory_.put(registration(node_, "Node-A", node_, "Node-A"));
  // The node's own key signed this, so treating NODE-A as node-a would select the record's keys
  // and accept it. It is looked up instead, and the stored Node-A does not match.
  KeyRecord cased = registration(node_, "node-a", node_, "NODE-A");
  EXPECT_EQ(refusal(directory_, cased).what(),
            std::string("scrub-signature verification failed: registration signer "
                        "(scrub_key_id=NODE-A) is not registered"));
  EXPECT_EQ(directory_.lookups().back(), "NODE-A");

  // A signature by the anchor presented as self-signed fails on the record's own keys.
  KeyRecord forged = scrubbed;
  // scrub_key_id is not part of the signed envelope, so hash and binding still hold. The change
  // only selects other keys, and the anchor's signature then fails against the node's, at the
  // Ed25519 half.
  forged.scrub_key_id = "node-a";
  auto e = refusal(directory_, forged);
  EXPECT_EQ(e.what(),
            std::string("scrub-signature verification failed: registration hybrid-verify: "
                        "crypto: Classical signature verification failed: Ed25519 "
                        "(verify_hybrid_crypto)"));

  // A failing lookup passes through unchanged.
  directory_.fail_with(FederationError::backend("lookup federation_keys: database is locked"));
  // The kind stays Backend instead of becoming SignatureInvalid, so a caller can tell a failed
  // lookup from a refused record.
  e = refusal(directory_, scrubbed);
  EXPECT_EQ(e.kind(), FKind::Backend);
  EXPECT_STREQ(e.what(), "backend: lookup federation_keys: database is locked");
}

TEST_F(KeyRegistration, HybridHalvesUnderStrictPolicy) {
  // Hash right, post-quantum half missing (and no ML-DSA-65 key to pair with it yet).
  KeyRecord pending = self_signed_;
  // The key leaves record and envelope together; removing it from one alone would already fail the
  // binding.
  pending.pubkey_ml_dsa_65_base64.reset();
  pending.registration_envelope.as_object().erase("pubkey_ml_dsa_65_base64");
  sign_registration(pending, node_);
  // Must follow sign_registration, which fills in both halves and would put this one back.
  pending.scrub_signature_pqc.reset();
  EXPECT_EQ(refusal(directory_, pending).what(),
            std::string("scrub-signature verification failed: registration hybrid-verify: "
                        "hybrid-pending row rejected by Strict policy "
                        "(verify_hybrid_pending_rejected)"));

  // The signer's stored record lacks its ML-DSA-65 key; the registration carries the PQ half.
  KeyRecord anchor_record = registration(anchor_, "anchor", anchor_, "anchor");
  // The stored anchor's envelope still names the key, but what counts for verification is the key
  // field removed here.
  anchor_record.pubkey_ml_dsa_65_base64.reset();
  directory_.put(anchor_record);
  // The subject's own ML-DSA-65 key is present but does not stand in for the signer's missing one.
  const KeyRecord scrubbed = registration(node_, "node-a", anchor_, "anchor");
  EXPECT_EQ(refusal(directory_, scrubbed).what(),
            std::string("scrub-signature verification failed: registration hybrid-verify: PQC "
                        "signature without pubkey (or vice versa) \u2014 both required "
                        "(verify_hybrid_pqc_fields_mismatch)"));

  KeyRecord tampered = self_signed_;
  // A real ML-DSA-65 signature, but by another key over other bytes. The Ed25519 half remains
  // valid, so the refusal shows that one good half does not carry the record.
  tampered.scrub_signature_pqc = anchor_.sign(bytes_of("x")).ml_dsa_65_sig;
  EXPECT_EQ(refusal(directory_, tampered).what(),
            std::string("scrub-signature verification failed: registration hybrid-verify: crypto: "
                        "PQC signature verification failed: MlDsa65 (verify_hybrid_crypto)"));
}

TEST(Ed25519PubkeySha256, DigestOrRefusal) {
  const test::TestKeys keys(12);
  // The digest covers the 32 decoded key bytes, not their base64 text.
  EXPECT_EQ(ed25519_pubkey_sha256(keys.ed25519_pubkey_b64()),
            crypto::sha256(keys.ed25519().public_key()));
  // Decodes without trouble but is one byte short, which separates WrongLength from NotBase64.
  auto e = expect_throw<Ed25519PubkeyError>(
      [] { ed25519_pubkey_sha256(base::base64_encode(std::vector<std::uint8_t>(31, 0))); });
  EXPECT_EQ(e.kind(), Ed25519PubkeyError::Kind::WrongLength);
  EXPECT_STREQ(e.what(), "ed25519 pubkey is 31 bytes, not 32");
  e = expect_throw<Ed25519PubkeyError>([] { ed25519_pubkey_sha256("not base64"); });
  EXPECT_EQ(e.kind(), Ed25519PubkeyError::Kind::NotBase64);
  EXPECT_EQ(std::string(e.what()).rfind("ed25519 pubkey is not base64: ", 0), 0u);
}

}  // namespace
}  // namespace fenra::records
