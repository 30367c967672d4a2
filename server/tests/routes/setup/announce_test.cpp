#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"
#include "routes/setup/announce.hpp"
#include "routes/federation/routes.hpp"

namespace fenra::server::routes::setup {
namespace {

http::Request announce_request(const std::string& peer) {
  http::Request request;
  request.method = "POST";
  request.target = request.path = "/v1/federation/announce";
  request.headers.emplace_back("authorization", "Bearer anything");
  request.peer_address = peer;
  return request;
}

// Only the node's own host may announce: any other peer is refused before the owner gate runs,
// and a loopback peer reaches the gate (here a node without a session store).
TEST(Announce, OnlyLoopbackPeersReachTheOwnerGate) {
  const http::Router router = routes::federation::announce_router(AnnounceState{});
  for (const std::string peer : {"192.0.2.10", "::ffff:192.0.2.10", "2001:db8::1", ""}) {
    const http::Response r = router.handle(announce_request(peer));
    EXPECT_EQ(r.status, 403) << peer;
    EXPECT_EQ(r.body, "setup routes are localhost-only (run the wizard on the node's own host)");
  }
  for (const std::string peer : {"127.0.0.1", "::1"}) {
    const http::Response r = router.handle(announce_request(peer));
    EXPECT_EQ(r.status, 503) << peer;
    EXPECT_EQ(base::json::parse(r.body).find("error")->as_string(),
              "store: this node has no session store");
  }
  http::Request get = announce_request("127.0.0.1");
  get.method = "GET";
  EXPECT_NE(router.handle(get).status, 200);
}

}  // namespace
}  // namespace fenra::server::routes::setup
