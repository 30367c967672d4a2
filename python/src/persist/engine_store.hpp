#pragma once

// The store sides a blob or key door works on: the engine's services with its store's
// directory, and its blob storage, opened over the engine's backend for one call; nothing is
// kept between calls. Shared by every door that reads or writes content at rest.

#include <memory>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "persist/engine_methods.hpp"

namespace fenra::py::persist_engine {

struct EngineStore {
  engine::EngineServices services;  // services.directory is the store's own directory
  std::unique_ptr<federation::BlobStorage> storage;
};

EngineStore engine_store(const engine::EngineHandle& h);

// The node identity the engine was built with: the key id construction derived from its
// LocalSigner and cached on the backend; empty when it has none.
std::string node_identity(const engine::EngineHandle& h);

// A JSON array of the ids, in their order.
base::json::Value id_list(const std::vector<std::string>& ids);

}  // namespace fenra::py::persist_engine
