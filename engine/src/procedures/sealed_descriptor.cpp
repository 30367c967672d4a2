// Sealing and opening a blob's description (see sealed_descriptor.hpp).

#include "fenra/engine/sealed_descriptor.hpp"

#include <string>

#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/tier_read.hpp"
#include "fenra/federation/sealed_read/chunk_dag_read.hpp"
#include "procedures/sealed_store.hpp"

namespace fenra::engine {

namespace {

namespace at_rest = federation::at_rest;
using federation::BlobError;

// Borrows the caller's bytes without copying them, and keeps "no associated data" distinct from
// present but empty data.
std::optional<at_rest::ByteView> view_of(const std::optional<federation::BlobBytes>& bytes) {
  if (!bytes) return std::nullopt;
  return at_rest::ByteView(*bytes);
}

}  // namespace

// Seals a short description under a key derived for this blob and key_id. Its counterpart
// open_blob_descriptor derives the key the same way from the viewer.
federation::BlobBytes seal_blob_descriptor(const AdoptEngine& engine,
                                           const federation::BlobHash& sha256,
                                           std::string_view key_id, at_rest::ByteView plaintext) {
  resolve_sentinel_for_door(engine);
  // Checked before any key work. A plaintext of exactly the cap is accepted; one byte more is
  // refused.
  if (plaintext.size() > kDescriptorPlaintextCap) {
    throw BlobError::invalid_argument(
        "descriptor plaintext is " + std::to_string(plaintext.size()) + " bytes, over the " +
        std::to_string(kDescriptorPlaintextCap) +
        "-byte cap: a sealed descriptor is `{name, format, codec?}`, not a payload");
  }
  const SealedStoreOf sealed(engine);
  const at_rest::Dek dek = at_rest::descriptor_dek_for_blob(sealed.store(), sha256, key_id);
  // The associated data is built from the blob's hash, so a sealed description moved to another
  // blob fails authentication there.
  const federation::BlobBytes aad = at_rest::sealed_descriptor_aad(sha256);
  try {
    // The 32-byte key selects AES-256-GCM. The sealed result is then encoded as one self-contained
    // envelope, the form that parse_at_rest_envelope reads back.
    return at_rest::encode_at_rest_envelope(at_rest::aes_gcm_seal(
        at_rest::DekView(dek.data(), 32), at_rest::ByteView(aad), plaintext));
  } catch (const at_rest::AtRestCryptoError& error) {
    throw at_rest::at_rest_crypto_error(error);
  }
}

// Runs in a fixed order: size cap, key, proof that the viewer can open the blob, envelope parsing,
// then decryption. The aad argument belongs to the blob and not to the description, whose
// associated data is rebuilt from the hash.
federation::BlobBytes open_blob_descriptor(const AdoptEngine& engine,
                                           const federation::BlobHash& sha256,
                                           std::string_view viewer, at_rest::ByteView sealed_bytes,
                                           const std::optional<federation::BlobBytes>& aad) {
  resolve_sentinel_for_door(engine);
  // The sealed form has a cap of its own, compared with the full envelope size before anything is
  // derived or parsed.
  if (sealed_bytes.size() > kSealedDescriptorCap) {
    throw BlobError::invalid_argument("sealed descriptor is " +
                                      std::to_string(sealed_bytes.size()) + " bytes, over the " +
                                      std::to_string(kSealedDescriptorCap) + "-byte cap");
  }
  const SealedStoreOf sealed(engine);
  const federation::sealed_read::SealedStore store = sealed.store();
  const at_rest::Dek dek = at_rest::descriptor_dek_for_blob(store, sha256, viewer);
  // The blob must open under the caller's associated data before its description is shown; what
  // is read is dropped. An empty blob has no first byte, so it is read whole.
  try {
    (void)federation::sealed_read::read_blob_range_as(store, sha256, viewer, 0, 0, view_of(aad));
  } catch (const BlobError& error) {
    // Asking for bytes 0 to 0 of an empty blob can't be satisfied, and only that kind leads to the
    // full read. Every other error, a failed seal included, is passed on and ends the call.
    if (error.kind() != BlobError::Kind::RangeNotSatisfiable) throw;
    (void)at_rest::read_blob_as_viewer(store, sha256, viewer, view_of(aad));
  }
  at_rest::AtRestEnvelope envelope;
  try {
    // The envelope comes from the caller, so one that doesn't parse is an invalid argument and not
    // a store or crypto failure.
    envelope = at_rest::parse_at_rest_envelope(sealed_bytes);
  } catch (const at_rest::AtRestCryptoError& error) {
    throw BlobError::invalid_argument(std::string("sealed descriptor is not an at-rest envelope: ") +
                                      error.what());
  }
  const federation::BlobBytes descriptor_aad = at_rest::sealed_descriptor_aad(sha256);
  try {
    return at_rest::aes_gcm_open(at_rest::DekView(dek.data(), 32),
                                 at_rest::ByteView(descriptor_aad), envelope);
  } catch (const at_rest::AtRestCryptoError& error) {
    // An authentication failure is reported as a seal that did not open for this blob, the same
    // error kind that check_sealed in the custody report looks for. Other crypto errors go through
    // the general conversion.
    if (error.kind() == at_rest::AtRestCryptoError::Kind::SealDidNotOpen) {
      throw BlobError::seal_did_not_open(sha256);
    }
    throw at_rest::at_rest_crypto_error(error);
  }
}

}  // namespace fenra::engine
