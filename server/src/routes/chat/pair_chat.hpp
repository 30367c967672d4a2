#pragma once
// Opening a pair chat: POST /v1/chat. The side whose fed-ID is the bytewise smaller opens: its
// node founds the pair room with its owner as the founder and keeps one live membership
// proposal inviting the other person; the other side's node accepts that proposal (now, or when
// it arrives, through the owner's recorded intent); the opener seats the person who accepted.
// Every step is a replicated directory row; nothing is negotiated directly.
//
// Blocking (directory, signatures, the intents file); the intents file under its lock only.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "routes/chat/messages.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::server::routes::chat {

inline constexpr std::int64_t kPairProposalLifeSeconds = 1'209'600;  // 14 days

struct PairOpenOutcome {
  std::optional<records::Attestation> proposal;  // none: the contact is seated
  bool founded = false;
};

// The opener's half: the room held here with the owner as founder, and the contact seated or
// invited by a live proposal. The error text names the step.
// Every row is signed by the owner's own signer: the founder signs the room it founds, and the
// proposal is the founder's word.
std::variant<PairOpenOutcome, std::string> open_pair_room(const ChatContext& context,
                                                          const routes::families::AuthorSigner& owner,
                                                          std::string_view contact, base::Instant founded_at,
                                                          base::Instant expires_at);

// The first open membership proposal addressed to `owner` into the pair room, oldest first;
// whoever proposed it (the caller checks that the contact did).
std::optional<records::Attestation> pair_proposal_for(const ChatContext& context, std::string_view owner,
                                                      std::string_view room_id);

// Accepts, once, each open proposal addressed to the owner whose room the owner asked for and
// whose proposer is the contact the intent names, signed by the owner. Answers how many were
// accepted.
std::size_t accept_pair_intents(const ChatContext& context, const routes::families::AuthorSigner& owner);

// On a pair room the owner founded: seats, through the room's invitations, every invitee who
// accepted and is not seated yet. Answers how many were seated; failures are logged.
std::size_t seat_accepted_pair_invitees(const ChatContext& context, const routes::families::AuthorSigner& owner,
                                        std::string_view room_id);

http::Response start_chat(const ChatContext& context, const http::Request& request);

}  // namespace fenra::server::routes::chat
