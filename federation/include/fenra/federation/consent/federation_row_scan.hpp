#pragma once

// The bounded scan of the node's federation-tier rows that the maintenance passes share: pages
// of 10,000 rows in ascending (admitted_at, attestation_id) order, at most 128 pages a pass.
// Each row goes to `visit` in order; a directory error (or one `visit` throws) ends the scan.

#include <functional>

namespace fenra::records {
struct Attestation;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::consent {

// True when the scan stopped at its page limit while more rows may remain.
bool scan_federation_rows(const FederationDirectory& directory,
                          const std::function<void(const records::Attestation&)>& visit);

}  // namespace fenra::federation::consent
