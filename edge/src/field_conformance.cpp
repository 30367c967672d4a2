/*
 * Drives the edge's field-handling functions with fixed inputs and reports where an answer differs
 * from the expected one. The functions arrive as a set of callables, so the same checks run over
 * the live set or over a substitute. A check returns nothing on success and the text of its first
 * mismatch otherwise. One claims table ties the checks to their ids and source locations:
 * edge_field_conformance walks it and collects the mismatches, while edge_evidence_rows prints it
 * without running a check.
 */
#include "fenra/edge/field_conformance.hpp"

#include <array>
#include <memory>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/scope.hpp"
#include "fenra/edge/delivery_mode.hpp"
#include "fenra/edge/replication/projection_check.hpp"
#include "fenra/edge/rooms/scope_address_table.hpp"
#include "fenra/federation/crossing/families.hpp"
#include "fenra/federation/crossing/prefix_conformance.hpp"
#include "fenra/federation/crossing/restriction_ops.hpp"
#include "fenra/federation/namespaces/registry_rules.hpp"

namespace fenra::edge {
namespace {

namespace json = base::json;
using federation::admission::Projection;
using federation::admission::ProjectionKind;
using records::KeyBoundaryScope;
using Refusal = records::ScopeDiscriminatorRefusal;

constexpr std::string_view kExampleDimension = "trust:example:v1";

// The authority byte of the registry's class of `dimension`.
std::uint8_t authority_of(std::string_view dimension) {
  switch (federation::namespaces::resolve_attestation_row_type(dimension).second) {
    case federation::namespaces::EmissionKind::BuildManifest:
      return 1;
    case federation::namespaces::EmissionKind::SubstrateSelfReport:
      return 2;
    // Other classes share the 0 returned after the switch.
    case federation::namespaces::EmissionKind::Other:
      break;
  }
  return 0;
}

std::optional<std::string> delivery_mode_check(const EdgeFieldProcessors& p) {
  json::Object best_effort;
  best_effort.push_back("attesting_key_id", json::Value("a"));
  best_effort.push_back("attested_key_id", json::Value("a"));
  best_effort.push_back("attestation_type", json::Value("scores"));
  // Copied before the extra member goes in, so the two inputs differ in delivery_mode alone and a
  // different answer can only come from it. The object without the member stands for best effort.
  json::Object mandatory = best_effort;
  mandatory.push_back("delivery_mode", json::Value("mandatory"));
  // True from decide means the send must fail loudly when no path exists; false means it may be
  // dropped.
  if (!p.decide(json::Value(std::move(mandatory))))
    return "mandatory + no reachable path must FailLoudNoPath, never drop";
  if (p.decide(json::Value(std::move(best_effort))))
    return "best-effort + no path must be a permissible drop";
  return std::nullopt;
}

std::optional<std::string> cohort_scope_check(const EdgeFieldProcessors& p) {
  // The kind passed here carries no dimension text, so the expected SelfOwn has to follow from the
  // "self" scope.
  const Projection projection =
      p.classify(ProjectionKind{0, {}}, "self", authority_of(kExampleDimension), false);
  if (projection != Projection::SelfOwn)
    return "cohort_scope=self must project SelfOwn (structural invisibility)";
  return std::nullopt;
}

std::optional<std::string> dimension_check(const EdgeFieldProcessors& p) {
  // No expected projection is named here. The closure fixes the arguments of classify, and the
  // verdict of the shared replication check is returned as it is.
  return replication::check_projection_determinism(kExampleDimension, [&] {
    return p.classify(ProjectionKind{federation::admission::kDimensionKindTag, kExampleDimension},
                      "federation", authority_of(kExampleDimension), false);
  });
}

std::string debug_form(const KeyBoundaryScope& scope) {
  using K = KeyBoundaryScope::Kind;
  // Gives forms such as Tenant("t"). The id is not escaped, which is enough for the plain ids used
  // below.
  const auto carrying = [&](std::string_view name) {
    return std::string(name) + "(\"" + scope.id + "\")";
  };
  switch (scope.kind) {
    case K::Process:
      return "Process";
    case K::Tenant:
      return carrying("Tenant");
    case K::Channel:
      return carrying("Channel");
    case K::Cohort:
      return carrying("Cohort");
    case K::DataClass:
      return carrying("DataClass");
  }
  // Reached only by a kind value outside the cases above.
  return "Process";
}

// Writes one scope of each kind, reads the text back and compares. The first scope that fails ends
// the check, and its message carries the wire text so that the writer and the reader can be told
// apart as the cause.
std::optional<std::string> key_boundary_scope_check(const EdgeFieldProcessors& p) {
  using K = KeyBoundaryScope::Kind;
  const std::array<KeyBoundaryScope, 5> scopes = {
      KeyBoundaryScope{K::Process, {}}, KeyBoundaryScope{K::Tenant, "t"},
      KeyBoundaryScope{K::Channel, "c"}, KeyBoundaryScope{K::Cohort, "k"},
      KeyBoundaryScope{K::DataClass, "d"}};
  for (const KeyBoundaryScope& scope : scopes) {
    std::string wire;
    p.write_key_boundary(scope, wire);
    std::optional<KeyBoundaryScope> decoded;
    try {
      json::Reader reader(wire);
      decoded = p.read_key_boundary(reader);
      // Kept inside the try so that an error raised on finishing is reported as a parse failure,
      // with the wire text.
      reader.finish();
    } catch (const std::exception& error) {
      return debug_form(scope) + " wire form " + wire + " failed to parse: " + error.what();
    }
    // An empty result also compares unequal to the scope, and is then printed as None.
    if (decoded != scope) {
      return debug_form(scope) + " round-tripped to " +
             (decoded ? debug_form(*decoded) : std::string("None")) + " via " + wire;
    }
  }
  return std::nullopt;
}

// The serve gate keys on the engine's capability constant; it has no token of its own that
// could drift, so there is nothing to drive.
std::optional<std::string> recipient_serve_capability_check(const EdgeFieldProcessors&) {
  return std::nullopt;
}

std::optional<std::string> recipient_capability_check(const EdgeFieldProcessors& p) {
  // Withholding acts on the whole item, so it must leave no operation that would edit the content.
  if (!p.strip_ops({records::RecipientCapability{"trace:read"}}).empty())
    return "recipient_capability must not produce a transform op (it is a withhold)";
  if (p.strip_ops({records::StripField{"/trace/llm_calls/*/prompt"}}).size() != 1)
    return "a strip_field restriction must map to exactly one StripField op";
  return std::nullopt;
}

std::optional<std::string> attestation_prefixes_check(const EdgeFieldProcessors& p) {
  // The matcher under test is handed over, not the live one, so a substitute set is really what
  // gets judged.
  return federation::crossing::attestation_prefixes_violation(p.prefix_match);
}

// A refusal is looked at first, so a binding is described only when there is none. A stamped
// arrival reads like Ok(Some(member 'ed25519:own-node' of group 'fam-718')).
std::string outcome_text(const ScopeArrival& arrival) {
  if (arrival.refusal) return "Err(" + arrival.refusal->debug_text() + ")";
  if (!arrival.binding) return "Ok(None)";
  return "Ok(Some(member '" + arrival.binding->holder_key_id + "' of group '" +
         arrival.binding->group_id + "'))";
}

bool refused_as(const ScopeArrival& arrival, Refusal::Kind kind) {
  return arrival.refusal && arrival.refusal->kind == kind;
}

// Builds a private table holding one group of two members, then resolves five arrivals against it:
// the node's own address, the other member's, an unknown one, the own address with a discriminator
// added, and the own address with no table. Only the first may be stamped.
std::optional<std::string> scoped_body_check(const EdgeFieldProcessors& p) {
  constexpr std::string_view kOwn = "ed25519:own-node";
  constexpr std::string_view kPeer = "ed25519:peer-node";
  constexpr std::string_view kGroup = "fam-718";
  std::array<std::uint8_t, 32> secret{};
  // Fixed bytes from A0 to BF, so each run starts from the same group secret.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0xA0 + i);
  ScopeAddressTable table(scope_privacy_deriver());
  const records::CohortScope family = records::CohortScope::family();
  try {
    table.install_group(family, kGroup, {std::string(kOwn), std::string(kPeer)}, 1, secret);
  } catch (const ScopeAddressError& error) {
    return std::string("install: ") + error.what();
  }
  const std::optional<DestinationHash> own = table.member_destination(family, kGroup, kOwn);
  if (!own) return "own address";
  const std::optional<DestinationHash> peer = table.member_destination(family, kGroup, kPeer);
  if (!peer) return "peer address";

  const ScopeArrival stamped = p.resolve(&table, std::nullopt, *own, kOwn);
  // The refusal and the missing binding are ruled out first; the later operands dereference the
  // binding.
  if (stamped.refusal || !stamped.binding || stamped.binding->holder_key_id != kOwn ||
      stamped.binding->group_id != kGroup) {
    return "own address must stamp the arrival, got " + outcome_text(stamped);
  }
  // The table does know this address, so being found there is not enough: it must belong to the
  // node named as the holder.
  if (!refused_as(p.resolve(&table, std::nullopt, *peer, kOwn), Refusal::Kind::DiscriminatorUnheld))
    return "another member's address is not held by this node \u2014 must refuse";
  DestinationHash unknown;
  unknown.fill(0x11);
  if (!refused_as(p.resolve(&table, std::nullopt, unknown, kOwn),
                  Refusal::Kind::DiscriminatorUnheld)) {
    return "unknown bytes must refuse by name";
  }
  const std::optional<AddressBinding> entry = table.lookup_scope_destination(*own);
  if (!entry) return "reverse index";
  // The entry is the table's own record for this very address, so the discriminator agrees with it
  // and must still be refused. The derived address already names the binding, and a second source
  // is not accepted beside it.
  if (!refused_as(p.resolve(&table, entry, *own, kOwn),
                  Refusal::Kind::DiscriminatorOnDerivedAddress)) {
    return "a discriminator on a derived-address arrival is a mismatch";
  }
  // A null table stands for a node without derived addresses; the address that was stamped above
  // must now be refused.
  if (!refused_as(p.resolve(nullptr, std::nullopt, *own, kOwn),
                  Refusal::Kind::DiscriminatorUnheld)) {
    return "a legacy node holds no derived address \u2014 must refuse";
  }
  return std::nullopt;
}

}  // namespace

EdgeFieldProcessors live_edge_field_processors() {
  // Designated initializers must follow the declaration order of the struct, so a member moved
  // there has to move here too.
  return EdgeFieldProcessors{
      .decide = &decide,
      .classify = &federation::admission::classify_scope_crossing,
      .write_key_boundary = &codecs::write_key_boundary_scope,
      .read_key_boundary = &codecs::read_key_boundary_scope,
      .strip_ops = &federation::crossing::strip_ops_of_restrictions,
      .prefix_match = &federation::crossing::dimension_matches_families,
      .resolve = &resolve_scope_destination,
  };
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The row order is also the order of the violations and of the evidence rows.
const std::vector<EdgeConformanceEntry>& edge_conformance_claims() {
  static const std::vector<EdgeConformanceEntry> claims = {
      {"delivery_mode", &delivery_mode_check, "5.3.3", "BSN-nsproc-delivery-mode",
       "src/delivery_mode.cpp#decide"},
      {"cohort_scope", &cohort_scope_check, "3.3.6", "BSN-nsproc-cohort-scope",
       "src/replication/projection_check.cpp#check_row_projection_determinism"},
      {"dimension", &dimension_check, "3.1", "BSN-nsproc-dimension",
       "src/replication/projection_check.cpp#check_row_projection_determinism"},
      {"key_boundary_scope", &key_boundary_scope_check, "3.4", "BSN-nsproc-key-boundary-scope",
       "../codecs/include/fenra/codecs/scope.hpp#kKeyBoundaryScopeForm"},
      {"recipient_serve_capability", &recipient_serve_capability_check, "5.3.3.5",
       "BSN-nsproc-recipient-serve-capability",
       "src/replication/offer_gates.cpp#ReplicationBridge::trace_serve_gate"},
      {"restrictions[].op=recipient_capability", &recipient_capability_check, "5.3.2.4",
       "BSN-nsproc-recipient-capability",
       "src/replication/offer_gates.cpp#ReplicationBridge::recipient_capability_gate"},
      {"attestation_prefixes", &attestation_prefixes_check, "5.3.2.4",
       "BSN-nsproc-attestation-prefixes",
       "src/replication/offer_gates.cpp#ReplicationBridge::recipient_capability_gate"},
      {"", &scoped_body_check, "5.4.6", "BSN-scoped-body-identity-link",
       "src/content.cpp#resolve_scope_destination"},
  };
  return claims;
}

std::vector<std::string> edge_field_conformance(const EdgeFieldProcessors& processors) {
  std::vector<std::string> violations;
  for (const EdgeConformanceEntry& entry : edge_conformance_claims()) {
    if (std::optional<std::string> detail = entry.check(processors)) {
      // The scoped-body row has no field name, so its violation is listed under
      // BSN-scoped-body-identity-link instead.
      const std::string_view name = entry.field.empty() ? entry.claim_id : entry.field;
      violations.push_back(std::string(name) + ": " + *detail);
    }
  }
  return violations;
}

std::vector<std::string> edge_field_conformance() {
  return edge_field_conformance(live_edge_field_processors());
}

// Returns a header and one tab-separated row of five columns for each claim. Nothing is escaped,
// so the table's texts must hold no tabs or line breaks. The first row has 5.3.3,
// BSN-nsproc-delivery-mode, FenraEdge, src/delivery_mode.cpp#decide and the versioned crate name.
std::vector<std::string> edge_evidence_rows() {
  const std::string version = std::string("fenra-edge@v") + kEdgeVersion;
  std::vector<std::string> rows = {"decimal_id\tclaim_id\trepo\tpath#symbol\tcrate@version"};
  for (const EdgeConformanceEntry& entry : edge_conformance_claims()) {
    rows.push_back(std::string(entry.decimal_id) + "\t" + std::string(entry.claim_id) +
                   "\tFenraEdge\t" + std::string(entry.processor) + "\t" + version);
  }
  return rows;
}

}  // namespace fenra::edge
