// The holdings gate and its verdicts.

#include "loops/swarm/holdings_gate.hpp"

#include <atomic>
#include <exception>
#include <variant>

#include "fenra/base/log.hpp"
#include "fenra/edge/blob_swarm/swarm.hpp"
#include "fenra/federation/admission/row_projection.hpp"
#include "loops/swarm/swarm_runtime.hpp"

namespace fenra::server::loops::swarm {

namespace {

namespace log = base::log;
namespace ns = federation::namespaces;
using Kind = HoldingWithhold::Kind;

HoldingWithhold withhold(Kind kind) { return HoldingWithhold{kind, {}, {}, {}}; }

// The projection's name for held content of `scope` under `authority`.
std::string projection_of(ContentScope scope, std::uint8_t authority) {
  // Kind, scope name, authority and the final false match what recipient_step passes to the
  // resolver. Keep them in step, or a withhold would name another projection than the one the peer
  // was judged under.
  return std::string(
      federation::admission::projection_name(federation::admission::classify_scope_crossing(
          federation::admission::kHeldContentKind, scope_wire_name(scope), authority, false)));
}

std::atomic<bool> g_unarmed_warned{false};

// The publisher's authority class, or the withhold when it cannot be read.
std::variant<std::uint8_t, HoldingWithhold> authority_of(
    const federation::FederationDirectory& directory, std::string_view publisher) {
  // A failed read becomes a withhold of its own rather than a default class, which would judge the
  // publisher's content under an authority nobody established. Callers must test for the withhold
  // before they take the number out.
  try {
    return ns::holdings_authority(directory, publisher);
  } catch (const std::exception& e) {
    log::warn(kScopeTarget, "holdings gate: holdings_authority FAILED \u2014 withholding",
              {{"publisher", publisher}, {"error", e.what()}});
    return withhold(Kind::AuthorityUnresolved);
  }
}

HoldingVerdict recipient_step(const federation::FederationDirectory& directory,
                              std::string_view peer, ContentScope scope, std::string_view group,
                              std::uint8_t authority) {
  ns::ProjectionRecipients recipients;
  // Only a throw ends as RecipientReadError. A resolver that returns normally but could not
  // determine the set is sorted out by recipient_verdict, so the two cases stay apart in the logs
  // and verdicts.
  try {
    recipients =
        ns::resolve_projection_recipients(federation::admission::kHeldContentKind, directory,
                                          scope_wire_name(scope), group, peer, false, authority);
  } catch (const std::exception& e) {
    log::warn(kScopeTarget,
              "holdings gate: resolve_projection_recipients ERRORED \u2014 withholding",
              {{"peer", peer}, {"error", e.what()}});
    return withhold(Kind::RecipientReadError);
  }
  return recipient_verdict(recipients, scope, authority);
}

// Grouped self or family content: the peer must be in the group's own recipient set.
HoldingVerdict own_group_verdict(const HoldingsGateContext& context, std::string_view publisher,
                                 std::string_view peer, const HoldingScope& scope) {
  // Checked here as well as in holdings_gate, because this path is taken before the gate's own
  // directory check.
  if (!context.directory) return withhold(Kind::DirectoryMissing);
  const auto authority = authority_of(*context.directory, publisher);
  if (const auto* refused = std::get_if<HoldingWithhold>(&authority)) return *refused;
  return recipient_step(*context.directory, peer, scope.scope, scope.group,
                        std::get<std::uint8_t>(authority));
}

}  // namespace

std::string_view scope_wire_name(ContentScope scope) {
  switch (scope) {
    case ContentScope::Federation:
      return "federation";
    case ContentScope::Self:
      return "self";
    case ContentScope::Family:
      return "family";
    case ContentScope::Community:
      return "community";
  }
  // Reached only by a value outside the enumerators.
  return "federation";
}

// For withhold texts only. It differs from the wire name in two cases, "public" for "federation"
// and "cohort" for "community", so it must not be handed to the resolver or the projection lookup,
// which get scope_wire_name.
std::string_view scope_display_name(ContentScope scope) {
  switch (scope) {
    case ContentScope::Federation:
      return "public";
    case ContentScope::Self:
      return "self";
    case ContentScope::Family:
      return "family";
    case ContentScope::Community:
      return "cohort";
  }
  return "public";
}

std::string_view HoldingWithhold::name() const {
  switch (kind) {
    case Kind::ScopeUndeterminable:
      return "holding_scope_undeterminable";
    case Kind::ScopePublicGroup:
      return "holding_scope_public_group";
    case Kind::PeerNotInRoster:
      return "holding_scope_peer_not_in_roster";
    case Kind::ProjectionUnsupported:
      return "holding_scope_projection_unsupported";
    case Kind::DirectoryMissing:
      return "holding_scope_directory_missing";
    case Kind::AuthorityUnresolved:
      return "holding_scope_authority_unresolved";
    case Kind::RecipientSetUnresolved:
      return "holding_scope_recipient_set_unresolved";
    case Kind::RecipientReadError:
      return "holding_scope_recipient_read_error";
  }
  // A kind outside the enumerators reads as undeterminable, which is still a withhold.
  return "holding_scope_undeterminable";
}

// Three kinds quote fields: PeerNotInRoster uses `scope` and `projection`, ProjectionUnsupported
// uses `projection`, and RecipientSetUnresolved uses `basis`. Whoever builds one of these must
// fill those fields, or the message shows empty quotes. The other texts are fixed.
std::string HoldingWithhold::text() const {
  switch (kind) {
    case Kind::ScopeUndeterminable:
      return "fountain holding scope is UNDETERMINABLE and this node is scope-native \u2014 "
             "refusing to announce the holding (and its symbol_ids) to anyone. Wire "
             "FountainHoldingsSource::content_scope; a None answer is never read as Public "
             "(FenraEdge#499)";
    case Kind::ScopePublicGroup:
      return "fountain holding declared a scope GROUP at Public scope \u2014 a private roster is "
             "not a public audience; public content must be declared ContentScope::Federation "
             "(FenraEdge#499)";
    case Kind::PeerNotInRoster:
      return "fountain holding is scoped '" + scope + "' and projects '" + projection +
             "' (audience = the record's own roster); this peer holds no derived address in "
             "that group at any live epoch, so it is not told the holding exists (FenraEdge#499)";
    case Kind::ProjectionUnsupported:
      return "fountain holding projects '" + projection +
             "', an audience kind this gate has no peer-set mechanism for on "
             "Plane::FountainContent \u2014 refusing fail-closed rather than guessing the "
             "audience (FenraEdge#499)";
    case Kind::DirectoryMissing:
      return "fountain holdings gate is ARMED (a scope-address table is installed) but no "
             "FederationDirectory is wired, so neither the publisher's authority class nor the "
             "recipient set can be resolved. Wire SwarmRuntimeOptions::directory; the gate will "
             "NOT fall back to a hard-coded authority (FenraPersist#744)";
    case Kind::AuthorityUnresolved:
      return "resolving the PUBLISHER's authority class (persist holdings_authority \u2014 the "
             "accord-co-scrub trust-root walk) FAILED. Withholding: a read that failed is not a "
             "statement that the publisher is a plain producer, and demoting it silently is how "
             "a trust-root corpus loses its reach (FenraPersist#744)";
    case Kind::RecipientSetUnresolved:
      return "persist's resolve_projection_recipients returned set_resolvable=false (basis '" +
             basis +
             "') \u2014 it CANNOT JUDGE this record's recipient set, which is NOT a statement "
             "that the peer is outside it. Withholding fail-closed; an advertisement gate never "
             "fails open (FenraPersist#744)";
    case Kind::RecipientReadError:
      return "persist's resolve_projection_recipients returned an ERROR \u2014 an infrastructure "
             "fault, deliberately not booked as the 'cannot judge' verdict it would otherwise be "
             "mistaken for. Withholding (FenraPersist#744)";
  }
  return {};
}

void warn_unarmed_once() {
  // The exchange sets the flag and returns its old value in one step, so of several threads
  // arriving together just one logs.
  if (g_unarmed_warned.exchange(true)) return;
  log::warn(kScopeTarget,
            "fountain holdings scope gate UNARMED \u2014 scope-native addressing is not "
            "installed, so this node rides the pre-#499 staged state: every held content is "
            "announced to every cohort peer, with no scope filter. This is the deliberate "
            "default; arming is an OPERATOR OPT-IN \u2014 install the MLS ScopeAddressTable via "
            "EdgeBuilder::scope_native_addressing (the FenraVerify#259 ScopePrivacyDeriver is "
            "shipped). Warned once per process.");
}

HoldingVerdict recipient_verdict(const ns::ProjectionRecipients& recipients, ContentScope scope,
                                 std::uint8_t authority) {
  // An empty verdict means the holding may be announced. `peer_in_set` counts only when the set
  // was resolvable: resolvable and in the set passes, resolvable and not in it gives
  // PeerNotInRoster, and unresolvable withholds even if `peer_in_set` is true. The basis then
  // picks the reason: none gives ProjectionUnsupported, any other RecipientSetUnresolved.
  if (recipients.set_resolvable && recipients.peer_in_set) return std::nullopt;
  if (recipients.set_resolvable) {
    return HoldingWithhold{Kind::PeerNotInRoster,
                           std::string(scope_display_name(scope)),
                           projection_of(scope, authority),
                           {}};
  }
  // No basis: the projection has no recipient mechanism at all.
  if (!recipients.basis) {
    return HoldingWithhold{Kind::ProjectionUnsupported, {}, projection_of(scope, authority), {}};
  }
  return HoldingWithhold{
      Kind::RecipientSetUnresolved, {}, {}, std::string(ns::basis_text(*recipients.basis))};
}

HoldingVerdict holdings_gate(const HoldingsGateContext& context, std::string_view publisher,
                             std::string_view peer, const std::optional<HoldingScope>& scope) {
  // The order of the checks matters. Grouped self and family content is settled first, then an
  // unarmed gate lets the rest through, and only an armed gate goes on to judge the scope, the
  // directory, the authority and finally the peer.
  const bool own_group =
      scope && scope->grouped &&
      (scope->scope == ContentScope::Self || scope->scope == ContentScope::Family);
  // A self or family holding discloses a private group: judged whether or not the gate is armed.
  if (own_group) return own_group_verdict(context, publisher, peer, *scope);
  // The presence of the table is what arms the gate. Without it, even a holding with no scope is
  // announced, as the scope checks come later.
  if (!context.scope_address_table) {
    warn_unarmed_once();
    return std::nullopt;
  }
  if (!scope) return withhold(Kind::ScopeUndeterminable);
  if (scope->grouped && scope->scope == ContentScope::Federation) {
    // A group promises a limited roster while Federation scope promises everyone. The
    // contradiction is refused rather than settled in favour of either.
    return withhold(Kind::ScopePublicGroup);
  }
  if (!context.directory) return withhold(Kind::DirectoryMissing);
  // Read before the branches below because both need it: the recipient step to resolve the set,
  // the community case to name the projection in its withhold. A failed read therefore withholds
  // community content before any address is looked up.
  const auto read = authority_of(*context.directory, publisher);
  if (const auto* refused = std::get_if<HoldingWithhold>(&read)) return *refused;
  const std::uint8_t authority = std::get<std::uint8_t>(read);
  if (!scope->grouped) {
    // With no group there is no roster to consult, so the recipients are resolved at Federation
    // scope with an empty group.
    return recipient_step(*context.directory, peer, ContentScope::Federation, {}, authority);
  }
  // A community: the peer must hold a derived address in the community's group.
  edge::blob_swarm::ContentScope cohort;
  // Only grouped community content gets this far: grouped self and family, grouped federation and
  // ungrouped holdings have all returned above. The one group id fills both the group and the
  // cohort field, and the lookup key is derived from the finished scope, so the fields must be set
  // first.
  cohort.kind = edge::blob_swarm::ContentScope::Kind::Cohort;
  cohort.group_id = scope->group;
  cohort.cohort_id = scope->group;
  const auto address = context.scope_address_table->lookup(
      cohort, edge::blob_swarm::scope_address_key(cohort), peer);
  // Only a ScopeDiscriminator shows that the peer has an address in the group. Whatever else the
  // lookup answers is withheld as PeerNotInRoster, so a new alternative in its result would be
  // refused by default.
  if (std::holds_alternative<records::ScopeDiscriminator>(address)) return std::nullopt;
  return HoldingWithhold{Kind::PeerNotInRoster,
                         std::string(scope_display_name(scope->scope)),
                         projection_of(ContentScope::Community, authority),
                         {}};
}

}  // namespace fenra::server::loops::swarm
