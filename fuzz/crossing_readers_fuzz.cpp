// fuzz-links: fenra::edge
// Feeds arbitrary text to the readers of what a caller states for a crossing and of the content
// pointer a chat or file row carries: the contextual-integrity description, its basis alone, and
// the blob pointer. The first byte picks the reader, the rest is the text. A read either refuses
// (a reader error, or a pointer's refusal text) or gives a value whose written form reads back
// equal and is written again byte for byte. Any other exception, or a crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/contextual_integrity.hpp"
#include "fenra/edge/files/file_row.hpp"

namespace {

namespace json = fenra::base::json;
namespace codecs = fenra::codecs;

void require(bool holds) {
  if (!holds) std::abort();
}

void description(std::string_view text) {
  fenra::records::ContextualIntegrity read;
  try {
    read = codecs::read_contextual_integrity(text);
  } catch (const json::ParseError&) {
    return;
  }
  const std::string written = codecs::write_contextual_integrity(read);
  const fenra::records::ContextualIntegrity again = codecs::read_contextual_integrity(written);
  require(again == read);
  require(codecs::write_contextual_integrity(again) == written);
}

void basis(std::string_view text) {
  fenra::records::CrossingBasis read;
  try {
    read = codecs::read_crossing_basis(text);
  } catch (const json::ParseError&) {
    return;
  }
  // A basis is written as the description's `transmission_principle`.
  fenra::records::ContextualIntegrity carrier;
  carrier.transmission_principle = read;
  const std::string written = codecs::write_contextual_integrity(carrier);
  require(codecs::read_contextual_integrity(written).transmission_principle == read);
}

void pointer(std::string_view text) {
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const json::ParseError&) {
    return;
  }
  const auto decoded = fenra::edge::files::decode_blob_pointer(value);
  const auto* read = std::get_if<fenra::edge::files::BlobPointer>(&decoded);
  if (read == nullptr) {
    require(!std::get<std::string>(decoded).empty());
    return;
  }
  const json::Value written = fenra::edge::files::blob_pointer_json(*read);
  const auto again = fenra::edge::files::decode_blob_pointer(written);
  require(std::holds_alternative<fenra::edge::files::BlobPointer>(again) &&
          std::get<fenra::edge::files::BlobPointer>(again) == *read);
  require(json::write_compact(fenra::edge::files::blob_pointer_json(
              std::get<fenra::edge::files::BlobPointer>(again))) == json::write_compact(written));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      description(text);
      break;
    case 1:
      basis(text);
      break;
    default:
      pointer(text);
      break;
  }
  return 0;
}
