#pragma once

// What the row-type gate reports instead of refusing, in this release: rows of attestation
// types the registry does not know, and composer rows whose dimension the scores dimension gate
// would refuse. Both are counted in process-wide counters shared by every engine and thread,
// under labels that come from the rows themselves and are therefore bounded.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::admission {

// Counts by label. The first 64 distinct labels get an entry each; any later new label is
// counted under "_other", so at most 65 entries are ever held. Every call takes the counter's
// own mutex; counts never go down. Nothing here throws while the lock is held except on
// allocation failure, which leaves the map as it was.
class LabelCounter {
 public:
  static constexpr std::size_t kDistinctLabels = 64;
  static constexpr std::string_view kOtherLabel = "_other";

  void increment(std::string label);
  // Every entry, in ascending byte order of label.
  std::vector<std::pair<std::string, std::uint64_t>> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

// Admitted rows of unregistered attestation types, by type stem.
LabelCounter& admitted_unregistered_counter();
// Admitted composer rows whose dimension the scores gate refuses, by "{type_stem}:{kind}".
LabelCounter& composer_dimension_would_refuse_counter();

// Counts an admitted row of an unregistered type and logs it at WARN. `attestation_id` is
// "(local)" for a local-tier row.
void report_unregistered(std::string_view attestation_type, std::string_view attestation_id);

// For a composer type (recants, withdraws, supersedes, delegates_to) with a dimension that is
// not blank: runs the scores dimension gate and, when it would refuse, counts and logs the row.
// Never refuses.
void report_composer_dimension(std::string_view attestation_type,
                               std::optional<std::string_view> dimension,
                               std::string_view identity_type);

struct HeldUnregisteredType {
  std::string attestation_type;
  std::string type_stem;
  std::uint64_t count = 0;
  base::Instant oldest;
  base::Instant newest;
  bool operator==(const HeldUnregisteredType&) const = default;
};

struct RowTypeReport {
  std::string enforcement = "report";
  std::vector<HeldUnregisteredType> held_unregistered;
  std::vector<std::pair<std::string, std::uint64_t>> admitted_unregistered;
  std::vector<std::pair<std::string, std::uint64_t>> composer_dimension_would_refuse;
};

// The stored types the registry does not know (from the directory's census), with both
// counters' snapshots. Directory failures propagate unchanged.
RowTypeReport row_type_report(const FederationDirectory& directory);
// {"enforcement", "held_unregistered": [{attestation_type, type_stem, count, oldest, newest}],
//  "admitted_unregistered": [{label, count}], "composer_dimension_would_refuse": [...]}
std::string row_type_report_json(const RowTypeReport& report);

}  // namespace fenra::federation::admission
