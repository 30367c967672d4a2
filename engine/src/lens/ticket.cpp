/*
 * Translates tickets, their filters, cursors and list pages between JSON and records, and fetches
 * the ticket store from the backend. Reading and writing share the codec's Ticket field table, so
 * a change to it affects both directions.
 */
#include "fenra/engine/lens/ticket.hpp"

#include "fenra/codecs/detail/attestation_filter_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::engine::lens {

Ticket read_ticket(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<Ticket>, false);
}

// A malformed filter throws from the codec, so no partly read filter is returned.
TicketFilter read_ticket_filter(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<TicketFilter>, false);
}

TicketCursor read_ticket_cursor(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<TicketCursor>, false);
}

std::string write_ticket(const Ticket& ticket) {
  std::string out;
  out.reserve(128);
  codecs::detail::write_record(codecs::fields<Ticket>, ticket, out);
  return out;
}

// Writes the page as one record; 128 bytes is a first reservation and longer pages grow the
// string.
std::string write_ticket_list_page(const TicketListPage& page) {
  std::string out;
  out.reserve(128);
  codecs::detail::write_record(codecs::fields<TicketListPage>, page, out);
  return out;
}

// The caller becomes the sole owner of the returned store.
std::unique_ptr<TicketStore> ticket_store_of(const EngineParts& parts) {
  return parts.backend->tickets();
}

}  // namespace fenra::engine::lens
