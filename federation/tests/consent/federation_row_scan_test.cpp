// The bounded page scan the maintenance passes share, over a directory that serves a given
// number of rows: the pages asked for, the cursor each carries, and where the scan stops.

#include "fenra/federation/consent/federation_row_scan.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/testing/directory_doubles.hpp"

namespace fenra::federation::consent {
namespace {

// Serves `total` rows ("r0000000", ...), one admitted second apart, after the cursor it is given.
class CountedRows : public testing::UnscriptedDirectory {
 public:
  explicit CountedRows(std::uint64_t total) : total_(total) {}

  std::vector<records::ServedAttestation> list_attestations_since(
      const std::optional<records::FeedPosition>& since, std::uint32_t limit) const override {
    cursors.push_back(since);
    const std::uint64_t first = since ? static_cast<std::uint64_t>(since->first.seconds) + 1 : 0;
    std::vector<records::ServedAttestation> page;
    for (std::uint64_t i = first; i < total_ && page.size() < limit; ++i) {
      records::ServedAttestation served;
      served.attestation.attestation_id = "r" + std::to_string(i);
      served.admitted_at.seconds = static_cast<std::int64_t>(i);
      page.push_back(std::move(served));
    }
    return page;
  }

  mutable std::vector<std::optional<records::FeedPosition>> cursors;

 private:
  std::uint64_t total_;
};

TEST(FederationRowScan, PagesUntilAShortPageOrThePageLimit) {
  struct Case {
    std::uint64_t total;
    std::size_t pages;
    bool truncated;
  };
  const Case cases[] = {
      {0, 1, false},
      {9'999, 1, false},
      // A full last page is followed by an empty one.
      {10'000, 2, false},
      {20'001, 3, false},
      // 128 full pages: the scan stops with rows possibly left.
      {1'280'001, 128, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    CountedRows directory(c.total);
    std::uint64_t visited = 0;
    const RowScan scan = scan_federation_rows(directory, [&](const records::Attestation& row) {
      (void)row;
      ++visited;
    });
    EXPECT_EQ(scan.truncated, c.truncated);
    EXPECT_EQ(scan.rows_scanned, visited);
    ASSERT_EQ(directory.cursors.size(), c.pages);
    EXPECT_EQ(visited, std::min<std::uint64_t>(c.total, 1'280'000));
    EXPECT_FALSE(directory.cursors.front().has_value());
    // Each later page starts after the last row of the page before it.
    for (std::size_t page = 1; page < directory.cursors.size(); ++page) {
      const std::int64_t end = static_cast<std::int64_t>(page * 10'000 - 1);
      ASSERT_TRUE(directory.cursors[page].has_value());
      EXPECT_EQ(directory.cursors[page]->first.seconds, end);
      EXPECT_EQ(directory.cursors[page]->second, "r" + std::to_string(end));
    }
  }
}

// A row served again (promoted between two pages, say) is visited and counted once.
class RepeatingRows : public testing::UnscriptedDirectory {
 public:
  std::vector<records::ServedAttestation> list_attestations_since(
      const std::optional<records::FeedPosition>&, std::uint32_t) const override {
    std::vector<records::ServedAttestation> page(3);
    page[0].attestation.attestation_id = "a";
    page[1].attestation.attestation_id = "b";
    page[2].attestation.attestation_id = "a";
    return page;
  }
};

TEST(FederationRowScan, ARowMetTwiceIsVisitedOnce) {
  std::vector<std::string> visited;
  const RowScan scan = scan_federation_rows(RepeatingRows(), [&](const records::Attestation& row) {
    visited.push_back(row.attestation_id);
  });
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(scan.rows_scanned, 2u);
  EXPECT_FALSE(scan.truncated);
}

}  // namespace
}  // namespace fenra::federation::consent
