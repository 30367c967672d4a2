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

// The provenance pulled sealed bytes are adopted under: the row's (at the pointer's epoch, no
// minter), where self or family content sealed under a community's key lives in that community,
// as its routing does (a row placed in a room from its author's own scope carries a body of the
// room). The refusal reads "provenance from the referencing row {attestation id}: {cause}".
std::variant<federation::blob::AdoptProvenance, std::string> pulled_provenance(
    const records::Attestation& row, const records::Digest32& blob,
    const std::optional<std::uint64_t>& epoch, federation::CryptoTier tier,
    const std::string& community_key_id);

// Self and family bytes are never announced: they are held LocalOnly even when the store gate
// would announce them.
bool adopt_local_only(const federation::blob::AdoptProvenance& provenance, bool gate_local_only);

}  // namespace fenra::edge::blob_swarm
