#pragma once

// The edge's self-check of its routing processors: for every envelope field the edge owns, the
// processor that decides something from the field's value is driven with fixed inputs and what
// it decides is compared with what its clause requires; one further claim holds the admission
// of an in-link discriminator against a scope-address table of the check's own. The evidence
// rows publish the same table as the implementation list. Pure: no engine, store, network or
// edge runtime; every call builds its inputs afresh and keeps nothing, so any thread may call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/edge/content.hpp"
#include "fenra/edge/version.hpp"
#include "fenra/federation/admission/row_projection.hpp"
#include "fenra/records/consent_policy.hpp"
#include "fenra/records/scope.hpp"

namespace fenra::base::json {
class Reader;
class Value;
}  // namespace fenra::base::json

namespace fenra::edge {

// The processors the checks drive. The defaults are the live ones; a test puts a faulty one in
// to see its violation reported.
struct EdgeFieldProcessors {
  bool (*decide)(const base::json::Value& body);
  federation::admission::Projection (*classify)(const federation::admission::ProjectionKind& kind,
                                                std::string_view cohort_scope,
                                                std::uint8_t authority_class, bool structural);
  void (*write_key_boundary)(const records::KeyBoundaryScope& scope, std::string& out);
  std::optional<records::KeyBoundaryScope> (*read_key_boundary)(base::json::Reader& reader);
  std::vector<records::StripField> (*strip_ops)(
      const std::vector<records::RestrictionOp>& restrictions);
  bool (*prefix_match)(const std::vector<std::string>& prefixes, std::string_view dimension);
  ScopeArrival (*resolve)(const ScopeAddressing* addressing,
                          const std::optional<AddressBinding>& reply_path,
                          const std::optional<records::ScopeDiscriminator>& discriminator,
                          std::string_view local_key_id);
};
EdgeFieldProcessors live_edge_field_processors();

// One claim of the table: the field (empty for the scoped-body claim, which reports under its
// claim id), its clause, its claim id, the processor's `path#symbol`, and its check (none when
// the claim holds).
struct EdgeConformanceEntry {
  std::string_view field;
  std::optional<std::string> (*check)(const EdgeFieldProcessors& processors);
  std::string_view decimal_id;
  std::string_view claim_id;
  std::string_view processor;
};

// The seven field entries in table order, then the scoped-body claim.
const std::vector<EdgeConformanceEntry>& edge_conformance_claims();

// Every check in order, each violation as "{field}: {detail}" ("{claim_id}: {detail}" for the
// scoped-body claim); a failing check does not stop the later ones. Empty when all hold.
std::vector<std::string> edge_field_conformance(const EdgeFieldProcessors& processors);
std::vector<std::string> edge_field_conformance();

// The header "decimal_id\tclaim_id\trepo\tpath#symbol\tcrate@version", then one row per claim
// in table order: "{decimal_id}\t{claim_id}\tFenraEdge\t{path#symbol}\tfenra-edge@v{version}".
std::vector<std::string> edge_evidence_rows();

}  // namespace fenra::edge
