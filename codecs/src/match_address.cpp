#include "fenra/codecs/match_address.hpp"

#include <optional>

#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/value_source.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/tagged.hpp"

namespace fenra::codecs {

namespace {

using records::MatchAddress;
using records::MatchInBatchComponent;
using records::MatchInInlineText;

inline constexpr auto kBatchComponent = table<MatchInBatchComponent>(
    "variant MatchAddress::BatchComponent", required("index", &MatchInBatchComponent::index),
    optional_omitted("json_path", &MatchInBatchComponent::json_path));
inline constexpr auto kInlineText =
    table<MatchInInlineText>("variant MatchAddress::InlineText",
                             optional_omitted("json_path", &MatchInInlineText::json_path));

inline constexpr auto kMatchAddress = tagged<MatchAddress>(
    "MatchAddress", EnumForm::internal, "kind", struct_variant("batch_component", kBatchComponent),
    struct_variant("inline_text", kInlineText));

constexpr std::string_view kExpected = "internally tagged enum MatchAddress";

// The next element as an optional path: none when the array has ended or holds null there.
// `taken` counts the variant's elements read so far.
template <typename Src>
std::optional<std::string> read_trailing_path(Src& src, std::size_t& taken) {
  if (!src.next_element()) return std::nullopt;
  ++taken;
  if (src.take_null()) return std::nullopt;
  return detail::read_kind(src, Text{});
}

// After the variant's members: no further element. The count in the refusal is the variant's
// elements, extras included.
template <typename Src>
void end_variant_array(Src& src, std::size_t taken, bool ended) {
  if (ended) return;
  std::size_t count = taken;
  while (src.next_element()) {
    src.skip_value();
    ++count;
  }
  if (count != taken) throw src.error(detail::surplus_elements(count));
}

template <typename Src>
MatchAddress read_array_form(Src& src) {
  src.begin_array(kExpected);
  if (!src.next_element()) throw src.error("missing field `kind`");
  const std::size_t index =
      tagged_detail::index_of(src, kMatchAddress, src.read_string_view("variant identifier"));
  std::size_t taken = 0;
  if (index == 0) {
    if (!src.next_element()) {
      throw src.error("invalid length 0, expected " +
                      detail::struct_length_expected(kBatchComponent.name, 2));
    }
    ++taken;
    MatchInBatchComponent component;
    component.index = detail::read_kind(src, Integer<std::uint64_t>{});
    const std::size_t before = taken;
    component.json_path = read_trailing_path(src, taken);
    end_variant_array(src, taken, taken == before);
    return component;
  }
  MatchInInlineText text;
  text.json_path = read_trailing_path(src, taken);
  end_variant_array(src, taken, taken == 0);
  return text;
}

template <typename Src>
MatchAddress read_address(Src& src) {
  switch (src.peek_value()) {
    case base::json::Token::Object:
      return read_kind(src, kMatchAddress);
    case base::json::Token::Array:
      return read_array_form(src);
    default:
      throw src.invalid_type(kExpected);
  }
}

}  // namespace

MatchAddress read_match_address(base::json::Reader& reader) { return read_address(reader); }

MatchAddress read_match_address_text(std::string_view text) {
  base::json::Reader reader(text);
  MatchAddress address = read_address(reader);
  reader.finish();
  return address;
}

MatchAddress read_match_address_value(const base::json::Value& value) {
  detail::ValueSource source(value);
  return read_address(source);
}

void write_match_address(const MatchAddress& address, std::string& out) {
  write_kind(out, kMatchAddress, address);
}

std::string write_match_address(const MatchAddress& address) {
  std::string out;
  write_match_address(address, out);
  return out;
}

base::json::Value match_address_value(const MatchAddress& address) {
  // Built by hand: the generic internal form orders its members by key, which would put
  // `kind` last.
  base::json::Object object;
  if (const auto* component = std::get_if<MatchInBatchComponent>(&address)) {
    object.push_back("kind", base::json::Value("batch_component"));
    object.push_back("index", base::json::Value(component->index));
    if (component->json_path)
      object.push_back("json_path", base::json::Value(*component->json_path));
  } else {
    const auto& text = std::get<MatchInInlineText>(address);
    object.push_back("kind", base::json::Value("inline_text"));
    if (text.json_path) object.push_back("json_path", base::json::Value(*text.json_path));
  }
  return base::json::Value(std::move(object));
}

}  // namespace fenra::codecs
