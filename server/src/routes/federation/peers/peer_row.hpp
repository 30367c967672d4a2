#pragma once

// One federation peer as the peers surface shows it: its key record (or its announce) joined
// with the owner's sideband and the verdict on whether it is a live canonical; and the guard
// that resolves this node's own identity before any peers handler acts.
//
// Blocking on the directory; no lock, no state of its own; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "routes/federation/peers/sideband.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::base {
struct Instant;
}
namespace fenra::base::json {
class Value;
}
namespace fenra::engine {
struct EngineServices;
}
namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
struct KeyRecord;
}

namespace fenra::server::routes::federation::peers {

inline constexpr std::string_view kLogTarget = "fenra_server::federation_peers";

struct PeerRow {
  std::string key_id;
  std::string pubkey_ed25519_base64;
  std::optional<std::string> pubkey_ml_dsa_65_base64;
  bool canonical = false;
  std::string trust;
  std::string first_seen;  // RFC 3339, "+00:00"
  std::optional<PeerAppearance> appearance;
  // Set by no row builder of this surface; the members stay for other producers of rows.
  std::optional<std::string> alias_override;
  std::optional<std::string> notes;
  std::optional<std::string> last_seen;

  bool operator==(const PeerRow&) const = default;
};

// The row's JSON object, members in ascending byte order: the ML-DSA key left out when absent,
// the other optional members written as null.
base::json::Value peer_row_value(const PeerRow& row);

// An instant as the rows write it: UTC with "+00:00", a fraction of 0, 3, 6 or 9 digits.
std::string row_time_text(const base::Instant& instant);

// True when one of the record's comma-separated identity words (trimmed) is exactly
// "canonical" and no canonical-withdrawal tombstone names its key. A directory that cannot
// answer the tombstone lookup leaves the verdict at what the record carries (true) and logs a
// warning with the key id and error.
bool effective_canonical(const fenra::federation::FederationDirectory& directory,
                         const records::KeyRecord& record);

// The row of an admitted key: trust from the sideband, else "trusted"; first_seen from the
// record's valid_from. Never fails.
PeerRow build_peer_row(const fenra::federation::FederationDirectory& directory,
                       const records::KeyRecord& record, const PeerSideband* sideband);

// The key id this node's own signer uses, or the 503 refusal that says it cannot be resolved.
// Never falls back to another identity; the failure is logged under the label of the asking
// surface, "federation_peers".
std::variant<std::string, http::Response> require_node_identity(
    const engine::EngineServices& services);

}  // namespace fenra::server::routes::federation::peers
