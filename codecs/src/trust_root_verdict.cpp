/*
 * Reads and writes TrustRootVerdict by one field table, from a JSON reader or whole text, and to a
 * string or a JSON value. The overload that returns a string calls the appending one, so their
 * text is the same.
 */
#include "fenra/codecs/trust_root_verdict.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

using records::TrustRootVerdict;

TrustRootVerdict read_trust_root_verdict(base::json::Reader& reader) {
  return detail::read_record(reader, fields<TrustRootVerdict>);
}

TrustRootVerdict read_trust_root_verdict_text(std::string_view text) {
  return detail::read_document(text, fields<TrustRootVerdict>, false);
}

void write_trust_root_verdict(const TrustRootVerdict& verdict, std::string& out) {
  detail::write_record(fields<TrustRootVerdict>, verdict, out);
}

std::string write_trust_root_verdict(const TrustRootVerdict& verdict) {
  std::string out;
  write_trust_root_verdict(verdict, out);
  return out;
}

base::json::Value trust_root_verdict_value(const TrustRootVerdict& verdict) {
  return detail::record_value(fields<TrustRootVerdict>, verdict);
}

}  // namespace fenra::codecs
