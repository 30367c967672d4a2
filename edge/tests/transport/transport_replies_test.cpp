// Answers sent back on the request's link: what each reply call does when that link cannot
// carry the answer, and the size bound both share.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edge/tests/mesh_listener_support.hpp"
#include "edge/tests/mesh_test_interfaces.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"

namespace fenra::edge::transport {
namespace {

std::string failure_of(const std::function<void()>& call, TransportError::Kind kind) {
  try {
    call();
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "the call did not fail";
  return {};
}

TEST(MeshReplies, ALinkThatCannotCarryTheAnswerFailsOrFallsBackToASend) {
  base::log::Capture quiet;
  MeshTransportConfig config;
  config.interfaces.push_back(testing::tcp_server());
  std::string key_id;
  config.federation_signer = testing::announce_signer_for(41, key_id);
  config.federation_key_id = key_id;
  testing::ListeningMesh mesh(std::move(config));
  std::array<std::uint8_t, 16> link{};
  link.fill(0x3C);
  const std::vector<std::uint8_t> frame = {1, 2, 3};
  const std::string gone_text =
      "destination unreachable: no live reply path " + base::hex_encode(link) +
      " to key-q \u2014 the link the request arrived on is gone or would not carry the reply "
      "(FenraEdge#739)";
  struct Case {
    const char* route_transport;
  };
  // A route of another transport and a mesh link that is not (or no longer) up read alike.
  for (const Case& c : {Case{"http"}, Case{"reticulum-rs"}}) {
    const std::pair<std::string, std::array<std::uint8_t, 16>> route{c.route_transport, link};
    EXPECT_EQ(failure_of([&] { (void)mesh.transport->send_on_reply_route("key-q", route, frame); },
                         TransportError::Kind::Unreachable),
              gone_text)
        << c.route_transport;
    // The reply falls back to an ordinary send, which finds no destination for the key.
    EXPECT_EQ(failure_of([&] { (void)mesh.transport->send_reply("key-q", route, frame); },
                         TransportError::Kind::Unreachable),
              "destination unreachable: no Reticulum destination known for "
              "destination_key_id=key-q (not directory-resolvable and no announce received)")
        << c.route_transport;
  }

  // Exactly the bound passes the size check (and fails later for want of a link); one more
  // byte does not.
  const std::pair<std::string, std::array<std::uint8_t, 16>> route{"reticulum-rs", link};
  const std::vector<std::uint8_t> at_bound(kMaxMeshFrameBytes, 0);
  EXPECT_EQ(failure_of([&] { (void)mesh.transport->send_on_reply_route("key-q", route, at_bound); },
                       TransportError::Kind::Unreachable),
            gone_text);
  const std::vector<std::uint8_t> over(kMaxMeshFrameBytes + 1, 0);
  for (const bool strict : {true, false}) {
    failure_of(
        [&] {
          (void)(strict ? mesh.transport->send_on_reply_route("key-q", route, over)
                        : mesh.transport->send_reply("key-q", route, over));
        },
        TransportError::Kind::BodyTooLarge);
  }
}

}  // namespace
}  // namespace fenra::edge::transport
