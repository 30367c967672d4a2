#pragma once

// This node's scope-derived destinations on the mesh transport. A derived address is one of
// this node's per-member addresses in a group's epoch: the transport answers links to it with
// the keys of its transport identity, and it is never announced, so only directly attached
// neighbours reach it. The scope lifecycle registers and retires them through
// MeshScopedRegistry; the edge builder hands the transport the scope address table once.
//
// Threads: any thread. The lane's register has a mutex of its own, released before the node's
// lock is taken.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/edge/rooms/scope_lifecycle.hpp"

namespace fenra::edge::transport {

class MeshTransport;

inline constexpr std::string_view kScopeTableInstalled = "scope address table already installed";

// Gives the transport the edge's table; a second one is refused with TransportError (Config)
// kScopeTableInstalled and the first stays.
void install_scope_address_table(const MeshTransport& transport,
                                 std::shared_ptr<const ScopeAddressTable> table);
// The table installed, or null.
std::shared_ptr<const ScopeAddressTable> installed_scope_address_table(
    const MeshTransport& transport);

class MeshScopedRegistry final : public ScopedDestinationRegistry {
 public:
  explicit MeshScopedRegistry(std::shared_ptr<MeshTransport> transport);

  // Refuses the public scope; otherwise registers an inbound destination of the transport
  // identity under the derived hash, replacing an earlier registration of that hash.
  std::optional<std::string> register_scoped_destination(
      const DestinationHash& address, const records::CohortScope& scope) override;
  // Deregisters the destination from the node and the register; always succeeds.
  std::optional<std::string> retire_scoped_destination(const DestinationHash& address,
                                                       const records::CohortScope& scope) override;

  // The derived destinations registered now, in byte order.
  std::vector<DestinationHash> registered() const;
  // Whether the node itself holds a local destination under the hash.
  bool node_listens_on(const DestinationHash& address) const;

 private:
  std::shared_ptr<MeshTransport> transport_;
};

}  // namespace fenra::edge::transport
