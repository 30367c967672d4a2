/*
 * Pins the JSON form of a SharedInstanceLease. One expected record is read from object and array
 * text, then written back as text and as a value tree. A second table matches refused inputs to
 * full error texts, positions included, which read_error takes from the thrown json::ParseError.
 */
#include "fenra/codecs/shared_instance_lease.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
using records::SharedInstanceLease;

std::string read_error(const std::string& text) {
  try {
    read_shared_instance_lease_bytes(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  // An empty result means the text was accepted, so it can't match any error in the table below.
  return "";
}

TEST(SharedInstanceLeaseCodec, FormsRoundTripInTableOrder) {
  const std::string written =
      R"({"instance_name":"rns","owner_pid":-1,"owner_hostname":"h",)"
      R"("acquired_at":"2026-01-01T00:00:00Z","last_heartbeat_at":"2026-01-01T00:00:05.250Z",)"
      R"("lease_version":9223372036854775807})";
  const SharedInstanceLease expected{"rns",
                                     -1,
                                     "h",
                                     base::parse_rfc3339("2026-01-01T00:00:00Z"),
                                     base::parse_rfc3339("2026-01-01T00:00:05.25Z"),
                                     9223372036854775807};
  // Both forms name the same instants: 01:00:00+01:00 is 00:00:00Z, and .25Z equals the .250Z that
  // the writer emits.
  const std::string forms[] = {
      written,
      R"(["rns",-1,"h","2026-01-01T01:00:00+01:00","2026-01-01T00:00:05.25Z",)"
      R"(9223372036854775807])",
  };
  for (const std::string& text : forms) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_shared_instance_lease_bytes(text), expected);
  }
  EXPECT_EQ(write_shared_instance_lease(expected), written);
  EXPECT_EQ(shared_instance_lease_value(expected), json::parse(written));

  struct Case {
    const char* text;
    const char* error;
  };
  // 2147483648 is one past the i32 maximum. Its column is that of the last digit: 13 characters up
  // to the colon plus 10 digits give 23.
  const Case cases[] = {
      {R"({"owner_pid":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 23"},
      {R"({"lease_version":1.0})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 20"},
      {R"(["rns",1,"h","2026-01-01T00:00:00Z","2026-01-01T00:00:00Z"])",
       "invalid length 5, expected struct SharedInstanceLease with 6 elements at line 1 column 59"},
      {R"({"instance_name":"rns","owner_pid":1})",
       "missing field `owner_hostname` at line 1 "
       "column 37"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

}  // namespace
}  // namespace fenra::codecs
