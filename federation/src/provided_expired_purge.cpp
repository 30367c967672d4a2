// The interface's own body of `purge_expired_attestations`: deletes, in bounded pages, the
// attestations whose expiry lies strictly before `now`, leaving in place (and counting as
// refused) every row a purge must not undo. Written once over FederationDirectory and shared by
// every implementor.
//
// Each id listed is read again and its expiry checked again, since the row may have changed or
// gone after the page was listed. Refused rows stay in the table, so each later listing skips as
// many rows as this call has refused so far. No transaction spans the sweep: every deletion is
// its own store operation, and a failure ends the call with its error (what was deleted before
// it stays deleted). Nothing is kept between calls. Threads: the caller's.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/attestation_projection_class.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation {

namespace {

// At most this many listings per call, however many rows are refused.
constexpr int kMaxListings = 16;

std::uint32_t page_size(std::uint64_t missing) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(missing, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> FederationDirectory::purge_expired_attestations(
    const base::Instant& now, std::uint64_t limit) const {
  std::uint64_t purged = 0;
  std::uint64_t refused = 0;
  if (limit == 0) return {purged, refused};
  std::uint64_t offset = 0;
  for (int listings = 0; listings < kMaxListings; ++listings) {
    const std::vector<std::string> page = list_expired_attestation_ids(
        now, page_size(limit - purged),
        static_cast<std::uint32_t>(
            std::min<std::uint64_t>(offset, std::numeric_limits<std::uint32_t>::max())));
    if (page.empty()) break;
    std::uint64_t page_refused = 0;
    for (const std::string& id : page) {
      const std::optional<records::Attestation> row = get_attestation(id);
      if (!row) continue;
      if (!row->expires_at || !(*row->expires_at < now)) continue;
      if (rules::attestation_projection_class(*row)) {
        // The same refusal purge_attestation_v31 raises for the row; only counted here.
        ++refused;
        ++page_refused;
        continue;
      }
      purge_attestation_projections(id);
      try {
        if (purge_attestation_v31(id)) ++purged;
      } catch (const records::FederationError& error) {
        if (error.kind() != records::FederationError::Kind::InvalidArgument) throw;
        ++refused;
        ++page_refused;
      }
    }
    if (page_refused == 0) break;
    offset += page_refused;
    if (purged >= limit) break;
  }
  return {purged, refused};
}

}  // namespace fenra::federation
