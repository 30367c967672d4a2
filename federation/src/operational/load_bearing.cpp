/*
 * Works out whether a held object still has something depending on it, answering Yes with reasons,
 * No, or Unknown with an explanation. The entry point picks a path by object class: attestations
 * are resolved from dimension to family to declared predicate, key records and transport routes
 * are searched for rows that name them, and the remaining classes defer with Unknown. No is given
 * only where a search can settle the matter, and Unknown wherever it cannot. The release question
 * wraps that verdict together with a statement about residence elsewhere.
 */
#include "fenra/federation/operational/load_bearing.hpp"

#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/namespaces/registry_rules.hpp"
#include "fenra/federation/namespaces/supersets.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::federation::operational {

namespace {

using records::LoadBearingObject;
using records::LoadBearingReason;
using records::LoadBearingReasonKind;
using records::LoadBearingVerdict;
namespace lb = records::load_bearing;

// Fills the family position of an Unknown verdict when no family, or no object class, could be
// determined.
constexpr std::string_view kUnresolved = "<unresolved>";
// The full dimension including its version, compared exactly. A "consent:replication:v2" row would
// not match it and would get Unknown under the retained_replication predicate.
constexpr std::string_view kReplicationGrant = "consent:replication:v1";

// Tested before each push, so a reason list does not grow past the cap. One reason is enough for
// Yes, so with a cap of at least one, stopping early shortens the explanation without changing the
// verdict.
bool full(const std::vector<LoadBearingReason>& because) {
  return because.size() >= records::kMaxLoadBearingReasons;
}

// Use this only after a search that covers everything relevant, because an empty list is taken as
// proof of No. The key record path avoids it for that reason: its search leaves some roles
// unexamined.
LoadBearingVerdict yes_or_no(std::vector<LoadBearingReason> because) {
  if (because.empty()) return lb::No{};
  return lb::Yes{std::move(because)};
}

LoadBearingVerdict attestation_verdict(const FederationDirectory& directory,
                                       const std::string& id) {
  const std::optional<records::Attestation> row = directory.get_attestation(id);
  // A row that is not held has nothing to keep, so absence is a definite No and not an Unknown.
  if (!row) return lb::No{};
  const base::json::Value* member =
      row->attestation_envelope.is_object() ? row->attestation_envelope.find("dimension") : nullptr;
  if (member == nullptr || !member->is_string()) {
    return lb::Unknown{std::string(kUnresolved),
                       "the envelope carries no `dimension`, so no family \u2014 and therefore no "
                       "declared predicate \u2014 can be resolved for it"};
  }
  const std::string& dimension = member->as_string();
  const std::optional<std::string> family = namespaces::superset_family_of(dimension);
  if (!family) {
    return lb::Unknown{std::string(kUnresolved),
                       "dimension " + dimension +
                           " matches no family in the vendored namespace manifest, so it has no "
                           "declared load-bearing predicate"};
  }
  const std::optional<namespaces::LoadBearingPredicate> predicate =
      namespaces::declared_load_bearing_predicate(*family);
  if (!predicate) {
    return lb::Unknown{*family, "family " + *family +
                                    " declares no load-bearing predicate \u2014 a manifest gap, "
                                    "never a licence to collect"};
  }
  // Predicates are matched by the text stored in the table in supersets.cpp, so a name must be
  // spelled the same in both places. One that is not handled here drops to the last return and
  // gives Unknown.
  if (predicate->predicate == "always") {
    return lb::Yes{{LoadBearingReason{LoadBearingReasonKind::declared_always, *family,
                                      *family + " is DECLARED always load-bearing (dimension " +
                                          dimension + "): " + std::string(predicate->reason)}}};
  }
  if (predicate->predicate == "retained_replication") {
    if (dimension != kReplicationGrant) {
      return lb::Unknown{*family, "the `retained_replication` predicate is defined for " +
                                      std::string(kReplicationGrant) + " only; dimension " +
                                      dimension +
                                      " binds its subjects differently and has no evaluable "
                                      "predicate yet"};
    }
    // Collects rows written by the peers the grant names. If it names two peers, and the first has
    // no held rows while the second has two, the verdict is Yes with two reasons (cap permitting);
    // if neither has any, or the grant names no subjects, it is No.
    std::vector<LoadBearingReason> because;
    for (const std::string& peer : row->subject_key_ids) {
      if (full(because)) break;
      for (const records::Attestation& held : directory.list_attestations_by(peer)) {
        if (full(because)) break;
        // A named peer may also be the author of the grant itself. Counting that row would let the
        // grant justify its own retention.
        if (held.attestation_id == id) continue;
        because.push_back({LoadBearingReasonKind::retained_attestation, held.attestation_id,
                           "retained under this grant: a row authored by consented peer " + peer});
      }
    }
    return yes_or_no(std::move(because));
  }
  // The usual way out for "undeclared" families: the reason from the table becomes the
  // explanation.
  return lb::Unknown{*family, std::string(predicate->reason)};
}

// Looks for the key in two roles and answers Yes or Unknown, never No. A row that names the key
// both as attester and as subject contributes two reasons.
LoadBearingVerdict key_record_verdict(const FederationDirectory& directory,
                                      const std::string& key) {
  const std::vector<records::Attestation> by = directory.list_attestations_by(key);
  const std::vector<records::Attestation> about = directory.list_attestations_for(key);
  std::vector<LoadBearingReason> because;
  // The pairs hold pointers so that the two row lists are not copied. Attester rows are taken
  // first, so when they fill the cap, no subject rows appear among the reasons; the break leaves
  // only the inner loop, and the second pass then stops at its first row.
  for (const auto& [rows, role] : {std::pair{&by, "attester"}, std::pair{&about, "subject"}}) {
    for (const records::Attestation& row : *rows) {
      if (full(because)) break;
      because.push_back({LoadBearingReasonKind::naming_row, row.attestation_id,
                         "a held attestation names " + key + " as its " + role});
    }
  }
  if (because.empty()) {
    return lb::Unknown{"federation_key",
                       "no held attestation names " + key +
                           " as attester or subject, but persist has no index answering \"which "
                           "rows name it as scrub or co-scrub\" \u2014 so NOT-load-bearing is "
                           "unproven, and unproven is treated as load-bearing"};
  }
  return lb::Yes{std::move(because)};
}

// Live routes are searched first, and a single match settles the verdict without reading the
// signed list. Both searches keep only rows of the requested kind.
LoadBearingVerdict transport_verdict(const FederationDirectory& directory,
                                     const std::string& occurrence, const std::string& kind) {
  // All reasons carry this one id, since the object is the pair and not a single row: occurrence
  // "n1" with kind "tcp" gives "n1/tcp".
  const std::string object_id = occurrence + "/" + kind;
  std::vector<LoadBearingReason> because;
  for (const records::TransportDestination& row :
       directory.list_transport_destinations_for(occurrence)) {
    if (row.transport_kind != kind || full(because)) continue;
    because.push_back({LoadBearingReasonKind::reachability_route, object_id,
                       "a LIVE " + kind + " route reaches occurrence " + occurrence + " at " +
                           row.destination + "; dropping it drops that reachability"});
  }
  if (!because.empty()) return lb::Yes{std::move(because)};
  // Reached only when no live route of this kind was found, which is why a matching signed row can
  // be described as retired. Moving this loop ahead of the early return above would label live
  // routes as tombstones.
  for (const records::SignedTransportDestination& row :
       directory.list_signed_transport_destinations_for(occurrence)) {
    if (row.transport_destination.transport_kind != kind || full(because)) continue;
    because.push_back(
        {LoadBearingReasonKind::gossip_tombstone, object_id,
         "a RETIRED " + kind + " route for occurrence " + occurrence +
             " \u2014 the route plane keeps retired rows in the signed read so the tombstone "
             "gossips; dropping it would let a peer's stale route resurrect"});
  }
  return yes_or_no(std::move(because));
}

constexpr std::string_view kFountainDeferral =
    "the eviction plane ALREADY decides fountain retention \u2014 tier eviction, consent-driven "
    "hard delete, the \u00a7Q pin reserve. #564 says reuse rather than duplicate, and a second "
    "mechanism with its own reasoning is exactly the two-lists-that-disagree shape. Reference "
    "counting therefore declines to answer here and defers; deferring resolves Unknown, which is "
    "fail-secure. NOTE this arm does not even run the absence check the other classes do: "
    "`FederationDirectory` carries no `(content_id, corpus_kind)` point-read "
    "(`get_fountain_content` is a `Backend` method, off the dyn surface), and "
    "`list_held_fountain_content` is keyed on the PUBLISHER. Absence would be cheap to answer "
    "once a point-read is promoted; until then Unknown subsumes it, which errs in the safe "
    "direction";

constexpr std::string_view kHardCaseDeferral =
    "breach evidence is load-bearing while any verdict process may cite it. Persist emits and "
    "lists hard-case rows but stores no index of OPEN verdict processes, and the WA quorum that "
    "turns evidence into sentences runs elsewhere \u2014 so nothing here can prove a given row "
    "uncited. It also skips the absence check: `HardCaseFilter` filters on `kind`/`since` only, "
    "so a point-read by `event_id` would mean listing the whole corpus \u2014 the same cost stage "
    "1 declined to spend on the key-record NO case. Same shape as the declared-undeclared "
    "`accord:*` and `bond_posted:{currency}` families";

}  // namespace

LoadBearingVerdict is_load_bearing(const FederationDirectory& directory,
                                   const LoadBearingObject& object) {
  // The two deferring classes do not touch the directory; they only echo the object's keys in
  // front of a fixed explanation. A class value that matches no case falls out of the switch to
  // the Unknown below, so it cannot be mistaken for something unneeded.
  switch (object.object_class) {
    case records::ObjectClass::attestation:
      return attestation_verdict(directory, object.key);
    case records::ObjectClass::key_record:
      return key_record_verdict(directory, object.key);
    case records::ObjectClass::transport_destination:
      return transport_verdict(directory, object.key, object.second_key);
    case records::ObjectClass::fountain_content:
      return lb::Unknown{"fountain_content", object.key + "/" + object.second_key + ": " +
                                                 std::string(kFountainDeferral)};
    case records::ObjectClass::hard_case_event:
      return lb::Unknown{"hard_case_event", object.key + ": " + std::string(kHardCaseDeferral)};
  }
  return lb::Unknown{std::string(kUnresolved), "unknown object class"};
}

// Answers No whatever the verdict is, because residence elsewhere is reported as unverifiable in
// each call. The verdict is still computed and passed along, so a caller can tell an object that
// is in use from one held back only for lack of proof of another copy.
records::MayRelease may_release_copy(const FederationDirectory& directory,
                                     const LoadBearingObject& object) {
  LoadBearingVerdict verdict = is_load_bearing(directory, object);
  return records::may_release::No{
      std::move(verdict),
      records::anti_entropy::Unverifiable{
          "persist cannot verify that " +
          std::string(records::object_class_token(object.object_class)) + " " + object.key +
          " resides anywhere else: it has no peer transport, its replication surface is "
          "inbound-apply plus outbound-pull (a pull never learns who kept what), and no table "
          "records a peer acknowledging a holding. Closing this needs an acknowledgment plane "
          "written by the layer that talks to peers; until then residence is unproven, and "
          "unproven blocks release"}};
}

}  // namespace fenra::federation::operational
