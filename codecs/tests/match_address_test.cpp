/*
 * Pins the JSON form of a match address, a choice between two alternatives told apart by the
 * `kind` member. Accepted texts go through the text reader and the value reader, and both must
 * give the same address. Refused texts go through the refusal helper, which also checks that the
 * two readers give the same message. The last test writes addresses as text and as a value tree,
 * then reads the text back.
 */
#include "fenra/codecs/match_address.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/codec.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::MatchAddress;
using records::MatchInBatchComponent;
using records::MatchInInlineText;
using test_support::parse_message_of;

// Both readers, on the same text: the text reader's message and the value reader's text agree.
// A parsed value holds a repeated key once, so repeats are the text reader's alone.
std::string refusal(const std::string& text, bool text_only) {
  // The expected messages carry no line or column, which lets this text be compared directly with
  // the value reader's.
  const std::string from_text = parse_message_of([&] { read_match_address_text(text); });
  if (text_only) return from_text;
  // Stays empty if the value reader accepts the text, so the comparison below then fails instead
  // of hiding that the readers disagree.
  std::string from_value;
  try {
    read_match_address_value(base::json::parse(text));
  } catch (const ValueReadError& e) {
    from_value = e.what();
  }
  EXPECT_EQ(from_text, from_value) << text;
  return from_text;
}

TEST(MatchAddressCodec, ReadsObjectAndArrayFormsWithBothReaders) {
  struct Case {
    std::string text;
    MatchAddress address;
  };
  // In an object the tag may come after the other members, so they have to be held until `kind` is
  // known. In an array the tag must come first and the alternative's fields follow in order. Null
  // and an absent path give the same address, unknown members are skipped, and the index covers
  // the full unsigned 64-bit range.
  const Case cases[] = {
      {R"({"index":2,"kind":"batch_component"})", MatchInBatchComponent{2, std::nullopt}},
      {R"({"kind":"batch_component","index":18446744073709551615,"json_path":"$.a","x":1})",
       MatchInBatchComponent{18446744073709551615u, "$.a"}},
      {R"({"kind":"batch_component","index":0,"json_path":null})",
       MatchInBatchComponent{0, std::nullopt}},
      {R"({"kind":"inline_text"})", MatchInInlineText{}},
      {R"({"json_path":"p","kind":"inline_text"})", MatchInInlineText{"p"}},
      {R"(["inline_text"])", MatchInInlineText{}},
      {R"(["inline_text",null])", MatchInInlineText{}},
      {R"(["inline_text","p"])", MatchInInlineText{"p"}},
      {R"(["batch_component",3])", MatchInBatchComponent{3, std::nullopt}},
      {R"(["batch_component",3,"q"])", MatchInBatchComponent{3, "q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_match_address_text(c.text), c.address);
    EXPECT_EQ(read_match_address_value(base::json::parse(c.text)), c.address);
  }
}

TEST(MatchAddressCodec, Refusals) {
  const std::string batch_length =
      "invalid length 0, expected struct variant MatchAddress::BatchComponent with 2 elements";
  const std::string unknown =
      "unknown variant `BatchComponent`, expected `batch_component` or `inline_text`";
  struct Case {
    std::string text;
    std::string message;
    bool text_only = false;
  };
  // Lengths count the elements after the tag. `["batch_component"]` has 0 of them, and
  // `["inline_text","p",1]` has 2 where one is allowed. An empty array lacks the tag itself, so it
  // is reported as a missing `kind`. A bare string is not accepted as short for the alternative
  // without required fields. The tag must match exactly, so `BatchComponent` is unknown. For the
  // index, -1 is an integer out of range (invalid value), whereas 1.5 is the wrong type.
  const Case cases[] = {
      {R"("inline_text")",
       "invalid type: string \"inline_text\", expected internally tagged enum MatchAddress"},
      {R"(["batch_component"])", batch_length},
      {R"([])", "missing field `kind`"},
      {R"(["inline_text","p",1])", "invalid length 2, expected fewer elements in array"},
      {R"(["batch_component",1,null,2])", "invalid length 3, expected fewer elements in array"},
      {R"({"index":1})", "missing field `kind`"},
      {R"({"kind":"batch_component"})", "missing field `index`"},
      {R"({"kind":"inline_text","kind":"inline_text"})", "duplicate field `kind`", true},
      {R"({"kind":"BatchComponent","index":1})", unknown},
      {R"({"kind":"batch_component","index":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"batch_component","index":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"batch_component","index":1,"index":2})", "duplicate field `index`", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(c.text, c.text_only), c.message);
  }
}

// The index is written for a batch component in every case, while an unset path is dropped rather
// than written as null.
TEST(MatchAddressCodec, WritesKindFirstAndLeavesOutAnAbsentPath) {
  const struct {
    MatchAddress address;
    const char* written;
  } cases[] = {
      {MatchInBatchComponent{4, "$.x"},
       R"({"kind":"batch_component","index":4,"json_path":"$.x"})"},
      {MatchInBatchComponent{4, std::nullopt}, R"({"kind":"batch_component","index":4})"},
      {MatchInInlineText{"t"}, R"({"kind":"inline_text","json_path":"t"})"},
      {MatchInInlineText{}, R"({"kind":"inline_text"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    EXPECT_EQ(write_match_address(c.address), c.written);
    EXPECT_EQ(base::json::write_compact(match_address_value(c.address)), c.written);
    // Closes the loop: leaving the path out loses nothing, because the reader turns its absence
    // back into an unset optional.
    EXPECT_EQ(read_match_address_text(c.written), c.address);
  }
}

}  // namespace
}  // namespace fenra::codecs
