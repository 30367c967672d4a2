/*
 * Turns a WireBallot into JSON text and back, with both directions walking the same `fields`
 * table, so neither names a member itself.
 */
#include "fenra/codecs/wire_ballot.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

records::WireBallot read_wire_ballot_text(std::string_view text) {
  return detail::read_document(text, fields<records::WireBallot>, false);
}

std::string write_wire_ballot(const records::WireBallot& ballot) {
  std::string out;
  detail::write_record(fields<records::WireBallot>, ballot, out);
  return out;
}

}  // namespace fenra::codecs
