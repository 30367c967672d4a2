/*
 * Lets the node listen on derived addresses that the caller supplies, using the transport's own
 * identity. Registering and retiring each touch two places, the node and the lane's register, in
 * separate steps, so the two can differ for a moment. The lane's mutex is never held during a node
 * call. The scope address table lives in the same lane under the same mutex and can be installed
 * once.
 */
#include "fenra/edge/transport/scoped_destinations.hpp"

#include "bravindle/core/destination.hpp"
#include "bravindle/core/node.hpp"
#include "bravindle/driver/node.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "transport/scoped_lane.hpp"

namespace fenra::edge::transport {
namespace {

const std::vector<std::string> kEdgeAspects{"edge"};

}  // namespace

void install_scope_address_table(const MeshTransport& transport,
                                 std::shared_ptr<const ScopeAddressTable> table) {
  ScopedLane& lane = *MeshScopedAccess::of(transport).lane;
  std::lock_guard lock(lane.mutex);
  // A second install throws and leaves the first table in place, so readers never see the table
  // change under them.
  if (lane.table) throw TransportError::config(std::string(kScopeTableInstalled));
  lane.table = std::move(table);
}

std::shared_ptr<const ScopeAddressTable> installed_scope_address_table(
    const MeshTransport& transport) {
  ScopedLane& lane = *MeshScopedAccess::of(transport).lane;
  std::lock_guard lock(lane.mutex);
  // The pointer is copied under the lock, and the copy keeps the table alive for the caller. It is
  // null when no table has been installed.
  return lane.table;
}

MeshScopedRegistry::MeshScopedRegistry(std::shared_ptr<MeshTransport> transport)
    : transport_(std::move(transport)) {}

// Returns nothing on success and the reason as text on failure. A public scope is refused before
// the node or the lane is touched.
std::optional<std::string> MeshScopedRegistry::register_scoped_destination(
    const DestinationHash& address, const records::CohortScope& scope) {
  if (scope.kind == records::CohortScope::Kind::Public) {
    return "refusing to register a scope-derived destination as Public: a derived per-member "
           "address is not a discovery address";
  }
  const MeshScopedAccess::Handles handles = MeshScopedAccess::of(*transport_);
  auto made =
      bravindle::Destination::create(*handles.identity, bravindle::Direction::In,
                                     bravindle::DestinationType::Single, "fenra", kEdgeAspects);
  if (!made.ok()) return "scoped destination build: " + made.error().display();
  bravindle::Destination destination = std::move(made).value();
  // The node answers link requests to the derived hash with the transport identity's keys.
  destination.hash.bytes = address;
  // The node comes first: when it refuses, the function returns here and the lane's register gains
  // no entry for an address nobody listens on.
  if (auto failed = handles.node->register_destination(std::move(destination)))
    return "scoped destination register: " + failed->display();
  std::lock_guard lock(handles.lane->mutex);
  // Registering an address again replaces the scope recorded for it.
  handles.lane->registered.insert_or_assign(address, scope);
  return std::nullopt;
}

// The address alone decides what is removed; the scope is not looked at. Retiring an address that
// was not registered is no error, since erasing an absent key changes nothing.
std::optional<std::string> MeshScopedRegistry::retire_scoped_destination(
    const DestinationHash& address, const records::CohortScope&) {
  const MeshScopedAccess::Handles handles = MeshScopedAccess::of(*transport_);
  {
    std::lock_guard lock(handles.lane->mutex);
    handles.lane->registered.erase(address);
  }
  (void)handles.node->with_core([&](bravindle::StdNodeCore& core) {
    bravindle::DestinationHash hash;
    hash.bytes = address;
    // The core knows a destination in two tables, one keyed by the hash type and one by the raw
    // bytes. Both entries have to go, because node_listens_on reads both.
    core.destinations.erase(hash);
    core.transport.local_destinations.erase(address);
  });
  return std::nullopt;
}

std::vector<DestinationHash> MeshScopedRegistry::registered() const {
  const MeshScopedAccess::Handles handles = MeshScopedAccess::of(*transport_);
  std::lock_guard lock(handles.lane->mutex);
  std::vector<DestinationHash> out;
  out.reserve(handles.lane->registered.size());
  for (const auto& [address, scope] : handles.lane->registered) out.push_back(address);
  return out;
}

bool MeshScopedRegistry::node_listens_on(const DestinationHash& address) const {
  const MeshScopedAccess::Handles handles = MeshScopedAccess::of(*transport_);
  // Starts false, so a callback that does not run counts as not listening. The answer comes from
  // the node's two tables and not from the lane's register, and an address present in just one of
  // them does not count.
  bool listens = false;
  (void)handles.node->with_core([&](bravindle::StdNodeCore& core) {
    bravindle::DestinationHash hash;
    hash.bytes = address;
    listens =
        core.destinations.count(hash) != 0 && core.transport.local_destinations.count(address) != 0;
  });
  return listens;
}

}  // namespace fenra::edge::transport
