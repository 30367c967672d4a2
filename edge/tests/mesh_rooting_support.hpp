// Fresh edges on the mesh that root each other through their own directories, as nodes do
// that have only registered and peered: each node's federation identity (hybrid keys under the
// key id its Ed25519 key derives) with its key record registered by a steward, an SQLite store
// holding the key records given, and a listening transport wired as the node's assembly wires
// it (announces attested by the federation signer, rooting through the store's directory, the
// node's own hybrid-signed route published there). The rooting lookup is held shut until the
// test opens it, so the binding an announce makes before any directory read can be seen.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "edge/tests/mesh_listener_support.hpp"
#include "federation/tests/rooting/rooting_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/codecs/envelope_signed.hpp"
#include "fenra/edge/transport/announce_attestation.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/peer_bindings.hpp"
#include "fenra/edge/transport/self_route.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/records/key_id.hpp"

namespace fenra::edge::testing {

using federation::membership::test::HybridMember;

// The seed bytes HybridMember derives its keys from, so a node's signers hold the very keys of
// the record a steward registers for it.
inline std::array<std::uint8_t, 32> member_seed(std::uint8_t seed, std::uint8_t salt) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(seed * 31 + salt + i);
  return out;
}

// A node's federation identity: hybrid keys from one seed byte under the key id derived from
// its Ed25519 key, and its key record as `steward` registered it.
struct Identity {
  std::string key_id;
  transport::FederationSigner signer;
  records::KeyRecord record;

  Identity(std::uint8_t seed, const HybridMember& steward) {
    const auto ed_seed = member_seed(seed, 0x11);
    auto classical = std::make_shared<const keyring::Ed25519SoftwareSigner>(
        keyring::Ed25519SoftwareSigner::new_with_seed(ed_seed, "node"));
    const auto pub = classical->public_key();
    key_id = records::format_key_id("node", std::span<const std::uint8_t, 32>(pub.data(), 32));
    auto pqc = std::make_shared<const keyring::MlDsa65SoftwareSigner>(
        keyring::MlDsa65SoftwareSigner::from_bytes(member_seed(seed, 0x5a), key_id));
    signer = {key_id, classical, pqc};
    const HybridMember member(key_id, seed);
    record = federation::rooting::testing::registered(member, steward, "node");
    if (record.pubkey_ed25519_base64 != base::base64_encode(pub) ||
        record.pubkey_ml_dsa_65_base64 != base::base64_encode(pqc->public_key()))
      throw std::logic_error("the signers do not hold the registered keys");
  }
};

// The node's own rooting directory with its lookup held shut until the test opens it, so the
// peer's Stage 1 binding can be seen before Stage 2 answers. Every other operation, and the
// lookup once open, is the real directory's.
class GatedRooting final : public transport::RootingDirectory {
 public:
  explicit GatedRooting(std::shared_ptr<const transport::RootingDirectory> inner)
      : inner_(std::move(inner)) {}

  transport::RootingAnswer root_binding(std::string_view key_id,
                                        std::string_view key) const override {
    {
      std::unique_lock lock(mutex_);
      asked_.emplace_back(key_id);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    }
    return inner_->root_binding(key_id, key);
  }
  std::optional<std::string> stored_federation_key(std::string_view k) const override {
    return inner_->stored_federation_key(k);
  }
  void persist_transport_binding(std::string_view k, const transport::MeshDestination& d,
                                 const std::array<std::uint8_t, 64>& t, bool rooted,
                                 std::uint64_t epoch) const override {
    inner_->persist_transport_binding(k, d, t, rooted, epoch);
  }
  void record_announced_peer(std::string_view k, std::string_view ed,
                             std::optional<std::string_view> ml,
                             std::optional<std::string_view> type,
                             const base::Instant& at) const override {
    inner_->record_announced_peer(k, ed, ml, type, at);
  }
  bool has_verified_transport_binding(std::string_view k,
                                      const transport::MeshDestination& d) const override {
    return inner_->has_verified_transport_binding(k, d);
  }
  std::optional<transport::StoredTransportBinding> stored_transport_binding(
      std::string_view k) const override {
    return inner_->stored_transport_binding(k);
  }
  std::variant<transport::BundleVerification, transport::BundleVerificationError>
  verify_peer_bundle(std::span<const std::uint8_t> bundle, std::string_view presenter,
                     std::string_view context) const override {
    return inner_->verify_peer_bundle(bundle, presenter, context);
  }
  std::variant<std::optional<transport::PipelineStanding>, transport::BundleVerificationError>
  pipeline_standing(std::string_view context, std::string_view pipeline) const override {
    return inner_->pipeline_standing(context, pipeline);
  }
  transport::StoredSignedRoute stored_signed_route(std::string_view k) const override {
    return inner_->stored_signed_route(k);
  }
  bool admit_signed_route(std::span<const std::uint8_t> row) const override {
    return inner_->admit_signed_route(row);
  }

  // Whether Stage 2 has asked about `key_id` within `limit`.
  bool await_asked(const std::string& key_id, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::find(asked_.begin(), asked_.end(), key_id) != asked_.end();
    });
  }
  void open() const {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<const transport::RootingDirectory> inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::string> asked_;
  mutable bool open_ = false;
};

// An SQLite store holding the given key records, as peering and registration leave them.
inline std::unique_ptr<Store> store_with(const std::vector<records::KeyRecord>& records) {
  auto store = open_store(Backend::Sqlite);
  for (const records::KeyRecord& record : records)
    store->directory->put_public_key(records::SignedKeyRecord{record});
  return store;
}

// One fresh edge on the mesh, wired as the node's assembly wires it: announces attested by its
// federation signer, rooting through its own directory, its own route re-published there.
struct RootingNode {
  const Identity& identity;
  std::unique_ptr<Store> store;
  std::shared_ptr<GatedRooting> rooting;
  ListeningMesh mesh;

  RootingNode(const Identity& id, const std::vector<records::KeyRecord>& records,
              bravindle::interfaces::InterfaceConfig section)
      : identity(id),
        store(store_with(records)),
        rooting(
            std::make_shared<GatedRooting>(transport::rooting_directory_over(store->directory))),
        mesh(config_for(id, *store, rooting, std::move(section))) {
    // Whoever builds the transport publishes the route once; the announce ticks retry it.
    transport::OwnRouteFlags flags;
    const auto published = transport::publish_own_route(
        {identity.signer, mesh.transport->destination(), mesh.transport->transport_public_keys(),
         kEpoch, *transport::directory_view(store->directory)},
        flags);
    if (published.kind != transport::OwnRouteOutcome::Kind::Emitted)
      throw std::runtime_error(
          "own route not published: " + std::string(transport::outcome_name(published.kind)) + " " +
          published.reason);
  }
  ~RootingNode() { rooting->open(); }  // a Stage 2 held shut must not outlive the listener

  static constexpr std::uint64_t kEpoch = 3;

  static transport::MeshTransportConfig config_for(
      const Identity& id, const Store& store,
      std::shared_ptr<const transport::RootingDirectory> rooting,
      bravindle::interfaces::InterfaceConfig section) {
    transport::MeshTransportConfig config;
    config.interfaces.push_back(std::move(section));
    config.federation_key_id = id.key_id;
    config.federation_signer =
        std::make_shared<const transport::AnnounceSigner>(transport::announce_signer_of(id.signer));
    config.rooting_directory = std::move(rooting);
    config.route_signer = std::make_shared<const transport::FederationSigner>(id.signer);
    config.route_directory = transport::directory_view(store.directory);
    config.local_epoch = kEpoch;
    config.link_timeout = std::chrono::seconds(5);
    return config;
  }

  // This node's stored route as the wire carries it.
  std::vector<std::uint8_t> route_bytes() const {
    const auto stored = rooting->stored_signed_route(identity.key_id);
    if (!stored.row) throw std::runtime_error("no stored route");
    const std::string text = codecs::write_signed_transport_destination(*stored.row);
    return {text.begin(), text.end()};
  }

  // The peer's binding once `done` holds for it, or the last one seen after `limit`.
  template <typename Done>
  std::optional<transport::PeerBinding> await_binding(
      const std::string& key_id, Done done,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::optional<transport::PeerBinding> seen;
    fenra::test_support::eventually(
        [&] {
          seen = mesh.transport->peer_binding(key_id);
          return seen && done(*seen);
        },
        limit);
    return seen;
  }
};

}  // namespace fenra::edge::testing
