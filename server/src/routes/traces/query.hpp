#pragma once

// The query reader of the trace routes: name=value pairs split on '&', '+' read as a space,
// percent escapes decoded. A parameter given twice, or an escape that is not two hexadecimal
// digits, refuses the request before its handler reads anything.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/server/http/message.hpp"

namespace fenra::server::routes::traces {

struct QueryParams {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::optional<std::string> get(std::string_view name) const {
    for (const auto& [key, value] : pairs) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// Fills `out`; answers the 400 refusal instead when the query cannot be read.
std::optional<http::Response> read_query(std::string_view query, QueryParams& out);

}  // namespace fenra::server::routes::traces
