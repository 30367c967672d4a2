#include "fenra/codecs/incident.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

records::Incident read_incident(std::string_view text) {
  return detail::read_document(text, fields<records::Incident>, false);
}

std::string write_incident(const records::Incident& incident) {
  std::string out;
  detail::write_record(fields<records::Incident>, incident, out);
  return out;
}

}  // namespace fenra::codecs
