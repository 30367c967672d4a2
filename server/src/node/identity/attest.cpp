/*
 * Takes an attestation from unsigned input to a stored row. The signer's key id is settled first,
 * the input is stamped and turned into canonical bytes, those bytes are signed, the row is
 * assembled from bytes and signature, and the directory stores it. PreparedAttestationRow carries
 * the state between stamping and assembly, so a caller can also obtain the signatures elsewhere
 * and finish with base64 texts. Exceptions from signing, assembly, decoding and the directory
 * write are rethrown as AttestError, whose kind names the step.
 */
#include "node/identity/attest.hpp"

#include "node/config_plane/config_plane.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::server::routes::self::identity {

namespace json = base::json;

namespace {

// The prefix becomes part of the message, so the failing step can be read from what() alone as
// well as from kind().
std::string prefix_of(AttestError::Kind kind) {
  switch (kind) {
    case AttestError::Kind::Envelope:
      return "attestation envelope: ";
    case AttestError::Kind::AssemblyRefused:
      return "attestation assembly refused: ";
    case AttestError::Kind::Signature:
      return "attestation signature: ";
    case AttestError::Kind::Signing:
      return "attestation signing: ";
    case AttestError::Kind::Store:
      return "attestation store: ";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "";
}

constexpr std::string_view kNoLocalSigner =
    "Engine has no LocalSigner — sign_hybrid requires construction via with_signer / "
    "with_signer_arcs, not from_shared. Cohabitation consumers can rebuild a LocalSigner from "
    "DeRevuvo::keyring_signer().";

// A view over the same memory, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

AttestError::AttestError(Kind kind, std::string message)
    : base::Error(prefix_of(kind) + message), kind_(kind) {}

// An explicitly given key id wins, then the given signer's own id. For the engine's signer, the id
// is derived from the classical signer when there is one, else it is the local signer's own.
std::string signer_key_id(const AttestContext& context, const AttestSigner& signer) {
  if (const auto* as = std::get_if<LocalSignedAs>(&signer)) return as->key_id;
  if (const auto* local = std::get_if<LocalSigned>(&signer)) return local->signer->key_id();
  const auto& services = *context.services;
  // Checked before the classical signer is considered, because sign_with_signer signs with the
  // local signer in this case; a key id without it would lead to a row nobody can sign.
  if (!services.local_signer)
    throw AttestError(AttestError::Kind::Signing, std::string(kNoLocalSigner));
  if (!services.classical_signer) return services.local_signer->key_id();
  try {
    return records::federation_key_id_of(services.classical_signer);
  } catch (const std::exception& error) {
    throw AttestError(AttestError::Kind::Signing, error.what());
  }
}

records::HybridSignature sign_with_signer(const AttestContext& context, const AttestSigner& signer,
                                          std::string_view bytes) {
  const records::LocalSigner* local = nullptr;
  if (const auto* as = std::get_if<LocalSignedAs>(&signer)) local = as->signer;
  if (const auto* own = std::get_if<LocalSigned>(&signer)) local = own->signer;
  // Still null for EngineSigner, which carries no pointer; the engine's local signer is borrowed
  // for the call.
  if (local == nullptr) {
    local = context.services->local_signer.get();
    if (local == nullptr)
      throw AttestError(AttestError::Kind::Signing, std::string(kNoLocalSigner));
  }
  try {
    return local->sign_hybrid(bytes_of(bytes));
  } catch (const std::exception& error) {
    throw AttestError(AttestError::Kind::Signing, error.what());
  }
}

PreparedAttestationRow prepare_attestation_row(records::EmitAttestationInput input,
                                               const std::string& attesting_key_id,
                                               base::Instant now) {
  PreparedAttestationRow prepared;
  try {
    // Stamping changes the input in place, so it must run before the input is moved into the
    // result. The kept input and the signing bytes then describe the same envelope; stamping again
    // would give a different one.
    prepared.signing_bytes = engine::stamp_and_canonicalize(input, attesting_key_id, now);
  } catch (const std::exception& error) {
    throw AttestError(AttestError::Kind::AssemblyRefused, error.what());
  }
  prepared.input = std::move(input);
  prepared.attesting_key_id = attesting_key_id;
  return prepared;
}

records::Attestation finish_attestation_row(const PreparedAttestationRow& prepared,
                                            const records::HybridSignature& signature) {
  // Assembly gets the very bytes that were signed together with the stamped input they came from.
  // Changing either field of the prepared row after signing would separate the row from its
  // signature.
  try {
    return engine::assemble(prepared.attesting_key_id, prepared.signing_bytes, signature,
                            prepared.input)
        .row;
  } catch (const std::exception& error) {
    throw AttestError(AttestError::Kind::AssemblyRefused, error.what());
  }
}

// The two texts are decoded in separate steps so that the error names the half that is malformed.
// Other fields of the passed signature stay as the caller set them.
records::Attestation finish_attestation_row_b64(const PreparedAttestationRow& prepared,
                                                records::HybridSignature keys,
                                                std::string_view ed25519_sig_b64,
                                                std::string_view ml_dsa_65_sig_b64) {
  try {
    keys.classical.signature = base::base64_decode(ed25519_sig_b64);
  } catch (const std::exception& error) {
    throw AttestError(AttestError::Kind::Signature,
                      std::string("ed25519 signature is not base64: ") + error.what());
  }
  try {
    keys.pqc.signature = base::base64_decode(ml_dsa_65_sig_b64);
  } catch (const std::exception& error) {
    throw AttestError(AttestError::Kind::Signature,
                      std::string("ml-dsa-65 signature is not base64: ") + error.what());
  }
  return finish_attestation_row(prepared, keys);
}

records::Attestation sign_attestation_row(const AttestContext& context,
                                          const PreparedAttestationRow& prepared,
                                          const AttestSigner& signer) {
  return finish_attestation_row(prepared,
                                sign_with_signer(context, signer, prepared.signing_bytes));
}

// An envelope that is not an object, or a dimension that is missing or not a string, counts as no
// configuration row instead of raising an error. The match is case-sensitive: "config:a"
// qualifies, "Config:a" does not.
bool is_configuration_row(const records::Attestation& row) {
  if (!row.attestation_envelope.is_object()) return false;
  const json::Value* dimension = row.attestation_envelope.find("dimension");
  return dimension != nullptr && dimension->is_string() &&
         dimension->as_string().starts_with("config:");
}

std::string emit_attestation_row(const AttestContext& context, records::Attestation row) {
  // The id, the type and the configuration test are taken now because the row is moved into the
  // directory call below and must not be read afterwards.
  const std::string attestation_id = row.attestation_id;
  const std::string attestation_type = row.attestation_type;
  const bool configuration = is_configuration_row(row);
  const auto& directory = context.services->directory;
  if (!directory) {
    throw AttestError(AttestError::Kind::Store, "this node has no federation directory");
  }
  try {
    // Inserted and already held are both a written row.
    directory->put_attestation_authored(records::SignedAttestation{std::move(row)});
  } catch (const std::exception& error) {
    throw AttestError(AttestError::Kind::Store, error.what());
  }
  // Runs only after the write succeeded, so a snapshot rebuilt from here on can see the new row,
  // and a failed write leaves the cache alone. Recants and withdraws rows drop it whatever their
  // dimension, since they can take back an earlier configuration row without being one themselves.
  if (context.config_identity != nullptr &&
      (configuration || attestation_type == "recants" || attestation_type == "withdraws")) {
    node::config_plane::invalidate_config_snapshot(context.config_identity);
  }
  return attestation_id;
}

std::string emit_attestation_as(const AttestContext& context, const AttestSigner& signer,
                                records::EmitAttestationInput input) {
  // The key id goes into the signed bytes, so it has to be known before preparation. The same
  // signer is passed again for signing to keep id and signature together.
  const std::string key_id = signer_key_id(context, signer);
  const PreparedAttestationRow prepared =
      prepare_attestation_row(std::move(input), key_id, base::Instant::now());
  return emit_attestation_row(context, sign_attestation_row(context, prepared, signer));
}

}  // namespace fenra::server::routes::self::identity
