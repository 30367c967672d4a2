// The ticket statements as each dialect receives them: the listing's conditions numbered in the
// order their fields are present, the cursor and limit after them, and the status update's SET
// list; the refusals that come before any statement.

#include "fenra/store/common/lens/ticket_sql.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/store/lens_service_error.hpp"
#include "fenra/store/tickets.hpp"

namespace fenra::store::lens {
namespace {

using detail::Dialect;

// Ends in "FROM " so that each case's tail can begin with the table name, which differs by
// dialect: a schema-qualified name on PostgreSQL, an underscored one on SQLite.
constexpr const char* kSelect =
    "SELECT ticket_id, sop, ticket_type, status, priority, email, user_identifier, submitted_at, "
    "deadline, last_updated, completed_at, metadata, notes, automated, correlation_id, "
    "agent_occurrence_id, created_at FROM ";

TEST(TicketSql, ListingConditionsAreNumberedInFieldOrder) {
  TicketFilter only_two;
  // Set before the status, yet the status is rendered as ?1 and this as ?2: the renderer's own
  // field order decides, and absent fields use up no number.
  only_two.automated = true;
  only_two.status = TicketStatus::blocked;
  TicketFilter all;
  all.sop = "s";
  all.ticket_type = "k";
  all.status = TicketStatus::in_progress;
  all.email = "e";
  all.agent_occurrence_id = "o";
  // False is a present value, not an absent one, and must still yield a condition, here $6.
  all.automated = false;
  // This field renders two conditions but binds one value: the IS NOT NULL test takes no number,
  // so the next field is $8.
  all.deadline_before = base::Instant{1, 0};
  all.last_updated_after = base::Instant{2, 0};
  all.last_updated_before = base::Instant{3, 0};
  // The cursor binds its instant and ticket id but not its version. After the nine filter fields
  // these are $10 and $11, which leaves $12 for the limit.
  const TicketCursor cursor{"v1", base::Instant{4, 0}, "t9"};
  struct Case {
    TicketFilter filter;
    std::optional<TicketCursor> cursor;
    Dialect dialect;
    std::string tail;
  };
  // With neither filter nor cursor a condition that holds for every row stands in, spelt TRUE or
  // 1=1 by dialect; a cursor alone replaces it.
  const Case cases[] = {
      {{},
       std::nullopt,
       Dialect::kPostgres,
       "fenralens.tickets WHERE TRUE ORDER BY last_updated DESC, ticket_id DESC LIMIT $1"},
      {{},
       std::nullopt,
       Dialect::kSqlite,
       "fenralens_tickets WHERE 1=1 ORDER BY last_updated DESC, ticket_id DESC LIMIT ?1"},
      {only_two, std::nullopt, Dialect::kSqlite,
       "fenralens_tickets WHERE status = ?1 AND automated = ?2 ORDER BY last_updated DESC, "
       "ticket_id DESC LIMIT ?3"},
      {{},
       cursor,
       Dialect::kPostgres,
       "fenralens.tickets WHERE (last_updated, ticket_id) < ($1, $2) ORDER BY last_updated DESC, "
       "ticket_id DESC LIMIT $3"},
      {all, cursor, Dialect::kPostgres,
       "fenralens.tickets WHERE sop = $1 AND ticket_type = $2 AND status = $3 AND email = $4 AND "
       "agent_occurrence_id = $5 AND automated = $6 AND deadline IS NOT NULL AND deadline <= $7 "
       "AND last_updated >= $8 AND last_updated <= $9 AND (last_updated, ticket_id) < ($10, $11) "
       "ORDER BY last_updated DESC, ticket_id DESC LIMIT $12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    const detail::RenderedList sql = detail::render_list_tickets(c.filter, c.cursor, 7, c.dialect);
    EXPECT_EQ(sql.sql, kSelect + c.tail);
    ASSERT_FALSE(sql.params.empty());
    // The limit has the highest number in the text, so its value must be the last one bound.
    EXPECT_EQ(sql.params.back().kind, detail::SqlParam::Kind::kInt64);
    EXPECT_EQ(sql.params.back().number, 7);
  }
  // The text alone would not show values bound in the wrong order, so this checks that ?1 carries
  // the status and ?2 the flag.
  const detail::RenderedList two =
      detail::render_list_tickets(only_two, std::nullopt, 7, Dialect::kSqlite);
  ASSERT_EQ(two.params.size(), 3u);
  EXPECT_EQ(two.params[0].text, "blocked");
  EXPECT_EQ(two.params[1].kind, detail::SqlParam::Kind::kBool);
  EXPECT_TRUE(two.params[1].flag);
}

// The first case is wrong in both ways and must report the limit. The last has the largest limit
// allowed, so it gets past that check and reports the cursor, which also shows that 10000 is
// within the range.
TEST(TicketSql, TheLimitIsRefusedBeforeTheCursorVersion) {
  // Versions are compared with their case: "V1" is refused where the listing test's "v1" is
  // accepted.
  const TicketCursor wrong{"V1", base::Instant{}, "t"};
  struct Case {
    std::int64_t limit;
    std::optional<TicketCursor> cursor;
    std::string text;
  };
  const Case cases[] = {
      {0, wrong, "invalid argument: limit must be in [1, 10000], got 0"},
      {-1, std::nullopt, "invalid argument: limit must be in [1, 10000], got -1"},
      {10001, std::nullopt, "invalid argument: limit must be in [1, 10000], got 10001"},
      {10000, wrong, "invalid argument: TicketCursor version V1 unsupported"},
  };
  for (const Case& c : cases) {
    try {
      detail::render_list_tickets({}, c.cursor, c.limit, Dialect::kSqlite);
      // Reached only when nothing was thrown; an exception of another type escapes the handler and
      // fails the test by itself.
      ADD_FAILURE() << c.text;
    } catch (const LensServiceError& error) {
      EXPECT_EQ(std::string(error.what()), c.text);
      EXPECT_EQ(error.code(), "tickets_invalid_argument");
    }
  }
  EXPECT_NO_THROW(detail::render_list_tickets({}, std::nullopt, 1, Dialect::kSqlite));
}

// The ticket id keeps number 1 although it comes last in the text, and status and last_updated
// keep 2 and 3. Only the optional columns shift: notes is number 4 alone, but 5 when completed_at
// is given too. The caller has to bind its values in that numbering.
TEST(TicketSql, StatusUpdateSetsOnlyWhatIsGiven) {
  struct Case {
    bool completed_at, notes;
    Dialect dialect;
    const char* sql;
  };
  const Case cases[] = {
      {false, false, Dialect::kPostgres,
       "UPDATE fenralens.tickets SET status = $2, last_updated = $3 WHERE ticket_id = $1"},
      {false, true, Dialect::kSqlite,
       "UPDATE fenralens_tickets SET status = ?2, last_updated = ?3, notes = ?4 WHERE "
       "ticket_id = ?1"},
      {true, true, Dialect::kPostgres,
       "UPDATE fenralens.tickets SET status = $2, last_updated = $3, completed_at = $4, notes = "
       "$5 WHERE ticket_id = $1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::render_update_status(c.completed_at, c.notes, c.dialect), c.sql);
  }
}

}  // namespace
}  // namespace fenra::store::lens
