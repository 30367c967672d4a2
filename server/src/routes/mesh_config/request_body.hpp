#pragma once

// The request-body form the owner's routes read: a JSON object whose named members are taken
// (others skipped, a member named twice refused) or an array holding them in their order, where
// trailing optional members may be left off. Strings must be UTF-8; only white space may follow
// the value.

#include <optional>
#include <span>
#include <string_view>

#include "fenra/base/json/value.hpp"

namespace fenra::server::routes::mesh_config {

struct BodyMember {
  std::string_view name;
  std::optional<base::json::Value> value;  // set when the body carried it
};

// Fills the members; the first `required` must be present. `type_name` names the request in the
// reader's texts ("struct SetConfigRequest"). Throws base::Error with the reader's text.
void read_body_members(std::string_view body, std::span<BodyMember> members, std::size_t required,
                       std::string_view type_name);

}  // namespace fenra::server::routes::mesh_config
