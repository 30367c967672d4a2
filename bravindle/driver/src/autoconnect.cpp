/*
 * Decides, one run at a time, which discovered listeners this node keeps TCP clients open to. A
 * run first reviews the entries of earlier runs against the current records and the interfaces' up
 * state, then fills free places from the records in order, then detaches or re-attaches the
 * bootstrap-only sections. Entries, backoff and warned sets persist in the state between runs,
 * keyed largely by the digest of host and port. Clients are opened through the host object, while
 * teardowns are returned for the caller to carry out.
 */
#include "autoconnect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"

namespace bravindle::driver::detail {
namespace {

namespace log = fenra::base::log;
constexpr std::string_view kTarget = "bravindle_std::autoconnect";
constexpr std::size_t kAutoConnectIfacSize = 16;

bool listener_type(const std::string& type) {
  return type == "TCPServerInterface" || type == "BackboneInterface";
}
// Must hold before key_of or choose_ifac is called: both dereference the address and port
// unchecked, and the latter narrows the port to 16 bits.
bool joinable(const DiscoveredInterface& r) {
  return listener_type(r.type) && r.reachable_on && r.port && *r.port < 65536;
}
Hash32 key_of(const DiscoveredInterface& r) { return endpoint_digest(*r.reachable_on, *r.port); }

ByteView text_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The access code for a record's interface, or the reason it is refused.
std::variant<AutoConnectRequest, std::string> choose_ifac(const DiscoveredInterface& r,
                                                          bool runs_ifac,
                                                          const HearingIfacTable& hearing) {
  AutoConnectRequest req;
  req.name = "autoconnect/" + r.name;
  req.host = *r.reachable_on;
  req.port = static_cast<std::uint16_t>(*r.port);
  if (!r.ifac_netname && !r.ifac_netkey) {
    // Without advertised material, the access code of the interface that heard the announce is
    // used. If there is none, a node that runs access codes refuses the record, and any other node
    // connects without one.
    if (const auto heard = hearing.find(r.discovery_hash); heard != hearing.end()) {
      req.ifac = heard->second;
      req.ifac_source = "inherited from the hearing interface";
    } else if (runs_ifac) {
      return std::string(
          "this node runs IFAC, but the record advertises none and the announce was not heard "
          "on an IFAC-protected interface");
    }
    return req;
  }
  std::optional<ByteView> name, key;
  if (r.ifac_netname) name = text_bytes(*r.ifac_netname);
  if (r.ifac_netkey) key = text_bytes(*r.ifac_netkey);
  // One of the two may be missing here; it is then passed on as none.
  auto made = IfacConfig::create(name, key, kAutoConnectIfacSize);
  if (!made.ok())
    return std::string("the record advertises IFAC material we cannot derive a key from");
  req.ifac = std::move(made).value();
  req.ifac_source = "advertised by the discovered peer";
  return req;
}

}  // namespace

Hash32 endpoint_digest(const std::string& host, std::uint64_t port) {
  const std::string text = host + ":" + std::to_string(port);
  return fenra::crypto::sha256(text_bytes(text));
}

void charge_endpoint_failure(std::map<Hash32, EndpointBackoff>& backoff, const Hash32& key,
                             double now) {
  auto [it, fresh] = backoff.try_emplace(key, EndpointBackoff{now, 0});
  EndpointBackoff& b = it->second;
  const std::uint32_t n = b.failures;
  if (b.failures < std::numeric_limits<std::uint32_t>::max()) ++b.failures;
  // Uses the count from before this failure, so the waits run 12, 24, 48, 96 and 192 s; the sixth
  // would be 384 s and is cut to 300. Capping the exponent at 16 keeps the shift within the
  // integer's width.
  const double wait =
      std::min(12.0 * static_cast<double>(1u << std::min<std::uint32_t>(n, 16)), 300.0);
  b.next_attempt_at = now + wait;
}

std::vector<Teardown> auto_connect_job(AutoConnectState& s,
                                       const std::vector<DiscoveredInterface>& records, double now,
                                       bool runs_ifac, const HearingIfacTable& hearing_ifac,
                                       std::vector<BootstrapOnlySection>& bootstrap,
                                       AutoConnectHost& host) {
  std::vector<Teardown> teardown;
  std::set<Hash32> live;
  for (const auto& r : records)
    if (joinable(r)) live.insert(key_of(r));

  // Review what was opened before.
  std::set<Hash32> torn;
  std::vector<AutoConnectEntry> kept;
  for (auto& e : s.entries) {
    bool down_for_good = false;
    // An endpoint that no joinable record names any more is dropped even while its interface is
    // up.
    if (!live.count(e.endpoint_key)) {
      down_for_good = true;
    } else if (host.interface_up(e.interface_id)) {
      e.offline_since.reset();
      // Coming up once clears the endpoint's earlier failures.
      if (!e.connected) {
        e.connected = true;
        s.backoff.erase(e.endpoint_key);
      }
    } else if (!e.offline_since) {
      // The grace period starts at the first run that finds the interface down: seen down at 100,
      // it is torn down by the first run at or after 112.
      e.offline_since = now;
    } else if (now - *e.offline_since >= kAutoConnectDownSecs) {
      // An interface that was up before is torn down without a charge, so its endpoint can be
      // chosen again on the next run.
      if (!e.connected) charge_endpoint_failure(s.backoff, e.endpoint_key, now);
      down_for_good = true;
    }
    if (down_for_good) {
      torn.insert(e.endpoint_key);
      teardown.push_back({e.interface_id, "auto-connected"});
    } else {
      kept.push_back(e);
    }
  }
  s.entries = std::move(kept);
  // Failures are forgotten once the endpoint leaves the records, which also keeps the map from
  // growing without end.
  std::erase_if(s.backoff, [&](const auto& b) { return !live.count(b.first); });
  // Counted before new clients are opened, so those count from the next run on at the earliest.
  s.online_count = static_cast<std::size_t>(
      std::count_if(s.entries.begin(), s.entries.end(),
                    [&](const AutoConnectEntry& e) { return host.interface_up(e.interface_id); }));

  // Select new ones, best first.
  for (const auto& r : records) {
    // Entries that are down but still within their grace period hold their place against the
    // limit.
    if (s.entries.size() >= s.limit) break;
    if (!r.transport) continue;
    if (joinable(r)) {
      const Hash32 key = key_of(r);
      // An endpoint given up in this run is not reopened in the same run, even when it was not
      // charged a backoff.
      if (torn.count(key)) continue;
      if (const auto b = s.backoff.find(key);
          b != s.backoff.end() && b->second.next_attempt_at > now)
        continue;
      // Several records may name the same host and port; one client serves them all.
      if (std::any_of(s.entries.begin(), s.entries.end(),
                      [&](const AutoConnectEntry& e) { return e.endpoint_key == key; }))
        continue;
      auto choice = choose_ifac(r, runs_ifac, hearing_ifac);
      if (auto* reason = std::get_if<std::string>(&choice)) {
        // The record is considered again on every run, so the set limits the warning to one per
        // discovery hash.
        if (s.refused_warned.insert(r.discovery_hash).second) {
          log::warn(kTarget, fmt::format("discovery: NOT auto-connecting {} \"{}\" at {}:{}: {} "
                                         "(fail closed)",
                                         r.type, r.name, *r.reachable_on, *r.port, *reason));
        }
        continue;
      }
      const auto id = host.open_client(std::get<AutoConnectRequest>(choice));
      // Nothing was queued, so no place is taken and no failure charged; the record stays eligible
      // for the next run.
      if (!id) continue;
      s.auto_connected.insert(*id);
      log::info(kTarget, fmt::format("discovery: auto-connecting {} \"{}\" at {}:{}", r.type,
                                     r.name, *r.reachable_on, *r.port));
      s.entries.push_back({std::nullopt, *id, key, false});
    } else {
      warn_i2p_autoconnect(s.i2p_warned, r);
    }
  }

  // Bootstrap-only sections step aside while enough discovered interfaces are up.
  if (!bootstrap.empty()) {
    const auto attached = std::count_if(bootstrap.begin(), bootstrap.end(),
                                        [](const auto& b) { return !b.attached.empty(); });
    // Between zero and the limit nothing changes. With a limit of 3, the sections detach at 3
    // online, stay detached at 2 or 1, and are re-attached at 0, which avoids switching back and
    // forth when a single interface drops.
    if (attached > 0 && s.online_count >= s.limit) {
      for (auto& b : bootstrap) {
        for (const InterfaceId id : b.attached) teardown.push_back({id, "bootstrap-only"});
        b.attached.clear();
      }
    } else if (s.online_count == 0 && attached == 0) {
      host.reattach_bootstrap_only(bootstrap);
    }
  }
  return teardown;
}

void forget_auto_connected(AutoConnectState& state, InterfaceId id) {
  // The backoff and the set of ids ever opened stay as they are, so the endpoint may be picked
  // again on the next run.
  std::erase_if(state.entries, [&](const AutoConnectEntry& e) { return e.interface_id == id; });
}

}  // namespace bravindle::driver::detail
