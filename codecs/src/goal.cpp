/*
 * Reads goals, goal filters and deliberation references from text, and writes goals and references
 * back. The work is done by the shared walk over each record's field table; only the goal list
 * adds punctuation of its own.
 */
#include "fenra/codecs/goal.hpp"

#include "fenra/codecs/detail/kinded_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

records::GoalsFilter read_goals_filter_text(std::string_view text) {
  return detail::read_document(text, fields<records::GoalsFilter>, false);
}

records::GoalsFilterWire read_goals_filter_wire_text(std::string_view text) {
  return detail::read_document(text, fields<records::GoalsFilterWire>, false);
}

records::Goal read_goal_text(std::string_view text) {
  return detail::read_document(text, fields<records::Goal>, false);
}

std::string write_goal(const records::Goal& goal) {
  std::string out;
  detail::write_record(fields<records::Goal>, goal, out);
  return out;
}

// Builds the array by hand around write_record, which appends. No goals give "[]", and two give
// "[{...},{...}]".
std::string write_goals(const std::vector<records::Goal>& goals) {
  std::string out = "[";
  for (std::size_t i = 0; i < goals.size(); ++i) {
    // The comma goes before later elements, so none trails the last one.
    if (i > 0) out += ',';
    detail::write_record(fields<records::Goal>, goals[i], out);
  }
  out += ']';
  return out;
}

std::string write_deliberation_ref(const records::DeliberationRef& ref) {
  std::string out;
  detail::write_record(fields<records::DeliberationRef>, ref, out);
  return out;
}

records::DeliberationRef read_deliberation_ref_text(std::string_view text) {
  return detail::read_document(text, fields<records::DeliberationRef>, false);
}

}  // namespace fenra::codecs
