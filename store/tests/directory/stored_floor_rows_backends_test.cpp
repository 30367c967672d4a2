// Freshness floors as the relational stores hold them: the signed envelope as compact JSON in
// key order, the signature container with its Ed25519 half first, the instant in the store's
// own form; and a stored envelope, signature or (on SQLite, where it is text) instant that no
// longer reads fails the lookup with the store's text, leaving the row as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/touch_claim.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
using federation::crossing::testing::Signer;
using records::FederationError;
using records::SignedTouchClaim;
using records::SignerForm;
using ::testing::StartsWith;

// A self touch of `signer` on its own ownership binding, its envelope built out of key order.
SignedTouchClaim self_touch(const Signer& signer, base::Instant fresh_as_of) {
  SignedTouchClaim c;
  // The same key id is target and attester, which matches the SelfTouch form set below.
  c.target_key_id = signer.key_id();
  c.target_kind = "ownership_binding";
  c.fresh_as_of = fresh_as_of;
  c.signer_form = SignerForm::SelfTouch;
  c.attesting_key_id = signer.key_id();
  c.cohort_scope = "community";
  // The members stand in exactly the reverse of key order, so a store that kept the order given
  // would write target_kind first and fail the check on the stored text.
  c.signed_envelope = json::Value(json::Object{
      {"target_kind", json::Value(c.target_kind)},
      {"target_key_id", json::Value(c.target_key_id)},
      {"signer_form", json::Value("self_touch")},
      {"fresh_as_of", json::Value(base::format_rfc3339(fresh_as_of))},
      {"cohort_scope", json::Value(c.cohort_scope)},
      {"attesting_key_id", json::Value(c.attesting_key_id)},
  });
  // Signed once the envelope is complete; the signature's two halves go to separate fields, which
  // the test later looks for in the stored container.
  const auto signature = signer.sign(c.signed_envelope);
  c.signature.ed25519_signature_base64 = signature.classical;
  c.signature.mldsa65_signature_base64 = signature.pqc;
  return c;
}

// Goes beneath the directory with raw SQL: stored() reads the floor's columns as text and
// rewrite() damages or restores them, while the lookups under test go through dir().
template <typename Store>
class StoredFloorRows : public DirectoryOnBackends<Store> {
 protected:
  // Chosen at compile time because the store types offer different members, backend or scratch; a
  // plain if would have to compile both branches for each store.
  static constexpr bool kSqlite = std::is_same_v<Store, SqliteStore>;

  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // Registers the key of node-a before the test puts a claim signed by it.
    put(this->dir(), node_.record());
  }

  // The stored (fresh_as_of, signed_envelope, signature) texts of node-a's floor.
  std::vector<std::string> stored() {
    // Neither query has a WHERE clause, so the table must hold just the one floor.
    if constexpr (kSqlite) {
      return this->store_.backend->run_reader_task([](sqlite::Connection& connection) {
        sqlite::Statement row = connection.prepare_uncached(
            "SELECT fresh_as_of, signed_envelope, signature FROM freshness_floor");
        EXPECT_TRUE(row.step());
        return std::vector<std::string>{row.column_text(0), row.column_text(1), row.column_text(2)};
      });
    } else {
      const postgres::PgResult row = this->store_.scratch->connect().exec(
          "SELECT to_char(fresh_as_of AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS') AS f, "
          "signed_envelope, signature FROM fenralens.freshness_floor");
      EXPECT_EQ(row.rows(), 1);
      // The query renders the instant in UTC without an offset, so one is added to give the same
      // text as SQLite: 2026-01-01T10:00:00 becomes 2026-01-01T10:00:00+00:00. Fractions of a
      // second are not rendered, so this suits whole-second instants only.
      return {row.text(0, "f") + "+00:00", row.text(0, "signed_envelope"),
              row.text(0, "signature")};
    }
  }

  // The assignment is pasted into the statement as it is, so callers must quote their own values,
  // and it changes every row of the table.
  void rewrite(const std::string& assignment) {
    if constexpr (kSqlite) {
      this->store_.backend->run_writer_task([&](sqlite::Connection& writer) {
        writer.prepare_uncached("UPDATE freshness_floor SET " + assignment).run();
      });
    } else {
      this->store_.scratch->connect().exec("UPDATE fenralens.freshness_floor SET " + assignment);
    }
  }

  Signer node_{"node-a", 21};
};
TYPED_TEST_SUITE(StoredFloorRows, RelationalBackends);

// First checks the stored texts of a good claim, then damages one column at a time, expects the
// lookup to fail, and restores the row before the next case.
TYPED_TEST(StoredFloorRows, TheRowHoldsTheClaimInItsStoredFormsAndAnUnreadableOneFailsTheLookup) {
  const SignedTouchClaim claim = self_touch(this->node_, at("2026-01-01T10:00:00Z"));
  ASSERT_FALSE(this->dir().put_touch_claim(claim));
  const std::vector<std::string> texts = this->stored();
  EXPECT_EQ(texts[0], "2026-01-01T10:00:00+00:00");
  EXPECT_EQ(texts[1], json::write_compact_sorted(claim.signed_envelope));
  EXPECT_THAT(texts[1], StartsWith(R"({"attesting_key_id":"node-a","cohort_scope":"community",)"));
  EXPECT_EQ(texts[2], R"({"ed25519_signature_base64":")" +
                          claim.signature.ed25519_signature_base64 +
                          R"(","mldsa65_signature_base64":")" +
                          *claim.signature.mldsa65_signature_base64 + "\"}");

  struct Case {
    const char* assignment;
    std::string prefix;  // of the error's text
  };
  const std::string sqlite_prefix = "backend: lookup_freshness_floor: ";
  // In turn: JSON cut off in the middle, valid JSON that is an array instead of an object, and an
  // object without its Ed25519 half. Only the start of the error is compared; on SQLite it names
  // the lookup, otherwise the column.
  std::vector<Case> cases = {
      {"signed_envelope = '{\"a\":'",
       this->kSqlite ? sqlite_prefix : "backend: freshness_floor.signed_envelope: "},
      {"signature = '[1]'", this->kSqlite ? sqlite_prefix : "backend: freshness_floor.signature: "},
      {"signature = '{\"mldsa65_signature_base64\":\"x\"}'",
       this->kSqlite ? sqlite_prefix : "backend: freshness_floor.signature: "},
  };
  // SQLite only: a timestamptz column would refuse this text in the UPDATE itself, so the lookup
  // would never meet it.
  if (this->kSqlite) cases.push_back({"fresh_as_of = 'a while ago'", sqlite_prefix});
  const std::string original_signature = texts[2];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    this->rewrite(c.assignment);
    // The second attempt shows that a failed lookup neither repairs nor removes the row: it fails
    // the same way again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const FederationError error = refusal_of(
          [&] { (void)this->dir().lookup_freshness_floor("node-a", "ownership_binding"); });
      EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
      EXPECT_THAT(error.what(), StartsWith(c.prefix));
    }
    // Put the row back as it was stored.
    const std::string fresh =
        this->kSqlite ? "'2026-01-01T10:00:00+00:00'" : "'2026-01-01T10:00:00+00:00'::timestamptz";
    // All three columns are written back whichever one was damaged. The saved texts can be quoted
    // without escaping because they contain no single quote.
    this->rewrite("fresh_as_of = " + fresh + ", signed_envelope = '" + texts[1] +
                  "', signature = '" + original_signature + "'");
    // Reading the full claim again shows that the failure came from the damaged column alone and
    // left nothing behind.
    EXPECT_EQ(this->dir().lookup_freshness_floor("node-a", "ownership_binding"), claim);
  }
}

}  // namespace
}  // namespace fenra::store::test
