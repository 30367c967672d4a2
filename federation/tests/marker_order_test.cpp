// The marker order of the quarantine and objection folds: instant, then unmarked before marked
// under the order's own marker, then the id's bytes; equal references keep their input order.

#include "fenra/federation/marker_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation {
namespace {

// A row is marked only when its dimension is a string equal to the marker passed in, byte for
// byte. The same row can therefore be marked in one order and unmarked in the other.
constexpr std::string_view kQuarantineOrderMarker = "quarantine:withheld:v1";
constexpr std::string_view kObjectionOrderMarker = "objection:upheld:v1";

records::Attestation row(std::string id, std::string_view at, std::string_view envelope) {
  records::Attestation a;
  a.attestation_id = std::move(id);
  a.asserted_at = base::parse_rfc3339(at);
  a.attestation_envelope = base::json::parse(envelope);
  return a;
}

constexpr const char* kT1 = "2026-01-01T00:00:00Z";
// One nanosecond after kT1. If instants were compared more coarsely, the first case would become a
// tie and its unmarked row would wrongly lead.
constexpr const char* kT2 = "2026-01-01T00:00:00.000000001Z";
constexpr const char* kWithheld = R"({"dimension":"quarantine:withheld:v1"})";
constexpr const char* kUpheld = R"({"dimension":"objection:upheld:v1"})";
constexpr const char* kPlain = R"({"dimension":"quarantine:released:v1"})";

// In the cases about instants and markers the row expected first has id "z" and the other "a", so
// an order that looked at the id too early would give the opposite result.
TEST(MarkerOrder, InstantThenMarkerThenIdBytes) {
  struct Case {
    const char* name;
    records::Attestation first;  // expected to come first
    records::Attestation second;
    std::string_view marker;
  };
  // In the last case the byte 0xFF must sort after 'a' (0x61). Compared as signed chars it would
  // be -1 and come first.
  const std::vector<Case> cases = {
      {"an earlier instant whatever the marker and id", row("z", kT1, kWithheld),
       row("a", kT2, kPlain), kQuarantineOrderMarker},
      {"unmarked before marked at one instant", row("z", kT1, kPlain), row("a", kT1, kWithheld),
       kQuarantineOrderMarker},
      {"the objection order's marker", row("z", kT1, kWithheld), row("a", kT1, kUpheld),
       kObjectionOrderMarker},
      {"another version counts as unmarked", row("z", kT1, R"({"dimension":"quarantine:withheld:v2"})"),
       row("a", kT1, kWithheld), kQuarantineOrderMarker},
      {"another case counts as unmarked", row("z", kT1, R"({"dimension":"Quarantine:withheld:v1"})"),
       row("a", kT1, kWithheld), kQuarantineOrderMarker},
      {"a trailing space counts as unmarked",
       row("z", kT1, R"({"dimension":"quarantine:withheld:v1 "})"), row("a", kT1, kWithheld),
       kQuarantineOrderMarker},
      {"a number counts as unmarked", row("z", kT1, R"({"dimension":1})"), row("a", kT1, kWithheld),
       kQuarantineOrderMarker},
      {"an array counts as unmarked", row("z", kT1, R"({"dimension":["quarantine:withheld:v1"]})"),
       row("a", kT1, kWithheld), kQuarantineOrderMarker},
      {"no dimension counts as unmarked", row("z", kT1, R"({"kind":"x"})"), row("a", kT1, kWithheld),
       kQuarantineOrderMarker},
      {"an envelope that is no object counts as unmarked",
       row("z", kT1, R"("quarantine:withheld:v1")"), row("a", kT1, kWithheld),
       kQuarantineOrderMarker},
      {"the other order's marker counts as unmarked", row("z", kT1, kUpheld),
       row("a", kT1, kWithheld), kQuarantineOrderMarker},
      {"a prefix before the longer id", row("ab", kT1, kPlain), row("abc", kT1, kPlain),
       kQuarantineOrderMarker},
      {"ids as unsigned bytes", row("a", kT1, kPlain), row("\xff", kT1, kPlain),
       kQuarantineOrderMarker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(marker_order_before(c.first, c.second, c.marker));
    // Checking the reverse as well shows that the order is strict, which the sort depends on.
    EXPECT_FALSE(marker_order_before(c.second, c.first, c.marker));
    // Starts in the wrong order, so a sort that did nothing would fail.
    std::vector<const records::Attestation*> list = {&c.second, &c.first};
    sort_by_marker_order(list, c.marker);
    EXPECT_EQ(list.front(), &c.first);
  }
}

TEST(MarkerOrder, EqualKeysKeepTheirInputOrder) {
  // Many equal references, so that an unstable sort would be seen to reorder them.
  std::vector<records::Attestation> rows;
  for (int i = 0; i < 64; ++i) rows.push_back(row("same", kT1, kWithheld));
  // Added last although it must come first, so the sort has to move it past the 64 marked rows
  // without disturbing them.
  rows.push_back(row("same", kT1, kPlain));
  std::vector<const records::Attestation*> list;
  // Pointers are taken only once `rows` is complete, because a later push_back could reallocate
  // the vector and leave them dangling.
  for (const records::Attestation& r : rows) list.push_back(&r);
  sort_by_marker_order(list, kQuarantineOrderMarker);
  EXPECT_EQ(list.front(), &rows.back());  // the unmarked one leads
  // The unmarked row takes position 0 and shifts the others by one, so list[1] must be &rows[0]
  // and list[64] must be &rows[63]. Comparing addresses tells apart rows whose contents are equal.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i], &rows[i - 1]);
}

}  // namespace
}  // namespace fenra::federation
