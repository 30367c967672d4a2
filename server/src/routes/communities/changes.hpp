#pragma once
// A room's roster changes: the operation a change names, the envelope that writes the change
// down for every eligible signer, the target checks every change passes before anything is
// signed, the rows a change writes and how they are dated, one node's co-signature over a
// change, and its application once the room's consensus protocol is satisfied. The envelope
// route, the co-sign and assemble routes and the one-call removal, role change, leave and
// dissolution routes are built on these.
//
// Blocking (directory reads and writes, hybrid signing); no lock of its own; any thread. No
// two changes of one room are serialized here: a change built before another change's rows
// landed is refused as stale at co-signing and assembly, never applied twice.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "routes/chat/owner_gate.hpp"
#include "routes/communities/consensus.hpp"
#include "routes/communities/rooms.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "routes/families/changes.hpp"
#include "routes/families/caller.hpp"
#include "fenra/server/http/message.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::routes::communities {

struct RoomsContext;

// The operation's wire name: "add", "remove", "role" or "dissolve".
std::string_view op_word(ChangeOp::Kind kind);

// A body holding one operation object and nothing but white space after it; or the 400
// community.malformed_body refusal.
std::variant<ChangeOp, http::Response> parse_change_op(std::string_view body);
// The operation object inside an envelope; throws with the reader's text.
ChangeOp read_change_op(const base::json::Value& value);
ChangeOp normalize_change_op(ChangeOp op);

// The room change envelope of `op` on `room`, dated `row_at`; or the 503 refusal.
std::variant<base::json::Value, http::Response> build_room_change_envelope(
    const fenra::federation::FederationDirectory& directory, const LoadedRoom& room, const ChangeOp& op,
    base::Instant row_at);

http::Response refuse_last_founder(std::string_view key_id);
http::Response refuse_pair_room(std::string_view community_id);
bool is_pair_room(std::string_view community_id);
// The target checks, in order: pair room, then by operation (an add asks the contact check).
std::optional<http::Response> check_change_target(const RoomsContext& context,
                                                  const LoadedRoom& room, const ChangeOp& op);

// No role, an empty one and "member" are an ordinary member; any other word is kept trimmed.
std::optional<std::string> normalize_room_role(const std::optional<std::string>& role);

// The latest effective_at among the room's widenings and revocations; or the error text.
std::variant<std::optional<base::Instant>, std::string> latest_roster_event(
    const fenra::federation::FederationDirectory& directory, std::string_view community_id);
// Now, in whole milliseconds, strictly after the room's latest roster event; waits (at most
// 20 times, about 2 s) while that event is ahead of this clock; or the error text.
std::variant<base::Instant, std::string> next_roster_instant(
    const fenra::federation::FederationDirectory& directory, std::string_view community_id);
// Signs and stores one revocation of `subject` with `cosigned` attached; the error text, or
// none.
std::optional<std::string> write_room_revocation(
    const fenra::federation::FederationDirectory& directory, const std::string& community_id,
    const std::string& subject, const std::string& reason, base::Instant at,
    const routes::families::AuthorSigner& author, std::vector<records::RosterCosignature> cosigned);
// The envelope's community_change.row_at; or the 400 refusal.
std::variant<base::Instant, http::Response> change_row_at(const base::json::Value& envelope);

// This node owner's signature over the envelope and over every row the change will write.
std::variant<routes::families::MemberSignature, http::Response> cosign_room_change(
    const fenra::federation::FederationDirectory& directory, const LoadedRoom& room, const ChangeOp& op,
    const routes::families::AuthorSigner& author, const base::json::Value& envelope);

// Writes the rows of a change whose quorum is met; the room's new active roster, or the
// refusal. The first failing write ends it; rows written before stay written.
std::variant<std::vector<records::CommunityMember>, http::Response> apply_room_change(
    const RoomsContext& context, const LoadedRoom& room, const ChangeOp& op,
    const base::json::Value& envelope, const std::vector<routes::families::MemberSignature>& signatures,
    const routes::families::AuthorSigner& author);

http::Response change_applied_reply(std::string_view community_id, const ChangeOp& op,
                                    const std::vector<records::CommunityMember>& roster);
http::Response quorum_pending_refusal(const RoomConsensus& consensus,
                                      const base::json::Value& envelope,
                                      const std::vector<routes::families::MemberSignature>& signatures);

// The room's consensus for `op` over `signatures`, with the loaded room's active roster as
// its members.
std::variant<RoomConsensus, http::Response> evaluate_loaded_room(
    const fenra::federation::FederationDirectory& directory, const LoadedRoom& room, const ChangeOp& op,
    const base::json::Value& envelope, const std::vector<routes::families::MemberSignature>& signatures);

// The one-call change: checked, signed as the caller, applied when that one signature
// satisfies the room's protocol; else 409 with the envelope to carry, or 403 when the caller
// is no eligible signer.
http::Response authorize_direct_change(const RoomsContext& context, const routes::chat::OwnerContext& caller,
                                       const LoadedRoom& room, const ChangeOp& op);

// DELETE .../members/{key_id}, POST .../members/{key_id}/role, POST .../leave and
// DELETE /v1/communities/{community_id} on `router`.
void add_room_roster_routes(http::Router& router, std::shared_ptr<const RoomsContext> context);

// POST /v1/communities/{community_id}/changes/{envelope,cosign,assemble} on `router`.
void add_room_change_routes(http::Router& router, std::shared_ptr<const RoomsContext> context);

}  // namespace fenra::server::routes::communities
