/*
 * Exercises the two statements that maintain a node's own key row: an insert that leaves an
 * existing row alone, and an update that replaces only a self-signed row with the same Ed25519
 * key. Both return the number of rows changed, so a refusal shows up as 0 and not as an exception.
 * Small helpers run the statements on the writer and read the result back in two ways, as a
 * decoded record and as raw column text. The tests compare both views, because some columns are
 * not part of the record and a timestamp's exact text matters.
 */
#include "sql/own_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"
#include "store/sqlite/tests/keys_test_rows.hpp"
#include "fenra/store/sqlite/sql/key_reads.hpp"

namespace fenra::store::sqlite {
namespace {

using key_test::at;
using key_test::key_record;
using key_test::memory_store;

// The columns the own-row statements write besides the record itself.
struct RowState {
  std::string consent_role;
  std::string admitted_at;
  std::string mutated_at;  // "NULL" when unset
  std::string valid_from;
  std::string scrub_timestamp;
  bool operator==(const RowState&) const = default;
};

// Reads the columns as text without parsing them, so the number of fraction digits is part of what
// the tests compare.
RowState row_state(SqliteBackend& store, const std::string& key_id) {
  return store.run_writer_task([&](Connection& db) {
    Statement s = db.prepare_uncached(
        "SELECT consent_role, admitted_at, IFNULL(mutated_at, 'NULL'), valid_from, "
        "scrub_timestamp FROM federation_keys WHERE key_id = ?1");
    s.bind(1, key_id);
    // A non-fatal check is required here: the fatal form returns without a value, which a lambda
    // that returns RowState cannot do.
    EXPECT_TRUE(s.step()) << key_id;
    return RowState{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3),
                    s.column_text(4)};
  });
}

// Goes through the production select, and gives nullopt when no row has this key id.
std::optional<records::KeyRecord> stored(SqliteBackend& store, const std::string& key_id) {
  return store.run_reader_task([&](Connection& db) { return select_key_record(db, key_id); });
}

// Gives 1 when the row was added and 0 when a row with this key id was already there.
std::int64_t insert(SqliteBackend& store, const records::KeyRecord& record,
                    base::Instant admitted_at) {
  return store.run_writer_task(
      [&](Connection& db) { return insert_self_key_row(db, record, admitted_at); });
}

std::int64_t update(SqliteBackend& store, const records::KeyRecord& record) {
  return store.run_writer_task([&](Connection& db) { return update_self_key_row(db, record); });
}

TEST(InsertSelfKeyRow, StoresTheRecordOnceAndNeverOverwrites) {
  auto store = memory_store();
  records::KeyRecord record = key_record("node-a");
  record.valid_from = at("2026-01-02T03:04:05.120Z");  // whole milliseconds: three digits
  record.roles = {"canonical"};
  record.attestation_evidence = base::json::parse(R"({"kind":"x"})");
  EXPECT_EQ(insert(*store, record, at("2026-03-01T00:00:00.000001Z")), 1);
  // The whole record must survive the round trip, roles and attestation evidence included.
  EXPECT_EQ(stored(*store, "node-a"), record);
  // The test sets no consent role on this record and the row holds "unregistered". Fractions are
  // printed at different widths: six digits for the microsecond in admitted_at, three for whole
  // milliseconds.
  EXPECT_EQ(row_state(*store, "node-a"),
            (RowState{"unregistered", "2026-03-01T00:00:00.000001+00:00", "NULL",
                      "2026-01-02T03:04:05.120+00:00", "2026-01-02T03:04:06.500+00:00"}));

  // A later open carrying another version of the row: nothing changes.
  records::KeyRecord other = record;
  // The key id stays the same while the contents differ, so an insert that overwrote would be
  // visible in the record and in consent_role.
  other.identity_ref = "changed";
  other.consent_role = "peer";
  EXPECT_EQ(insert(*store, other, at("2027-01-01T00:00:00Z")), 0);
  EXPECT_EQ(stored(*store, "node-a"), record);
  EXPECT_EQ(row_state(*store, "node-a").admitted_at, "2026-03-01T00:00:00.000001+00:00");

  records::KeyRecord with_role = key_record("node-b");
  with_role.consent_role = "partnered";
  EXPECT_EQ(insert(*store, with_role, at("2026-03-01T00:00:00Z")), 1);
  EXPECT_EQ(row_state(*store, "node-b").consent_role, "partnered");
  // With no fraction at all, the text has no decimal point.
  EXPECT_EQ(row_state(*store, "node-b").admitted_at, "2026-03-01T00:00:00+00:00");
}

// The content hash arrives as hex text and must be decoded before the insert, so bad text is
// reported as the caller's error and no row appears.
TEST(InsertSelfKeyRow, ContentHashThatIsNotHexFailsBeforeWriting) {
  auto store = memory_store();
  records::KeyRecord record = key_record("node-a");
  record.original_content_hash = "zz";
  try {
    insert(*store, record, at("2026-03-01T00:00:00Z"));
    FAIL() << "no error";
  } catch (const records::FederationError& e) {
    EXPECT_EQ(e.kind(), records::FederationError::Kind::InvalidArgument);
    EXPECT_TRUE(std::string(e.what()).find("original_content_hash hex: ") != std::string::npos)
        << e.what();
  }
  EXPECT_EQ(stored(*store, "node-a"), std::nullopt);
}

TEST(UpdateSelfKeyRow, ReplacesOnlyASelfSignedRowWithTheSameKey) {
  auto store = memory_store();
  records::KeyRecord own = key_record("node-a");
  // A role other than the one offered later, so the test can tell whether the replacement kept it.
  own.consent_role = "peer";
  ASSERT_EQ(insert(*store, own, at("2026-03-01T00:00:00Z")), 1);
  ASSERT_EQ(insert(*store, key_record("anchor"), at("2026-03-01T00:00:00Z")), 1);
  records::KeyRecord anchored = key_record("node-b");
  anchored.scrub_key_id = "anchor";  // scrubbed by another key: not self-signed
  ASSERT_EQ(insert(*store, anchored, at("2026-03-01T00:00:01Z")), 1);

  records::KeyRecord upgrade = own;
  upgrade.scrub_signature_pqc = "pqc-sig";
  upgrade.pqc_completed_at = at("2026-03-02T00:00:00Z");
  upgrade.persist_row_hash = "hash-upgraded";
  upgrade.consent_role = "temporary";  // never written by the replacement
  EXPECT_EQ(update(*store, upgrade), 1);
  // Everything offered is expected in the row except the consent role, which stays at "peer" from
  // the insert.
  records::KeyRecord expected = upgrade;
  expected.consent_role = "peer";
  EXPECT_EQ(stored(*store, "node-a"), expected);
  const RowState after = row_state(*store, "node-a");
  // Replacing a row keeps its first admission time; the change is recorded in mutated_at instead.
  EXPECT_EQ(after.admitted_at, "2026-03-01T00:00:00+00:00");
  EXPECT_NE(after.mutated_at, "NULL");

  // Rows the replacement must not touch: not self-signed, another Ed25519 key, absent.
  records::KeyRecord anchored_upgrade = anchored;
  anchored_upgrade.persist_row_hash = "hash-x";
  // Copied from the accepted upgrade, so the different public key is the only reason for its
  // refusal; the other hash would reveal a write.
  records::KeyRecord other_key = upgrade;
  other_key.pubkey_ed25519_base64 = "pk-other";
  other_key.persist_row_hash = "hash-y";
  // Compared again after the loop, so a refused update that still stamped mutated_at would be
  // caught.
  const RowState anchored_before = row_state(*store, "node-b");
  for (const records::KeyRecord& refused : {anchored_upgrade, other_key, key_record("absent")}) {
    SCOPED_TRACE(refused.key_id + " " + refused.pubkey_ed25519_base64);
    EXPECT_EQ(update(*store, refused), 0);
  }
  EXPECT_EQ(stored(*store, "node-b"), anchored);
  EXPECT_EQ(row_state(*store, "node-b"), anchored_before);
  EXPECT_EQ(stored(*store, "node-a"), expected);
  EXPECT_EQ(row_state(*store, "node-a"), after);
}

// Each replacement must receive a position later than any the row has had, even when the clock is
// behind the stored value.
TEST(UpdateSelfKeyRow, EachReplacementMovesThePositionForward) {
  auto store = memory_store();
  // Admitted in the future: the replacement must still land after it.
  ASSERT_EQ(insert(*store, key_record("node-a"), at("2999-01-01T00:00:00Z")), 1);
  std::vector<std::string> stamps;
  for (int round = 0; round < 3; ++round) {
    records::KeyRecord upgrade = key_record("node-a");
    // A different hash per round makes each update a real change of content.
    upgrade.persist_row_hash = "hash-" + std::to_string(round);
    ASSERT_EQ(update(*store, upgrade), 1);
    stamps.push_back(row_state(*store, "node-a").mutated_at);
  }
  // The clock is far behind the year 2999, so each stamp is the previous position plus one
  // microsecond: .000001 follows the admission time, then .000002 and .000003 follow the stamps
  // before them.
  EXPECT_EQ(stamps, (std::vector<std::string>{"2999-01-01T00:00:00.000001+00:00",
                                              "2999-01-01T00:00:00.000002+00:00",
                                              "2999-01-01T00:00:00.000003+00:00"}));
}

}  // namespace
}  // namespace fenra::store::sqlite
