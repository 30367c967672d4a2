/*
 * Judges one attestation row against the rows, keys and consents the directory holds. A check
 * refuses by throwing and passes by returning, and many first look at the row's type or dimension
 * and return at once when it is not theirs, so a caller can run them in sequence on any row. Some
 * checks hold their rule here, such as those for config, duty, licensure and carrier rows; others
 * hand the row to the module that owns the rule. check_attestation_rules runs a set of them in one
 * call, without verifying signatures.
 */
#include "fenra/federation/admission/attestation_rules.hpp"

#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "admission/awaited_rule.hpp"
#include "fenra/base/text.hpp"
#include "admission/duty_holders.hpp"
#include "admission/principal.hpp"
#include "admission/steward_binding.hpp"
#include "crossing/crossing_fields.hpp"
#include "fenra/federation/accord/evidence_admission.hpp"
#include "fenra/federation/admission/admission_predicates.hpp"
#include "fenra/federation/admission/dimension_rules.hpp"
#include "fenra/federation/admission/no_moderator_gate.hpp"
#include "fenra/federation/admission/owner_binding_rules.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/admission/withdraws_rule.hpp"
#include "fenra/federation/admission/row_projection.hpp"
#include "fenra/federation/admission/row_type_report.hpp"
#include "fenra/federation/admission/user_target_binding.hpp"
#include "fenra/federation/audience/holding.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/blob/custody_report.hpp"
#include "fenra/federation/consent/scope_tokens.hpp"
#include "fenra/federation/genesis/guards.hpp"
#include "fenra/federation/lineage/acceptance_edge.hpp"
#include "fenra/federation/namespaces/registry_rules.hpp"
#include "fenra/federation/rules/attestation_binding.hpp"
#include "fenra/federation/rules/local_attestation_envelope.hpp"
#include "fenra/federation/rules/media_source.hpp"
#include "fenra/federation/rules/rendition_placement.hpp"
#include "fenra/federation/standing/key_standing.hpp"
#include "fenra/federation/trust_root/root_charter.hpp"
#include "fenra/federation/trust_root/trust_charter.hpp"
#include "fenra/federation/trust_root/trust_labels.hpp"
#include "fenra/federation/write_scope/write_scope.hpp"
#include "fenra/records/cohort_target.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::federation::admission {
namespace {

using base::json::Value;
using records::Attestation;
using records::FederationError;
namespace fe = records::federation_error;

// The returned view points into the envelope, so a row fetched from the directory has to stay
// alive while the view is in use, as `target` does in check_duty_attachment.
std::optional<std::string_view> string_member(const Value& envelope, std::string_view name) {
  if (!envelope.is_object()) return std::nullopt;
  const Value* value = envelope.find(name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

std::optional<std::string_view> dimension_of(const Attestation& row) {
  return string_member(row.attestation_envelope, "dimension");
}

// False for a row without a dimension. A true answer therefore also proves that the envelope is an
// object and that dimension_of(row) holds a value, which callers rely on when they dereference it.
bool dimension_starts(const Attestation& row, std::string_view prefix) {
  const std::optional<std::string_view> dimension = dimension_of(row);
  return dimension && dimension->starts_with(prefix);
}

// An empty reference counts as none, so the callers' branch for a missing target covers both
// cases.
std::optional<std::string_view> nonempty_reference(const Attestation& row) {
  std::optional<std::string_view> reference =
      string_member(row.attestation_envelope, "references_attestation_id");
  if (reference && reference->empty()) return std::nullopt;
  return reference;
}

std::string row_name(const Attestation& row) {
  std::string name = row.attestation_type + " row " + row.attestation_id;
  if (const std::optional<std::string_view> dimension = dimension_of(row))
    name += " on " + std::string(*dimension);
  return name;
}

// Capacity emission name: the dimension, else the type, each at least "capacity:" plus one.
std::optional<std::string> capacity_emission(const Attestation& row) {
  // The dimension is preferred, and the type is looked at only when the dimension is no capacity
  // name. The prefix itself is nine characters long, so the length test is met by any text that
  // starts with it.
  if (const std::optional<std::string_view> dimension = dimension_of(row);
      dimension && dimension->size() >= 9 && dimension->starts_with("capacity:"))
    return std::string(*dimension);
  if (row.attestation_type.size() >= 9 && row.attestation_type.starts_with("capacity:"))
    return row.attestation_type;
  return std::nullopt;
}

// Passes a duty only if three things hold, tested in this order: the permission is held here, the
// same key issued both, and the duty reaches no further than the permission. The issuer test must
// follow the null test, since it reads the fetched row.
void check_permission(const FederationDirectory& directory, const Attestation& duty,
                      std::string_view dimension, std::string_view permission_id) {
  const std::optional<Attestation> permission = directory.get_attestation(permission_id);
  if (!permission) {
    throw FederationError::invalid_argument(
        std::string(dimension) + " names permission " + std::string(permission_id) +
        ", which this node does not hold. A duty is refused rather than admitted-pending: "
        "admitting it would let a peer establish an obligation against a permission it invented.");
  }
  if (permission->attesting_key_id != duty.attesting_key_id) {
    throw FederationError::invalid_argument(
        std::string(dimension) + " is attested by " + duty.attesting_key_id +
        " but the permission it names (" + std::string(permission_id) + ") was issued by " +
        permission->attesting_key_id +
        ". You cannot attach an obligation to someone else's grant (VR 3.1.1) \u2014 the licensor "
        "for a licence, the consenting subject for a consent grant, the asset-holder for a "
        "key_grant.");
  }
  // Reach: a duty visible where its permission is not would leak the permission's existence.
  const bool retraction = duty.attestation_type == "recants" ||
                          duty.attestation_type == "withdraws" ||
                          duty.attestation_type == "supersedes";
  const std::string permission_dimension(dimension_of(*permission).value_or(""));
  // The duty is projected with its own retraction flag, while the permission is projected as a
  // plain row.
  const Projection duty_reach = row_projection(dimension, duty.cohort_scope, retraction);
  const Projection permission_reach =
      row_projection(permission_dimension, permission->cohort_scope, false);
  // A scope word that does not parse leaves its rank empty, and the test below then refuses the
  // duty instead of guessing an order.
  const std::optional<int> duty_rank = cohort_scope_rank(duty.cohort_scope);
  const std::optional<int> permission_rank = cohort_scope_rank(permission->cohort_scope);
  const bool within =
      duty_reach == Projection::SelfOwn ||
      (duty_reach == Projection::Cohort &&
       (permission_reach == Projection::Cohort || permission_reach == Projection::Global));
  // Rank and projection must both fit. Two rows that each project Cohort still fail when the duty
  // ranks 2 and the permission 1. A SelfOwn duty fits any projection of the permission, and a
  // Cohort duty needs a permission that projects Cohort or Global.
  if (duty_rank && permission_rank && *duty_rank <= *permission_rank && within) return;
  throw FederationError::invalid_argument(
      std::string(dimension) + " @ " + duty.cohort_scope + " would project " +
      std::string(projection_text(duty_reach)) + " while the permission it names (" +
      permission_dimension + " @ " + permission->cohort_scope + ") projects " +
      std::string(projection_text(permission_reach)) +
      ". A duty projects exactly as far as its permission and NEVER wider (VR 3.1.1): a duty "
      "visible where its permission is not leaks the permission's existence. Note that two "
      "`Cohort` projections at different cohort_scope are NOT equal reach \u2014 the audience is "
      "the row's own roster.");
}

}  // namespace

// The rank is the enumerator's numeric value, so the order in which CohortScope declares its
// scopes decides which duties check_permission lets through. An unknown word gives nullopt, not a
// lowest rank.
std::optional<int> cohort_scope_rank(std::string_view word) {
  const std::optional<write_scope::CohortScope> scope = write_scope::parse_cohort_scope(word);
  if (!scope) return std::nullopt;
  return static_cast<int>(*scope);
}

// Accepts two attesters for a config row: the subject itself and its current owner. A row about n
// signed by n passes, and one signed by p passes if owner_of gives p. Any other signer is refused,
// and so is p when n has no live owner binding.
void check_config_self_report(const FederationDirectory& directory, const Attestation& row) {
  if (!row.attestation_envelope.is_object() || !dimension_starts(row, "config:")) return;
  const std::string dimension(*dimension_of(row));
  // The registry's rule, first: a sensitive leaf is published only at cohort scope self.
  namespaces::check_sensitive_config_leaf(row);
  // The subject's own report needs no owner lookup, so it passes even on a node that holds no
  // binding for that key.
  if (row.attesting_key_id == row.attested_key_id) return;
  const std::optional<std::string> owner = owner_of(directory, row.attested_key_id);
  if (owner && *owner == row.attesting_key_id) return;
  throw FederationError::invalid_argument(
      dimension + " is a SELF-REPORT (VR 3.4.5): attesting_key_id " + row.attesting_key_id +
      " is neither the attested subject " + row.attested_key_id + " nor its live owner_of (" +
      (owner ? *owner : std::string("the node has no live owner-binding")) +
      ") \u2014 a third-party assertion of what a node is running is a rumour, and a peer that "
      "can mint one can make a healthy node look like it is shedding");
}

// Every duty needs a permission behind it. A first duty names the permission directly; a
// replacement names the duty it replaces, and the permission is then taken from that duty. Both
// ways end in check_permission with the new row, so a replacement cannot change issuer or widen
// its reach.
void check_duty_attachment(const FederationDirectory& directory, const Attestation& row) {
  if (!dimension_starts(row, "duty:")) return;
  const std::string dimension(*dimension_of(row));
  // Taking a duty back creates no obligation, so these two types pass without a permission. The
  // test has to come before the reference test below, which would otherwise refuse such a row when
  // it names nothing.
  if (row.attestation_type == "recants" || row.attestation_type == "withdraws") return;
  const std::optional<std::string_view> reference = nonempty_reference(row);
  if (row.attestation_type == "supersedes") {
    if (!reference) {
      throw FederationError::invalid_argument(
          dimension +
          " is a duty-bodied `supersedes` naming no target. A replacement must say what it "
          "replaces \u2014 otherwise it carries a new duty body past the permission, issuer and "
          "reach checks entirely.");
    }
    // If duty d2 supersedes d1 and d1 names permission p, d2 is checked against p. A target that
    // is not held, or that is no duty, is not judged here; check_supersedes_delegation refuses a
    // `supersedes` whose target this node lacks, apart from genesis rows.
    const std::optional<Attestation> target = directory.get_attestation(*reference);
    if (!target || !dimension_starts(*target, "duty:")) return;
    const std::optional<std::string_view> permission = nonempty_reference(*target);
    if (!permission) return;
    check_permission(directory, row, dimension, *permission);
    return;
  }
  if (!reference) {
    throw FederationError::invalid_argument(
        dimension +
        " is a DUTY (VR 3.1.1) and MUST name the permission it attaches to via "
        "references_attestation_id. An obligation attached to nothing is not a weaker claim, it "
        "is an unfalsifiable one.");
  }
  check_permission(directory, row, dimension, *reference);
}

// Keeps one live config row for each combination of subject, attester, scope and dimension. A
// `supersedes` has to point at the row with the same four values, while a plain row is admitted
// only if no such live row exists.
void check_config_renewal(const FederationDirectory& directory, const Attestation& row) {
  if (!dimension_starts(row, "config:")) return;
  const std::string dimension(*dimension_of(row));
  if (row.attestation_type == "recants" || row.attestation_type == "withdraws") return;
  if (row.attestation_type == "supersedes") {
    const std::optional<std::string_view> reference = nonempty_reference(row);
    std::optional<Attestation> target;
    if (reference) target = directory.get_attestation(*reference);
    // A missing reference, an empty one and one to a row not held here all leave `target` empty
    // and get the same refusal.
    if (!target) {
      throw FederationError::invalid_argument(
          dimension +
          " is a `supersedes` naming no resolvable target. A renewal must replace the row it "
          "claims to (VR 3.4.5.1) \u2014 a supersedes pointing nowhere leaves the original live "
          "and adds a second body beside it.");
    }
    const std::optional<std::string_view> target_dimension = dimension_of(*target);
    // All four values must agree. A renewal at scope "family" of a row held at scope "self" is
    // refused even with the same keys and dimension, because the held row would stay live beside
    // it.
    if (target_dimension == dimension && target->attested_key_id == row.attested_key_id &&
        target->attesting_key_id == row.attesting_key_id &&
        target->cohort_scope == row.cohort_scope)
      return;
    throw FederationError::invalid_argument(
        dimension + " is a `supersedes` whose target " + target->attestation_id +
        " is a different (subject, attester, scope, leaf) \u2014 target is " +
        target->attested_key_id + "/" + target->attesting_key_id + " @ " + target->cohort_scope +
        " on " + (target_dimension ? std::string(*target_dimension) : std::string("<none>")) +
        ". A renewal replaces its OWN live row; pointing at someone else's leaves the original "
        "live and adds a second body beside it.");
  }
  // The listing is by subject, so it also brings rows by other attesters and on other dimensions.
  // The loop narrows it down to true rivals.
  const std::vector<Attestation> rows = directory.list_attestations_for(row.attested_key_id);
  const std::set<std::string> withdrawn = withdrawn_attestation_ids(rows);
  for (const Attestation& existing : rows) {
    // A row is no rival to itself, so offering the same id again passes. Withdrawn rows are
    // skipped too, which lets a node publish afresh after a `withdraws` without naming the old
    // row.
    if (existing.attestation_id == row.attestation_id ||
        withdrawn.contains(existing.attestation_id))
      continue;
    // A difference in any one of these makes the two rows independent, so one node may hold live
    // rows for the same dimension at different scopes.
    if (existing.attesting_key_id != row.attesting_key_id ||
        existing.cohort_scope != row.cohort_scope || dimension_of(existing) != dimension)
      continue;
    throw FederationError::invalid_argument(
        dimension + " from " + row.attesting_key_id + " at cohort_scope " + row.cohort_scope +
        " already has a live row (" + existing.attestation_id + ", itself at cohort_scope " +
        existing.cohort_scope +
        "). A renewal MUST carry a `supersedes` naming the row it replaces (VR 3.4.5.1): two live "
        "rows for one (subject, scope, leaf) make a composer that weights by live count read one "
        "node as two, so a node that renews correctly would halve its own signal against one "
        "that does not.");
  }
}

// Limits what may be delegated to a key whose identity types include "node": each scope must start
// with "infra:". A delegate whose key is not held here is not judged by this rule, as its identity
// type is unknown.
void check_infra_node_delegation(const FederationDirectory& directory, const Attestation& row) {
  if (row.attestation_type != "delegates_to") return;
  const std::optional<records::KeyRecord> delegate =
      directory.lookup_public_key(row.attested_key_id);
  if (!delegate || !records::identity_type_set_has(delegate->identity_type, "node")) return;
  const std::set<std::string> scopes = envelope_scope_set(row.attestation_envelope);
  std::vector<std::string> offending;  // ascending: the set's order
  for (const std::string& scope : scopes) {
    if (!scope.starts_with("infra:")) offending.push_back(scope);
  }
  // A delegation naming no scope at all carries no infra: scope either: it is refused too.
  if (offending.empty() && !scopes.empty()) return;
  // Scopes {"infra:relay", "license"} are refused with ["license"] as the offending list. A
  // delegation naming no scope is refused with an empty list, so readers of this error must not
  // expect an entry.
  throw FederationError(fe::NodeAgencyForbidden{row.attested_key_id, std::move(offending)});
}

// The attester's record may be nullopt, as it is when check_attestation_rules calls this.
void check_namespace_and_capacity(const FederationDirectory& directory, const Attestation& row,
                                  const std::optional<records::KeyRecord>& attester) {
  check_attestation_dimension_rules(directory, row, attester);
  // The private-use range is closed to federation-tier rows too, whatever audience they name.
  if (const std::optional<std::string_view> dimension = dimension_of(row))
    check_private_use_namespace(*dimension, row.tier);
}

void check_peer_de_admission(const FederationDirectory& directory, const Attestation& row,
                             std::string_view self_key_id, const base::Instant& now) {
  constexpr std::string_view kDeAdmission = "revocation:peer_admission:v1";
  // The key judged is the row's attester, which need not be the party that delivered the row.
  const std::string& peer = row.attesting_key_id;
  if (peer == self_key_id) return;  // a node never de-admits itself
  // A de-admission is this node's own judgement, and so is its lifting: both are among the
  // rows it authored, whatever key its `withdraws` names.
  const std::vector<Attestation> own = directory.list_attestations_by(self_key_id);
  const std::set<std::string> withdrawn = withdrawn_attestation_ids(own);
  for (const Attestation& revocation : own) {
    // A de-admission counts only as a `scores` row by this node about the peer, on exactly this
    // dimension and not withdrawn. One standing row is enough to refuse, however many others have
    // been lifted.
    if (revocation.attestation_type != "scores" || revocation.attested_key_id != peer ||
        dimension_of(revocation) != kDeAdmission ||
        withdrawn.contains(revocation.attestation_id))
      continue;
    // An expiry equal to `now` has already lapsed: with expires_at 100, a write at 99 is refused
    // and one at 100 is not. A row without an expiry stands until it is withdrawn.
    if (revocation.expires_at && !(now < *revocation.expires_at)) continue;  // lapsed
    throw FederationError::invalid_argument(
        "peer " + peer + " is de-admitted from this node's corpus (" + std::string(kDeAdmission) +
        ") \u2014 inbound writes refused (FenraPersist#543 / AV-77). Lift with a `withdraws` "
        "against the de-admission row.");
  }
}

void check_membership_claim_tier(std::string_view tier, std::string_view cohort_scope) {
  check_targeted_placement_tier(tier, cohort_scope);
}

void check_moderation_authority(const FederationDirectory& directory, const Attestation& row) {
  check_delegated_duty_scores_admission(directory, row);
}

// Judges only consent rows that name a for_key_id. When it names another key, the author has to be
// a user; when it names the author itself, the payload must not carry "cohorts".
void check_consent_row_author(const FederationDirectory& directory, const Attestation& row) {
  const std::optional<std::string_view> dimension = dimension_of(row);
  if (!dimension ||
      (*dimension != "consent:replication:v1" && !dimension->starts_with("consent:state:")))
    return;
  const Value& envelope = row.attestation_envelope;
  // The member at the top of the envelope wins, and the payload is consulted only if that one is
  // absent or no string. The find below is made on an object, because a dimension was already read
  // from this envelope.
  std::optional<std::string_view> for_key_id = string_member(envelope, "for_key_id");
  const Value* payload = envelope.find("payload");
  const bool payload_object = payload != nullptr && payload->is_object();
  if (!for_key_id && payload_object) for_key_id = string_member(*payload, "for_key_id");
  if (!for_key_id) return;
  if (*for_key_id != row.attesting_key_id) {
    const std::optional<records::KeyRecord> author =
        directory.lookup_public_key(row.attesting_key_id);
    // An author without a key record passes this rule, since there is no identity type to judge.
    // In admit_attestation that case does not arise, because an unknown attester was refused
    // earlier.
    if (!author || records::identity_type_set_has(author->identity_type, "user")) return;
    throw FederationError::invalid_argument(
        "consent row by " + row.attesting_key_id + " names for_key_id " + std::string(*for_key_id) +
        ": a machine author may name only itself \u2014 consent is by humans, and infrastructure "
        "cannot consent on another machine's behalf (FenraPersist#857, "
        "RUZ/CONSENT_BY_HUMANS.md \u00a74)");
  }
  // Reached only when the author names itself. The presence of the member is what counts, so an
  // empty list is refused as well.
  if (payload_object && payload->find("cohorts") != nullptr) {
    throw FederationError::invalid_argument(
        "consent_cohorts_not_owner_grant: a consent:replication grant by " +
        std::string(*for_key_id) +
        " for itself carries \"cohorts\" \u2014 the per-node allow list rides only the owner's "
        "grant for one of their own nodes, never a node-to-peer grant (VR 3.3.7, "
        "FenraPersist#963)");
  }
}

void check_cohort_consent_grant(const FederationDirectory& directory, const Attestation& row) {
  check_consent_row_author(directory, row);
}

// A replication grant is judged by the closed consent grammar (the gate's own envelope step)
// and by its authorship above; the grant of stewardship over a human key by the user-target rule.
void check_consent_grant_admission(const FederationDirectory& directory, const Attestation& row,
                                   const base::Instant& now) {
  check_user_target_steward_binding(directory, row, now);
}

namespace {

// A renewal stands only while its author's key does: a row claiming an instant that a
// revocation held against the author covers is refused. A directory that cannot answer through
// a proxy holds none; any other failure of the lookup refuses the row with its error.
void check_renewal_author_standing(const FederationDirectory& directory, const Attestation& row,
                                   const base::Instant& now) {
  // Stays empty when the directory reports the lookup as unsupported, and the standing is then
  // computed as for an author with no revocations.
  std::vector<records::Revocation> held;
  try {
    held = directory.revocations_for(row.attesting_key_id);
  } catch (const FederationError& e) {
    if (e.kind() != FederationError::Kind::Unsupported) throw;
  }
  const standing::StandingVerdict verdict = standing::attestation_key_standing(row, held, now);
  // Zero is the one verdict that passes. Any other is refused, with the covering revocations
  // joined by commas, as in "r1,r2".
  if (verdict.standing == 0) return;
  std::string covered;
  for (const std::string& id : verdict.covered_by) covered += (covered.empty() ? "" : ",") + id;
  throw FederationError::invalid_argument(
      row_name(row) + " by " + row.attesting_key_id +
      " does not stand: a revocation of its author's key covers the instant it claims (" +
      std::string(standing::standing_word(verdict.standing)) + ", covered_by " + covered + ")");
}

}  // namespace

// Concerns `supersedes` and `delegates_to` rows that name a reference. Past the two exemptions,
// only a `supersedes` whose target is held and was written by the same attester can pass, and then
// only if the author's key still stands. A `delegates_to` that gets that far is refused.
void check_supersedes_delegation(const FederationDirectory& directory, const Attestation& row,
                                 const base::Instant& now) {
  if (row.attestation_type != "supersedes" && row.attestation_type != "delegates_to") return;
  const std::optional<std::string_view> reference = nonempty_reference(row);
  if (!reference) return;
  // The baked delegation rows of the built-in genesis name themselves and reach the store only
  // through this gate; the build is their authority (their signatures are still verified).
  if (genesis::is_genesis_attestation(row)) return;
  // A trust-root acceptance names its own edge, "trust-edge:{accepter}:{root}", never another
  // row: the acceptance-edge rule judges it. A reference of any other form stays refused.
  if (row.attestation_type == "delegates_to" &&
      dimension_of(row) == trust_root::kAcceptsLabel &&
      *reference == "trust-edge:" + row.attesting_key_id + ":" + row.attested_key_id)
    return;
  // Ownership of the target is tested before the author's standing, so revocations are looked up
  // only for a genuine renewal. An unheld target falls through to the refusal below, just like one
  // by another attester.
  if (row.attestation_type == "supersedes") {
    const std::optional<Attestation> target = directory.get_attestation(*reference);
    if (target && target->attesting_key_id == row.attesting_key_id) {
      check_renewal_author_standing(directory, row, now);
      return;
    }
  }
  throw awaited_rule("supersedes delegation reference", row_name(row));
}

// Runs after admit_withdraws_rule has filled row.withdraws_admission_rule. If that were still
// empty, a withdrawal that already passed the reclaim ceremony would be put through it a second
// time.
void check_delegation_withdraws(const FederationDirectory& directory, const Attestation& row) {
  if (row.attestation_type != "withdraws") return;
  const std::optional<std::string_view> reference = nonempty_reference(row);
  if (!reference) return;
  const std::optional<Attestation> target = directory.get_attestation(*reference);
  // Without the target there is nothing to show that an owner binding is being withdrawn, so the
  // row is left to the other rules.
  if (!target || target->attestation_type != "delegates_to") return;
  // Any other delegation stands or falls by the withdrawal rule alone; an owner binding is
  // retracted by anyone but its owner only through the reclaim ceremony, already passed when
  // the rule came out as 5.
  if (row.withdraws_admission_rule == std::uint8_t{5} ||
      !is_owner_binding_envelope(target->attestation_envelope))
    return;
  (void)admit_ownership_reclaim(directory, row, *target);
}

// The rule applied is the root charter's, which gets the row's type, both keys and the envelope,
// but not its id or tier.
void check_recovery_declaration(const FederationDirectory& directory, const Attestation& row) {
  trust_root::check_root_charter(directory, row.attestation_type, row.attesting_key_id,
                                 row.attested_key_id, row.attestation_envelope);
}

void check_acceptance_edge(const FederationDirectory& directory, const Attestation& row,
                           const base::Instant& now, bool authored_here) {
  lineage::check_acceptance_edge(
      directory,
      {std::string_view(row.attestation_id), row.attesting_key_id, row.attestation_type,
       row.attested_key_id, row.attestation_envelope},
      now, authored_here);
}

void check_charter_admission(const FederationDirectory& directory, const Attestation& row) {
  trust_root::admit_trust_charter(directory, row);
}

// A capacity rating of another key needs that key's consent before it may stand at the federation
// tier.
void check_capacity_consent(const FederationDirectory& directory, const Attestation& row) {
  const std::optional<std::string> emission = capacity_emission(row);
  // Local rows and self-ratings are exempt. With attester a and subject b the consent is looked
  // up; with a rating a, or with tier "local", it is not.
  if (!emission || row.tier != "federation" || row.attesting_key_id == row.attested_key_id) return;
  // The stance is read as of this moment, not as of the row's asserted_at, so a grant revoked in
  // between no longer helps.
  const records::ConsentStance stance =
      directory.resolve_scoped_consent(row.attesting_key_id, row.attested_key_id,
                                       "analyze:capacity", std::nullopt, base::Instant::now());
  // Anything short of a grant is refused, and the stance found travels in the error so the sender
  // can tell the cases apart.
  if (stance == records::ConsentStance::Granted) return;
  throw FederationError(fe::ConsentGateRefused{
      records::ConsentGateRefused{records::ConsentDimensionFamily::Capacity, *emission,
                                  row.attested_key_id, row.attesting_key_id, stance}});
}

// At family, community or affiliations scope an attester may speak only about keys that resolve to
// its own principal. If k1 and k2 both resolve to p, a row by k1 about k2 passes; a subject k3
// that resolves to q is refused. Rows at other scopes are not judged.
void check_targeted_cohort_placement(const FederationDirectory& directory, const Attestation& row) {
  if (row.cohort_scope != "family" && row.cohort_scope != "community" &&
      row.cohort_scope != "affiliations")
    return;
  const std::string principal = resolve_principal(directory, row.attesting_key_id);
  auto refuse = [&](records::StandingBasis basis, const std::string& key) {
    throw FederationError(
        fe::CohortStandingRefused{row.cohort_scope, row.attesting_key_id, key, basis});
  };
  // Comparing the raw keys first saves a second lookup when the row is about its own attester.
  if (row.attested_key_id != row.attesting_key_id &&
      resolve_principal(directory, row.attested_key_id) != principal)
    refuse(records::StandingBasis::AttestedParty, row.attested_key_id);
  // A membership proposal with exactly one subject may name a key of another principal. It comes
  // after the attested-key test, so only the subject is exempt, and a proposal with two subjects
  // goes through the loop.
  if (row.attestation_type == "scores" && dimension_of(row) == "membership:proposal:v1" &&
      row.subject_key_ids.size() == 1)
    return;
  for (const std::string& subject : row.subject_key_ids) {
    if (subject != row.attesting_key_id && resolve_principal(directory, subject) != principal)
      refuse(records::StandingBasis::NamedSubject, subject);
  }
}

void check_rendition_admission(const Attestation& row, const rules::HeldBlobScope& held) {
  rules::check_rendition_scope(row.attestation_envelope, row.cohort_scope, held);
}

namespace {

std::string quoted_key(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// The output starts as "[", so its size exceeds 1 only after a first key was written. That puts
// the comma between keys and not before the first, and an empty collection gives "[]".
template <typename Keys>
std::string quoted_keys(const Keys& keys) {
  std::string out = "[";
  for (const std::string& key : keys) {
    if (out.size() > 1) out += ", ";
    out += quoted_key(key);
  }
  return out + "]";
}

}  // namespace

void admit_community_trust_consent(const FederationDirectory& directory, const Attestation& row) {
  constexpr std::string_view kGrant = "consent:community_trust";
  const std::optional<std::string_view> dimension = dimension_of(row);
  // Matches the name itself or the name followed by ':', so "consent:community_trust:v1" is taken
  // and "consent:community_trusted" is not. Reading the character after the prefix stays in bounds
  // because the equal-length case was settled just before.
  if (row.attestation_type != "scores" || !dimension ||
      !(*dimension == kGrant ||
        (dimension->starts_with(kGrant) && (*dimension)[kGrant.size()] == ':'))) {
    return;
  }
  if (row.attesting_key_id != row.attested_key_id) {
    throw FederationError::invalid_argument(
        "consent:community_trust: a capture grant is the NODE's own row (VR 3.3.1) \u2014 "
        "attesting_key_id " +
        quoted_key(row.attesting_key_id) + " must be the attested node " +
        quoted_key(row.attested_key_id));
  }
  // The owner must be able to revoke: one bound over the node when the grant was made, named.
  const std::set<std::string> owners =
      owners_bound_at(directory, row.attested_key_id, row.asserted_at);
  // The owners are those bound at the grant's asserted_at, not at its arrival. The binding rows
  // must already be held when the grant comes in; a grant that arrives ahead of them is refused
  // here.
  if (owners.empty()) {
    throw FederationError::invalid_argument(
        "consent:community_trust: no owner binding over " + quoted_key(row.attested_key_id) +
        " is in force at the grant's instant " + base::utc_text(row.asserted_at) +
        " \u2014 the owner-binding rows must be held before the grant is admitted (VR 3.3.1: the "
        "listed owner must be able to revoke)");
  }
  // One owner among the subjects is enough when several were bound at that instant. An empty
  // subject list falls through to the refusal.
  for (const std::string& subject : row.subject_key_ids) {
    if (owners.contains(subject)) return;
  }
  throw FederationError::invalid_argument(
      "consent:community_trust: subject_key_ids " + quoted_keys(row.subject_key_ids) +
      " does not list the node's owner at the grant's instant (" + quoted_keys(owners) +
      ") \u2014 the owner MUST always be able to revoke (VR 3.3.1)");
}

// A custody report is a holder's self-report kept within the blob's own cohort: the device it
// is about signs it, and that device is party to the cohort it is placed at by the walk that
// decides holding. A holds_bytes claim is not a custody report: its form is judged by
// parse_holds_bytes_claim, and its signature like every federation row's. Reads only.
void check_custody_ack(const FederationDirectory& directory, const Attestation& row) {
  if (!row.attestation_envelope.is_object() || !dimension_starts(row, "custody:")) return;
  // Tested before the report is parsed, so a row about another device gets this refusal even if
  // its body is malformed as well.
  if (row.attesting_key_id != row.attested_key_id) {
    throw FederationError::invalid_argument(
        "custody_ack_not_self_report: custody:ack:v1 is a holder self-report (VR 3.1.3.3): "
        "attesting_key_id " + row.attesting_key_id + " must be the device the report is about (" +
        row.attested_key_id + ") \u2014 nobody reports custody for another device");
  }
  const blob::CustodyReading reading = blob::parse_custody_report(row);
  // Parsing returns its error as a value, so it has to be thrown here. A malformed report is
  // refused, while a row that is no custody report leaves on the next line without judgement.
  if (const auto* malformed = std::get_if<FederationError>(&reading)) throw *malformed;
  if (std::holds_alternative<blob::NotACustodyReport>(reading)) return;
  const std::optional<std::string> target =
      records::cohort_target_of_payload(row.attestation_envelope);
  // A device that stands for no owner is its own self collective: its self report is within
  // the one cohort it has (the walk looks for it among an owner's devices and finds none).
  const bool own_self = row.cohort_scope == "self" &&
                        audience::resolve_self_collective(directory, row.attesting_key_id).empty();
  // The same device is passed as the author and as the one being placed, so the walk answers
  // whether the device itself belongs to the cohort. `own_self` comes first to spare the walk in
  // the case it would get wrong.
  if (!own_self && !audience::audience_walk(directory, row.attesting_key_id, row.cohort_scope,
                                            target, row.attesting_key_id, false)) {
    throw FederationError::invalid_argument(
        "custody_ack_outside_cohort: device " + row.attesting_key_id + " is not in the " +
        row.cohort_scope + " cohort " + target.value_or("") +
        " its report is placed at (VR 3.1.3.3: a custody report stays within the blob's own "
        "cohort)");
  }
}

// Applies when a row under "licensure:" names an authority other than its attester and also
// carries a delegation_id. A chain of `license` delegations must then lead from that authority to
// the attester.
void check_licensure_delegator(const FederationDirectory& directory, const Attestation& row) {
  const std::optional<std::string_view> dimension = dimension_of(row);
  if (!dimension || dimension->size() < 10 || !dimension->starts_with("licensure:")) return;
  // Ten is the length of "licensure:". From "licensure:board7:nurse" this leaves "board7:nurse",
  // and the next line cuts it at the colon to "board7". Without a further colon find gives npos,
  // and substr keeps the whole rest.
  std::string_view authority = dimension->substr(10);
  authority = authority.substr(0, authority.find(':'));
  // An authority signing for itself needs no delegation, and a dimension with nothing after the
  // prefix names no authority to check.
  if (authority.empty() || authority == row.attesting_key_id) return;
  const std::optional<std::string_view> delegation =
      string_member(row.attestation_envelope, "delegation_id");
  // A row that claims no delegation is not refused here. The delegation_id only switches the check
  // on; the chain is searched from the authority, not from that id.
  if (!delegation || delegation->empty()) return;
  if (reaches_any_under_scope(directory, authority, "license", 5, {row.attesting_key_id},
                              /*attenuate=*/true))
    return;
  const std::string a(authority);
  throw FederationError::invalid_argument(
      "licensure_delegator_not_authority: " + row.attesting_key_id + " emitted " +
      std::string(*dimension) + " but no `license`-scoped delegation chain from " + a +
      " reaches it (VR 3.3.9 / VR 4.4.3.4.3). A `license` scope authorises emitting on behalf of "
      "a delegator that itself holds authority for THAT authority_id; lending authority one does "
      "not hold is the refusal. Note this says nothing about whether " +
      a +
      " is known or trusted \u2014 an unknown authority is simply one nobody trusts yet, and a key "
      "signing `licensure:` for ITSELF is always its own authority.");
}

void check_cohort_alias_standing(const Attestation& row) {
  // A row names one cohort: its target aliases must agree. Reading the target refuses a split
  // with its own text; which cohorts a row may name is judged by the membership and scope rules.
  (void)crossing::cohort_target_of_payload(row.attestation_envelope);
}

void parse_holds_bytes_claim(const Attestation& row) {
  rules::parse_holds_bytes_claim(row.attestation_envelope, row.attestation_type);
}

void check_carrier_row(const Attestation& row) {
  const namespaces::RowTypeMatch match = namespaces::row_type_of(row.attestation_type);
  // An unregistered type leaves before any carrier test, because there is no registered kind to
  // compare it with.
  if (std::holds_alternative<namespaces::UnregisteredRow>(match)) {
    // Reported and admitted in this release; refused once enforcement flips.
    report_unregistered(row.attestation_type, row.attestation_id);
    return;
  }
  const auto* carrier = std::get_if<const namespaces::CarrierRowType*>(&match);
  // A registered type that is no carrier matches neither alternative, and the rules below must not
  // touch it: they would refuse ordinary rows for having a dimension or subjects.
  if (carrier == nullptr) return;
  // A carrier row transports a record of its own kind (a key grant set, a custody claim) and
  // says nothing about anyone: it is its signer's row about itself and carries no claim members
  // a composer could count.
  auto refuse = [&](std::string reason) {
    // Throws on the first broken rule, so a row with several faults reports only the earliest in
    // the order below.
    throw FederationError(fe::CarrierRowMalformed{row.attestation_type, std::move(reason)});
  };
  if (row.attesting_key_id != row.attested_key_id) refuse("carrier_not_self_attested");
  const Value& envelope = row.attestation_envelope;
  const std::optional<std::string_view> kind = string_member(envelope, "kind");
  // The kind must be exactly the one registered for this row type. A match also proves that the
  // envelope is an object, which the member lookups after it depend on.
  if (!kind || *kind != (*carrier)->kind) refuse("carrier_kind_disagrees");
  // The presence of the member is what refuses, whatever its value, so a null score is refused
  // like a number.
  if (envelope.find("dimension") != nullptr) refuse("carrier_carries_dimension");
  if (envelope.find("score") != nullptr) refuse("carrier_carries_score");
  if (envelope.find("confidence") != nullptr) refuse("carrier_carries_confidence");
  // Weight and subjects are fields of the row, not of the envelope, and so need tests of their
  // own.
  if (row.weight) refuse("carrier_carries_weight");
  if (!row.subject_key_ids.empty()) refuse("carrier_carries_subjects");
}

// Runs the rules that need only the directory and the row. It verifies no signature, charges no
// budget, detects no replay and hands back no row. admit_attestation calls the checks from a list
// of its own, so a rule added to one of the two does not run in the other until it is added there
// too.
void check_attestation_rules(const FederationDirectory& directory, const Attestation& row,
                             std::optional<std::string_view> peer_key_id) {
  // Comes first so that the placement and reach rules below work on a scope word already accepted.
  cohort_scope_or_refusal(row.cohort_scope);
  rules::check_attestation_binds_envelope(row);
  check_carrier_row(row);
  check_targeted_cohort_placement(directory, row);
  (void)crossing::cohort_target_of_payload(row.attestation_envelope);
  check_attestation_timestamps(row, base::Instant::now(), kAssertedAtTolerance);
  // De-admission is judged only when a peer is named and the node knows its own key. The peer's
  // key serves as a switch; the check itself looks at the row's attester.
  if (peer_key_id) {
    if (const std::optional<std::string> self = directory.node_key_id())
      check_peer_de_admission(directory, row, *self, base::Instant::now());
  }
  // No key record was read on this path, so the dimension rules get nullopt for the attester.
  check_namespace_and_capacity(directory, row, std::nullopt);
  consent::validate_consent_scope_tokens(row.attestation_envelope);
  rules::validate_media_source(row.attestation_envelope);
  parse_holds_bytes_claim(row);
  check_capacity_consent(directory, row);
  check_config_self_report(directory, row);
  check_duty_attachment(directory, row);
  // Follows check_config_self_report, so a config row signed by a stranger is refused as such
  // before the subject's live rows are listed.
  check_config_renewal(directory, row);
  check_session_self_report(row);
  admit_community_trust_consent(directory, row);
  check_custody_ack(directory, row);
  // Dimension family conformance needs the namespace registry; see the gate's note.
  check_licensure_delegator(directory, row);
  check_moderation_authority(directory, row);
  check_infra_node_delegation(directory, row);
  check_owner_binding_claim(directory, row);
  check_minor_owner_binding_at_federation(directory, row);
  check_consent_grant_admission(directory, row, base::Instant::now());
  // On this path check_delegation_withdraws is not called, and the withdrawal rule on the row is
  // neither set nor read.
  check_supersedes_delegation(directory, row, base::Instant::now());
  check_cohort_alias_standing(row);
  check_no_moderator_federate_apply(directory, row);
}

}  // namespace fenra::federation::admission
