/*
 * Converts a correlation record to and from JSON text; both directions use the same field table,
 * so a field added there reaches both.
 */
#include "fenra/codecs/correlation.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

records::Correlation read_correlation(std::string_view text) {
  return detail::read_document(text, fields<records::Correlation>, false);
}

std::string write_correlation(const records::Correlation& correlation) {
  std::string out;
  detail::write_record(fields<records::Correlation>, correlation, out);
  return out;
}

}  // namespace fenra::codecs
