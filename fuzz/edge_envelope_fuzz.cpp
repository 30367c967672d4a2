// Feeds arbitrary bytes to the edge envelope reader. A read either refuses with a reader error
// or gives an envelope whose written form reads back to the same envelope and is written again
// byte for byte, whose body text is kept exactly (so its digest survives the round trip), and
// whose signing preimage (when the body has an RFC 8785 form) is the same before and after.
// Any other exception, or a crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/edge_envelope.hpp"

namespace {

namespace json = fenra::base::json;
using fenra::records::EdgeEnvelope;

void require(bool holds) {
  if (!holds) std::abort();
}

// The preimage, or empty when the tree has no RFC 8785 form (a number out of range).
std::string preimage_of(const EdgeEnvelope& envelope) {
  try {
    return json::jcs_canonical_bytes_unsigned(fenra::codecs::edge_envelope_value(envelope));
  } catch (const json::JcsError&) {
    return {};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  EdgeEnvelope envelope;
  try {
    envelope = fenra::codecs::read_edge_envelope_bytes(input);
  } catch (const json::ParseError&) {
    return 0;
  }
  const std::string written = fenra::codecs::write_edge_envelope(envelope);
  const EdgeEnvelope again = fenra::codecs::read_edge_envelope_bytes(written);
  require(again == envelope);
  require(again.body == envelope.body);
  require(fenra::codecs::write_edge_envelope(again) == written);
  require(preimage_of(again) == preimage_of(envelope));
  return 0;
}
