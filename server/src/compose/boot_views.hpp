#pragma once

// The process-wide views a serve sets once its loops run: the mesh-status record emptied, and the
// conferred capability set that GET /v1/federation/conformance reports primed from this node's
// own key record. A conferral made later surfaces on the next serve.
//
// Threads: called on the serve's thread; the slots have locks of their own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fenra::records {
struct KeyRecord;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::compose {

// The capabilities a key record confers: its role strings that contain a colon, each entry of
// `roles` also read as comma-separated tokens with the blanks around them trimmed; sorted, each
// once.
std::vector<std::string> conferred_capabilities_of(const records::KeyRecord& record);

// Reads the record of `key_id` through `lookup` (none: no record; throws: unreadable) and stores
// its capabilities in the conformance slot, logging the set. With no key id or an unreadable
// record the slot is left unknown and a WARN says the route will report null. Never throws.
void prime_conferred_capabilities(
    const std::optional<std::string>& key_id,
    const std::function<std::optional<records::KeyRecord>(const std::string&)>& lookup);

// The mesh-status reset, then the capability prime for this node's key: the pinned wire identity
// when one is pinned, else `federation_key_id`, looked up in `directory` (null: unreadable).
void prime_boot_views(const std::string& federation_key_id,
                      const std::shared_ptr<const federation::FederationDirectory>& directory);

}  // namespace fenra::server::compose
