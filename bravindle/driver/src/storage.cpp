// The tables the node reads at construction and writes on its flush.

#include "bravindle/core/storage.hpp"

#include <future>

#include "fenra/base/log.hpp"
#include "node_shared.hpp"

namespace bravindle::driver {
namespace {
namespace log = fenra::base::log;
constexpr std::string_view kStorage = "bravindle_std::storage";
std::uint64_t wall_secs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Storage

namespace detail {

void load_tables(StdNodeCore& core, const std::filesystem::path& dir) {
  auto known = load_known_destinations(dir / kKnownDestinationsFile);
  if (!known) {
    log::warn(kStorage, "Failed to load known_destinations: " + known.error().message);
  } else if (!known.value().empty()) {
    log::info(kStorage, "Loaded " + std::to_string(known.value().size()) +
                            " known destinations from storage");
    for (const auto& [hash, entry] : known.value()) {
      auto identity = Identity::from_public_key(ByteView(entry.public_key));
      if (identity) core.known_identities.insert_or_assign(hash, std::move(identity).value());
    }
  }
  auto hashes = load_packet_hashlist(dir / kPacketHashlistFile);
  if (!hashes) {
    log::warn(kStorage, "Failed to load packet_hashlist: " + hashes.error().message);
  } else {
    std::size_t loaded = 0;  // duplicates collapse
    for (const auto& h : hashes.value()) loaded += core.transport.packet_cache.insert(h).second;
    if (loaded > 0) {
      log::info(kStorage, "Loaded " + std::to_string(loaded) + " packet hashes from storage");
    }
  }
}

std::optional<std::future<void>> start_storage_flush(NodeDriver& driver,
                                                     const std::filesystem::path& storage_dir) {
  std::optional<KnownDestinations> known;
  std::optional<std::vector<Hash32>> hashes;
  {
    std::lock_guard lock(driver.core_mutex);
    StdNodeCore& core = driver.core;
    if (core.known_identities_changed) {
      known.emplace();
      const double now = static_cast<double>(wall_secs());
      for (const auto& [hash, identity] : core.known_identities) {
        KnownDestination entry;
        entry.timestamp = now;
        entry.packet_hash.assign(32, 0);
        entry.public_key = identity.public_key();
        known->emplace(hash, std::move(entry));
      }
      // Cleared at the snapshot: a change made while the writer runs sets it again and is
      // written by the next flush.
      core.known_identities_changed = false;
    }
    if (core.transport.packet_cache_dirty) {
      hashes.emplace(core.transport.packet_cache.begin(), core.transport.packet_cache.end());
      hashes->insert(hashes->end(), core.transport.packet_cache_prev.begin(),
                     core.transport.packet_cache_prev.end());
      core.transport.packet_cache_dirty = false;
    }
  }
  if (!known && !hashes) {
    log::debug(kStorage, "Flush skipped — nothing dirty");
    return std::nullopt;
  }
  return std::async(std::launch::async, [dir = storage_dir, known = std::move(known),
                                         hashes = std::move(hashes)]() mutable {
    save_tables(dir, std::move(known), hashes);
  });
}

}  // namespace detail

}  // namespace bravindle::driver
