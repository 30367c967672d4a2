#include "fenra/federation/consent/federation_row_scan.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/served_record.hpp"

namespace fenra::federation::consent {

namespace {
constexpr std::uint32_t kPageRows = 10'000;
constexpr std::uint32_t kMaxPages = 128;
}  // namespace

bool scan_federation_rows(const FederationDirectory& directory,
                          const std::function<void(const records::Attestation&)>& visit) {
  std::optional<records::FeedPosition> cursor;
  for (std::uint32_t pages = 1;; ++pages) {
    const std::vector<records::ServedAttestation> page =
        directory.list_attestations_since(cursor, kPageRows);
    for (const records::ServedAttestation& served : page) visit(served.attestation);
    if (page.size() < kPageRows) return false;
    if (pages == kMaxPages) return true;
    cursor = records::FeedPosition(page.back().admitted_at, page.back().attestation.attestation_id);
  }
}

}  // namespace fenra::federation::consent
