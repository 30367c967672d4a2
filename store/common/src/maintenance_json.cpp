/*
 * Turns retention policies, retention reports and prune reports into JSON text through the shared
 * record writer, which is driven by the codecs::fields description of the type; a list becomes an
 * array of such records.
 */
#include "fenra/store/common/maintenance_json.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::store::maintenance {

namespace {

// The comma goes before each item but the first, so an empty list gives "[]". T needs its own
// codecs::fields description.
template <typename T>
std::string array_of(const std::vector<T>& items) {
  std::string out;
  out.reserve(128);
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    codecs::detail::write_record(codecs::fields<T>, items[i], out);
  }
  out += ']';
  return out;
}

}  // namespace

std::string write_retention_policy(const RetentionPolicy& policy) {
  std::string out;
  out.reserve(128);
  codecs::detail::write_record(codecs::fields<RetentionPolicy>, policy, out);
  return out;
}

std::string write_retention_policy_rows(const std::vector<RetentionPolicyRow>& rows) {
  return array_of(rows);
}

std::string write_retention_reports(const std::vector<RetentionReport>& reports) {
  return array_of(reports);
}

std::string write_prune_report(const PruneReport& report) {
  std::string out;
  out.reserve(128);
  codecs::detail::write_record(codecs::fields<PruneReport>, report, out);
  return out;
}

}  // namespace fenra::store::maintenance
