/*
 * Reads and builds lists of ScrubSig in two shapes, a default one and a three-member one. The
 * shape is not detected from the input: the caller picks it by the function it calls.
 */
#include "fenra/codecs/scrub_sig.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

namespace json = base::json;

namespace {

constexpr auto kFourMemberList = default_kind<std::vector<records::ScrubSig>>();
// Same element type as the list above but a different field table, so the two kinds cannot be
// swapped without changing the JSON.
constexpr auto kThreeMemberList = list_of(record(scrub_sig_three_member_fields));

}  // namespace

std::vector<records::ScrubSig> read_additional_scrubs(json::Reader& reader) {
  return detail::read_kind(reader, kFourMemberList);
}

std::vector<records::ScrubSig> decode_additional_scrubs(std::string_view text) {
  json::Reader reader(text);
  std::vector<records::ScrubSig> list = read_additional_scrubs(reader);
  reader.finish();
  return list;
}

std::vector<records::ScrubSig> read_additional_scrubs(const json::Value& value) {
  detail::ValueSource source(value);
  return detail::read_kind(source, kFourMemberList);
}

std::vector<records::ScrubSig> read_additional_scrubs_three_member(const json::Value& value) {
  detail::ValueSource source(value);
  return detail::read_kind(source, kThreeMemberList);
}

void put_additional_scrubs_three_member(json::Object& record,
                                        const std::vector<records::ScrubSig>& scrubs) {
  // An empty list sets no member, so the record has no additional_scrubs key instead of an empty
  // array.
  if (scrubs.empty()) return;
  record.set("additional_scrubs", detail::kind_value(kThreeMemberList, scrubs));
}

}  // namespace fenra::codecs
