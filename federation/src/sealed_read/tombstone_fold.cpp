// blob_tombstone_pair and fold_blob_tombstones (see tombstone_fold.hpp).

#include "fenra/federation/sealed_read/tombstone_fold.hpp"

#include <utility>
#include <vector>

#include "admission/steward_binding.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/federation/admission/withdraws_rule.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::sealed_read {

namespace {

using records::Attestation;
using records::FederationError;

bool is_retraction(std::string_view type) { return type == "withdraws" || type == "recants"; }

// The admission rule of one retraction at `depth`, or none when it does not count. The rule is
// the withdrawal ladder (who may retract the target); a `recants` is the same retraction by its
// issuer, so it is judged on the same ladder. Refusals of the statement itself (not admitted, a
// key-grant target, a rule this node does not carry) make it not count; every other failure is
// a failure of the fold.
std::optional<std::uint8_t> admitted_rule(const FederationDirectory& directory,
                                          const Attestation& statement, std::uint32_t depth) {
  try {
    if (statement.attestation_type == "withdraws") {
      return admission::derive_withdraws_admission_rule(directory, statement, depth);
    }
    Attestation as_withdrawal = statement;
    as_withdrawal.attestation_type = "withdraws";
    return admission::derive_withdraws_admission_rule(directory, as_withdrawal, depth);
  } catch (const FederationError& error) {
    if (error.kind() == FederationError::Kind::WithdrawsNotAdmitted ||
        error.kind() == FederationError::Kind::InvalidArgument) {
      return std::nullopt;
    }
    throw;
  }
}

}  // namespace

std::optional<TombstonePair> blob_tombstone_pair(const FederationDirectory& directory,
                                                 const BlobHash& sha256) {
  const std::vector<Attestation> bindings =
      directory.attestations_binding_content(base::hex_encode(sha256));
  if (bindings.empty()) return std::nullopt;

  std::optional<TombstonePair> last;
  for (const Attestation& binding : bindings) {
    const std::vector<Attestation> statements =
        directory.list_attestations_referencing(binding.attestation_id);
    std::vector<Attestation> working{binding};
    for (const Attestation& statement : statements) {
      if (statement.attestation_id == binding.attestation_id) continue;
      if (!is_retraction(statement.attestation_type)) {
        working.push_back(statement);
        continue;
      }
      const std::uint32_t depth = directory.withdraws_admission_depth(statement.attestation_id)
                                      .value_or(admission::kUnrecordedWithdrawsDepth);
      const std::optional<std::uint8_t> rule = admitted_rule(directory, statement, depth);
      if (!rule) continue;
      Attestation admitted = statement;
      admitted.withdraws_admission_rule = *rule;
      working.push_back(std::move(admitted));
    }
    if (!admission::withdrawn_attestation_ids(working).contains(binding.attestation_id)) {
      return std::nullopt;  // one standing binding keeps the bytes readable
    }
    std::vector<Attestation> retractions;
    for (const Attestation& row : working) {
      if (row.attestation_id != binding.attestation_id && is_retraction(row.attestation_type)) {
        retractions.push_back(row);
      }
    }
    const Attestation* retiring = admission::governing_attestation(retractions);
    last = TombstonePair{binding.attestation_id, retiring != nullptr
                                                     ? retiring->attestation_id
                                                     : std::string(kUnnamedRetraction)};
  }
  return last;
}

void fold_blob_tombstones(const FederationDirectory& directory, const BlobHash& sha256) {
  std::optional<TombstonePair> pair;
  try {
    pair = blob_tombstone_pair(directory, sha256);
  } catch (const FederationError& error) {
    throw BlobError::backend(std::string("tombstone fold: ") + error.what());
  }
  if (pair) {
    throw BlobError::withdrawn(sha256, std::move(pair->binding_attestation_id),
                               std::move(pair->retired_by));
  }
}

}  // namespace fenra::federation::sealed_read
