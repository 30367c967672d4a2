// The engine's holder index reads over one blob: who announced holding it (a claim of any age
// counts for bytes this node holds; otherwise only one made within the last 24 hours), the
// holders backed by this node's own copy, and the holders with the byte length each signed.
// The reads belong to the store; each call opens it over the engine's backend, parses the
// address before any store access and keeps nothing.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/store/backend.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

std::string key_id_array(const std::vector<std::string>& key_ids) {
  return json::write_compact(id_list(key_ids));
}

}  // namespace

std::string list_holders_json(engine::EngineHandle& h, const std::string& sha256_hex) {
  const federation::BlobHash sha256 = parse_sha256_hex(sha256_hex);
  return key_id_array(engine_blob_storage(h)->list_holders(sha256));
}

std::string list_local_holders_json(engine::EngineHandle& h, const std::string& sha256_hex) {
  const federation::BlobHash sha256 = parse_sha256_hex(sha256_hex);
  return key_id_array(h.parts().backend->list_local_holders(sha256));
}

std::string list_holders_sized_json(engine::EngineHandle& h, const std::string& sha256_hex) {
  const federation::BlobHash sha256 = parse_sha256_hex(sha256_hex);
  const EngineStore store = engine_store(h);
  const std::vector<std::pair<std::string, std::uint64_t>> holders =
      store.services.directory->list_holders_sized(sha256);
  json::Array out;
  out.reserve(holders.size());
  for (const auto& [key_id, size] : holders) {
    json::Object entry;
    entry.push_back("key_id", key_id);
    entry.push_back("size", size);
    out.emplace_back(std::move(entry));
  }
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace fenra::py::persist_engine
