#pragma once

// The canonical shapes of a group's consensus protocol, checked by every backend before it
// stores a family.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace fenra::federation::rules {

// The canonical forms the consensus evaluator reads (governance::is_canonical_form).
bool is_valid_consensus_protocol(std::string_view protocol);

// (M, N) of a "quorum:M/N" text for the rules that count founders: 1 <= M <= N, 32-bit, and a
// one-signer quorum only as quorum:1/1. A text may be valid and still carry no numbers here
// (quorum:0/N, quorum:1/N with N >= 2); such a community never reaches a founders' margin.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_quorum_protocol(
    std::string_view protocol);

}  // namespace fenra::federation::rules
