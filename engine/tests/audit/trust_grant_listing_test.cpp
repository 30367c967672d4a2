// The filtered listing of the trust-grant projection on both relational backends: which rows
// each filter member selects, the live-only default, LIKE prefixes, the newest-first order with
// its grant_id tie-break, and the filter's JSON form.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audit_backends.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/engine/audit/audit_service.hpp"
#include "fenra/engine/audit/trust_grant.hpp"

namespace fenra::engine::audit::test {
namespace {

using store::TrustGrantFilter;
using store::TrustGrantWrite;

constexpr std::int64_t kNow = 1'800'000'000;  // the listing's clock (SQLite binds it)
// Far from the wall clock in both directions, so PostgreSQL's NOW() agrees with kNow.
constexpr base::Instant kLongAgo{1'000'000'000, 0};
constexpr base::Instant kFarAhead{4'000'000'000, 0};

struct Planted {
  std::string grantee, granter;
  store::TrustPurpose purpose;
  std::string scope;
  // An offset that SetUp adds to 1'700'000'000, so 10 becomes 1'700'000'010. Larger values are
  // newer and come earlier in the listing.
  std::int64_t granted;  // seconds
  // Without a value the grant has no expiry and counts as unexpired at every clock.
  std::optional<base::Instant> expires;
  bool revoked = false;
};

// Eight rows: one revoked, one expired, one expiring in the far future, the rest live; dave's two
// share a granted_at.
const std::vector<Planted> kRows = {
    {"alice", "node-a", store::TrustPurpose::Technical, "abc/docs", 10, std::nullopt},
    {"alice", "node-b", store::TrustPurpose::Technical, "a_c", 20, kFarAhead},
    {"alice", "node-a", store::TrustPurpose::Deferral, "*", 30, std::nullopt},
    {"bob", "node-a", store::TrustPurpose::Service, "xyz", 40, std::nullopt, true},
    {"bob", "node-b", store::TrustPurpose::Service, "abd", 50, kLongAgo},
    {"carol", "node-a", store::TrustPurpose::Contribution, "ab", 60, std::nullopt},
    {"dave", "node-a", store::TrustPurpose::Contribution, "same-1", 70, std::nullopt},
    {"dave", "node-a", store::TrustPurpose::Contribution, "same-2", 70, std::nullopt},
};

class Listing : public AuditBackendTest {
 protected:
  void SetUp() override {
    // The base fixture is set up before backend() is used for the inserts below.
    AuditBackendTest::SetUp();
    std::int64_t event = 0;
    for (const Planted& p : kRows) {
      TrustGrantWrite row;
      row.grantee_key = p.grantee;
      row.granter_key = p.granter;
      row.purpose = p.purpose;
      row.scope = p.scope;
      // The fraction is in whole microseconds, the precision of the six-digit time text that the
      // SQLite condition is given further down.
      row.granted_at = base::Instant{1'700'000'000 + p.granted, 123'456'000};
      row.expires_at = p.expires;
      if (p.revoked) {
        // The revocation takes the grant's own instant and its granter, which the test on whole
        // rows checks again by value.
        row.revoked_at = row.granted_at;
        row.revoked_by = p.granter;
      }
      // Ids run from 1 to 8 in the order of kRows, and the 32 hash bytes repeat the same number,
      // so no two planted rows share an event.
      row.chain_event_id = ++event;
      row.chain_event_hash.assign(32, static_cast<std::uint8_t>(event));
      row.tenant_id = "t";
      backend().rows()->upsert_trust_grant(row);
    }
  }

  // The grantees of the listing, in its order.
  std::vector<std::string> grantees(const TrustGrantFilter& filter) {
    // The clock is fixed at kNow, which makes expiry on SQLite independent of the machine's time.
    const AuditService service(backend().rows(), [] { return base::Instant{kNow, 0}; });
    std::vector<std::string> out;
    for (const auto& row : service.list_trust_grants(filter)) out.push_back(row.grantee_key);
    return out;
  }
};

TEST_P(Listing, EachFilterMemberSelectsItsRowsNewestFirst) {
  // Switches off the live-only default, so a case built on it shows the effect of its own member
  // and nothing else.
  auto all = [] {
    TrustGrantFilter f;
    f.include_revoked = f.include_expired = true;
    return f;
  };
  struct Case {
    const char* name;
    TrustGrantFilter filter;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases;
  // Both of bob's rows drop out, one revoked and one expired. Alice's a_c stays, as its expiry is
  // still ahead.
  cases.push_back({"empty: live only", {}, {"dave", "dave", "carol", "alice", "alice", "alice"}});
  cases.push_back({"everything", all(),
                   {"dave", "dave", "carol", "bob", "bob", "alice", "alice", "alice"}});
  // f is copied into each case, then reassigned before the next one. Without that reset a member
  // set earlier would narrow the later cases too.
  TrustGrantFilter f = all();
  f.include_expired = false;
  cases.push_back({"revoked kept, expired left out", f,
                   {"dave", "dave", "carol", "bob", "alice", "alice", "alice"}});
  // The expected names equal those of the case above, because one of bob's rows stays either way:
  // the revoked xyz there, the expired abd here.
  f = all();
  f.include_revoked = false;
  cases.push_back({"expired kept, revoked left out", f,
                   {"dave", "dave", "carol", "bob", "alice", "alice", "alice"}});
  f = {};
  f.grantee_key = "alice";
  f.purpose = store::TrustPurpose::Technical;
  // Two of alice's three rows are Technical. Her Deferral row is cut by the purpose, so the two
  // conditions are joined with AND.
  cases.push_back({"grantee and purpose", f, {"alice", "alice"}});
  f = {};
  f.granter_key = "node-b";
  // node-b also granted bob's abd, but this filter keeps the live-only default and that row has
  // expired.
  cases.push_back({"granter", f, {"alice"}});
  f = all();
  f.scope_prefix = "ab";
  // Matches ab itself, abd and abc/docs, so a scope equal to the prefix counts. a_c does not
  // match, as its second character is not b.
  cases.push_back({"prefix", f, {"carol", "bob", "alice"}});
  f = all();
  f.scope_prefix = "a_c";  // the underscore is a wildcard: abc/docs matches too
  cases.push_back({"underscore wildcard", f, {"alice", "alice"}});
  f = all();
  f.scope_prefix = "";
  // An empty prefix must select the same rows as no prefix; the expected list is therefore taken
  // from the listing itself.
  cases.push_back({"empty prefix", f, grantees(all())});
  f = {};
  f.grantee_key = "nobody";
  cases.push_back({"no match", f, {}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grantees(c.filter), c.expected);
  }
}

// The other listing test compares names alone. This one checks the rows' contents, the tie-break
// and the JSON writers.
TEST_P(Listing, RowsComeBackWholeAndEqualInstantsByGrantIdAscending) {
  TrustGrantFilter filter;
  filter.include_revoked = filter.include_expired = true;
  const AuditService service(backend().rows(), [] { return base::Instant{kNow, 0}; });
  const std::vector<store::TrustGrantRow> rows = service.list_trust_grants(filter);
  ASSERT_EQ(rows.size(), kRows.size());
  // dave's two rows share granted_at: their order is by grant_id.
  EXPECT_LT(rows[0].grant_id, rows[1].grant_id);
  EXPECT_EQ(rows[0].granted_at, rows[1].granted_at);
  for (const store::TrustGrantRow& row : rows) {
    // The listing and the lookup by id must yield equal rows, so a column that one of them left
    // out or read differently would show here.
    EXPECT_EQ(backend().rows()->get_trust_grant(row.grant_id), row);
  }
  // Scopes are unique in kRows, so this finds the single revoked row without relying on its
  // position.
  const auto bob = std::find_if(rows.begin(), rows.end(),
                                [](const auto& r) { return r.scope == "xyz"; });
  ASSERT_NE(bob, rows.end());
  EXPECT_EQ(bob->revoked_by, std::optional<std::string>("node-a"));
  EXPECT_EQ(bob->revoked_at, bob->granted_at);
  EXPECT_EQ(write_trust_grant_rows({}), "[]");
  // The list form is the single-row form joined by commas within brackets, with no spaces; an
  // empty list is [].
  EXPECT_EQ(write_trust_grant_rows({rows[0], rows[1]}),
            "[" + write_trust_grant_row(rows[0]) + "," + write_trust_grant_row(rows[1]) + "]");
}

TEST_P(Listing, AnExpiryAtThePresentIsExpired) {
  // The boundary needs a clock equal to the expiry to the microsecond, which a server's own time
  // cannot be set to.
  if (GetParam() != Kind::kSqlite) GTEST_SKIP() << "PostgreSQL compares with its own NOW()";
  TrustGrantWrite row;
  row.grantee_key = "frank";
  row.granter_key = "node-a";
  row.scope = "s";
  row.granted_at = base::Instant{1'700'000'100, 0};
  // A grant counts as live while its expiry is greater than the clock. At kNow the two are equal,
  // so the row is left out.
  row.expires_at = base::Instant{kNow, 0};
  row.chain_event_id = 99;
  row.chain_event_hash.assign(32, 9);
  row.tenant_id = "t";
  backend().rows()->upsert_trust_grant(row);
  TrustGrantFilter filter;
  filter.grantee_key = "frank";
  EXPECT_TRUE(grantees(filter).empty());
  // This clock stands one microsecond before kNow: a second less, plus 999'999 microseconds. The
  // same row is now still live, which places the boundary exactly.
  const AuditService earlier(backend().rows(), [] { return base::Instant{kNow - 1, 999'999'000}; });
  EXPECT_EQ(earlier.list_trust_grants(filter).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, Listing, testing::Values(Kind::kSqlite, Kind::kPostgres),
                         kind_name);

TEST(TrustGrantListWhere, ConditionsAndPlaceholdersInTheirOrder) {
  // Builds the clause as each backend would. With a time text the expiry is compared with a bound
  // parameter; with nullopt it is compared with NOW() and nothing is bound for it.
  auto render = [](const TrustGrantFilter& filter, bool sqlite) {
    std::vector<std::string> params;
    std::string where = store::trust_grant_list_where(
        filter, [&](std::size_t n) { return (sqlite ? "?" : "$") + std::to_string(n); },
        sqlite ? std::optional<std::string>("2027-01-01T00:00:00.000000Z") : std::nullopt,
        params);
    return std::make_pair(where, params);
  };
  TrustGrantFilter filter;
  filter.grantee_key = "g";
  filter.purpose = store::TrustPurpose::Service;
  // Placeholders are numbered in the order in which their conditions are added, so the numbers
  // must follow the order of `params`. The revocation check takes no number.
  EXPECT_EQ(render(filter, false).first,
            " WHERE grantee_key = $1 AND purpose = $2 AND revoked_at IS NULL AND (expires_at IS "
            "NULL OR expires_at > NOW())");
  const auto [sqlite_where, sqlite_params] = render(filter, true);
  EXPECT_EQ(sqlite_where,
            " WHERE grantee_key = ?1 AND purpose = ?2 AND revoked_at IS NULL AND (expires_at IS "
            "NULL OR expires_at > ?3)");
  // The time is bound last and as text, matching ?3. The purpose is bound as its lowercase word.
  EXPECT_EQ(sqlite_params,
            (std::vector<std::string>{"g", "service", "2027-01-01T00:00:00.000000Z"}));

  TrustGrantFilter every;
  every.granter_key = "k";
  every.scope_prefix = "a%";
  every.include_revoked = every.include_expired = true;
  const auto [where, params] = render(every, true);
  EXPECT_EQ(where, " WHERE granter_key = ?1 AND scope LIKE ?2");
  // One % is appended to make the prefix pattern, and the caller's own % stays as it is: a%
  // becomes a%%.
  EXPECT_EQ(params, (std::vector<std::string>{"k", "a%%"}));
  TrustGrantFilter none;
  none.include_revoked = none.include_expired = true;
  // With no condition the clause is the empty string, without a bare WHERE, so it can be appended
  // to a query as it stands.
  EXPECT_EQ(render(none, true).first, "");
}

TEST(TrustGrantFilterJson, MembersDefaultsAndRefusals) {
  const TrustGrantFilter empty = read_trust_grant_filter("{}");
  EXPECT_FALSE(empty.grantee_key || empty.granter_key || empty.purpose || empty.scope_prefix);
  EXPECT_FALSE(empty.include_revoked || empty.include_expired);

  // An explicit null reads like an absent member, and the unknown limit is ignored.
  // include_expired is given as false, so a written default is accepted as well.
  const TrustGrantFilter full = read_trust_grant_filter(
      R"({"grantee_key":"g","granter_key":null,"purpose":"deferral","scope_prefix":"s/",)"
      R"("include_revoked":true,"include_expired":false,"limit":5})");
  EXPECT_EQ(full.grantee_key, std::optional<std::string>("g"));
  EXPECT_FALSE(full.granter_key);
  EXPECT_EQ(full.purpose, std::optional(store::TrustPurpose::Deferral));
  EXPECT_EQ(full.scope_prefix, std::optional<std::string>("s/"));
  EXPECT_TRUE(full.include_revoked);
  EXPECT_FALSE(full.include_expired);

  EXPECT_EQ(read_trust_grant_filter(R"({"purpose":"technical"})").purpose,
            std::optional(store::TrustPurpose::Technical));
  // The word must match exactly: neither case nor surrounding spaces are forgiven. The message
  // repeats the word as given, spaces included.
  for (const char* word : {"Technical", " technical", "technical "}) {
    SCOPED_TRACE(word);
    try {
      read_trust_grant_filter(std::string(R"({"purpose":")") + word + "\"}");
      ADD_FAILURE() << "read";
    } catch (const base::json::ParseError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(
          "unknown variant `" + std::string(word) +
          "`, expected one of `technical`, `deferral`, `contribution`, `service`"))
          << e.what();
    }
  }
  // For these the error type is enough: a capitalised or unknown purpose, a string where a boolean
  // is due, a number where a string is due, and text that ends too early.
  for (const char* bad : {R"({"purpose":"Service"})", R"({"purpose":"owner"})",
                          R"({"include_revoked":"yes"})", R"({"grantee_key":1})", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(read_trust_grant_filter(bad), base::json::ParseError);
  }
}

}  // namespace
}  // namespace fenra::engine::audit::test
