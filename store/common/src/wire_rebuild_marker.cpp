/*
 * Rebuilds the signed wire index when the marker lists reasons for it, clears those reasons and
 * logs the count; with no reasons it does nothing and returns none.
 */
#include "fenra/store/common/wire_rebuild_marker.hpp"

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::store {

std::optional<std::uint64_t> rebuild_wire_index_if_due(
    const federation::FederationDirectory& directory, const WireRebuildMarker& marker) {
  const std::vector<std::string> reasons = marker.due();
  if (reasons.empty()) return std::nullopt;
  const std::uint64_t entries = directory.rebuild_signed_wire_index();
  // Cleared after the rebuild returns: if that throws, the reasons stay due for a later call. The
  // list is the one read before the rebuild.
  marker.clear(reasons);
  base::json::Array listed;
  for (const std::string& reason : reasons) listed.emplace_back(reason);
  base::log::info("fenra_persist::store::wire_index",
                  "signed_wire_index REBUILT once at boot: rows indexed under a hash the "
                  "content-hash lookup never asks are found by it again",
                  {{"entries", entries},
                   {"reasons", base::json::write_compact(base::json::Value(std::move(listed)))}});
  return entries;
}

}  // namespace fenra::store
