#pragma once

// The gate an acceptance edge passes before it is stored. An acceptance edge is a node's own
// trust edge to a root: a `delegates_to` labelled "trust:accepts:v1" (or a genesis-bundle row
// of that shape) whose attested key is the root. Every such edge names the lineage head it
// attaches on (`attached_head_digest`); one this node authors must name the head it serves for
// the root: the witnessed head, inside the root's attach window, in witnessed mode; the head it
// holds while witnessed mode is off. An identical re-offer of a stored edge passes.
//
// Runs in the attestation admission gate and in the shared local-write checks, on every
// backend. Rows that are no acceptance edge leave without a read; otherwise the reads are, as
// far as the steps reach: lineage_head of the root, get_attestation of the edge's id (the
// unsupported-operation answer counts as no row), resolve_witness_config of the root. Writes
// nothing; a refusal (trust_root_head_unnamed or trust_root_head_stale) or a read's error
// aborts the write. Threads: the caller's.

#include <optional>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::lineage {

// The edge's fields as the record being written carries them.
struct AcceptanceEdgeView {
  std::optional<std::string_view> attestation_id;  // none: a local write not yet assigned one
  std::string_view attesting_key_id;
  std::string_view attestation_type;
  std::string_view attested_key_id;  // a local write naming no subject passes its attester
  const base::json::Value& attestation_envelope;
};

// `now` is the writer's clock reading; `authored_here` is true for this node's own writes.
void check_acceptance_edge(const FederationDirectory& directory, const AcceptanceEdgeView& edge,
                           base::Instant now, bool authored_here);

}  // namespace fenra::federation::lineage
