// The signed wire index from Python. The point read of a signed record by the content hash of its
// wire bytes: the index row names the record, the record is read again and hashed again, and only
// bytes that still hash to what was asked are answered; the directory logs and answers none on a
// mismatch. The rebuild writes every current record's entry again and answers how many.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/federation/federation_directory.hpp"
#include "persist/engine_store.hpp"
#include "persist/record_methods.hpp"

namespace fenra::py::persist_engine {

std::optional<std::vector<std::uint8_t>> lookup_signed_record_by_content_hash(
    engine::EngineHandle& h, const std::string& kind, const std::string& content_hash) {
  const EngineStore store = engine_store(h);
  return store.services.directory->lookup_signed_record_by_content_hash(kind, content_hash);
}

std::size_t rebuild_signed_wire_index(engine::EngineHandle& h) {
  const EngineStore store = engine_store(h);
  return static_cast<std::size_t>(store.services.directory->rebuild_signed_wire_index());
}

}  // namespace fenra::py::persist_engine
