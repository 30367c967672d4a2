#pragma once

// The reply forms of the administrative acts: the refusal reply every /v1/admin/ act answers
// with, the message object that carries each sentence for people, and the delegation-denied
// reply a delegated caller meets. Objects are written with their members in ascending byte
// order of their names, at every level.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/server/http/message.hpp"

namespace fenra::base::json {
class Value;
}

namespace fenra::server::node::sign_in {
struct AuthenticatedCaller;
}  // namespace fenra::server::node::sign_in

namespace fenra::server::routes::admin {

// {"id": id, "text": text}.
base::json::Value message_object(std::string_view id, std::string_view text);

// {"message": {...}, "refusal": code, "refused": true, "source_locale": "en"} plus the members
// of `extra` (an object) when given, with the status.
http::Response refusal_reply(int status, std::string_view code, std::string_view message_id,
                             std::string_view text);
http::Response refusal_reply(int status, std::string_view code, std::string_view message_id,
                             std::string_view text, const base::json::Value& extra);

// A JSON response from a member-built object, members sorted by name at every level.
http::Response sorted_json(int status, const base::json::Value& value);

// None when the caller acts under no delegation or its delegation permits `verb`; else the 403
// reply {"denied_by", "detail", "error": "delegation_denied", "goal", "verb"}.
std::optional<http::Response> delegation_denied_response(const node::sign_in::AuthenticatedCaller& caller,
                                                         std::string_view verb);

// The text with leading and trailing Unicode white space removed.
std::string trimmed(std::string_view text);

}  // namespace fenra::server::routes::admin
