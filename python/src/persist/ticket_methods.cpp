// The ticket methods of Engine: each decodes its documents, status word and instant before any
// store is touched, then runs the ticket store of the engine's backend (SQLite or PostgreSQL).

#include "persist/ticket_methods.hpp"

#include <string>
#include <utility>

#include "binding/pending_error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/engine/lens/lens_service_error.hpp"
#include "fenra/engine/lens/ticket.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace lens = engine::lens;

[[noreturn]] void refuse(const std::string& text) {
  throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument, text);
}

template <typename T, typename Read>
T decode(std::string_view type, const std::string& text, Read&& read) {
  try {
    return read(text);
  } catch (const base::json::ParseError& error) {
    refuse(std::string(type) + " decode: " + error.what());
  }
}

lens::TicketStatus status_argument(const std::string& word) {
  const auto status = lens::parse_ticket_status(word);
  if (!status) refuse("unknown TicketStatus: " + word);
  return *status;
}

// The store operation with the interpreter lock released; its failure as the exception its
// code token names, with its display text.
template <typename F>
decltype(auto) on_store(engine::EngineHandle& h, F&& fn) {
  try {
    return lens_store_call(h, [&]() -> decltype(auto) {
      return std::forward<F>(fn)(*lens::ticket_store_of(h.parts()));
    });
  } catch (const lens::LensServiceError& error) {
    throw lens_error_to_py(error.code(), error.what());
  }
}

}  // namespace

void ticket_upsert(engine::EngineHandle& h, const std::string& ticket_json) {
  const auto ticket = decode<lens::Ticket>("Ticket", ticket_json, lens::read_ticket);
  on_store(h, [&](lens::TicketStore& store) { store.upsert_ticket(ticket); });
}

std::optional<std::string> ticket_get(engine::EngineHandle& h, const std::string& ticket_id) {
  const auto ticket =
      on_store(h, [&](lens::TicketStore& store) { return store.get_ticket(ticket_id); });
  if (!ticket) return std::nullopt;
  return lens::write_ticket(*ticket);
}

std::string ticket_list(engine::EngineHandle& h, const std::string& filter_json,
                        const std::optional<std::string>& cursor_json, std::int64_t limit) {
  const auto filter =
      decode<lens::TicketFilter>("TicketFilter", filter_json, lens::read_ticket_filter);
  std::optional<lens::TicketCursor> cursor;
  if (cursor_json) {
    cursor = decode<lens::TicketCursor>("TicketCursor", *cursor_json, lens::read_ticket_cursor);
  }
  return lens::write_ticket_list_page(on_store(
      h, [&](lens::TicketStore& store) { return store.list_tickets(filter, cursor, limit); }));
}

bool ticket_assign(engine::EngineHandle& h, const std::string& ticket_id,
                   const std::string& user_identifier,
                   const std::optional<std::string>& new_status) {
  std::optional<lens::TicketStatus> status;
  if (new_status) status = status_argument(*new_status);
  return on_store(h, [&](lens::TicketStore& store) {
    return store.assign_ticket(ticket_id, user_identifier, status);
  });
}

bool ticket_update_status(engine::EngineHandle& h, const std::string& ticket_id,
                          const std::string& new_status,
                          const std::optional<std::string>& completed_at_iso,
                          const std::optional<std::string>& notes) {
  const lens::TicketStatus status = status_argument(new_status);
  std::optional<base::Instant> completed_at;
  if (completed_at_iso) {
    try {
      completed_at = base::parse_rfc3339_strict(*completed_at_iso);
    } catch (const base::InstantParseError& error) {
      refuse(std::string("completed_at_iso parse: ") + error.what());
    }
  }
  return on_store(h, [&](lens::TicketStore& store) {
    return store.update_ticket_status(ticket_id, status, completed_at, notes);
  });
}

}  // namespace fenra::py::persist_engine
