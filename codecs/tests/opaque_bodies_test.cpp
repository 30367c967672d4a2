/*
 * Checks how opaque request and response bodies are read from JSON text and written back as JSON
 * values. Refusals go through small wrappers that turn a parse error into its text, with an empty
 * string meaning that the body was read. The tables then probe integer widths, array lengths,
 * nulls and nesting depth on either side of the limit. The writer tests compare compact text, and
 * the response is also read back to show that omitted parts return as empty.
 */
#include "fenra/codecs/opaque_bodies.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;

// Takes the reader as a parameter so that requests and responses share one catch. Other exception
// types pass through and fail the test.
template <typename Read>
std::string error_of(Read read, const std::string& text) {
  try {
    read(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

std::string request_error(const std::string& text) {
  return error_of(read_opaque_request_text, text);
}
std::string response_error(const std::string& text) {
  return error_of(read_opaque_response_text, text);
}

TEST(OpaqueBodies, RequestFormsThatRead) {
  const records::OpaqueRequestWire plain = read_opaque_request_text(R"({"kind":7,"payload":[]})");
  EXPECT_EQ(plain.kind, 7u);
  EXPECT_TRUE(plain.payload.empty());
  // Joined with or, so the check fails if either optional part is set. The next check shows that
  // an explicit null gives the same record as absence.
  EXPECT_FALSE(plain.key_record || plain.challenge);
  EXPECT_EQ(
      read_opaque_request_text(R"({"kind":7,"payload":[],"key_record":null,"challenge":null})"),
      plain);
  // By position, the two optional parts at the end may be left off: two elements are enough,
  // though one is not, since payload is required.
  const records::OpaqueRequestWire positional = read_opaque_request_text("[1,[1,2]]");
  EXPECT_EQ(positional.kind, 1u);
  EXPECT_EQ(positional.payload, (std::vector<std::uint8_t>{1, 2}));
  // 4294967295 is the largest 32-bit unsigned value; the refusal table holds the next one up,
  // 4294967296.
  EXPECT_EQ(read_opaque_request_text(R"({"kind":4294967295,"payload":[],"extra":{"a":[1]}})").kind,
            4294967295u);
}

TEST(OpaqueBodies, RequestFormsThatAreRefused) {
  // Holds just the start of each message, because the reader appends the position where it
  // stopped.
  const struct {
    const char* text;
    const char* error_start;
  } cases[] = {
      {R"({"payload":[1]})", "missing field `kind`"},
      {R"({"kind":1,"kind":2,"payload":[]})", "duplicate field `kind`"},
      {R"({"kind":1,"payload":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"kind":1,"payload":"abc"})", "invalid type: string \"abc\", expected"},
      {R"({"kind":4294967296,"payload":[]})", "invalid value: integer `4294967296`, expected u32"},
      {"[1]", "invalid length 1, expected struct OpaqueRequestWire with 4 elements"},
      {R"({"kind":1,"payload":[],"key_record":{"key_id":"k"}})", "missing field `record`"},
      {R"({"kind":1,"payload":[]} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    const std::string error = request_error(c.text);
    // Searching backwards from position 0 can match at the very start or not at all, which makes
    // this a prefix test.
    EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.text << " -> " << error;
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  }
}

TEST(OpaqueBodies, ResponseIntroductionsAndStatusWidth) {
  const records::OpaqueResponseWire plain =
      read_opaque_response_text(R"({"kind":1,"status":200,"payload":[]})");
  EXPECT_EQ(plain.status, 200);
  EXPECT_TRUE(plain.introductions.empty());
  // An empty introductions object equals an absent one, but null is refused below, unlike the null
  // key_record and challenge of a request.
  EXPECT_EQ(read_opaque_response_text(R"({"kind":1,"status":200,"payload":[],"introductions":{}})"),
            plain);
  EXPECT_EQ(response_error(R"({"kind":1,"status":200,"payload":[],"introductions":null})")
                .rfind("invalid type: null, expected struct Introductions", 0),
            0u)
      << response_error(R"({"kind":1,"status":200,"payload":[],"introductions":null})");
  EXPECT_EQ(response_error(R"({"kind":1,"status":65536,"payload":[]})")
                .rfind("invalid value: integer `65536`, expected u16", 0),
            0u);
  // Both kind and status are missing here; the error names kind, so the order of the checks is
  // part of what is pinned.
  EXPECT_EQ(response_error(R"({"payload":[]})").rfind("missing field `kind`", 0), 0u);
  EXPECT_EQ(response_error(R"({"kind":1,"payload":[]})").rfind("missing field `status`", 0), 0u);
}

TEST(OpaqueBodies, WidthsLengthsAndNullsAtTheirEdges) {
  // The enclosing object counts as a level too: 126 arrays inside it make 127 levels, which read,
  // and 127 arrays make 128, which do not.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  // A float is refused even when whole, and 1e0 is reported as 1.0, so the message shows the
  // parsed number and not its spelling. A response needs three elements by position, as
  // introductions may be left off; a fifth element in a request is leftover text.
  const struct {
    bool response;
    std::string text;
    const char* error_start;  // empty: the body reads
  } cases[] = {
      {false, R"({"kind":-1,"payload":[]})", "invalid value: integer `-1`, expected u32"},
      {false, R"({"kind":1.0,"payload":[]})", "invalid type: floating point `1.0`, expected u32"},
      {false, R"({"kind":1e0,"payload":[]})", "invalid type: floating point `1.0`, expected u32"},
      {false, R"({"kind":0,"payload":[0,255]})", ""},
      {false, R"([1,[],null,null])", ""},
      {false, R"([1,[],null,null,5])", "trailing characters"},
      {false, R"({"kind":1,"payload":[],"x":)" + deep + "}", ""},
      {false, R"({"kind":1,"payload":[],"x":)" + too_deep + "}", "recursion limit exceeded"},
      {true, R"([1,200])", "invalid length 2, expected struct OpaqueResponseWire with 4 elements"},
      {true, R"([1,200,[]])", ""},
      {true, R"({"kind":1,"status":200,"payload":[],"introductions":{"keys":null}})",
       "invalid type: null, expected a sequence"},
      {true, R"({"kind":1,"status":200,"payload":[],"introductions":{"attestations":null}})",
       "invalid type: null, expected a sequence"},
      {true, R"({"kind":1,"status":200,"payload":[],"introductions":[[],[]]})", ""},
      {true, R"({"kind":1,"status":200,"payload":[],"introductions":7})",
       "invalid type: integer `7`, expected struct Introductions"},
      {true, R"({"kind":1,"status":65535,"payload":[]})", ""},
      {true, R"({"kind":1,"status":200,"payload":[],"status":201})", "duplicate field `status`"},
  };
  for (const auto& c : cases) {
    const std::string error = c.response ? response_error(c.text) : request_error(c.text);
    // An empty error_start needs its own branch, since an empty prefix matches any message and the
    // test could not fail.
    if (std::string_view(c.error_start).empty()) {
      EXPECT_EQ(error, "") << c.text;
    } else {
      EXPECT_EQ(error.rfind(c.error_start, 0), 0u) << c.text << " -> " << error;
    }
  }
}

TEST(OpaqueBodies, WrittenInNameOrderWithEmptyPartsLeftOut) {
  records::OpaqueRequestWire request;
  request.kind = 3;
  request.payload = {0, 255};
  request.challenge = "c";
  // Keys come out alphabetically, bytes as plain numbers, and the unset key_record is dropped.
  EXPECT_EQ(json::write_compact(opaque_request_value(request)),
            R"({"challenge":"c","kind":3,"payload":[0,255]})");
  records::OpaqueResponseWire response;
  response.kind = 3;
  response.status = 501;
  // An empty payload is still written, because the reader requires that member; empty
  // introductions are left out, because it does not.
  EXPECT_EQ(json::write_compact(opaque_response_value(response)),
            R"({"kind":3,"payload":[],"status":501})");
  const records::OpaqueResponseWire back =
      read_opaque_response_text(json::write_compact(opaque_response_value(response)));
  EXPECT_EQ(back, response);
}

}  // namespace
}  // namespace fenra::codecs
