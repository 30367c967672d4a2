#pragma once

// Interface discovery: the node advertises its own joinable interfaces on the destination
// "rnstransport.discovery.interface" and keeps what it hears from others as one record file
// each, under <storage>/discovery/interfaces, named by the record's discovery hash in lowercase
// hexadecimal. Files are written beside their place as "<name>.tmp" and moved into it, so a
// reader sees an old or a new record, never a part. Log targets: bravindle_std::discovery and
// bravindle_std::autoconnect.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "bravindle/core/ifac.hpp"
#include "bravindle/core/types.hpp"
#include "bravindle/lxmf/discovery_announce.hpp"
#include "bravindle/std/interface_config.hpp"

namespace bravindle {
class Identity;
struct NodeDriver;
struct NodeOutput;
struct ReceivedAnnounce;
}  // namespace bravindle

namespace bravindle::driver {

inline constexpr std::string_view kDiscoveryAspectsName = "rnstransport.discovery.interface";
// A record not heard for longer than this is deleted at the next load.
inline constexpr double kDiscoveredMaxAgeSecs = 604800;

// One interface heard from another node, as its file holds it.
struct DiscoveredInterface {
  std::optional<double> latitude, longitude, height;
  std::optional<std::uint64_t> port, frequency, bandwidth, sf, cr;
  std::string type;
  std::string name;
  std::string transport_id;  // 32 hex digits
  std::string network_id;    // 32 hex digits: the announcing identity
  std::optional<std::string> ifac_netname, ifac_netkey, reachable_on, config_entry;
  double received = 0;
  Hash32 stamp{};
  Hash32 discovery_hash{};
  double discovered = 0;
  double last_heard = 0;
  std::uint64_t heard_count = 0;  // hearings after the first
  std::uint32_t value = 0;        // the stamp's value
  std::uint32_t hops = 0;
  bool transport = false;

  bool operator==(const DiscoveredInterface&) const = default;
};

// The file bytes: a map 16 with fixstr keys in the one fixed order.
std::vector<std::uint8_t> encode_discovered_interface(const DiscoveredInterface& record);
// Any key order, fixmap/map 16/map 32; none for a file that is not a whole record.
std::optional<DiscoveredInterface> decode_discovered_interface(std::span<const std::uint8_t> bytes);

// The record of one hearing of a parsed advertisement.
DiscoveredInterface build_discovered_interface(const lxmf::DiscoveredInterface& parsed,
                                               std::uint32_t hops, std::uint64_t heard_count,
                                               double received, double discovered,
                                               double last_heard);

std::filesystem::path discovered_interfaces_dir(const std::filesystem::path& storage_dir);

// Availability: 1000 "available" (heard within a day), 100 "unknown" (three days), 0 "stale".
std::uint32_t discovered_status_code(const DiscoveredInterface& record, double now);
const char* discovered_status_word(std::uint32_t status_code);

// The stored records, best first: status code, then stamp value, then last heard, each
// descending (stable). Deletes the files of records too old or of a type not kept; a corrupt
// file stays and is reported once per content. Never fails: no directory, no records.
std::vector<DiscoveredInterface> discovered_interfaces(const std::filesystem::path& storage_dir,
                                                       double now);

// Writes the record to its file ("<name>.tmp", then moved into place), making the directory.
// The system's error text of a failed write, none on success.
std::optional<std::string> store_discovered_interface(const std::filesystem::path& storage_dir,
                                                      const DiscoveredInterface& record);

// ---- advertising

// What one of the node's own interface sections advertises.
struct DiscoverableInterface {
  std::string type;
  std::optional<std::string> discovery_name;
  std::optional<std::string> reachable_on;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> frequency;
  std::optional<std::uint32_t> bandwidth;
  std::optional<std::uint8_t> spreading_factor;
  std::optional<std::uint8_t> coding_rate;
  bool publish_ifac = false;
  std::optional<std::string> ifac_netname, ifac_netkey;
};

// The enabled discoverable sections that can be advertised, in order; a type that cannot be is
// logged and left out, a section lacking its values silently.
std::vector<DiscoverableInterface> discoverable_interfaces(
    const std::vector<interfaces::InterfaceConfig>& sections);

// The advertisement's MessagePack payload; none when the section lacks what its type needs.
std::optional<std::vector<std::uint8_t>> build_discovery_app_data(
    const DiscoverableInterface& section, const Hash16& transport_identity_hash, bool transport);

// Seconds between two advertisements of a section.
std::uint64_t discovery_advert_interval(const interfaces::InterfaceConfig& section);

struct DiscoveryAdvert {
  std::vector<std::uint8_t> app_data;  // flags, payload and stamp; fixed at start
  std::string name;
  std::uint64_t interval = 0;  // seconds
  std::optional<std::chrono::steady_clock::time_point> last_sent;
};

struct DiscoveryAnnouncer {
  DestinationHash destination_hash;
  std::uint64_t tick_interval = 1;  // seconds
  std::vector<DiscoveryAdvert> adverts;
};

// Registers the discovery destination (the network identity's, else the transport identity's)
// and builds one stamped advertisement per discoverable section; none when nothing is
// advertised. Locks the core itself.
std::optional<DiscoveryAnnouncer> start_discovery_announcer(
    NodeDriver& driver, const std::vector<interfaces::InterfaceConfig>& sections,
    const Identity& transport_identity, const Identity* network_identity,
    std::uint64_t discovery_job_interval_secs);

// The advert to send at `now`: the due one that waited longest (never sent counts as forever,
// a tie goes to the later); none due: none.
std::optional<std::size_t> due_advert(const DiscoveryAnnouncer& announcer,
                                      std::chrono::steady_clock::time_point now);

// Sends the advert due at `now`, if any, on every interface; what the core queued, for the
// loop to carry out. Its `last_sent` is set before the send, whatever the outcome.
NodeOutput discovery_tick(DiscoveryAnnouncer& announcer, NodeDriver& driver,
                          std::chrono::steady_clock::time_point now);

// What the receiving side keeps for the life of the event loop: the access code of the
// interface each record was last heard on, when it had one.
using HearingIfacTable = std::map<Hash32, IfacConfig>;

// One announce the core reported, with discovery collection on: announces of other destinations
// are ignored; a valid advertisement is stored, an earlier readable record of it lending its
// first hearing and count. `now`: wall-clock seconds. Locks the core for the hop lookup only.
void handle_discovery_announce(NodeDriver& driver, const std::filesystem::path& storage_dir,
                               const ReceivedAnnounce& announce, const Identity* network_identity,
                               InterfaceId interface,
                               const std::map<InterfaceId, IfacConfig>& ifac_snapshot,
                               HearingIfacTable& hearing_ifac, double now);

// The state of auto-connect's refusal to connect I2P records: warned once per discovery hash.
void warn_i2p_autoconnect(std::set<Hash32>& warned, const DiscoveredInterface& record);

}  // namespace bravindle::driver
