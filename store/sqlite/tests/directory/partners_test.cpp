// Partner records on SQLite as their callers see them: the admission of a steward-signed record,
// its refusals (nothing written), the revision floor of a licence, the re-offer of a held
// record, the two feeds and the signed wire index. Records are written through put_partner_record
// and read back through the directory's reads; the disk is read only where a test must show
// what a refusal left behind.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/partner_record.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "store/sqlite/tests/partner_test_rows.hpp"

namespace fenra::store::sqlite {
namespace {

namespace json = base::json;
using partner_test::partner_record;
using partner_test::sign_with;
using records::FederationError;
using records::SignedPartnerRecord;

// A page limit no test reaches, used to read a whole feed in one call.
constexpr std::uint32_t kAll = std::numeric_limits<std::uint32_t>::max();

// Gives each test a store that already holds five steward keys, and a directory over it. Tests
// change a record and re-sign it with chosen stewards, so the same five signers must serve both
// the seeded keys and the shares.
class PartnerRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = key_test::memory_store();
    directory_ = SqliteDirectory::create(backend_);
    for (const partner_test::Steward& s : stewards_) {
      key_test::seed(*backend_, partner_test::steward_key(s));
    }
  }

  // A record of three stewards' shares at threshold 3 of the roster of five.
  SignedPartnerRecord admissible(const std::string& id, const std::string& license,
                                 std::uint64_t revision) const {
    // Threshold 3 is the smallest strict majority of five: 2·3 = 6 exceeds 5, while 2·2 = 4 does
    // not.
    SignedPartnerRecord record = partner_record(id, license, revision, 3);
    // Exactly as many shares as the threshold asks for, so losing a single one breaks the quorum.
    sign_with(record, stewards_, {0, 2, 4});
    return record;
  }

  // Turns the outcome into text: an empty string means accepted, otherwise the error's kind token,
  // a colon and its message. Another type of exception is not caught and fails the test.
  std::string put_error(const SignedPartnerRecord& record) const {
    try {
      directory_->put_partner_record(record);
    } catch (const FederationError& e) {
      return std::string(e.kind_token()) + ": " + e.what();
    }
    return "";
  }

  // Counts the table itself, so a refused record is noticed even if the feeds would not show it.
  std::int64_t stored_rows() const {
    return backend_->run_writer_task([](Connection& db) {
      Statement s = db.prepare_uncached("SELECT COUNT(*) FROM federation_partner_records");
      s.step();
      return s.column_int64(0);
    });
  }

  // Created with the fixture and before SetUp, which registers their public keys. A test that
  // swaps the store keeps these same signers.
  std::vector<partner_test::Steward> stewards_ = partner_test::make_stewards(5);
  std::shared_ptr<SqliteBackend> backend_;
  std::shared_ptr<SqliteDirectory> directory_;
  // Captures log output for the fixture's lifetime; one test below reads it to learn which path a
  // put took.
  base::log::Capture log_;
};

TEST_F(PartnerRecordsTest, AdmitsAQuorumSignedRecordAndReadsItBack) {
  SignedPartnerRecord offered = admissible("pr-1", "lic-1", 1);
  // The sender's row hash is not kept: the expected record below carries the one computed from the
  // contents.
  offered.partner_record.persist_row_hash = "whatever the sender said";
  directory_->put_partner_record(offered);

  SignedPartnerRecord expected = offered;
  expected.partner_record.persist_row_hash =
      codecs::partner_record_row_hash(offered.partner_record);
  EXPECT_EQ(directory_->list_partner_records_for("lic-1"), std::vector{expected.partner_record});
  // No cursor means the feed starts at its beginning.
  const auto served = directory_->list_partner_records_since(std::nullopt, kAll);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].partner_record, expected.partner_record);
  // The signed feed serves the same row at the same position, with its quorum.
  const std::vector<records::ServedSignedPartnerRecord> signed_feed{
      {expected, served[0].admitted_at}};
  // Equality here covers the steward shares, the threshold and the feed position together.
  EXPECT_EQ(directory_->list_signed_partner_records_since(std::nullopt, kAll), signed_feed);
  EXPECT_TRUE(directory_->list_partner_records_for("lic-other").empty());

  // The same attestation_id offered again with other shares is not a byte-equal re-offer, so
  // it is admitted afresh and meets its own revision as the licence's floor; nothing changes.
  SignedPartnerRecord reshared = offered;
  // Three valid shares from other stewards still form a quorum, so the refusal that follows is due
  // to the revision alone.
  sign_with(reshared, stewards_, {1, 2, 3});
  EXPECT_EQ(put_error(reshared),
            "federation_partner_record_rollback: partner_record revision rollback for license_id "
            "\"lic-1\": submitted revision 1 does not exceed existing 1");
  EXPECT_EQ(directory_->list_signed_partner_records_since(std::nullopt, kAll), signed_feed);
}

// Runs every refusal against one store and requires that it is still empty at the end. Some cases
// change only the row or its wrapper, while others change the signed envelope and sign again, so
// that the fault under test is met and not a broken signature.
TEST_F(PartnerRecordsTest, RefusalsKeepTheirTextsAndWriteNothing) {
  const std::string authority =
      "federation_operational_authority: operational-data authority "
      "not established: ";
  // Quorum policy errors end with this same explanation, whichever way the threshold was wrong.
  const std::string policy_tail =
      ". A licence grant carries `capabilities_granted` and `max_autonomy_tier`, so it takes a "
      "STRICT MAJORITY of the steward roster (2M > N) — the same rule every other m-of-n door in "
      "this substrate applies, and the one this plane was missing (FenraPersist#659)";
  struct Case {
    const char* name;
    std::function<void(SignedPartnerRecord&)> change;
    std::string error;
  };
  // A change to the envelope makes the earlier shares invalid, so such a case signs again. The new
  // shares replace the old ones.
  const auto resign = [this](SignedPartnerRecord& r, std::initializer_list<int> who) {
    sign_with(r, stewards_, who);
  };
  const std::vector<Case> cases = {
      {"future dated",
       [](SignedPartnerRecord& r) {
         r.partner_record.asserted_at = base::Instant::now();
         // One hour ahead of the present. The expected text stops before the instant, which
         // differs on every run.
         r.partner_record.asserted_at.seconds += 3600;
       },
       "federation_clock_skew_violation: clock-skew violation: asserted_at "},
      {"billing identifier",
       [&](SignedPartnerRecord& r) {
         // The identifier sits in a field the record does not otherwise use, and is recognised by
         // its prefix "cus_". Re-signing keeps the quorum valid, so the content alone causes the
         // refusal.
         r.partner_record.signed_envelope.as_object().set("note", json::Value("cus_123"));
         resign(r, {0, 1, 2});
       },
       "federation_payment_processor_identifier: operational envelope carries a "
       "payment-processor identifier (matched prefix \"cus_\"); billing data MUST NOT federate"},
      {"unbound column", [](SignedPartnerRecord& r) { r.partner_record.status = "Active"; },
       "federation_operational_envelope_unbound: partner_record row \"pr-x\": typed column "
       "`status` is not bound to the signed envelope — column is \"Active\", the signed "
       "envelope says \"active\". The signature covers `signed_envelope` only, so an unbound "
       "column is authored by whoever wrote the row, not by whoever signed it "
       "(FenraPersist#644)"},
      {"wrapper threshold differs from the envelope's",
       [](SignedPartnerRecord& r) { r.threshold = 4; },
       "federation_operational_envelope_unbound: partner_record row \"pr-x\": typed column "
       "`threshold` is not bound"},
      {"unsorted set",
       [&](SignedPartnerRecord& r) {
         // "b" before "a" breaks the sorted order required of set-like arrays. The array is signed
         // in that order, so valid signatures do not excuse it.
         r.partner_record.signed_envelope.as_object().set(
             "capabilities_denied", json::Value(json::Array{json::Value("b"), json::Value("a")}));
         resign(r, {0, 1, 2});
       },
       "federation_set_semantics_unsorted: partner_record set-semantics array not sorted: "
       "Integrity check error: set-semantics array `capabilities_denied` is not "
       "lexicographically sorted (§0.9.2.1 rule 1) — multi-signer JCS bytes would diverge"},
      {"deadlock policy",
       [&](SignedPartnerRecord& r) {
         // Two stewards sign and the threshold of two is met, but 2·2 = 4 does not exceed 5, so
         // the policy is refused before the count of shares can matter.
         r = partner_record("pr-x", "lic-x", 1, 2);
         resign(r, {0, 1});
       },
       authority +
           "partner_record quorum policy 2/5 refused: deadlock quorum policy 2/5: not a "
           "strict majority (2·2 ≤ 5); rejected, no action" +
           policy_tail},
      {"threshold above the roster",
       [&](SignedPartnerRecord& r) {
         // Even with all five stewards signing, a threshold of six could never be met.
         r = partner_record("pr-x", "lic-x", 1, 6);
         resign(r, {0, 1, 2, 3, 4});
       },
       authority +
           "partner_record quorum policy 6/5 refused: threshold 6 exceeds the "
           "trusted-member-set size 5" +
           policy_tail},
      {"threshold zero", [](SignedPartnerRecord& r) { r = partner_record("pr-x", "lic-x", 1, 0); },
       authority + "partner_record quorum policy 0/5 refused: threshold of 0 is never accepted" +
           policy_tail},
      {"one steward signing twice",
       [&](SignedPartnerRecord& r) {
         // Three shares from two stewards: the quorum counts distinct signers, so this amounts to
         // 2 of the 3 needed.
         resign(r, {0, 0, 1});
       },
       authority + "partner_record quorum: Integrity check error: partner_record steward quorum "
                   "not met: insufficient distinct valid signatures: 2 < threshold 3"},
      {"a share over other bytes",
       [&](SignedPartnerRecord& r) {
         SignedPartnerRecord other = partner_record("pr-y", "lic-x", 1, 3);
         // Replaces the share of steward 2, the second signer of {0, 2, 4}, with that steward's
         // signature over another record's envelope. The key is genuine but the bytes differ,
         // which leaves two valid shares.
         r.steward_signatures[1] = stewards_[2].sign(other.partner_record.signed_envelope);
       },
       authority + "partner_record quorum: Integrity check error: partner_record steward quorum "
                   "not met: insufficient distinct valid signatures: 2 < threshold 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case begins with a record that would be admitted, so the one change made to it is what
    // gets refused.
    SignedPartnerRecord record = admissible("pr-x", "lic-x", 1);
    c.change(record);
    const std::string error = put_error(record);
    // Finding the text at position 0 makes this a prefix check. An accepted record gives an empty
    // string, which cannot contain the expected text and so fails too.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  EXPECT_EQ(stored_rows(), 0);
  EXPECT_TRUE(directory_->list_partner_records_for("lic-x").empty());
}

// The floor is the highest revision stored for the same licence, and a new record must be strictly
// above it. Gaps are allowed: 4 may follow 1.
TEST_F(PartnerRecordsTest, EachRevisionMustExceedEveryStoredRevisionOfItsLicence) {
  directory_->put_partner_record(admissible("pr-a", "lic-1", 1));
  // With 1 and 4 stored, revision 2 is a number never used, yet it must be refused because it is
  // below 4.
  directory_->put_partner_record(admissible("pr-b", "lic-1", 4));
  struct Case {
    const char* id;
    const char* license;
    std::uint64_t revision;
    std::string error;
  };
  const Case cases[] = {
      {"pr-c", "lic-1", 4,
       "federation_partner_record_rollback: partner_record revision rollback for license_id "
       "\"lic-1\": submitted revision 4 does not exceed existing 4"},
      {"pr-d", "lic-1", 2,
       "federation_partner_record_rollback: partner_record revision rollback for license_id "
       "\"lic-1\": submitted revision 2 does not exceed existing 4"},
      {"pr-e", "lic-1", 5, ""},
      {"pr-f", "lic-2", 0, ""},  // a first revision of a new licence, whatever its number
  };
  // The order of the cases matters: the two refusals run while 4 is still the highest revision,
  // before the accepted 5 raises the floor.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(put_error(admissible(c.id, c.license, c.revision)), c.error);
  }
  std::vector<std::uint64_t> revisions;
  for (const auto& r : directory_->list_partner_records_for("lic-1")) {
    revisions.push_back(r.revision);
  }
  // The refused 4 and 2 left nothing behind, and the accepted revisions are listed in ascending
  // order.
  EXPECT_EQ(revisions, (std::vector<std::uint64_t>{1, 4, 5}));
  EXPECT_EQ(directory_->list_partner_records_for("lic-2").size(), 1u);
}

// Starts over with a store in which four of the five signers are registered but just one counts as
// a steward, to show that the roster decides both the policy check and whose shares are valid.
TEST_F(PartnerRecordsTest, TheStewardRosterIsLiveUnrevokedStewardKeysOnly) {
  // A roster of one steward admits threshold 1 (2·1 > 1); a key of another identity type, an
  // expired steward key and a revoked one are not stewards.
  backend_ = key_test::memory_store();
  // The directory must be created anew as well, since the one from SetUp was built on the previous
  // store.
  directory_ = SqliteDirectory::create(backend_);
  records::KeyRecord node = partner_test::steward_key(stewards_[1]);
  // The key and its signatures remain good; only the identity type keeps it out of the roster.
  node.identity_type = "node";
  key_test::seed(*backend_, node);
  records::KeyRecord expired = partner_test::steward_key(stewards_[2]);
  expired.valid_until = key_test::at("2026-02-01T00:00:00Z");
  key_test::seed(*backend_, expired);
  key_test::seed(*backend_, partner_test::steward_key(stewards_[0]));
  // Steward 3 is seeded as an ordinary steward key, so that only the revocation inserted next
  // removes it.
  key_test::seed(*backend_, partner_test::steward_key(stewards_[3]));
  backend_->run_writer_task([&](Connection& db) {
    static constexpr std::uint8_t kContentHash[] = {0x0a, 0xff};
    // The revocation is written straight to the table, with the key named as its own revoker. The
    // last column carries the hex SHA-256 of the raw Ed25519 public key alongside the key id.
    db.prepare_uncached(
          "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
          "revoked_at, effective_at, revocation_envelope, original_content_hash, "
          "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, "
          "admitted_at, revoked_key_sha256_ed25519_raw) VALUES ('rev-1', ?1, ?1, "
          "'2026-04-01T00:00:00+00:00', '2026-04-01T00:00:00+00:00', '{}', ?2, 'sig', ?1, "
          "'2026-04-01T00:00:00+00:00', 'hash', '2026-04-01T00:00:01+00:00', ?3)")
        .bind(1, stewards_[3].key_id)
        .bind_blob(2, kContentHash)
        .bind(3, base::hex_encode(crypto::sha256(stewards_[3].ed.public_key())))
        .run();
  });

  // Threshold 1 also tests the size of the roster: if even one more key counted, 2·1 would not
  // exceed 2 and the policy itself would be refused.
  SignedPartnerRecord record = partner_record("pr-1", "lic-1", 1, 1);
  // Shares of the non-steward, the expired and the revoked steward count nothing.
  sign_with(record, stewards_, {1, 2, 3});
  // The expected text is the quorum error and not the policy error, which shows that a policy of 1
  // out of 1 was accepted and the shares were what failed.
  EXPECT_EQ(put_error(record).rfind("federation_operational_authority: operational-data "
                                    "authority not established: partner_record quorum: ",
                                    0),
            0u);
  sign_with(record, stewards_, {0});
  // The same record passes once the single real steward signs it, so nothing but the signers stood
  // in the way before.
  EXPECT_EQ(put_error(record), "");

  // With no steward at all, every threshold exceeds the roster.
  backend_ = key_test::memory_store();
  directory_ = SqliteDirectory::create(backend_);
  // The record still bears a valid share, but its signer is not registered in this new store.
  EXPECT_NE(put_error(record).find("threshold 1 exceeds the trusted-member-set size 0"),
            std::string::npos);
}

// Reads both feeds side by side with the same cursor, so the plain and the signed feed must agree
// on content, position and page boundaries.
TEST_F(PartnerRecordsTest, FeedsPageOnceInOrder) {
  for (int i = 0; i < 5; ++i) {
    directory_->put_partner_record(
        admissible("pr-" + std::to_string(i), "lic-" + std::to_string(i), 1));
  }
  // Pages of two, each resuming after the last position served: every record exactly once, in
  // admission order, positions strictly increasing.
  std::vector<std::string> seen;
  std::optional<records::FeedPosition> cursor;
  std::optional<base::Instant> last;
  // Five records in pages of two give 2, 2 and 1; the fourth read finds nothing and ends the loop.
  for (int page = 0; page < 4; ++page) {
    const auto served = directory_->list_partner_records_since(cursor, 2);
    const auto signed_page = directory_->list_signed_partner_records_since(cursor, 2);
    ASSERT_EQ(served.size(), signed_page.size());
    for (std::size_t i = 0; i < served.size(); ++i) {
      EXPECT_EQ(served[i].partner_record, signed_page[i].signed_partner_record.partner_record);
      EXPECT_EQ(served[i].admitted_at, signed_page[i].admitted_at);
      // The last position is carried across pages, so the strict increase is checked at page
      // boundaries too.
      if (last) EXPECT_LT(*last, served[i].admitted_at);
      last = served[i].admitted_at;
      seen.push_back(served[i].partner_record.attestation_id);
    }
    if (served.empty()) break;
    // A position pairs the admission time with the attestation id of the last record served; the
    // next page starts after it, so that record is not repeated.
    cursor = records::FeedPosition{served.back().admitted_at,
                                   served.back().partner_record.attestation_id};
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"pr-0", "pr-1", "pr-2", "pr-3", "pr-4"}));
}

// Follows one record through the index that maps a kind and content hash to signed bytes: lookup,
// settling a repeated offer, rebuild, and an entry whose record has gone.
TEST_F(PartnerRecordsTest, WireIndexFindsTheRecordByContentHashAndSettlesItsReOffer) {
  const SignedPartnerRecord offered = admissible("pr-1", "lic-1", 1);
  directory_->put_partner_record(offered);
  // The hash is taken over the record as the store serves it, not as it was offered, because the
  // store sets the row hash itself.
  const SignedPartnerRecord stored =
      directory_->list_signed_partner_records_since(std::nullopt, kAll).at(0).signed_partner_record;
  const std::string bytes = codecs::write_signed_partner_record(stored);
  const std::string hash = base::hex_encode(crypto::sha256(partner_test::bytes_of(bytes)));

  const auto found = directory_->lookup_signed_record_by_content_hash("PartnerRecord", hash);
  ASSERT_TRUE(found);
  // The bytes returned must be identical to the encoded record, since a reader would check them
  // against the hash used for the lookup.
  EXPECT_EQ(std::string(found->begin(), found->end()), bytes);
  // The kind is part of the lookup: the right hash under another kind finds nothing.
  EXPECT_FALSE(directory_->lookup_signed_record_by_content_hash("Organization", hash));

  // The stored form offered again is settled by its bytes before any check runs: even with
  // the steward keys gone it is answered as held.
  backend_->run_writer_task(
      [](Connection& db) { db.execute_batch("DELETE FROM federation_keys"); });
  // Drops lines from the first put, so a match below can only come from the repeated offer.
  log_.clear();
  const base::log::Level level = base::log::level();
  base::log::set_level(base::log::Level::kDebug);  // the settle's event is at debug level
  directory_->put_partner_record(stored);
  // The level is global to the logger, so the previous one is restored as soon as the put is done.
  base::log::set_level(level);
  bool settled = false;
  for (const std::string& line : log_.lines()) {
    // The put returns normally whether it settled early or not, so this log line is the evidence
    // of the path taken.
    settled |= line.find("settled before verification (#672)") != std::string::npos;
  }
  EXPECT_TRUE(settled);
  // The repeated offer added no second row.
  EXPECT_EQ(stored_rows(), 1);

  // The rebuild covers the kind as well.
  backend_->run_writer_task(
      [](Connection& db) { db.execute_batch("DELETE FROM signed_wire_index"); });
  // The record is still stored, yet the lookup finds nothing: it depends on the index and does not
  // scan the records.
  EXPECT_FALSE(directory_->lookup_signed_record_by_content_hash("PartnerRecord", hash));
  // Recreates the entries from the stored records, after which the same hash finds the record
  // again.
  directory_->rebuild_signed_wire_index();
  EXPECT_TRUE(directory_->lookup_signed_record_by_content_hash("PartnerRecord", hash));

  // An entry whose record is gone answers nothing (no error, no stale bytes).
  backend_->run_writer_task(
      [](Connection& db) { db.execute_batch("DELETE FROM federation_partner_records"); });
  // The index entry remains while its record is deleted, so the lookup must also consult the
  // record table and cannot answer from the index alone.
  EXPECT_FALSE(directory_->lookup_signed_record_by_content_hash("PartnerRecord", hash));
}

}  // namespace
}  // namespace fenra::store::sqlite
