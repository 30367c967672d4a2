// The held-record settle in front of each replicated membership write, on memory, SQLite and
// PostgreSQL: a first offer takes the full apply and is served; the served form offered again
// is settled (its kind's counter rises by one, the stored row and its serve position stay as
// they were); the served form with another row hash is not held, takes the full apply and
// leaves the stored row (and its recomputed hash) alone; a row another kind holds the same
// bytes of is never settled under this one. On the relational stores a stored community removal
// advances the community's key epoch pointers in its own transaction.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/served_record.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_membership_rows.hpp"

namespace fenra::store::test {
namespace {

using federation::replication_policy::already_held_total;
using federation::replication_policy::EnvelopeKind;

// One kind: its first offer, its served rows (wire form and serve position, in feed order), and
// an offer of a served row as it stands or with its row hash replaced.
struct KindCase {
  const char* name;
  EnvelopeKind kind;
  std::function<void(const federation::FederationDirectory&)> first_offer;
  std::function<std::vector<std::string>(const federation::FederationDirectory&)> served;
  std::function<void(const federation::FederationDirectory&, const std::string* row_hash)>
      reoffer_served;
};

// Each served row as "<wire form> @<serve position>".
template <typename Served, typename Row>
std::vector<std::string> served_texts(const std::vector<Served>& feed, Row Served::*row) {
  std::vector<std::string> out;
  for (const Served& each : feed) {
    std::string text;
    federation::replication_policy::write_wire_form(each.*row, text);
    out.push_back(text + " @" + base::format_rfc3339(each.admitted_at));
  }
  return out;
}

// The case of a kind whose put is `put`, feed `list` and served member `row`; `hash` reaches the
// row hash of the signed row.
template <typename Signed, typename Served, typename Hash>
KindCase kind_case(const char* name, EnvelopeKind kind, Signed offered,
                   void (federation::FederationDirectory::*put)(const Signed&) const,
                   std::vector<Served> (federation::FederationDirectory::*list)(
                       const std::optional<records::FeedPosition>&, std::uint32_t) const,
                   Signed Served::*row, Hash hash) {
  KindCase c{name, kind, nullptr, nullptr, nullptr};
  c.first_offer = [=](const federation::FederationDirectory& dir) { (dir.*put)(offered); };
  c.served = [=](const federation::FederationDirectory& dir) {
    return served_texts((dir.*list)(std::nullopt, 100), row);
  };
  c.reoffer_served = [=](const federation::FederationDirectory& dir, const std::string* row_hash) {
    const std::vector<Served> feed = (dir.*list)(std::nullopt, 100);
    ASSERT_EQ(feed.size(), 1u);
    Signed again = feed[0].*row;
    if (row_hash != nullptr) hash(again) = *row_hash;
    (dir.*put)(again);
  };
  return c;
}

std::vector<KindCase> membership_kinds(const SignedMembershipRows& rows) {
  using D = federation::FederationDirectory;
  return {
      kind_case("family widening", EnvelopeKind::FamilyMembershipWidening, rows.family_widening,
                &D::put_family_membership_widening,
                &D::list_signed_family_membership_widenings_since,
                &records::ServedFamilyMembershipWidening::widening,
                [](records::SignedFamilyMembershipWidening& r) -> std::string& {
                  return r.family_membership_widening.persist_row_hash;
                }),
      kind_case("family revocation", EnvelopeKind::FamilyMembershipRevocation,
                rows.family_revocation, &D::put_family_membership_revocation,
                &D::list_signed_family_membership_revocations_since,
                &records::ServedFamilyMembershipRevocation::revocation,
                [](records::SignedFamilyMembershipRevocation& r) -> std::string& {
                  return r.family_membership_revocation.persist_row_hash;
                }),
      kind_case("community widening", EnvelopeKind::CommunityMembershipWidening,
                rows.community_widening, &D::put_community_membership_widening,
                &D::list_signed_community_membership_widenings_since,
                &records::ServedCommunityMembershipWidening::widening,
                [](records::SignedCommunityMembershipWidening& r) -> std::string& {
                  return r.community_membership_widening.persist_row_hash;
                }),
      kind_case("community revocation", EnvelopeKind::CommunityMembershipRevocation,
                rows.community_revocation, &D::put_community_membership_revocation,
                &D::list_signed_community_membership_revocations_since,
                &records::ServedCommunityMembershipRevocation::revocation,
                [](records::SignedCommunityMembershipRevocation& r) -> std::string& {
                  return r.community_membership_revocation.persist_row_hash;
                }),
      kind_case("community listing", EnvelopeKind::CommunityMembershipListing,
                rows.community_listing, &D::put_community_membership_listing,
                &D::list_signed_community_membership_listings_since,
                &records::ServedCommunityMembershipListing::listing,
                [](records::SignedCommunityMembershipListing& r) -> std::string& {
                  return r.community_membership_listing.persist_row_hash;
                }),
  };
}

template <typename Store>
class SettleOnEveryBackend : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const records::KeyRecord& key : signers_.key_records()) put(this->dir(), key);
    this->dir().put_family_local(membership_family());
    seed(this->store_, membership_community());
  }

  MembershipSigners signers_;
};
TYPED_TEST_SUITE(SettleOnEveryBackend, AllBackends);

TYPED_TEST(SettleOnEveryBackend, AServedRowOfferedAgainIsSettledAndLeavesTheStoreAsItWas) {
  const auto& dir = this->dir();
  for (const KindCase& c : membership_kinds(signed_membership_rows(this->signers_))) {
    SCOPED_TRACE(c.name);
    const std::uint64_t held_before = already_held_total(c.kind);
    c.first_offer(dir);
    const std::vector<std::string> served = c.served(dir);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(already_held_total(c.kind), held_before);

    c.reoffer_served(dir, nullptr);
    EXPECT_EQ(already_held_total(c.kind), held_before + 1);
    EXPECT_EQ(c.served(dir), served);

    // Another row hash is other bytes: the full apply runs, finds the row's key held and stores
    // nothing; the stored row keeps the hash the store computed.
    const std::string lie(64, 'f');
    c.reoffer_served(dir, &lie);
    EXPECT_EQ(already_held_total(c.kind), held_before + 1);
    EXPECT_EQ(c.served(dir), served);
  }
}

TYPED_TEST(SettleOnEveryBackend, AHeldRowOfOneKindIsNotHeldUnderAnother) {
  const auto& dir = this->dir();
  const SignedMembershipRows rows = signed_membership_rows(this->signers_);
  dir.put_community_membership_listing(rows.community_listing);
  const auto served = dir.list_signed_community_membership_listings_since(std::nullopt, 10);
  ASSERT_EQ(served.size(), 1u);
  std::string bytes;
  federation::replication_policy::write_wire_form(served[0].listing, bytes);
  for (const EnvelopeKind kind :
       {EnvelopeKind::CommunityMembershipWidening, EnvelopeKind::Key, EnvelopeKind::Community}) {
    const std::uint64_t before = already_held_total(kind);
    EXPECT_EQ(federation::replication_policy::settle_if_held(dir, kind, bytes),
              federation::replication_policy::Settlement::not_held);
    EXPECT_EQ(already_held_total(kind), before);
  }
  EXPECT_EQ(federation::replication_policy::settle_if_held(
                dir, EnvelopeKind::CommunityMembershipListing, bytes),
            federation::replication_policy::Settlement::held);
}

// Membership writes on the relational stores, whose tables the cases reach directly.
//
// A stored community removal advances every key epoch pointer of the community by one in its own
// transaction: a minter holding keys but no pointer goes from 0 to 1, this node's own pointer is
// advanced once (or created at 1), every other pointer once; another community's stay. A
// re-offer stores nothing and advances nothing.
template <typename Store>
class RelationalMembershipWrites : public SettleOnEveryBackend<Store> {
 protected:
  void sql(const std::vector<std::string>& statements) {
    if constexpr (std::is_same_v<Store, SqliteStore>) {
      this->store_.backend->run_writer_task([&](sqlite::Connection& connection) {
        for (const std::string& statement : statements) connection.execute_batch(statement);
      });
    } else {
      auto connection = this->store_.scratch->connect();
      connection.exec("SET search_path TO fenralens");
      for (const std::string& statement : statements) connection.exec(statement);
    }
  }
  // "community minter=epoch", ascending.
  std::vector<std::string> pointers() {
    const std::string select =
        "SELECT community_key_id || ' ' || minter_key_id || '=' || epoch FROM "
        "federation_community_dek_epoch ORDER BY 1";
    std::vector<std::string> out;
    if constexpr (std::is_same_v<Store, SqliteStore>) {
      out = this->store_.backend->run_reader_task([&](sqlite::Connection& connection) {
        sqlite::Statement statement = connection.prepare_uncached(select);
        std::vector<std::string> rows;
        while (statement.step()) rows.push_back(statement.column_text(0));
        return rows;
      });
    } else {
      auto connection = this->store_.scratch->connect();
      connection.exec("SET search_path TO fenralens");
      const postgres::PgResult rows = connection.exec(select);
      for (int row = 0; row < rows.rows(); ++row) out.push_back(rows.text(row, 0));
    }
    return out;
  }
};
TYPED_TEST_SUITE(RelationalMembershipWrites, RelationalBackends);

TYPED_TEST(RelationalMembershipWrites, AStoredRemovalAdvancesEveryPointerOfTheCommunityOnce) {
  const auto& dir = this->dir();
  this->store_.backend->set_node_key_id("node-self");
  this->sql(
      {"INSERT INTO federation_community_dek (community_key_id, minter_key_id, epoch, "
       "wrap_algorithm, wrapped_dek) VALUES ('com', 'keys-only', 0, "
       "'aes256_gcm_content_master', 'wrap')",
       "INSERT INTO federation_community_dek_epoch (community_key_id, minter_key_id, epoch) "
       "VALUES ('com', 'node-self', 2), ('com', 'peer-minter', 5), "
       "('other', 'peer-minter', 7)"});
  const SignedMembershipRows rows = signed_membership_rows(this->signers_);
  dir.put_community_membership_revocation(rows.community_revocation);
  const std::vector<std::string> advanced = {"com keys-only=1", "com node-self=3",
                                             "com peer-minter=6", "other peer-minter=7"};
  EXPECT_EQ(this->pointers(), advanced);

  dir.put_community_membership_revocation(rows.community_revocation);
  EXPECT_EQ(this->pointers(), advanced);
  // Offered again under another row hash it is not held: the full apply finds the row stored
  // and advances nothing.
  records::SignedCommunityMembershipRevocation other = rows.community_revocation;
  other.community_membership_revocation.persist_row_hash = std::string(64, 'f');
  dir.put_community_membership_revocation(other);
  EXPECT_EQ(this->pointers(), advanced);
  // Family removals leave community pointers alone.
  dir.put_family_membership_revocation(rows.family_revocation);
  EXPECT_EQ(this->pointers(), advanced);
}

// A community with no key rows and no pointers gets this node's own pointer at epoch 1.
TYPED_TEST(RelationalMembershipWrites, ACommunityWithoutKeysGetsThisNodesPointerAtOne) {
  this->store_.backend->set_node_key_id("node-self");
  this->dir().put_community_membership_revocation(
      signed_membership_rows(this->signers_).community_revocation);
  EXPECT_EQ(this->pointers(), std::vector<std::string>{"com node-self=1"});
}

// Without this node's key id every pointer of the community advances, and none is created.
TYPED_TEST(RelationalMembershipWrites, WithoutANodeKeyIdEveryHeldPointerAdvances) {
  this->sql(
      {"INSERT INTO federation_community_dek_epoch (community_key_id, minter_key_id, epoch) "
       "VALUES ('com', 'node-self', 2), ('com', 'peer-minter', 0)"});
  this->dir().put_community_membership_revocation(
      signed_membership_rows(this->signers_).community_revocation);
  EXPECT_EQ(this->pointers(), (std::vector<std::string>{"com node-self=3", "com peer-minter=1"}));
}

// When a membership table's greatest serve position lies ahead of the clock (the clock stepped
// back), the next row is served one microsecond after it, not at the current instant.
TYPED_TEST(RelationalMembershipWrites, APositionAheadOfTheClockIsFollowedByOneMicrosecond) {
  const auto& dir = this->dir();
  const SignedMembershipRows rows = signed_membership_rows(this->signers_);
  dir.put_family_membership_widening(rows.family_widening);
  dir.put_community_membership_listing(rows.community_listing);
  this->sql(
      {"UPDATE federation_family_membership_widenings SET admitted_at = "
       "'2999-01-01T00:00:00+00:00'",
       "UPDATE federation_community_membership_listings SET admitted_at = "
       "'2999-01-01T00:00:00+00:00'"});
  const base::Instant later = base::parse_rfc3339("2026-02-02T00:00:00Z");
  records::SignedFamilyMembershipWidening widening;
  widening.family_membership_widening = {"fam", "carol", later, later, {}, ""};
  dir.put_family_membership_widening(signed_over(
      widening, codecs::family_membership_widening_value(widening.family_membership_widening),
      this->signers_.alice));
  records::SignedCommunityMembershipListing listing;
  listing.community_membership_listing = {"com", "bob", later, "public", ""};
  dir.put_community_membership_listing(signed_over(
      listing, codecs::community_membership_listing_value(listing.community_membership_listing),
      this->signers_.bob));

  const base::Instant next = base::parse_rfc3339("2999-01-01T00:00:00.000001Z");
  const auto widenings = dir.list_signed_family_membership_widenings_since(std::nullopt, 10);
  ASSERT_THAT(widenings, ::testing::SizeIs(2));
  EXPECT_EQ(widenings[1].widening.family_membership_widening.effective_at, later);
  EXPECT_EQ(widenings[1].admitted_at, next);
  const auto listings = dir.list_signed_community_membership_listings_since(std::nullopt, 10);
  ASSERT_THAT(listings, ::testing::SizeIs(2));
  EXPECT_EQ(listings[1].listing.community_membership_listing.member_key_id, "bob");
  EXPECT_EQ(listings[1].admitted_at, next);
}

// A PostgreSQL membership write whose commit fails (a deferred check planted on its table
// refuses at COMMIT) is the backend error "commit tx: ..." of every membership kind, and leaves
// nothing served.
template <typename Store>
class MembershipCommitFaults : public RelationalMembershipWrites<Store> {};
TYPED_TEST_SUITE(MembershipCommitFaults, ::testing::Types<PostgresStore>);

TYPED_TEST(MembershipCommitFaults, AFailedCommitIsTheCommitTxErrorAndServesNothing) {
  const std::map<std::string, std::string> tables = {
      {"family widening", "federation_family_membership_widenings"},
      {"family revocation", "federation_family_membership_revocations"},
      {"community widening", "federation_community_membership_widenings"},
      {"community revocation", "federation_community_membership_revocations"},
      {"community listing", "federation_community_membership_listings"},
  };
  this->sql(
      {"CREATE FUNCTION refuse_at_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "RAISE EXCEPTION 'planted commit fault'; END $$"});
  for (const KindCase& c : membership_kinds(signed_membership_rows(this->signers_))) {
    SCOPED_TRACE(c.name);
    const std::string& table = tables.at(c.name);
    this->sql({"CREATE CONSTRAINT TRIGGER planted AFTER INSERT ON " + table +
               " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION refuse_at_commit()"});
    try {
      c.first_offer(this->dir());
      ADD_FAILURE() << "the write succeeded";
    } catch (const records::FederationError& error) {
      EXPECT_EQ(error.kind_token(), "federation_backend");
      EXPECT_THAT(std::string(error.what()), ::testing::StartsWith("backend: commit tx: "));
      EXPECT_THAT(std::string(error.what()), ::testing::HasSubstr("planted commit fault"));
    }
    EXPECT_THAT(c.served(this->dir()), ::testing::IsEmpty());
    this->sql({"DROP TRIGGER planted ON " + table});
  }
}

}  // namespace
}  // namespace fenra::store::test
