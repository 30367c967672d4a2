// Key records on every backend: put through the admission checks and read back with the store's
// own row hash, idempotent re-puts, conflicts, and refusals that leave no row. The engine's
// capsule tests run these same cases through the directory capsule.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/codecs/row_hashes.hpp"
#include "fenra/records/storage_stable_envelope.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::FederationError;

// Key records are put through the directory and looked up again, to fix what a put stores, what it
// ignores and what it refuses. Accepted records must come back equal to what was sent, apart from
// the row hash, which the store computes, and the envelope, which is compared in its
// storage-stable form. After a conflict or a refusal the same lookup shows that the earlier row,
// or the absence of one, was left alone.
template <typename Store>
class DirectoryOnEveryBackend : public DirectoryOnBackends<Store> {};
TYPED_TEST_SUITE(DirectoryOnEveryBackend, AllBackends);

// ---- Key records -------------------------------------------------------------------------------

TYPED_TEST(DirectoryOnEveryBackend, PutKeyRecordsReadBackWithTheRecomputedHash) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*shape)(records::KeyRecord&);
  };
  const Case cases[] = {
      {"plain", [](records::KeyRecord&) {}},
      {"complete and bounded",
       [](records::KeyRecord& r) {
         r.pubkey_ml_dsa_65_base64 = "bWxkc2E=";
         r.scrub_signature_pqc = "cHFj";
         // The two instants end in single microseconds, so a backend that rounded to milliseconds
         // would not give back an equal record.
         r.pqc_completed_at = at("2026-01-03T00:00:00.000001Z");
         r.valid_until = at("2027-01-01T00:00:00.123456Z");
       }},
      {"consent role", [](records::KeyRecord& r) { r.consent_role = "peer"; }},
      {"co-signed",
       [](records::KeyRecord& r) {
         // One co-signature lacks the third value and the other has it, so a missing value must
         // come back as missing and not as empty text, with the two entries in the same order.
         r.additional_scrubs = {{"k-other", "c2ln", std::nullopt, std::nullopt},
                                {"k-third", "c2lnMg==", "cHE=", std::nullopt}};
       }},
      {"nested envelope",
       [](records::KeyRecord& r) {
         // This is the fifth case, so the record is k-4 while its envelope says "x", and the put
         // is still expected to succeed. The nested array, the number written 2.50 and the null
         // are forms that a JSON column could change on the way through.
         r.registration_envelope =
             base::json::parse(R"({"key_id":"x","nested":{"a":[1,2.50,"t"]},"z":null})");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case, k-0 to k-4, keeps a put from meeting the row of the case before.
    records::KeyRecord record = admissible("k-" + std::to_string(n++));
    c.shape(record);
    put(this->dir(), record);

    const std::optional<records::KeyRecord> stored = this->dir().lookup_public_key(record.key_id);
    ASSERT_TRUE(stored.has_value());
    // The store keeps its own hash, never the one that arrived; everything else as put.
    EXPECT_EQ(stored->persist_row_hash, codecs::key_record_row_hash(*stored));
    records::KeyRecord expected = record;
    // Applies the same step to the expected envelope, so that a difference in form alone does not
    // count as a mismatch.
    records::ensure_storage_stable_envelope(expected.registration_envelope);
    // The hash has been checked on its own above. Copying it over lets the whole-record comparison
    // cover the remaining fields.
    expected.persist_row_hash = stored->persist_row_hash;
    EXPECT_EQ(*stored, expected);
  }
  EXPECT_EQ(this->dir().lookup_public_key("k-unknown"), std::nullopt);
}

TYPED_TEST(DirectoryOnEveryBackend, ARePutIsIdempotentAndADifferentRecordIsAConflict) {
  const records::KeyRecord record = admissible("k-1");
  put(this->dir(), record);
  put(this->dir(), record);  // identical: success, nothing written
  EXPECT_EQ(this->dir().lookup_public_key("k-1")->identity_ref, "ref-1");

  records::KeyRecord changed = record;
  changed.identity_ref = "ref-2";
  // Same key id with one field changed, so the put is refused and does not act as an update. The
  // lookup at the end confirms that ref-1 is still stored.
  const FederationError error = refusal_of([&] { put(this->dir(), changed); });
  EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>("federation_conflict"));
  EXPECT_EQ(error.what(),
            refusal_text<TypeParam>("conflicts with existing row: key_id k-1 already exists with "
                                    "different content"));
  EXPECT_EQ(this->dir().lookup_public_key("k-1")->identity_ref, "ref-1");
}

TYPED_TEST(DirectoryOnEveryBackend, RefusedKeyRecordsLeaveNoRow) {
  struct Case {
    const char* name;
    void (*shape)(records::KeyRecord&);
    std::string kind;
    std::string text;
    // Set for the case whose hash "xyz" is not hex, which is expected to be refused just by stores
    // that hold the content hash as bytes. The other cases keep the default and run on every
    // backend.
    bool needs_hex_content_hash = false;
  };
  const Case cases[] = {
      {"content hash not hex", [](records::KeyRecord& r) { r.original_content_hash = "xyz"; },
       "federation_invalid_argument", "invalid argument: original_content_hash hex: ", true},
      {"unknown consent role", [](records::KeyRecord& r) { r.consent_role = "boss"; },
       "federation_invalid_argument",
       "invalid argument: consent_role 'boss' is not a recognized VR 3.4.7.2 token (expected one "
       "of: unregistered, temporary, partnered, anonymous, authorized_review, peer)"},
      {"short ed25519 key",
       [](records::KeyRecord& r) {
         // Valid base64 of 31 bytes, one short of an Ed25519 public key, so it is the length that
         // is refused and not the encoding.
         r.pubkey_ed25519_base64 = base::base64_encode(std::vector<std::uint8_t>(31, 1));
       },
       "federation_invalid_argument", "invalid argument: "},
      {"node and agent", [](records::KeyRecord& r) { r.identity_type = "node,agent"; },
       "federation_node_identity_not_exclusive",
       "key \"k-bad\" identity_type \"node,agent\" fuses node with an actor role"},
  };
  for (const Case& c : cases) {
    if (c.needs_hex_content_hash && !TypeParam::kContentHashAsBytes) continue;
    SCOPED_TRACE(c.name);
    // The same id is used again on purpose: a row left behind by one case would be found by the
    // lookup that ends it.
    records::KeyRecord record = admissible("k-bad");
    c.shape(record);
    const FederationError error = refusal_of([&] { put(this->dir(), record); });
    EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>(c.kind)) << error.what();
    EXPECT_THAT(error.what(), ::testing::StartsWith(refusal_text<TypeParam>(c.text)));
    EXPECT_EQ(this->dir().lookup_public_key("k-bad"), std::nullopt);
  }
}

}  // namespace
}  // namespace fenra::store::test
