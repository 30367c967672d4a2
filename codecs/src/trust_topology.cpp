/*
 * Reads a federation directory filter from text and writes a trust topology, each by its own field
 * table.
 */
#include "fenra/codecs/trust_topology.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

records::FederationDirectoryFilter read_federation_directory_filter_text(std::string_view text) {
  return detail::read_document(text, fields<records::FederationDirectoryFilter>, false);
}

void write_trust_topology(const records::TrustTopology& topology, std::string& out) {
  detail::write_record(fields<records::TrustTopology>, topology, out);
}

std::string write_trust_topology(const records::TrustTopology& topology) {
  std::string out;
  // Saves early regrowth of the string and sets no limit, since longer output still makes it grow.
  out.reserve(128);
  write_trust_topology(topology, out);
  return out;
}

}  // namespace fenra::codecs
