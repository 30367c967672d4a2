// The ticket and service-correlation methods of Engine: each decodes its documents, status
// word and instant before any store is touched, then runs the ticket or correlation store of the
// engine's backend (SQLite or PostgreSQL).

#include "persist/ticket_methods.hpp"

#include <memory>
#include <string>
#include <utility>

#include "binding/pending_error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/correlation.hpp"
#include "fenra/engine/lens/lens_service_error.hpp"
#include "fenra/engine/lens/ticket.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/correlations.hpp"
#include "persist/document_args.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace lens = engine::lens;

// Never returns, which status_argument and correlation_update_status depend on: they dereference
// their optional straight after the check.
[[noreturn]] void refuse(const std::string& text) {
  throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument, text);
}

// Shared by ticket_assign and ticket_update_status so both refuse an unrecognised word with the
// same text. It needs no store, so call it before on_store.
lens::TicketStatus status_argument(const std::string& word) {
  const auto status = lens::parse_ticket_status(word);
  if (!status) refuse("unknown TicketStatus: " + word);
  return *status;
}

// The store operation fn(store) with the interpreter lock released, the store made by
// open(parts) inside that release; its failure as the exception its code token names, with its
// display text.
template <typename Open, typename F>
decltype(auto) on_lens_store(engine::EngineHandle& h, Open&& open, F&& fn) {
  // The catch sits outside lens_store_call, so a failure is converted only after that call has
  // been left and not in the middle of the lock-free section.
  try {
    // The trailing decltype(auto) passes on exactly the type fn returns, including void for the
    // upsert and record calls.
    return lens_store_call(h, [&]() -> decltype(auto) {
      // The opened store is a temporary that lasts until this statement ends: it outlives the call
      // to fn but not the result, so fn must return values that do not refer to the store. As the
      // interpreter lock is released here, fn must not touch Python objects either.
      return std::forward<F>(fn)(*std::forward<Open>(open)(h.parts()));
    });
  } catch (const lens::LensServiceError& error) {
    throw lens_error_to_py(error.code(), error.what());
  }
}

// Binds on_lens_store to the ticket store; the ticket methods supply only the operation.
template <typename F>
decltype(auto) on_store(engine::EngineHandle& h, F&& fn) {
  return on_lens_store(h, lens::ticket_store_of, std::forward<F>(fn));
}

namespace corr = store::correlations;

// The correlation store of whichever relational backend the engine opened.
std::unique_ptr<corr::CorrelationStore> correlation_store_of(const engine::EngineParts& parts) {
  // Each call makes a store owned by the caller, and on_lens_store drops it when the operation
  // ends.
  return corr::correlation_store(parts.backend);
}

// Failures take the same path as for tickets: a LensServiceError from the correlation store is
// converted by on_lens_store.
template <typename F>
decltype(auto) on_correlations(engine::EngineHandle& h, F&& fn) {
  return on_lens_store(h, correlation_store_of, std::forward<F>(fn));
}

}  // namespace

void ticket_upsert(engine::EngineHandle& h, const std::string& ticket_json) {
  const auto ticket = decode<lens::Ticket>("Ticket", ticket_json, lens::read_ticket);
  // The lambda captures the decoded ticket by reference, which holds because on_store finishes
  // before this function returns.
  on_store(h, [&](lens::TicketStore& store) { store.upsert_ticket(ticket); });
}

std::optional<std::string> ticket_get(engine::EngineHandle& h, const std::string& ticket_id) {
  // Encoded with the interpreter lock still released.
  return on_store(h, [&](lens::TicketStore& store) -> std::optional<std::string> {
    const auto ticket = store.get_ticket(ticket_id);
    if (!ticket) return std::nullopt;
    return lens::write_ticket(*ticket);
  });
}

std::string ticket_list(engine::EngineHandle& h, const std::string& filter_json,
                        const std::optional<std::string>& cursor_json, std::int64_t limit) {
  const auto filter =
      decode<lens::TicketFilter>("TicketFilter", filter_json, lens::read_ticket_filter);
  std::optional<lens::TicketCursor> cursor;
  // Decoded after the filter and before the store is opened, so a malformed cursor costs no store
  // work; with both documents malformed, the filter is the one reported.
  if (cursor_json) {
    cursor = decode<lens::TicketCursor>("TicketCursor", *cursor_json, lens::read_ticket_cursor);
  }
  return on_store(h, [&](lens::TicketStore& store) {
    // The page is listed and written in a single step inside the store call, so only the finished
    // string comes back out.
    return lens::write_ticket_list_page(store.list_tickets(filter, cursor, limit));
  });
}

bool ticket_assign(engine::EngineHandle& h, const std::string& ticket_id,
                   const std::string& user_identifier,
                   const std::optional<std::string>& new_status) {
  // Stays empty when the caller gives no new status, and the store is told so. An empty string is
  // not the same as none: it goes through status_argument like any other word.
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
  // Checked before the completion time, so a call with both wrong reports the status word.
  const lens::TicketStatus status = status_argument(new_status);
  std::optional<base::Instant> completed_at;
  if (completed_at_iso) {
    try {
      // Uses the strict parser, unlike the window bounds of the telemetry methods. Only
      // InstantParseError is turned into the refusal below; an absent time skips the parse and
      // reaches the store as nullopt.
      completed_at = base::parse_rfc3339_strict(*completed_at_iso);
    } catch (const base::InstantParseError& error) {
      refuse(std::string("completed_at_iso parse: ") + error.what());
    }
  }
  return on_store(h, [&](lens::TicketStore& store) {
    return store.update_ticket_status(ticket_id, status, completed_at, notes);
  });
}

void correlation_record(engine::EngineHandle& h, const std::string& correlation_json) {
  // The reader comes from codecs while the type belongs to the correlation store, so a new field
  // has to be known to both sides.
  const auto correlation =
      decode<corr::Correlation>("Correlation", correlation_json, codecs::read_correlation);
  on_correlations(h, [&](corr::CorrelationStore& store) { store.record_correlation(correlation); });
}

std::optional<std::string> correlation_get(engine::EngineHandle& h,
                                           const std::string& correlation_id) {
  // Encoded with the interpreter lock still released.
  return on_correlations(h, [&](corr::CorrelationStore& store) -> std::optional<std::string> {
    const auto correlation = store.get_correlation(correlation_id);
    // An unknown id gives nullopt to the caller and is not raised as an error.
    if (!correlation) return std::nullopt;
    return codecs::write_correlation(*correlation);
  });
}

bool correlation_update_status(engine::EngineHandle& h, const std::string& correlation_id,
                               const std::string& new_status,
                               const std::optional<std::string>& response_data_json) {
  // The word is settled before the response JSON is looked at, so an unknown status is what gets
  // reported when both are bad.
  const auto status = corr::parse_correlation_status(new_status);
  if (!status) refuse("unknown CorrelationStatus: " + new_status);
  std::optional<base::json::Value> response;
  if (response_data_json) {
    // The text null gives a present value holding JSON null, distinct from no argument at all. The
    // value is passed on as parse returns it, with no key ordering step here.
    response = decode<base::json::Value>("response_data_json", *response_data_json,
                                         [](const std::string& text) {
                                           return base::json::parse(text);
                                         });
  }
  return on_correlations(h, [&](corr::CorrelationStore& store) {
    return store.update_correlation_status(correlation_id, *status, response);
  });
}

std::string correlation_query(engine::EngineHandle& h, const std::string& filter_json,
                              const std::optional<std::string>& cursor_json, std::int64_t limit) {
  // Follows the same order as ticket_list: filter, then cursor, then the store, with the page
  // written inside the store call.
  const auto filter = decode<corr::CorrelationFilter>("CorrelationFilter", filter_json,
                                                      corr::read_correlation_filter);
  std::optional<corr::CorrelationCursor> cursor;
  if (cursor_json) {
    cursor = decode<corr::CorrelationCursor>("CorrelationCursor", *cursor_json,
                                             corr::read_correlation_cursor);
  }
  return on_correlations(h, [&](corr::CorrelationStore& store) {
    return corr::write_correlation_list_page(store.query_correlations(filter, cursor, limit));
  });
}

}  // namespace fenra::py::persist_engine
