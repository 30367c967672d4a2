// The PostgreSQL directory's single-row readers over results the server really returns (a
// scratch database of scripts/with-postgres): no row, a row, and a column that does not read
// with its type, the first such column named.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "directory/single_rows.hpp"
#include "fenra/records/federation_error.hpp"
#include "store/postgres/tests/scratch_database.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::postgres {
namespace {

// Runs the call and turns its outcome into text, so a test can compare a refusal in one
// expression. Only FederationError is caught; another exception type escapes and fails the test by
// itself.
template <typename F>
std::string refusal(F&& fn) {
  try {
    fn();
  } catch (const records::FederationError& error) {
    return error.what();
  }
  // A call that returns normally yields this text, which matches none of the expected messages, so
  // a missing refusal fails the comparison.
  return "no refusal";
}

TEST(PostgresSingleRows, EachReaderOnNoRowARowAndAnUnreadableColumn) {
  REQUIRE_SERVER();
  test::ScratchDatabase scratch("fenra_single_rows");
  PgConnection db = scratch.connect();

  // WHERE false keeps the column but returns zero rows, so the reader meets an absent key and not
  // an absent column.
  const PgResult none = db.exec("SELECT 'person'::text AS identity_type WHERE false");
  EXPECT_EQ(refusal([&] { require_attesting_key(none, "key-1"); }),
            "invalid argument: attesting_key_id key-1 does not exist in federation_keys");
  const PgResult key = db.exec("SELECT 'person'::text AS identity_type");
  // Compares addresses: the reader hands back the very result it was given, so that result has to
  // outlive the use of the reference.
  EXPECT_EQ(&require_attesting_key(key, "key-1"), &key);

  EXPECT_FALSE(read_attestation_row_hash(
      db.exec("SELECT 'h'::text AS persist_row_hash WHERE false")));
  EXPECT_EQ(read_attestation_row_hash(db.exec("SELECT 'ab12'::text AS persist_row_hash")),
            std::optional<std::string>("ab12"));
  // A NULL hash is refused, unlike the missing row above, which reads as nullopt. rfind with
  // position 0 can match only at the start, so 0 means the message has this prefix; the rest of
  // the text is left open.
  EXPECT_EQ(refusal([&] {
              read_attestation_row_hash(db.exec("SELECT NULL::text AS persist_row_hash"));
            }).rfind("backend: decode column persist_row_hash: ", 0),
            0u);

  const std::string lease =
      "SELECT 'shared'::text AS instance_name, {pid} AS owner_pid, 'host'::text AS "
      "owner_hostname, '2026-01-02 03:04:05+00'::timestamptz AS acquired_at, "
      "'2026-01-02 03:04:06.5+00'::timestamptz AS last_heartbeat_at, {version} AS lease_version";
  // Fills a fresh copy of the template on each call. The lengths 5 and 9 are those of "{pid}" and
  // "{version}", and must change with the placeholders.
  const auto with = [&](const std::string& pid, const std::string& version) {
    std::string text = lease;
    text.replace(text.find("{pid}"), 5, pid);
    text.replace(text.find("{version}"), 9, version);
    return text;
  };
  EXPECT_FALSE(decode_shared_instance_lease_row(db.exec(with("7::int4", "3::int8") + " WHERE false")));
  const auto held = decode_shared_instance_lease_row(db.exec(with("7::int4", "3::int8")));
  // Stops the test here on an empty result, before the lines below dereference it.
  ASSERT_TRUE(held);
  EXPECT_EQ(held->instance_name, "shared");
  EXPECT_EQ(held->owner_pid, 7);
  EXPECT_EQ(held->owner_hostname, "host");
  EXPECT_EQ(held->acquired_at, (base::Instant{1'767'323'045, 0}));
  // The half second of 03:04:06.5 arrives as 500'000'000 nanoseconds beside the whole seconds, one
  // more than in acquired_at.
  EXPECT_EQ(held->last_heartbeat_at, (base::Instant{1'767'323'046, 500'000'000}));
  EXPECT_EQ(held->lease_version, 3);
  // A 64-bit owner_pid is named even when lease_version is unreadable too.
  const std::string wide = refusal(
      [&] { decode_shared_instance_lease_row(db.exec(with("7::int8", "'x'::text"))); });
  EXPECT_EQ(wide.rfind("backend: decode column owner_pid: ", 0), 0u) << wide;
  // The pid has its proper type here, so decoding gets as far as lease_version, where the type is
  // right and the NULL is what is refused.
  const std::string version =
      refusal([&] { decode_shared_instance_lease_row(db.exec(with("7::int4", "NULL::int8"))); });
  EXPECT_EQ(version.rfind("backend: decode column lease_version: ", 0), 0u) << version;
}

// The lease operations report a row they cannot read with the column's words alone.
TEST(PostgresSingleRows, TheLeaseLookupNamesTheColumnItCannotRead) {
  REQUIRE_SERVER();
  store::test::PostgresStore store;
  const auto directory = store.open();
  // The stored 7 would fit either width, so it is the column's type, not its value, that makes the
  // row unreadable. The row is needed for the lookup to have something to decode.
  store.scratch->connect().exec_script(
      "ALTER TABLE fenralens.shared_instance_leases ALTER COLUMN owner_pid TYPE BIGINT;"
      "INSERT INTO fenralens.shared_instance_leases (instance_name, owner_pid, owner_hostname, "
      "acquired_at, last_heartbeat_at, lease_version) VALUES ('shared', 7, 'host', NOW(), NOW(), "
      "1);");
  const std::string text =
      refusal([&] { store.directory->lookup_shared_instance_lease("shared"); });
  EXPECT_EQ(text.rfind("backend: decode column owner_pid: ", 0), 0u) << text;
}

}  // namespace
}  // namespace fenra::store::postgres
