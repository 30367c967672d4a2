// The read API's attestation listings on every store: the same rows, filter, cursor and caller
// give the same page. Rows are laid into each store's tables as its write path stores them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/store/common/read_query/directory_pages.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/memory/read_listings.hpp"
#include "fenra/store/postgres/attestation_listings.hpp"
#include "fenra/store/sqlite/read_listings.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using records::Attestation;
using records::AttestationCursor;
using records::AttestationFilter;
using records::LifecycleFilter;
using read_query::AttestationListPage;
using read_query::CallerScope;
using read_query::ReadError;
using Ids = std::vector<std::string>;

// The three overloads differ only in the store they take, so a typed test calls one name and the
// compiler picks the backend's own list_attestations. All arguments pass through unchanged, which
// leaves any difference between stores to the listings themselves.
AttestationListPage listing(MemoryStore& s, const AttestationFilter& filter,
                            const std::optional<AttestationCursor>& cursor, std::int64_t limit,
                            const CallerScope& scope) {
  return memory::list_attestations(*s.backend, filter, cursor, limit, scope);
}
AttestationListPage listing(SqliteStore& s, const AttestationFilter& filter,
                            const std::optional<AttestationCursor>& cursor, std::int64_t limit,
                            const CallerScope& scope) {
  return sqlite::list_attestations(*s.backend, filter, cursor, limit, scope);
}
AttestationListPage listing(PostgresStore& s, const AttestationFilter& filter,
                            const std::optional<AttestationCursor>& cursor, std::int64_t limit,
                            const CallerScope& scope) {
  // The Postgres listing runs on the backend's connection pool, where the other two take the
  // backend object.
  return postgres::list_attestations(s.backend->pool(), filter, cursor, limit, scope);
}
// Same dispatch by store type for the listing about one target key. It takes no filter, only the
// target, cursor, limit and caller.
AttestationListPage listing_for(MemoryStore& s, const std::string& target,
                                const std::optional<AttestationCursor>& cursor,
                                std::int64_t limit, const CallerScope& scope) {
  return memory::list_attestations_for(*s.backend, target, cursor, limit, scope);
}
AttestationListPage listing_for(SqliteStore& s, const std::string& target,
                                const std::optional<AttestationCursor>& cursor,
                                std::int64_t limit, const CallerScope& scope) {
  return sqlite::list_attestations_for(*s.backend, target, cursor, limit, scope);
}
AttestationListPage listing_for(PostgresStore& s, const std::string& target,
                                const std::optional<AttestationCursor>& cursor,
                                std::int64_t limit, const CallerScope& scope) {
  return postgres::list_attestations_for(s.backend->pool(), target, cursor, limit, scope);
}

// The caller whose own key is `key`: it sees `self` rows about that key and its own local rows.
CallerScope caller(const std::string& key) {
  CallerScope::Authenticated who;
  // One key fills the occurrence, identity and self roles, so tests that vary the caller need to
  // vary only this string.
  who.occurrence_key_id = key;
  who.identity_key_id = key;
  who.self_key_ids = {key};
  return CallerScope::of(std::move(who));
}

// An instant s seconds after a fixed origin, split into whole seconds and nanoseconds: second(2.5)
// adds 2 to the seconds and sets nanos to 500000000. The origin has no fraction, so nanos can be
// assigned rather than added. Keep s non-negative, because a negative fraction does not fit the
// unsigned nanos field.
base::Instant second(double s) {
  base::Instant t = at("2026-03-01T00:00:00Z");
  t.seconds += static_cast<std::int64_t>(s);
  t.nanos = static_cast<std::uint32_t>((s - static_cast<double>(static_cast<std::int64_t>(s))) *
                                       1e9);
  return t;
}

// Builds a row with fixed hash and signature placeholders. Tier, cohort scope, weight, expiry and
// subject keys keep the record's defaults, and a test sets those it is about.
Attestation row(std::string id, std::string attester, std::string subject, std::string type,
                double asserted, std::string envelope = "{}") {
  Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = std::move(attester);
  a.attested_key_id = std::move(subject);
  a.attestation_type = std::move(type);
  a.asserted_at = second(asserted);
  a.attestation_envelope = base::json::parse(envelope);
  a.original_content_hash = "00ff";
  a.scrub_signature_classical = "sig";
  // Read from the field, not from the parameter, because attester has already been moved from.
  a.scrub_key_id = a.attesting_key_id;
  a.scrub_timestamp = a.asserted_at;
  // Deriving the row hash from the id keeps it distinct for rows with distinct ids.
  a.persist_row_hash = "h-" + a.attestation_id;
  return a;
}

// The qualified call reaches the helper that takes the rows themselves, while this overload takes
// a page.
Ids ids_of(const AttestationListPage& page) { return test::ids_of(page.items); }

template <typename Store>
class AttestationListings : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the directory is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // These are the attester and subject keys that the rows in this file name, admitted before any
    // row is laid.
    for (const char* key : {"k1", "k2", "k3", "s1", "s2"}) put(this->dir(), admissible(key));
  }
  // Rows go in one by one in the order given. The expected lists come out newest first, so they do
  // not depend on that order.
  void lay_all(const std::vector<Attestation>& rows) {
    for (const Attestation& a : rows) lay(this->store_, a);
  }
  // The defaults give one page large enough for every fixture here, seen by k1, which is why k1's
  // local and self rows appear in the filter cases.
  AttestationListPage list(const AttestationFilter& filter,
                           const std::optional<AttestationCursor>& cursor = std::nullopt,
                           std::int64_t limit = 100, const CallerScope& scope = caller("k1")) {
    return listing(this->store_, filter, cursor, limit, scope);
  }

  // Every item of the listing, walked page by page, and the sizes of the pages.
  std::pair<Ids, std::vector<std::size_t>> walk(const AttestationFilter& filter,
                                                std::int64_t limit) {
    Ids ids;
    std::vector<std::size_t> sizes;
    std::optional<AttestationCursor> cursor;
    // The bound ends the walk if a listing keeps handing out cursors; the walks below need at most
    // six pages.
    for (int guard = 0; guard < 20; ++guard) {
      const AttestationListPage page = list(filter, cursor, limit);
      for (const std::string& id : ids_of(page)) ids.push_back(id);
      sizes.push_back(page.items.size());
      if (!page.next_cursor) break;
      // A cursor has to describe the last item of its own page, by both instant and id, since the
      // next page resumes from that pair. EXPECT is used because ASSERT cannot return from a
      // function that yields a value.
      EXPECT_EQ(page.next_cursor->version, "v1");
      EXPECT_EQ(page.next_cursor->last_attestation_id, page.items.back().attestation_id);
      EXPECT_EQ(page.next_cursor->last_asserted_at, page.items.back().asserted_at);
      cursor = page.next_cursor;
    }
    return {ids, sizes};
  }
};
using ListingBackends = ::testing::Types<MemoryStore, SqliteStore, PostgresStore>;
// Each TYPED_TEST below is instantiated once per store in this list, with the same expectations.
TYPED_TEST_SUITE(AttestationListings, ListingBackends);

// r1 is superseded by its own attester (r4); r2 is withdrawn under an admission rule by another
// attester (r5); r6 is k1's own local-tier row about itself, cohort self.
std::vector<Attestation> filter_fixture() {
  // The instants 1 to 6 match the row numbers, so newest first reads r6 down to r1. Only r1 and r2
  // carry a weight, and only r1 has subject_key_ids.
  Attestation r1 = row("r1", "k1", "s1", "scores", 1, R"({"dimension":"abc:x"})");
  r1.weight = 0.9;
  r1.subject_key_ids = {"s1"};
  Attestation r2 = row("r2", "k2", "s2", "scores", 2, R"({"dimension":"abd"})");
  r2.weight = 0.2;
  Attestation r3 = row("r3", "k1", "s2", "vouches", 3, R"({"dimension":"zzz"})");
  // The expiry lies between r3's own instant, 3, and r4's, 4, so a valid_at of 3.75 finds r3
  // expired and r4 not yet asserted.
  r3.expires_at = second(3.5);
  r3.pqc_completed_at = second(3);
  Attestation r4 = row("r4", "k1", "s1", "supersedes", 4, R"({"references_attestation_id":"r1"})");
  Attestation r5 = row("r5", "k3", "s2", "withdraws", 5, R"({"references_attestation_id":"r2"})");
  r5.withdraws_admission_rule = 1;
  Attestation r6 = row("r6", "k1", "k1", "scores", 6);
  r6.tier = "local";
  r6.cohort_scope = "self";
  return {r1, r2, r3, r4, r5, r6};
}

TYPED_TEST(AttestationListings, EachFilterFieldSelectsItsRows) {
  this->lay_all(filter_fixture());
  // Lifts the default lifecycle rule, which hides r1 and r2, so that a case shows the effect of
  // its own field alone.
  const auto all = [](AttestationFilter f) {
    f.lifecycle = LifecycleFilter::All;
    return f;
  };
  struct Case {
    const char* what;
    AttestationFilter filter;
    Ids want;
  };
  AttestationFilter f;
  std::vector<Case> cases;
  // The superseding and withdrawing rows r4 and r5 are live themselves and stay listed; only their
  // targets r1 and r2 drop out.
  cases.push_back({"empty: live rows only", {}, {"r6", "r5", "r4", "r3"}});
  cases.push_back({"lifecycle All", all({}), {"r6", "r5", "r4", "r3", "r2", "r1"}});
  f = {};
  f.lifecycle = LifecycleFilter::IncludeSuperseded;
  cases.push_back({"superseded kept, withdrawn hidden", f, {"r6", "r5", "r4", "r3", "r1"}});
  f = all({});
  f.attesting_key_id = "k2";
  // The two fields form a union: k1 wrote r1, r3, r4 and r6, and k2 wrote r2. An intersection
  // would leave r2 alone.
  f.attesting_key_ids = {"k1", "k2"};
  cases.push_back({"single and listed attesters merged", f, {"r6", "r4", "r3", "r2", "r1"}});
  f = all({});
  f.attested_key_ids = {"s1"};
  cases.push_back({"attested", f, {"r4", "r1"}});
  f = all({});
  f.attestation_type = "scores";
  cases.push_back({"type", f, {"r6", "r2", "r1"}});
  f = {};
  f.pqc_completed = true;
  cases.push_back({"pqc completed", f, {"r3"}});
  f = all({});
  // Only r1's dimension, abc:x, starts with abc. Rows whose envelope has no dimension, r4 to r6,
  // match no prefix.
  f.dimension_prefixes = {"abc"};
  cases.push_back({"prefix abc is not abd", f, {"r1"}});
  f = all({});
  // A row needs to match just one prefix: ab takes r1 and r2, zz takes r3.
  f.dimension_prefixes = {"ab", "zz"};
  cases.push_back({"two prefixes", f, {"r3", "r2", "r1"}});
  f = all({});
  f.dimension_exact = "abd";
  cases.push_back({"exact dimension", f, {"r2"}});
  f = all({});
  // r1 passes with 0.9 and r2 fails with 0.2. The other rows have no weight, and a missing weight
  // does not count as passing.
  f.confidence_floor = 0.5;
  cases.push_back({"floor leaves out the unweighted", f, {"r1"}});
  f = all({});
  f.valid_at = second(3.75);
  cases.push_back({"valid_at: r3 expired, r4 not yet asserted", f, {"r2", "r1"}});
  f = all({});
  // This matches subject_key_ids, not the attested key: r4 is about s1 but lists no subject keys,
  // so it stays out.
  f.subject_key_id = "s1";
  cases.push_back({"subject key", f, {"r1"}});
  f = all({});
  // The start is included and the end is not: r2 at 2 is in, r4 at 4 is out.
  f.window = std::pair(second(2), second(4));
  cases.push_back({"half-open window", f, {"r3", "r2"}});
  f = all({});
  f.window = std::pair(second(2), second(2));
  cases.push_back({"empty window", f, {}});
  f = all({});
  f.tier = records::TierFilter::Local;
  cases.push_back({"local tier", f, {"r6"}});
  f = all({});
  f.tier = records::TierFilter::Federation;
  cases.push_back({"federation tier", f, {"r5", "r4", "r3", "r2", "r1"}});
  f = all({});
  f.tier = records::TierFilter::Any;
  cases.push_back({"any tier", f, {"r6", "r5", "r4", "r3", "r2", "r1"}});
  f = all({});
  // An explicit list that is empty selects nobody, unlike an empty attesting_key_ids, which the
  // other cases leave unset without losing rows.
  f.attester_filter = records::attester_filter::Explicit{{}};
  cases.push_back({"explicit empty attester list", f, {}});
  f = all({});
  f.attester_filter = records::attester_filter::Explicit{{"k3", "k2"}};
  cases.push_back({"explicit attesters", f, {"r5", "r2"}});
  f = all({});
  f.cohort_scope = "self";
  cases.push_back({"cohort scope", f, {"r6"}});
  for (const Case& c : cases) {
    // The case's label is printed on failure, since all cases share this one assertion.
    EXPECT_EQ(ids_of(this->list(c.filter)), c.want) << c.what;
  }
}

TYPED_TEST(AttestationListings, PagesNeitherLoseNorRepeatRowsAcrossEqualInstants) {
  // r-b, r-c and r-d share one instant: they come by id, descending, and a page boundary falls
  // between them.
  this->lay_all({row("r-a", "k1", "s1", "scores", 1), row("r-b", "k1", "s1", "scores", 2.5),
                 row("r-d", "k2", "s1", "scores", 2.5), row("r-c", "k1", "s2", "scores", 2.5),
                 row("r-e", "k3", "s2", "scores", 3)});
  // The first page ends at r-d, so the cursor's instant also belongs to r-c and r-b. Resuming by
  // instant alone would skip or repeat them; the id decides. The last page holds one row, fewer
  // than the limit, and so has no cursor.
  auto [ids, sizes] = this->walk({}, 2);
  EXPECT_EQ(ids, (Ids{"r-e", "r-d", "r-c", "r-b", "r-a"}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));

  // Exactly a page's worth left: the full page carries a cursor, the next page is empty.
  std::tie(ids, sizes) = this->walk({}, 5);
  // A cursor is given whenever the page is full, without looking for a further row, so a client
  // must accept an empty last page.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 0}));
  std::tie(ids, sizes) = this->walk({}, 1);
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 1, 1, 1, 0}));

  // A cursor later than every row serves the newest.
  const AttestationListPage first = this->list({}, AttestationCursor{"v1", second(99), "z"}, 2);
  EXPECT_EQ(ids_of(first), (Ids{"r-e", "r-d"}));
}

TYPED_TEST(AttestationListings, OnlyWhatTheCallerMaySeeIsListed) {
  // Five rows, one per visibility situation: k1's own local row, another key's local row, a self
  // row about k1, a family row for a family k1 is not shown to belong to, and a public one.
  Attestation own_local = row("own-local", "k1", "s2", "scores", 1);
  own_local.tier = "local";
  Attestation other_local = row("other-local", "k2", "s2", "scores", 2);
  other_local.tier = "local";
  Attestation self_row = row("self-row", "k2", "k1", "scores", 3);
  self_row.cohort_scope = "self";
  Attestation family_row = row("family-row", "k2", "s2", "scores", 4, R"({"family_key_id":"f"})");
  family_row.cohort_scope = "family";
  Attestation public_row = row("public", "k3", "s2", "scores", 5);
  public_row.cohort_scope = "biosphere";
  this->lay_all({own_local, other_local, self_row, family_row, public_row});

  AttestationFilter any;
  any.tier = records::TierFilter::Any;
  // k1 loses other-local to the tier gate and family-row to the cohort gate. Without a caller,
  // own-local and self-row go as well.
  EXPECT_EQ(ids_of(this->list(any)), (Ids{"public", "self-row", "own-local"}));
  EXPECT_EQ(ids_of(this->list(any, std::nullopt, 100, CallerScope::unauthenticated())),
            (Ids{"public"}));
  // Asking for the local tier does not open another key's local rows.
  AttestationFilter local;
  local.tier = records::TierFilter::Local;
  EXPECT_EQ(ids_of(this->list(local, std::nullopt, 100, caller("k3"))), Ids{});

  // The subject listing applies the same two gates.
  EXPECT_EQ(ids_of(listing_for(this->store_, "s2", std::nullopt, 100, caller("k1"))),
            (Ids{"public", "own-local"}));
  EXPECT_EQ(ids_of(listing_for(this->store_, "s2", std::nullopt, 100,
                               CallerScope::unauthenticated())),
            (Ids{"public"}));
}

TYPED_TEST(AttestationListings, TheSubjectListingKeepsRetiredRowsAndPages) {
  // The target s2 is the attested key of r2, r3 and r5. No lifecycle rule applies here, so r2
  // appears although the default filter would hide it.
  this->lay_all(filter_fixture());
  // r2 is withdrawn and still listed; r4 and r1 name s1, not s2.
  EXPECT_EQ(ids_of(listing_for(this->store_, "s2", std::nullopt, 100, caller("k1"))),
            (Ids{"r5", "r3", "r2"}));
  // A limit of 2 takes r5 and r3, and the cursor then leads to r2 alone.
  const AttestationListPage first = listing_for(this->store_, "s2", std::nullopt, 2, caller("k1"));
  ASSERT_TRUE(first.next_cursor);
  EXPECT_EQ(ids_of(listing_for(this->store_, "s2", first.next_cursor, 2, caller("k1"))),
            (Ids{"r2"}));
}

TYPED_TEST(AttestationListings, RefusalsComeInOrderBeforeAnythingRuns) {
  // Runs the call and returns the refusal's kind and text. A call that returns normally is
  // recorded as a failure, and an exception of another type is not caught, so it fails the test
  // too.
  const auto refusal = [&](auto&& call) -> std::pair<ReadError::Kind, std::string> {
    try {
      call();
    } catch (const ReadError& e) {
      return {e.kind(), e.what()};
    }
    ADD_FAILURE() << "no refusal";
    return {};
  };
  // The cursor is unacceptable as well, so an invalid-argument answer in the next loop shows that
  // the limit is checked before the cursor.
  const AttestationCursor v2{"v2", second(1), "x"};
  for (std::int64_t bad : {0, -3, 10001}) {
    const auto [kind, text] = refusal([&] { this->list({}, v2, bad); });
    EXPECT_EQ(kind, ReadError::Kind::kInvalidArgument);
    EXPECT_EQ(text, "limit must be in [1, 10000], got " + std::to_string(bad));
    EXPECT_EQ(refusal([&] { listing_for(this->store_, "s1", v2, bad, caller("k1")); }).first,
              ReadError::Kind::kInvalidArgument);
  }
  // The version must equal v1 exactly: a capital letter or an empty string is refused like a
  // different version. The limit of 10 is valid, so only the cursor can cause the refusal.
  for (const char* version : {"v2", "V1", ""}) {
    const AttestationCursor cursor{version, second(1), "x"};
    const auto [kind, text] = refusal([&] { this->list({}, cursor, 10); });
    EXPECT_EQ(kind, ReadError::Kind::kInvalidCursor);
    EXPECT_TRUE(text.starts_with("AttestationCursor version " + std::string(version) +
                                 " unsupported; "))
        << text;
    EXPECT_EQ(refusal([&] { listing_for(this->store_, "s1", cursor, 10, caller("k1")); }).first,
              ReadError::Kind::kInvalidCursor);
  }
  // Both ends of the range are accepted. No rows were laid in this test, so the pages are empty.
  EXPECT_TRUE(this->list({}, std::nullopt, 1).items.empty());
  EXPECT_TRUE(this->list({}, std::nullopt, 10000).items.empty());
}

}  // namespace
}  // namespace fenra::store::test
