// Feeds arbitrary text to the readers of the bodies an edge envelope carries: the opaque request
// and response, and the content and blob-chunk fetches, bodies and misses. The first byte picks
// the reader, the rest is the body text. A read either refuses with a reader error or gives a
// body whose written form reads back to the same body and is written again byte for byte (the
// body text is what gets signed and digested, so a body that changed on a round trip would no
// longer verify). The kind-tag probe answers for any text without throwing. Any other exception,
// or a crash, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/content_bodies.hpp"
#include "fenra/codecs/opaque_bodies.hpp"

namespace {

namespace json = fenra::base::json;
namespace codecs = fenra::codecs;

void require(bool holds) {
  if (!holds) std::abort();
}

template <typename Read, typename Write>
void round_trip(std::string_view text, Read read, Write write) {
  decltype(read(text)) body;
  try {
    body = read(text);
  } catch (const json::ParseError&) {
    return;
  }
  const std::string written = json::write_compact(write(body));
  const auto again = read(written);
  require(again == body);
  require(json::write_compact(write(again)) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  (void)codecs::read_kind_tag(text);
  switch (data[0] % 9) {
    case 0:
      round_trip(text, codecs::read_opaque_request_text, codecs::opaque_request_value);
      break;
    case 1:
      round_trip(text, codecs::read_opaque_response_text, codecs::opaque_response_value);
      break;
    case 2:
      round_trip(text, codecs::read_content_fetch_text, codecs::content_fetch_value);
      break;
    case 3:
      round_trip(text, codecs::read_content_body_text, codecs::content_body_value);
      break;
    case 4:
      round_trip(text, codecs::read_content_external_probe_text,
                 codecs::content_external_probe_value);
      break;
    case 5:
      round_trip(text, codecs::read_content_miss_text, codecs::content_miss_value);
      break;
    case 6:
      round_trip(text, codecs::read_blob_chunk_fetch_text, codecs::blob_chunk_fetch_value);
      break;
    case 7:
      round_trip(text, codecs::read_blob_chunk_body_text, codecs::blob_chunk_body_value);
      break;
    default:
      round_trip(text, codecs::read_blob_chunk_miss_text, codecs::blob_chunk_miss_value);
      break;
  }
  return 0;
}
