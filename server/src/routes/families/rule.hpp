#pragma once
// The rule a founder asks for, brought to the one form the directory stores for a roster of a
// given size: founder_only, or quorum:M/N with N the roster size and a strict majority.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace fenra::server::routes::families {

struct RuleRefusal {
  std::string text;  // the requested text quoted, then why it was refused
};

std::variant<std::string, RuleRefusal> normalize_consensus_protocol(
    const std::optional<std::string>& requested, std::size_t roster_size);

}  // namespace fenra::server::routes::families
