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

}  // namespace fenra::codecs
