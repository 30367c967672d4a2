#include "fenra/engine/cold_path_completion.hpp"

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {

namespace {

// The events belong to the write doors that started the task.
constexpr std::string_view kLogTarget = "fenra_persist::python";

}  // namespace

PqcHalf sign_canonical_envelope(const records::LocalSigner& signer,
                                const base::json::Value& envelope,
                                std::string_view scrub_signature_classical) {
  std::string message;
  try {
    message = base::json::jcs_canonical_bytes(envelope);
  } catch (const std::exception& error) {  // its text begins "jcs (rfc 8785): "
    throw CanonicalSignError(std::string("canonicalize: ") + error.what());
  }
  try {
    const std::vector<std::uint8_t> classical = base::base64_decode(scrub_signature_classical);
    message.append(reinterpret_cast<const char*>(classical.data()), classical.size());
  } catch (const std::exception& error) {
    throw CanonicalSignError(std::string("classical_sig base64 decode: ") + error.what());
  }
  PqcHalf half;
  try {
    half.signature_b64 = base::base64_encode(signer.sign_pqc(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(message.data()), message.size())));
  } catch (const std::exception& error) {
    throw CanonicalSignError(std::string("sign: ") + error.what());
  }
  try {
    std::optional<std::string> key = signer.local_pqc_public_key_b64();
    if (!key) throw CanonicalSignError("no ML-DSA-65 key");
    half.public_key_b64 = std::move(*key);
  } catch (const std::exception& error) {
    throw CanonicalSignError(std::string("public_key: ") + error.what());
  }
  return half;
}

void cold_path_pqc_sign(const ColdPathCompletion& completion) noexcept {
  struct Names {
    std::string_view id_field;
    std::string_view attach_failed;
  };
  const Names names = [&]() -> Names {
    switch (completion.kind) {
      case PendingRecordKind::kAttestation:
        return {"attestation_id",
                "cold-path PQC attach_attestation_pqc_signature failed; row stays hybrid-pending"};
      case PendingRecordKind::kRevocation:
        return {"revocation_id",
                "cold-path PQC attach_revocation_pqc_signature failed; row stays hybrid-pending"};
      case PendingRecordKind::kKey:
        break;
    }
    return {"key_id", "cold-path PQC attach_key_pqc_signature failed; row stays hybrid-pending"};
  }();
  try {
    PqcHalf half;
    try {
      half = sign_canonical_envelope(*completion.signer, completion.envelope,
                                     completion.scrub_signature_classical);
    } catch (const CanonicalSignError& error) {
      base::log::warn(kLogTarget, "cold-path PQC sign failed; row stays hybrid-pending",
                      {{names.id_field, std::string_view(completion.id)},
                       {"error", std::string_view(error.what())}});
      return;
    }
    try {
      switch (completion.kind) {
        case PendingRecordKind::kAttestation:
          completion.directory->attach_attestation_pqc_signature(completion.id,
                                                                 half.signature_b64);
          break;
        case PendingRecordKind::kRevocation:
          completion.directory->attach_revocation_pqc_signature(completion.id,
                                                                half.signature_b64);
          break;
        case PendingRecordKind::kKey:
          completion.directory->attach_key_pqc_signature(completion.id, half.public_key_b64,
                                                         half.signature_b64);
          break;
      }
    } catch (const std::exception& error) {
      base::log::warn(kLogTarget, names.attach_failed,
                      {{names.id_field, std::string_view(completion.id)},
                       {"error", std::string_view(error.what())}});
    }
  } catch (...) {
    // A logging failure has nowhere to go; the row stays pending for the sweep.
  }
}

}  // namespace fenra::engine
