/*
 * Folds six readings of the federation directory into one node-state object with a headline band.
 * Each section function returns a band and its JSON members; resolve_node_state runs them in turn
 * against the same `query.now`, takes the worst band as the headline and lists the names that came
 * out unknown. Apart from the genesis check, a directory read that throws a standard exception
 * leaves its section unknown, so one failed read does not hide the others. The object is built by
 * moving the sections out, so the bands are collected first.
 */
#include "fenra/server/node_state.hpp"

#include <array>
#include <exception>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/peer_quota_observation.hpp"
#include "fenra/codecs/trust_root_verdict.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/posture.hpp"
#include "fenra/federation/quarantine/quarantine_fold.hpp"
#include "fenra/federation/standing/key_statement_standing.hpp"
#include "fenra/federation/trust_root/trust_labels.hpp"
#include "fenra/federation/trust_root/trust_root_verdict.hpp"
#include "node/trust_root/posture.hpp"

namespace fenra::server::node::node_state {

namespace json = base::json;
namespace genesis = federation::genesis;

const std::string_view kPeerQuotaNote =
    "process-local gauge, not node state: resets on restart, differs between processes serving "
    "one node, and is stored nowhere. slot_denials must be 0 by the tracked-peers cap "
    "derivation; a non-zero reading means that arithmetic no longer holds in this build. "
    "refusals_by_budget / refused_keys_in_window (#609) count ordinary quota refusals per "
    "budget and distinct refused keys in the burst window; the BAND does not read them \u2014 "
    "a correct refusal is a fault report about someone else, so banding belongs to the "
    "consumer's standing fold.";

namespace {

// The declaration order is not the ranking: kUnknown is last here but ranks below kRed. Compare
// bands through severity().
enum class Band { kGreen, kYellow, kRed, kUnknown };

// The unknown case leaves the switch for the shared return, so a value outside the enumerators
// also reads as unknown.
std::string_view band_name(Band band) {
  switch (band) {
    case Band::kGreen:
      return "green";
    case Band::kYellow:
      return "yellow";
    case Band::kRed:
      return "red";
    case Band::kUnknown:
      break;
  }
  return "unknown";
}

// The roll-up's severity: unknown ranks between yellow and red.
int severity(Band band) {
  switch (band) {
    case Band::kGreen:
      return 0;
    case Band::kYellow:
      return 1;
    case Band::kUnknown:
      return 2;
    // Red shares the final return, so a value outside the enumerators gets the highest rank.
    case Band::kRed:
      break;
  }
  return 3;
}

std::string_view freshness_word(records::DrillFreshness freshness) {
  switch (freshness) {
    case records::DrillFreshness::Green:
      return "Green";
    case records::DrillFreshness::Yellow:
      return "Yellow";
    case records::DrillFreshness::Red:
      break;
  }
  return "Red";
}

// Maps one to one onto the bands and never gives unknown; an unknown drill band comes only from
// there being no verdict.
Band freshness_band(records::DrillFreshness freshness) {
  switch (freshness) {
    case records::DrillFreshness::Green:
      return Band::kGreen;
    case records::DrillFreshness::Yellow:
      return Band::kYellow;
    case records::DrillFreshness::Red:
      break;
  }
  return Band::kRed;
}

// Starts as unknown, so a section function that returns before setting a band reports unknown and
// not green.
struct Section {
  Band band = Band::kUnknown;
  json::Object body;  // every member but `band`

  // Callable only on an rvalue because it moves the members out; the section's body is spent
  // afterwards. The band is written first, so a body must not add a `band` of its own.
  json::Value value() && {
    json::Object out;
    out.push_back("band", json::Value(band_name(band)));
    for (auto& [key, member] : body) out.push_back(key, std::move(member));
    return json::Value(std::move(out));
  }
};

// The members of `object` named in `order` first, in that order, then any others as they were.
json::Value ordered(json::Value value, std::initializer_list<std::string_view> order) {
  // A value that is not an object is handed back unchanged.
  if (!value.is_object()) return value;
  json::Object& object = value.as_object();
  json::Object out;
  for (std::string_view key : order) {
    if (json::Value* member = object.find(key)) out.push_back(std::string(key), std::move(*member));
  }
  for (auto& [key, member] : object) {
    // Members taken by the first loop are still in `object`, moved from, and this test is what
    // skips them. For the order state, leg, detail, an object {detail, x, state} becomes {state,
    // detail, x}: names that are absent are passed over and extras keep their relative order.
    if (!out.contains(key)) out.push_back(key, std::move(member));
  }
  return json::Value(std::move(out));
}

// The posture in the node state's member order: state first, then leg, detail and reason
// ({kind, why, held_root_in_force}).
json::Value posture_in_state_order(const genesis::GenesisPosture& posture) {
  json::Value value = ordered(routes::trust_root::posture_value(posture),
                              {"state", "leg", "detail", "reason"});
  // `reason` and the `why` inside it are optional and are reordered only when present. Each is
  // rewritten in place through the pointer, so its position in the parent does not change.
  if (json::Value* reason = value.as_object().find("reason")) {
    *reason = ordered(std::move(*reason), {"kind", "why", "held_root_in_force"});
    if (json::Value* why = reason->as_object().find("why")) {
      *why = ordered(std::move(*why), {"cause", "refusal"});
    }
  }
  return value;
}

// The genesis check is not wrapped in a try here, so an exception from it leaves
// resolve_node_state. compose_operator_view catches a standard one and reports its text as the
// node reading.
Section genesis_section(const federation::FederationDirectory& directory, base::Instant now) {
  const genesis::GenesisPosture posture = genesis::check_genesis_seed(directory, now);
  Section out;
  out.band = std::visit(
      [](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // Each posture type compiles to its own branch; a type not named here falls to unknown, so
        // a new alternative builds without a change and is reported as undecided.
        if constexpr (std::is_same_v<P, genesis::Entrenched>) return Band::kGreen;
        if constexpr (std::is_same_v<P, genesis::PreGenesis>) return Band::kYellow;
        if constexpr (std::is_same_v<P, genesis::Divergent>) return Band::kRed;
        return Band::kUnknown;
      },
      posture);
  out.body.push_back("posture", posture_in_state_order(posture));
  if (auto banner = routes::trust_root::trust_root_posture_banner(posture)) {
    out.body.push_back("banner", json::Value(std::move(*banner)));
  }
  return out;
}

// Keeps the drill band apart from the section's own, since the roll-up counts it as a separate
// entry: a valid root with an overdue drill is green here and red there.
struct TrustRootReading {
  Section section;
  Band drill_band = Band::kUnknown;
};

// Collects candidate roots, walks them in order and stops at the first valid one. The standing
// separates what was read and found wanting, which is red, from what could not be read, which is
// unknown.
TrustRootReading trust_root_section(const federation::FederationDirectory& directory,
                                    const std::optional<std::string>& self,
                                    const std::optional<std::string>& root, base::Instant now) {
  TrustRootReading out;
  // Every exit goes through this lambda so the members keep one order. Without a verdict the drill
  // band keeps its unknown default and is still written.
  auto finish = [&](std::string_view standing, Band band, std::size_t considered,
                    const std::string* root_ref, const records::TrustRootVerdict* verdict) {
    out.section.band = band;
    out.section.body.push_back("standing", json::Value(standing));
    if (root_ref != nullptr) out.section.body.push_back("root_ref", json::Value(*root_ref));
    out.section.body.push_back("roots_considered",
                               json::Value(static_cast<std::uint64_t>(considered)));
    if (verdict != nullptr) {
      out.section.body.push_back("verdict", codecs::trust_root_verdict_value(*verdict));
      if (verdict->last_drill_at) {
        out.section.body.push_back("last_drill_at", json::Value(*verdict->last_drill_at));
      }
      out.section.body.push_back("drill_freshness",
                                 json::Value(freshness_word(verdict->drill_freshness)));
      out.drill_band = freshness_band(verdict->drill_freshness);
    }
    out.section.body.push_back("drill_band", json::Value(band_name(out.drill_band)));
    return out;
  };
  if (!self) return finish("no_self_key", Band::kUnknown, 0, nullptr, nullptr);

  std::vector<std::string> candidates;
  // A root named by the caller replaces the node's own trust edges entirely; the attestations are
  // then not read, and exactly one candidate is walked.
  if (root) {
    candidates.push_back(*root);
  } else {
    try {
      const std::vector<records::Attestation> rows = directory.list_attestations_by(*self);
      candidates = federation::trust_root::standing_trust_edges(rows, *self, now);
    } catch (const std::exception&) {
      return finish("unreadable", Band::kUnknown, 0, nullptr, nullptr);
    }
  }
  // Red and not unknown, because the attestations were read and gave no standing edge.
  if (candidates.empty()) return finish("no_trust_edges", Band::kRed, 0, nullptr, nullptr);

  // A clock that returns the same instant on each call, so every walk is judged at `now` however
  // long the loop takes.
  const federation::trust_root::Clock clock = [now] { return now; };
  std::optional<std::pair<std::string, records::TrustRootVerdict>> first_invalid;
  for (const std::string& candidate : candidates) {
    records::TrustRootVerdict verdict;
    try {
      verdict = federation::trust_root::trust_root_valid(directory, *self, candidate, clock);
    } catch (const std::exception&) {
      continue;  // a walk that fails is skipped; only every walk failing is unreadable
    }
    // The count is the full list, including failed walks and candidates after this one. With three
    // candidates where the first throws, the second is invalid and the third is valid, the answer
    // is `valid` with the third's verdict and a count of 3.
    if (verdict.valid) {
      return finish("valid", Band::kGreen, candidates.size(), &candidate, &verdict);
    }
    // Only the first invalid verdict is kept, to have a concrete root to show when none is valid.
    // It is moved from here, which is fine because the loop does not use it again.
    if (!first_invalid) first_invalid.emplace(candidate, std::move(verdict));
  }
  if (first_invalid) {
    return finish("no_valid_root", Band::kRed, candidates.size(), &first_invalid->first,
                  &first_invalid->second);
  }
  // Reached only when every candidate's walk threw. One readable but invalid root is enough to
  // take the red exit above instead.
  return finish("unreadable", Band::kUnknown, candidates.size(), nullptr, nullptr);
}

Section key_statements_section(const federation::FederationDirectory& directory,
                               const std::optional<std::string>& self, base::Instant now) {
  Section out;
  // Stays empty both without a self key and when the fold throws. Either way the band is unknown
  // and `standing` is left out, while `statement_at` and `considered`, as 0, are still written.
  std::optional<federation::standing::StandingVerdict> fold;
  if (self) {
    try {
      // Matched through the key's registered Ed25519 key, never its id text.
      fold = federation::standing::resolve_key_statement_standing(directory, *self, now, now);
    } catch (const std::exception&) {
      fold.reset();
    }
  }
  if (fold) {
    static constexpr std::array<Band, 3> kBands{Band::kGreen, Band::kYellow, Band::kRed};
    // The standing is used as an index into the three bands; anything above 2 is clamped to the
    // last, so a larger value reads red and does not run past the array.
    out.band = kBands[fold->standing > 2 ? 2 : fold->standing];
    out.body.push_back("standing", json::Value(federation::standing::standing_word(fold->standing)));
  }
  out.body.push_back("statement_at", json::Value(base::format_rfc3339(now)));
  if (fold && !fold->covered_by.empty()) {
    json::Array covered;
    for (const std::string& id : fold->covered_by) covered.push_back(json::Value(id));
    out.body.push_back("covered_by", json::Value(std::move(covered)));
  }
  out.body.push_back("considered", json::Value(fold ? fold->considered : std::uint64_t{0}));
  return out;
}

Section quarantine_section(const federation::FederationDirectory& directory,
                           const std::optional<std::string>& self, base::Instant now) {
  Section out;
  // No self key and a failed read both return the bare section, whose JSON is only an unknown band
  // with no `state`.
  if (!self) return out;
  federation::quarantine::QuarantineFold fold;
  try {
    fold = federation::quarantine::resolve_quarantine(directory, *self, now);
  } catch (const std::exception&) {
    return out;
  }
  using federation::quarantine::QuarantineState;
  // Green covers any state other than withheld and released. A released node stays yellow, so a
  // past quarantine remains visible.
  out.band = fold.state == QuarantineState::Withheld   ? Band::kRed
             : fold.state == QuarantineState::Released ? Band::kYellow
                                                       : Band::kGreen;
  out.body.push_back("state", json::Value(federation::quarantine::quarantine_state_token(fold.state)));
  if (fold.marker_id) out.body.push_back("marker_id", json::Value(*fold.marker_id));
  if (fold.decided_by) out.body.push_back("decided_by", json::Value(*fold.decided_by));
  if (fold.grounds) out.body.push_back("grounds", json::Value(*fold.grounds));
  return out;
}

Section consent_sla_section(const federation::FederationDirectory& directory,
                            std::uint64_t sla_seconds, base::Instant now) {
  // Limits the listed ids, not the count: with 40 overdue revocations `overdue` says 40 and the
  // sample holds the first 16 in the directory's order.
  constexpr std::size_t kSampleLimit = 16;
  Section out;
  std::optional<std::vector<records::OverdueConsentRevocation>> overdue;
  try {
    overdue = directory.list_consent_revocation_promotion_overdue_readonly(
        now, records::Duration{sla_seconds, 0});
  } catch (const std::exception&) {
    overdue.reset();
  }
  // `overdue` is written only after a successful read, so a 0 means none were found and a missing
  // member means the question went unanswered.
  if (overdue) {
    // One overdue revocation is enough for red; this section has no yellow.
    out.band = overdue->empty() ? Band::kGreen : Band::kRed;
    out.body.push_back("overdue", json::Value(static_cast<std::uint64_t>(overdue->size())));
  }
  out.body.push_back("sla_seconds", json::Value(sla_seconds));
  if (overdue && !overdue->empty()) {
    json::Array sample;
    for (std::size_t i = 0; i < overdue->size() && i < kSampleLimit; ++i) {
      sample.push_back(json::Value((*overdue)[i].attestation_id));
    }
    out.body.push_back("sample_attestation_ids", json::Value(std::move(sample)));
  }
  out.body.push_back("read_only", json::Value(true));
  return out;
}

Section peer_quota_section(const federation::FederationDirectory& directory) {
  Section out;
  std::optional<records::PeerQuotaObservation> observation;
  try {
    observation = directory.peer_quota_observation();
  } catch (const std::exception&) {
    observation.reset();
  }
  if (observation) {
    // Denials are tested first, so a denial is red even with no tracked peers. With no peers and
    // no denials the gauge has seen nothing, hence unknown and not green.
    out.band = observation->slot_denials != 0     ? Band::kRed
               : observation->tracked_peers == 0 ? Band::kUnknown
                                                 : Band::kGreen;
    std::string text;
    // Goes through the codec's text and back, so the member has exactly the shape the codec
    // writes.
    codecs::write_peer_quota_observation(*observation, text);
    out.body.push_back("observation", json::parse(text));
  }
  // Written even when the observation could not be read, so the limits of the gauge are stated
  // either way.
  out.body.push_back("note", json::Value(kPeerQuotaNote));
  return out;
}

// A fixed list of signals this fold does not evaluate because each needs an argument the query
// lacks. Every entry names that argument and the binding that takes it.
json::Value targeted_signals() {
  struct Targeted {
    // The trailing underscore is needed because `requires` is a keyword from C++20 on.
    std::string_view signal, requires_, binding;
  };
  static constexpr std::array<Targeted, 4> kTargeted{{
      {"transit_eligibility", "a peer key id", "resolve_transit_eligibility_json"},
      {"load_bearing", "a MRG object (kind + id)", "is_load_bearing_json"},
      {"reverse_quorum_standing", "a cohort and an action attestation id",
       "resolve_reverse_quorum_json"},
      {"steward_tier_standing", "a cohort and an action attestation id (per-objection)",
       "resolve_reverse_quorum_json"},
  }};
  json::Array out;
  for (const Targeted& t : kTargeted) {
    json::Object entry;
    entry.push_back("signal", json::Value(t.signal));
    entry.push_back("requires", json::Value(t.requires_));
    entry.push_back("binding", json::Value(t.binding));
    out.push_back(json::Value(std::move(entry)));
  }
  return json::Value(std::move(out));
}

}  // namespace

json::Value resolve_node_state(const federation::FederationDirectory& directory,
                               const NodeStateQuery& query) {
  std::optional<std::string> self = query.self_key_id;
  // An empty id is treated as no id, so the sections need to test only for presence and
  // `self_key_id` is left out below.
  if (self && self->empty()) self.reset();

  Section genesis_part = genesis_section(directory, query.now);
  TrustRootReading trust = trust_root_section(directory, self, query.root_key_id, query.now);
  Section keys = key_statements_section(directory, self, query.now);
  Section quarantine = quarantine_section(directory, self, query.now);
  Section consent = consent_sla_section(directory, query.sla_seconds, query.now);
  Section quota = peer_quota_section(directory);

  // The names double as the entries of `unknown`, and the dotted one points at a member inside the
  // trust root section. There are seven entries for six sections because the drill band counts on
  // its own.
  const std::array<std::pair<std::string_view, Band>, 7> rolled{{
      {"genesis", genesis_part.band},
      {"trust_root", trust.section.band},
      {"trust_root.drill_band", trust.drill_band},
      {"key_statements", keys.band},
      {"quarantine", quarantine.band},
      {"consent_sla", consent.band},
      {"peer_quota", quota.band},
  }};
  Band headline = rolled.front().second;
  json::Array unknown;
  for (const auto& [name, band] : rolled) {
    // Keeps the worst band seen. Green, unknown and yellow together give unknown; adding a red
    // gives red. Thus an unread section can hide a yellow from the headline but never a red.
    if (severity(band) > severity(headline)) headline = band;
    if (band == Band::kUnknown) unknown.push_back(json::Value(name));
  }

  json::Object out;
  out.push_back("as_of", json::Value(base::format_rfc3339(query.now)));
  if (self) out.push_back("self_key_id", json::Value(*self));
  out.push_back("band", json::Value(band_name(headline)));
  // Written only when something is unknown, so a missing member means every entry in the roll-up
  // was decided.
  if (!unknown.empty()) out.push_back("unknown", json::Value(std::move(unknown)));
  out.push_back("genesis", std::move(genesis_part).value());
  out.push_back("trust_root", std::move(trust.section).value());
  out.push_back("key_statements", std::move(keys).value());
  out.push_back("quarantine", std::move(quarantine).value());
  out.push_back("consent_sla", std::move(consent).value());
  out.push_back("peer_quota", std::move(quota).value());
  json::Array clock_dependent;
  // Names members whose answer can change with `query.now` alone. The strings are not checked
  // against the sections, so renaming a member there means editing this list too.
  for (std::string_view name : {"trust_root.drill_band", "trust_root.standing",
                                "key_statements.standing", "quarantine.state",
                                "consent_sla.overdue"}) {
    clock_dependent.push_back(json::Value(name));
  }
  out.push_back("clock_dependent", json::Value(std::move(clock_dependent)));
  out.push_back("targeted", targeted_signals());
  return json::Value(std::move(out));
}

}  // namespace fenra::server::node::node_state
