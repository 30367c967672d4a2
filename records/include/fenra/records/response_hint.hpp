#pragma once

// The hint a fetch request body may carry about the answer it can take: a ceiling on the
// answer's body and whether it prefers the content in chunks.

#include <cstdint>
#include <optional>

namespace fenra::records {

struct HintShape {
  std::optional<std::uint64_t> max_body_bytes;
  bool prefer_chunked = false;

  bool operator==(const HintShape&) const = default;
};

// What the fetch bodies call it after their `response_hint` member.
using ResponseHint = HintShape;

}  // namespace fenra::records
