/*
 * Decides which keys may sign a room's roster change, how many signatures it needs and how many of
 * those supplied verify. The protocol text and the operation fix the eligible set and the
 * threshold; the directory then supplies public keys, and the signatures are checked over the
 * canonical bytes of the envelope. The result carries both the required and the valid count, so a
 * shortfall is an ordinary result here and the comparison is left to the caller. Refusals are
 * returned as HTTP responses, and nothing is written.
 */
#include "routes/communities/consensus.hpp"

#include <set>
#include <span>

#include "node/sign_in/refusal.hpp"
#include "routes/communities/rooms.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/threshold_member.hpp"

namespace fenra::server::routes::communities {

// Signatures are checked over bytes, so signer and verifier need the same text for the same
// envelope. JCS sorts the keys: {"b":1,"a":2} and {"a":2,"b":1} both become {"a":2,"b":1}. An
// exception becomes a 500 response.
std::variant<std::string, http::Response> canonicalize_change_envelope(
    const base::json::Value& envelope) {
  try {
    return base::json::jcs_canonicalize(envelope);
  } catch (const std::exception& e) {
    return node::sign_in::auth_refused_response(
        500, "community.write_failed",
        std::string("the roster change could not be written: canonicalize the change envelope: ") +
            e.what());
  }
}

// Matches the exact word "founder"; a member with no role is passed over. Roster order is kept.
std::vector<std::string> room_founders(const std::vector<records::CommunityMember>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) {
    if (m.role && *m.role == "founder") out.push_back(m.key_id);
  }
  return out;
}

// The pointer refers into the caller's vector, so it must not outlive that vector or a change to
// it. Null means the key is not in the room.
const records::CommunityMember* find_member(const std::vector<records::CommunityMember>& members,
                                            std::string_view key_id) {
  for (const auto& m : members) {
    if (m.key_id == key_id) return &m;
  }
  return nullptr;
}

// True only when others would be left without a founder: one founder among three members gives
// true, while a founder alone in the room, or one of two founders, gives false.
bool is_last_founder(const std::vector<records::CommunityMember>& members,
                     std::string_view key_id) {
  const auto* member = find_member(members, key_id);
  return member != nullptr && member->role && *member->role == "founder" &&
         room_founders(members).size() == 1 && members.size() > 1;
}

http::Response refuse_not_satisfied(std::string_view protocol_text, std::string_view detail) {
  return node::sign_in::auth_refused_response(403, "community.not_authorized",
                                     "this room's consensus protocol (" +
                                         std::string(protocol_text) +
                                         ") is not satisfied: " + std::string(detail));
}

http::Response refuse_founder_only_invite(std::string_view protocol_text) {
  return refuse_not_satisfied(protocol_text,
                              "under founder_only only a founder invites (FenraPersist#955)");
}

// Checks run from cheap to costly: protocol text, eligible set, key lookups, then signature
// verification. A room whose protocol does not parse is refused with 403 before the directory is
// read.
std::variant<RoomConsensus, http::Response> evaluate_room_consensus(
    const fenra::federation::FederationDirectory& directory, const ModeratorsOf& moderators_of,
    const records::Community& room, const ChangeOp& op, const base::json::Value& envelope,
    const std::vector<records::ThresholdSignature>& signatures) {
  const auto protocol = parse_room_protocol(room.consensus_protocol);
  if (!protocol) {
    return refuse_not_satisfied(room.consensus_protocol,
                                "this server evaluates founder_only, unanimous, majority and "
                                "quorum:M/N only");
  }
  // A set, so a key listed twice in the roster counts once towards the thresholds below.
  std::set<std::string> roster;
  for (const auto& m : room.members) roster.insert(m.key_id);
  std::set<std::string> eligible;
  std::uint64_t threshold = 0;
  switch (protocol->kind) {
    case RoomProtocol::Kind::kMajority:
      eligible = roster;
      // Integer division makes this a strict majority: 4 members need 3, 5 need 3. The target of a
      // removal still counts and may sign.
      threshold = roster.size() / 2 + 1;
      break;
    case RoomProtocol::Kind::kQuorum:
      eligible = roster;
      threshold = protocol->m;
      break;
    case RoomProtocol::Kind::kUnanimous:
      eligible = roster;
      // The member being removed has no veto: in a room of 4, removing one needs the other 3. The
      // erase must come before the threshold is taken from the set's size.
      if (op.kind == ChangeOp::Kind::kRemove) eligible.erase(op.key_id);
      threshold = eligible.size();
      break;
    case RoomProtocol::Kind::kFounderOnly: {
      for (auto& founder : room_founders(room.members)) eligible.insert(std::move(founder));
      // Role changes and dissolution are reserved for founders, as are removing a founder and
      // adding one. Other adds and removals also accept moderators.
      bool founders_only = op.kind == ChangeOp::Kind::kRole || op.kind == ChangeOp::Kind::kDissolve;
      if (op.kind == ChangeOp::Kind::kRemove) {
        const auto* target = find_member(room.members, op.key_id);
        founders_only = target != nullptr && target->role && *target->role == "founder";
      }
      if (op.kind == ChangeOp::Kind::kAdd) founders_only = op.role && *op.role == "founder";
      if (!founders_only) {
        std::vector<std::string> moderators;
        try {
          // An empty callback means no moderators, leaving the founders as the only signers.
          if (moderators_of) moderators = moderators_of(room.community_key_id);
        } catch (const std::exception& e) {
          return node::sign_in::auth_refused_response(
              503, "community.store_unavailable",
              std::string("the directory could not be read or written: appointed_moderators_of: ") +
                  e.what());
        }
        // A moderator who is not in the room signs nothing for it.
        for (auto& moderator : moderators) {
          if (roster.contains(moderator)) eligible.insert(std::move(moderator));
        }
      }
      threshold = 1;
      break;
    }
  }
  std::vector<records::ThresholdMember> members;
  for (const auto& key_id : eligible) {
    std::optional<records::KeyRecord> record;
    try {
      record = directory.lookup_public_key(key_id);
    } catch (const std::exception& e) {
      return node::sign_in::auth_refused_response(
          503, "community.store_unavailable",
          "the directory could not be read or written: lookup_public_key(" + key_id +
              "): " + e.what());
    }
    // The threshold is already fixed, so a skipped signer still counts towards it: with 3 eligible
    // under unanimity and one lacking a record, 3 signatures are still required.
    if (!record) continue;  // eligible, but nothing to verify a signature against
    records::ThresholdMember member;
    member.member_id = record->key_id;
    member.ed25519_public_key_base64 = record->pubkey_ed25519_base64;
    member.mldsa65_public_key_base64 = record->pubkey_ml_dsa_65_base64;
    members.push_back(std::move(member));
  }
  auto bytes = canonicalize_change_envelope(envelope);
  if (auto* refused = std::get_if<http::Response>(&bytes)) return std::move(*refused);
  const std::string& text = std::get<std::string>(bytes);
  RoomConsensus result;
  result.consensus_protocol = room.consensus_protocol;
  // The floor of 1 keeps a change from passing unsigned when the threshold comes out as 0, as when
  // the sole member of a unanimous room is the one removed.
  result.required = std::max<std::uint64_t>(threshold, 1);
  result.eligible_signers.assign(eligible.begin(), eligible.end());
  if (!members.empty()) {
    try {
      // The minimum passed is 1, not the room's threshold, so that a partial count comes back
      // instead of an exception: 2 valid signatures where 3 are required yield 2.
      result.valid = fenra::federation::membership::verify_quorum_signatures(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                        text.size()),
          members, signatures, 1);
    } catch (const fenra::federation::membership::QuorumError&) {
      // Not even one valid signature: the count is zero, which is no error here.
      result.valid = 0;
    }
  }
  return result;
}

}  // namespace fenra::server::routes::communities
