// insert_detection_event: a repeat of the held record is taken, a different record under a held
// id is a conflict that leaves the held bytes, a record offered again after its row was erased
// stays a tombstone and is taken, and an insert SQLite refuses is a derived-data backend error.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/common/detection_events.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/detection_reads.hpp"
#include "store/tests/detection_row.hpp"

namespace fenra::store::sqlite {
namespace {

using test::detection_row;

// What the table holds after an insert. An empty canonical can mean a row whose bytes were erased
// or no row at all, so it is read together with the row count.
struct Held {
  std::int64_t rows = 0;
  std::optional<std::vector<std::uint8_t>> canonical;
  std::optional<std::string> erased_at;
};

Held held(SqliteBackend& backend) {
  return backend.run_writer_task([](Connection& db) {
    Held h;
    Statement count = db.prepare("SELECT COUNT(*) FROM fenralens_derived_detection_events");
    // COUNT(*) yields one row even on an empty table, so the result of this step needs no check,
    // unlike the select below.
    count.step();
    h.rows = count.column_int64(0);
    // LIMIT 1 without an order is enough because each test stores one record id in a fresh store.
    Statement row = db.prepare(
        "SELECT canonical_bytes, erased_at FROM fenralens_derived_detection_events LIMIT 1");
    if (row.step()) {
      // The null check keeps an erased body (nullopt) distinct from a blob of zero length.
      if (!row.column_is_null(0)) h.canonical = row.column_blob(0);
      h.erased_at = row.column_optional_text(1);
    }
    return h;
  });
}

TEST(DetectionInsert, RepeatsAreTakenAndADifferentRecordUnderTheIdConflicts) {
  const auto backend = open("sqlite::memory:", true);
  const DetectionEventRow first = detection_row({1, 2, 3, 4});
  EXPECT_EQ(insert_detection_event(*backend, first), DetectionInsert::kInserted);
  EXPECT_EQ(insert_detection_event(*backend, first), DetectionInsert::kAlreadyHeld);

  // The copy keeps the id, so only the bytes differ: the last one goes from 4 to 5. The checks
  // after it show that the first record's bytes were neither replaced nor joined by a second row.
  DetectionEventRow other = first;
  other.canonical_bytes.back() ^= 1;  // one byte apart
  EXPECT_EQ(insert_detection_event(*backend, other), DetectionInsert::kConflict);
  const Held after = held(*backend);
  EXPECT_EQ(after.rows, 1);
  EXPECT_EQ(after.canonical, first.canonical_bytes);
}

TEST(DetectionInsert, ARecordOfferedAgainAfterErasureIsTakenAndStaysATombstone) {
  const auto backend = open("sqlite::memory:", true);
  const DetectionEventRow record = detection_row({9, 8, 7});
  ASSERT_EQ(insert_detection_event(*backend, record), DetectionInsert::kInserted);
  // Imitates an erasure: the body columns become null and erased_at is set, while the row and its
  // id remain. No WHERE is needed as the table has one row.
  backend->run_writer_task([](Connection& db) {
    db.execute_batch(
        "UPDATE fenralens_derived_detection_events SET trace_id = NULL, body_sha256 = NULL, "
        "canonical_bytes = NULL, erased_at = '2026-06-02T00:00:00+00:00'");
  });

  // With the stored bytes gone there is nothing to compare the offer against, so the tombstone
  // answers as already held and must not be filled again.
  EXPECT_EQ(insert_detection_event(*backend, record), DetectionInsert::kAlreadyHeld);
  const Held after = held(*backend);
  EXPECT_EQ(after.rows, 1);
  EXPECT_EQ(after.canonical, std::nullopt);
  EXPECT_EQ(after.erased_at, "2026-06-02T00:00:00+00:00");
}

TEST(DetectionInsert, AFailingInsertIsADerivedBackendErrorWithItsStep) {
  const auto backend = open("sqlite::memory:", true);
  DetectionEventRow unstorable = detection_row({1});
  unstorable.severity = "loud";  // outside the table's closed set
  // Caught by hand instead of with EXPECT_THROW because both the kind and the text are checked.
  // Comparing rfind(prefix, 0) with 0 is a starts-with test: the step comes first, and SQLite's
  // own message follows.
  try {
    insert_detection_event(*backend, unstorable);
    FAIL() << "not refused";
  } catch (const DerivedError& error) {
    EXPECT_EQ(error.kind(), DerivedError::Kind::kBackend);
    EXPECT_EQ(std::string(error.what()).rfind("insert detection_events: ", 0), 0u) << error.what();
    EXPECT_NE(std::string(error.what()).find("CHECK constraint failed"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace fenra::store::sqlite
