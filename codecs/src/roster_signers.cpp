/*
 * Reads RosterSigners from text and writes it to a caller's string, using one field table for both
 * directions.
 */
#include "fenra/codecs/roster_signers.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

using records::RosterSigners;

RosterSigners read_roster_signers_text(std::string_view text) {
  return detail::read_document(text, fields<RosterSigners>, false);
}

void write_roster_signers(const RosterSigners& signers, std::string& out) {
  detail::write_record(fields<RosterSigners>, signers, out);
}

}  // namespace fenra::codecs
