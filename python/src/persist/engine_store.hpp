#pragma once

// The store sides a blob or key door works on: the engine's services with its store's
// directory, and its blob storage, opened over the engine's backend for one call; nothing is
// kept between calls. Shared by every door that reads or writes content at rest.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/at_rest/cascade.hpp"
#include "fenra/federation/at_rest/tier_read.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/key_grants/key_grant_set.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"
#include "persist/engine_methods.hpp"

namespace fenra::py::persist_engine {

struct EngineStore {
  engine::EngineServices services;  // services.directory is the store's own directory
  std::shared_ptr<const federation::BlobStorage> storage;
};

EngineStore engine_store(const engine::EngineHandle& h);
// The blob side alone, for the doors that read no directory.
std::shared_ptr<const federation::BlobStorage> engine_blob_storage(const engine::EngineHandle& h);

// The store sides as the sealed readers reach them: the engine store, the directory's audience
// and the at-rest cascade over both, for one call. Not copyable: the audience and the cascade
// borrow the store's directory and blob storage.
class ViewerStore {
 public:
  explicit ViewerStore(const engine::EngineHandle& h);
  ViewerStore(const ViewerStore&) = delete;
  ViewerStore& operator=(const ViewerStore&) = delete;

  const EngineStore& store() const { return store_; }
  const federation::audience::AudienceResolver& audience() const { return audience_; }
  federation::sealed_read::SealedStore sealed() const {
    return {*store_.storage, *store_.services.directory, audience_, cascade_};
  }

 private:
  EngineStore store_;
  federation::audience::DirectoryAudience audience_;
  federation::at_rest::StoreViewerCascade cascade_;
};

// Community data-key rows an older release stamped with the minter sentinel take this node's key
// id. Construction already did it and marked the backend, so this is a check only; a backend not
// marked runs the repair now. A failure is backend "V145 minter sentinel (#848): {cause}".
void resolve_minter_sentinel_for_door(const engine::EngineHandle& h);

// The node identity the engine was built with: the key id construction derived from its
// LocalSigner and cached on the backend; empty when it has none.
std::string node_identity(const engine::EngineHandle& h);
// The engine's hybrid signer for a federation-tier announcement (engine::announcing_signer):
// its LocalSigner, checked against `node`, the node key id the calling door resolved first.
// Throws federation::BlobError.
const records::LocalSigner& announcing_signer(const engine::EngineHandle& h,
                                              const std::string& node);

// Emits the key grant set a write names, hybrid-signed by the engine's LocalSigner, which must
// be the node identity and carry an ML-DSA-65 key. Runs after the write: a refusal here leaves
// the bytes stored, and says so (blob_methods.cpp).
void emit_write_key_grant(const engine::EngineHandle& h, const EngineStore& store,
                          const federation::key_grants::KeyGrantAxis& axis);

// The roster partition of a write's report: absent, excluded, granted (each member with its
// occurrence key ids), in that order (blob_methods.cpp).
base::json::Value roster_json(const federation::at_rest::GrantReport& report);

// A JSON array of the ids, in their order.
base::json::Value id_list(const std::vector<std::string>& ids);

// The bytes of a standard base64 argument; a malformed one is an invalid argument
// "{what} decode: {cause}".
federation::BlobBytes decode_b64(const std::string& text, const std::string& what);

// The 32-byte address of a hexadecimal argument; invalid argument "sha256 hex decode: {cause}"
// or "sha256 must be 32 bytes (64 hex chars), got {n} bytes".
federation::BlobHash parse_sha256_hex(const std::string& text);

// The optional associated data of a sealed read or adopt: none stays none; malformed text is an
// invalid argument "aad_b64 decode: {cause}".
std::optional<federation::BlobBytes> decode_aad_b64(const std::optional<std::string>& aad_b64);

}  // namespace fenra::py::persist_engine
