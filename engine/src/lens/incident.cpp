/*
 * Reads incident transitions, filters and cursors from JSON and writes pages and reference lists
 * back, all through the codec's field tables. Errors from the codec reach the caller unchanged.
 */
#include "fenra/engine/lens/incident.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::engine::lens {

IncidentTransition read_incident_transition(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<IncidentTransition>, false);
}

IncidentFilter read_incident_filter(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<IncidentFilter>, false);
}

IncidentCursor read_incident_cursor(std::string_view text) {
  return codecs::detail::read_document(text, codecs::fields<IncidentCursor>, false);
}

std::string write_incident_list_page(const IncidentListPage& page) {
  std::string out;
  out.reserve(128);
  codecs::detail::write_record(codecs::fields<IncidentListPage>, page, out);
  return out;
}

// Reserves room for the brackets and an estimated 128 bytes per reference, so three references
// reserve 386; longer ones still fit by growth. An empty list gives "[]".
std::string write_incident_refs(const std::vector<IncidentRef>& refs) {
  std::string out;
  out.reserve(2 + refs.size() * 128);
  out += '[';
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i > 0) out += ',';
    codecs::detail::write_record(codecs::fields<IncidentRef>, refs[i], out);
  }
  out += ']';
  return out;
}

}  // namespace fenra::engine::lens
