/*
 * Two separate in-memory stores keep the parties apart: the edge runs on the first, while the peer
 * is made in the second and only its public record is copied across, which lets the edge check the
 * peer's signatures. Both deliver overloads sign a body with the peer's key and hand the bytes
 * straight to dispatch_inbound, so no transport carries them.
 */
#pragma once

// A receiving edge on the memory backend and one known peer whose signed envelopes the tests
// dispatch to it, with the run's log events captured.

#include <gtest/gtest.h>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/edge/inbound.hpp"

namespace fenra::edge::testing {

class PeerDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.emplace();
    store_ = open_store(Backend::Memory);
    peer_store_ = open_store(Backend::Memory);
    node_ = make_node(31, *store_->directory);
    peer_ = make_node(33, *peer_store_->directory);
    store_->directory->put_public_key(peer_.record);
    edge_.emplace(EdgeBuilder()
                      .transport(std::make_shared<InProcessTransport>("inproc"))
                      .config(EdgeConfig::defaults())
                      .directory(store_->directory)
                      .outbound_queue(store_->queue)
                      .local_signer(node_.signer)
                      .build());
  }

  void deliver(records::MessageType type, const base::json::Value& body,
               const DispatchSettings& settings) {
    const auto bytes = build_signed_envelope(
        {peer_.signer, nullptr}, {node_.key_id, type, body, std::nullopt, std::nullopt, {}},
        8'388'608);
    dispatch_inbound(*edge_, {bytes, "inproc", std::nullopt, std::nullopt, base::Instant::now()},
                     settings);
  }
  void deliver(records::MessageType type, const base::json::Value& body) {
    deliver(type, body, configured_dispatch_settings(*edge_));
  }

  // Declared first and so destroyed last: whatever the edge or the stores log while they are torn
  // down still falls inside the capture.
  std::optional<base::log::Capture> capture_;
  std::unique_ptr<Store> store_, peer_store_;
  Node node_, peer_;
  std::optional<Edge> edge_;
};

}  // namespace fenra::edge::testing
