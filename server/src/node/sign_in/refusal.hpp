#pragma once

// The two error bodies of the server's handlers. A refusal the caller can act on answers
// {"error": message, "reason_id": id, ...extra} with members in ascending name order and logs
// one INFO event under fenra_server::auth::refusal; clients branch on the reason id, never on
// the message. The plain gates answer {"error": message}.

#include <optional>
#include <string_view>

#include "fenra/server/http/message.hpp"

namespace fenra::base::json {
class Value;
}

namespace fenra::server::node::sign_in {

// `extra`: members merged in when it is an object, skipping names already present (an extra
// "error" or "reason_id" never overrides); anything else is ignored. Extra members are not
// logged.
http::Response auth_refused_response(int status, std::string_view reason_id,
                                     std::string_view message);
http::Response auth_refused_response(int status, std::string_view reason_id,
                                     std::string_view message, const base::json::Value& extra);

// {"error": message} with the status, content type JSON.
http::Response json_error(int status, std::string_view message);

}  // namespace fenra::server::node::sign_in
