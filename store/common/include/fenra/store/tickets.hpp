#pragma once

// Tickets: units of work filed against a standard operating procedure (`sop`), kept one row per
// `ticket_id` in fenralens_tickets (SQLite) or fenralens.tickets (PostgreSQL). This header holds
// the record, its closed status vocabulary, the listing's filter, cursor and page, the checks
// every write passes, and TicketStore, the store each relational backend offers.
//
// The status vocabulary is closed and matched exactly ("Completed" is no status), so a typo is a
// refusal and never a stored value. The store enforces no status life cycle.
//
// Threads: plain values and pure functions; a TicketStore is safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/store/common/sql_params.hpp"

namespace fenra::store::lens {

// Declaration order is the order the unknown-variant text lists the words in.
enum class TicketStatus : std::uint8_t {
  proposed,  // an agent proposed the work, no person has authorized it yet; not terminal
  pending,
  assigned,  // what an assignment sets when it names no status
  in_progress,
  blocked,
  deferred,
  completed,  // terminal
  cancelled,  // terminal
  failed,     // terminal
};

std::string_view ticket_status_word(TicketStatus status) noexcept;
// Exact: no case folding, no trimming.
std::optional<TicketStatus> parse_ticket_status(std::string_view word) noexcept;

inline constexpr std::string_view kSharedOccurrence = "__shared__";
inline constexpr std::int64_t kMaxTicketPage = 10000;

struct Ticket {
  std::string ticket_id;
  std::string sop;
  std::string ticket_type;
  TicketStatus status = TicketStatus::pending;
  std::int32_t priority = 5;
  std::string email;                           // the submitter
  std::optional<std::string> user_identifier;  // the assignee
  base::Instant submitted_at;
  std::optional<base::Instant> deadline;
  base::Instant last_updated;
  std::optional<base::Instant> completed_at;
  base::json::Value metadata = base::json::Value(base::json::Object{});
  std::optional<std::string> notes;
  bool automated = false;
  std::optional<std::string> correlation_id;  // free-form pointer; no foreign key
  std::string agent_occurrence_id = std::string(kSharedOccurrence);
  base::Instant created_at;
};

// Every member optional; each one present adds one condition.
struct TicketFilter {
  std::optional<std::string> sop;
  std::optional<std::string> ticket_type;
  std::optional<TicketStatus> status;
  std::optional<std::string> email;
  std::optional<std::string> agent_occurrence_id;
  std::optional<bool> automated;
  std::optional<base::Instant> deadline_before;      // inclusive; never a ticket without one
  std::optional<base::Instant> last_updated_after;   // inclusive
  std::optional<base::Instant> last_updated_before;  // inclusive
};

inline constexpr std::string_view kTicketCursorVersion = "v1";

// The position after the last ticket of a page in the order last_updated, ticket_id, both
// descending; the whole state of a walk.
struct TicketCursor {
  std::string version;
  base::Instant last_ts;
  std::string last_id;
};

struct TicketListPage {
  std::vector<Ticket> items;
  std::optional<TicketCursor> next_cursor;  // only when the page was full
};

// ---- checks shared by both stores (throw LensServiceError of the "tickets" service) ----

// Empty ticket_id, sop, ticket_type, email, agent_occurrence_id, then priority outside 1..10:
// the first that fails is reported.
void validate_ticket(const Ticket& ticket);

// The operations check their arguments here, before any database work, and hand the rest to
// the backend's statements (the protected members).
class TicketStore {
 public:
  virtual ~TicketStore() = default;

  // None when no row has that id; refuses an empty id.
  std::optional<Ticket> get_ticket(std::string_view ticket_id);
  // Insert, or on a known ticket_id overwrite every column but submitted_at and created_at.
  void upsert_ticket(const Ticket& ticket);
  // Newest last_updated first (ties: ticket_id descending), at most `limit` in [1, 10000],
  // after `cursor`; a full page carries the cursor of its last ticket.
  TicketListPage list_tickets(const TicketFilter& filter,
                              const std::optional<TicketCursor>& cursor, std::int64_t limit);
  // Sets the assignee, the status (`assigned` when none is given) and last_updated to now,
  // unless the ticket already has that assignee (then nothing is written). False when no
  // ticket has that id.
  bool assign_ticket(std::string_view ticket_id, std::string_view user_identifier,
                     std::optional<TicketStatus> new_status);
  // Sets status and last_updated (now), completed_at and notes only when given. False when no
  // ticket has that id.
  bool update_ticket_status(std::string_view ticket_id, TicketStatus new_status,
                            const std::optional<base::Instant>& completed_at,
                            const std::optional<std::string>& notes);

 protected:
  virtual std::optional<Ticket> find_ticket(std::string_view ticket_id) = 0;
  virtual void write_ticket(const Ticket& ticket) = 0;
  // The dialect the listing is rendered in, and the rendered listing run.
  virtual sql::Dialect dialect() const = 0;
  virtual std::vector<Ticket> select_tickets(const std::string& statement,
                                             const std::vector<sql::SqlParam>& params) = 0;
  virtual bool write_assignment(std::string_view ticket_id, std::string_view user_identifier,
                                TicketStatus status) = 0;
  virtual bool write_status(std::string_view ticket_id, TicketStatus new_status,
                            const std::optional<base::Instant>& completed_at,
                            const std::optional<std::string>& notes) = 0;
};

}  // namespace fenra::store::lens
