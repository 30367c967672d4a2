// The blob-row writes on a real store: the storage floor, store_blob_local's single row,
// put_blob's row and holds_bytes claim in one transaction, and delete_blob of a nested DAG.
// Rows are read back through the blob reads; the claim and the bindings, whose readers belong
// to other areas, are read with SQL.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/sqlite/tests/blob_storage_test_store.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/federation/admission_gate.hpp"
#include "fenra/records/federation_error.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::sqlite {
namespace {

using blob_test::bytes_of;
using blob_test::refusal_of;
using blob_test::sha_of;

// A small cap keeps the boundary bodies short: 64 bytes must be accepted and 65 refused.
constexpr std::uint64_t kCap = 64;

SqliteBlobStorage::Options capped() {
  SqliteBlobStorage::Options options;
  options.inline_cap = kCap;
  return options;
}

std::string hex_sha256(std::string_view text) { return base::hex_encode(sha_of(bytes_of(text))); }

// Gives each test a new store with the small inline cap, plus a builder for claims that put_blob
// accepts. Tests that need a bad claim start from a good one and spoil one field.
class SqliteBlobRowsTest : public ::testing::Test {
 protected:
  // Only holder-a is seeded. Claims use it as attester by default, and a test that wants the
  // foreign key to fail names another key.
  SqliteBlobRowsTest() : store_(std::nullopt, capped()) {
    key_test::seed(store_.backend(), key_test::key_record("holder-a"));
  }

  SqliteBlobStorage& blobs() { return store_.storage(); }
  std::int64_t blob_rows() { return store_.count("SELECT COUNT(*) FROM federation_blobs"); }
  std::int64_t claims() { return store_.count("SELECT COUNT(*) FROM federation_attestations"); }

  // A claim whose original_content_hash covers the envelope the store rebuilds: the RFC 8785
  // text of the stamped envelope (signed asserted_at, the row mirror), written out by hand.
  federation::HoldsBytesClaim claim_for(const federation::BlobHash& sha, std::uint64_t size, std::string id = "att-1",
                            std::string attester = "holder-a") {
    // Members are sorted by name at both levels and there are no spaces, since one differing byte
    // changes the hash. The time carries milliseconds although it is parsed below without a
    // fraction. The scope inside the row mirror is federation even for calls that pass community
    // as the blob's scope, so the two scopes are separate values.
    const std::string canonical =
        "{\"asserted_at\":\"2026-01-02T03:04:05.000Z\",\"evidence_refs\":[\"" +
        base::hex_encode(sha) + "\"],\"kind\":\"holds_bytes\",\"row\":{\"attestation_id\":\"" + id +
        "\",\"attestation_type\":\"holds_bytes:sha256:" + base::hex_encode(sha).substr(0, 8) +
        "\",\"attested_key_id\":\"" + attester + "\",\"attesting_key_id\":\"" + attester +
        "\",\"cohort_scope\":\"federation\",\"subject_key_ids\":[]},\"size\":" +
        std::to_string(size) + "}";
    federation::HoldsBytesClaim claim;
    // The moves come after the canonical text is built, which reads both strings. Moving earlier
    // would put moved-from values into the hashed envelope.
    claim.attesting_key_id = std::move(attester);
    claim.attestation_id = std::move(id);
    claim.original_content_hash = hex_sha256(canonical);
    claim.scrub_signature_classical = "sig";
    claim.scrub_key_id = "holder-a";
    claim.size = size;
    claim.scrub_timestamp = base::parse_rfc3339("2026-01-02T03:04:05Z");
    claim.asserted_at = base::parse_rfc3339("2026-01-02T03:04:05Z");
    return claim;
  }

  blob_test::Store store_;
};

// Walks pairs of scope and tier through store_blob_local. An allowed pair adds one row; a
// forbidden one is refused with InvalidArgument and leaves the count as it was.
TEST_F(SqliteBlobRowsTest, StorageFloorDecidesBeforeAnythingIsWritten) {
  using Tier = federation::CryptoTier;
  struct Case {
    std::string scope;
    Tier tier;
    bool allowed;
  };
  // The same scope appears with different answers, so neither word decides alone: family takes
  // CommunityDek but not Plaintext, community takes Plaintext but not InvisibleEncrypted. The
  // unknown word galaxy is refused here at CommunityDek.
  const std::vector<Case> cases = {
      {"self", Tier::InvisibleEncrypted, true},  {"family", Tier::CommunityDek, true},
      {"family", Tier::Plaintext, false},        {"community", Tier::InvisibleEncrypted, false},
      {"community", Tier::Plaintext, true},      {"affiliations", Tier::CommunityDek, true},
      {"federation", Tier::CommunityDek, false}, {"species", Tier::Plaintext, true},
      {"galaxy", Tier::CommunityDek, false},
  };
  for (const Case& c : cases) {
    // Scope and tier number both go into the body, so each case has its own address. With shared
    // bytes, a later allowed case would hit an existing row and the count would not rise.
    const federation::BlobBytes bytes = bytes_of("body " + c.scope + std::to_string(static_cast<int>(c.tier)));
    const std::int64_t before = blob_rows();
    if (c.allowed) {
      blobs().store_blob_local(sha_of(bytes), federation::blob_body::Inline{bytes}, std::nullopt, c.scope,
                               c.tier, std::nullopt);
      EXPECT_EQ(blob_rows(), before + 1) << c.scope;
      continue;
    }
    const federation::BlobError error = refusal_of([&] {
      blobs().store_blob_local(sha_of(bytes), federation::blob_body::Inline{bytes}, std::nullopt, c.scope,
                               c.tier, std::nullopt);
    });
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::InvalidArgument);
    // The scope as the caller passed it, then the tier's display name.
    const std::string text = error.what();
    // Searching backwards from position 0 can only match at the start, so this tests a prefix. The
    // same idiom is used for the other messages below.
    EXPECT_EQ(text.rfind("invalid argument: storage floor: a ", 0), 0u) << text;
    EXPECT_NE(text.find(c.scope), std::string::npos) << text;
    const std::string tail = " row cannot be recorded at tier " +
                             std::string(federation::crypto_tier_name(c.tier)) +
                             " (BLOB_ENCRYPTION_AT_REST.md \u00a711.1)";
    EXPECT_TRUE(text.ends_with(tail)) << text;
    EXPECT_EQ(blob_rows(), before) << c.scope;
  }
}

// One good write comes first, then four refusals that must each leave the table alone, and at last
// a repeat of the first address with different metadata.
TEST_F(SqliteBlobRowsTest, StoreBlobLocalRefusesBadBodiesAndKeepsTheFirstWrite) {
  // Parentheses matter here: they ask for kCap bytes of 'a', while braces would make a two-element
  // list.
  const federation::BlobBytes at_cap(kCap, 'a');
  const federation::BlobBytes over_cap(kCap + 1, 'a');
  blobs().store_blob_local(sha_of(at_cap), federation::blob_body::Inline{at_cap}, "text/plain", "federation",
                           federation::CryptoTier::Plaintext, "author-1");

  // One byte over the limit. Together with the accepted write above this fixes the cap as
  // inclusive: 64 passes, 65 does not.
  const federation::BlobError too_large = refusal_of([&] {
    blobs().store_blob_local(sha_of(over_cap), federation::blob_body::Inline{over_cap}, std::nullopt,
                             "federation", federation::CryptoTier::Plaintext, std::nullopt);
  });
  EXPECT_EQ(too_large.kind(), federation::BlobError::Kind::InlineSizeExceeded);
  EXPECT_STREQ(too_large.what(),
               "inline blob size 65 exceeds deployment cap 64 bytes; use BlobBody::External for "
               "larger payloads");

  // The address is the hash of "other" while the body is "x", so the store must compute the hash
  // itself rather than take the caller's word.
  const federation::BlobError mismatch = refusal_of([&] {
    blobs().store_blob_local(sha_of(bytes_of("other")), federation::blob_body::Inline{bytes_of("x")},
                             std::nullopt, "federation", federation::CryptoTier::Plaintext, std::nullopt);
  });
  EXPECT_EQ(mismatch.kind(), federation::BlobError::Kind::HashMismatch);

  // The address is already stored, yet the call is refused: the kind of body is checked and not
  // passed over as a repeat write.
  const federation::BlobError dag = refusal_of([&] {
    blobs().store_blob_local(sha_of(at_cap), federation::blob_body::ChunkDag{}, std::nullopt, "federation",
                             federation::CryptoTier::Plaintext, std::nullopt);
  });
  EXPECT_STREQ(dag.what(),
               "invalid argument: store_blob_local does not accept a ChunkDag body \u2014 use "
               "put_blob_chunks");

  // 1 << 63 is 9223372036854775808, one more than the largest signed 64-bit integer that the
  // column can hold. The shift must be done on std::uint64_t, since a plain int is too narrow for
  // it.
  const federation::BlobError huge = refusal_of([&] {
    blobs().store_blob_local(sha_of(bytes_of("ext")),
                             federation::blob_body::External{"s3://b/k", std::uint64_t{1} << 63, {}},
                             std::nullopt, "federation", federation::CryptoTier::Plaintext, std::nullopt);
  });
  EXPECT_STREQ(huge.what(),
               "invalid argument: size_bytes exceeds i64 \u2014 federation_blobs.size_bytes is "
               "INTEGER");
  EXPECT_EQ(blob_rows(), 1);

  // A second write of the address changes neither body, scope, tier nor author.
  blobs().store_blob_local(sha_of(at_cap), federation::blob_body::Inline{at_cap}, std::nullopt, "community",
                           federation::CryptoTier::CommunityDek, "author-2");
  // The repeat used a pair the floor allows, so it returned without an error. Its new values were
  // dropped: the head still shows the plaintext tier, the federation scope and 64 bytes.
  EXPECT_EQ(blobs().blob_head(sha_of(at_cap)),
            (federation::BlobHead{"inline", federation::CryptoTier::Plaintext, "federation", kCap}));
  EXPECT_EQ(blobs().blob_provenance(sha_of(at_cap))->author_key_id, "author-1");
}

TEST_F(SqliteBlobRowsTest, ExternalReferencesTakeTheirStorageKindFromTheUri) {
  struct Case {
    std::string uri;
    std::string kind;
  };
  for (const Case& c : {Case{"s3:/", "external_url"}, Case{"s3://bucket/key", "s3"},
                        Case{"https://example.org/x", "external_url"}}) {
    // The hash of the URI text serves merely as a distinct address. The bytes behind a reference
    // are not at hand, so the store accepts it without comparing.
    const federation::BlobHash sha = sha_of(bytes_of(c.uri));
    blobs().store_blob_local(sha, federation::blob_body::External{c.uri, 1234, "video/mp4"}, std::nullopt,
                             "federation", federation::CryptoTier::Plaintext, std::nullopt);
    EXPECT_EQ(blobs().blob_head(sha)->storage_kind, c.kind) << c.uri;
    const auto body = blobs().get_blob(sha);
    // An assertion that ends the test, because the next check dereferences body.
    ASSERT_TRUE(body);
    // The reference's own media type is not stored.
    EXPECT_EQ(std::get<federation::blob_body::External>(*body), (federation::blob_body::External{c.uri, 1234, {}}));
  }
}

// Complements the galaxy case of the floor test: at Plaintext the floor lets the unknown word
// through, and the column's CHECK constraint stops it.
TEST_F(SqliteBlobRowsTest, UnknownScopeWordPassesTheFloorAndFailsAtTheColumn) {
  const federation::BlobBytes bytes = bytes_of("x");
  const federation::BlobError error = refusal_of([&] {
    blobs().store_blob_local(sha_of(bytes), federation::blob_body::Inline{bytes}, std::nullopt, "galaxy",
                             federation::CryptoTier::Plaintext, std::nullopt);
  });
  // Backend rather than InvalidArgument shows that the refusal came from the database and not from
  // the floor.
  EXPECT_EQ(error.kind(), federation::BlobError::Kind::Backend);
  // Only the beginning is compared, as the rest of the text is SQLite's own wording.
  EXPECT_EQ(std::string(error.what()).rfind("backend: store_blob_local: CHECK constraint", 0), 0u)
      << error.what();
  EXPECT_EQ(blob_rows(), 0);
}

// Checks the row and the claim that one put_blob call writes, then repeats the call with another
// claim id and other metadata to see which of the two changes.
TEST_F(SqliteBlobRowsTest, PlaintextPutBlobStoresRowAndRebuiltClaimTogether) {
  const federation::BlobBytes bytes = bytes_of("hello");
  const federation::BlobHash sha = sha_of(bytes);
  blobs().put_blob(sha, federation::blob_body::Inline{bytes}, "text/plain", "federation", federation::CryptoTier::Plaintext,
                   std::nullopt, claim_for(sha, 5));
  EXPECT_EQ(std::get<federation::blob_body::Inline>(*blobs().get_blob(sha)).bytes, bytes);
  // The call passes no author, so the claim's attester is recorded as author.
  EXPECT_EQ(blobs().blob_provenance(sha)->author_key_id, "holder-a");
  // The stored envelope begins with kind, unlike the sorted text in claim_for. The declared hash
  // still matches because it covers the canonical form. The attestation type ends in the first
  // eight hex digits of the blob's hash.
  EXPECT_EQ(store_.text("SELECT attestation_type || ' ' || attested_key_id || ' ' || "
                        "attestation_envelope || ' ' || cohort_scope FROM federation_attestations"),
            "holds_bytes:sha256:" + base::hex_encode(sha).substr(0, 8) +
                " holder-a {\"kind\":\"holds_bytes\",\"evidence_refs\":[\"" +
                base::hex_encode(sha) +
                "\"],\"size\":5,\"asserted_at\":\"2026-01-02T03:04:05.000Z\",\"row\":{"
                "\"attestation_id\":\"att-1\",\"attestation_type\":\"holds_bytes:sha256:" +
                base::hex_encode(sha).substr(0, 8) +
                "\",\"attested_key_id\":\"holder-a\",\"attesting_key_id\":\"holder-a\","
                "\"cohort_scope\":\"federation\",\"subject_key_ids\":[]}} federation");

  // A second claim on the same bytes is recorded; the row stays as first written.
  blobs().put_blob(sha, federation::blob_body::Inline{bytes}, std::nullopt, "community", federation::CryptoTier::Plaintext,
                   "someone", claim_for(sha, 5, "att-2"));
  // The new id att-2 is what lets the second claim in; repeating att-1 would be a collision.
  EXPECT_EQ(claims(), 2);
  // The second call asked for community and the author "someone". Neither reached the row, which
  // keeps the values of its first write.
  EXPECT_EQ(blobs().blob_head(sha)->cohort_scope, "federation");
  EXPECT_EQ(blobs().blob_provenance(sha)->author_key_id, "holder-a");
}

// Each claim is spoiled in one way, and the expected message tells which check caught it. The
// counts at the end cover all four attempts together.
TEST_F(SqliteBlobRowsTest, PutBlobRefusalsBeforeSqlWriteNothing) {
  const federation::BlobBytes bytes = bytes_of("hello");
  const federation::BlobHash sha = sha_of(bytes);
  // claim_for hashes an envelope that also says 4, so this claim agrees with itself. What trips is
  // the comparison with the five stored bytes, not the envelope hash.
  federation::HoldsBytesClaim short_claim = claim_for(sha, 4);
  federation::HoldsBytesClaim bad_hex = claim_for(sha, 5);
  // Three digits cannot form whole bytes, so decoding fails before there is a hash to compare.
  bad_hex.original_content_hash = "abc";
  federation::HoldsBytesClaim other_envelope = claim_for(sha, 5);
  // Well-formed hex of the right length, but for a different text, so the claim gets as far as the
  // envelope comparison.
  other_envelope.original_content_hash = hex_sha256("{}");
  federation::HoldsBytesClaim no_attester = claim_for(sha, 5);
  // Clearing the field after hashing also breaks the envelope hash. The message about the empty
  // attester shows that this check comes first.
  no_attester.attesting_key_id.clear();

  struct Case {
    // Points at the locals above, which outlive the table, so no claim is copied.
    const federation::HoldsBytesClaim* claim;
    std::string text;
  };
  const std::vector<Case> cases = {
      {&no_attester, "invalid argument: attesting_key_id is empty"},
      {&bad_hex, "invalid argument: original_content_hash hex decode: Odd number of digits"},
      {&short_claim,
       "invalid argument: holds_bytes claim declares size 4 but the stored bytes are 5 (VR "
       "5.3.2.5 / AV-89: a holder announces exactly what it holds)"},
      {&other_envelope,
       "invalid argument: holder attestation att-1: the declared "
       "original_content_hash " +
           hex_sha256("{}") +
           " does not cover the envelope persist stores \u2014 these bytes "
           "canonicalize to " +
           claim_for(sha, 5).original_content_hash + ". `put_blob` REBUILDS"},
  };
  for (const Case& c : cases) {
    const federation::BlobError error = refusal_of([&] {
      blobs().put_blob(sha, federation::blob_body::Inline{bytes}, std::nullopt, "federation",
                       federation::CryptoTier::Plaintext, std::nullopt, *c.claim);
    });
    EXPECT_EQ(error.kind(), federation::BlobError::Kind::InvalidArgument);
    EXPECT_EQ(std::string(error.what()).rfind(c.text, 0), 0u) << error.what();
  }
  EXPECT_EQ(blob_rows(), 0);
  EXPECT_EQ(claims(), 0);
}

// Takes one sealed blob through three states: absent, present with an evicted binding, and present
// with a live binding. Only the last may be announced.
TEST_F(SqliteBlobRowsTest, SealedTierClaimNeedsTheBytesAndForCommunityALiveBinding) {
  const federation::BlobBytes sealed = blob_test::seal("secret");
  const federation::BlobHash sha = sha_of(sealed);
  // The scope, author and bytes stay fixed, so the attempts below differ only in what the store
  // holds at that moment.
  const auto announce = [&](federation::CryptoTier tier, std::string id) {
    blobs().put_blob(sha, federation::blob_body::Inline{sealed}, std::nullopt, "community", tier, "author-x",
                     claim_for(sha, sealed.size(), std::move(id)));
  };
  const federation::BlobError absent = refusal_of([&] { announce(federation::CryptoTier::CommunityDek, "att-1"); });
  EXPECT_EQ(absent.kind(), federation::BlobError::Kind::NotHeld);
  EXPECT_EQ(std::string(absent.what()),
            "blob " + base::hex_encode(sha) + " is not held by this substrate");

  // Stored by the sealing path, bound only by an evicted binding: still not held.
  blobs().store_blob_local(sha, federation::blob_body::Inline{sealed}, std::nullopt, "community",
                           federation::CryptoTier::CommunityDek, std::nullopt);
  // Adds the binding by direct SQL with evicted_at already set. The row exists from the step
  // before, so the next refusal must come from the binding.
  store_.backend().run_writer_task([&](Connection& db) {
    Statement s = db.prepare_uncached(
        "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
        "minter_key_id, epoch, evicted_at) VALUES (?1, 'c1', 'me', 1, "
        "'2025-01-01T00:00:00+00:00')");
    s.bind_blob(1, sha);
    s.run();
  });
  // The id att-1 is used again after a refusal. That works only because the refused attempts
  // recorded no claim.
  EXPECT_EQ(refusal_of([&] { announce(federation::CryptoTier::CommunityDek, "att-1"); }).kind(),
            federation::BlobError::Kind::NotHeld);
  EXPECT_EQ(claims(), 0);

  // There is no WHERE clause, but the table holds just the one binding inserted above.
  store_.exec("UPDATE federation_community_blob_epoch SET evicted_at = NULL");
  announce(federation::CryptoTier::CommunityDek, "att-1");
  EXPECT_EQ(claims(), 1);
  // The sealed bytes were not rewritten: one row, as the sealing path stored it.
  EXPECT_EQ(blob_rows(), 1);
}

// Lets the claim insert fail in two ways, by a taken id and by an unknown key, and checks after
// both that the blob row written in the same transaction is gone as well.
TEST_F(SqliteBlobRowsTest, FailingClaimRollsBackTheBlobRowItCameWith) {
  const federation::BlobBytes first = bytes_of("first");
  const federation::BlobBytes second = bytes_of("second");
  blobs().put_blob(sha_of(first), federation::blob_body::Inline{first}, std::nullopt, "federation",
                   federation::CryptoTier::Plaintext, std::nullopt, claim_for(sha_of(first), 5, "att-1"));

  // The blob insert succeeds inside the transaction, then the claim insert fails.
  const federation::BlobError collision = refusal_of([&] {
    // The claim is right for these bytes, with size 6 for "second" and a matching envelope hash,
    // so it passes the early checks. Only the id att-1, taken by the first blob, makes the insert
    // fail.
    blobs().put_blob(sha_of(second), federation::blob_body::Inline{second}, std::nullopt, "federation",
                     federation::CryptoTier::Plaintext, std::nullopt, claim_for(sha_of(second), 6, "att-1"));
  });
  EXPECT_EQ(collision.kind(), federation::BlobError::Kind::AttestationEmissionFailed);
  EXPECT_EQ(std::string(collision.what())
                .rfind("attestation emission failed: attestation_id collision: ", 0),
            0u)
      << collision.what();

  // The unseeded key is part of the hashed envelope, so the hash still matches and the foreign key
  // is what fails. The fresh id att-2 keeps the collision of the previous attempt out of the way.
  const federation::BlobError unknown_key = refusal_of([&] {
    blobs().put_blob(sha_of(second), federation::blob_body::Inline{second}, std::nullopt, "federation",
                     federation::CryptoTier::Plaintext, std::nullopt,
                     claim_for(sha_of(second), 6, "att-2", "nobody"));
  });
  EXPECT_EQ(std::string(unknown_key.what())
                .rfind("attestation emission failed: FK violation on holds_bytes attestation: ", 0),
            0u)
      << unknown_key.what();

  // What remains is the first blob with its claim. Without the rollback, second would be held with
  // nothing announcing it.
  EXPECT_FALSE(blobs().has_blob(sha_of(second)));
  EXPECT_EQ(blob_rows(), 1);
  EXPECT_EQ(claims(), 1);
}

// Deleting the root must take its children, their bindings and the links along, while a blob
// outside the DAG keeps its row and its binding.
TEST_F(SqliteBlobRowsTest, DeleteBlobRemovesNestedDagAndEveryBinding) {
  const federation::BlobHash root = sha_of(bytes_of("root"));
  const federation::BlobHash child_a = sha_of(bytes_of("child-a"));
  const federation::BlobHash child_b = sha_of(bytes_of("child-b"));
  const federation::BlobHash unrelated = sha_of(bytes_of("unrelated"));
  // Deleting an address that is not stored returns false rather than throwing.
  EXPECT_FALSE(blobs().delete_blob(root));

  // All four blobs get the same binding of c1, me and epoch 1, so the object count at the end can
  // tell whether exactly the deleted ones were unbound. The body "m" does not hash to these
  // addresses; put_row takes the address as given.
  for (const federation::BlobHash& sha : {root, child_a, child_b, unrelated}) {
    store_.put_row(sha, "inline", bytes_of("m"), std::nullopt, 1, "community_dek", "community");
    store_.backend().run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
          "minter_key_id, epoch) VALUES (?1, 'c1', 'me', 1)");
      s.bind_blob(1, sha);
      s.run();
    });
  }
  store_.backend().run_writer_task([&](Connection& db) {
    // Numbers the links from 0, so child-a gets index 0 and child-b index 1.
    std::int64_t index = 0;
    for (const federation::BlobHash* child : {&child_a, &child_b}) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_manifest_children (root_sha256, child_index, child_sha256) "
          "VALUES (?1, ?2, ?3)");
      s.bind_blob(1, root).bind(2, index++).bind_blob(3, *child);
      s.run();
    }
  });

  EXPECT_TRUE(blobs().delete_blob(root));
  for (const federation::BlobHash& sha : {root, child_a, child_b}) {
    EXPECT_FALSE(blobs().has_blob(sha));
    EXPECT_EQ(blobs().community_dek_blob_epoch(sha), std::nullopt);
  }
  EXPECT_TRUE(blobs().has_blob(unrelated));
  // Four bindings existed for this epoch and three went with the DAG, which leaves the one of
  // unrelated.
  EXPECT_EQ(blobs().community_dek_epoch_object_count("c1", "me", 1), 1u);
  EXPECT_EQ(store_.count("SELECT COUNT(*) FROM federation_manifest_children"), 0);
}


// A scorer with fixed answers per key; counts its calls so a test can see it was never asked.
class FixedScorer final : public federation::TrustScoring {
 public:
  explicit FixedScorer(std::variant<double, federation::TrustScoringError> answer) : answer_(answer) {}
  // The key is ignored, so one scorer stands for a known, an unknown or a failing lookup,
  // depending on the answer it was given.
  std::variant<double, federation::TrustScoringError> score(std::string_view) const override {
    ++calls;
    return answer_;
  }
  mutable int calls = 0;

 private:
  std::variant<double, federation::TrustScoringError> answer_;
};

// Checks the decision first as a value, over a table of thresholds and answers, and then as the
// exception that trust_scoring_gate throws for a refusal.
TEST(TrustGate, DecidesByThresholdAndAsksOnlyWhenItMust) {
  using federation::trust_admission::Admitted;
  using federation::trust_admission::Failed;
  using federation::trust_admission::Refused;
  const federation::TrustScoringError unknown{federation::TrustScoringError::Kind::KeyNotFound, "k"};
  const federation::TrustScoringError broken{federation::TrustScoringError::Kind::Backend, "C"};
  struct Case {
    const char* name;
    double threshold;
    std::variant<double, federation::TrustScoringError> answer;
    federation::TrustAdmission expected;
    int calls;
  };
  // A threshold of zero or less admits without asking: the broken scorer would fail if it were
  // called, and the expected count is 0. The bound is inclusive, so 0.5 passes 0.5 and 0.4999 does
  // not. An unknown key counts as score 0.0 and is refused, while a backend error gives Failed.
  const Case cases[] = {
      {"admit-all threshold", 0.0, broken, Admitted{}, 0},
      {"negative threshold", -1.0, broken, Admitted{}, 0},
      {"score at the threshold", 0.5, 0.5, Admitted{}, 1},
      {"score under it", 0.5, 0.4999, Refused{"K", 0.4999, 0.5}, 1},
      {"unknown key scores zero", 0.5, unknown, Refused{"K", 0.0, 0.5}, 1},
      {"failing scorer", 0.5, broken, Failed{"trust_scoring: backend: C"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scorer per case starts its count at 0. The gate shares ownership, so the calls made
    // through it are visible here.
    auto scorer = std::make_shared<FixedScorer>(c.answer);
    const federation::AdmissionGate gate{scorer, c.threshold};
    EXPECT_EQ(federation::evaluate_trust_admission(gate, "K"), c.expected);
    EXPECT_EQ(scorer->calls, c.calls);
  }
  // Every ordered comparison with NaN is false. A gate that refused on score < threshold would let
  // NaN in, so admission has to depend on score >= threshold. Only the alternative is checked,
  // because a NaN inside Refused never compares equal to itself.
  const federation::AdmissionGate nan_gate{std::make_shared<FixedScorer>(std::nan("")), 0.1};
  EXPECT_TRUE(std::holds_alternative<Refused>(federation::evaluate_trust_admission(nan_gate, "K")));

  // The directory form carries the same decision as a federation error.
  const federation::AdmissionGate low{std::make_shared<FixedScorer>(0.25), 0.5};
  try {
    federation::trust_scoring_gate(&low, "K");
    // Reached only when nothing was thrown; without it the test would pass silently if the gate
    // admitted the key.
    ADD_FAILURE() << "admitted";
  } catch (const records::FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_trust_below_threshold");
    EXPECT_STREQ(error.what(), "trust score 0.25 for key_id=K is below threshold 0.5");
  }
  // A null gate means that no gate is installed, so the key passes.
  EXPECT_NO_THROW(federation::trust_scoring_gate(nullptr, "K"));
}

// Installs three gates in turn and tries the same put under each: a low score, a failing scorer
// and a score that meets the threshold.
TEST_F(SqliteBlobRowsTest, ATrustGateRefusesAnAttesterBeforeAnythingIsStored) {
  const federation::BlobBytes bytes = bytes_of("hello");
  const federation::BlobHash sha = sha_of(bytes);
  auto put = [&](std::string id) {
    blobs().put_blob(sha, federation::blob_body::Inline{bytes}, std::nullopt, "federation",
                     federation::CryptoTier::Plaintext, std::nullopt, claim_for(sha, 5, std::move(id)));
  };

  store_.backend().install_admission_gate(
      std::make_shared<federation::AdmissionGate>(federation::AdmissionGate{std::make_shared<FixedScorer>(0.0), 1.0}));
  const federation::BlobError low = refusal_of([&] { put("att-1"); });
  EXPECT_EQ(low.kind(), federation::BlobError::Kind::TrustBelowThreshold);
  EXPECT_EQ(low.kind_token(), "blob_trust_below_threshold");
  // Whole scores print without a decimal point, so 0.0 and 1.0 appear as 0 and 1.
  EXPECT_STREQ(low.what(), "trust score 0 for key_id=holder-a is below threshold 1");

  // Replaces the previous gate. A scorer that cannot answer must block the write, but as a backend
  // error, so the caller can tell it from a low score.
  store_.backend().install_admission_gate(std::make_shared<federation::AdmissionGate>(federation::AdmissionGate{
      std::make_shared<FixedScorer>(
          federation::TrustScoringError{federation::TrustScoringError::Kind::Backend, "scores offline"}),
      1.0}));
  const federation::BlobError failed = refusal_of([&] { put("att-1"); });
  EXPECT_EQ(failed.kind(), federation::BlobError::Kind::Backend);
  EXPECT_STREQ(failed.what(), "backend: trust_scoring: backend: scores offline");
  // Covers both refusals at once: neither the row nor the claim was written.
  EXPECT_EQ(blob_rows(), 0);
  EXPECT_EQ(claims(), 0);

  store_.backend().install_admission_gate(
      std::make_shared<federation::AdmissionGate>(federation::AdmissionGate{std::make_shared<FixedScorer>(1.0), 1.0}));
  // The id att-1 is still free because the refused attempts left nothing behind. The score 1.0
  // equals the threshold, which is enough.
  put("att-1");
  EXPECT_EQ(blob_rows(), 1);
  EXPECT_EQ(claims(), 1);
}

}  // namespace
}  // namespace fenra::store::sqlite
