#include "node/sign_in/refusal.hpp"

#include <map>
#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::node::sign_in {

namespace {

http::Response refusal(int status, std::string_view reason_id, std::string_view message,
                       const base::json::Value* extra) {
  base::log::info("fenra_server::auth::refusal", "auth refused: " + std::string(message),
                  {{"reason_id", reason_id}});
  // A sorted map: the written body lists its members in ascending byte order of their names.
  std::map<std::string, base::json::Value, std::less<>> members;
  members.emplace("error", base::json::Value(message));
  members.emplace("reason_id", base::json::Value(reason_id));
  if (extra && extra->is_object()) {
    for (const auto& member : extra->as_object()) members.emplace(member.first, member.second);
  }
  base::json::Object body;
  for (auto& [name, value] : members) body.push_back(name, std::move(value));
  return http::Response::json(status,
                              base::json::write_compact(base::json::Value(std::move(body))));
}

}  // namespace

http::Response auth_refused_response(int status, std::string_view reason_id,
                                     std::string_view message) {
  return refusal(status, reason_id, message, nullptr);
}

http::Response auth_refused_response(int status, std::string_view reason_id,
                                     std::string_view message, const base::json::Value& extra) {
  return refusal(status, reason_id, message, &extra);
}

http::Response json_error(int status, std::string_view message) {
  base::json::Object body;
  body.push_back("error", base::json::Value(message));
  return http::Response::json(status,
                              base::json::write_compact(base::json::Value(std::move(body))));
}

}  // namespace fenra::server::node::sign_in
