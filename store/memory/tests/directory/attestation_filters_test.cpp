// The two scans of the in-memory store's attestation rows: an author's local rows of one
// dimension (what a replacing local write deletes), and the federation-tier rows after a paging
// cursor, each placed by its arrival stamp, else its promoted_at, else its asserted_at.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "directory/attestation_stamps.hpp"
#include "directory/stamps.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/store/memory/memory_state.hpp"

namespace fenra::store::memory {
namespace {

using base::Instant;

records::Attestation row(std::string id, std::string author, std::string tier,
                         std::string envelope = "{}", Instant asserted = {100, 0}) {
  records::Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = std::move(author);
  a.tier = std::move(tier);
  a.attestation_envelope = base::json::parse(envelope);
  a.asserted_at = asserted;
  return a;
}

TEST(MemoryAttestationFilters, AnAuthorsLocalRowsOfOneDimension) {
  const std::vector<records::Attestation> rows = {
      row("hit-1", "alice", "local", R"({"dimension":"care:x:v1"})"),
      row("number", "alice", "local", R"({"dimension":5})"),
      row("case", "alice", "local", R"({"dimension":"Care:x:v1"})"),
      row("federation", "alice", "federation", R"({"dimension":"care:x:v1"})"),
      row("capital tier", "alice", "Local", R"({"dimension":"care:x:v1"})"),
      row("other author", "alicia", "local", R"({"dimension":"care:x:v1"})"),
      row("no dimension", "alice", "local", R"({"note":"care:x:v1"})"),
      row("not an object", "alice", "local", R"(["care:x:v1"])"),
      row("hit-2", "alice", "local", R"({"dimension":"care:x:v1","note":1})"),
  };
  EXPECT_EQ(local_dimension_attestation_ids(rows, "alice", "care:x:v1"),
            (std::vector<std::string>{"hit-1", "hit-2"}));
  EXPECT_TRUE(local_dimension_attestation_ids(rows, "alice", "care:x").empty());
}

TEST(MemoryAttestationFilters, FederationRowsAfterACursorByTheirPosition) {
  MemoryState state;
  state.attestations = {
      row("a", "p", "federation", "{}", {200, 0}),
      row("b", "p", "federation", "{}", {200, 0}),
      row("ab", "p", "federation", "{}", {200, 0}),
      row("local", "p", "local", "{}", {300, 0}),
      row("spaced", "p", "federation ", "{}", {300, 0}),
      row("promoted", "p", "federation", "{}", {50, 0}),
      row("arrived", "p", "federation", "{}", {50, 0}),
  };
  state.attestations[5].promoted_at = Instant{200, 1};
  state.attestations[6].promoted_at = Instant{10, 0};
  // A recorded arrival places the row whatever its own instants say.
  memory_table_upsert(state, "Attestation", "arrived", Instant{400, 0});

  const auto ids = [&](const std::optional<records::FeedPosition>& cursor) {
    std::vector<std::string> out;
    for (const records::ServedAttestation& served : federation_attestations_after(state, cursor)) {
      out.push_back(served.attestation.attestation_id);
    }
    return out;
  };
  struct Case {
    const char* name;
    std::optional<records::FeedPosition> cursor;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"no cursor: every federation row, in row order",
       std::nullopt,
       {"a", "b", "ab", "promoted", "arrived"}},
      // Equal stamps: only greater ids; the cursor's own row is not served again.
      {"same stamp, cursor a",
       records::FeedPosition{Instant{200, 0}, "a"},
       {"b", "ab", "promoted", "arrived"}},
      {"same stamp, cursor ab",
       records::FeedPosition{Instant{200, 0}, "ab"},
       {"b", "promoted", "arrived"}},
      // promoted_at places the row one nanosecond after the others, not at its asserted_at.
      {"cursor past the second",
       records::FeedPosition{Instant{200, 0}, "zz"},
       {"promoted", "arrived"}},
      {"cursor at the promotion", records::FeedPosition{Instant{200, 1}, "promoted"}, {"arrived"}},
      {"cursor at the arrival", records::FeedPosition{Instant{400, 0}, "arrived"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.cursor), c.expected);
  }
  // Each pair carries the position it was judged by.
  const std::vector<records::ServedAttestation> all =
      federation_attestations_after(state, std::nullopt);
  EXPECT_EQ(all[3].admitted_at, (Instant{200, 1}));
  EXPECT_EQ(all[4].admitted_at, (Instant{400, 0}));
}

}  // namespace
}  // namespace fenra::store::memory
