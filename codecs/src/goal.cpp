#include "fenra/codecs/goal.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

records::GoalsFilter read_goals_filter_text(std::string_view text) {
  return detail::read_document(text, fields<records::GoalsFilter>, false);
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
