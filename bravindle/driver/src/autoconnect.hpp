#pragma once

// Auto-connect: once a second the event loop opens TCP clients to the best discovered TCP and
// backbone listeners, up to the configured number, watches whether each comes up, backs off from
// endpoints that never do, tears down what stopped working, and detaches the bootstrap-only
// sections while enough discovered interfaces are up (re-attaching them when none is). The job
// here decides; the loop carries out through `AutoConnectHost`, so the job runs on a test's clock
// and fakes as well as on the loop's.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "bravindle/core/ifac.hpp"
#include "bravindle/driver/discovery.hpp"
#include "bravindle/std/interface_config.hpp"

namespace bravindle::driver::detail {

// Seconds an auto-connected interface may stay down before it is torn down.
inline constexpr double kAutoConnectDownSecs = 12.0;

struct EndpointBackoff {
  double next_attempt_at = 0;  // wall-clock seconds
  std::uint32_t failures = 0;
};

struct AutoConnectEntry {
  std::optional<double> offline_since;
  InterfaceId interface_id = 0;
  Hash32 endpoint_key{};
  bool connected = false;
};

// An enabled bootstrap-only section and the interfaces attached for it now.
struct BootstrapOnlySection {
  interfaces::InterfaceConfig section;
  std::string name;
  std::vector<InterfaceId> attached;
};

struct AutoConnectState {
  std::uint64_t limit = 0;
  std::vector<AutoConnectEntry> entries;
  std::map<Hash32, EndpointBackoff> backoff;
  std::set<Hash32> i2p_warned;
  std::set<Hash32> refused_warned;
  std::set<InterfaceId> auto_connected;  // every interface auto-connect queued
  std::size_t online_count = 0;
};

// SHA-256 of "<host>:<port>".
Hash32 endpoint_digest(const std::string& host, std::uint64_t port);

// Charges one failure: the next attempt waits 12 s doubling per failure, at most 300 s.
void charge_endpoint_failure(std::map<Hash32, EndpointBackoff>& backoff, const Hash32& key,
                             double now);

// An interface to open for a record.
struct AutoConnectRequest {
  std::string name;  // "autoconnect/<record name>"
  std::string host;
  std::uint16_t port = 0;
  std::optional<IfacConfig> ifac;
  std::string ifac_source;  // how the access code was chosen, for the log
};

// What the job needs the loop to do or tell.
class AutoConnectHost {
 public:
  virtual ~AutoConnectHost() = default;
  virtual bool interface_up(InterfaceId id) = 0;
  // Resolves, builds and queues the client; its id, none when nothing was queued.
  virtual std::optional<InterfaceId> open_client(const AutoConnectRequest& request) = 0;
  // Builds the interfaces of every section that has none attached, adding their ids.
  virtual void reattach_bootstrap_only(std::vector<BootstrapOnlySection>& sections) = 0;
};

struct Teardown {
  InterfaceId id = 0;
  const char* label = "";  // "auto-connected" or "bootstrap-only"
};

// One run of the job over the records as loaded (best first). `runs_ifac`: some interface not
// opened here carries an access code. The interfaces to tear down, in order.
std::vector<Teardown> auto_connect_job(AutoConnectState& state,
                                       const std::vector<DiscoveredInterface>& records, double now,
                                       bool runs_ifac, const HearingIfacTable& hearing_ifac,
                                       std::vector<BootstrapOnlySection>& bootstrap,
                                       AutoConnectHost& host);

// An interface that went away on its own leaves the entries without charge or teardown.
void forget_auto_connected(AutoConnectState& state, InterfaceId id);

}  // namespace bravindle::driver::detail
