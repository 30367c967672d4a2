#pragma once

// The whole-document reader of capsule requests: an externally tagged enumeration (tagged.hpp)
// read as one JSON text. It differs from the nested tagged reader in how the outer object is
// judged, because a request is the whole document and its texts are fixed by the capsules:
//
//   - an object that closes at once fails "expected value" at the closing brace;
//   - after the body only the closing brace may stand; anything else (a second member's comma
//     included) fails "expected value" at that byte, the end of input "EOF while parsing an
//     object";
//   - a bare string naming a variant with a body fails "invalid type: unit variant, expected
//     struct variant"; any other value than a string or an object fails "invalid type: <found>,
//     expected enum <Name>".
//
// Included only by codec sources.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/tagged.hpp"

namespace fenra::codecs::detail {

// "expected value" at the byte the reader stands on (a byte, not whitespace: peek skipped that).
inline json::ParseError expected_value_here(const json::Reader& reader, bool byte_consumed) {
  using Kind = json::ParseError::Kind;
  return json::ParseError(Kind::ExpectedValue,
                          std::string(json::ParseError::text_of(Kind::ExpectedValue)),
                          reader.line(), reader.column() + (byte_consumed ? 0 : 1));
}

template <typename V, typename... Decls>
V read_request_document(std::string_view text, const Tagged<V, Decls...>& tagged, bool check_utf8) {
  json::Reader reader(text, json::ReaderOptions{.check_utf8 = check_utf8});
  const json::Token token = reader.peek_value();
  std::optional<V> out;
  if (token == json::Token::String) {
    out.emplace(tagged_detail::read_external(reader, tagged));  // the bare-name rules are shared
  } else if (token == json::Token::Object) {
    reader.begin_object();
    auto key = reader.next_key();
    if (!key) throw expected_value_here(reader, true);
    const std::size_t index = tagged_detail::index_of(reader, tagged, *key);
    tagged_detail::visit_spec(tagged.variants, index, [&](const auto& variant, auto i) {
      out.emplace(tagged_detail::read_payload<V, decltype(i)::value>(reader, variant.payload));
    });
    if (reader.peek() != json::Token::End && text[reader.offset()] != '}') {
      throw expected_value_here(reader, false);
    }
    reader.next_key();  // the closing brace, or "EOF while parsing an object"
  } else {
    throw reader.invalid_type("enum " + std::string(tagged.name));
  }
  reader.finish();
  return std::move(*out);
}

}  // namespace fenra::codecs::detail
