#pragma once

// The provenance of pulled bytes, read off the signed row they flowed from: its author, its
// audience and the key plane its pointer names, so that nobody transcribes them by hand. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "fenra/federation/blob/adopted_binding.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/content_bodies.hpp"

namespace fenra::edge::blob_swarm {

// The provenance, or the refusal's text. A given epoch replaces the pointer's; the minter is
// the caller's.
std::variant<federation::blob::AdoptProvenance, std::string> provenance_from_row(
    const records::Attestation& row, const records::Digest32& blob,
    std::optional<std::uint64_t> epoch, std::optional<std::string> minter_key_id);

}  // namespace fenra::edge::blob_swarm
