#pragma once

// Watchlists: a per-group safety setting, switched on or withdrawn by a hybrid-signed request of
// a key holding the group's `moderate` duty (and `takedown` for `csam`), and read back from the
// group's federation-tier rows. Matching content against a watchlist is not done here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/server/http/message.hpp"

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::routes::safety {

enum class WatchlistClass : std::uint8_t { Csam, OtherContent };
enum class WatchlistMode : std::uint8_t { AlertOnly, Enforce };

struct WatchlistEnable {
  std::string group_key_id;
  std::string watchlist_id;
  WatchlistClass watchlist_class = WatchlistClass::OtherContent;
  bool enabled = false;
  WatchlistMode mode = WatchlistMode::AlertOnly;
  std::optional<std::string> route_to_moderator;
  bool operator==(const WatchlistEnable&) const = default;
};

// The settings currently on for the group: one per watchlist id (the newest enabling row),
// every id that any withdrawal row names left out. A failed read lists none.
std::vector<WatchlistEnable> fold_watchlists(const fenra::federation::FederationDirectory& directory,
                                             std::string_view group_key_id);

http::Response write_watchlist(const engine::EngineServices& services,
                               const http::Request& request);
http::Response read_watchlists(const engine::EngineServices& services,
                               std::string_view group_key_id);

}  // namespace fenra::server::routes::safety
