/*
 * Moves attestations held in the node's local tier into the mesh, and widens the audience of rows
 * there, wherever a live consent grant covers them. promote_consented_backlog loads the usable
 * grants, merges their prefixes and pages through two listings, first the local tier and then the
 * widening candidates. Each row is put to covering_plan; a plan leads to enter_row or widen_row,
 * and no plan leads to record_unmatched_dimension. The crossings themselves are callbacks in
 * ConsentSweepSteps, and one ConsentSweepReport, passed by reference, gathers the counts. A
 * base::Error from one row's crossing is logged and the sweep goes on, while an error from loading
 * the grants ends it.
 */
#include "fenra/engine/consent_sweep.hpp"

#include <algorithm>
#include <set>

#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/namespaces/dimension_matcher.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/cohort_target.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::engine {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::engine";

// The result points into `object`, so it must not outlive it. A non-object, a missing key and a
// value that is not a string all give nullptr, which leaves callers one case to test.
const std::string* envelope_text(const base::json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const base::json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

const std::string* dimension_of(const records::Attestation& row) {
  return envelope_text(row.attestation_envelope, "dimension");
}

// The grant names this node as the key it is made for, at the top of its envelope or else
// inside its payload.
bool names_for_key(const records::Attestation& grant, std::string_view node_key_id) {
  const std::string* for_key = envelope_text(grant.attestation_envelope, "for_key_id");
  // The payload is read only when the top level has no text under the key. A top-level value
  // naming another key is final, even if the payload names this node.
  if (for_key == nullptr && grant.attestation_envelope.is_object()) {
    if (const base::json::Value* payload = grant.attestation_envelope.find("payload")) {
      for_key = envelope_text(*payload, "for_key_id");
    }
  }
  return for_key != nullptr && *for_key == node_key_id;
}

// This is a plain text prefix test with no regard for segment borders: the prefix "a:b" covers
// "a:b:v1" and also "a:bc". An empty list covers nothing, and an empty prefix covers every
// dimension.
bool starts_with_any(const std::vector<std::string>& prefixes, std::string_view dimension) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return dimension.starts_with(prefix); });
}

// Renders id and audience pairs for the disagreement warning, such as [("g1", "family"), ("g2",
// "federation")].
std::string plan_list(const std::vector<const ActiveEgressGrant*>& covering) {
  std::string out = "[";
  for (std::size_t i = 0; i < covering.size(); ++i) {
    if (i) out += ", ";
    out += "(\"" + covering[i]->attestation_id + "\", \"" + covering[i]->policy.audience + "\")";
  }
  return out + "]";
}

std::string examples_list(const std::vector<std::string>& examples) {
  std::string out = "[";
  for (std::size_t i = 0; i < examples.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + examples[i] + "\"";
  }
  return out + "]";
}

// Separates a refusal over unresolved membership from the other failures, so that widen_row can
// report the row as waiting for a roster instead of skipped.
bool is_roster_not_held(const records::FederationError& error) {
  const auto* refused = error.get<records::federation_error::WriteScopeRefused>();
  return refused != nullptr &&
         refused->refusal.kind == records::WriteScopeRefusal::Kind::MembershipUnresolved;
}

// The widening step of one covered row (a row in the mesh, or one that just entered it).
void widen_row(const records::Attestation& row, const CoveringPlan& plan,
               const ConsentSweepSteps& steps, ConsentSweepReport& report) {
  // The audiences "self" and "family" call for no widening, and an audience equal to the row's
  // present scope would change nothing. These rows leave no mark in the report.
  if (plan.audience == "self" || plan.audience == "family" || plan.audience == row.cohort_scope) {
    return;
  }
  const std::string& id = row.attestation_id;
  if (records::payload_names_cohort_target(row.attestation_envelope)) {
    base::log::debug(kLogTarget,
                     "promote_consented_backlog: the row names its cohort target (placed); not "
                     "widened",
                     {{"attestation_id", id}});
    return;
  }
  CrossingDescription description;
  try {
    // The scope comes from the grant's audience and target here, whereas enter_row uses the row's
    // own. A target that does not fit the audience fails before any crossing is tried.
    auto scope = records::parse_cohort_scope_with_target(plan.audience, plan.cohort_target);
    description = steps.describe(row, scope, plan.grant_attestation_id);
  } catch (const base::Error& error) {
    base::log::warn(kLogTarget,
                    "promote_consented_backlog: the grant's audience cannot place this row; "
                    "skipping",
                    {{"attestation_id", id}, {"error", std::string_view(error.what())}});
    ++report.skipped;
    return;
  }
  CrossingResult result;
  try {
    result = steps.widen_audience(id, description, plan.strip);
  } catch (const records::FederationError& error) {
    // FederationError has its own handler because it alone carries the refusal kind that tells a
    // missing roster from a real failure.
    if (is_roster_not_held(error)) {
      base::log::debug(kLogTarget,
                       "promote_consented_backlog: the grant's room is not held here yet; "
                       "awaiting roster",
                       {{"attestation_id", id}});
      ++report.awaiting_roster;
    } else {
      base::log::warn(kLogTarget, "promote_consented_backlog: widen_audience failed; skipping",
                      {{"attestation_id", id}, {"error", std::string_view(error.what())}});
      ++report.skipped;
    }
    return;
  } catch (const base::Error& error) {
    base::log::warn(kLogTarget, "promote_consented_backlog: widen_audience failed; skipping",
                    {{"attestation_id", id}, {"error", std::string_view(error.what())}});
    ++report.skipped;
    return;
  }
  // AlreadyInMesh and AlreadyWidened raise no counter, so repeating the sweep over settled rows
  // does not inflate the figures.
  if (result == CrossingResult::Crossed) ++report.widened;
  if (result == CrossingResult::AwaitingActor) ++report.awaiting_actor;
}

// The entry step of one covered local-tier row; goes on to the widening step once the row is
// in the mesh.
void enter_row(const records::Attestation& row, const CoveringPlan& plan,
               const ConsentSweepSteps& steps, ConsentSweepReport& report) {
  const std::string& id = row.attestation_id;
  CrossingDescription description;
  try {
    // A row enters the mesh at the scope it already has. The plan supplies only the grant id at
    // this point; its audience and strip list come into play in widen_row.
    auto target = records::cohort_target_of_payload(row.attestation_envelope);
    auto scope = records::parse_cohort_scope_with_target(row.cohort_scope, target);
    description = steps.describe(row, scope, plan.grant_attestation_id);
  } catch (const base::Error& error) {
    base::log::warn(kLogTarget, "promote_consented_backlog: row is not describable; skipping",
                    {{"attestation_id", id}, {"error", std::string_view(error.what())}});
    ++report.skipped;
    return;
  }
  CrossingResult result;
  try {
    result = steps.enter_mesh(id, description);
  } catch (const base::Error& error) {
    base::log::warn(kLogTarget, "promote_consented_backlog: enter_mesh failed; skipping",
                    {{"attestation_id", id}, {"error", std::string_view(error.what())}});
    ++report.skipped;
    return;
  }
  // A row still waiting for its actor is not in the mesh, so it must not reach the widening step.
  if (result == CrossingResult::AwaitingActor) {
    ++report.awaiting_actor;
    return;
  }
  // A row that was already in the mesh is not counted as promoted but still goes on to widening.
  // One row can therefore raise both `promoted` and `widened` in a single sweep.
  if (result == CrossingResult::Crossed) ++report.promoted;
  widen_row(row, plan, steps, report);
}

// Pages through one listing by attestation id; `visit` handles each row.
template <typename List, typename Visit>
void page_through(const List& list, const Visit& visit) {
  // Holds its own copy of the last id, because the page it came from is destroyed before the next
  // call to `list` reads it.
  std::optional<std::string> after;
  for (;;) {
    std::vector<records::Attestation> page =
        after ? list(std::optional<std::string_view>(*after), kSweepPageSize)
              : list(std::optional<std::string_view>(), kSweepPageSize);
    // Only an empty page ends the loop, so a short page costs one more call. The listing must be
    // ordered by id and start strictly after the given one, or the loop would repeat rows or never
    // end. Since the cursor is an id and not an offset, rows that leave the listing during a visit
    // do not shift the next page.
    if (page.empty()) return;
    for (const records::Attestation& row : page) visit(row);
    after = page.back().attestation_id;
  }
}

}  // namespace

// Joins the grants this node made with those made for it, then keeps the ones that authorize
// sending attestations out now. Only a failure to derive the node's key id is rethrown as a
// backend error; errors from the directory pass through unchanged.
std::vector<ActiveEgressGrant> load_active_egress_grants(const EngineServices& services,
                                                         const ConsentSweepSteps& steps,
                                                         ConsentSweepReport& report) {
  std::string node_key_id;
  try {
    node_key_id = federation_key_id_of(services);
  } catch (const base::Error& error) {
    throw records::FederationError::backend(
        std::string("load_active_egress_grants derive key_id: ") + error.what());
  }
  const federation::FederationDirectory& directory = *services.directory;

  std::vector<records::Attestation> rows = directory.list_live_consent_grants_by(node_key_id);
  // The same grant can appear in both listings, so ids already taken are remembered to keep it
  // from being added twice.
  std::set<std::string, std::less<>> taken;
  for (const auto& row : rows) taken.insert(row.attestation_id);

  std::optional<std::vector<std::string>> principals;  // read once, only when needed
  for (records::Attestation& row : directory.list_live_consent_grants_for(node_key_id)) {
    if (taken.contains(row.attestation_id)) continue;
    bool keep = row.attesting_key_id == node_key_id;
    // Naming this node is not enough for a grant written under another key: its author must also
    // be among the node's steward bindings. The cheap envelope test runs first, so the bindings
    // are looked up only if some grant passes it.
    if (!keep && names_for_key(row, node_key_id)) {
      if (!principals) principals = steps.steward_bindings_of(node_key_id);
      keep = std::find(principals->begin(), principals->end(), row.attesting_key_id) !=
             principals->end();
    }
    if (!keep) continue;
    // The id must be recorded before the row is moved from on the next line.
    taken.insert(row.attestation_id);
    rows.push_back(std::move(row));
  }
  // Newest first, with ties left in listing order. This does not settle which grant wins for a
  // row, since covering_plan sorts again by id.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.asserted_at > b.asserted_at; });

  // The clock is read once, so all grants are judged against the same instant.
  const base::Instant now = services.clock();
  std::vector<ActiveEgressGrant> grants;
  for (records::Attestation& row : rows) {
    auto parsed = records::parse_consent_transfer_policy(row.attestation_envelope);
    if (auto* refusal = std::get_if<records::ConsentPolicyRefusal>(&parsed)) {
      base::log::warn(kLogTarget,
                      "consent sweep: live grant failed the closed #510 grammar; treating it as "
                      "covering nothing (fail-closed)",
                      {{"attestation_id", row.attestation_id}, {"reason", refusal->reason}});
      continue;
    }
    auto& policy = std::get<records::ConsentTransferPolicy>(parsed);
    // Ingress grants drop out before the principle is checked, so they never add to
    // `declined_grants`. That counter holds egress grants refused for their principle, not those
    // dropped for grammar, kind or expiry.
    if (policy.direction == records::ConsentDirection::Ingress) continue;
    if (policy.principle != records::ConsentPrinciple::Share &&
        policy.principle != records::ConsentPrinciple::Publish) {
      base::log::info(kLogTarget,
                      "consent sweep: live egress grant declined — its principle does not "
                      "authorize propagation (only `share` / `publish` do)",
                      {{"attestation_id", row.attestation_id},
                       {"principle", records::consent_principle_word(policy.principle)}});
      ++report.declined_grants;
      continue;
    }
    // The kind must be listed exactly as "Attestation"; an empty list covers no attestation.
    if (std::find(policy.kinds.begin(), policy.kinds.end(), "Attestation") == policy.kinds.end()) {
      continue;
    }
    // The policy and the row each carry an end time, and the earlier one rules. The end itself is
    // already outside: a grant valid until 12:00:00 is dropped when the clock reads 12:00:00.
    if (policy.valid_until && *policy.valid_until <= now) continue;
    if (row.expires_at && *row.expires_at <= now) continue;
    std::optional<std::string> target;
    try {
      target = records::cohort_target_of_payload(row.attestation_envelope);
    } catch (const base::Error&) {
      // An unreadable target is no target: the grant still covers, it just places nothing.
    }
    grants.push_back({std::move(row.attestation_id), std::move(policy), std::move(target)});
  }
  return grants;
}

// Gives the sorted union without duplicates: {"a:", "b:"} and {"b:", "c:"} become "a:", "b:",
// "c:". It lets covering_plan turn away most unrelated rows before looking at single grants.
std::vector<std::string> prefix_set_of(const std::vector<ActiveEgressGrant>& grants) {
  std::set<std::string> prefixes;
  for (const auto& grant : grants) {
    prefixes.insert(grant.policy.attestation_prefixes.begin(),
                    grant.policy.attestation_prefixes.end());
  }
  return {prefixes.begin(), prefixes.end()};
}

// Decides whether and how a row may travel. `prefixes` must be prefix_set_of the same `grants`,
// since a row that misses the set is turned away without a look at the grants themselves. The
// grammar callback runs last, only for rows that a prefix covers.
std::optional<CoveringPlan> covering_plan(const std::vector<ActiveEgressGrant>& grants,
                                          const std::vector<std::string>& prefixes,
                                          const records::Attestation& row,
                                          const ConsentSweepSteps& steps) {
  const std::string* dimension = dimension_of(row);
  if (dimension == nullptr || !starts_with_any(prefixes, *dimension) ||
      !steps.dimension_conforms(*dimension)) {
    return std::nullopt;
  }
  std::vector<const ActiveEgressGrant*> covering;
  for (const auto& grant : grants) {
    if (starts_with_any(grant.policy.attestation_prefixes, *dimension)) covering.push_back(&grant);
  }
  // Guards the front() call below in case `prefixes` holds more than the grants do.
  if (covering.empty()) return std::nullopt;
  // Ordering by id makes the choice independent of load order: with "g2" asserted later than "g1",
  // "g1" is still chosen. The comparison is textual, so "g10" comes before "g9".
  std::stable_sort(covering.begin(), covering.end(), [](const auto* a, const auto* b) {
    return a->attestation_id < b->attestation_id;
  });
  const ActiveEgressGrant& chosen = *covering.front();
  bool disagree = std::any_of(covering.begin(), covering.end(), [&](const auto* grant) {
    return grant->policy.audience != chosen.policy.audience;
  });
  if (disagree) {
    base::log::warn(
        kLogTarget,
        "consent sweep: covering grants disagree on audience; picking the first by "
        "attestation_id (P1 determinism rule — FENRAPersist#510 issue refines this)",
        {{"attestation_id", row.attestation_id}, {"covering_grants", plan_list(covering)}});
  }
  // Stripping is the union over all covering grants, not just the chosen one. If "g1" strips "x"
  // and "g2" strips "y", both are removed, so a further grant can only add to what is withheld.
  std::set<std::string> strip;
  for (const auto* grant : covering) {
    for (const auto& restriction : grant->policy.restrictions) {
      if (const auto* field = std::get_if<records::StripField>(&restriction)) {
        strip.insert(field->path);
      }
    }
  }
  // Audience, grant id and target are taken from the same grant, so the target belongs to the
  // audience it is parsed with.
  return CoveringPlan{chosen.policy.audience,
                      chosen.attestation_id,
                      {strip.begin(), strip.end()},
                      chosen.cohort_target};
}

// Meant for rows that covering_plan turned away. It repeats the first tests to tell a row that no
// prefix covers, which is ignored, from one held back by its dimension's grammar alone.
void record_unmatched_dimension(const std::vector<std::string>& prefixes,
                                const records::Attestation& row, const ConsentSweepSteps& steps,
                                ConsentSweepReport& report) {
  const std::string* dimension = dimension_of(row);
  if (dimension == nullptr || !starts_with_any(prefixes, *dimension) ||
      steps.dimension_conforms(*dimension)) {
    return;
  }
  base::log::debug(kLogTarget,
                   "consent sweep: a grant's prefix covers this row but the VR 3.1.7 R3 grammar "
                   "refuses its dimension; not promoted (FENRAPersist#924)",
                   {{"attestation_id", row.attestation_id}, {"dimension", *dimension}});
  ++report.skipped_unmatched_dimension;
  auto& examples = report.unmatched_dimension_examples;
  // The counter takes every such row while the examples keep distinct dimensions up to the cap.
  // Three rows on one dimension and one on another give a count of 4 and at most two examples.
  if (examples.size() < kMaxUnmatchedExamples &&
      std::find(examples.begin(), examples.end(), *dimension) == examples.end()) {
    examples.push_back(*dimension);
  }
}

// Only the absence of a refusal matters; the canonical form is discarded and the row keeps its
// dimension as stored.
bool dimension_conforms_to_registry(std::string_view dimension) {
  return !federation::namespaces::canonicalize_dimension(dimension).refusal;
}

ConsentSweepReport promote_consented_backlog(const EngineServices& services,
                                             const ConsentSweepSteps& steps) {
  ConsentSweepReport report;
  const std::vector<ActiveEgressGrant> grants = load_active_egress_grants(services, steps, report);
  const std::vector<std::string> prefixes = prefix_set_of(grants);
  // Without grants or prefixes no row can be covered, so neither listing is read. The report may
  // still carry declined grants.
  if (grants.empty() || prefixes.empty()) return report;
  const federation::FederationDirectory& directory = *services.directory;

  // Both passes use the grants loaded above, so a grant that arrives during the sweep takes effect
  // in the next one.
  page_through(
      [&](std::optional<std::string_view> after, std::uint32_t limit) {
        return directory.list_local_tier_attestations(after, limit);
      },
      [&](const records::Attestation& row) {
        if (auto plan = covering_plan(grants, prefixes, row, steps)) {
          enter_row(row, *plan, steps, report);
        } else {
          record_unmatched_dimension(prefixes, row, steps, report);
        }
      });
  page_through(
      [&](std::optional<std::string_view> after, std::uint32_t limit) {
        return directory.list_widening_candidates(after, limit);
      },
      [&](const records::Attestation& row) {
        if (auto plan = covering_plan(grants, prefixes, row, steps)) {
          widen_row(row, *plan, steps, report);
        } else {
          record_unmatched_dimension(prefixes, row, steps, report);
        }
      });

  // One warning sums up the whole sweep, because the single rows are logged only at debug level.
  if (report.skipped_unmatched_dimension != 0) {
    base::log::warn(kLogTarget,
                    "consent sweep: rows a live grant's prefix covers were NOT promoted or widened "
                    "because their dimension fails the VR 3.1.7 R3 grammar (typically stored "
                    "before v50.0.0 on a pre-rc5 shape; FENRAPersist#924). Re-emit them on the "
                    "conformant dimension.",
                    {{"count", report.skipped_unmatched_dimension},
                     {"examples", examples_list(report.unmatched_dimension_examples)}});
  }
  return report;
}

}  // namespace fenra::engine
