/*
 * Reads accord decisions from a whole text or from an already parsed JSON value, and writes them
 * along with stored proposals, stored decisions and active halts. Both readers walk the same
 * member table, so they expect the same members. The stored forms and the halt have writers here
 * but no readers, each returning a fresh string.
 */
#include "fenra/codecs/accord_decision.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

using records::AccordDecision;

AccordDecision read_accord_decision_text(std::string_view text) {
  return detail::read_document(text, fields<AccordDecision>, false);
}

void write_accord_decision(const AccordDecision& decision, std::string& out) {
  detail::write_record(fields<AccordDecision>, decision, out);
}

AccordDecision read_accord_decision(const base::json::Value& value) {
  return detail::read_tree(value, fields<AccordDecision>);
}

std::string write_stored_accord_proposal(const records::StoredAccordProposal& stored) {
  std::string out;
  detail::write_record(fields<records::StoredAccordProposal>, stored, out);
  return out;
}

std::string write_stored_accord_decision(const records::StoredAccordDecision& stored) {
  std::string out;
  detail::write_record(fields<records::StoredAccordDecision>, stored, out);
  return out;
}

std::string write_active_halt(const records::ActiveHalt& halt) {
  std::string out;
  detail::write_record(fields<records::ActiveHalt>, halt, out);
  return out;
}

}  // namespace fenra::codecs
