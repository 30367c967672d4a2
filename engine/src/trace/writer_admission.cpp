/*
 * Decides whether a row may be written under the cohort scope it names, and fills in the target of
 * rows scoped to self. admit_row judges group scopes against the writer's memberships from the
 * federation directory, and either returns or logs and throws. Each function takes a caller-owned
 * slot that keeps directory answers between rows, so a run of rows from one writer doesn't repeat
 * those reads.
 */
#include "fenra/engine/trace/writer_admission.hpp"

#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/engine/trace/ingest_error.hpp"
#include "fenra/engine/trace/trace_signature.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::engine::trace {

namespace {

namespace ws = federation::write_scope;
using records::FederationError;
using records::WriteScopeRefusal;

constexpr std::string_view kRefusedEvent = "fenra-persist: write-path cohort_scope refused (AV-45)";
constexpr std::string_view kWritePath = "trace_ingest";

// Turns a directory failure into a store error prefixed with the label, which tells which read
// failed. Other exception types pass through unchanged.
template <typename Read>
auto read_or_fail(std::string_view label, Read&& read) {
  try {
    return read();
  } catch (const FederationError& e) {
    throw IngestError::store_backend(std::string(label) + ": " + e.what());
  }
}

// Reuses the slot while the writer stays the same and rebuilds it for another. The returned
// reference points into the slot, so it holds only until the slot is next assigned.
const WriterAdmission& admission_for(const federation::FederationDirectory& directory,
                                     std::string_view writer_key_id,
                                     std::optional<WriterAdmission>& slot) {
  if (slot && slot->key_id == writer_key_id) return *slot;
  std::string principal =
      read_or_fail("writer principal", [&] { return directory.principal_of(writer_key_id); });
  const std::vector<std::string> families = read_or_fail(
      "admission_family_key_ids", [&] { return directory.active_family_key_ids_for(principal); });
  const std::vector<std::string> communities = read_or_fail("admission_community_key_ids", [&] {
    return directory.active_community_key_ids_for(principal);
  });
  // Assigned after the three reads have succeeded, so a failure leaves the slot as it was. The
  // principal is moved last because both membership reads need it.
  slot = ws::writer_scope_with_memberships(std::string(writer_key_id), std::move(principal),
                                           families, communities);
  return *slot;
}

// Whether the group a refused row names is held here at all.
bool group_held(const federation::FederationDirectory& directory, ws::CohortScope scope,
                const std::string& target) {
  return read_or_fail("roster lookup", [&] {
    if (scope == ws::CohortScope::family) return directory.lookup_family(target).has_value();
    // Every scope but family is looked up as a community, which includes affiliations.
    return directory.lookup_community(target).has_value();
  });
}

[[noreturn]] void refuse(const records::TraceEventRow& row, const WriteScopeRefusal& refusal) {
  std::vector<base::log::Field> fields = {{"metric", ws::kRefusedWriteScopeMetric},
                                          {"write_path", kWritePath},
                                          {"scope", row.cohort_scope},
                                          {"reason", ws::scope_refusal_label(refusal)}};
  if (row.cohort_target_id) fields.emplace_back("target", *row.cohort_target_id);
  base::log::emit(base::log::Level::kWarn, kIngestLogTarget, kRefusedEvent, fields);
  throw IngestError::write_scope(refusal);
}

}  // namespace

// The slot isn't tied to a key, unlike the one in admission_for, so it must serve a single writer.
void resolve_self_target(const federation::FederationDirectory& directory,
                         std::string_view writer_key_id, std::optional<std::string>& slot,
                         records::TraceEventRow& row) {
  if (row.cohort_scope != "self") return;
  if (!slot) {
    const std::optional<records::IdentityOccurrence> occurrence =
        read_or_fail("resolve_identity_for_occurrence",
                     [&] { return directory.lookup_identity_for_occurrence(writer_key_id); });
    // A writer key with no identity occurrence stands as its own target.
    slot = occurrence ? occurrence->identity_key_id : std::string(writer_key_id);
  }
  // Replaces any target the row arrived with.
  row.cohort_target_id = *slot;
}

void admit_row(const federation::FederationDirectory& directory, std::string_view writer_key_id,
               std::optional<WriterAdmission>& slot, const records::TraceEventRow& row) {
  const std::optional<ws::CohortScope> scope = ws::parse_cohort_scope(row.cohort_scope);
  if (!scope) {
    refuse(row, WriteScopeRefusal{WriteScopeRefusal::Kind::InvalidCohortScope, row.cohort_scope});
  }
  // The remaining valid scopes, such as self, pass without a membership check or a directory read.
  if (scope != ws::CohortScope::family && scope != ws::CohortScope::community &&
      scope != ws::CohortScope::affiliations) {
    return;
  }
  const WriterAdmission& admission = admission_for(directory, writer_key_id, slot);
  std::optional<std::string_view> target;
  if (row.cohort_target_id) target = *row.cohort_target_id;
  std::optional<WriteScopeRefusal> refusal =
      ws::write_scope_verdict(admission, row.cohort_scope, target);
  if (!refusal) return;
  // Looked up only after a refusal, so admitted rows cost no roster read. The row is refused
  // either way; a group not held here just changes the reason to MembershipUnresolved.
  if (row.cohort_target_id && !group_held(directory, *scope, *row.cohort_target_id)) {
    refusal = WriteScopeRefusal{WriteScopeRefusal::Kind::MembershipUnresolved, {}};
  }
  refuse(row, *refusal);
}

}  // namespace fenra::engine::trace
