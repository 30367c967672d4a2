/*
 * Reads RosterMember, AdmitSpec and RevokeSpec records from text and writes them into a caller's
 * string. Reader and writer of a type share one field table, so a change to that table alters both
 * directions together. The readers pass false as the last argument, as the other text readers do.
 */
#include "fenra/codecs/roster_change.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

using records::AdmitSpec;
using records::RevokeSpec;
using records::RosterMember;

RosterMember read_roster_member_text(std::string_view text) {
  return detail::read_document(text, fields<RosterMember>, false);
}

AdmitSpec read_admit_spec_text(std::string_view text) {
  return detail::read_document(text, fields<AdmitSpec>, false);
}

RevokeSpec read_revoke_spec_text(std::string_view text) {
  return detail::read_document(text, fields<RevokeSpec>, false);
}

void write_roster_member(const RosterMember& member, std::string& out) {
  detail::write_record(fields<RosterMember>, member, out);
}

void write_admit_spec(const AdmitSpec& admit, std::string& out) {
  detail::write_record(fields<AdmitSpec>, admit, out);
}

void write_revoke_spec(const RevokeSpec& revoke, std::string& out) {
  detail::write_record(fields<RevokeSpec>, revoke, out);
}

}  // namespace fenra::codecs
