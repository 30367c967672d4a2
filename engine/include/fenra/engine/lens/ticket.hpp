#pragma once

// Tickets: units of work filed against a standard operating procedure (`sop`), kept one row per
// `ticket_id` in fenralens_tickets (SQLite) or fenralens.tickets (PostgreSQL). This header holds
// the record, its closed status vocabulary, the listing's filter, cursor and page, their JSON
// codecs, the checks every write passes, and TicketStore, the store over the engine's backend.
//
// The status vocabulary is closed and matched exactly ("Completed" is no status), so a typo is a
// refusal and never a stored value. The store enforces no status life cycle.
//
// Threads: plain values and pure functions; TicketStore is safe from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"

namespace fenra::store::sqlite {
class SqliteBackend;
}
namespace fenra::store::postgres {
class PostgresBackend;
}
namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::lens {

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

// ---- JSON forms ----

// An object (stray keys skipped, a repeated key refused) or the positional array; only white
// space after the value. Throw base::json::ParseError.
Ticket read_ticket(std::string_view text);
TicketFilter read_ticket_filter(std::string_view text);
TicketCursor read_ticket_cursor(std::string_view text);

// Members in column order; the five optional members left out when absent.
std::string write_ticket(const Ticket& ticket);
// {"items":[...],"next_cursor":{...}}, next_cursor left out when none.
std::string write_ticket_list_page(const TicketListPage& page);

// ---- checks shared by both stores (throw LensServiceError of the "tickets" service) ----

// Empty ticket_id, sop, ticket_type, email, agent_occurrence_id, then priority outside 1..10:
// the first that fails is reported.
void validate_ticket(const Ticket& ticket);

class TicketStore {
 public:
  virtual ~TicketStore() = default;

  // None when no row has that id; refuses an empty id.
  virtual std::optional<Ticket> get_ticket(std::string_view ticket_id) = 0;
  // Insert, or on a known ticket_id overwrite every column but submitted_at and created_at.
  virtual void upsert_ticket(const Ticket& ticket) = 0;
  // Newest last_updated first (ties: ticket_id descending), at most `limit` in [1, 10000],
  // after `cursor`; a full page carries the cursor of its last ticket.
  virtual TicketListPage list_tickets(const TicketFilter& filter,
                                      const std::optional<TicketCursor>& cursor,
                                      std::int64_t limit) = 0;
  // Sets the assignee, the status (`assigned` when none is given) and last_updated to now,
  // unless the ticket already has that assignee (then nothing is written). False when no
  // ticket has that id.
  virtual bool assign_ticket(std::string_view ticket_id, std::string_view user_identifier,
                             std::optional<TicketStatus> new_status) = 0;
  // Sets status and last_updated (now), completed_at and notes only when given. False when no
  // ticket has that id.
  virtual bool update_ticket_status(std::string_view ticket_id, TicketStatus new_status,
                                    const std::optional<base::Instant>& completed_at,
                                    const std::optional<std::string>& notes) = 0;
};

std::unique_ptr<TicketStore> make_sqlite_ticket_store(
    std::shared_ptr<store::sqlite::SqliteBackend> backend);
std::unique_ptr<TicketStore> make_postgres_ticket_store(
    std::shared_ptr<store::postgres::PostgresBackend> backend);
// The store of whichever backend the engine opened.
std::unique_ptr<TicketStore> ticket_store_of(const EngineParts& parts);

}  // namespace fenra::engine::lens

namespace fenra::codecs {

template <>
inline constexpr auto enum_words<engine::lens::TicketStatus> =
    word_table<engine::lens::TicketStatus>("TicketStatus", EnumForm::external,
                                           {{engine::lens::TicketStatus::proposed, "proposed"},
                                            {engine::lens::TicketStatus::pending, "pending"},
                                            {engine::lens::TicketStatus::assigned, "assigned"},
                                            {engine::lens::TicketStatus::in_progress,
                                             "in_progress"},
                                            {engine::lens::TicketStatus::blocked, "blocked"},
                                            {engine::lens::TicketStatus::deferred, "deferred"},
                                            {engine::lens::TicketStatus::completed, "completed"},
                                            {engine::lens::TicketStatus::cancelled, "cancelled"},
                                            {engine::lens::TicketStatus::failed, "failed"}});

template <>
inline constexpr auto fields<engine::lens::Ticket> = table<engine::lens::Ticket>(
    "Ticket", required("ticket_id", &engine::lens::Ticket::ticket_id),
    required("sop", &engine::lens::Ticket::sop),
    required("ticket_type", &engine::lens::Ticket::ticket_type),
    defaulted("status", &engine::lens::Ticket::status),
    defaulted("priority", &engine::lens::Ticket::priority),
    required("email", &engine::lens::Ticket::email),
    optional_omitted("user_identifier", &engine::lens::Ticket::user_identifier),
    required("submitted_at", &engine::lens::Ticket::submitted_at),
    optional_omitted("deadline", &engine::lens::Ticket::deadline),
    required("last_updated", &engine::lens::Ticket::last_updated),
    optional_omitted("completed_at", &engine::lens::Ticket::completed_at),
    defaulted("metadata", &engine::lens::Ticket::metadata),
    optional_omitted("notes", &engine::lens::Ticket::notes),
    defaulted("automated", &engine::lens::Ticket::automated),
    optional_omitted("correlation_id", &engine::lens::Ticket::correlation_id),
    defaulted("agent_occurrence_id", &engine::lens::Ticket::agent_occurrence_id),
    required("created_at", &engine::lens::Ticket::created_at));

template <>
inline constexpr auto fields<engine::lens::TicketFilter> = table<engine::lens::TicketFilter>(
    "TicketFilter", optional_omitted("sop", &engine::lens::TicketFilter::sop),
    optional_omitted("ticket_type", &engine::lens::TicketFilter::ticket_type),
    optional_omitted("status", &engine::lens::TicketFilter::status),
    optional_omitted("email", &engine::lens::TicketFilter::email),
    optional_omitted("agent_occurrence_id", &engine::lens::TicketFilter::agent_occurrence_id),
    optional_omitted("automated", &engine::lens::TicketFilter::automated),
    optional_omitted("deadline_before", &engine::lens::TicketFilter::deadline_before),
    optional_omitted("last_updated_after", &engine::lens::TicketFilter::last_updated_after),
    optional_omitted("last_updated_before", &engine::lens::TicketFilter::last_updated_before));

template <>
inline constexpr auto fields<engine::lens::TicketCursor> = table<engine::lens::TicketCursor>(
    "TicketCursor", required("version", &engine::lens::TicketCursor::version),
    required("last_ts", &engine::lens::TicketCursor::last_ts),
    required("last_id", &engine::lens::TicketCursor::last_id));

template <>
inline constexpr auto fields<engine::lens::TicketListPage> = table<engine::lens::TicketListPage>(
    "TicketListPage", defaulted("items", &engine::lens::TicketListPage::items),
    optional_omitted("next_cursor", &engine::lens::TicketListPage::next_cursor));

}  // namespace fenra::codecs
