#pragma once

// Where one classified span of a trace was found: in one component of a trace batch (by its
// position, and optionally the element inside it) or in inline text. The `address` of a
// content-class match.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace fenra::records {

struct MatchInBatchComponent {
  std::uint64_t index = 0;               // the component's position in the batch
  std::optional<std::string> json_path;  // the element inside that component

  bool operator==(const MatchInBatchComponent&) const = default;
};

struct MatchInInlineText {
  std::optional<std::string> json_path;

  bool operator==(const MatchInInlineText&) const = default;
};

// Alternative order is the declaration order of the wire words: "batch_component",
// "inline_text".
using MatchAddress = std::variant<MatchInBatchComponent, MatchInInlineText>;

}  // namespace fenra::records
