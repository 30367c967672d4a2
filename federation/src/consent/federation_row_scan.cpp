#include "fenra/federation/consent/federation_row_scan.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/served_record.hpp"

namespace fenra::federation::consent {

namespace {
constexpr std::uint32_t kPageRows = 10'000;
constexpr std::uint32_t kMaxPages = 128;

// The ids a scan has visited. A pass meets up to 1,280,000 of them, once each in nearly every
// case, so they are kept end to end in one buffer with an open-addressed table of their slots:
// a node-based set spent more on its allocations and cache misses than the page decoding did.
class VisitedIds {
 public:
  // True when `id` was not held before (it is now).
  bool insert(std::string_view id) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const std::size_t hash = std::hash<std::string_view>{}(id);
    for (std::size_t i = hash & mask();; i = (i + 1) & mask()) {
      Slot& slot = slots_[i];
      if (slot.length == kEmpty) {
        slot = {hash, text_.size(), id.size()};
        text_.append(id);
        ++count_;
        return true;
      }
      if (slot.hash == hash && text_of(slot) == id) return false;
    }
  }

 private:
  static constexpr std::size_t kEmpty = SIZE_MAX;
  struct Slot {
    std::size_t hash = 0;
    std::size_t offset = 0;
    std::size_t length = kEmpty;
  };

  std::size_t mask() const { return slots_.size() - 1; }
  std::string_view text_of(const Slot& slot) const {
    return std::string_view(text_).substr(slot.offset, slot.length);
  }
  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(slots_.size() * 2, 1024));
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.length == kEmpty) continue;
      std::size_t i = slot.hash & mask();
      while (slots_[i].length != kEmpty) i = (i + 1) & mask();
      slots_[i] = slot;
    }
  }

  std::string text_;
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};
}  // namespace

RowScan scan_federation_rows(const FederationDirectory& directory,
                             const std::function<void(const records::Attestation&)>& visit) {
  RowScan scan;
  VisitedIds read;
  std::optional<records::FeedPosition> cursor;
  for (std::uint32_t pages = 1;; ++pages) {
    const std::vector<records::ServedAttestation> page =
        directory.list_attestations_since(cursor, kPageRows);
    for (const records::ServedAttestation& served : page) {
      if (!read.insert(served.attestation.attestation_id)) continue;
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
