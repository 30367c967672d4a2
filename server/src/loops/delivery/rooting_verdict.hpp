#pragma once

// Whether this node roots a peer's key through the pinned anchor, as an operator-facing JSON
// verdict. Read-only over the directory; never throws and never fails the caller. Blocking.

#include <string_view>

namespace fenra::base::json {
class Value;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::loops::delivery {

// {"verdict": "directory_error" | "no_record" | "confirmed" | "rejected", ...}; every object's
// members in byte order of their names.
base::json::Value peer_rooting_verdict(const federation::FederationDirectory& directory,
                                       std::string_view key_id);

}  // namespace fenra::server::loops::delivery
