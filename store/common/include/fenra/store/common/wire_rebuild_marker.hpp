#pragma once

// The one full rebuild of the signed wire index a store still owes. A migration that leaves
// rows under index entries the content-hash lookup never asks (holding claims indexed before
// their hash was taken from the row as stored) files a reason in the store's rebuild-due table;
// the boot runs the rebuild once while a reason is there and then deletes the reasons it
// served, so later boots skip it. A rebuild that fails deletes nothing and the next boot runs it
// again. The rebuild fills and corrects entries and never shrinks the index, so running it twice
// is harmless.
//
// Threads: no state of its own; the marker's reads and writes and the rebuild block on the store.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store {

// What a backend offers for it: the reasons filed (none: nothing owed), and the deletion of the
// given reasons. Both throw the store's error.
struct WireRebuildMarker {
  std::function<std::vector<std::string>()> due;
  std::function<void(const std::vector<std::string>&)> clear;
};

// Runs the rebuild when a reason is filed and then clears the reasons it served; the number of
// entries written, none when nothing was owed. Logs the rebuild. Throws the marker's or the
// rebuild's error, the reasons then left filed.
std::optional<std::uint64_t> rebuild_wire_index_if_due(
    const federation::FederationDirectory& directory, const WireRebuildMarker& marker);

}  // namespace fenra::store
