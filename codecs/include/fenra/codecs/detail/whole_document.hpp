#pragma once

// Reading a text that holds exactly one value of a kind. Included only by codec sources, after
// the walk headers whose kinds they read.

#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs::detail {

// Reads one value of `kind` from `text`; anything but whitespace after it is refused the way
// Reader::finish refuses it. The walk's own kinds are found here, the others by
// argument-dependent lookup beside their kind types.
template <typename Kind>
auto read_whole_document(std::string_view text, const Kind& kind,
                         base::json::ReaderOptions options = {}) {
  base::json::Reader reader(text, options);
  auto value = read_kind(reader, kind);
  reader.finish();
  return value;
}

}  // namespace fenra::codecs::detail
