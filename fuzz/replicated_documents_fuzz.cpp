// fuzz-links: fenra::edge
// Feeds arbitrary bytes to the readers of the documents replication carries. The first byte
// picks the record kind, the rest is the document. Each read either refuses with a reader
// error or gives a document whose wire bytes read back to the same document and are written
// again byte for byte (the bytes are what peers hash). Any other exception, or a crash, is a
// finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/edge/replication/bridge_codecs.hpp"

using namespace fenra;
using edge::replication::EnvelopeKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto kind = static_cast<EnvelopeKind>(data[0] % edge::replication::kEnvelopeKindCount);
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  edge::replication::ReplicatedDocument document;
  try {
    document = edge::replication::read_wire_document(kind, bytes);
  } catch (const base::json::ParseError&) {
    return 0;
  } catch (const edge::replication::WireReadError&) {
    return 0;
  }
  // A document read from checked UTF-8 always has wire bytes.
  const std::string wire = edge::replication::wire_bytes(document);
  const auto again = edge::replication::read_wire_document(kind, wire);
  if (!(again == document)) std::abort();
  if (edge::replication::wire_bytes(again) != wire) std::abort();
  const auto hashed = edge::replication::content_hash_of(document);
  if (!hashed || hashed->wire_bytes != wire) std::abort();
  return 0;
}
