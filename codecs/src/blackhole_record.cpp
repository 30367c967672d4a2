/*
 * Reads one blackhole record from a whole text and writes one record or a list, where the list
 * writer frames the single-record output in brackets.
 */
#include "fenra/codecs/blackhole_record.hpp"

#include "fenra/codecs/detail/base64_bytes_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

using records::BlackholeRecord;

BlackholeRecord read_blackhole_record_text(std::string_view text) {
  return detail::read_document(text, fields<BlackholeRecord>, false);
}

void write_blackhole_record(const BlackholeRecord& rule, std::string& out) {
  detail::write_record(fields<BlackholeRecord>, rule, out);
}

std::string write_blackhole_records(const std::vector<BlackholeRecord>& rules) {
  // Most listings are short; the buffer grows with the rules.
  std::string out;
  out.reserve(128);
  out.push_back('[');
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Separates from the second rule on, so an empty list gives "[]" and one rule has no comma.
    if (i > 0) out.push_back(',');
    write_blackhole_record(rules[i], out);
  }
  out.push_back(']');
  return out;
}

}  // namespace fenra::codecs
