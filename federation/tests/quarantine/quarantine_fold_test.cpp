// The quarantine fold: which markers count, which governs, the JSON form, and the read through
// a directory (including one that cannot list, and serving without withheld authors).

#include "fenra/federation/quarantine/quarantine_fold.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::quarantine {
namespace {

// Builds attestation rows by hand, folds them for one key at an explicit instant, and compares the
// resulting state, governing marker and marker ids. No clock is read, so a marker is past or
// future purely by the seconds a test gives it. The builders derive the deciding key, delegation
// and grounds from the marker id, which lets a test tell from those texts which marker governed.
// The later tests put the same rows behind a small in-memory directory and go through the calls
// that list by key before folding.
constexpr std::string_view kKey = "key-q";

// Counts whole seconds from the Unix epoch, so at_second(10) is 1970-01-01T00:00:10Z, the text the
// JSON test expects. The product is formed in 64 bits, which holds up to about 9.2 billion
// seconds.
base::Instant at_second(std::int64_t s) {
  return base::Instant::from_unix_nanos(s * 1'000'000'000);
}

// Puts `named` both in attested_key_id and in the envelope's quarantines_key_id, so the two agree
// unless a test changes one afterwards. The marker "w1" is decided by "decider-w1" with delegation
// "d-w1" and grounds "g-w1".
records::Attestation marker(std::string id, std::string_view dimension, std::int64_t second,
                            std::string_view named = kKey, std::string extra = "") {
  // The id is moved into the row first, and the later fields read it back from there; reading `id`
  // again after the move would give an unspecified string.
  records::Attestation row;
  row.attestation_id = std::move(id);
  row.attesting_key_id = "decider-" + row.attestation_id;
  row.attested_key_id = std::string(named);
  row.attestation_type = "scores";
  row.asserted_at = at_second(second);
  // The arguments are spliced into the JSON text without escaping, so they must hold no quotes or
  // backslashes. `extra` lands just before the closing brace and has to start with its own comma,
  // as in `,"note":1`.
  row.attestation_envelope = base::json::parse(
      "{\"dimension\":\"" + std::string(dimension) + "\",\"quarantines_key_id\":\"" +
      std::string(named) + "\",\"community_id\":\"c\",\"delegation_id\":\"d-" + row.attestation_id +
      "\",\"grounds\":\"g-" + row.attestation_id + "\"" + extra + "}");
  return row;
}

// The two shorthands leave `named` at its default, so their markers concern kKey unless a test
// edits the row.
records::Attestation withheld(std::string id, std::int64_t second) {
  return marker(std::move(id), kWithheldDimension, second);
}
records::Attestation released(std::string id, std::int64_t second) {
  return marker(std::move(id), kReleasedDimension, second);
}

// Every case is folded at second 100. The latest marker in effect governs; at the same instant a
// withholding one beats a release, and within one kind the larger id wins.
TEST(QuarantineFold, GoverningMarkerByTimeThenKindThenId) {
  struct Case {
    const char* name;
    std::vector<records::Attestation> markers;
    QuarantineState state;
    // A null pointer means that no marker governs, and then the optional members of the fold must
    // be absent too.
    const char* governing;
    // Expected in text order of the ids, not in time order: the re-imposed case has w1 at 10, r1
    // at 20 and w2 at 30, yet lists r1, w1, w2.
    std::vector<std::string> ids;
  };
  // Ids compare as text, so "w9" is larger than "w10" because '9' sorts after '1'. The release at
  // second 101 lies one second past the fold at 100, so it neither governs nor appears among the
  // ids. The last case shows that key and dimension must match exactly: "KEY-Q" is another key,
  // and a ":v2" suffix makes another dimension.
  const std::vector<Case> cases = {
      {"none", {}, QuarantineState::NotQuarantined, nullptr, {}},
      {"one withheld", {withheld("w1", 10)}, QuarantineState::Withheld, "w1", {"w1"}},
      {"withheld then released",
       {released("r1", 20), withheld("w1", 10)},
       QuarantineState::Released,
       "r1",
       {"r1", "w1"}},
      {"re-imposed",
       {withheld("w1", 10), released("r1", 20), withheld("w2", 30)},
       QuarantineState::Withheld,
       "w2",
       {"r1", "w1", "w2"}},
      {"same instant: withheld prevails",
       {withheld("a", 10), released("z", 10)},
       QuarantineState::Withheld,
       "a",
       {"a", "z"}},
      {"same instant and kind: larger id",
       {withheld("w9", 10), withheld("w10", 10)},
       QuarantineState::Withheld,
       "w9",
       {"w10", "w9"}},
      {"release without a quarantine",
       {released("r1", 10)},
       QuarantineState::Released,
       "r1",
       {"r1"}},
      {"future marker not yet in effect",
       {withheld("w1", 10), released("r1", 101)},
       QuarantineState::Withheld,
       "w1",
       {"w1"}},
      {"other keys and non-markers ignored",
       {marker("o", kWithheldDimension, 10, "key-other"),
        marker("case", kWithheldDimension, 10, "KEY-Q"), marker("v2", "quarantine:withheld:v2", 10),
        marker("x", "scores:quality", 10)},
       QuarantineState::NotQuarantined,
       nullptr,
       {}},
  };
  for (const Case& c : cases) {
    const QuarantineFold fold = fold_quarantine(kKey, c.markers, at_second(100));
    EXPECT_EQ(fold.key_id, kKey) << c.name;
    EXPECT_EQ(fold.state, c.state) << c.name;
    EXPECT_EQ(fold.withholds(), c.state == QuarantineState::Withheld) << c.name;
    EXPECT_EQ(fold.marker_ids, c.ids) << c.name;
    // The continue is needed as well as the check: the lines below build a std::string from
    // c.governing, which is undefined for a null pointer.
    if (c.governing == nullptr) {
      EXPECT_FALSE(fold.marker_id || fold.decided_by || fold.effective_at || fold.grounds ||
                   fold.delegation_id)
          << c.name;
      continue;
    }
    EXPECT_EQ(fold.marker_id, c.governing) << c.name;
    EXPECT_EQ(fold.decided_by, "decider-" + std::string(c.governing)) << c.name;
    EXPECT_EQ(fold.grounds, "g-" + std::string(c.governing)) << c.name;
  }
}

// Markers equal in instant, kind and id keep their listed order, and the last of them governs.
TEST(QuarantineFold, OfEqualMarkersTheLastListedGoverns) {
  // The extra member makes the two envelopes differ while instant, kind and id stay equal, so
  // nothing but the position in the list can decide between them.
  records::Attestation first = marker("w", kWithheldDimension, 10, kKey, R"(,"note":1)");
  records::Attestation second = marker("w", kWithheldDimension, 10);
  second.attesting_key_id = "decider-later";
  const QuarantineFold fold = fold_quarantine(kKey, {first, second}, at_second(100));
  EXPECT_EQ(fold.decided_by, "decider-later");
  // Markers sharing an id are not merged, so the id is listed twice.
  EXPECT_EQ(fold.marker_ids, (std::vector<std::string>{"w", "w"}));
}

// A marker takes effect at its asserted instant inclusive: at 9,999,999,999 ns the key is still
// free, and at 10,000,000,000 ns it is withheld.
TEST(QuarantineFold, MarkerCountsFromItsOwnInstantAndNamingBothWays) {
  const records::Attestation w = withheld("w1", 10);
  const base::Instant asserted = w.asserted_at;
  EXPECT_EQ(fold_quarantine(kKey, {w},
                            base::Instant::from_unix_nanos(
                                static_cast<std::int64_t>(asserted.unix_nanos()) - 1))
                .state,
            QuarantineState::NotQuarantined);
  EXPECT_EQ(fold_quarantine(kKey, {w}, asserted).state, QuarantineState::Withheld);

  // Named as attested but quarantining another key: counts for neither.
  records::Attestation crossed = withheld("x", 10);
  // attested_key_id still says key-q, so the envelope member alone makes this marker miss.
  crossed.attestation_envelope.as_object().set("quarantines_key_id", "key-other");
  EXPECT_EQ(fold_quarantine(kKey, {crossed}, at_second(100)).state,
            QuarantineState::NotQuarantined);

  // Expiry does not lift a quarantine.
  records::Attestation expired = withheld("e", 10);
  // The fold runs at second 100, 80 seconds after this expiry, and the marker still governs.
  expired.expires_at = at_second(20);
  EXPECT_EQ(fold_quarantine(kKey, {expired}, at_second(100)).state, QuarantineState::Withheld);
}

TEST(QuarantineFold, JsonOmitsAbsentMembersAndUnusableTexts) {
  // With no markers the marker_ids member is dropped altogether instead of being written as an
  // empty array.
  EXPECT_EQ(
      base::json::write_compact(quarantine_fold_json(fold_quarantine(kKey, {}, at_second(1)))),
      "{\"key_id\":\"key-q\",\"state\":\"not_quarantined\"}");

  records::Attestation w = marker("w1", kWithheldDimension, 10);
  // An empty text and a value of the wrong type are both read as absent, without an error, and the
  // marker itself still counts.
  w.attestation_envelope.as_object().set("delegation_id", "");
  w.attestation_envelope.as_object().set("grounds", base::json::Value(7));
  // r0 at second 5 is older than w1 at second 10, so w1 governs while both ids are listed.
  const QuarantineFold fold = fold_quarantine(kKey, {w, released("r0", 5)}, at_second(100));
  EXPECT_FALSE(fold.delegation_id);
  EXPECT_FALSE(fold.grounds);
  // Comparing the compact text pins the order of the members as well as their values.
  EXPECT_EQ(base::json::write_compact(quarantine_fold_json(fold)),
            "{\"key_id\":\"key-q\",\"state\":\"withheld\",\"marker_id\":\"w1\",\"decided_by\":"
            "\"decider-w1\",\"effective_at\":\"1970-01-01T00:00:10Z\",\"marker_ids\":[\"r0\","
            "\"w1\"]}");
  // A release fills the same members as a withholding marker, here with delegation and grounds
  // present, which shows where those two stand in the order.
  const QuarantineFold full = fold_quarantine(kKey, {released("r1", 10)}, at_second(100));
  EXPECT_EQ(base::json::write_compact(quarantine_fold_json(full)),
            "{\"key_id\":\"key-q\",\"state\":\"released\",\"marker_id\":\"r1\",\"decided_by\":"
            "\"decider-r1\",\"delegation_id\":\"d-r1\",\"effective_at\":\"1970-01-01T00:00:10Z\","
            "\"grounds\":\"g-r1\",\"marker_ids\":[\"r1\"]}");
}

// A directory holding a fixed set of attestations, listed by attested key.
class ListingDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  explicit ListingDirectory(std::vector<records::Attestation> rows, bool unsupported = false,
                            bool broken = false)
      : rows_(std::move(rows)), unsupported_(unsupported), broken_(broken) {}
  // Counts the read before it can throw, and checks `unsupported` ahead of `broken`. It returns
  // copies of the rows for the key whatever their dimension, so picking out the markers is left to
  // the caller.
  std::vector<records::Attestation> list_attestations_for(std::string_view key_id) const override {
    ++reads;
    if (unsupported_) throw records::FederationError::unsupported("list_attestations_for");
    if (broken_) throw records::FederationError::backend("disk on fire");
    std::vector<records::Attestation> out;
    for (const auto& row : rows_) {
      if (row.attested_key_id == key_id) out.push_back(row);
    }
    return out;
  }
  // Mutable because the listing is a const operation and the tests hold the directory as const.
  mutable int reads = 0;

 private:
  std::vector<records::Attestation> rows_;
  bool unsupported_;
  bool broken_;
};

TEST(QuarantineFold, ResolveReadsTheDirectoryAndServingLeavesWithheldAuthorsOut) {
  // Its attested key is kKey by default, so the directory does return this row for key-q and the
  // fold has to drop it by its dimension.
  records::Attestation unrelated = marker("n", "scores:quality", 5);
  const ListingDirectory directory({withheld("w1", 10), unrelated,
                                    marker("w-b", kWithheldDimension, 10, "key-b"),
                                    marker("r-b", kReleasedDimension, 20, "key-b")});
  EXPECT_EQ(resolve_quarantine(directory, kKey, at_second(100)).marker_ids,
            std::vector<std::string>{"w1"});

  // A directory that cannot list counts as holding no markers, whereas a backend failure, checked
  // next, reaches the caller as an exception.
  EXPECT_EQ(resolve_quarantine(ListingDirectory({}, true), kKey, at_second(100)).state,
            QuarantineState::NotQuarantined);
  EXPECT_THROW(resolve_quarantine(ListingDirectory({}, false, true), kKey, at_second(100)),
               records::FederationError);

  // Rows by key-q are withheld, key-b's were released, key-c never quarantined.
  std::vector<records::Attestation> rows;
  for (const char* author : {"key-q", "key-b", "key-c", "key-q"}) {
    records::Attestation row;
    // The size is taken before the push, so the ids run from row-0 to row-3 in the order of the
    // authors.
    row.attestation_id = std::string("row-") + std::to_string(rows.size());
    row.attesting_key_id = author;
    rows.push_back(row);
  }
  // At second 100 key-b's release at 20 has overtaken its withholding at 10, so row-1 and row-2
  // remain, in their original order, and both key-q rows drop out.
  const auto served = without_withheld_authors(directory, rows, at_second(100));
  // Must stop the test on a mismatch, since the next lines index the result.
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].attestation_id, "row-1");
  EXPECT_EQ(served[1].attestation_id, "row-2");
  // The 1 is the earlier resolve_quarantine call on this directory. key-q wrote two rows but is
  // read once. This check has to stay ahead of the next call, which reads the directory again.
  EXPECT_EQ(directory.reads, 1 + 3);  // one read per distinct author
  // Before key-q's marker took effect its rows are served.
  EXPECT_EQ(without_withheld_authors(directory, rows, at_second(9)).size(), 4u);
}

}  // namespace
}  // namespace fenra::federation::quarantine
