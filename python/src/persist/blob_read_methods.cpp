// The storage-layer reads of a blob by its address: the stored body (for a sealed tier the
// envelope, never opened), whether a row exists, a byte range of the stored bytes, and the body
// served to a federation peer behind the disk-pressure gate, the holders' quarantine standing
// and the tombstone fold. They are meant for relaying; content is read through the viewer doors.
// Each call opens the store's sides over the engine's backend and keeps nothing.

#include "persist/blob_read_methods.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/audience/disk_pressure.hpp"
#include "fenra/federation/quarantine/quarantine_fold.hpp"
#include "fenra/federation/sealed_read/tombstone_fold.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/backend.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

// The blob's local holders on the engine's own backend.
std::vector<std::string> local_holders(const engine::EngineHandle& h, const EngineStore&,
                                       const federation::BlobHash& sha256) {
  return h.parts().backend->list_local_holders(sha256);
}

// A copy of the monitor's published snapshot, taken once: a tier change during the call does
// not move its decision. Without a monitor the tier is normal and nothing is refused.
federation::audience::DiskPressureSnapshot disk_pressure_now(const engine::EngineHandle& h) {
  if (const auto& monitor = h.parts().disk_pressure) return monitor->current_snapshot();
  return {};
}

// The slot check of the serve path: the process-wide slot, read under its lock, must still
// hold an engine (EngineError cell_missing, "engine cell missing", otherwise). One process
// hosts one engine, so the engine the slot holds is this handle's.
void require_engine_cell(const engine::EngineHandle& h) { (void)h.self_key_id(); }

}  // namespace

std::string local_derived_key_id(const engine::EngineHandle& h, KeyIdFailure failure) {
  try {
    std::string node = node_identity(h);
    if (!node.empty()) return node;
    if (const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer) {
      return engine::derive_key_id(*signer);
    }
    return engine::federation_key_id_of(h.parts().services);
  } catch (const base::Error& cause) {
    std::string text = std::string("local derived key id: ") + cause.what();
    if (failure == KeyIdFailure::kInvalidArgument) {
      throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
    }
    throw federation::BlobError::backend(std::move(text));
  }
}

bool has_blob_json(engine::EngineHandle& h, const std::string& sha256_hex) {
  const federation::BlobHash sha = parse_sha256_hex(sha256_hex);
  return engine_blob_storage(h)->has_blob(sha);
}

std::string minter_of_blob_json(engine::EngineHandle& h, const std::string& sha256_hex) {
  const federation::BlobHash sha = parse_sha256_hex(sha256_hex);
  const std::optional<std::string> minter = engine_blob_storage(h)->minter_of_blob(sha);
  if (!minter) return "null";
  std::string out;
  base::json::write_string(*minter, out);
  return out;
}

ByteRangeAnswer get_blob_range(engine::EngineHandle& h, const std::string& sha256_hex,
                               std::uint64_t start, std::uint64_t end_inclusive) {
  const federation::BlobHash sha = parse_sha256_hex(sha256_hex);
  std::optional<federation::BlobRange> range =
      engine_blob_storage(h)->get_blob_range(sha, start, end_inclusive);
  if (!range) return std::monostate{};
  if (auto* data = std::get_if<federation::blob_range::Bytes>(&*range)) {
    return std::move(data->bytes);
  }
  const auto& ref = std::get<federation::blob_range::External>(*range);
  return ExternalRangeText{ref.external_uri, ref.range_start, ref.range_end_inclusive};
}

std::string serve_blob_to_peer_json(engine::EngineHandle& h, const std::string& sha256_hex,
                                    const std::string& /*requesting_peer_key_id*/) {
  const federation::BlobHash sha = parse_sha256_hex(sha256_hex);
  require_engine_cell(h);
  const federation::audience::DiskPressureSnapshot pressure = disk_pressure_now(h);
  const EngineStore store = engine_store(h);
  const std::vector<std::string> holders = local_holders(h, store, sha);

  if (pressure.refuses_proxy_serves) {
    // Under pressure only this node's own content is still served; the engine keeps no family
    // predicate, so family content is proxied content here.
    const std::string self = local_derived_key_id(h);
    const std::optional<federation::BlobProvenance> provenance =
        store.storage->blob_provenance(sha);
    if (!provenance || !provenance->author_key_id || *provenance->author_key_id != self) {
      throw federation::BlobError::disk_pressure_proxy_refused(pressure.tier, "serve");
    }
  }

  const federation::FederationDirectory& directory = *store.services.directory;
  const base::Instant now = base::Instant::now();
  for (const std::string& holder : holders) {
    federation::quarantine::QuarantineFold fold;
    try {
      fold = federation::quarantine::resolve_quarantine(directory, holder, now);
    } catch (const records::FederationError& failure) {
      throw federation::BlobError::invalid_argument("quarantine consult for holder " + holder +
                                                    ": " + failure.what() + " (" +
                                                    std::string(failure.kind_token()) + ")");
    }
    if (fold.withholds()) throw federation::BlobError::quarantine_withheld(holder);
  }

  federation::sealed_read::fold_blob_tombstones(directory, sha);
  const std::optional<federation::BlobBody> body = store.storage->get_blob(sha);
  if (!body) throw federation::BlobError::not_held(sha);
  return blob_body_text(*body);
}

}  // namespace fenra::py::persist_engine
