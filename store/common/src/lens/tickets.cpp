// The ticket rules both relational stores share: the status words, the checks of a write, the
// listing's statement rendered for either dialect and the page's cursor.

#include <array>

#include "fenra/store/common/lens/ticket_sql.hpp"
#include "fenra/store/tickets.hpp"

namespace fenra::store::lens {

namespace {

// Indexed by the numeric value of TicketStatus. ticket_status_word and parse_ticket_status cast
// between the two, so a word's position must match its enumerator's value; reordering one side
// alone would change what the words mean.
constexpr std::array<std::string_view, 9> kStatusWords = {"proposed",    "pending",   "assigned",
                                                          "in_progress", "blocked",   "deferred",
                                                          "completed",   "cancelled", "failed"};

}  // namespace

std::string_view ticket_status_word(TicketStatus status) noexcept {
  const auto index = static_cast<std::size_t>(status);
  // A value outside the table, such as 9 cast to the enum, falls back to index 1, "pending", so
  // the function can stay noexcept.
  return index < kStatusWords.size() ? kStatusWords[index] : kStatusWords[1];
}

// The match is exact and case-sensitive: "blocked" is found at index 4, while "Blocked" or an
// empty word gives nullopt.
std::optional<TicketStatus> parse_ticket_status(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kStatusWords.size(); ++i) {
    if (word == kStatusWords[i]) return static_cast<TicketStatus>(i);
  }
  return std::nullopt;
}

// Stops at the first failing check, so the error names one field. Both ends of the priority range
// pass: 1 and 10 are accepted, 0 and 11 are refused.
void validate_ticket(const Ticket& ticket) {
  const auto& errors = detail::kTicketErrors;
  if (ticket.ticket_id.empty()) throw errors.invalid_argument("ticket_id required");
  if (ticket.sop.empty()) throw errors.invalid_argument("sop required");
  if (ticket.ticket_type.empty()) throw errors.invalid_argument("ticket_type required");
  if (ticket.email.empty()) throw errors.invalid_argument("email required");
  if (ticket.agent_occurrence_id.empty()) {
    throw errors.invalid_argument("agent_occurrence_id required");
  }
  if (ticket.priority < 1 || ticket.priority > 10) {
    throw errors.invalid_argument("priority must be in [1, 10], got " +
                                  std::to_string(ticket.priority));
  }
}

namespace detail {

namespace {

// Collects conditions and their parameters side by side. A value does not enter the SQL text: add
// stores it and hands back the placeholder that points at it, so the parameters must be bound in
// the order they were added.
class Builder {
 public:
  explicit Builder(Dialect dialect) : dialect_(dialect) {}

  // The next parameter's placeholder: "$n" or "?n".
  std::string add(SqlParam param) {
    params_.push_back(std::move(param));
    // The size is read after the push, so numbering starts at 1 and the first parameter becomes $1
    // or ?1.
    return (dialect_ == Dialect::kPostgres ? "$" : "?") + std::to_string(params_.size());
  }
  std::string text(std::string value) {
    SqlParam p;
    p.text = std::move(value);
    return add(std::move(p));
  }
  std::string instant(base::Instant value) {
    SqlParam p;
    p.kind = SqlParam::Kind::kInstant;
    p.instant = value;
    return add(std::move(p));
  }
  void where(std::string condition) { conditions_.push_back(std::move(condition)); }

  std::string conditions() const {
    // An unfiltered listing still needs a valid expression after WHERE, so one that is true for
    // every row is used.
    if (conditions_.empty()) return dialect_ == Dialect::kPostgres ? "TRUE" : "1=1";
    std::string out;
    for (const std::string& c : conditions_) {
      if (!out.empty()) out += " AND ";
      out += c;
    }
    return out;
  }
  // Moves the vector out, so add must not be called afterwards.
  std::vector<SqlParam> take_params() { return std::move(params_); }

 private:
  Dialect dialect_;
  std::vector<SqlParam> params_;
  std::vector<std::string> conditions_;
};

}  // namespace

// Placeholders are numbered in the order of the checks below. For Postgres with sop, status and a
// cursor, sop takes $1, status $2, the cursor's time $3, its id $4 and the limit $5, and the
// returned parameters have the same order.
RenderedList render_list_tickets(const TicketFilter& filter,
                                 const std::optional<TicketCursor>& cursor, std::int64_t limit,
                                 Dialect dialect) {
  if (limit < 1 || limit > kMaxTicketPage) {
    throw kTicketErrors.invalid_argument("limit must be in [1, 10000], got " +
                                         std::to_string(limit));
  }
  Builder b(dialect);
  if (filter.sop) b.where("sop = " + b.text(*filter.sop));
  if (filter.ticket_type) b.where("ticket_type = " + b.text(*filter.ticket_type));
  if (filter.status) b.where("status = " + b.text(std::string(ticket_status_word(*filter.status))));
  if (filter.email) b.where("email = " + b.text(*filter.email));
  if (filter.agent_occurrence_id) {
    b.where("agent_occurrence_id = " + b.text(*filter.agent_occurrence_id));
  }
  if (filter.automated) {
    SqlParam p;
    p.kind = SqlParam::Kind::kBool;
    p.flag = *filter.automated;
    b.where("automated = " + b.add(std::move(p)));
  }
  if (filter.deadline_before) {
    b.where("deadline IS NOT NULL AND deadline <= " + b.instant(*filter.deadline_before));
  }
  if (filter.last_updated_after)
    b.where("last_updated >= " + b.instant(*filter.last_updated_after));
  if (filter.last_updated_before) {
    b.where("last_updated <= " + b.instant(*filter.last_updated_before));
  }
  if (cursor) {
    if (cursor->version != kTicketCursorVersion) {
      throw kTicketErrors.invalid_argument("TicketCursor version " + cursor->version +
                                           " unsupported");
    }
    // Named locals fix the order in which the two values are numbered, since the operands of + may
    // be evaluated in either order.
    const std::string ts = b.instant(cursor->last_ts);
    const std::string id = b.text(cursor->last_id);
    // The row comparison resumes after the last row seen: an older last_updated qualifies, and on
    // an equal one a smaller ticket_id does. It must agree with the descending ORDER BY below, or
    // pages would repeat or skip rows.
    b.where("(last_updated, ticket_id) < (" + ts + ", " + id + ")");
  }
  SqlParam p;
  p.kind = SqlParam::Kind::kInt64;
  p.number = limit;
  const std::string limit_at = b.add(std::move(p));
  RenderedList out;
  out.sql = "SELECT " + std::string(kTicketColumns) + " FROM " +
            (dialect == Dialect::kPostgres ? "fenralens.tickets" : "fenralens_tickets") +
            " WHERE " + b.conditions() + " ORDER BY last_updated DESC, ticket_id DESC LIMIT " +
            limit_at;
  out.params = b.take_params();
  return out;
}

// The caller must bind by position: 1 is the ticket id, 2 the status, 3 last_updated, then the
// optional values. With both flags completed_at is 4 and notes 5; with notes alone, notes is 4. A
// column whose flag is false is not named, so its stored value stays.
std::string render_update_status(bool with_completed_at, bool with_notes, Dialect dialect) {
  const std::string mark = dialect == Dialect::kPostgres ? "$" : "?";
  std::string set = "status = " + mark + "2, last_updated = " + mark + "3";
  int next = 4;
  if (with_completed_at) set += ", completed_at = " + mark + std::to_string(next++);
  if (with_notes) set += ", notes = " + mark + std::to_string(next++);
  return std::string("UPDATE ") +
         (dialect == Dialect::kPostgres ? "fenralens.tickets" : "fenralens_tickets") + " SET " +
         set + " WHERE ticket_id = " + mark + "1";
}

void set_next_cursor(TicketListPage& page, std::int64_t limit) {
  // Only a full page gets a cursor. With a limit of 50, 49 rows mean the end, while exactly 50
  // yield a cursor even if nothing follows, and the next page is then empty.
  if (page.items.empty() || static_cast<std::int64_t>(page.items.size()) != limit) return;
  const Ticket& last = page.items.back();
  page.next_cursor =
      TicketCursor{std::string(kTicketCursorVersion), last.last_updated, last.ticket_id};
}

}  // namespace detail

std::optional<Ticket> TicketStore::get_ticket(std::string_view ticket_id) {
  if (ticket_id.empty()) throw detail::kTicketErrors.invalid_argument("ticket_id required");
  return find_ticket(ticket_id);
}

void TicketStore::upsert_ticket(const Ticket& ticket) {
  validate_ticket(ticket);
  write_ticket(ticket);
}

TicketListPage TicketStore::list_tickets(const TicketFilter& filter,
                                         const std::optional<TicketCursor>& cursor,
                                         std::int64_t limit) {
  // Rendering throws on a bad limit or cursor version before any query is run.
  const detail::RenderedList rendered = detail::render_list_tickets(filter, cursor, limit, dialect());
  TicketListPage page;
  page.items = select_tickets(rendered.sql, rendered.params);
  detail::set_next_cursor(page, limit);
  return page;
}

bool TicketStore::assign_ticket(std::string_view ticket_id, std::string_view user_identifier,
                                std::optional<TicketStatus> new_status) {
  if (ticket_id.empty()) throw detail::kTicketErrors.invalid_argument("ticket_id required");
  if (user_identifier.empty()) {
    throw detail::kTicketErrors.invalid_argument("user_identifier required");
  }
  // Without an explicit status, the assignment also moves the ticket to assigned.
  return write_assignment(ticket_id, user_identifier, new_status.value_or(TicketStatus::assigned));
}

bool TicketStore::update_ticket_status(std::string_view ticket_id, TicketStatus new_status,
                                       const std::optional<base::Instant>& completed_at,
                                       const std::optional<std::string>& notes) {
  if (ticket_id.empty()) throw detail::kTicketErrors.invalid_argument("ticket_id required");
  return write_status(ticket_id, new_status, completed_at, notes);
}

}  // namespace fenra::store::lens
