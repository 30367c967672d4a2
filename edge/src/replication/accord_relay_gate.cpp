// The accord relay gate: may this node carry an accord row at all?

#include "fenra/edge/replication/accord_relay_gate.hpp"

#include <algorithm>
#include <exception>

#include "fenra/base/log.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/replication/row_readers.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/rules/attestation_binding.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::edge::replication {

namespace {

constexpr std::string_view kTarget = "fenra_edge::replication::accord_relay_gate";
// The colon is part of the prefix, so a type such as "accordion" does not match.
constexpr std::string_view kAccord = "accord:";

// Absent, non-string and non-object input all give nullopt. The view points into the JSON value
// and must not outlive it.
std::optional<std::string_view> text_at(const base::json::Value& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  const base::json::Value* value = object.find(name);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

// One match is enough: a row of type "scores" still counts when its dimension starts with the
// prefix.
bool names_accord(std::optional<std::string_view> type, std::optional<std::string_view> dimension) {
  return (type && type->starts_with(kAccord)) || (dimension && dimension->starts_with(kAccord));
}

}  // namespace

std::string_view relay_refusal_token(RelayRefusal refusal) noexcept {
  switch (refusal) {
    case RelayRefusal::roster_unresolvable:
      return "roster_unresolvable";
    case RelayRefusal::signer_not_seated:
      return "signer_not_seated";
    case RelayRefusal::no_trust_edge:
      return "no_trust_edge";
    case RelayRefusal::unresolved:
      return "unresolved";
    case RelayRefusal::no_local_identity:
      return "no_local_identity";
    case RelayRefusal::object_unreadable:
      return "object_unreadable";
    case RelayRefusal::mirror_unbound:
      return "mirror_unbound";
    case RelayRefusal::object_not_accord:
      return "object_not_accord";
    case RelayRefusal::object_root_unnamed:
      return "object_root_unnamed";
    case RelayRefusal::object_root_disagrees:
      return "object_root_disagrees";
  }
  // Reached only for a value outside the enumerators, which then reads as a refusal instead of an
  // empty token.
  return "unresolved";
}

// The arithmetic ties the reported codes to the enumerator order, so reordering RelayRefusal
// changes them. Counting from 0 in the order used by relay_refusal_token, unresolved is 3 and
// gives 18, while object_unreadable is 5 and gives 14 + 5 = 19, closing the gap left by
// no_local_identity at 4.
WithholdReason relay_refusal_withhold_reason(RelayRefusal refusal) noexcept {
  // local_identity_missing is 1; the gate's own reasons are 15..23 in the refusal order, with
  // no_local_identity taken out.
  switch (refusal) {
    case RelayRefusal::no_local_identity:
      return WithholdReason::local_identity_missing;
    case RelayRefusal::roster_unresolvable:
    case RelayRefusal::signer_not_seated:
    case RelayRefusal::no_trust_edge:
    case RelayRefusal::unresolved:
      return static_cast<WithholdReason>(15 + static_cast<std::uint8_t>(refusal));
    default:
      return static_cast<WithholdReason>(14 + static_cast<std::uint8_t>(refusal));
  }
}

// Without a local key id, a row that names its accord properly is still refused, as
// no_local_identity. The metrics pointer may be null, but the clock must be callable.
AccordRelayGate::AccordRelayGate(std::optional<std::string> local_key_id,
                                 std::shared_ptr<const federation::FederationDirectory> directory,
                                 std::shared_ptr<EdgeMetrics> edge_metrics,
                                 std::function<Clock::time_point()> clock)
    : local_key_id_(std::move(local_key_id)),
      directory_(std::move(directory)),
      edge_metrics_(std::move(edge_metrics)),
      clock_(std::move(clock)) {}

// Extracts the accord root and the signer to judge, or the first reason the row cannot be judged.
// Both are copied into the result, so it does not depend on the row's lifetime.
std::variant<RelayObject, RelayRefusal> AccordRelayGate::relay_object_of(
    const records::Attestation& row) {
  try {
    // This runs before any field is used, so a row whose columns and envelope do not bind gets
    // mirror_unbound whatever else is wrong with it.
    federation::rules::check_attestation_binds_envelope(row);
  } catch (const std::exception&) {
    return RelayRefusal::mirror_unbound;
  }
  const std::optional<std::string_view> dimension = text_at(row.attestation_envelope, "dimension");
  if (!names_accord(row.attestation_type, dimension)) return RelayRefusal::object_not_accord;
  std::optional<std::string_view> named = text_at(row.attestation_envelope, "accord_root");
  // A blank accord_root counts as missing, which lets attested_key_id stand in for it below.
  if (named && federation::admission::is_blank_text(*named)) named.reset();
  // A lifecycle row names its accord in the envelope alone.
  const bool lifecycle = row.attestation_type == "scores" && dimension == "accord:lifecycle:v1";
  // Both sources must agree when both are present: accord_root "a" with attested_key_id "b" is
  // refused, while a missing accord_root with "b" gives root "b". A lifecycle row skips this, so
  // without accord_root it ends as object_root_unnamed.
  if (!lifecycle && !row.attested_key_id.empty()) {
    if (named && *named != row.attested_key_id) return RelayRefusal::object_root_disagrees;
    if (!named) named = row.attested_key_id;
  }
  if (!named) return RelayRefusal::object_root_unnamed;
  return RelayObject{std::string(*named), row.attesting_key_id};
}

// An entry aged exactly kFactsFor is already stale. Stale entries stay in the map until the next
// accepted store sweeps them out.
std::optional<RelayFacts> AccordRelayGate::relay_cache_get(const std::string& root,
                                                           const std::string& signer,
                                                           Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  auto it = facts_.find({root, signer});
  if (it == facts_.end()) return std::nullopt;
  // An entry stored after the caller read its clock is fresh.
  if (it->second.first > now || now - it->second.first < kFactsFor) return it->second.second;
  return std::nullopt;
}

void AccordRelayGate::relay_cache_store(const std::string& root, const std::string& signer,
                                        RelayFacts facts, std::uint64_t generation,
                                        Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Drops facts that were read before an invalidation. If the lookup began at generation 4 and a
  // key change moved it to 5, storing them would bring the outdated answer back.
  if (generation != generation_) return;
  std::erase_if(facts_, [&](const auto& entry) {
    return entry.second.first <= now && now - entry.second.first >= kFactsFor;
  });
  facts_[{root, signer}] = {now, facts};
}

// Judges from the cache alone and does not query the directory. The roster is tested before the
// seat because seated is worked out only for a family that was found.
std::optional<RelayRefusal> AccordRelayGate::relay_verdict(const std::string& root,
                                                           const std::string& signer,
                                                           Clock::time_point now) const {
  if (!local_key_id_) return RelayRefusal::no_local_identity;
  const std::optional<RelayFacts> facts = relay_cache_get(root, signer, now);
  if (!facts) return RelayRefusal::unresolved;
  if (!facts->resolved) return RelayRefusal::roster_unresolvable;
  if (!facts->seated) return RelayRefusal::signer_not_seated;
  if (!facts->trust_edge) return RelayRefusal::no_trust_edge;
  return std::nullopt;
}

// Matches the key both as root and as signer. The generation rises even when nothing is erased,
// since a lookup still running may have read the old state of this key.
void AccordRelayGate::relay_invalidate_key(const std::string& key_id) {
  std::lock_guard lock(mutex_);
  ++generation_;
  std::erase_if(facts_, [&](const auto& entry) {
    return entry.first.first == key_id || entry.first.second == key_id;
  });
}

// Clearing the map alone would let a running lookup put its old facts back, hence the new
// generation.
void AccordRelayGate::relay_invalidate_all() {
  std::lock_guard lock(mutex_);
  ++generation_;
  facts_.clear();
}

std::uint64_t AccordRelayGate::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// Returns nullopt when the row may be carried. A refusal from relay_object_of passes straight
// through; otherwise missing or stale facts are looked up, stored and then judged by
// relay_verdict. The mutex is not held during the directory calls.
std::optional<RelayRefusal> AccordRelayGate::verdict_of(
    const std::variant<RelayObject, RelayRefusal>& object) {
  if (const auto* refusal = std::get_if<RelayRefusal>(&object)) return *refusal;
  const auto& [root, signer] = std::get<RelayObject>(object);
  const Clock::time_point now = clock_();
  if (local_key_id_ && !relay_cache_get(root, signer, now)) {
    // Must be read before the first directory call, or an invalidation arriving during the lookups
    // would go unnoticed by relay_cache_store.
    const std::uint64_t generation = this->generation();
    try {
      RelayFacts facts;
      facts.resolved = directory_->lookup_family(root).has_value();
      if (facts.resolved) {
        const auto members = directory_->active_family_members(root);
        facts.seated = std::any_of(members.begin(), members.end(),
                                   [&](const auto& m) { return m.key_id == signer; });
      }
      // Asked even when the family is unknown; relay_verdict still reports roster_unresolvable
      // first.
      facts.trust_edge =
          federation::trust_root::trust_root_valid(*directory_, *local_key_id_, root).edge_exists;
      relay_cache_store(root, signer, facts, generation, now);
    } catch (const std::exception& e) {
      // Nothing is stored on failure, so the verdict falls to unresolved unless another caller has
      // filled the entry, and the next row for this pair tries again.
      base::log::warn(kTarget,
                      "accord relay verdict resolve FAILED \u2014 carriage refused as "
                      "`unresolved` until the next resolve (fail-closed, workstream F)",
                      {{"signer", signer}, {"root", root}, {"error", e.what()}});
    }
  }
  // Reads back through the cache instead of using the local facts, so a store dropped by an
  // invalidation gives unresolved and not an outdated permission.
  return relay_verdict(root, signer, now);
}

// Returns true for any refusal, so callers can write refusal && report(...). Metrics count each
// refusal; only the log line is throttled.
bool AccordRelayGate::report(const std::variant<RelayObject, RelayRefusal>& object,
                             RelayRefusal refusal, const std::string& peer, std::string_view site) {
  const std::string_view token = relay_refusal_token(refusal);
  if (edge_metrics_)
    record_recent_error(*edge_metrics_, relay_refusal_withhold_reason(refusal), peer, token);
  // Peer, token and site are throttled separately, so a flood from one peer does not hide another
  // peer's refusals.
  const std::string key =
      "accord-relay:" + peer + ":" + std::string(token) + ":" + std::string(site);
  const LogThrottle::Answer answer = throttle_.allow_at(key, clock_());
  if (!answer.suppress) {
    // Null when the row itself could not be read or bound, in which case signer and root are
    // logged without a value.
    const auto* found = std::get_if<RelayObject>(&object);
    base::log::warn(
        kTarget,
        "accord:* row WITHHELD by the relay gate \u2014 this node may not carry it (VR 4.2.1 "
        "reach is consent-scoped; `roster_unresolvable` means I CANNOT JUDGE, which is not "
        "`signer_not_seated`; `unresolved` means the verdict was never resolved rather than "
        "refused on its merits; and `object_root_unnamed` means the row's SIGNED bytes name no "
        "accord, so there is nothing to judge it against \u2014 FenraPersist#731)",
        {{"peer", peer},
         found ? base::log::Field("signer", found->signer) : base::log::Field("signer"),
         found ? base::log::Field("root", found->root) : base::log::Field("root"),
         {"refusal", token},
         {"site", site},
         {"suppressed_prev", answer.suppressed_prev}});
  }
  return true;
}

// Takes a row still in JSON form. A row that names no accord, or is not an object, returns false
// and leaves no metric or log.
bool AccordRelayGate::accord_row_withheld(const base::json::Value& row, const std::string& peer,
                                          std::string_view site) {
  const std::optional<std::string_view> type = text_at(row, "attestation_type");
  const base::json::Value* envelope = row.is_object() ? row.find("attestation_envelope") : nullptr;
  if (!names_accord(type, envelope ? text_at(*envelope, "dimension") : std::nullopt)) return false;
  // Stays in place if the row cannot be decoded, so an accord row this node cannot read is
  // withheld, not passed on.
  std::variant<RelayObject, RelayRefusal> object = RelayRefusal::object_unreadable;
  if (std::optional<records::Attestation> attestation = attestation_from_value(row))
    object = relay_object_of(*attestation);
  const std::optional<RelayRefusal> refusal = verdict_of(object);
  return refusal && report(object, *refusal, peer, site);
}

// The row is already decoded, so object_unreadable cannot arise here. Neither can
// object_not_accord, because relay_object_of repeats the same test on the same fields.
bool AccordRelayGate::accord_row_withheld(const records::Attestation& row, const std::string& peer,
                                          std::string_view site) {
  if (!names_accord(row.attestation_type, text_at(row.attestation_envelope, "dimension")))
    return false;
  const std::variant<RelayObject, RelayRefusal> object = relay_object_of(row);
  const std::optional<RelayRefusal> refusal = verdict_of(object);
  return refusal && report(object, *refusal, peer, site);
}

}  // namespace fenra::edge::replication
