// The wait of one chunk request, plain or scoped, on an edge of its own: an answer already in
// is taken even with no time left, a later request for the same chunk closes the earlier wait
// at once, the deadline removes whatever waits under the chunk, and a chunk or content request
// that cannot be sent leaves no waiter behind.

#include <gtest/gtest.h>

#include "blob_swarm/scoped_fetch.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/blob_swarm/swarm.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/sends.hpp"

namespace fenra::edge {
namespace {

using namespace std::chrono_literals;

class ChunkWait : public ::testing::Test {
 protected:
  void SetUp() override {
    quiet_.emplace();
    store_ = testing::open_store(testing::Backend::Memory);
    node_ = testing::make_node(31, *store_->directory);
    edge_.emplace(EdgeBuilder()
                      .transport(std::make_shared<testing::InProcessTransport>("inproc"))
                      .directory(store_->directory)
                      .outbound_queue(store_->queue)
                      .local_signer(node_.signer)
                      .build());
  }

  std::string wait_error(OneShot<ChunkOutcome>& waiter, std::chrono::milliseconds timeout,
                         std::string_view name) {
    try {
      blob_swarm::await_chunk_answer(*edge_, key_, waiter, timeout, name);
    } catch (const EdgeError& e) {
      return e.what();
    }
    return "answered";
  }

  std::optional<base::log::Capture> quiet_;
  std::unique_ptr<testing::Store> store_;
  testing::Node node_;
  std::optional<Edge> edge_;
  const ChunkKey key_{crypto::sha256(testing::bytes_of("blob")),
                      crypto::sha256(testing::bytes_of("chunk"))};
};

TEST_F(ChunkWait, AnswersClosedWaitsAndDeadlinesOfBothForms) {
  for (const std::string_view name : {"fetch_blob_chunk", "fetch_blob_chunk_scoped"}) {
    SCOPED_TRACE(name);
    // An answer already there is taken although no time is left.
    OneShot<ChunkOutcome> answered;
    edge_->register_chunk_waiter(key_, answered);
    answered.send({ChunkOutcome::Kind::Bytes, {1, 2}, {}});
    EXPECT_EQ(blob_swarm::await_chunk_answer(*edge_, key_, answered, 0ms, name).bytes,
              (std::vector<std::uint8_t>{1, 2}));
    (void)edge_->take_chunk_waiter(key_);

    // A later request for the same chunk closes the earlier wait, whatever time it had left.
    OneShot<ChunkOutcome> earlier;
    edge_->register_chunk_waiter(key_, earlier);
    OneShot<ChunkOutcome> later;
    edge_->register_chunk_waiter(key_, later);
    EXPECT_EQ(wait_error(earlier, 3600s, name),
              "config error: " + std::string(name) + " channel closed before response");

    // The deadline takes whatever waits under the chunk, the later request's waiter included.
    EXPECT_EQ(wait_error(later, 0ms, name),
              "config error: " + std::string(name) + " timeout after 0ns");
    EXPECT_FALSE(edge_->take_chunk_waiter(key_));
  }
}

TEST_F(ChunkWait, ARequestThatCannotBeSentLeavesNoWaiter) {
  // The in-process transport knows no peer: the send fails at once, for a chunk and for content.
  EXPECT_THROW(blob_swarm::fetch_blob_chunk(*edge_, {"stranger-key", std::nullopt}, key_.first,
                                            key_.second, 3600s),
               EdgeError);
  EXPECT_FALSE(edge_->take_chunk_waiter(key_));
  EXPECT_THROW(fetch_content(*edge_, "stranger-key", key_.second, 3600s), EdgeError);
  EXPECT_FALSE(edge_->take_content_waiter(key_.second));
}

}  // namespace
}  // namespace fenra::edge
