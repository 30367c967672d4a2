// The sync feeds and attestation reads as the directory answers them: paging through a feed
// with the cursor of the last element visits every row once, the limit and the cursor reach the
// statement unchanged, failures carry the operation's name, and the attestation point read sees
// both tiers while the attestation feed serves the federation tier only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/attestation_type_census.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/sql/groups.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "sql/revocation_listing_feeds.hpp"
#include "store/sqlite/tests/attestations_test_rows.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"

namespace fenra::store::sqlite {
namespace {

namespace fs = std::filesystem;
using records::FederationError;
using records::FeedPosition;

constexpr char kDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Serve positions in the stored form, all before the positions the fixture's keys get (now).
std::string pos(int second, int micros = 0) {
  base::Instant at = base::parse_rfc3339("2001-05-01T00:00:00Z");
  at.seconds += second;
  at.nanos = static_cast<std::uint32_t>(micros) * 1000;
  return stored_instant_text(at);
}

void insert_revocation(Connection& db, const std::string& id, const std::string& admitted_at,
                       const std::string& envelope = R"({"revocation_id":"r"})") {
  static constexpr std::uint8_t kHash[] = {0x0a, 0xff};
  db.prepare_uncached(
        "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, "
        "revoked_at, effective_at, revocation_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, admitted_at, "
        "revoked_key_sha256_ed25519_raw) VALUES (?1, 'k-b', 'k-a', '2026-01-01T00:00:00+00:00', "
        "'2026-01-01T00:00:00+00:00', ?2, ?3, 'sig', 'k-a', '2026-01-01T00:00:00+00:00', 'hash', "
        "?4, ?5)")
      .bind(1, id)
      .bind(2, envelope)
      .bind_blob(3, kHash)
      .bind(4, admitted_at)
      .bind(5, kDigest)
      .run();
}

std::vector<std::string> revocation_ids(const std::vector<records::ServedRevocation>& page) {
  std::vector<std::string> ids;
  for (const auto& element : page) ids.push_back(element.revocation.revocation_id);
  return ids;
}

FederationError error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& error) {
    return error;
  }
  ADD_FAILURE() << "no FederationError";
  return FederationError::backend("none");
}

class SyncFeedsTest : public attestation_test::AttestationStoreTest {};

// The resume cursor of a page: its last element's position and key.
FeedPosition after_last(const std::vector<records::ServedRevocation>& page) {
  return {page.back().admitted_at, page.back().revocation.revocation_id};
}

TEST_F(SyncFeedsTest, RevocationFeedResumesInsideTiesWithoutRepeats) {
  on_writer([](Connection& db) {
    insert_revocation(db, "r-late", pos(9));
    for (const char* id : {"r-5", "r-3", "r-1", "r-4", "r-2"}) insert_revocation(db, id, pos(5));
    insert_revocation(db, "r-early", pos(1, 500000));
  });

  // No cursor starts at the smallest position; then 2, 2 and 1 rows of the tie in id order.
  std::vector<std::vector<std::string>> pages;
  std::optional<FeedPosition> cursor;
  for (;;) {
    const auto page = directory_->list_signed_revocations_since(cursor, 2);
    if (page.empty()) break;
    pages.push_back(revocation_ids(page));
    cursor = after_last(page);
  }
  const std::vector<std::vector<std::string>> expected = {
      {"r-early", "r-1"}, {"r-2", "r-3"}, {"r-4", "r-5"}, {"r-late"}};
  EXPECT_EQ(pages, expected);

  // The positions come back as instants; the half-second one keeps its fraction.
  const auto first = directory_->list_signed_revocations_since(std::nullopt, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].admitted_at, base::parse_rfc3339("2001-05-01T00:00:01.5Z"));

  // A cursor equal to a row excludes exactly that row; limit 0 and a cursor past everything
  // give nothing.
  const base::Instant five = base::parse_rfc3339(pos(5));
  EXPECT_EQ(revocation_ids(directory_->list_signed_revocations_since(FeedPosition{five, "r-3"}, 9)),
            (std::vector<std::string>{"r-4", "r-5", "r-late"}));
  EXPECT_TRUE(directory_->list_signed_revocations_since(std::nullopt, 0).empty());
  EXPECT_TRUE(directory_
                  ->list_signed_revocations_since(
                      FeedPosition{base::parse_rfc3339("2027-01-01T00:00:00Z"), ""}, 9)
                  .empty());
}

TEST(FeedCursorSegments, SplitsAtTheFirstLineFeedsAndKeepsTheRestInTheLastSegment) {
  struct Case {
    std::string id;
    int count;
    std::vector<std::string> segments;
  };
  const std::vector<Case> cases = {
      {"fam-1", 1, {"fam-1"}},
      {"a\nb", 1, {"a\nb"}},
      {"subject", 2, {"subject", ""}},
      {"subject\nhash", 2, {"subject", "hash"}},
      {"c\nm\n2026\nextra", 3, {"c", "m", "2026\nextra"}},
      {"c", 3, {"c", "", ""}},
      {"", 3, {"", "", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(feed_cursor_segments(c.id, c.count), c.segments) << c.id << " / " << c.count;
  }
}

TEST_F(SyncFeedsTest, ListingFeedResumesFromTheThreeSegmentId) {
  on_writer([](Connection& db) {
    db.execute_batch(
        "INSERT INTO federation_communities (community_key_id, community_name, members, "
        "founded_at, consensus_protocol, persist_row_hash, admitted_at) VALUES ('com-1', 'C', "
        "'[]', '2026-01-01T00:00:00+00:00', 'unanimous', 'h', '2026-01-01T00:00:00+00:00')");
    for (const char* member : {"k-a", "k-b", "k-c"}) {
      db.prepare_uncached(
            "INSERT INTO federation_community_membership_listings (community_key_id, "
            "member_key_id, effective_at, listed, persist_row_hash, authority_key_id, "
            "scrub_signature_classical, admitted_at) VALUES ('com-1', ?1, ?2, 'public', 'h', "
            "'k-a', 'sig', ?2)")
          .bind(1, member)
          .bind(2, pos(3))
          .run();
    }
  });
  const base::Instant three = base::parse_rfc3339(pos(3));
  auto members = [](const std::vector<records::ServedCommunityMembershipListing>& page) {
    std::vector<std::string> out;
    for (const auto& e : page) out.push_back(e.listing.community_membership_listing.member_key_id);
    return out;
  };
  // The resume id of k-a's listing: every segment; then a two-segment id whose third segment is empty,
  // so k-b's listing (effective_at after "") is returned again.
  EXPECT_EQ(members(directory_->list_signed_community_membership_listings_since(
                FeedPosition{three, "com-1\nk-a\n" + pos(3)}, 9)),
            (std::vector<std::string>{"k-b", "k-c"}));
  EXPECT_EQ(members(directory_->list_signed_community_membership_listings_since(
                FeedPosition{three, "com-1\nk-b"}, 9)),
            (std::vector<std::string>{"k-b", "k-c"}));
  const auto page = directory_->list_signed_community_membership_listings_since(std::nullopt, 1);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].admitted_at, three);
}

TEST_F(SyncFeedsTest, KeyFeedServesTheRewritePositionAndReadsUnparsablePositionsAsNow) {
  key_test::seed(*backend_, key_test::key_record("k-old"),
                 {.admitted_at = pos(1), .mutated_at = pos(20)});
  key_test::seed(*backend_, key_test::key_record("k-odd"), {.admitted_at = "not a time"});

  const base::Instant before = base::Instant::now();
  const auto page =
      directory_->list_signed_key_records_since(FeedPosition{base::parse_rfc3339(pos(10)), ""}, 10);
  const base::Instant after = base::Instant::now();

  // Positions compare as text: k-old's rewrite, the fixture's keys (admitted now), then the
  // text that is no instant.
  std::vector<std::string> ids;
  for (const auto& e : page) ids.push_back(e.record.key_id);
  ASSERT_EQ(ids, (std::vector<std::string>{"k-old", "k-a", "k-b", "k-c", "k-odd"}));
  EXPECT_EQ(page.front().admitted_at, base::parse_rfc3339(pos(20)));
  EXPECT_FALSE(page.back().admitted_at < before);
  EXPECT_FALSE(after < page.back().admitted_at);
}

TEST_F(SyncFeedsTest, FailuresCarryTheOperationName) {
  on_writer([](Connection& db) {
    insert_revocation(db, "r-bad", pos(1), "{not json");
    db.execute_batch(
        "INSERT INTO federation_families (family_key_id, family_name, founded_at, "
        "consensus_protocol, persist_row_hash, admitted_at, authority_key_id, cosignatures) "
        "VALUES ('fam-1', 'F', '2026-01-01T00:00:00+00:00', 'unanimous', 'h', "
        "'2026-01-01T00:00:00+00:00', 'k-a', '[]')");
  });
  struct Case {
    const char* prefix;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"backend: list_signed_revocations_since: ",
       [&] { directory_->list_signed_revocations_since(std::nullopt, 5); }},
      // Signed by an authority but without its classical signature: the page fails whole.
      {"backend: list_signed_families_since: ",
       [&] { directory_->list_signed_families_since(std::nullopt, 5); }},
  };
  for (const Case& c : cases) {
    const FederationError error = error_of(c.call);
    EXPECT_EQ(error.kind(), FederationError::Kind::Backend);
    EXPECT_EQ(std::string(error.what()).rfind(c.prefix, 0), 0u) << error.what();
  }
}

TEST_F(SyncFeedsTest, AttestationReadsSeeBothTiersButTheFeedServesTheFederationOnly) {
  seed_rows({
      {.id = "att-local",
       .type = "vouches",
       .asserted_at = "2026-01-03T00:00:00+00:00",
       .tier = "local"},
      {.id = "att-b", .type = "scores", .asserted_at = "2026-01-02T00:00:00+00:00"},
      {.id = "att-a", .type = "scores", .asserted_at = "2026-01-02T00:00:00+00:00"},
  });

  const std::optional<records::Attestation> local = directory_->get_attestation("att-local");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->tier, "local");
  EXPECT_FALSE(directory_->get_attestation("att-missing").has_value());

  // Tie on the position: from (position, att-a) only att-b follows.
  const auto all = directory_->list_attestations_since(std::nullopt, 10);
  std::vector<std::string> ids;
  for (const auto& e : all) ids.push_back(e.attestation.attestation_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"att-a", "att-b"}));
  const auto next =
      directory_->list_attestations_since(FeedPosition{all[0].admitted_at, "att-a"}, 10);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].attestation.attestation_id, "att-b");
  EXPECT_TRUE(directory_->list_attestations_since(std::nullopt, 0).empty());

  // The census counts both tiers, ascending by type.
  const auto census = directory_->attestation_type_census();
  ASSERT_EQ(census.size(), 2u);
  EXPECT_EQ(census[0].attestation_type, "scores");
  EXPECT_EQ(census[0].count, 2u);
  EXPECT_EQ(census[1].attestation_type, "vouches");
  EXPECT_EQ(census[1].count, 1u);
}

// A consumer pages through the directory on a reader while the writer keeps admitting rows,
// each at the table's next serve position taken under the writer's mutex: every row arrives
// exactly once, in admission order, whatever the order of the ids.
TEST(SyncFeedsConcurrency, PagingWhileRowsArriveDeliversEachRowOnce) {
  const fs::path dir = test_support::make_temp_folder("fenra-sync-");
  base::log::Capture quiet;
  auto backend = open("sqlite:///" + (dir / "sync.db").string(), false);
  ASSERT_GT(backend->readers()->total(), 0u) << "the reads must run beside the writer";
  auto directory = SqliteDirectory::create(backend);
  backend->run_writer_task([](Connection& db) {
    for (const char* key : {"k-a", "k-b"}) {
      key_test::insert_key_row(db, key_test::key_record(key));
    }
  });

  constexpr int kRows = 250;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kRows; ++i) {
      backend->run_writer_task([&](Connection& db) {
        const base::Instant next = select_max_timestamp(db, "federation_revocations",
                                                        "COALESCE(admitted_at, scrub_timestamp)");
        char id[16];
        std::snprintf(id, sizeof id, "r-%04d", kRows - i);  // ids against the order
        insert_revocation(db, id, stored_instant_text(next));
      });
    }
    done = true;
  });

  std::vector<std::string> seen;
  std::optional<FeedPosition> cursor;
  for (;;) {
    const bool finished = done.load();
    const auto page = directory->list_signed_revocations_since(cursor, 7);
    for (const auto& e : page) seen.push_back(e.revocation.revocation_id);
    if (seen.size() > static_cast<std::size_t>(kRows)) break;  // a row came twice
    if (!page.empty()) {
      cursor = after_last(page);
    } else if (finished) {
      break;
    }
  }
  writer.join();

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "r-%04d", kRows - i);
    ASSERT_EQ(seen[i], id) << i;
  }
  directory.reset();
  backend.reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace
}  // namespace fenra::store::sqlite
