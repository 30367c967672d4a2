#pragma once

// Age assurance: a subject declares its own age band (self-declared only over HTTP) as a row the
// subject issues about itself, written locally and offered to the mesh where it waits for the
// subject's signature; the reads resolve the band from the key's own federation-tier rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/server/http/message.hpp"

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::routes::safety {

enum class AgeBand : std::uint8_t { Minor, Adult };
enum class AgeLevel : std::uint8_t { SelfDeclared, Provider, Government };

struct AgeAssurance {
  AgeBand band = AgeBand::Minor;
  AgeLevel level = AgeLevel::SelfDeclared;
  bool operator==(const AgeAssurance&) const = default;
};

// From the rows `key_id` issued, newest first: the band of the newest row at the highest level
// present; none when no row gives one or the read fails.
std::optional<AgeAssurance> resolve_age_assurance(const fenra::federation::FederationDirectory& directory,
                                                  std::string_view key_id);

http::Response set_age_assurance(const engine::EngineServices& services,
                                 const http::Request& request);
http::Response get_age_assurance(const engine::EngineServices& services, std::string_view key_id);
http::Response get_safety_status(const engine::EngineServices& services, std::string_view key_id);

}  // namespace fenra::server::routes::safety
