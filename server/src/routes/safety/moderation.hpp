#pragma once

// Moderation reports: POST /v1/safety/moderation files an allegation in a community as a
// "scores" row by the moderator's own key, and the duty check that moderation acts pass (the
// duty held or delegated, never assumed).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/server/http/message.hpp"

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::routes::safety {

enum class ModerationDuty : std::uint8_t { Moderate, Takedown, Review };
// "moderate", "takedown", "review".
std::string_view duty_word(ModerationDuty duty) noexcept;

struct ModerationRequest {
  std::string signer_key_id;
  std::string community_key_id;
  ModerationDuty duty = ModerationDuty::Moderate;
  std::string allegation_type;
  std::vector<std::string> target_key_ids;
  base::json::Value payload;
};

// The body as an object (unknown members ignored, a repeated one refused) or the positional
// array of four to six values, then nothing but white space. Throws base::json::ParseError.
ModerationRequest read_moderation_request(std::string_view body);

// Held (true), not held (false), or the check's error text.
using DutyVerdict = std::variant<bool, std::string>;
DutyVerdict authorized_for_duty(const fenra::federation::FederationDirectory& directory,
                                std::string_view acting_key_id, std::string_view community_key_id,
                                ModerationDuty duty);

// `services.directory` is the node store's own directory.
http::Response file_moderation_report(const engine::EngineServices& services,
                                      const http::Request& request);

}  // namespace fenra::server::routes::safety
