// The request log over the node router: which answers are logged at which level, with what, and
// that the client gets exactly what the handler answered (or, past the body limit, the status
// with an empty body).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose/node_router.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server {
namespace {

using http::Request;
using http::Response;

// These tests put the logging layer around a router with a single fixed answer, send it a GET and
// compare two things: the response the client receives and the events a log capture has collected.
// The capture has to exist before the request, since it is what the assertions read. The handler
// adds a header of its own, so that a layer which rebuilt the response and lost headers would be
// noticed.
http::Router answering(int status, std::string body) {
  http::Router router;
  router.get("/x", [status, body](const Request&) {
    Response r = Response::json(status, body);
    r.headers.emplace_back("x-kept", "1");
    return r;
  });
  router.layer(compose::log_error_responses());
  return router;
}

// The route is matched on the fixed path, while target also carries the query, which the log is
// expected to show in its uri field.
Response get(const http::Router& router, std::string target = "/x?a=1&b=2") {
  Request request;
  request.method = "GET";
  request.target = target;
  request.path = "/x";
  return router.handle(std::move(request));
}

TEST(RequestLog, LevelsByStatusAndTheBodyUnchanged) {
  struct Case {
    int status;
    std::optional<base::log::Level> level;
    std::string message;
  };
  // The statuses sit at the edges of the ranges: 399 and 600 stay silent, 499 is still a warning.
  const std::vector<Case> cases = {
      {200, std::nullopt, ""},
      {399, std::nullopt, ""},
      {404, base::log::Level::kWarn, "request rejected (4xx) \u2014 full error body above"},
      {499, base::log::Level::kWarn, "request rejected (4xx) \u2014 full error body above"},
      {503, base::log::Level::kError, "request FAILED (5xx) \u2014 full error body above"},
      {600, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    base::log::Capture capture;
    const std::string body = R"({"error":"e"})";
    const Response answer = get(answering(c.status, body));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, body);
    EXPECT_EQ(answer.headers.back().first, "x-kept");
    const auto events = capture.events();
    if (!c.level) {
      EXPECT_TRUE(events.empty());
      // Leaves the case here because there is no event for the checks below to index.
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, *c.level);
    EXPECT_EQ(events[0].target, "fenra_server::http_log");
    EXPECT_EQ(events[0].message, c.message);
    const std::vector<base::log::EventField> fields = {{"method", "GET"},
                                                       {"uri", "/x?a=1&b=2"},
                                                       {"status", std::to_string(c.status)},
                                                       {"body", body}};
    // Vectors compare in order, so the order of the fields is fixed along with their values.
    EXPECT_EQ(events[0].fields, fields);
  }
}

TEST(RequestLog, LongBodiesAreUnreadableAndBadUtf8IsReplacedInTheLogOnly) {
  {
    base::log::Capture capture;
    // Exactly 65536 bytes is still within the limit, and the body is logged whole.
    const std::string whole(65536, 'a');
    EXPECT_EQ(get(answering(400, whole)).body, whole);
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].fields.back().value, whole);
  }
  {
    base::log::Capture capture;
    // One byte more passes the limit, and the client loses the body as well as the log.
    const Response answer = get(answering(500, std::string(65537, 'a')));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "");
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].level, base::log::Level::kError);
    EXPECT_EQ(capture.events()[0].message,
              "request failed (500); error body was unreadable: length limit exceeded");
    // Method, uri and status remain; the body field is left out rather than logged empty.
    EXPECT_EQ(capture.events()[0].fields.size(), 3u);
  }
  {
    base::log::Capture capture;
    // A lone continuation byte, a truncated three-byte sequence, an overlong lead.
    const std::string bytes = "a\x80" "b\xE2\x82" "c\xC0\xAF" "d\xE2\x82\xAC";
    // The log gets one replacement character for the lone byte, one for the whole truncated
    // sequence and two for the overlong pair, while the valid three-byte character stays. The
    // client still receives the original bytes.
    EXPECT_EQ(get(answering(422, bytes)).body, bytes);
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].fields.back().value,
              "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD\xEF\xBF\xBD" "d\xE2\x82\xAC");
  }
}

}  // namespace
}  // namespace fenra::server
