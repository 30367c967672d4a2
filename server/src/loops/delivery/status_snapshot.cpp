/*
 * Builds the delivery status report: which peers this node aims at, whether each can be reached,
 * whether its consent grants let trace rows cross, and what the replication counters say. Targets
 * are settled first, then the trace plane is read, then each peer is examined, and only then are
 * the metrics taken, since the diagnostics need facts gathered over all the peers. Without an
 * engine, or with one that has no directory, the report is still made, with placeholder values in
 * the parts that need it. Most read failures become a field value or an empty list, so one failing
 * source does not hide the rest.
 */
#include "loops/delivery/status_snapshot.hpp"

#include <algorithm>
#include <exception>
#include <map>

#include "node/identity_pins.hpp"
#include "loops/delivery/canonical_prime.hpp"
#include "node/consent/consent_coverage.hpp"
#include "loops/delivery/controller.hpp"
#include "loops/delivery/rooting_verdict.hpp"
#include "loops/delivery/round_diagnostics.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/admission/row_projection.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/crossing/families.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/consent_policy.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/key_registration.hpp"
#include "node/node_state/compose_view.hpp"
#include "node/owner/owner.hpp"

namespace fenra::server::loops::delivery {

namespace json = base::json;
using federation::admission::Projection;

namespace {

// The sample dimension used to decide `covers_trace`. It is matched in full, so a grant for some
// narrower part of `trace:` that does not match this name counts as not covering.
constexpr std::string_view kTraceDimension = "trace:complete:v1";

constexpr std::string_view kHintNoGrant =
    "NO live self-authored consent:replication grant \u2014 nothing will ever be promoted or "
    "offered. Author one (POST /v1/federation/peering) before expecting any trace to cross.";
constexpr std::string_view kHintNoTrace =
    "grant(s) present but NONE cover `trace:` \u2014 promote_consented_backlog will never sweep a "
    "trace row, so sealed traces stay local-tier forever. The server's default prefix set is "
    "[\"capacity:\"]; re-author the grant with `trace:` in attestation_prefixes.";
constexpr std::string_view kHintSelfAudience =
    "a covering grant's audience is `self` \u2014 promotion will stamp cohort_scope=self and the "
    "replication offer filter (which keys on cohort_scope, NOT tier) will never offer the row. "
    "Widen the grant's audience.";
constexpr std::string_view kHintStranded =
    "ARMED BUT STRANDED: the grant is correct (covers `trace:`, non-self audience) but "
    "`stranded_covered_rows` rows already on disk sit at cohort_scope=self and will NEVER be "
    "offered \u2014 self/family project SelfOwn (structurally invisible), so tier is irrelevant. "
    "Arming the plane does NOT retroactively re-scope rows sealed or promoted before the grant "
    "existed, or promoted via a tier-only path. Needs BOTH halves: scope-aware seal-time "
    "promotion for NEW rows, and a repair sweep to re-scope the EXISTING ones (the (a)+(c) "
    "pattern already settled for the tier half in FenraPersist#509).";
constexpr std::string_view kHintNoRows =
    "trace plane armed, but this node holds NO rows covered by the grant yet \u2014 nothing has "
    "been sealed (or nothing matches the covered prefixes). Not a fault: emit first, then "
    "re-read.";
constexpr std::string_view kHintCapabilityGated =
    "PLACED AND CAPABILITY-GATED: the grant is correct and `capability_gated_rows` covered row(s) "
    "are placed at their WIDEST projection. `trace:*` resolves Capability(infra:serve) at every "
    "commons tier and never widens further, so cohort_scope=federation is the TERMINAL placement "
    "here, not a strand \u2014 there is nothing left to widen and no repair sweep to run. Edge "
    "advertises them; whether each RECIPIENT receives one is decided per peer by the #379/#386 "
    "serve gate. If nothing ships, read `withholds.by_reason` \u2014 and read its two legs APART: "
    "`serve_capability_missing` is leg A (no accord-conferred `infra:serve` on the peer's KEY "
    "RECORD, minted locally), while `serve_capability_not_rooted` is leg B (the `delegates_to` "
    "GRAPH walk, `capability_roots_to_trusted_root`). Leg B needs a live, FEDERATION-TIER "
    "`delegates_to(root -> peer, infra:serve)` in THIS node's own directory \u2014 a row authored "
    "by the root ON THE PEER that must REPLICATE here. Leg A passing while leg B fails means "
    "exactly that: the conferral row has not arrived, which is a CARRIAGE fault on the peer->us "
    "direction (consent is DIRECTED \u2014 check the peer's own consent:replication grant naming "
    "us), not a fault in these rows.";
constexpr std::string_view kHintOfferable =
    "trace plane armed and every covered row is OFFERABLE by edge's own advertise predicate (see "
    "rows_by_projection for the per-row Projection/scope/verdict). NOTE `SelfOwn` is "
    "publish-YOUR-OWN, so a self-scoped row authored by THIS node is offered, not withheld \u2014 "
    "do not read `cohort_scope=self` as stranded on its own. If the round still moves nothing, "
    "the gate is DOWNSTREAM of the offer filter (recipient infra:serve, attester registration, "
    "or round servicing \u2014 see round_diagnostics), not here.";

// Keeps the order of first appearance, which is the order the report shows. The search is linear,
// so it suits short lists such as prefixes and audiences.
void add_once(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

json::Value string_array(const std::vector<std::string>& values) {
  json::Array out;
  for (const std::string& value : values) out.push_back(json::Value(value));
  return json::Value(std::move(out));
}

// A one-member object, used where a section has only an error or a short verdict to give.
json::Value only(std::string_view name, std::string value) {
  json::Object out;
  out.push_back(std::string(name), json::Value(std::move(value)));
  return json::Value(std::move(out));
}

// A prefix covers a dimension only when the namespace grammar also accepts the dimension exactly
// as given: the rule the replication crossing applies.
bool covered_by(const std::vector<std::string>& prefixes, std::string_view dimension) {
  return federation::crossing::dimension_matches_families(prefixes, dimension);
}

// Says what the projection alone decides about offering a row. The two `pending` answers mean the
// row is offered but a later check for each recipient still applies. Callers compare these strings
// literally, so a changed spelling must be changed there too.
std::string_view verdict_of(Projection projection, bool own_row) {
  switch (projection) {
    case Projection::Cohort:
    case Projection::Global:
      return "offered";
    case Projection::SelfOwn:
      // Here authorship decides: the same projection is offered for the node's own row and
      // withheld for a row attested by another key.
      return own_row ? "offered" : "withheld";
    case Projection::CapabilityInfraServe:
      return "offered_pending_recipient_serve_gate";
    case Projection::Subject:
      return "offered_pending_subject_grant";
  }
  // Reached only by a value outside the listed cases; the switch has no default, so a compiler can
  // warn when a new projection is not handled.
  return "offered";
}

// True only when keys resolve and both halves decode. No directory, no keys, a malformed key and a
// throwing lookup all give false, so false alone does not tell which of them happened.
bool kex_present(const edge::Edge& edge, const std::string& key_id) {
  const auto& directory = edge.directory();
  if (!directory) return false;
  try {
    const std::optional<records::EncryptionPubkeys> keys =
        directory->resolve_encryption_keys(key_id);
    if (!keys) return false;
    // An X25519 public key is 32 bytes, so any other length is unusable. The ML-KEM half is only
    // required to decode; its length is not tested.
    if (base::base64_decode(keys->x25519_base64).size() != 32) return false;
    (void)base::base64_decode(keys->ml_kem_768_base64);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Four answers: `unknown` when no owner is found or a read throws, `absent` when the owner has no
// key record, and `unbound` or `bound` for a record that is there.
std::string owner_key_record(const engine::EngineServices& engine, const std::string& node) {
  try {
    const std::optional<std::string> owner = routes::setup::owner_of(*engine.directory, node);
    if (!owner) return "unknown";
    const std::optional<records::KeyRecord> record = engine.directory->lookup_public_key(*owner);
    if (!record) return "absent";
    // The check gives a value when something is wrong, so a true result means the envelope does
    // not bind the record.
    return records::check_registration_envelope_binds(*record) ? "unbound" : "bound";
  } catch (const std::exception&) {
    return "unknown";
  }
}

// Lists the keys that may stand as grantor for this node: the node itself first, then the pinned
// signer if there is one, then the steward bindings. A key found by more than one route is listed
// once.
std::vector<std::string> grantor_key_ids(const engine::EngineServices& engine,
                                         const std::string& node) {
  std::vector<std::string> out{node};
  if (const std::optional<node::NodeSignerPin> pin = node::pinned_node_signer()) {
    add_once(out, records::format_key_id(pin->label, pin->ed25519_public_key));
  }
  try {
    for (std::string& key : federation::admission::steward_bindings_of(*engine.directory, node)) {
      add_once(out, std::move(key));
    }
  } catch (const std::exception&) {
    // The whole list is dropped, including the node's own key, so an empty list means "not
    // readable" and a partial list is never shown as complete.
    return {};
  }
  return out;
}

}  // namespace

// Works in three steps: gather prefixes and audiences from the live grants, count the node's rows
// those prefixes cover, then pick one hint from the results. A failure to read the grants ends the
// reading with an `error` member, because each later step depends on them.
json::Value trace_plane_reading(const engine::EngineServices& engine,
                                const std::string& node_key_id) {
  std::vector<records::Attestation> grants;
  try {
    grants = node::consent::consent_grants_covering(engine, node_key_id);
  } catch (const std::exception& error) {
    return only("error", std::string("list_live_consent_grants_by: ") + error.what());
  }
  // Pooled over all grants, so a row counts as covered when any grant's prefix matches it. Which
  // grant supplied a prefix or an audience is not kept.
  std::vector<std::string> prefixes;
  std::vector<std::string> audiences;
  for (const records::Attestation& grant : grants) {
    for (std::string& prefix : records::consent_attestation_prefixes(grant.attestation_envelope)) {
      add_once(prefixes, std::move(prefix));
    }
    // A grant with no `payload` object, or with no string `audience` in it, counts as
    // `federation`. Two grants, one silent and one naming `self`, give the list `federation`,
    // `self`.
    std::string audience = "federation";
    const json::Value& envelope = grant.attestation_envelope;
    const json::Value* payload = envelope.is_object() ? envelope.find("payload") : nullptr;
    const json::Value* named =
        payload != nullptr && payload->is_object() ? payload->find("audience") : nullptr;
    if (named != nullptr && named->is_string()) audience = named->as_string();
    add_once(audiences, std::move(audience));
  }
  const bool covers_trace = covered_by(prefixes, kTraceDimension);

  std::uint64_t covered = 0, stranded = 0, gated = 0;
  std::map<std::string, std::uint64_t> by_projection;
  // With no grants there are no prefixes to match, so the listing is skipped and the counters stay
  // at 0.
  if (!grants.empty()) {
    std::vector<records::Attestation> rows;
    try {
      rows = engine.directory->list_attestations_by(node_key_id);
    } catch (const std::exception&) {
      rows.clear();  // a listing that fails leaves the counters at 0
    }
    for (const records::Attestation& row : rows) {
      const json::Value& envelope = row.attestation_envelope;
      const json::Value* dimension = envelope.is_object() ? envelope.find("dimension") : nullptr;
      // A row without a non-empty string dimension cannot be matched to a prefix, so it is left
      // out of each counter.
      if (dimension == nullptr || !dimension->is_string() || dimension->as_string().empty()) {
        continue;
      }
      if (!covered_by(prefixes, dimension->as_string())) continue;
      ++covered;
      const std::string& type = row.attestation_type;
      // These three types act on an earlier statement, and the projection is told so, because it
      // takes this flag beside the dimension and the scope.
      const bool retraction = type == "withdraws" || type == "supersedes" || type == "recants";
      const Projection projection =
          federation::admission::row_projection(dimension->as_string(), row.cohort_scope,
                                                retraction);
      const std::string_view verdict =
          verdict_of(projection, row.attesting_key_id == node_key_id);
      if (verdict == "withheld") ++stranded;
      if (verdict == "offered_pending_recipient_serve_gate") ++gated;
      // Rows are grouped by projection, scope and verdict together. Two rows that agree in all
      // three share one entry with count 2, while a different scope opens a new entry.
      by_projection[std::string(federation::admission::projection_text(projection)) + "/" +
                    row.cohort_scope + "/" + std::string(verdict)] += 1;
    }
  }

  // The first match wins, from the widest cause to the narrowest: there is no point in speaking of
  // rows while the grant itself is missing or does not cover them.
  std::string_view hint;
  if (grants.empty()) {
    // Tested before coverage, because an empty grant list also leaves `covers_trace` false and
    // would otherwise get the advice for a grant that is too narrow.
    hint = kHintNoGrant;
  } else if (!covers_trace) {
    hint = kHintNoTrace;
  } else if (std::find(audiences.begin(), audiences.end(), "self") != audiences.end()) {
    // One `self` in the pooled list is enough, even when another grant names a wider audience.
    hint = kHintSelfAudience;
  } else if (stranded > 0) {
    hint = kHintStranded;
  } else if (covered == 0) {
    // Also the answer when listing the rows failed, since the counters are then 0 as well.
    hint = kHintNoRows;
  } else if (gated > 0) {
    // One gated row is enough to choose this text, even when other covered rows are offered
    // without a condition.
    hint = kHintCapabilityGated;
  } else {
    hint = kHintOfferable;
  }

  json::Object projection_counts;
  for (const auto& [key, count] : by_projection) projection_counts.push_back(key, json::Value(count));
  json::Object out;
  out.push_back("live_self_grants", json::Value(static_cast<std::uint64_t>(grants.size())));
  out.push_back("covered_prefixes", string_array(prefixes));
  out.push_back("covers_trace", json::Value(covers_trace));
  out.push_back("promotion_audiences", string_array(audiences));
  out.push_back("covered_rows", json::Value(covered));
  out.push_back("stranded_covered_rows", json::Value(stranded));
  out.push_back("capability_gated_rows", json::Value(gated));
  out.push_back("rows_by_projection", json::Value(std::move(projection_counts)));
  out.push_back("hint", json::Value(hint));
  return json::Value(std::move(out));
}

// The caller must supply a non-null edge, which is dereferenced at once; the engine may be null.
// Each call reads afresh, so the parts of one report can be moments apart.
json::Value delivery_status_snapshot(const SnapshotInput& input) {
  const edge::Edge& edge = *input.edge;
  const std::string node_key_id = signer_key_id(edge);
  // An engine without a directory is treated as no engine at all, so the tests against null below
  // also guarantee a directory to read from.
  const engine::EngineServices* engine =
      input.engine != nullptr && input.engine->directory ? input.engine : nullptr;

  // 1. Targets.
  std::vector<std::string> targets;
  if (input.canonical_targets) {
    // Targets given by the caller win, even when the list is empty: the directory is asked only
    // when none were passed.
    targets = *input.canonical_targets;
  } else if (engine != nullptr) {
    try {
      targets = unique_key_ids(canonical_server_hints(*engine));
    } catch (const std::exception&) {
      // Failing to read the hints leaves no targets, so `peers` is empty and the hint may then say
      // that no peer is known.
      targets.clear();
    }
  }

  // 2. Trace plane.
  json::Value trace_plane =
      engine != nullptr
          ? trace_plane_reading(*engine, node_key_id)
          : only("error", "no engine handle \u2014 trace-plane gate not readable");

  // 3. Peers, one at a time.
  const std::shared_ptr<edge::transport::MeshTransport> mesh = mesh_of(edge);
  json::Array peers;
  bool any_knows = false, knows_without_kex = false;
  for (const std::string& key : targets) {
    // Without a mesh transport no peer counts as known, whatever the directory holds.
    const bool knows = mesh != nullptr && mesh->peer_binding(key).has_value();
    const bool kex = kex_present(edge, key);
    any_knows |= knows;
    // Gathered across peers: one known peer without keys sets it, even when another known peer has
    // them. A peer that is unknown and also lacks keys does not.
    knows_without_kex |= knows && !kex;
    json::Object peer;
    peer.push_back("key_id", json::Value(key));
    peer.push_back("knows_peer", json::Value(knows));
    peer.push_back("kex_present", json::Value(kex));
    // Needs both the transport binding and the keys. This does not take the `rooting` verdict into
    // account; that is reported beside it.
    peer.push_back("deliverable", json::Value(knows && kex));
    peer.push_back("rooting", engine != nullptr ? peer_rooting_verdict(*engine->directory, key)
                                                : only("verdict", "no_engine"));
    peers.push_back(json::Value(std::move(peer)));
  }

  // 4. Metrics, taken after the peers.
  const node::node_state::CarriageSnapshot carriage =
      node::node_state::carriage_snapshot(edge.metrics(), input.replication.get());
  // Must follow the loop, since both peer facts are complete only after the last target.
  json::Value diagnostics = build_round_diagnostics(
      carriage, edge_counts_of(edge.metrics()),
      PeerFacts{input.delivery_started, any_knows, knows_without_kex});

  json::Object out;
  out.push_back("delivery_started", json::Value(input.delivery_started));
  out.push_back("waiting_for_claim", json::Value(waiting_for_claim()));
  // Constant, because a report can only be built from an edge that exists.
  out.push_back("edge_up", json::Value(true));
  out.push_back("node_key_id", json::Value(node_key_id));
  // Empty without an engine, just as after a failed read of the steward bindings.
  out.push_back("consent_grantor_key_ids",
                string_array(engine != nullptr ? grantor_key_ids(*engine, node_key_id)
                                               : std::vector<std::string>{}));
  out.push_back("owner_key_record",
                json::Value(engine != nullptr ? owner_key_record(*engine, node_key_id)
                                              : std::string("unknown")));
  out.push_back("transport_present", json::Value(mesh != nullptr));
  out.push_back("canonical_targets", string_array(targets));
  out.push_back("peers", json::Value(std::move(peers)));
  out.push_back("trace_plane", std::move(trace_plane));
  out.push_back("round_diagnostics", std::move(diagnostics));
  out.push_back("note", json::Value(kStatusNote));
  return json::Value(std::move(out));
}

}  // namespace fenra::server::loops::delivery
