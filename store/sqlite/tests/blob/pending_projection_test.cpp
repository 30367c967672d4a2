// The pending key-grant projection over a real SQLite blob store: which pending sets become
// at-rest grants of the adopted blob, which are dropped and which stay for a later adopt, the
// order of the sets, and how a failure in the middle leaves the sets before it done.

#include "fenra/federation/blob/pending_projection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/sqlite/tests/blob_storage_test_store.hpp"
#include "store/sqlite/tests/blob/adopt_test_doubles.hpp"
#include "fenra/base/encoding.hpp"

namespace fenra::store::sqlite {

using federation::blob::project_pending_key_grants;
namespace {

using adopt_test::content_envelope;
using adopt_test::content_set;
using adopt_test::kHybrid;

// Each test queues pending rows for one fixed address, puts the attestations they name into an
// in-memory directory and runs the projection for the author "author". It then checks the returned
// count, the grants written and the rows still pending, because a set can write nothing and yet
// lose its row. The audience double decides which signers may speak for the author. Members are
// public because the case table below reaches them through a plain reference to the fixture, which
// protected access would not allow.
class PendingProjectionTest : public ::testing::Test {
 public:
  blob_test::Store store_;
  adopt_test::AttestationDirectory directory_;
  adopt_test::ScriptedAudience audience_;
  const federation::BlobHash address_ = blob_test::sha_of(blob_test::seal("blob bytes"));
  // Must stay declared after address_: members are initialised in declaration order, and this one
  // is computed from it.
  const std::string hex_ = base::hex_encode(address_);

  // The row holds just an attestation id and its signer. The wraps come from the attestation's
  // envelope, so a row without a matching admitted() call has nothing to project yet.
  void pending(const std::string& attestation_id, const std::string& signer,
               const std::string& created_at = "2026-01-01 00:00:00.000",
               const std::string& scope = "self") {
    store_.backend().run_writer_task([&](Connection& db) {
      Statement s = db.prepare_uncached(
          "INSERT INTO federation_key_grant_pending (at_rest_sha256, cohort_scope, "
          "attestation_id, signer_key_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
      s.bind_blob(1, address_)
          .bind(2, scope)
          .bind(3, attestation_id)
          .bind(4, signer)
          .bind(5, created_at);
      s.run();
    });
  }
  // Filed under its own id, which is how a pending row finds it; a second record with the same id
  // replaces the first.
  void admitted(records::Attestation attestation) {
    directory_.attestations[attestation.attestation_id] = std::move(attestation);
  }
  // The result counts grants newly written, not sets handled, so a set whose recipients were all
  // granted before adds 0.
  std::uint64_t project(const std::string& scope = "self") {
    return project_pending_key_grants(store_.storage(), directory_, audience_, address_, scope,
                                      "author");
  }
  // Reads the "self" scope only and keeps the ledger's order, so a row left under another scope
  // would not show here.
  std::vector<std::string> pending_ids() {
    std::vector<std::string> ids;
    for (const auto& row : store_.storage().key_grant_pending_list(address_, "self")) {
      ids.push_back(row.attestation_id);
    }
    return ids;
  }
  // No filter on the blob is needed because every grant in these tests belongs to the one address.
  std::optional<std::string> wrap_of(const std::string& recipient) {
    return store_.text(
        "SELECT wrapped_dek FROM federation_blob_key_grants WHERE recipient_key_id "
        "= '" +
        recipient + "'");
  }
  // Counts rows of every recipient and scope, so a grant written under an unexpected name is still
  // noticed.
  std::int64_t grant_rows() {
    return store_.count("SELECT COUNT(*) FROM federation_blob_key_grants");
  }
};

TEST_F(PendingProjectionTest, NoPendingRowsProjectsNothing) {
  EXPECT_EQ(project(), 0u);
  EXPECT_EQ(grant_rows(), 0);
}

TEST_F(PendingProjectionTest, AnAcceptedSetBecomesGrantsAndItsRowIsRemoved) {
  pending("a-1", "author");
  admitted(
      content_set("a-1", "author",
                  content_envelope(hex_, "self", "author", {{"r1", kHybrid}, {"r2", kHybrid}})));
  // One set with two wraps counts 2.
  EXPECT_EQ(project(), 2u);
  EXPECT_EQ(wrap_of("r1"), "dek-r1");
  EXPECT_EQ(wrap_of("r2"), "dek-r2");
  // A single distinct value shows that both grants took the scope being projected.
  EXPECT_EQ(store_.text("SELECT DISTINCT cohort_scope FROM federation_blob_key_grants"), "self");
  EXPECT_TRUE(pending_ids().empty());
  // A second projection finds nothing left to do.
  EXPECT_EQ(project(), 0u);
  EXPECT_EQ(grant_rows(), 2);
}

// Each case stores one pending row and what the directory holds for it; the projection must
// write nothing, and the row must go (a set that can never qualify) or stay (not yet readable).
struct UnusableCase {
  const char* name;
  // Called after the default row a-1, signed by "author", has been queued, so a case may add the
  // attestation or replace that row first.
  std::function<void(PendingProjectionTest&)> arrange;
  bool row_stays;
};

TEST_F(PendingProjectionTest, UnusableSetsWriteNothing) {
  // The record is built for "author" and only then gets the given scrub key, so a case can make
  // the scrub key disagree with the signer in the pending row.
  const auto set_of = [](PendingProjectionTest& t, std::string envelope, std::string type,
                         std::string scrub) {
    records::Attestation a = content_set("a-1", "author", std::move(envelope), std::move(type));
    a.scrub_key_id = std::move(scrub);
    t.admitted(std::move(a));
  };
  // This envelope has the same form as the accepted ones, so a case that uses it is refused for
  // the type, signer or scrub key it changes and not for its content.
  const auto good = [](PendingProjectionTest& t) {
    return content_envelope(t.hex_, "self", "author", {{"r1", kHybrid}});
  };
  std::string upper_hex = hex_;
  // The cast to unsigned char is required because toupper is undefined for negative char values.
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<UnusableCase> cases = {
      {"attestation not yet in the directory", [](PendingProjectionTest&) {}, true},
      {"signer outside the author's collective",
       [&](PendingProjectionTest& t) {
         // The default row names "author" as signer, so it is replaced. Row signer and scrub key
         // are then both "stranger", which leaves the missing tie to the author as the reason for
         // refusal.
         t.store_.exec("DELETE FROM federation_key_grant_pending");
         t.pending("a-1", "stranger");
         set_of(t, good(t), "key_grant:content:v1", "stranger");
       },
       false},
      {"another attestation type",
       [&](PendingProjectionTest& t) { set_of(t, good(t), "key_grant:epoch:v1", "author"); },
       false},
      {"stored record signed by another key",
       [&](PendingProjectionTest& t) { set_of(t, good(t), "key_grant:content:v1", "other"); },
       false},
      {"envelope that does not parse",
       [&](PendingProjectionTest& t) {
         // Valid JSON, but not a key grant, so the refusal comes from the envelope's shape and not
         // from broken syntax.
         set_of(t, "{\"kind\":\"not_a_grant\"}", "key_grant:content:v1", "author");
       },
       false},
      {"another address",
       [&](PendingProjectionTest& t) {
         // 64 hex digits have the right length for an address, so this set is refused for naming a
         // different blob and not for a malformed one.
         set_of(t, content_envelope(std::string(64, 'a'), "self", "author", {{"r1", kHybrid}}),
                "key_grant:content:v1", "author");
       },
       false},
      {"the address in upper-case hex",
       [&](PendingProjectionTest& t) {
         // These digits name the same bytes, yet the set is dropped: the envelope's address has to
         // match the lower-case text exactly.
         set_of(t, content_envelope(upper_hex, "self", "author", {{"r1", kHybrid}}),
                "key_grant:content:v1", "author");
       },
       false},
      {"another cohort scope",
       [&](PendingProjectionTest& t) {
         // The pending row and the call both say "self"; the scope inside the envelope has to
         // agree with them.
         set_of(t, content_envelope(t.hex_, "family", "author", {{"r1", kHybrid}}),
                "key_grant:content:v1", "author");
       },
       false},
      {"one wrap of another algorithm among five hybrid ones",
       [&](PendingProjectionTest& t) {
         // One unsuitable wrap spoils the whole set. The five hybrid wraps must not be written
         // either, so the expected row count is 0 and not 5.
         set_of(t,
                content_envelope(t.hex_, "self", "author",
                                 {{"r1", kHybrid},
                                  {"r2", kHybrid},
                                  {"r3", kHybrid},
                                  {"r4", kHybrid},
                                  {"r5", kHybrid},
                                  {"__persist_self__", "aes256_gcm_content_master"}}),
                "key_grant:content:v1", "author");
       },
       false},
      {"no wraps at all",
       [&](PendingProjectionTest& t) {
         // An empty set also answers 0, but unlike an attestation that has not arrived it can
         // never yield a grant, so its row goes.
         set_of(t, content_envelope(t.hex_, "self", "author", {}), "key_grant:content:v1",
                "author");
       },
       false},
  };
  for (const UnusableCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one store and directory, so leftovers from the case before would distort the
    // counts.
    store_.exec("DELETE FROM federation_key_grant_pending; DELETE FROM federation_blob_key_grants");
    directory_.attestations.clear();
    pending("a-1", "author");
    c.arrange(*this);
    EXPECT_EQ(project(), 0u);
    EXPECT_EQ(grant_rows(), 0);
    EXPECT_EQ(pending_ids().size(), c.row_stays ? 1u : 0u);
  }
}

TEST_F(PendingProjectionTest, ASignerSharingAPrincipalWithTheAuthorSpeaksForIt) {
  // The two keys have "person" in common although it is second in the device's list, so any shared
  // principal is enough, not just the first.
  audience_.principals = {{"author", {"person"}}, {"device", {"other", "person"}}};
  pending("a-1", "device");
  admitted(
      content_set("a-1", "device", content_envelope(hex_, "self", "author", {{"r1", kHybrid}})));
  EXPECT_EQ(project(), 1u);
  // The author (the second key) is resolved first.
  EXPECT_EQ(audience_.resolved, (std::vector<std::string>{"author", "device"}));
}

TEST_F(PendingProjectionTest, SetsRunOldestFirstAndALaterSetKeepsAnEarlierWrap) {
  // Same millisecond for b and c: attestation id decides. The oldest, z-old, writes r1 first.
  pending("z-old", "author", "2026-01-01 00:00:00.000");
  pending("c", "author", "2026-01-01 00:00:01.000");
  pending("b", "author", "2026-01-01 00:00:01.000");
  admitted(
      content_set("z-old", "author", content_envelope(hex_, "self", "author", {{"r1", kHybrid}})));
  // b grants r1 again under another wrap, and r2 first.
  std::string b_envelope =
      content_envelope(hex_, "self", "author", {{"r1", kHybrid}, {"r2", kHybrid}});
  // The 6 is the length of "dek-r1", the wrap text the envelope helper writes for r1. If that text
  // changed, find would return npos and replace would throw.
  b_envelope.replace(b_envelope.find("dek-r1"), 6, "newer");
  b_envelope.replace(b_envelope.find("dek-r2"), 6, "from-b");
  admitted(content_set("b", "author", b_envelope));
  // c is listed after b; its grant of r2 finds b's row there.
  admitted(content_set("c", "author", content_envelope(hex_, "self", "author", {{"r2", kHybrid}})));
  EXPECT_EQ(project(), 2u);  // r1 by z-old, r2 by b; b's r1 and c's r2 count 0
  // An existing wrap is kept, not overwritten: "newer" from b must not displace what z-old wrote.
  EXPECT_EQ(wrap_of("r1"), "dek-r1");
  EXPECT_EQ(wrap_of("r2"), "from-b");
  // The rows of b and c go too, even though c wrote nothing new; a recipient that already has its
  // grant does not hold a set back.
  EXPECT_TRUE(pending_ids().empty());
}

TEST_F(PendingProjectionTest, ADirectoryFailureIsReturnedUnchangedAndLeavesTheRowsPending) {
  pending("a-1", "author");
  directory_.fail = true;
  try {
    project();
    FAIL() << "no error";
  } catch (const records::FederationError& error) {
    EXPECT_EQ(error.kind(), records::FederationError::Kind::Backend);
    // The directory's text arrives without an added "key_grant:" prefix, in contrast to the failed
    // grant write in the next test.
    EXPECT_STREQ(error.what(), "backend: get_attestation: disk gone");
  }
  // A failed lookup says nothing about whether the set qualifies, so the row must survive for
  // another try.
  EXPECT_EQ(pending_ids().size(), 1u);
}

TEST_F(PendingProjectionTest, AFailedGrantBatchStopsWithItsTextAndKeepsEarlierSetsDone) {
  // The trigger makes SQLite refuse one recipient, which forces a failure inside a batch that also
  // holds a valid grant.
  store_.exec(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON federation_blob_key_grants WHEN "
      "NEW.recipient_key_id = 'boom' BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  pending("a-1", "author", "2026-01-01 00:00:00.000");
  // One second later than a-1, so a-1 is complete before the failing set starts.
  pending("a-2", "author", "2026-01-01 00:00:01.000");
  admitted(
      content_set("a-1", "author", content_envelope(hex_, "self", "author", {{"r1", kHybrid}})));
  admitted(
      content_set("a-2", "author",
                  content_envelope(hex_, "self", "author", {{"r2", kHybrid}, {"boom", kHybrid}})));
  try {
    project();
    FAIL() << "no error";
  } catch (const records::FederationError& error) {
    EXPECT_EQ(error.kind(), records::FederationError::Kind::Backend);
    // The prefixes show the path of the error: the trigger's message, the store's
    // put_at_rest_grants around it, and the projection's key_grant outermost under the backend
    // kind.
    EXPECT_STREQ(error.what(), "backend: key_grant: backend: put_at_rest_grants: boom refused");
  }
  // a-1 is done; a-2's batch left nothing (not even r2) and its row stays for the next adopt.
  EXPECT_EQ(wrap_of("r1"), "dek-r1");
  EXPECT_EQ(wrap_of("r2"), std::nullopt);
  // Only a-2 is left, so a-1's row was removed before a-2 failed and its removal was not rolled
  // back with the later batch.
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"a-2"}));
}

}  // namespace
}  // namespace fenra::store::sqlite
