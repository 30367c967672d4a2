// engine_store, node_identity and id_list (see engine_store.hpp).

#include "persist/engine_store.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/engine/announcing_signer.hpp"
#include "fenra/engine/minter_sentinel.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::py::persist_engine {

// The shared_ptr keeps the storage alive for as long as the door holds it. engine_store fills its
// storage member through this function too.
std::shared_ptr<const federation::BlobStorage> engine_blob_storage(const engine::EngineHandle& h) {
  return h.parts().backend->blob_storage();
}

EngineStore engine_store(const engine::EngineHandle& h) {
  const engine::EngineParts& parts = h.parts();
  EngineStore store;
  store.services = parts.services;
  // Must follow the copy of the services, which would otherwise overwrite it. Only the copy
  // changes; the engine's own parts keep their directory.
  store.services.directory = parts.backend->directory();
  store.storage = engine_blob_storage(h);
  return store;
}

// Members are built in the order the class declares them, and each borrows from those before it:
// audience_ needs store_, and cascade_ needs both. Keep that order in the class. The directory and
// the storage are dereferenced here, so the backend has to supply both.
ViewerStore::ViewerStore(const engine::EngineHandle& h)
    : store_(engine_store(h)),
      audience_(*store_.services.directory),
      cascade_(*store_.storage, *store_.services.directory, audience_) {}

void resolve_minter_sentinel_for_door(const engine::EngineHandle& h) {
  try {
    engine::resolve_minter_sentinel(h.parts());
  } catch (const base::Error& failure) {
    // Rethrown as a BlobError so that a door reports this failure as it does its other backend
    // errors.
    throw federation::BlobError::backend(std::string("V145 minter sentinel (#848): ") +
                                         failure.what());
  }
}

std::string node_identity(const engine::EngineHandle& h) {
  return h.parts().backend->node_key_id().value_or("");
}

const records::LocalSigner& announcing_signer(const engine::EngineHandle& h,
                                              const std::string& node) {
  // The lambda borrows node, so the string has to outlive this call.
  return engine::announcing_signer(h.parts().local_signer, [&node] { return node; });
}

namespace {

// Only builds the error; the caller throws it.
engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

}  // namespace

federation::BlobBytes decode_b64(const std::string& text, const std::string& what) {
  try {
    return base::base64_decode(text);
  } catch (const base::Error& error) {
    throw invalid(what + " decode: " + error.what());
  }
}

federation::BlobHash parse_sha256_hex(const std::string& text) {
  std::vector<std::uint8_t> decoded;
  try {
    decoded = base::hex_decode(text);
  } catch (const base::Error& error) {
    throw invalid(std::string("sha256 hex decode: ") + error.what());
  }
  federation::BlobHash sha{};
  // The length is checked before the copy because the target is a fixed array: a longer input
  // would write past its end, and a shorter one would leave trailing zeros. For example, 62 hex
  // characters decode to 31 bytes and are refused.
  if (decoded.size() != sha.size()) {
    throw invalid("sha256 must be 32 bytes (64 hex chars), got " + std::to_string(decoded.size()) +
                  " bytes");
  }
  std::copy(decoded.begin(), decoded.end(), sha.begin());
  return sha;
}

std::optional<federation::BlobBytes> decode_aad_b64(const std::optional<std::string>& aad_b64) {
  // Only an absent argument gives none; an empty string still goes through the decoder.
  if (!aad_b64) return std::nullopt;
  return decode_b64(*aad_b64, "aad_b64");
}

base::json::Value id_list(const std::vector<std::string>& ids) {
  base::json::Array out;
  // Duplicates are kept, and an empty list gives an empty array.
  for (const std::string& id : ids) out.emplace_back(id);
  return out;
}

}  // namespace fenra::py::persist_engine
