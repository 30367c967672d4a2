/*
 * Works out whether one content-class dimension stands flagged, and by whom. The rows are reduced
 * to the newest unexpired one for each emitter and split into withdrawals and markings. The latest
 * conferred withdrawal then clears the markings dated at or before it, and what is left makes the
 * flag.
 */
#include "fenra/records/content_class_flag.hpp"

#include <map>
#include <utility>

#include "fenra/records/federation_error.hpp"

namespace fenra::records {

namespace {

constexpr std::string_view kPrefix = "content_class:";

struct Standing {
  std::string emitter;
  base::Instant asserted_at;
};

}  // namespace

void check_content_class_dimension(std::string_view dimension) {
  // The size test refuses the bare prefix with nothing after it.
  if (dimension.size() > kPrefix.size() && dimension.starts_with(kPrefix)) return;
  throw FederationError::invalid_argument(
      "resolve_content_class_flag folds ONE fully-qualified content_class:* dimension (e.g. "
      "\"content_class:infohazard:v1\"); got " +
      std::string(dimension) +
      ". Folding the family stem would read VR 3.4.14 R1's mandatory `content_class:generated` "
      "marking as a flag.");
}

ContentClassFlag fold_content_class_flag(std::span<const Attestation> rows,
                                         std::string_view dimension, const base::Instant& now,
                                         const ClassifyConferral& conferred) {
  check_content_class_dimension(dimension);
  std::map<std::string, const Attestation*> standing;  // by emitter, ascending bytes
  for (const Attestation& row : rows) {
    if (row.attestation_type != "scores" || !row.attestation_envelope.is_object()) continue;
    const base::json::Value* member = row.attestation_envelope.find("dimension");
    if (member == nullptr || !member->is_string() || member->as_string() != dimension) continue;
    // Expired rows go before the newest is picked, so an older unexpired row can stand in for a
    // newer lapsed one.
    if (row.expires_at && !(now < *row.expires_at)) continue;
    auto [it, inserted] = standing.try_emplace(row.attesting_key_id, &row);
    // On equal times the row met first stays.
    if (!inserted && it->second->asserted_at < row.asserted_at) it->second = &row;
  }

  std::vector<Standing> withdrawals;
  std::vector<Standing> markings;
  for (const auto& [emitter, row] : standing) {
    const base::json::Value* withdrawn = row->attestation_envelope.find("withdrawn");
    // Just a literal true withdraws; a missing member or the string "true" leaves the row a
    // marking.
    const bool is_withdrawal = withdrawn != nullptr && withdrawn->is_bool() && withdrawn->as_bool();
    (is_withdrawal ? withdrawals : markings).push_back({emitter, row->asserted_at});
  }

  ContentClassFlag flag;
  std::optional<base::Instant> effective_at;
  for (const Standing& withdrawal : withdrawals) {
    // A refused withdrawal sets no cut-off for others, yet it has already displaced its own
    // emitter's earlier marking in `standing`.
    if (!conferred(withdrawal.emitter)) {
      flag.refused_withdrawers.push_back(withdrawal.emitter);
      continue;
    }
    if (!effective_at || *effective_at < withdrawal.asserted_at) {
      effective_at = withdrawal.asserted_at;
      flag.withdrawn_by = withdrawal.emitter;
    }
  }
  for (const Standing& marking : markings) {
    // With a withdrawal at 10:00, a marking at 10:00 is cleared and one at 10:01 survives.
    if (!effective_at || *effective_at < marking.asserted_at)
      flag.emitters.push_back(marking.emitter);
  }
  flag.flagged = !flag.emitters.empty();
  return flag;
}

}  // namespace fenra::records
