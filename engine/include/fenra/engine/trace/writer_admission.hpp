#pragma once

// Who may write a batch's rows where they say they belong. The writer is the node persisting
// the batch (the pipeline's scrub key id), not the agent that signed the trace. A self row is
// given the writer's identity as its target; a family, community or affiliations row passes
// only when the writer's principal is an admitted member of exactly the group it names, and an
// unknown scope word is refused (the trace tables accept only the seven words). One refused row
// refuses the batch.
//
// The admission (principal and group sets) is built on the first row that needs it and reused
// for the rest of the batch through the caller's slot; nothing outlives the batch, so a
// membership change counts from the next one. Reads go through the directory one at a time.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/write_scope/write_scope.hpp"
#include "fenra/records/trace_event.hpp"

namespace fenra::engine::trace {

using WriterAdmission = federation::write_scope::WriterScope;

// A self row's target becomes the identity behind the writer's key, or the key itself when the
// directory knows none; any target the trace carried is replaced. Other rows are untouched.
// The writer is one for the whole batch, so its identity is read once, at the first self row,
// and kept in `slot` for the rest. Throws IngestError (store, "resolve_identity_for_occurrence:
// {cause}").
void resolve_self_target(const federation::FederationDirectory& directory,
                         std::string_view writer_key_id, std::optional<std::string>& slot,
                         records::TraceEventRow& row);

// Passes the row or throws IngestError: WriteScope with the refusal (after one WARN event
// "fenra-persist: write-path cohort_scope refused (AV-45)"), or Store for a failed read
// ("writer principal: {cause}", "admission_family_key_ids: {cause}",
// "admission_community_key_ids: {cause}", "roster lookup: {cause}"). A refused row that names a
// group the directory does not hold is refused as scope_membership_unresolved.
void admit_row(const federation::FederationDirectory& directory, std::string_view writer_key_id,
               std::optional<WriterAdmission>& slot, const records::TraceEventRow& row);

}  // namespace fenra::engine::trace
