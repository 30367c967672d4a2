#pragma once

// The bounded scan of the node's federation-tier rows that the maintenance passes share: pages
// of 10,000 rows in ascending (admitted_at, attestation_id) order, at most 128 pages a pass.
// Each row goes to `visit` in order, a row met again (by the same attestation_id) only the first
// time; a directory error (or one `visit` throws) ends the scan.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace fenra::records {
struct Attestation;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::consent {

struct RowScan {
  std::uint64_t rows_scanned = 0;  // distinct rows visited
  bool truncated = false;          // stopped at the page limit while more rows may remain
};

RowScan scan_federation_rows(const FederationDirectory& directory,
                             const std::function<void(const records::Attestation&)>& visit);

// A pass's report as compact JSON: its counters in the order given, then `scan_truncated`.
std::string pass_report_json(
    std::initializer_list<std::pair<std::string_view, std::uint64_t>> counters,
    bool scan_truncated);

}  // namespace fenra::federation::consent
