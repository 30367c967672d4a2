// The answer operations every transport has by default: an answer goes out as an ordinary send
// whatever path it names, and riding a request's own path is refused without sending.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fenra/edge/error.hpp"
#include "fenra/edge/transport.hpp"
#include "fenra/edge/transport/reply_path.hpp"

namespace fenra::edge {
namespace {

// A transport that keeps no reply path, under the id it was configured with (as the HTTP
// transports report "http" and a packet radio its configured id).
class PathlessTransport final : public EdgeTransport {
 public:
  explicit PathlessTransport(std::string id, bool refuse = false)
      : id_(std::move(id)), refuse_(refuse) {}
  std::string transport_id() const override { return id_; }
  void listen(InboundSender, std::stop_token) override {}
  SendOutcome send(std::string_view destination, std::span<const std::uint8_t> bytes) override {
    if (refuse_) throw TransportError::unreachable("no link to " + std::string(destination));
    std::lock_guard lock(mutex_);
    sent.emplace_back(std::string(destination), std::string(bytes.begin(), bytes.end()));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> sent;

 private:
  std::string id_;
  bool refuse_;
  std::mutex mutex_;
};

const transport::ReplyPath kMeshPath{"reticulum-rs",
                                     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                      0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0xff}};

std::span<const std::uint8_t> payload() {
  static const std::string text = R"({"signed":"envelope"})";
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(TransportReplyPaths, RidingARequestsPathIsRefusedWithoutSending) {
  EXPECT_EQ(transport::reply_path_text(kMeshPath), "reticulum-rs:000102030405060708090a0b0c0d0eff");
  for (const char* id : {"http", "radio-433"}) {
    SCOPED_TRACE(id);
    PathlessTransport t(id);
    try {
      t.send_on_reply_route("peer", kMeshPath, payload());
      ADD_FAILURE() << "sent";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.kind(), TransportError::Kind::Unreachable);
      EXPECT_EQ(std::string(e.what()),
                std::string("destination unreachable: transport ") + id +
                    " keeps no reply path to ride (reticulum-rs:000102030405060708090a0b0c0d0eff)");
    }
    EXPECT_TRUE(t.sent.empty());
    EXPECT_FALSE(t.subscribe_peer_bound().has_value()) << "a pathless transport binds no peers";
  }
}

TEST(TransportReplyPaths, AnAnswerGoesOutAsAnOrdinarySendWhateverThePath) {
  PathlessTransport t("http");
  for (const auto& path :
       {std::optional<transport::ReplyPath>{}, std::optional<transport::ReplyPath>{kMeshPath}}) {
    const SendOutcome out = t.send_reply("peer", path, payload());
    EXPECT_EQ(out.kind, SendOutcome::Kind::Delivered);
  }
  ASSERT_EQ(t.sent.size(), 2u);
  EXPECT_EQ(t.sent[0], t.sent[1]);
  EXPECT_EQ(t.sent[0].second, R"({"signed":"envelope"})");
  // The send's own failure is the answer's, unchanged.
  PathlessTransport down("http", true);
  try {
    (void)down.send_reply("peer", kMeshPath, payload());
    ADD_FAILURE() << "sent";
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(), "destination unreachable: no link to peer");
  }
}

}  // namespace
}  // namespace fenra::edge
