// The family and community reads by key id, and the closed flag. A read answers what the
// directory's table holds for the key, the record alone (no signatures, no standing or
// membership check); a key id no row has, the empty one included, finds nothing.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/codecs/community.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/family.hpp"
#include "persist/engine_store.hpp"
#include "persist/group_methods.hpp"

namespace fenra::py::persist_engine {

bool is_closed(engine::EngineHandle& h) {
  return h.parts().closed->load(std::memory_order_acquire);
}

std::optional<std::string> lookup_family_json(engine::EngineHandle& h,
                                              const std::string& family_key_id) {
  const EngineStore store = engine_store(h);
  return written_or_none(
      store.services.directory->lookup_family(family_key_id),
      "family serialize: ", [](const records::Family& f) { return codecs::write_family(f); });
}

std::optional<std::string> lookup_community_json(engine::EngineHandle& h,
                                                 const std::string& community_key_id) {
  const EngineStore store = engine_store(h);
  return written_or_none(store.services.directory->lookup_community(community_key_id),
                         "community serialize: ", [](const records::Community& c) {
                           return codecs::write_community(c);
                         });
}

}  // namespace fenra::py::persist_engine
