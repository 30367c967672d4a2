#pragma once

// What the two ticket stores share beyond the record: the column list every read selects, the
// listing's WHERE clause and parameters rendered once for both dialects and the status-update
// SET list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/store/common/sql_params.hpp"
#include "fenra/store/lens_service_error.hpp"
#include "fenra/store/tickets.hpp"

namespace fenra::store::lens::detail {

inline constexpr ServiceErrors kTicketErrors{"tickets"};

inline constexpr std::string_view kTicketColumns =
    "ticket_id, sop, ticket_type, status, priority, email, user_identifier, submitted_at, "
    "deadline, last_updated, completed_at, metadata, notes, automated, correlation_id, "
    "agent_occurrence_id, created_at";

using store::sql::Dialect;
using store::sql::SqlParam;

struct RenderedList {
  std::string sql;
  std::vector<SqlParam> params;
};

// Refuses a limit outside [1, 10000] first, then a cursor version other than "v1".
RenderedList render_list_tickets(const TicketFilter& filter,
                                 const std::optional<TicketCursor>& cursor, std::int64_t limit,
                                 Dialect dialect);

// "UPDATE <table> SET status = $2, last_updated = $3[, completed_at = $4][, notes = $n]
// WHERE ticket_id = $1".
std::string render_update_status(bool with_completed_at, bool with_notes, Dialect dialect);

// The page's cursor when it holds `limit` tickets.
void set_next_cursor(TicketListPage& page, std::int64_t limit);

}  // namespace fenra::store::lens::detail
