#pragma once

// The holdings gate: whether a peer may learn that this node holds a fountain content unit.
// Telling a peer of a holding is itself a disclosure, so the publisher asks before every claim it
// sends and the inbound dispatch asks of every self or family claim that arrives.
//
// The gate never fails open: a read it cannot complete, an audience it cannot judge and a
// missing directory all withhold, each with its own verdict. It is ARMED when a scope-address
// table is wired; an unarmed gate announces everything (saying so once per process), except
// grouped self and family content, which is judged by its recipient set armed or not.
//
// Stateless and lock-free (the table takes its own read lock for one lookup); any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/federation/namespaces/projection_recipients.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::edge::blob_swarm {
class ScopeAddressTable;
}

namespace fenra::server::loops::swarm {

// The audience kind of fountain content.
enum class ContentScope : std::uint8_t { Federation, Self, Family, Community };
// "federation", "self", "family", "community": the word classification and the recipient read
// take.
std::string_view scope_wire_name(ContentScope scope);
// "public", "self", "family", "cohort": the word verdicts and logs show.
std::string_view scope_display_name(ContentScope scope);

// What a holdings source knows of one content id's audience: ungrouped content is public;
// grouped content names its group (for a community, the community id) and the group's scope.
struct HoldingScope {
  bool grouped = false;
  std::string group;
  ContentScope scope = ContentScope::Federation;
};

// Why a holding is not told to a peer. name() is what logs carry as `reason`; text() the
// verdict's display form.
struct HoldingWithhold {
  enum class Kind : std::uint8_t {
    ScopeUndeterminable,
    ScopePublicGroup,
    PeerNotInRoster,        // scope, projection
    ProjectionUnsupported,  // projection
    DirectoryMissing,
    AuthorityUnresolved,
    RecipientSetUnresolved,  // basis
    RecipientReadError,
  };
  Kind kind = Kind::ScopeUndeterminable;
  std::string scope;
  std::string projection;
  std::string basis;

  std::string_view name() const;
  std::string text() const;
  bool operator==(const HoldingWithhold&) const = default;
};
// None: allowed.
using HoldingVerdict = std::optional<HoldingWithhold>;

// What the gate reads; both handles shared with the converger and the inbound dispatch.
struct HoldingsGateContext {
  std::shared_ptr<const federation::FederationDirectory> directory;
  std::shared_ptr<const edge::blob_swarm::ScopeAddressTable> scope_address_table;  // none: unarmed
};

// Whether `peer` may learn that this node holds content of `scope` (none: the source cannot
// say) published by `publisher`. Writes nothing but its log lines.
HoldingVerdict holdings_gate(const HoldingsGateContext& context, std::string_view publisher,
                             std::string_view peer, const std::optional<HoldingScope>& scope);

// The verdict on an answer of resolve_projection_recipients for held content of `scope` under
// the publisher's `authority` class.
HoldingVerdict recipient_verdict(const federation::namespaces::ProjectionRecipients& recipients,
                                 ContentScope scope, std::uint8_t authority);

// Logs the unarmed gate's warning the first time any caller in the process asks.
void warn_unarmed_once();

}  // namespace fenra::server::loops::swarm
