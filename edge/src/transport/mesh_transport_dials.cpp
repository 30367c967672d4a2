// How the mesh transport's state reaches a peer it holds no link to: paths, the per-destination
// dial gates, identified dials and scoped dials.

#include <algorithm>

#include "fenra/base/log.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/metrics.hpp"
#include "transport/mesh_transport_state.hpp"

namespace fenra::edge::transport {

using namespace mesh_state;

namespace {

namespace log = fenra::base::log;
using namespace std::chrono_literals;

// Whole seconds as a timeout's compact form ("30s").
std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

}  // namespace

// ---- paths ----
bool MeshTransport::State::has_path(const MeshDestination& dest) {
  bravindle::DestinationHash hash{};
  hash.bytes = dest;
  // The path table belongs to the driver's core, so the lookup runs under the core lock. A null
  // result from get means no path is held.
  auto lock = lock_recovering(node->driver().core_mutex);
  return node->driver().core.transport.path_table.get(hash) != nullptr;
}

// Lists the path table as text for logs and for the no-route error. It takes the core lock for the
// whole walk; both callers in this file call it with the state mutex released.
std::vector<std::string> MeshTransport::State::known_paths() {
  constexpr std::size_t kListed = 16;
  std::vector<std::string> out;
  auto lock = lock_recovering(node->driver().core_mutex);
  const auto& entries = node->driver().core.transport.path_table.entries();
  for (const auto& [dest, entry] : entries) {
    // The check comes before the append, so exactly 16 paths give 16 lines and no marker. With 20
    // paths the seventeenth pass adds "(+4 more)" and stops, which makes 17 strings in all.
    if (out.size() == kListed) {
      out.push_back("\u2026(+" + std::to_string(entries.size() - kListed) + " more)");
      break;
    }
    const bravindle::PathEntry& path = entry.second;
    std::string text = base::hex_encode(dest.bytes);
    // A next hop is named only when the path is longer than one hop. An entry with a next hop and
    // hops=1 is still listed as "direct hops=1".
    if (path.next_hop && path.hops > 1)
      text += " via " + base::hex_encode(*path.next_hop) + " hops=" + std::to_string(path.hops);
    else
      text += " direct hops=" + std::to_string(path.hops);
    out.push_back(std::move(text));
  }
  return out;
}

// ---- dial gates ----
std::shared_ptr<DialGate> MeshTransport::State::dial_gate_for(
    const bravindle::DestinationHash& dest) {
  std::lock_guard lock(mutex);
  // Indexing inserts an empty pointer for a new destination, and it is filled under the same lock.
  // Two threads asking at once therefore get one gate and share its kDialPermits permits.
  auto& gate = dial_gates[dest];
  if (!gate) gate = std::make_shared<DialGate>(kDialPermits);
  return gate;
}

void MeshTransport::State::warn_dial_never_established(std::string_view key,
                                                       std::chrono::seconds timeout) {
  // The throttle is asked per key. When a warning does go out, suppressed_prev tells the reader
  // how many were held back before it.
  const auto answer = dial_never_established_throttle().allow(key);
  if (answer.suppress) return;
  log::warn(kMeshLogTarget,
            "outbound dial had a path but never established, and the peer has NO live inbound "
            "link to ride \u2014 if this peer is NAT'd / initiator-only it is structurally "
            "unreachable outbound; delivery will succeed over the peer's NEXT inbound link "
            "(reverse path, FenraEdge#353)",
            {{"destination_key_id", std::string(key)},
             {"establish_timeout_secs", std::to_string(timeout.count())},
             {"suppressed_prev", std::to_string(answer.suppressed_prev)}});
}

// Runs one gated dial: wait for a permit, look again for a usable link, then dial. The permit
// lives until this function returns or throws, so it also covers the wait for the link to
// establish.
bravindle::LinkId MeshTransport::State::dial_task(std::string_view key,
                                                  const DialCandidate& candidate,
                                                  bool candidate_has_path,
                                                  std::chrono::seconds timeout, DialGate& gate,
                                                  bool claim) {
  DialPermit permit(gate, stopping);
  bravindle::DestinationHash dest{};
  dest.bytes = candidate.destination;
  {
    std::lock_guard lock(mutex);
    // The wait for the permit may have been long, and the dial ahead may have succeeded meanwhile.
    // Without this second look each waiter would open a link of its own to the same peer.
    if (const auto link = reusable_link_to(dest, claim)) {
      log::trace(kMeshLogTarget,
                 "another send established this peer's link while we waited on the dial gate "
                 "\u2014 reusing it (FenraEdge#532)",
                 {{"key_id", std::string(key)}, {"link", link_text(*link)}});
      return *link;
    }
  }
  // The state mutex is released by now: dial takes it again itself and can block for the whole
  // timeout.
  return dial(key, candidate, candidate_has_path, timeout, claim);
}

// ---- identified dials ----
std::array<std::uint8_t, 32> MeshTransport::State::await_identity(
    const bravindle::DestinationHash& dest) {
  // Polls every 20 ms until the core knows both the peer's identity and a path to it, then returns
  // the identity's Ed25519 public key. An identity without a path is not enough, because dial
  // treats a return from here as proof of a path.
  auto& driver = node->driver();
  const auto deadline = std::chrono::steady_clock::now() + config.path_timeout;
  bool asked = false;
  while (true) {
    {
      // The core lock is held only for the lookup and is dropped before the path request and the
      // sleep, so the driver can take in the announce being waited for.
      auto lock = lock_recovering(driver.core_mutex);
      const auto it = driver.core.known_identities.find(dest);
      if (it != driver.core.known_identities.end() &&
          driver.core.transport.path_table.get(dest) != nullptr) {
        std::array<std::uint8_t, 32> key{};
        std::copy(it->second.ed25519_public().begin(), it->second.ed25519_public().end(),
                  key.begin());
        return key;
      }
    }
    // The path request goes out once, after the first lookup has missed; later rounds only look.
    if (!asked) {
      (void)bravindle::request_path(driver, dest.bytes);
      asked = true;
    }
    // The deadline is tested after the lookup, so even a zero path timeout gets one look at the
    // tables. A stop ends the wait with the same unreachable error as an expired one.
    if (std::chrono::steady_clock::now() >= deadline || stopping.load())
      throw TransportError::unreachable("no path to " + base::hex_encode(dest.bytes) +
                                        " within the path wait");
    std::this_thread::sleep_for(20ms);
  }
}

// Opens a link, waits for it to establish, identifies this node if it has an identity, and sends
// the introduction before handing the link back. Failures surface as TransportError: timeout when
// a path was held or the node is stopping, no route when there was no path.
bravindle::LinkId MeshTransport::State::dial(std::string_view key, const DialCandidate& candidate,
                                             bool candidate_has_path, std::chrono::seconds timeout,
                                             bool claim) {
  bravindle::DestinationHash dest{};
  dest.bytes = candidate.destination;
  // A peer bound without its transport key is dialled with the key its announce carried.
  const bool keyless =
      std::all_of(candidate.transport_ed25519_key.begin(), candidate.transport_ed25519_key.end(),
                  [](std::uint8_t b) { return b == 0; });
  // The key wait can throw, and it does so before any link is requested or recorded, so there is
  // nothing to undo at this point.
  const auto signing_key = keyless ? await_identity(dest) : candidate.transport_ed25519_key;
  if (keyless) {
    // The key wait returns only once the path table holds a path: the dial has one now.
    candidate_has_path = true;
    // This replaces the caller's timeout: a dial asked to wait 10 s waits up to 30 s here, and a
    // failure reports "30s".
    timeout = 30s;
  }
  auto handle = bravindle::connect_link(node->driver(), dest, signing_key);
  if (!handle.ok()) throw TransportError::io("reticulum connect: " + handle.error().display());
  const bravindle::LinkId link = handle.value().link_id;
  {
    // The link is recorded before the wait starts. Its entry in introducing stays until the
    // Introduced guard below removes it, so the link can be established and live while still being
    // kept from other sends.
    std::lock_guard lock(mutex);
    dialed_links[link] = dest;
    introducing.insert(link);
  }
  // Plain dials are marked false here, and connect_scoped marks its links true.
  set_plane(link, false);
  const LinkOutcome outcome = await_link_outcome(handle.value().waiter, timeout, stop_check());
  if (outcome.kind != LinkOutcome::Kind::Established) {
    (void)node->close_link(link);
    {
      std::lock_guard lock(mutex);
      dialed_links.erase(link);
      introducing.erase(link);
    }
    drop_plane(link);
    // A held path means the peer was routable but silent, so the error is a timeout. During a stop
    // the error is also a timeout, but without the warning, since the peer is not at fault.
    if (stopping.load() || candidate_has_path) {
      if (!stopping.load()) warn_dial_never_established(key, timeout);
      throw TransportError::timeout(seconds_text(timeout));
    }
    const std::string target = base::hex_encode(dest.bytes);
    auto paths = known_paths();
    std::string listed;
    for (const auto& p : paths) listed += (listed.empty() ? "" : ", ") + p;
    log::error(kMeshLogTarget,
               "link_request target has no route \u2014 un-routable dest (FenraEdge#336). A "
               "no-path dest is broadcast-only and no directly-attached neighbor answered; if "
               "the peer is relay-reachable it must be addressed on its announced (named) "
               "dest, which appears in known_paths.",
               {{"key_id", std::string(key)},
                {"target_dest", target},
                {"has_path", "false"},
                {"known_paths", listed}});
    // The list is moved into the error only now, after the log line above has been built from it.
    throw TransportError::no_route_to_peer(std::string(key), target, false, std::move(paths));
  }
  {
    std::lock_guard lock(mutex);
    live_links.insert(link);
    // try_emplace keeps a time already recorded for this link instead of overwriting it.
    link_established_at.try_emplace(link, unix_seconds());
  }
  if (identity) {
    // identify_on_link hands back an error on failure and nothing on success. A node without an
    // identity skips this step and the link stays unidentified.
    if (auto failed = bravindle::identify_on_link(node->driver(), link, *identity)) {
      (void)node->close_link(link);
      drop_plane(link);
      std::lock_guard lock(mutex);
      live_links.erase(link);
      dialed_links.erase(link);
      introducing.erase(link);
      throw TransportError::io("reticulum identify_link: " + failed->display());
    }
  }
  // Who this node is goes first on the link, so the far side attributes what follows.
  // The claim is made as the link leaves `introducing`, under one lock: no other send can
  // take the new link for a resource between the two.
  struct Introduced {
    // The destructor does the hand-over, so it happens on a normal return and also when the
    // introduction throws. In the second case through is still false, and the link leaves
    // introducing without being marked busy.
    State& s;
    bravindle::LinkId link;
    bool claim = false;
    bool through = false;
    ~Introduced() {
      std::lock_guard lock(s.mutex);
      s.introducing.erase(link);
      if (through && claim) s.busy_links.insert(link);
    }
  } introduced{*this, link, claim};
  push_on_dialled_link(link);
  // Set only once the introduction has been pushed. With claim true, the link is then in
  // busy_links before the caller receives it.
  introduced.through = true;
  return link;
}

// ---- scoped dials ----
bravindle::LinkId MeshTransport::State::connect_scoped(
    std::string_view key, const MeshDestination& dest_bytes,
    const std::array<std::uint8_t, 32>& peer_key) {
  // Follows the steps of dial with differences: the peer key must be given, the wait comes from
  // the configuration, and no introduction is pushed. The link is neither put in introducing nor
  // claimed as busy; scoped_dial_task leases it instead.
  bravindle::DestinationHash dest{};
  dest.bytes = dest_bytes;
  auto handle = bravindle::connect_link(node->driver(), dest, peer_key);
  if (!handle.ok())
    throw TransportError::io("reticulum connect (scoped): " + handle.error().display());
  const bravindle::LinkId link = handle.value().link_id;
  {
    std::lock_guard lock(mutex);
    dialed_links[link] = dest;
  }
  set_plane(link, true);
  const LinkOutcome outcome =
      await_link_outcome(handle.value().waiter, config.waits.scoped_establish, stop_check());
  // Every outcome other than established ends in the no-route error, a stop during the wait
  // included; there is no separate timeout error as in dial.
  if (outcome.kind != LinkOutcome::Kind::Established) {
    const std::string target = base::hex_encode(dest.bytes);
    log::error(kMeshLogTarget,
               "scope-native send: derived destination did not establish. A derived address is "
               "announce-suppressed by design (VR 5.4), so it is broadcast-only \u2014 only a "
               "directly-attached neighbour answers. Making a scoped address relay-routable "
               "without re-publishing the reachability fact is unspecified upstream "
               "(FenraEdge#499). NOT retried on the federation address: that would collapse "
               "the very context this address exists to separate.",
               {{"key_id", std::string(key)}, {"target_dest", target}});
    // The pending request is withdrawn, as a plain dial's is: nobody answers it later.
    (void)node->close_link(link);
    {
      std::lock_guard lock(mutex);
      dialed_links.erase(link);
    }
    drop_plane(link);
    throw TransportError::no_route_to_peer(std::string(key), target, false, known_paths());
  }
  {
    std::lock_guard lock(mutex);
    live_links.insert(link);
    link_established_at.try_emplace(link, unix_seconds());
  }
  if (identity) {
    if (auto failed = bravindle::identify_on_link(node->driver(), link, *identity)) {
      (void)node->close_link(link);
      {
        std::lock_guard lock(mutex);
        live_links.erase(link);
        dialed_links.erase(link);
      }
      drop_plane(link);
      throw TransportError::io("reticulum identify_link (scoped): " + failed->display());
    }
  }
  return link;
}

std::optional<ScopedLinkLease> MeshTransport::State::reserve_idle_scoped(
    const MeshDestination& member) {
  // The helper works on raw link bytes, so the callback turns them back into a link id before
  // asking whether the link is active. An empty result sends scoped_dial_task on to a new dial.
  return reserve_idle_scoped_link(
      [this](const std::array<std::uint8_t, 16>& link) { return link_active(link_of(link)); },
      scoped_links_by_destination, link_planes, scoped_link_leases, member);
}

ScopedLinkLease MeshTransport::State::scoped_dial_task(
    std::string_view key, const MeshDestination& member,
    const std::array<std::uint8_t, 32>& peer_key) {
  // Dials to one derived address share its gate; dials to different ones never wait on each
  // other (a dial to an address nobody answers holds only its own permit for the establish wait).
  bravindle::DestinationHash dest{};
  dest.bytes = member;
  DialPermit permit(*dial_gate_for(dest), stopping);
  // Looked up after the permit is held, so a caller that waited behind another dial can lease that
  // dial's link once it is idle.
  if (auto lease = reserve_idle_scoped(member)) return std::move(*lease);
  const bravindle::LinkId link = connect_scoped(key, member, peer_key);
  // The lease is taken before the link is listed under its destination. In the other order another
  // send could find the new link in the list and reserve it first.
  ScopedLinkLease lease = lease_scoped_link(scoped_link_leases, link.bytes);
  std::lock_guard lock(scoped_links_by_destination.mutex);
  // Links are appended, so one destination can hold several; indexing creates the list on the
  // first.
  scoped_links_by_destination.lists[member].push_back(link.bytes);
  return lease;
}

}  // namespace fenra::edge::transport
