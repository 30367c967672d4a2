/*
 * Builds federation key records, lets a second signer co-sign them, and writes signed objects to
 * the outbox directory. Signers come from fixed seeds, and their scrubs are verified with the
 * plain Ed25519 and ML-DSA-65 functions over an envelope canonicalized anew. Co-signing depends on
 * the record's stored content hash, so one test alters an envelope and expects a refusal. The
 * outbox tests steer the target directory through the FENRA_HOME environment variable, which is
 * state of the whole process and is set and unset by their fixture.
 */
#include "fenra/verify/federation_self_record.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/verify/canonical_json.hpp"
#include "fenra/verify/error.hpp"
#include "fenra/verify/self_at_login.hpp"
#include "verify-core/tests/test_signers.hpp"

namespace fenra::verify {
namespace {

using test::bytes_of;
using test::seed_of;

constexpr std::string_view kFrom = "2026-01-02T03:04:05Z";

// Runs the call and returns the text of its VerifyCoreError, after checking the kind. A call that
// throws nothing is recorded as a failure and gives an empty string; other exception types pass
// through.
std::string integrity_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const VerifyCoreError& e) {
    EXPECT_EQ(e.kind(), VerifyCoreError::Kind::IntegrityError);
    return e.what();
  }
  ADD_FAILURE() << "no refusal";
  return {};
}

// Verifies one scrub over the record's canonical envelope with the given signer's keys.
void expect_scrub_verifies(const records::KeyRecord& record, const Scrub& scrub,
                           const FederationSigner& signer) {
  // Canonicalizing the record's envelope again, instead of using bytes kept from signing, means a
  // later change to the envelope breaks both signature checks.
  const std::string canonical = jcs_canonicalize(record.registration_envelope);
  const auto classical = base::base64_decode(scrub.scrub_signature_classical);
  // The fatal check guards the dereference below. It leaves this helper only, so the calling test
  // carries on.
  ASSERT_TRUE(scrub.scrub_signature_pqc.has_value());
  const auto pqc = base::base64_decode(*scrub.scrub_signature_pqc);
  EXPECT_TRUE(crypto::ed25519_verify(signer.public_key(), bytes_of(canonical), classical));
  // The ML-DSA-65 half covers the canonical envelope followed by the raw Ed25519 signature, not
  // its base64 text. Exchanging the classical signature therefore invalidates the post-quantum
  // one.
  std::vector<std::uint8_t> bound(canonical.begin(), canonical.end());
  bound.insert(bound.end(), classical.begin(), classical.end());
  // The key is held in a local because the span below only points into it, and the fixed extent
  // requires exactly kMlDsa65VerifyingKeyBytes bytes.
  const auto pq = signer.pqc_public_key();
  EXPECT_TRUE(crypto::mldsa65_verify(
      std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(pq.data(), pq.size()), bound,
      pqc));
}

// Provides two signers with four different seeds, so a scrub made by one cannot verify under the
// other's keys.
class SelfRecord : public ::testing::Test {
 protected:
  // The seeds must stay declared before the signers: members are initialized in declaration order,
  // and the signers' initializers read them.
  std::array<std::uint8_t, 32> ed_ = seed_of(1), ml_ = seed_of(2), ed2_ = seed_of(50),
                               ml2_ = seed_of(60);
  SoftwareHybridSigner signer_{"owner-key", ed_, ml_};
  SoftwareHybridSigner anchor_{"anchor-key", ed2_, ml2_};
};

TEST_F(SelfRecord, SelfRecordCarriesTheSignedEnvelope) {
  const std::vector<TransportHint> hints = {{"reticulum", "ab12"}};
  const records::KeyRecord record =
      build_federation_self_record(signer_, "user", kFrom, std::nullopt, hints);
  const SignerIdentity identity = signer_.public_identity();
  // The full text pins the set of members and their order, which is alphabetical at both levels.
  // Without an end date valid_until is left out, not written as null.
  EXPECT_EQ(base::json::write_compact(record.registration_envelope),
            R"({"algorithm":"hybrid","identity_type":"user","key_id":"owner-key",)"
            R"("pubkey_ed25519_base64":")" +
                identity.pubkey_ed25519_base64 + R"(","pubkey_ml_dsa_65_base64":")" +
                identity.pubkey_ml_dsa_65_base64 +
                R"(","purpose":"federation-peering",)"
                R"("transport_hints":[{"destination":"ab12","kind":"reticulum"}],)"
                R"("valid_from":"2026-01-02T03:04:05Z"})");
  // In a self record the subject signs for itself, so the key id, the identity reference and the
  // scrub's key id coincide.
  EXPECT_EQ(record.key_id, "owner-key");
  EXPECT_EQ(record.identity_ref, "owner-key");
  EXPECT_EQ(record.scrub_key_id, "owner-key");
  EXPECT_EQ(record.algorithm, "hybrid");
  EXPECT_EQ(record.pubkey_ml_dsa_65_base64, identity.pubkey_ml_dsa_65_base64);
  EXPECT_FALSE(record.valid_until.has_value());
  // Both times come from valid_from and not from the clock, so a later rebuild with the same
  // inputs carries the same times.
  EXPECT_EQ(record.scrub_timestamp, base::parse_rfc3339(kFrom));
  EXPECT_EQ(record.pqc_completed_at, base::parse_rfc3339(kFrom));
  // The stored hash is the lowercase or uppercase form that hex_encode yields for SHA-256 over the
  // canonical envelope; append_scrub recomputes it before co-signing.
  EXPECT_EQ(
      record.original_content_hash,
      base::hex_encode(crypto::sha256(bytes_of(jcs_canonicalize(record.registration_envelope)))));
  expect_scrub_verifies(record, all_scrubs(record).front(), signer_);

  // The record's JSON form: the system's key record without the members this builder never sets.
  const base::json::Value json = base::json::parse(codecs::write_key_record(record));
  for (const char* absent :
       {"valid_until", "attestation_evidence", "consent_role", "additional_scrubs"}) {
    EXPECT_EQ(json.find(absent), nullptr) << absent;
  }
  EXPECT_EQ(json.find("persist_row_hash")->as_string(), "");
  // The roles member is written as an empty array, unlike the optional members above, which are
  // absent.
  EXPECT_TRUE(json.find("roles")->as_array().empty());

  // Same inputs, same hash.
  EXPECT_EQ(build_federation_self_record(signer_, "user", kFrom, std::nullopt, hints)
                .original_content_hash,
            record.original_content_hash);
}

TEST_F(SelfRecord, ValidityWindow) {
  // The end "2027-01-01T00:00:00.5+00:00" is rewritten with three fraction digits and Z, while the
  // start keeps its +01:00 offset in the signed envelope.
  const records::KeyRecord expiring = build_federation_self_record(
      signer_, "node", "2026-01-02T03:04:05+01:00", "2027-01-01T00:00:00.5+00:00", {});
  EXPECT_EQ(expiring.registration_envelope.find("valid_until")->as_string(),
            "2027-01-01T00:00:00.500Z")
      << "normalized";
  EXPECT_EQ(expiring.registration_envelope.find("valid_from")->as_string(),
            "2026-01-02T03:04:05+01:00")
      << "as given";
  ASSERT_TRUE(expiring.valid_until.has_value());

  // One refused window: the two bounds as passed in, where no value means no end, and the complete
  // message expected.
  struct Case {
    std::string from;
    std::optional<std::string> until;
    std::string text;
  };
  // The rows cover an unreadable start, an unreadable end, an end equal to the start and an end
  // one day and some hours before it. The equal case shows that the end must be strictly later.
  const Case cases[] = {
      {"yesterday", std::nullopt,
       "Integrity check error: valid_from must be an RFC-3339 instant, got \"yesterday\""},
      {std::string(kFrom), "soon",
       "Integrity check error: valid_until must be an RFC-3339 instant, got \"soon\""},
      {std::string(kFrom), std::string(kFrom),
       "Integrity check error: valid_until (2026-01-02T03:04:05Z) must be after valid_from "
       "(2026-01-02T03:04:05Z) \u2014 a window that closes before it opens is not an expiry"},
      {std::string(kFrom), "2026-01-01T00:00:00Z",
       "Integrity check error: valid_until (2026-01-01T00:00:00Z) must be after valid_from "
       "(2026-01-02T03:04:05Z) \u2014 a window that closes before it opens is not an expiry"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        integrity_text([&] { build_federation_self_record(signer_, "user", c.from, c.until, {}); }),
        c.text);
  }
}

TEST_F(SelfRecord, RecordForGivenKeysAndCoSigning) {
  const SignerIdentity subject = anchor_.public_identity();
  // The signer and the subject differ here: signer_ makes the scrub, while the record carries the
  // public keys of anchor_ under a third id. Only public keys of the subject are passed in.
  const records::KeyRecord record = build_key_record_for_keys(
      signer_, "holder-key", subject.pubkey_ed25519_base64, subject.pubkey_ml_dsa_65_base64,
      "accord_holder", {"holder", "steward"}, kFrom, std::nullopt, {});
  // The identity reference follows the subject's id, while the scrub's key id follows the signer.
  EXPECT_EQ(record.identity_ref, "holder-key");
  EXPECT_EQ(record.scrub_key_id, "owner-key");
  EXPECT_TRUE(record.roles.empty()) << "roles live in the envelope only";
  EXPECT_EQ(base::json::write_compact(*record.registration_envelope.find("roles")),
            R"(["holder","steward"])");

  // Co-signing by a further anchor, then refusals for an anchor that already scrubbed.
  const records::KeyRecord cosigned = append_scrub(record, anchor_);
  // The record's own scrub comes first and the appended one after it, so index 1 here is
  // additional_scrubs[0] in the record.
  const std::vector<Scrub> scrubs = all_scrubs(cosigned);
  ASSERT_EQ(scrubs.size(), 2u);
  EXPECT_EQ(scrubs[0].scrub_key_id, "owner-key");
  EXPECT_EQ(scrubs[1].scrub_key_id, "anchor-key");
  expect_scrub_verifies(cosigned, scrubs[1], anchor_);
  EXPECT_FALSE(cosigned.additional_scrubs[0].cosigned_at.has_value());
  // The two anchors cover both places where an earlier scrub can sit: the record's own scrub
  // fields and the list of additional scrubs.
  for (const FederationSigner* again : {static_cast<const FederationSigner*>(&signer_),
                                        static_cast<const FederationSigner*>(&anchor_)}) {
    EXPECT_EQ(integrity_text([&] { append_scrub(cosigned, *again); }),
              "Integrity check error: append_scrub: anchor " + std::string(again->key_id()) +
                  " has already scrubbed this record");
  }

  // An envelope altered after signing.
  records::KeyRecord tampered = record;
  // Changes identity_type from "accord_holder" to "user" and leaves original_content_hash alone,
  // so the two no longer agree.
  tampered.registration_envelope.as_object().set("identity_type", "user");
  const std::string recomputed =
      base::hex_encode(crypto::sha256(bytes_of(jcs_canonicalize(tampered.registration_envelope))));
  // Starts from the record that anchor_ has not scrubbed, so the refusal for a repeated anchor
  // cannot be the one that fires.
  EXPECT_EQ(integrity_text([&] { append_scrub(tampered, anchor_); }),
            "Integrity check error: append_scrub: recomputed envelope hash " + recomputed +
                " != original_content_hash " + record.original_content_hash +
                " \u2014 refusing to scrub a tampered partial");
}

TEST_F(SelfRecord, PublicKeyViews) {
  records::KeyRecord record =
      build_federation_self_record(signer_, "user", kFrom, std::nullopt, {});
  // The view writes a missing valid_until as null, where the record's own JSON leaves the member
  // out.
  EXPECT_EQ(base::json::write_compact(public_key_view_with_expiry(record)),
            R"({"key_id":"owner-key","identity_type":"user","pubkey_ed25519_base64":")" +
                record.pubkey_ed25519_base64 + R"(","pubkey_ml_dsa_65_base64":")" +
                *record.pubkey_ml_dsa_65_base64 + R"(","valid_until":null})");
  // Dropping the optional key keeps its member in the view with a null value, so readers can still
  // look it up.
  record.pubkey_ml_dsa_65_base64.reset();
  EXPECT_TRUE(public_key_view(record).find("pubkey_ml_dsa_65_base64")->is_null());
  // Works from the inside out: {"a":1} gains "b" at the end, then "a" is replaced in place, giving
  // {"a":"x","b":true}.
  EXPECT_EQ(base::json::write_compact(base::json::Value(
                with_text_field(with_field(base::json::Object{{"a", 1}}, "b", true), "a", "x"))),
            R"({"a":"x","b":true})");
}

// Points FENRA_HOME at a directory of the test's own. The variable belongs to the whole process,
// so these tests must not run in parallel threads.
class Outbox : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("verify_outbox_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The directory is removed and not created again, so the first write has to create the whole
    // path below it.
    std::filesystem::remove_all(root_);
    ::setenv("FENRA_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("FENRA_HOME");
    std::filesystem::remove_all(root_);
  }
  // Binary mode keeps the bytes as stored, so line ends and a missing final newline can be
  // compared exactly. A file that cannot be opened reads as an empty string.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path root_;
};

TEST_F(Outbox, WritesOneIndentedFilePerKindAndKeyId) {
  SignedMrgObject object = new_key_record_object(
      "a/b: c", "2026-01-02T03:04:05Z", base::json::parse(R"({"z":1,"a":{"y":[],"b":{}}})"));
  const std::filesystem::path path = write_mrg_outbox(object, "a/b: c");
  // The slash, the colon and the space each become an underscore, turning "a/b: c" into "a_b__c".
  // Replacing the slash keeps the file directly in the kind's directory.
  EXPECT_EQ(path, root_ / "mrg" / "outbox" / "federation_key_record" / "a_b__c.json");
  // The wrapper's members keep a fixed order, while the body's keys are sorted at each level: z, a
  // goes in and a, z comes out. Empty containers stay on one line, and unsigned objects have no
  // signatures member.
  EXPECT_EQ(read(path),
            "{\n"
            "  \"schema\": \"fenra.mrg.signed-object.v1\",\n"
            "  \"kind\": \"federation_key_record\",\n"
            "  \"key_id\": \"a/b: c\",\n"
            "  \"created_at\": \"2026-01-02T03:04:05Z\",\n"
            "  \"body\": {\n"
            "    \"a\": {\n"
            "      \"b\": {},\n"
            "      \"y\": []\n"
            "    },\n"
            "    \"z\": 1\n"
            "  }\n"
            "}");

  // Written again with signatures: one file, the second object, `signatures` last and in order.
  object.signatures = records::MrgSignatures{"E", "M"};
  EXPECT_EQ(write_mrg_outbox(object, "a/b: c"), path);
  const std::string second = read(path);
  EXPECT_TRUE(second.ends_with(
      "  \"signatures\": {\n    \"ed25519\": \"E\",\n    \"ml_dsa_65\": \"M\"\n  }\n}"))
      << second;
  EXPECT_EQ(read_signed_mrg_object(base::json::parse(second)), object);
  // Counting the directory's entries also catches a temporary file left behind by the write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(Outbox, NamesAndBaseDirectory) {
  // Replacement works per code point, not per byte: the two-byte é and the four-byte emoji give
  // one underscore each. Dots are kept.
  EXPECT_EQ(mrg_safe_name("k\u00e9y..\\x*\U0001F600"), "k_y.._x__");
  ::setenv("FENRA_HOME", "", 1);
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // Under HOME the path gains a "fenra" level, whereas under FENRA_HOME "mrg" follows directly.
  EXPECT_EQ(mrg_outbox_root(), std::filesystem::path(home) / "fenra" / "mrg" / "outbox");

  // A file where the kind's directory should be: the io error, nothing else.
  ::setenv("FENRA_HOME", root_.c_str(), 1);
  std::filesystem::create_directories(root_ / "mrg");
  // A regular file now occupies the outbox path, so no directory can be made beneath it. The
  // temporary stream closes at the end of this statement, before the write is tried.
  std::ofstream(root_ / "mrg" / "outbox") << "x";
  const std::string text =
      integrity_text([&] { write_mrg_outbox(new_key_record_object("k", "t", nullptr), "k"); });
  EXPECT_TRUE(text.starts_with("Integrity check error: MRG outbox io: ")) << text;
}

TEST(SignedMrgObjectRead, RequiresTheHeaderButNotTheSignatures) {
  const auto object = read_signed_mrg_object(base::json::parse(
      R"({"schema":"fenra.mrg.signed-object.v1","kind":"k","key_id":"i","created_at":"t","body":null})"));
  EXPECT_FALSE(object.signatures.has_value());
  EXPECT_TRUE(object.body.is_null());
  // The member left out is created_at. Above, a body of null was accepted, so a member has to be
  // present but may hold null.
  EXPECT_THROW(read_signed_mrg_object(base::json::parse(
                   R"({"schema":"fenra.mrg.signed-object.v1","kind":"k","key_id":"i","body":{}})")),
               codecs::ValueReadError);
}

}  // namespace
}  // namespace fenra::verify
