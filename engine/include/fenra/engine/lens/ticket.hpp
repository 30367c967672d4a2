#pragma once

// The engine's side of the tickets (fenra/store/tickets.hpp holds the record and its store):
// the JSON forms of the record, the listing's filter, cursor and page, and the store of the
// engine's backend.
//
// Threads: plain values and pure functions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/attestation_filter.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/store/tickets.hpp"

namespace fenra::engine {
struct EngineParts;
}

namespace fenra::engine::lens {

using store::lens::kMaxTicketPage;
using store::lens::kSharedOccurrence;
using store::lens::kTicketCursorVersion;
using store::lens::parse_ticket_status;
using store::lens::Ticket;
using store::lens::TicketCursor;
using store::lens::TicketFilter;
using store::lens::TicketListPage;
using store::lens::TicketStatus;
using store::lens::TicketStore;
using store::lens::ticket_status_word;
using store::lens::validate_ticket;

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
    // a string or a one-member object; null, like any other value, is "expected value"
    defaulted("status", &engine::lens::Ticket::status,
              StringOrObject<Word<engine::lens::TicketStatus>>{}),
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
    optional_omitted("status", &engine::lens::TicketFilter::status,
                     StringOrObject<Word<engine::lens::TicketStatus>>{}),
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
