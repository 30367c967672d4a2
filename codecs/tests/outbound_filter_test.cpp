/*
 * Checks how an outbound filter is read, and how it travels inside the list operation of the
 * outbound queue. As an object it may leave out conditions freely, but as an array it must give
 * all five places. The second test writes filters within that operation and reads them back, so
 * unset conditions must vanish from the text and return as unset.
 */
#include "fenra/codecs/outbound_filter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/outbound_queue_op.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;
namespace q = records::outbound_queue_op;
using records::OutboundFilter;
using records::OutboundStatus;

// Gives the parse error's full text, or an empty string when the filter reads.
std::string filter_error(const std::string& text) {
  try {
    read_outbound_filter_bytes(text);
  } catch (const json::ParseError& e) {
    return e.what();
  }
  return "";
}

TEST(OutboundFilterCodec, EveryConditionIsOptionalInTheObjectForm) {
  // Sets just the time, and is reached both from an object with a null status and an unknown
  // member, and from an array with four nulls.
  const OutboundFilter on_time{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               base::parse_rfc3339("2026-01-01T10:00:00Z")};
  const OutboundFilter all{OutboundStatus::AwaitingAck, "d", "s", "m",
                           base::parse_rfc3339("2026-01-01T10:00:00Z")};
  struct Case {
    const char* text;
    OutboundFilter expected;
  };
  // The status may be a bare word or an object holding the word with null; both give AwaitingAck.
  const Case cases[] = {
      {"{}", OutboundFilter{}},
      {R"({"status":null,"enqueued_after":"2026-01-01T12:00:00+02:00","x":[1]})", on_time},
      {R"([null,null,null,null,"2026-01-01T10:00:00Z"])", on_time},
      {R"({"status":"AwaitingAck","destination_key_id":"d","sender_key_id":"s",)"
       R"("message_type":"m","enqueued_after":"2026-01-01T10:00:00Z"})",
       all},
      {R"([{"AwaitingAck":null},"d","s","m","2026-01-01T10:00:00Z"])", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_outbound_filter_bytes(c.text), c.expected);
  }

  struct Refusal {
    const char* text;
    const char* error;
  };
  // Status words are matched by exact case. An empty array is refused although an empty object is
  // accepted. The repeated member is refused at its name, in column 34, before the null after it
  // is looked at.
  const Refusal refusals[] = {
      {R"({"status":"pending"})",
       "unknown variant `pending`, expected one of `Pending`, `Sending`, `AwaitingAck`, "
       "`Delivered`, `Abandoned` at line 1 column 19"},
      {R"([null,null,null,null])",
       "invalid length 4, expected struct OutboundFilter with 5 elements at line 1 column 21"},
      {"[]", "invalid length 0, expected struct OutboundFilter with 5 elements at line 1 column 2"},
      {R"({"message_type":"a","message_type":null})",
       "duplicate field `message_type` at line 1 column 34"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(filter_error(c.text), c.error);
  }
}

TEST(OutboundFilterCodec, ListOutboundCarriesTheFilterAndItsLimit) {
  const q::ListOutbound everything{OutboundFilter{}, 50};
  EXPECT_EQ(write_outbound_queue_op(everything), R"({"ListOutbound":{"filter":{},"limit":50}})");
  // The operation is given by position and the filter inside it as an object, so the two forms can
  // be mixed.
  EXPECT_EQ(read_outbound_queue_op(std::string_view(R"({"ListOutbound":[{},50]})")),
            records::OutboundQueueOp(everything));

  // The limit is signed and carried as it stands: the codec neither refuses nor alters -1.
  const q::ListOutbound pending{
      OutboundFilter{OutboundStatus::Pending, std::nullopt, "s", std::nullopt, std::nullopt}, -1};
  const std::string written =
      R"({"ListOutbound":{"filter":{"status":"Pending","sender_key_id":"s"},"limit":-1}})";
  EXPECT_EQ(write_outbound_queue_op(pending), written);
  EXPECT_EQ(read_outbound_queue_op(std::string_view(written)), records::OutboundQueueOp(pending));
  try {
    read_outbound_queue_op(std::string_view(R"({"ListOutbound":{"limit":1}})"));
    ADD_FAILURE();
  } catch (const json::ParseError& e) {
    // Column 27 is the inner closing brace, where the operation's own members end. An empty filter
    // must therefore be written as {} and not dropped.
    EXPECT_STREQ(e.what(), "missing field `filter` at line 1 column 27");
  }
}

}  // namespace
}  // namespace fenra::codecs
