#pragma once

// The detector's digest of one page of attestation rows: for every federation-tier row whose
// signer stands at its signed instant and whose envelope names a dimension, the coordinate,
// the content digest and the signed instant the index keeps. Runs off the detector's loop on
// the values it is handed; any thread.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "loops/equivocation/equivocation_index.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::server::loops::equivocation {

struct PageDigestResult {
  std::vector<PageDigest> digests;  // page order
  // Rows left out because a revocation held against their signer covers their signed instant.
  std::uint64_t suspect_rows = 0;
};

// `held` maps each signer's key id to the revocations the directory holds against it (a key it
// does not name has none). Each suspect row is reported by the revoked_after warning.
PageDigestResult equivocation_page_digest(
    const std::vector<records::Attestation>& page,
    const std::map<std::string, std::vector<records::Revocation>>& held, std::uint64_t pass,
    base::Instant now);

// Lowercase hex SHA-256 of the RFC 8785 bytes of the envelope's identity view; none when the
// view has no canonical form.
std::optional<std::string> content_digest(const base::json::Value& envelope);

}  // namespace fenra::server::loops::equivocation
