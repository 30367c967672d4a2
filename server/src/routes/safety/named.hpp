#pragma once

// Whether a community has a named moderator for its moderation duty and, when it has none,
// whom to promote (the steward-bound active member with the most moderation merit) or that it
// must quiesce. Reads only; fails secure: what cannot be established quiesces, never promotes.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
struct Attestation;
}

namespace fenra::server::routes::safety {

struct PromotionCandidate {
  std::string key_id;
  std::uint64_t merit = 0;
  base::Instant joined_at;
};

// Higher merit first; then earlier joining; then the smaller key id.
bool promotion_order(const PromotionCandidate& a, const PromotionCandidate& b);

// The attestations that count toward a member's moderation merit in the community.
std::uint64_t moderation_merit(const std::vector<records::Attestation>& issued,
                               std::string_view community_key_id);

// True when an active roster member is a named moderator for `moderate`, or the failure text.
std::variant<bool, std::string> community_has_named_moderator(
    const fenra::federation::FederationDirectory& directory, std::string_view community_key_id);

http::Response named_moderator_existence(const fenra::federation::FederationDirectory& directory,
                                         std::string_view community_key_id);

}  // namespace fenra::server::routes::safety
