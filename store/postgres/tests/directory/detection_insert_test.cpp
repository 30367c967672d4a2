// insert_detection_event on PostgreSQL, as on SQLite: a repeat of the held record is taken, a
// different record under a held id is a conflict that leaves the held bytes, a record offered
// again after its row was erased stays a tombstone and is taken, and an insert the server refuses
// is a derived-data backend error naming its step.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/common/detection_events.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/detection_events.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "store/tests/detection_row.hpp"

namespace fenra::store::postgres {
namespace {

using store::test::detection_row;

class DetectionInsertPg : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SERVER();
    scratch_ = std::make_unique<test::ScratchDatabase>("fenra_det");
    backend_ = PostgresBackend::open(scratch_->url(), 2);
    base::log::Capture quiet;
    run_migrations(*backend_);
  }
  void TearDown() override { backend_.reset(); }

  // The stored rows: how many, and the one row's bytes (as hex, or "null").
  std::string held() {
    PgConnection db = scratch_->connect();
    const PgResult rows = db.exec(
        "SELECT COUNT(*)::text || ' ' || COALESCE(MIN(encode(canonical_bytes, 'hex')), 'null') "
        "FROM fenralens_derived.detection_events");
    return rows.text(0, 0);
  }

  std::unique_ptr<test::ScratchDatabase> scratch_;
  std::shared_ptr<PostgresBackend> backend_;
};

TEST_F(DetectionInsertPg, RepeatsAreTakenAndADifferentRecordUnderTheIdConflicts) {
  const DetectionEventRow first = detection_row({1, 2, 3, 4});
  EXPECT_EQ(insert_detection_event(backend_->pool(), first), DetectionInsert::kInserted);
  EXPECT_EQ(insert_detection_event(backend_->pool(), first), DetectionInsert::kAlreadyHeld);
  DetectionEventRow other = first;
  other.canonical_bytes.back() ^= 1;  // one byte apart
  EXPECT_EQ(insert_detection_event(backend_->pool(), other), DetectionInsert::kConflict);
  EXPECT_EQ(held(), "1 01020304");
}

TEST_F(DetectionInsertPg, ARecordOfferedAgainAfterErasureIsTakenAndStaysATombstone) {
  const DetectionEventRow record = detection_row({9, 8, 7});
  ASSERT_EQ(insert_detection_event(backend_->pool(), record), DetectionInsert::kInserted);
  scratch_->connect().exec_script(
      "UPDATE fenralens_derived.detection_events SET trace_id = NULL, body_sha256 = NULL, "
      "canonical_bytes = NULL, erased_at = now()");
  EXPECT_EQ(insert_detection_event(backend_->pool(), record), DetectionInsert::kAlreadyHeld);
  EXPECT_EQ(held(), "1 null");
}

TEST_F(DetectionInsertPg, AFailingInsertIsADerivedBackendErrorWithItsStep) {
  DetectionEventRow unstorable = detection_row({1});
  unstorable.severity = "loud";  // outside the table's closed set
  try {
    insert_detection_event(backend_->pool(), unstorable);
    FAIL() << "not refused";
  } catch (const DerivedError& error) {
    EXPECT_EQ(error.kind(), DerivedError::Kind::kBackend);
    EXPECT_EQ(std::string(error.what()).rfind("insert detection_events: ", 0), 0u) << error.what();
    EXPECT_NE(std::string(error.what()).find("detection_events_severity_known"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace fenra::store::postgres
