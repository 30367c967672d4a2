/*
 * Sheds or deletes the sources behind a stored aggregate, once the caller's source list is shown
 * to match that aggregate. The content ids are hashed into a witness root and compared with the
 * commitment in the stored record before any source is touched. Consent and capacity pressure then
 * settle on one action for the whole list, and the caller's ops carry it out id by id.
 */
#include "fenra/store/common/aggregation_descent.hpp"

#include <algorithm>
#include <map>

#include "fenra/federation/rules/wholeness_witnesses.hpp"
#include "fenra/records/aggregation_inputs.hpp"
#include "fenra/store/common/store_error.hpp"

namespace fenra::store {

// Each id becomes one leaf made of its raw bytes. Nothing is sorted or deduplicated here, so the
// caller's order is the order the root function receives.
std::array<std::uint8_t, 32> member_commitment(const std::vector<std::string>& content_ids) {
  std::vector<std::vector<std::uint8_t>> leaves;
  leaves.reserve(content_ids.size());
  for (const std::string& id : content_ids) leaves.emplace_back(id.begin(), id.end());
  return federation::rules::wholeness_witness_root(leaves);
}

std::uint64_t descend(const DescentOps& ops, std::string_view aggregate_content_id,
                      const std::vector<DescentSource>& sources, SourceConsent consent,
                      bool under_capacity_pressure,
                      std::optional<records::FountainTier> target_tier) {
  const std::optional<records::AggregationRecordV1> record = ops.read_record(aggregate_content_id);
  if (!record) {
    throw StoreError::backend("descend: no aggregation record for " +
                              std::string(aggregate_content_id));
  }
  const auto refuse = [](const records::AggregationMetaRejection& rejection) {
    return StoreError::aggregation_meta_rejected(
        std::string(records::aggregation_meta_rejection_token(rejection.kind)), rejection.message);
  };
  // Filled by the commitment parser when it returns no value; the throw below dereferences it on
  // that ground.
  std::optional<records::AggregationMetaRejection> refusal;
  const auto stored =
      records::commitment(record->member_commitment, "member_commitment_hex", refusal);
  if (!stored) throw refuse(*refusal);
  std::vector<std::string> ids;
  ids.reserve(sources.size());
  for (const DescentSource& source : sources) ids.push_back(source.content_id);
  if (member_commitment(ids) != *stored) throw refuse(records::member_commitment_mismatch());

  // Withdrawn consent outranks everything, so it deletes even under capacity pressure with a tier
  // given. Otherwise shedding needs both pressure and a target below Full: pressure with target
  // Full stays Keep and returns 0.
  enum class Action { Keep, Shed, HardDelete } action = Action::Keep;
  if (consent == SourceConsent::Withdrawn) {
    action = Action::HardDelete;
  } else if (under_capacity_pressure && target_tier && *target_tier != records::FountainTier::Full) {
    action = Action::Shed;
  }
  if (action == Action::Keep) return 0;

  // The last pair naming an id decides its corpus kind.
  std::map<std::string, std::string> kind_of;
  for (const DescentSource& source : sources) kind_of[source.content_id] = source.corpus_kind;
  // Sorting has to wait until the commitment is checked, because that was computed over the
  // caller's order. Duplicates stay in, so an id listed twice reaches the ops twice, both times
  // with its last kind.
  std::sort(ids.begin(), ids.end());
  std::uint64_t evicted = 0;
  for (const std::string& id : ids) {
    const std::string& kind = kind_of[id];
    // Shed is chosen only when target_tier holds a value, which is what allows the dereference.
    evicted += action == Action::Shed ? ops.evict_to_tier(id, kind, *target_tier)
                                      : ops.hard_delete(id, kind);
  }
  return evicted;
}

}  // namespace fenra::store
