/*
 * Abandons an unsealed stream on behalf of the signer that owns it. The signer's key id is derived
 * first, the store then judges the request and acts on it in one call, and the kind it answers is
 * turned into either a result or an error.
 */
#include "fenra/federation/blob/stream_abandon.hpp"

#include <span>
#include <string>

#include "fenra/base/error.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::federation::blob {

AbandonOutcome abandon_stream(const BlobStorage& store, const records::LocalSigner& signer,
                              std::string_view stream_id) {
  // The owner an append records is this derived id, so the floor compares against it.
  std::string caller;
  try {
    caller = records::format_key_id(signer.key_id(), std::span(signer.public_key()));
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("abandon_stream: signer: ") + error.what());
  }
  const AbandonFloorOutcome floor = store.abandon_stream_floor(stream_id, caller);
  const std::string id(stream_id);
  // Three of the kinds are refusals and throw invalid_argument, each with its own leading word; a
  // failure to derive the signer's id is a backend error instead. floor.outcome is read only for
  // kDone.
  switch (floor.kind) {
    case AbandonFloorOutcome::Kind::kStreamUnknown:
      throw BlobError::invalid_argument("stream_unknown: no stream " + id + " is held here");
    case AbandonFloorOutcome::Kind::kStreamNotOwned:
      throw BlobError::invalid_argument(
          "stream_not_owned: stream " + id +
          " belongs to another writer; only its owner abandons it (FenraPersist#954)");
    case AbandonFloorOutcome::Kind::kStreamSealed:
      throw BlobError::invalid_argument(
          "stream_sealed: stream " + id +
          " is sealed; a sealed DAG is evicted, not abandoned (FenraPersist#954)");
    case AbandonFloorOutcome::Kind::kDone:
      break;
  }
  return floor.outcome;
}

}  // namespace fenra::federation::blob
