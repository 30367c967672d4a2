/*
 * Pins which JSON forms of a response hint are accepted and the one compact form in which it is
 * written back. Accepted inputs go through the reader and then the writer, so a single string
 * comparison covers both members. Malformed hints must throw ParseError.
 */
#include "fenra/codecs/response_hint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fenra::codecs {
namespace {

TEST(ResponseHintCodec, DefaultsOmissionsAndUnknownMembers) {
  const struct {
    const char* read;
    const char* written;
  } cases[] = {
      {"{}", R"({"prefer_chunked":false})"},
      {R"({"max_body_bytes":null,"prefer_chunked":true})", R"({"prefer_chunked":true})"},
      {R"({"other":[1],"max_body_bytes":18446744073709551615})",
       R"({"max_body_bytes":18446744073709551615,"prefer_chunked":false})"},
      {"[4096,true]", R"({"max_body_bytes":4096,"prefer_chunked":true})"},
      // Trailing elements of the positional form take their defaults.
      {"[]", R"({"prefer_chunked":false})"},
      {"[1024]", R"({"max_body_bytes":1024,"prefer_chunked":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_response_hint(read_response_hint_text(c.read)), c.written) << c.read;
  }
  // The limit is an unsigned 64-bit integer: 18446744073709551615 is read above and one more is
  // refused here, as are a minus sign, a fraction, an exponent and a quoted number. Null is
  // refused for prefer_chunked although max_body_bytes accepts it.
  for (const char* bad : {R"({"max_body_bytes":-1})", R"({"max_body_bytes":1.5})",
                          R"({"max_body_bytes":1e3})", R"({"max_body_bytes":18446744073709551616})",
                          R"({"max_body_bytes":"1"})", R"({"prefer_chunked":1})",
                          R"({"prefer_chunked":null})", "[1,true,2]",
                          R"({"prefer_chunked":true,"prefer_chunked":true})"}) {
    EXPECT_THROW(read_response_hint_text(bad), base::json::ParseError) << bad;
  }
  // A hint of another JSON type names the wire shape it expected.
  for (const char* other : {"\"x\"", "7", "true"}) {
    try {
      read_response_hint_text(other);
      // Reached only if the reader accepts the input, which would otherwise pass with nothing
      // checked.
      ADD_FAILURE() << other;
    } catch (const base::json::ParseError& e) {
      EXPECT_NE(std::string(e.what()).find("expected struct HintShape"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace fenra::codecs
