/*
 * Takes replicated rows as wire bytes, puts them into this node's directory and answers Applied,
 * Duplicate, Refused or Undecodable. apply_row_by_kind is the way in: attestations and key grants
 * share one door, and other kinds are decoded there and sent to a function of their own or to a
 * generic door. A refusal carries a text and a flag that is true when retrying cannot help.
 * Directory errors of type FederationError become refusals, and refusal_class_of decides which of
 * them are final. The optional metrics, engine, hook and key register in ApplyContext are tested
 * before use.
 */
#include "fenra/edge/replication/apply.hpp"

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/blob_swarm/key_wake.hpp"
#include "fenra/edge/replication/widen.hpp"
#include "fenra/engine/adopt_sealed_blob.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/governance/standard_governance.hpp"
#include "fenra/federation/key_grants/admission.hpp"
#include "fenra/records/federation_error.hpp"
#include "replication/generated/envelope_kinds.hpp"

namespace fenra::edge::replication {

namespace {

constexpr std::string_view kTarget = "fenra_edge::replication::bridge";
constexpr std::string_view kUnattributedPeer = "<unattributed>";

constexpr std::string_view kTransientNote =
    "TRANSIENT — THIS NODE'S view of the cohort roster decided it, and the row is not stored, so "
    "the node still lacks it and the next round re-offers it. It lands once the roster shows the "
    "writer as an ACTIVE member, and keeps refusing while the roster shows the member removed — "
    "the same discipline covers both halves of the revocation pairing (FenraEdge#522)";
constexpr std::string_view kTerminalNote =
    "TERMINAL — this does not resolve by retrying (FenraEdge#522)";

// A view, not a copy: the wire bytes must outlive whatever reads the text.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// An empty string means the document has no content hash, not that hashing failed.
std::string content_hash_text(const ReplicatedDocument& doc) {
  const auto hashed = content_hash_of(doc);
  return hashed ? base::hex_encode(hashed->content_hash) : std::string();
}

std::string admission_refused_text(std::string_view label, std::string_view content_hash,
                                   const records::FederationError& e) {
  return std::string(label) + ": admission refused (content_hash=" + std::string(content_hash) +
         ", refusal=" + std::string(e.kind_token()) + "): " + e.what();
}

// Counts the class and builds a refusal whose flag is the opposite of transient. For
// retry_after_roster the text ends in "class=retry_after_roster" with the transient note and the
// flag is false; for third_party_row the terminal note is used and the flag is true.
Refused classified_refusal(const ApplyContext& bridge, std::string_view label,
                           std::string_view content_hash, const records::FederationError& e,
                           RefusalClass c) {
  if (bridge.metrics) bridge.metrics->apply_refusals_by_class.add(refusal_class_token(c));
  const bool transient = refusal_class_is_transient(c);
  return Refused{admission_refused_text(label, content_hash, e) +
                     "; class=" + std::string(refusal_class_token(c)) + " [" +
                     std::string(transient ? kTransientNote : kTerminalNote) + "]",
                 !transient};
}

// The mapping of a door that answers nothing on success.
ApplyOutcome standard_error(const ApplyContext& bridge, std::string_view label,
                            std::string_view content_hash, const records::FederationError& e) {
  // An error without a class is refused as retryable and not counted by class, so a refusal from
  // this function is final only when refusal_class_of names a terminal class.
  if (auto c = refusal_class_of(e)) return classified_refusal(bridge, label, content_hash, e, *c);
  return Refused{admission_refused_text(label, content_hash, e), false};
}

// Suits doors that signal failure by throwing. A normal return means Applied, so this path cannot
// report Duplicate, and exceptions other than FederationError pass through to the caller.
template <typename Door>
ApplyOutcome standard_door(const ApplyContext& bridge, std::string_view label,
                           std::string_view content_hash, Door&& door) {
  try {
    door();
    return Applied{};
  } catch (const records::FederationError& e) {
    return standard_error(bridge, label, content_hash, e);
  }
}

// These words go into both the metric label and the refusal text, so a changed spelling splits the
// counter. The empty string is reached only for a value outside the enumerators.
std::string_view key_refusal_token(records::KeyApplyRefusal r) {
  using R = records::KeyApplyRefusal;
  switch (r) {
    case R::pubkey_swap:
      return "pubkey_swap";
    case R::downgrade:
      return "downgrade";
    case R::conflicting_version:
      return "conflicting_version";
    case R::re_scrub:
      return "re_scrub";
    case R::already_anchored_identical:
      return "already_anchored_identical";
    case R::unverifiable_signature:
      return "unverifiable_signature";
    case R::rebind_changes_record:
      return "rebind_changes_record";
    case R::record_absent:
      return "record_absent";
    case R::not_self_signed:
      return "not_self_signed";
    case R::owner_absent:
      return "owner_absent";
    case R::owner_ambiguous:
      return "owner_ambiguous";
    case R::store_conflict:
      return "store_conflict";
    case R::node_identity_fused:
      return "node_identity_fused";
    case R::node_identity_changed:
      return "node_identity_changed";
  }
  return "";
}

// Lists the reasons that a retry cannot cure. A reason missing here counts as transient, so a new
// enumerator will be retried until it is added. already_anchored_identical does not get this far,
// because apply_key answers Duplicate first.
bool key_refusal_terminal(records::KeyApplyRefusal r) {
  using R = records::KeyApplyRefusal;
  return r == R::pubkey_swap || r == R::downgrade || r == R::conflicting_version ||
         r == R::rebind_changes_record || r == R::node_identity_fused ||
         r == R::node_identity_changed;
}

// The directory can say no in two ways. A thrown error is refused as retryable with no metric,
// while a returned reason is counted and key_refusal_terminal sets its flag.
ApplyOutcome apply_key(const ApplyContext& bridge, records::SignedKeyRecord record,
                       const std::string& content_hash) {
  records::ReplicatedKeyOutcome answer;
  try {
    answer = bridge.directory->apply_replicated_key_record(record);
  } catch (const records::FederationError& e) {
    return Refused{admission_refused_text("Key", content_hash, e), false};
  }
  if (const auto* refused = std::get_if<records::Refused<records::KeyApplyRefusal>>(&answer)) {
    // The directory calls this a refusal, but the node already holds the same record, so it is
    // reported as a duplicate and stays out of the refusal counter.
    if (refused->reason == records::KeyApplyRefusal::already_anchored_identical) return Duplicate{};
    const bool terminal = key_refusal_terminal(refused->reason);
    const std::string_view token = key_refusal_token(refused->reason);
    if (bridge.metrics) bridge.metrics->key_apply_refusals_by_reason.add(token);
    return Refused{"Key: admission refused (" + std::string(token) + "; content_hash=" +
                       content_hash + ") [retry=" + (terminal ? "terminal" : "transient") + "]",
                   terminal};
  }
  // What remains after Unchanged is a real change to the stored key.
  if (std::holds_alternative<records::Unchanged>(answer)) return Duplicate{};
  return Applied{};
}

// A two-way choice: a further enumerator would read as degrades_conformance until it gets its own
// branch.
std::string_view community_refusal_word(records::CommunityApplyRefusal r) {
  return r == records::CommunityApplyRefusal::conflicting_record ? "conflicting_record"
                                                                 : "degrades_conformance";
}

// Returned refusals, and thrown errors of kind federation_conflict, both end as
// community_roster_fork, which is terminal. Other thrown errors take the usual classification in
// standard_error.
ApplyOutcome apply_community(const ApplyContext& bridge, const records::SignedCommunity& community,
                             const std::string& content_hash) {
  try {
    const auto answer = bridge.directory->apply_replicated_community(community);
    if (const auto* r = std::get_if<records::Refused<records::CommunityApplyRefusal>>(&answer)) {
      // The returned reason is wrapped in a conflict error so that it goes through
      // classified_refusal and gets the same text layout and class counter as a thrown one.
      const auto e = records::FederationError::conflict(
          "replicated community " + community.community.community_key_id +
          " refused: " + std::string(community_refusal_word(r->reason)));
      return classified_refusal(bridge, "Community", content_hash, e,
                                RefusalClass::community_roster_fork);
    }
    if (std::holds_alternative<records::Unchanged>(answer)) return Duplicate{};
    return Applied{};
  } catch (const records::FederationError& e) {
    // Tested by kind token because refusal_class_of has no rule that yields community_roster_fork.
    if (e.kind_token() == "federation_conflict")
      return classified_refusal(bridge, "Community", content_hash, e,
                                RefusalClass::community_roster_fork);
    return standard_error(bridge, "Community", content_hash, e);
  }
}

// Replicated routes carry split truth: a refusal is told apart by what this node stores for
// the same occurrence and transport kind.
ApplyOutcome apply_transport_destination(const ApplyContext& bridge,
                                         const records::SignedTransportDestination& incoming) {
  records::TransportDestinationApplyOutcome answer;
  try {
    answer = bridge.directory->put_signed_transport_destination(incoming);
  } catch (const records::FederationError& e) {
    // The flag stays false, so a route turned away by a thrown error may be offered again.
    return Refused{
        "TransportDestination: authenticated apply gate rejected (signature / attesting-key / "
        "acts-for, FenraEdge#337 CRITICAL-2): " +
            std::string(e.what()),
        false};
  }
  const auto* refused = std::get_if<records::Refused<std::string>>(&answer);
  // With no refusal the answer is final here; the rest of the function only sorts out why a route
  // was refused.
  if (!refused) {
    if (std::holds_alternative<records::Unchanged>(answer)) return Duplicate{};
    return Applied{};
  }
  // The refusal does not say whether the incoming route is old or in conflict, so the stored route
  // is read back and the two clocks are compared.
  const auto& in = incoming.transport_destination;
  std::optional<records::SignedTransportDestination> stored;
  try {
    for (auto& row :
         bridge.directory->list_signed_transport_destinations_for(in.occurrence_key_id)) {
      // An occurrence can have routes of several transport kinds, and only one of the same kind is
      // a fair comparison. The first match is taken.
      if (row.transport_destination.transport_kind == in.transport_kind) {
        stored = std::move(row);
        break;
      }
    }
  } catch (const records::FederationError&) {
    stored.reset();  // unclassifiable below
  }
  constexpr std::string_view kConflict =
      "replicated route CONTENT CONFLICT at same (epoch, asserted_at) — split-truth signal, not "
      "applied (FenraEdge#338/#425; `classified=false` = the stored row could not be re-read, "
      "refusing loud rather than laundering)";
  if (stored) {
    const auto& s = stored->transport_destination;
    // Pairs compare by epoch first and by asserted_at only on a tie. Stored (5, 10) against
    // incoming (4, 99) is newer, so the incoming route is old news and counts as Duplicate. Stored
    // (5, 10) against incoming (5, 10) falls through to the terminal conflict.
    if (std::pair(s.epoch, s.asserted_at) > std::pair(in.epoch, in.asserted_at)) {
      base::log::debug(kTarget,
                       "replicated route refused (fail-closed, re-offerable): stale (epoch, "
                       "asserted_at) — not applied; counted as Duplicate, see the mapping doc "
                       "(FenraEdge#338)",
                       {{"occurrence_key_id", in.occurrence_key_id}, {"reason", refused->reason}});
      return Duplicate{};
    }
    base::log::warn(kTarget, kConflict,
                    {{"occurrence_key_id", in.occurrence_key_id},
                     {"reason", refused->reason},
                     {"classified", true}});
    // Final, since offering the same content again would meet the same stored route.
    return Refused{"TransportDestination: supersession refused (same-clock content conflict): " +
                       refused->reason,
                   true};
  }
  // Reached when the listing threw or held no route of this kind. With nothing to compare, the
  // refusal stays retryable, unlike the classified conflict above.
  base::log::warn(kTarget, kConflict,
                  {{"occurrence_key_id", in.occurrence_key_id},
                   {"reason", refused->reason},
                   {"classified", false}});
  return Refused{
      "TransportDestination: supersession refused (unclassifiable — the stored row could not be "
      "re-read): " +
          refused->reason,
      false};
}

// Returns Duplicate, Applied or a retryable refusal. Thrown errors skip refusal_class_of, so no
// evidence refusal is final or counted by class.
ApplyOutcome apply_accord_evidence(const ApplyContext& bridge,
                                   const records::AccordQuorumEvidence& evidence) {
  try {
    const auto report = bridge.directory->apply_replicated_accord_evidence(evidence);
    // Both conditions are needed: evidence whose effect was already known may still have projected
    // withdrawals, and that is a change which must count as Applied.
    if (std::holds_alternative<records::AccordEffectDuplicate>(report.effect) &&
        report.withdrawals_projected.empty())
      return Duplicate{};
    return Applied{};
  } catch (const records::FederationError& e) {
    return Refused{"AccordQuorumEvidence: admission refused (refusal=" +
                       std::string(e.kind_token()) + "): " + e.what(),
                   false};
  }
}

// The snake_case spelling serves the metric label and the text of the general attestation door.
std::string_view attestation_refusal_token(records::AttestationApplyRefusal r) {
  switch (r) {
    case records::AttestationApplyRefusal::conflicting_attestation:
      return "conflicting_attestation";
    case records::AttestationApplyRefusal::already_present_identical:
      return "already_present_identical";
    case records::AttestationApplyRefusal::store_conflict:
      return "store_conflict";
  }
  return "";
}

// The same reasons in another spelling, used in the key-grant carrier refusal text and not in
// metrics.
std::string_view carrier_refusal_name(records::AttestationApplyRefusal r) {
  switch (r) {
    case records::AttestationApplyRefusal::conflicting_attestation:
      return "ConflictingAttestation";
    case records::AttestationApplyRefusal::already_present_identical:
      return "AlreadyPresentIdentical";
    case records::AttestationApplyRefusal::store_conflict:
      return "StoreConflict";
  }
  return "";
}

// The key-grant route: the engine admits the set against this node's directory, stores its
// carrier row on the attestation plane and projects every wrap as a grant, so the recipient
// occurrences on this node can open what the set's key seals. A malformed set never becomes
// well-formed, so it is refused for good; an engine or store failure and a refused carrier are
// transient, and the row is offered again in a later pass.
ApplyOutcome apply_key_grant_row(const ApplyContext& bridge,
                                 const std::optional<std::string>& source_peer,
                                 records::Attestation attestation) {
  // The parsed result is thrown away; only the check matters. Doing it first separates a malformed
  // set, refused for good, from the errors of the engine call below, which all end as retryable.
  try {
    (void)federation::key_grants::parse_key_grant_envelope(attestation);
  } catch (const std::exception& e) {
    return Refused{"key_grant: not a well-formed set (" + std::string(e.what()) +
                       ") \u2014 attestation_id=" + attestation.attestation_id +
                       " type=" + attestation.attestation_type,
                   true};
  }
  // Copied now because the attestation is moved into the admission call, and the refusal texts
  // after it still need these three values.
  const std::string attestation_id = attestation.attestation_id;
  const std::string attestation_type = attestation.attestation_type;
  const std::string minter = attestation.attesting_key_id;
  federation::key_grants::KeyGrantAdmission admission;
  try {
    // The sentinel is resolved before the set is admitted. A FederationError keeps its type and
    // other exceptions are recast as backend errors; either way the outer handler turns them into
    // a retryable refusal and no admission is attempted.
    try {
      bridge.engine->resolve_minter_sentinel();
    } catch (const records::FederationError&) {
      throw;
    } catch (const std::exception& e) {
      throw records::FederationError::backend(std::string("V145 minter sentinel (#848): ") +
                                              e.what());
    }
    // Dereferenced without a test, since the caller takes this route only when an engine is
    // installed.
    const engine::AdoptEngine& engine = *bridge.engine;
    admission = federation::key_grants::apply_replicated_key_grant(
        engine.directory(), engine.blobs(),
        {federation::governance::standard_roster_governance(), engine.audience()},
        records::SignedAttestation{std::move(attestation)});
  } catch (const std::exception& e) {
    return Refused{"key_grant: persist refused the set (" + std::string(e.what()) +
                       ") \u2014 attestation_id=" + attestation_id + " type=" +
                       attestation_type + " minter=" + minter,
                   false};
  }
  const base::json::Value written = federation::key_grants::key_grant_admission_json(admission);
  // Logged before the carrier's fate is looked at, so the line also appears for a set whose
  // carrier turns out to be a duplicate or refused. The two wrap counts show how much of the set
  // was written.
  base::log::info(
      kTarget,
      "key_grant set admitted \u2014 wraps addressed to this node's occurrences projected as "
      "grants (FenraPersist#848)",
      {{"axis", base::json::write_compact(federation::key_grants::key_grant_axis_json(admission.axis))},
       {"wraps_offered", admission.wraps_offered},
       {"wraps_written", admission.wraps_written},
       {"pending", admission.pending},
       {"carrier", base::json::write_compact(*written.find("attestation"))},
       {"source_peer", source_peer ? *source_peer : std::string(kUnattributedPeer)}});
  // Comes before the returns below on purpose of order: wraps can have been written even when the
  // carrier row was not inserted, and a wake placed after those returns would miss them.
  if (bridge.key_register) blob_swarm::wake_for_admitted_set(*bridge.key_register, admission);
  // From here the outcome follows the carrier row alone: inserted is Applied, refused is a
  // retryable refusal, and anything else is Duplicate.
  if (std::holds_alternative<records::Inserted>(admission.attestation)) return Applied{};
  const auto* refused =
      std::get_if<records::Refused<records::AttestationApplyRefusal>>(&admission.attestation);
  if (!refused) return Duplicate{};
  return Refused{"key_grant: carrier row refused at the attestation plane (" +
                     std::string(carrier_refusal_name(refused->reason)) +
                     ") \u2014 attestation_id=" + attestation_id + " type=" + attestation_type +
                     " minter=" + minter +
                     "; wraps_written=" + std::to_string(admission.wraps_written),
                 false};
}

// The attestation door. Rows of the key-grant kind come here too: with an engine installed a
// key-grant set takes the engine's key-grant route; without one it is stored as its carrier
// row and its wraps are not projected.
ApplyOutcome apply_attestation_row(const ApplyContext& bridge,
                                   const std::optional<std::string>& source_peer,
                                   std::span<const std::uint8_t> bytes) {
  records::Attestation attestation;
  // A document that parses but holds a different type makes std::get throw, and that lands in the
  // same handler as malformed text.
  try {
    attestation = std::get<records::Attestation>(
        read_wire_document(EnvelopeKind::attestation, as_text(bytes)));
  } catch (const std::exception& e) {
    return undecodable_outcome("Attestation", bytes, e.what());
  }
  // The row's own type decides, not the envelope kind it came in, so a key-grant set sent as a
  // plain attestation takes this route too.
  if (attestation.attestation_type.starts_with("key_grant:")) {
    if (bridge.engine) return apply_key_grant_row(bridge, source_peer, std::move(attestation));
    // Not a return: after the error is logged, the row carries on to the general door below and is
    // stored there like any other attestation.
    base::log::error(
        kTarget,
        "key_grant row received with NO ENGINE installed — the carrier is stored through the "
        "general attestation door and its wraps are NOT projected, so every member reads "
        "NotGranted with the row present. Install `ReplicationRuntimeConfig::engine` (an "
        "`Engine::from_shared_with_local` view over this substrate; "
        "`PersistGroupContentStore::from_shared_hybrid` builds it) and the next re-apply "
        "projects it (FenraPersist#848 / FenraEdge#601)",
        {{"attestation_id", attestation.attestation_id},
         {"attestation_type", attestation.attestation_type},
         {"minter", attestation.attesting_key_id},
         {"source_peer", source_peer ? *source_peer : std::string(kUnattributedPeer)}});
  }
  // The content hash names the row in refusal texts only; the door takes the row by reference,
  // so it is written once, and only for a refusal.
  const records::SignedAttestation signed_row{std::move(attestation)};
  // Reads signed_row when called, not when defined, so calls must stay within that row's lifetime.
  auto content_hash_now = [&] {
    return content_hash_text(ReplicatedDocument(signed_row.attestation));
  };
  records::ReplicatedAttestationOutcome answer;
  try {
    // A known sender selects the synced call, which also receives the peer's name; a row without
    // one takes the plain call.
    answer = source_peer
                 ? bridge.directory->apply_replicated_attestation_synced(signed_row, *source_peer)
                 : bridge.directory->apply_replicated_attestation(signed_row);
  } catch (const records::FederationError& e) {
    return standard_error(bridge, "Attestation", content_hash_now(), e);
  }
  // Inserted is the one answer that counts as Applied, and through it the one that lets
  // apply_row_by_kind widen on the row.
  if (std::holds_alternative<records::Inserted>(answer)) return Applied{};
  const auto* refused = std::get_if<records::Refused<records::AttestationApplyRefusal>>(&answer);
  // An identical row already in the store may come back as a non-refusal or as
  // already_present_identical. Both mean Duplicate and neither is counted as a refusal.
  if (!refused || refused->reason == records::AttestationApplyRefusal::already_present_identical)
    return Duplicate{};
  const std::string content_hash = content_hash_now();
  // A conflicting attestation is final. What is left at this point is a store conflict, which is
  // flagged as retryable.
  const bool terminal =
      refused->reason == records::AttestationApplyRefusal::conflicting_attestation;
  const std::string_view token = attestation_refusal_token(refused->reason);
  if (bridge.metrics) bridge.metrics->attestation_apply_refusals_by_reason.add(token);
  return Refused{"Attestation: admission refused (" + std::string(token) + "; content_hash=" +
                     content_hash + ") [retry=" + (terminal ? "terminal" : "transient") + "]",
                 terminal};
}

}  // namespace

// The token is both the metric label and the class named in refusal texts, so a new class needs a
// case here or it is counted under an empty label.
std::string_view refusal_class_token(RefusalClass c) noexcept {
  switch (c) {
    case RefusalClass::community_roster_fork:
      return "community_roster_fork";
    case RefusalClass::retry_after_roster:
      return "retry_after_roster";
    case RefusalClass::roster_authority_unauthorized:
      return "roster_authority_unauthorized";
    case RefusalClass::not_a_community_member:
      return "not_a_community_member";
    case RefusalClass::not_a_family_member:
      return "not_a_family_member";
    case RefusalClass::third_party_row:
      return "third_party_row";
    case RefusalClass::retry_after_consent:
      return "retry_after_consent";
    case RefusalClass::membership_consent_refused:
      return "membership_consent_refused";
  }
  return "";
}

// Only these two classes wait for something that can still arrive, a roster or a consent. A class
// added elsewhere counts as terminal unless it is listed here as well.
bool refusal_class_is_transient(RefusalClass c) noexcept {
  return c == RefusalClass::retry_after_roster || c == RefusalClass::retry_after_consent;
}

// Sorts an error by its typed detail, not by its message. nullopt means no class applies, and
// standard_error then keeps the refusal retryable, so terminal treatment has to be earned by an
// explicit rule here.
std::optional<RefusalClass> refusal_class_of(const records::FederationError& error) {
  namespace fe = records::federation_error;
  if (const auto* r = error.get<fe::RosterAuthorityUnauthorized>()) {
    // One rule name means the authority is not established yet, so the row may succeed later. Any
    // other rule under this error is terminal. The match is on exact text, so a renamed rule would
    // silently turn final.
    return r->rule == "roster_authority_not_established"
               ? RefusalClass::retry_after_roster
               : RefusalClass::roster_authority_unauthorized;
  }
  if (const auto* r = error.get<fe::MembershipAcceptanceRefused>()) {
    // An unresolved proposal or acceptance may still arrive, so both rules are retried; other
    // consent refusals are final.
    return r->rule == "membership_proposal_unresolved" ||
                   r->rule == "membership_acceptance_unresolved"
               ? RefusalClass::retry_after_consent
               : RefusalClass::membership_consent_refused;
  }
  if (const auto* r = error.get<fe::WriteScopeRefused>()) {
    using K = records::WriteScopeRefusal::Kind;
    // A missing membership is a final answer, while an unresolved one waits for the roster.
    switch (r->refusal.kind) {
      case K::NoFamilyMembership:
        return RefusalClass::not_a_family_member;
      case K::NoCommunityMembership:
        return RefusalClass::not_a_community_member;
      case K::MembershipUnresolved:
        return RefusalClass::retry_after_roster;
      // Other write-scope refusals stay without a class, which leaves them retryable.
      default:
        return std::nullopt;
    }
  }
  if (error.get<fe::CohortStandingRefused>()) return RefusalClass::third_party_row;
  return std::nullopt;
}

// The bytes could not be read as a document, so there is no content hash to name them by. The
// SHA-256 of the raw bytes stands in: a 3-byte input gives "bytes=3" and a wire_hash of 64 hex
// digits, enough to match repeated copies of one bad payload.
Undecodable undecodable_outcome(std::string_view label, std::span<const std::uint8_t> bytes,
                                std::string_view error) {
  return Undecodable{
      std::string(label) + ": deserialize failed (bytes=" + std::to_string(bytes.size()) +
      ", wire_hash=" + base::hex_encode(crypto::sha256(bytes)) + "): " + std::string(error)};
}

// The order of the steps decides the answer: attestation kinds leave first, then the operational
// opt-out is tested, then the bytes are decoded, and last the kind picks its door.
ApplyOutcome apply_row_by_kind(const ApplyContext& bridge, EnvelopeKind kind,
                               std::span<const std::uint8_t> bytes,
                               const std::optional<std::string>& source_peer) {
  const std::string_view label = kinds::facts(kind).name;
  // Both kinds are decoded as attestations in apply_attestation_row, so they skip the operational
  // test and the decoding below.
  if (kind == EnvelopeKind::attestation || kind == EnvelopeKind::key_grant) {
    ApplyOutcome outcome = apply_attestation_row(bridge, source_peer, bytes);
    // Only a row stored just now seats: a re-offered acceptance is a Duplicate and widens no
    // second time.
    if (std::holds_alternative<Applied>(outcome)) widen_on_acceptance(bridge, bytes);
    return outcome;
  }
  // Tested before decoding, so a node without providers gives this terminal refusal even when the
  // bytes are malformed.
  if (kinds::facts(kind).operational && !bridge.operational_providers) {
    return Refused{std::string(label) +
                       ": operational providers not configured on this edge — operational-kind "
                       "admission is opted out",
                   true};
  }
  ReplicatedDocument doc;
  try {
    doc = read_wire_document(kind, as_text(bytes));
  } catch (const std::exception& e) {
    return undecodable_outcome(label, bytes, e.what());
  }
  // Computed before the switch because the key branch moves the document away. For kinds that are
  // not content hashed it stays empty, and refusal texts then show "content_hash=" with nothing
  // after it.
  const std::string content_hash =
      kinds::facts(kind).content_hashed ? content_hash_text(doc) : std::string();
  const auto& dir = *bridge.directory;
  // Captures by reference and runs the given store call at once through standard_door, so the
  // label and hash need not be repeated at each use.
  auto door = [&](auto&& put) { return standard_door(bridge, label, content_hash, put); };
  ApplyOutcome outcome;
  switch (kind) {
    // These four kinds have functions of their own because their directory calls return an answer
    // that must be sorted into Applied, Duplicate or Refused, which standard_door cannot do.
    case EnvelopeKind::key:
      return apply_key(bridge, std::get<records::SignedKeyRecord>(std::move(doc)), content_hash);
    case EnvelopeKind::community:
      return apply_community(bridge, std::get<records::SignedCommunity>(doc), content_hash);
    case EnvelopeKind::transport_destination:
      return apply_transport_destination(bridge,
                                         std::get<records::SignedTransportDestination>(doc));
    case EnvelopeKind::accord_quorum_evidence:
      return apply_accord_evidence(bridge, std::get<records::AccordQuorumEvidence>(doc));
    case EnvelopeKind::revocation: {
      const auto& r = std::get<records::SignedRevocation>(doc);
      outcome = door([&] { dir.put_revocation(r); });
      // The hook runs after the revocation is stored, and not at all if the store refused it.
      // Applied here means that put_revocation did not throw, so a revocation accepted a second
      // time calls the hook again.
      if (std::holds_alternative<Applied>(outcome) && r.revocation.revoked_key_id &&
          bridge.revoked_key_hook)
        bridge.revoked_key_hook(*r.revocation.revoked_key_id);
      return outcome;
    }
    default:
      break;
  }
  // Covers the remaining kinds: the kind selects a type K that names its document and its store
  // call. K::Document must be the type that read_wire_document yields for that kind, otherwise
  // std::get throws an exception which standard_door does not catch.
  return kinds::with_door(
      kind,
      [&]<typename K>() { return door([&] { K::put(dir, std::get<typename K::Document>(doc)); }); },
      [&]() -> ApplyOutcome {
        // A kind without a store call is refused for good, since offering the row again would not
        // give it one.
        return Refused{std::string(label) + ": no store door", true};
      });
}

}  // namespace fenra::edge::replication
