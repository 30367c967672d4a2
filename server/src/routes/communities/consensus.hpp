#pragma once
// The consensus evaluation of a room's roster change: under the room's protocol and for one
// operation, who may sign, how many valid signatures are required, and how many of the given
// signatures over the change envelope verify. The evaluation never refuses a change for lack
// of signatures (its callers compare valid with required); it refuses only a protocol this
// server cannot evaluate and a directory or canonicalization failure.
//
// Blocking (one key lookup per eligible signer); no lock of its own; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::routes::communities {

struct ChangeOp {
  enum class Kind { kAdd, kRemove, kRole, kDissolve } kind;
  std::string key_id;               // empty for kDissolve
  std::optional<std::string> role;  // kAdd: optional; kRole: the new role
};

struct RoomConsensus {
  std::string consensus_protocol;  // as stored
  std::uint64_t valid = 0;
  std::uint64_t required = 1;
  std::vector<std::string> eligible_signers;  // ascending byte order
};

// The key ids appointed to the `moderate` duty of a room; throws with the directory's text.
using ModeratorsOf = std::function<std::vector<std::string>(std::string_view room_key_id)>;

std::variant<RoomConsensus, http::Response> evaluate_room_consensus(
    const fenra::federation::FederationDirectory& directory, const ModeratorsOf& moderators_of,
    const records::Community& room, const ChangeOp& op, const base::json::Value& envelope,
    const std::vector<records::ThresholdSignature>& signatures);

// The RFC 8785 bytes of a change envelope, or the 500 "community.write_failed" refusal.
std::variant<std::string, http::Response> canonicalize_change_envelope(
    const base::json::Value& envelope);

std::vector<std::string> room_founders(const std::vector<records::CommunityMember>& members);
bool is_last_founder(const std::vector<records::CommunityMember>& members, std::string_view key_id);
const records::CommunityMember* find_member(const std::vector<records::CommunityMember>& members,
                                            std::string_view key_id);

http::Response refuse_not_satisfied(std::string_view protocol_text, std::string_view detail);
http::Response refuse_founder_only_invite(std::string_view protocol_text);

}  // namespace fenra::server::routes::communities
