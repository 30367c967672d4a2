#pragma once

// The canonical roster: the read API base URL of each canonical server beside the key id whose
// signature its receipts must carry. The owner's `federation.canonical_read_urls` setting wins
// when it gives anything (accepted or refused entries); otherwise the URLs are derived from the
// transport hints of the canonical key records. Read afresh on every call, cached nowhere.
// Blocking on the directory; any thread.

#include <string>
#include <variant>
#include <vector>

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::server::node::config_plane {
struct ConfigPlane;
}

namespace fenra::server::loops::delivery {

struct CanonicalHint {
  std::string key_id;
  std::string kind;
  std::string destination;
  bool operator==(const CanonicalHint&) const = default;
};

inline constexpr int kReadApiPort = 4243;

struct CanonicalReadUrl {
  std::string key_id;
  std::string url;         // no trailing '/'
  std::string url_source;  // "config", "derived_from_ip_hint" or "http_hint"
  bool operator==(const CanonicalReadUrl&) const = default;
};

struct CanonicalRoster {
  std::vector<CanonicalReadUrl> canonicals;
  std::vector<std::string> refused;
};

// The roster or the text of the read that failed.
using RosterReading = std::variant<CanonicalRoster, std::string>;

// One hint per transport hint of each canonical key record, records by key id, hints in each
// record's own order. Throws what the directory throws.
std::vector<CanonicalHint> canonical_server_hints(const engine::EngineServices& services);

// The configured entries in order; an empty roster (nothing accepted, nothing refused) means the
// setting gave nothing.
CanonicalRoster roster_from_entries(const std::vector<std::string>& entries);
// The roster derived from the canonical records' hints: ip hints to port 4243, http(s) hints
// taken as they are and preferred over a derived URL, other kinds ignored.
CanonicalRoster roster_from_hints(const std::vector<CanonicalHint>& hints);

RosterReading canonical_read_urls(const node::config_plane::ConfigPlane& plane,
                                  const engine::EngineServices& services);

}  // namespace fenra::server::loops::delivery
