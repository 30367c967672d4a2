// Reads of a result by column name: the name matches exactly, the first of two columns of one
// name is read, an absent name is refused, and the view reads see the same cells as the copying
// ones.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/store/common/store_error.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store::postgres {
namespace {

TEST(PgResultColumns, NamesMatchExactlyAndTheFirstOfTwoIsRead) {
  REQUIRE_SERVER();
  PgConnection connection = PgConnection::connect(test::server_url());
  // More columns than a linear scan would notice the order of, in an order unlike their names'.
  const PgResult r = connection.exec(
      "SELECT 1::int4 AS \"b\", 2::int4 AS \"A\", 3::int4 AS \"a\", 4::int4 AS \"b\", "
      "5::int4 AS \"zz\", 6::int4 AS \"a_\", 'x'::text AS \"t\"");
  struct Case {
    std::string_view name;
    std::int32_t value;
  };
  for (const Case c : {Case{"b", 1}, Case{"A", 2}, Case{"a", 3}, Case{"zz", 5}, Case{"a_", 6}}) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(r.int32(0, c.name), c.value);
  }
  EXPECT_EQ(r.int32(0, 3), 4);  // the second "b", by position
  for (const std::string_view absent : {"B", "z", "zzz", "t ", ""}) {
    SCOPED_TRACE(std::string(absent));
    try {
      (void)r.int32(0, absent);
      ADD_FAILURE() << "an absent column was read";
    } catch (const PgError& error) {
      EXPECT_EQ(std::string(error.what()), "invalid column " + std::string(absent));
    }
  }
}

TEST(PgResultColumns, ViewReadsSeeTheCellsTheCopiesDo) {
  REQUIRE_SERVER();
  PgConnection connection = PgConnection::connect(test::server_url());
  const PgResult r = connection.exec(
      "SELECT 'caf\xc3\xa9'::text AS t, NULL::text AS n, '\\x00ff10'::bytea AS b, "
      "''::bytea AS e, 1::int4 AS i");
  EXPECT_EQ(r.text_view(0, "t"), r.text(0, "t"));
  EXPECT_EQ(r.opt_text_view(0, "t"), std::optional<std::string_view>("caf\xc3\xa9"));
  EXPECT_EQ(r.opt_text_view(0, "n"), std::nullopt);
  EXPECT_THROW((void)r.text_view(0, "n"), PgError);  // NULL in a required read
  EXPECT_THROW((void)r.text_view(0, "i"), PgError);  // not a text column
  const std::span<const std::uint8_t> bytes = r.bytes_view(0, "b");
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), r.bytes(0, "b"));
  EXPECT_TRUE(r.bytes_view(0, "e").empty());
}

// The column readers of the stores: a double precision column as a float, a bigint column as a
// signed 64-bit integer; a value that does not read is the backend error naming the column.
TEST(PgResultColumns, DecodeColumnNamesTheColumnItCannotRead) {
  REQUIRE_SERVER();
  PgConnection connection = PgConnection::connect(test::server_url());
  const PgResult r = connection.exec(
      "SELECT 0.25::float8 AS cost_usd, (-9223372036854775807 - 1)::int8 AS event_id, "
      "NULL::float8 AS missing_cost, 7::int4 AS narrow, 'x'::text AS word");
  EXPECT_EQ(decode_column(r, 0, "cost_usd", &PgResult::float64), 0.25);
  EXPECT_EQ(decode_column(r, 0, "event_id", &PgResult::int64), INT64_MIN);
  const auto refusal = [&](std::string_view column, auto read) {
    try {
      decode_column(r, 0, column, read);
    } catch (const StoreError& error) {
      EXPECT_EQ(error.kind(), StoreError::Kind::kBackend);
      return std::string(error.what());
    }
    return std::string("no refusal");
  };
  for (const auto& [column, text] :
       {std::pair{"missing_cost", "backend: decode column missing_cost: "},
        std::pair{"word", "backend: decode column word: "},
        std::pair{"absent", "backend: decode column absent: invalid column absent"}}) {
    const std::string got = refusal(column, &PgResult::float64);
    EXPECT_EQ(got.rfind(text, 0), 0u) << got;
  }
  for (const auto& [column, text] :
       {std::pair{"narrow", "backend: decode column narrow: "},
        std::pair{"cost_usd", "backend: decode column cost_usd: "}}) {
    const std::string got = refusal(column, &PgResult::int64);
    EXPECT_EQ(got.rfind(text, 0), 0u) << got;
  }
}

}  // namespace
}  // namespace fenra::store::postgres
