/*
 * Splits the raw query first and decodes each name and value afterwards, so an escaped "%26" or
 * "%3D" stays inside its value instead of acting as a separator. Any failure becomes a 400
 * response.
 */
#include "routes/traces/query.hpp"

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::server::routes::traces {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text: "%41" has size 3 and passes at index 0, giving 4 *
      // 16 + 1 = 65, "A"; "%4" is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_digit(text[i + 1]);
      const int low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

http::Response refusal(std::string message) {
  base::json::Object body;
  body.push_back("error", base::json::Value(std::move(message)));
  return http::Response::json(400, base::json::write_compact(base::json::Value(std::move(body))));
}

}  // namespace

std::optional<http::Response> read_query(std::string_view query, QueryParams& out) {
  out.pairs.clear();
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" separates, so "a=b=c" gives the value "b=c", and a bare "a" gives an
    // empty value.
    const std::size_t eq = pair.find('=');
    const auto name = decode(pair.substr(0, eq));
    const auto value =
        decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) return refusal("Failed to deserialize query string: invalid percent-encoding");
    // Compares decoded names, so "a=1&%61=2" counts as a duplicate. Pairs read before a refusal
    // remain in the output.
    if (out.get(*name)) {
      return refusal("Failed to deserialize query string: duplicate field `" + *name + "`");
    }
    out.pairs.emplace_back(std::move(*name), std::move(*value));
  }
  return std::nullopt;
}

}  // namespace fenra::server::routes::traces
