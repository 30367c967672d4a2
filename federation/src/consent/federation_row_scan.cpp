#include "fenra/federation/consent/federation_row_scan.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/served_record.hpp"

namespace fenra::federation::consent {

namespace {
constexpr std::uint32_t kPageRows = 10'000;
constexpr std::uint32_t kMaxPages = 128;
}  // namespace

RowScan scan_federation_rows(const FederationDirectory& directory,
                             const std::function<void(const records::Attestation&)>& visit) {
  RowScan scan;
  std::unordered_set<std::string> read;
  std::optional<records::FeedPosition> cursor;
  for (std::uint32_t pages = 1;; ++pages) {
    const std::vector<records::ServedAttestation> page =
        directory.list_attestations_since(cursor, kPageRows);
    for (const records::ServedAttestation& served : page) {
      if (!read.insert(served.attestation.attestation_id).second) continue;
      ++scan.rows_scanned;
      visit(served.attestation);
    }
    if (page.size() < kPageRows) return scan;
    if (pages == kMaxPages) {
      scan.truncated = true;
      return scan;
    }
    cursor = records::FeedPosition(page.back().admitted_at, page.back().attestation.attestation_id);
  }
}

std::string pass_report_json(
    std::initializer_list<std::pair<std::string_view, std::uint64_t>> counters,
    bool scan_truncated) {
  base::json::Object out;
  for (const auto& [name, count] : counters)
    out.push_back(std::string(name), base::json::Value(count));
  out.push_back("scan_truncated", base::json::Value(scan_truncated));
  return base::json::write_compact(base::json::Value(std::move(out)));
}

}  // namespace fenra::federation::consent
