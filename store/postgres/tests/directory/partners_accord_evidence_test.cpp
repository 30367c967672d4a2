// The PostgreSQL partner-record feeds (unsigned and steward-signed), the accord quorum evidence
// feed and the participation read it assembles bundles from. These planes have no PostgreSQL
// writes yet, so rows are written straight into their tables; every read goes through the
// directory. Each test runs on a freshly migrated database of its own (skipped without a server,
// failed under CI).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/accord_evidence.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/records/accord_evidence.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/partner_record.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "store/postgres/tests/directory_test_rows.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store::postgres {
namespace {

using records::FederationError;
using records::FeedPosition;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
namespace json = base::json;

using test::at;
using test::refusal_of;

// A position and key of one served element, as a consumer keeps them for its cursor.
struct Served {
  // The value a feed orders by first: `admitted_at` for the two partner feeds, `evidence_at` for
  // the accord evidence feed.
  base::Instant position;
  // Breaks ties between equal positions: the `attestation_id` of a partner record, the proposal
  // digest of an evidence bundle.
  std::string key;
  bool operator==(const Served&) const = default;
};
// Lets a failed page comparison print readable positions and keys instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Served& s) {
  return out << base::format_rfc3339(s.position) << " " << s.key;
}

// Feeds resume strictly after the cursor's (position, key) pair, so passing the last element
// served asks for the one following it.
FeedPosition cursor_at(const Served& last) { return {last.position, last.key}; }

// The order every feed is held to. The key comparison is the byte-wise one of `std::string`, so a
// feed that sorted its keys by another collation could disagree with it.
bool by_position_then_key(const Served& a, const Served& b) {
  return std::tie(a.position, a.key) < std::tie(b.position, b.key);
}

// ---- Rows --------------------------------------------------------------------------------------

const std::string kEnvelope = R"({"license": {"caps": ["a", "b"]}, "n": 1.50})";
// The second share leaves out its `mldsa65` signature on purpose: the signed feed must decode that
// as an absent value and not refuse the set.
const std::string kStewards =
    R"([{"member_id":"s-1","ed25519_signature_base64":"ZWQx","mldsa65_signature_base64":"bWwx"},)"
    R"({"member_id":"s-2","ed25519_signature_base64":"ZWQy"}])";

// The defaults give a row that both partner feeds can decode. The columns fixed in the statement
// are mirrored by `stored_partner`, so a change to one has to be made in the other.
void insert_partner(PgConnection& sql, const std::string& attestation_id, base::Instant admitted_at,
                    const std::string& stewards = kStewards, int threshold = 2,
                    std::optional<base::Instant> withdrawn_at = std::nullopt) {
  // `asserted_at` lies years before the admission times the tests use and is the same for each
  // row, so it cannot stand in for `admitted_at` as the feed position. The deployment limit
  // 4294967295 is the largest value 32 unsigned bits hold.
  sql.exec(
      "INSERT INTO fenralens.federation_partner_records (attestation_id, license_id, partner_id, "
      "org_id, license_type, max_autonomy_tier, requires_supervisor, deployment_limit, "
      "offline_grace_hours, status, revision, issued_at, expires_at, asserted_at, signed_envelope, "
      "withdrawn_at, persist_row_hash, steward_signatures, threshold, admitted_at) VALUES ($1, "
      "'lic-1', 'partner-1', 'org-1', 'fleet', 'A2', true, 4294967295, 72, 'active', 7, "
      "'2026-01-01T00:00:00Z', '2027-01-01T00:00:00Z', '2020-01-01T00:00:00Z', $2, $3, 'row-hash', "
      "$4, $5, $6)",
      {attestation_id, kEnvelope, withdrawn_at, stewards, threshold, admitted_at});
}

// Only the nonce varies, so it is what gives two test proposals different digests. The same nonce
// rebuilds the same proposal, which lets a test work out a row's key before the row exists.
records::AccordProposal proposal(const std::string& nonce) {
  return {"fam-accord",   records::AccordAction::roster_change,
          nonce,          "2026-04-01T00:00:00Z",
          "prior-digest", "payload-digest"};
}

// Stores `p` under its own digest, which the feed's cursor ids carry.
std::string insert_proposal(PgConnection& sql, const records::AccordProposal& p,
                            base::Instant created_at,
                            std::optional<std::string> authority_signature = std::nullopt) {
  const std::string digest = federation::accord::compute_proposal_digest(p);
  // The action column is a literal that fits what `proposal` builds. A proposal with another
  // action would leave the column and the stored JSON in disagreement.
  sql.exec(
      "INSERT INTO fenralens.accord_proposal (proposal_digest, family_key_id, action, nonce, "
      "window_until, prior_family_digest, payload_sha256, proposal_json, authority_signature, "
      "persist_row_hash, created_at) VALUES ($1, $2, 'roster_change', $3, $4, $5, $6, $7, $8, "
      "'proposal-hash', $9)",
      {digest, p.family_key_id, p.nonce, p.window_until, p.prior_family_digest, p.payload_sha256,
       codecs::write_accord_proposal(p), authority_signature, created_at});
  return digest;
}

// `member` fills both the member id and the signer named in the signature. `digest` should come
// from `insert_proposal`, so that the vote belongs to a stored proposal.
records::AccordParticipation participation(const std::string& digest, const std::string& member,
                                           records::AccordVote vote = records::AccordVote::yes) {
  records::AccordParticipation p;
  p.family_key_id = "fam-accord";
  p.proposal_digest = digest;
  p.member_id = member;
  p.vote = vote;
  p.window_until = "2026-04-01T00:00:00Z";
  p.signed_at = "2026-03-01T00:00:00Z";
  p.signature = {member, "ZWQ=", "bWw="};
  return p;
}

void insert_participation(PgConnection& sql, const records::AccordParticipation& p,
                          const std::string& pinned_pubkey, base::Instant arrival) {
  // The vote column says 'yes' even for a participation that votes no; the real vote is only in
  // `participation_json`. The bundle test stores a no vote this way and expects it back as no, so
  // the reader has to take the vote from the JSON.
  sql.exec(
      "INSERT INTO fenralens.accord_participation (proposal_digest, member_id, pinned_pubkey, "
      "vote, window_until, signed_at, server_arrival_at, participation_json, persist_row_hash) "
      "VALUES ($1, $2, $3, 'yes', $4, $5, $6, $7, 'participation-hash')",
      {p.proposal_digest, p.member_id, pinned_pubkey, p.window_until, p.signed_at, arrival,
       codecs::write_accord_participation(p)});
}

// ---- Fixture -----------------------------------------------------------------------------------

class PostgresPartnerAccordFeedsTest : public test::MigratedDirectoryTest {
 protected:
  PostgresPartnerAccordFeedsTest() : MigratedDirectoryTest("fenra_partner_accord") {}
};

// One feed seen the same way for every plane: write a row under a key at a position, read a page.
struct Feed {
  const char* name;
  // The tie-break key a row written under `name` is served with.
  std::function<std::string(const std::string&)> key_of;
  // Writes one row and returns the key it will be served with, so a test need not know whether
  // that is the name itself or a digest made from it.
  std::function<std::string(PgConnection&, const std::string&, base::Instant)> insert;
  // Reads one page and reduces it to positions and keys, which is all the paging tests compare. An
  // empty `since` starts at the beginning.
  std::function<std::vector<Served>(const PostgresDirectory&, const std::optional<FeedPosition>&,
                                    std::uint32_t)>
      page;
};

// The signed partner feed serves each record with its position, which must be the row's
// admitted_at as stored: the consumer resumes from it.
std::vector<Served> signed_partner_page(const PostgresDirectory& d, PgConnection& sql,
                                        const std::optional<FeedPosition>& since,
                                        std::uint32_t limit) {
  std::vector<Served> out;
  for (const records::ServedSignedPartnerRecord& r :
       d.list_signed_partner_records_since(since, limit)) {
    const std::string& id = r.signed_partner_record.partner_record.attestation_id;
    // Asks the table directly, by id, so the served position is checked against a source other
    // than the feed under test. It costs one query per record. A mismatch is reported but does not
    // stop the page from being returned.
    const PgResult row = sql.exec(
        "SELECT admitted_at FROM fenralens.federation_partner_records WHERE attestation_id = $1",
        {id});
    EXPECT_EQ(r.admitted_at, row.instant(0, 0)) << id;
    out.push_back({r.admitted_at, id});
  }
  return out;
}

// The signed partner feed keeps a reference to `reader`, so that connection must outlive the
// returned list. It is used on the thread that calls `page`; a concurrent writer needs a
// connection of its own.
std::vector<Feed> feeds(PgConnection& reader) {
  // Both partner feeds read the same table, so they share this writer and differ only in how they
  // read.
  auto partner = [](PgConnection& sql, const std::string& key, base::Instant p) {
    insert_partner(sql, key, p);
    return key;
  };
  auto same = [](const std::string& name) { return name; };
  return {
      {"list_partner_records_since", same, partner,
       [](const PostgresDirectory& d, const std::optional<FeedPosition>& since, std::uint32_t n) {
         std::vector<Served> out;
         for (const records::ServedPartnerRecord& e : d.list_partner_records_since(since, n)) {
           out.push_back({e.admitted_at, e.partner_record.attestation_id});
         }
         return out;
       }},
      {"list_signed_partner_records_since", same, partner,
       [&reader](const PostgresDirectory& d, const std::optional<FeedPosition>& since,
                 std::uint32_t n) { return signed_partner_page(d, reader, since, n); }},
      {"list_signed_accord_quorum_evidence_since",
       [](const std::string& name) {
         // Builds the same proposal as the insert function below, so the digest predicted here is
         // the one the row is stored under.
         return federation::accord::compute_proposal_digest(proposal(name));
       },
       [](PgConnection& sql, const std::string& key, base::Instant p) {
         // The proposal is stored without votes, so its bundle is served at `created_at`, the
         // position passed in.
         return insert_proposal(sql, proposal(key), p);
       },
       [](const PostgresDirectory& d, const std::optional<FeedPosition>& since, std::uint32_t n) {
         std::vector<Served> out;
         for (const records::AccordQuorumEvidence& e :
              d.list_signed_accord_quorum_evidence_since(since, n)) {
           // The key is recomputed from the served proposal, so a field changed on the way through
           // storage would normally show up as a wrong key.
           out.push_back({e.evidence_at, federation::accord::compute_proposal_digest(e.proposal)});
         }
         return out;
       }},
  };
}

// ---- Paging ------------------------------------------------------------------------------------

TEST_F(PostgresPartnerAccordFeedsTest, EachFeedPagesByPositionThenKey) {
  // The positions are one microsecond apart, the finest step a PostgreSQL timestamp holds. A feed
  // or cursor that rounded to milliseconds would merge all four into one tie.
  const base::Instant p1 = at("2026-03-01T00:00:00.000001Z");
  const base::Instant p2 = at("2026-03-01T00:00:00.000002Z");
  const base::Instant p3 = at("2026-03-01T00:00:00.000003Z");
  const base::Instant p4 = at("2026-03-01T00:00:00.000004Z");
  for (const Feed& feed : feeds(*sql_)) {
    SCOPED_TRACE(feed.name);
    // The two partner feeds share a table, so without this the second would start with the rows
    // left by the first.
    sql_->exec_script(
        "DELETE FROM fenralens.federation_partner_records; DELETE FROM "
        "fenralens.accord_participation; DELETE FROM fenralens.accord_proposal");
    EXPECT_THAT(feed.page(*dir_, std::nullopt, 10), IsEmpty());
    // Written out of order; three rows share p2.
    std::vector<Served> expected = {
        {p2, feed.insert(*sql_, "c", p2)}, {p3, feed.insert(*sql_, "d", p3)},
        {p2, feed.insert(*sql_, "a", p2)}, {p1, feed.insert(*sql_, "e", p1)},
        {p2, feed.insert(*sql_, "b", p2)},
    };
    // The expected order is computed because the tie at p2 depends on the feed. The partner feeds
    // give e, a, b, c, d; the evidence feed orders the three tied rows by digest, which need not
    // follow their names.
    std::sort(expected.begin(), expected.end(), by_position_then_key);
    EXPECT_THAT(feed.page(*dir_, std::nullopt, 10), ElementsAreArray(expected));
    // A limit of zero means an empty page, not an unlimited one.
    EXPECT_THAT(feed.page(*dir_, std::nullopt, 0), IsEmpty());
    EXPECT_THAT(feed.page(*dir_, std::nullopt, 2), ElementsAre(expected[0], expected[1]));
    // A cursor inside the tie at p2 continues inside it; the named row is never served again.
    EXPECT_THAT(feed.page(*dir_, cursor_at(expected[1]), 2), ElementsAre(expected[2], expected[3]));
    // A cursor on the last row yields an empty page, which is how a consumer learns that it has
    // caught up.
    EXPECT_THAT(feed.page(*dir_, cursor_at(expected.back()), 10), IsEmpty());
    // A position alone with an empty id serves the whole tie again.
    EXPECT_THAT(feed.page(*dir_, FeedPosition{p2, ""}, 1), ElementsAre(expected[1]));
    // A cursor past every row's position serves nothing, one before them all serves everything.
    EXPECT_THAT(feed.page(*dir_, FeedPosition{p4, ""}, 10), IsEmpty());
    EXPECT_THAT(feed.page(*dir_, FeedPosition{at("2026-02-28T00:00:00Z"), "zzz"}, 10),
                ElementsAreArray(expected));
    // A row asserted long ago but admitted after the consumer's cursor reaches it next.
    const Served late{p4, feed.insert(*sql_, "0-late", p4)};
    // In the partner feeds the key "0-late" sorts before "d", the key in the cursor. The row is
    // still served because p4 is after p3 and the position is compared before the key.
    EXPECT_THAT(feed.page(*dir_, cursor_at(expected.back()), 10), ElementsAre(late));
  }
}

// A writer thread commits 24 rows while this thread pages with a small limit. The test passes only
// if the pages, joined together, equal the full sorted list: nothing lost, repeated or out of
// order.
TEST_F(PostgresPartnerAccordFeedsTest, AConsumerPagingDuringInsertsGetsEveryRowOnceInOrder) {
  for (const Feed& feed : feeds(*sql_)) {
    SCOPED_TRACE(feed.name);
    sql_->exec_script(
        "DELETE FROM fenralens.federation_partner_records; DELETE FROM "
        "fenralens.accord_participation; DELETE FROM fenralens.accord_proposal");
    // The writer stamps positions that only grow, as the serve-position allocators do, three
    // rows to a position, and commits each row before the next in (position, key) order, so a
    // row never lands behind a consumer that has already passed its place.
    const std::int64_t origin_us =
        static_cast<std::int64_t>(base::Instant::now().unix_nanos() / 1000);
    // `name` is what the insert function takes, `served` is what the feed should return for it.
    // For the evidence feed the two keys differ.
    struct Row {
      std::string name;
      Served served;
    };
    std::vector<Row> rows;
    for (int i = 0; i < 24; ++i) {
      // 7 and 24 share no factor, so this visits each number from 0 to 23 once. The names are
      // unique but do not follow the positions: i = 0, 1, 2 give row-0, row-7, row-14, and i = 3
      // gives row-21.
      const std::string name = "row-" + std::to_string((i * 7) % 24);
      // The integer division groups the rows in threes, 5 microseconds apart: i = 0 to 2 sit at
      // the origin, i = 3 to 5 at +5, and i = 21 to 23 at +35.
      rows.push_back(
          {name,
           {base::Instant::from_unix_nanos((origin_us + i / 3 * 5) * 1000), feed.key_of(name)}});
    }
    // Sorting before writing is what puts rows of one position in key order. Had a smaller key of
    // a tie been written after a larger one, a consumer could already have passed its place.
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return by_position_then_key(a.served, b.served); });
    std::atomic<bool> done{false};
    std::thread writer([&] {
      // The writer opens its own connection because the main thread is using `sql_` and the
      // directory at the same time.
      PgConnection connection = db_->connect();
      for (const Row& row : rows) feed.insert(connection, row.name, row.served.position);
      // Set after the last insert has returned, so a reader that sees true can rely on all rows
      // being there.
      done = true;
    });
    std::vector<Served> seen;
    std::optional<FeedPosition> since;
    // Ends after two empty pages in a row, the first of them read once the writer was known to be
    // done. An empty page before that only means the consumer is ahead of the writer.
    for (bool last_round = false;;) {
      // Must be read before the page. Read afterwards, the flag could turn true for a row
      // committed just after the page was taken, and the empty page would wrongly count as final.
      const bool finished = done.load();
      // A page may hold fewer than three rows when the writer is in the middle of a tie, so the
      // cursor can stop between rows that share a position.
      const std::vector<Served> page = feed.page(*dir_, since, 3);
      ASSERT_LE(page.size(), 3u);
      seen.insert(seen.end(), page.begin(), page.end());
      // A cursor that does not move past what it served would page forever.
      if (seen.size() > rows.size()) break;
      // An empty page leaves the cursor where it was, so the next read asks again from the same
      // place.
      if (!page.empty()) since = cursor_at(page.back());
      if (page.empty() && last_round) break;
      last_round = finished && page.empty();
    }
    writer.join();
    std::vector<Served> expected;
    for (const Row& row : rows) expected.push_back(row.served);
    EXPECT_THAT(seen, ElementsAreArray(expected));
  }
}

// ---- Partner records ---------------------------------------------------------------------------

records::PartnerRecord stored_partner(const std::string& attestation_id) {
  records::PartnerRecord r;
  r.attestation_id = attestation_id;
  r.license_id = "lic-1";
  r.partner_id = "partner-1";
  r.org_id = "org-1";
  r.license_type = "fleet";
  r.max_autonomy_tier = "A2";
  r.requires_supervisor = true;
  r.deployment_limit = 4294967295u;
  r.offline_grace_hours = 72;
  r.status = "active";
  r.revision = 7;
  r.issued_at = at("2026-01-01T00:00:00Z");
  r.expires_at = at("2027-01-01T00:00:00Z");
  r.asserted_at = at("2020-01-01T00:00:00Z");
  // Parsed from the same text that was stored, so the comparison is between JSON values and not
  // between strings.
  r.signed_envelope = json::parse(kEnvelope);
  r.persist_row_hash = "row-hash";
  return r;
}

TEST_F(PostgresPartnerAccordFeedsTest, PartnerFeedsCarryTheStoredRecordAndItsSignatureSet) {
  const base::Instant p = at("2026-03-01T10:11:12.345678Z");
  insert_partner(*sql_, "att-1", p, kStewards, 2, at("2026-02-01T00:00:00Z"));
  // A row stored before the signature set was kept: the column defaults.
  sql_->exec(
      "INSERT INTO fenralens.federation_partner_records (attestation_id, license_id, partner_id, "
      "org_id, license_type, max_autonomy_tier, requires_supervisor, deployment_limit, "
      "offline_grace_hours, status, revision, issued_at, expires_at, asserted_at, signed_envelope, "
      "persist_row_hash, admitted_at) SELECT 'att-2', license_id, partner_id, org_id, "
      "license_type, max_autonomy_tier, requires_supervisor, deployment_limit, "
      "offline_grace_hours, status, revision, issued_at, expires_at, asserted_at, signed_envelope, "
      "persist_row_hash, admitted_at FROM fenralens.federation_partner_records");

  records::PartnerRecord withdrawn = stored_partner("att-1");
  withdrawn.withdrawn_at = at("2026-02-01T00:00:00Z");
  const records::PartnerRecord legacy = stored_partner("att-2");

  // The unsigned feed serves withdrawn rows like any other, with their positions.
  EXPECT_THAT(dir_->list_partner_records_since(std::nullopt, 10),
              ElementsAre(records::ServedPartnerRecord{withdrawn, p},
                          records::ServedPartnerRecord{legacy, p}));

  const records::SignedPartnerRecord expected_signed{
      withdrawn, {{"s-1", "ZWQx", "bWwx"}, {"s-2", "ZWQy", std::nullopt}}, 2};
  // The column defaults are served as an empty signature set with threshold 0; such a row is
  // neither skipped nor refused.
  const records::ServedSignedPartnerRecord served_legacy{{legacy, {}, 0}, p};
  EXPECT_THAT(dir_->list_signed_partner_records_since(std::nullopt, 10),
              ElementsAre(records::ServedSignedPartnerRecord{expected_signed, p}, served_legacy));
  // A cursor taken from one feed continues the other.
  EXPECT_THAT(dir_->list_signed_partner_records_since(FeedPosition{p, "att-1"}, 10),
              ElementsAre(served_legacy));
}

// Each case damages one column of the second of two rows and expects a Backend error instead of a
// page. Columns that only the signed feed reads must leave the unsigned feed working.
TEST_F(PostgresPartnerAccordFeedsTest, APartnerRowThatDoesNotDecodeFailsTheWholePage) {
  struct Case {
    const char* what;
    const char* update;
    bool unsigned_fails;  // false: a column the unsigned feed does not read
    std::string detail_start;
  };
  // Each `update` is a SET clause put into an UPDATE statement. The numeric cases sit just outside
  // the accepted range: 4294967296 is one more than the limit `insert_partner` stores, and -1 is
  // one below zero. PostgreSQL accepts 'infinity' as a timestamp, so that row can be stored and
  // fails only when read.
  const Case cases[] = {
      {"an envelope that is not JSON", "signed_envelope = '{'", true, "signed_envelope decode: "},
      {"a deployment limit beyond 32 bits", "deployment_limit = 4294967296", true,
       "decode column deployment_limit: value 4294967296 out of range"},
      {"a negative grace", "offline_grace_hours = -1", true,
       "decode column offline_grace_hours: value -1 out of range"},
      {"a negative revision", "revision = -1", true,
       "decode column revision: value -1 out of range"},
      {"an infinite position", "admitted_at = 'infinity'", true, "decode column admitted_at: "},
      {"a signature set that is no array", "steward_signatures = '{}'", false,
       "deserialize steward signatures: invalid type: expected a sequence of threshold "
       "signatures"},
      {"a share without a member", "steward_signatures = '[{\"ed25519_signature_base64\":\"x\"}]'",
       false, "deserialize steward signatures: "},
      {"a negative threshold", "threshold = -1", false,
       "decode column threshold: value -1 out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql_->exec_script("DELETE FROM fenralens.federation_partner_records");
    // A good row first: the page must not come back partial.
    insert_partner(*sql_, "good", at("2026-03-01T00:00:00Z"));
    // Admitted a day after the good row, so it comes second in the page.
    insert_partner(*sql_, "bad", at("2026-03-02T00:00:00Z"));
    // The row is inserted valid and then damaged, so the column named in the case is the only
    // thing wrong with it.
    sql_->exec_script(std::string("UPDATE fenralens.federation_partner_records SET ") + c.update +
                      " WHERE attestation_id = 'bad'");
    const FederationError signed_error =
        refusal_of([&] { dir_->list_signed_partner_records_since(std::nullopt, 10); });
    EXPECT_EQ(signed_error.kind(), FederationError::Kind::Backend);
    EXPECT_THAT(signed_error.detail(), StartsWith(c.detail_start));
    if (c.unsigned_fails) {
      const FederationError error =
          refusal_of([&] { dir_->list_partner_records_since(std::nullopt, 10); });
      EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
      EXPECT_THAT(error.detail(), StartsWith(c.detail_start));
    } else {
      // Both rows are served, the damaged one included, because the broken column plays no part in
      // the unsigned feed.
      EXPECT_EQ(dir_->list_partner_records_since(std::nullopt, 10).size(), 2u);
    }
  }
}

// ---- Accord evidence ---------------------------------------------------------------------------

TEST_F(PostgresPartnerAccordFeedsTest, ABundleCarriesItsVotesAndComesAgainWhenOneArrives) {
  const base::Instant t1 = at("2026-03-01T00:00:01Z");
  const base::Instant t2 = at("2026-03-01T00:00:02Z");
  const base::Instant t3 = at("2026-03-01T00:00:03Z");
  const base::Instant t4 = at("2026-03-01T00:00:04Z");
  const records::AccordProposal first = proposal("n-1");
  const records::AccordProposal second = proposal("n-2");
  const std::string signature = R"({"authority_key_id":"k-a","signature":"c2ln"})";
  const std::string a = insert_proposal(*sql_, first, t1, signature);
  // This is the JSON value null, stored in the column as such and distinct from an SQL NULL.
  const std::string b = insert_proposal(*sql_, second, t2, "null");

  // Votes arriving in one order are served by member_id.
  const records::AccordParticipation zed = participation(a, "seat-z");
  const records::AccordParticipation amy = participation(a, "seat-a", records::AccordVote::no);
  // Both votes arrive at t1 and zed has the smaller pinned key, so the order of
  // `list_accord_participations` would put zed first. The bundle is expected as amy, zed, which
  // shows that it is sorted again by member.
  insert_participation(*sql_, zed, "pk-1", t1);
  insert_participation(*sql_, amy, "pk-2", t1);

  const std::vector<records::AccordQuorumEvidence> page =
      dir_->list_signed_accord_quorum_evidence_since(std::nullopt, 10);
  const records::AccordQuorumEvidence bundle_a{first, json::parse(signature), {amy, zed}, t1};
  // A stored JSON null is no signature; a proposal without votes is served at its arrival.
  const records::AccordQuorumEvidence bundle_b{second, std::nullopt, {}, t2};
  EXPECT_THAT(page, ElementsAre(bundle_a, bundle_b));

  // A vote on the first proposal after the consumer passed it moves that bundle past the cursor.
  const records::AccordParticipation late = participation(a, "seat-m");
  insert_participation(*sql_, late, "pk-3", t3);
  // The same proposal comes again as a whole bundle, not as a single vote. Its position is now t3,
  // the later of t1 and t3, and seat-m falls between seat-a and seat-z.
  const records::AccordQuorumEvidence moved{first, json::parse(signature), {amy, late, zed}, t3};
  EXPECT_THAT(dir_->list_signed_accord_quorum_evidence_since(FeedPosition{t2, b}, 10),
              ElementsAre(moved));
  // A vote older than the proposal's own arrival does not move it back.
  insert_participation(*sql_, participation(b, "seat-b"), "pk-4", t1);
  // The second bundle stays at t2, the later of t2 and t1. The cursor names the first bundle at
  // its old position t1, yet that bundle is served again, since it now stands at t3. Only the
  // position of the second is checked, because its votes have changed.
  EXPECT_THAT(
      dir_->list_signed_accord_quorum_evidence_since(FeedPosition{t1, a}, 10),
      ElementsAre(::testing::Field(&records::AccordQuorumEvidence::evidence_at, t2), moved));
  EXPECT_THAT(dir_->list_signed_accord_quorum_evidence_since(FeedPosition{t4, ""}, 10), IsEmpty());
}

TEST_F(PostgresPartnerAccordFeedsTest, ParticipationsComeInArrivalThenPinnedKeyOrder) {
  const base::Instant t = at("2026-03-01T00:00:01Z");
  const std::string digest = insert_proposal(*sql_, proposal("n-1"), t);
  // A proposal without votes and a digest that was never stored both give an empty list, not an
  // error.
  EXPECT_THAT(dir_->list_accord_participations(digest), IsEmpty());
  EXPECT_THAT(dir_->list_accord_participations("no-such-proposal"), IsEmpty());
  const records::AccordParticipation later = participation(digest, "seat-a");
  const records::AccordParticipation pk_b = participation(digest, "seat-b");
  const records::AccordParticipation pk_a = participation(digest, "seat-c");
  // This vote has the smallest member id and the smallest pinned key but arrives last, so it can
  // end up last only if arrival is compared first.
  insert_participation(*sql_, later, "pk-0", at("2026-03-01T00:00:05Z"));
  // The two tied votes are written with pk-b first, and their member ids run opposite to their
  // keys. Neither insertion order nor member order would give the expected pk-a, pk-b.
  insert_participation(*sql_, pk_b, "pk-b", t);
  insert_participation(*sql_, pk_a, "pk-a", t);
  const std::vector<records::StoredAccordParticipation> listed =
      dir_->list_accord_participations(digest);
  // Stops the test here on a wrong count, because the checks below index the first three elements.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_THAT(
      (std::vector{listed[0].participation, listed[1].participation, listed[2].participation}),
      ElementsAre(pk_a, pk_b, later));
  EXPECT_THAT(
      (std::vector{listed[0].pinned_pubkey, listed[1].pinned_pubkey, listed[2].pinned_pubkey}),
      ElementsAre("pk-a", "pk-b", "pk-0"));
  EXPECT_EQ(listed[2].server_arrival_at, at("2026-03-01T00:00:05Z"));
}

// One good bundle stays in place while a second is stored, damaged in one way per case, and read.
// The whole page must fail with the Backend error of the step that could not decode.
TEST_F(PostgresPartnerAccordFeedsTest, AnEvidenceRowThatDoesNotDecodeFailsTheWholePage) {
  // Dated a day before the bad proposal so that it sorts first. The last check relies on this:
  // with a limit of 1 it gets this bundle, although the bad rows of the final case are still
  // stored.
  const std::string good = insert_proposal(*sql_, proposal("n-good"), at("2026-03-01T00:00:00Z"));
  insert_participation(*sql_, participation(good, "seat-a"), "pk-1", at("2026-03-01T00:00:00Z"));
  struct Case {
    const char* what;
    std::string damage;
    std::string detail_start;
  };
  // Each `damage` is a full statement, since the cases touch different tables and one changes a
  // column's type. In that case the stored signature is still valid JSON, and the column type
  // alone causes the failure.
  const Case cases[] = {
      {"a proposal that is not a proposal",
       "UPDATE fenralens.accord_proposal SET proposal_json = '{\"nonce\":\"n-bad\"}' WHERE nonce "
       "= 'n-bad'",
       "proposal deserialize: "},
      {"an infinite arrival, read first as the position",
       "UPDATE fenralens.accord_proposal SET created_at = 'infinity' WHERE nonce = 'n-bad'",
       "evidence_at: "},
      {"a signature column holding text",
       "ALTER TABLE fenralens.accord_proposal ALTER COLUMN authority_signature TYPE TEXT",
       "decode column authority_signature: "},
      // The participation read's own error reaches the consumer unchanged, without the feed's
      // prefix.
      {"a vote that is not a participation",
       "UPDATE fenralens.accord_participation SET participation_json = '{}' WHERE pinned_pubkey = "
       "'pk-bad'",
       "participation deserialize: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the damaged rows of the case before, so each case fails for its own reason. On the
    // first pass there is nothing to delete.
    sql_->exec_script(
        "DELETE FROM fenralens.accord_participation WHERE pinned_pubkey = 'pk-bad'; DELETE FROM "
        "fenralens.accord_proposal WHERE nonce = 'n-bad'");
    const std::string bad =
        insert_proposal(*sql_, proposal("n-bad"), at("2026-03-02T00:00:00Z"), "{\"k\":1}");
    insert_participation(*sql_, participation(bad, "seat-b"), "pk-bad", at("2026-03-02T00:00:00Z"));
    sql_->exec_script(c.damage);
    const FederationError error =
        refusal_of([&] { dir_->list_signed_accord_quorum_evidence_since(std::nullopt, 10); });
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    EXPECT_THAT(error.detail(), StartsWith(c.detail_start));
    // Undoes the case that turned the column into text; for the others the column is already JSONB
    // and keeps its values. The USING clause is required because PostgreSQL does not convert text
    // to JSONB by itself in a type change.
    sql_->exec_script(
        "ALTER TABLE fenralens.accord_proposal ALTER COLUMN authority_signature TYPE JSONB USING "
        "authority_signature::jsonb");
  }
  // The good page alone still reads.
  EXPECT_EQ(dir_->list_signed_accord_quorum_evidence_since(std::nullopt, 1).size(), 1u);
}

// ---- Statement failures ------------------------------------------------------------------------

TEST_F(PostgresPartnerAccordFeedsTest, AFailedStatementIsTheOperationsBackendError) {
  // `accord_proposal` is left in place, so the evidence feed can fail only through the missing
  // participation table.
  sql_->exec_script(
      "DROP TABLE fenralens.federation_partner_records; DROP TABLE fenralens.accord_participation "
      "CASCADE");
  // Each name is both the trace label and the prefix expected on the error, so it has to match the
  // operation's name exactly.
  const std::pair<const char*, std::function<void()>> reads[] = {
      {"list_partner_records_since", [&] { dir_->list_partner_records_since(std::nullopt, 1); }},
      {"list_signed_partner_records_since",
       [&] { dir_->list_signed_partner_records_since(std::nullopt, 1); }},
      {"list_signed_accord_quorum_evidence_since",
       [&] { dir_->list_signed_accord_quorum_evidence_since(std::nullopt, 1); }},
      {"list_accord_participations", [&] { dir_->list_accord_participations("d"); }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    const FederationError error = refusal_of(read);
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    // A failed statement is reported under the name of the operation called, unlike the decode
    // errors above, which start with the column or the step that failed.
    EXPECT_THAT(error.detail(), StartsWith(std::string(name) + ": "));
  }
}

}  // namespace
}  // namespace fenra::store::postgres
