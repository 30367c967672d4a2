// Two fresh edges on 127.0.0.1 that meet only through their announces, each over its own SQLite
// directory. Each node's key record is registered by a steward the genesis seed in force
// trusts; each node publishes its hybrid-signed route into its own directory and hands it to
// the other's admission, as replication would. Nothing is bound by hand: an announce binds the
// peer Advisory at once (before any directory read), the rooting lookup then makes it Rooted
// through the directory's provenance chain, and the peer's frames arrive attributed to its key.
// A node whose chain ends at a steward no trusted root vouches for stays Advisory.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "edge/tests/edge_test_support.hpp"
#include "edge/tests/mesh_listener_support.hpp"
#include "edge/tests/mesh_test_interfaces.hpp"
#include "federation/tests/genesis/seed_documents.hpp"
#include "federation/tests/rooting/rooting_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/envelope_signed.hpp"
#include "fenra/edge/transport/announce_attestation.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/peer_bindings.hpp"
#include "fenra/edge/transport/self_route.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/provenance.hpp"

namespace fenra::edge::transport {
namespace {

using namespace std::chrono_literals;
using federation::membership::test::HybridMember;
using federation::rooting::testing::registered;
namespace log = base::log;

// The seed bytes HybridMember derives its keys from, so a node's signers hold the very keys of
// the record a steward registers for it.
std::array<std::uint8_t, 32> member_seed(std::uint8_t seed, std::uint8_t salt) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(seed * 31 + salt + i);
  return out;
}

// A node's federation identity: hybrid keys from one seed byte under the key id derived from
// its Ed25519 key, and its key record as `steward` registered it.
struct Identity {
  std::string key_id;
  FederationSigner signer;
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
    record = registered(member, steward, "node");
    if (record.pubkey_ed25519_base64 != base::base64_encode(pub) ||
        record.pubkey_ml_dsa_65_base64 != base::base64_encode(pqc->public_key()))
      throw std::logic_error("the signers do not hold the registered keys");
  }
};

// The node's own rooting directory with its lookup held shut until the test opens it, so the
// peer's Stage 1 binding can be seen before Stage 2 answers. Every other operation, and the
// lookup once open, is the real directory's.
class GatedRooting final : public RootingDirectory {
 public:
  explicit GatedRooting(std::shared_ptr<const RootingDirectory> inner) : inner_(std::move(inner)) {}

  RootingAnswer root_binding(std::string_view key_id, std::string_view key) const override {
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
  void persist_transport_binding(std::string_view k, const MeshDestination& d,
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
                                      const MeshDestination& d) const override {
    return inner_->has_verified_transport_binding(k, d);
  }
  std::optional<StoredTransportBinding> stored_transport_binding(
      std::string_view k) const override {
    return inner_->stored_transport_binding(k);
  }
  std::variant<BundleVerification, BundleVerificationError> verify_peer_bundle(
      std::span<const std::uint8_t> bundle, std::string_view presenter,
      std::string_view context) const override {
    return inner_->verify_peer_bundle(bundle, presenter, context);
  }
  std::variant<std::optional<PipelineStanding>, BundleVerificationError> pipeline_standing(
      std::string_view context, std::string_view pipeline) const override {
    return inner_->pipeline_standing(context, pipeline);
  }
  StoredSignedRoute stored_signed_route(std::string_view k) const override {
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
  std::shared_ptr<const RootingDirectory> inner_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::string> asked_;
  mutable bool open_ = false;
};

// An SQLite store holding the given key records, as peering and registration leave them.
std::unique_ptr<testing::Store> store_with(const std::vector<records::KeyRecord>& records) {
  auto store = testing::open_store(testing::Backend::Sqlite);
  for (const records::KeyRecord& record : records)
    store->directory->put_public_key(records::SignedKeyRecord{record});
  return store;
}

// One fresh edge on the mesh, wired as the node's assembly wires it: announces attested by its
// federation signer, rooting through its own directory, its own route re-published there.
struct RootingNode {
  const Identity& identity;
  std::unique_ptr<testing::Store> store;
  std::shared_ptr<GatedRooting> rooting;
  testing::ListeningMesh mesh;

  RootingNode(const Identity& id, const std::vector<records::KeyRecord>& records,
              bravindle::interfaces::InterfaceConfig section)
      : identity(id),
        store(store_with(records)),
        rooting(std::make_shared<GatedRooting>(rooting_directory_over(store->directory))),
        mesh(config_for(id, *store, rooting, std::move(section))) {
    // Whoever builds the transport publishes the route once; the announce ticks retry it.
    OwnRouteFlags flags;
    const auto published = publish_own_route(
        {identity.signer, mesh.transport->destination(), mesh.transport->transport_public_keys(),
         kEpoch, *directory_view(store->directory)},
        flags);
    if (published.kind != OwnRouteOutcome::Kind::Emitted)
      throw std::runtime_error("own route not published: " +
                               std::string(outcome_name(published.kind)) + " " + published.reason);
  }
  ~RootingNode() { rooting->open(); }  // a Stage 2 held shut must not outlive the listener

  static constexpr std::uint64_t kEpoch = 3;

  static MeshTransportConfig config_for(const Identity& id, const testing::Store& store,
                                        std::shared_ptr<const RootingDirectory> rooting,
                                        bravindle::interfaces::InterfaceConfig section) {
    MeshTransportConfig config;
    config.interfaces.push_back(std::move(section));
    config.federation_key_id = id.key_id;
    config.federation_signer =
        std::make_shared<const AnnounceSigner>(announce_signer_of(id.signer));
    config.rooting_directory = std::move(rooting);
    config.route_signer = std::make_shared<const FederationSigner>(id.signer);
    config.route_directory = directory_view(store.directory);
    config.local_epoch = kEpoch;
    config.link_timeout = 5s;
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
  std::optional<PeerBinding> await_binding(const std::string& key_id, Done done,
                                           std::chrono::milliseconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<PeerBinding> seen;
    while (std::chrono::steady_clock::now() < deadline) {
      seen = mesh.transport->peer_binding(key_id);
      if (seen && done(*seen)) return seen;
      std::this_thread::sleep_for(20ms);
    }
    return seen;
  }
};

bool any_binding(const PeerBinding&) { return true; }
bool rooted(const PeerBinding& b) { return b.tier == BindingTier::Rooted; }

std::optional<std::string> field(const log::Event& event, std::string_view name) {
  for (const auto& f : event.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

// Whether a line with this level and message was logged naming `key_id` (and, when given,
// with `name` = `value`).
bool logged(const log::Capture& capture, log::Level level, std::string_view message,
            const std::string& key_id, std::string_view name = {}, std::string_view value = {}) {
  for (const log::Event& e : capture.events()) {
    if (e.level != level || e.message != message || field(e, "key_id") != key_id) continue;
    if (name.empty() || field(e, name) == std::string(value)) return true;
  }
  return false;
}

constexpr std::string_view kStage1Bound =
    "announce Stage 1: first-seen peer bound (Advisory) before any directory read \u2014 "
    "attributable now; Stage 2 (rooting) queued (FenraEdge#627)";
constexpr std::string_view kAdmitted =
    "peer_admitted \u2014 transport identity taken from the announce's own public_key "
    "(FenraEdge#333)";
constexpr std::string_view kAdvisoryAdmitted =
    "peer admitted ADVISORY \u2014 not conferred at this node. owns_key=true means it is still "
    "ATTRIBUTABLE (FenraEdge#659: attribution is not trust); whether it is SERVED is decided by "
    "a valid root in common (RUZ \u00a75.3). owns_key=false means its frames are dropped";

class MeshRooting : public ::testing::Test {
 protected:
  const federation::genesis::test::SeedDocuments& docs() const {
    static const federation::genesis::test::SeedDocuments d;
    return d;
  }
  // The genesis in force names A1 among its holders: a chain ending at A1's steward record
  // roots, on every node of this process.
  federation::accord::ScopedAccordSeed seed_{docs().accord_holder_seed_json(),
                                             docs().canonical_seed_json()};
  records::KeyRecord steward_ = registered(docs().a1, docs().a1, "steward");
};

TEST_F(MeshRooting, FreshEdgesBindEachOtherAdvisoryThenRootThroughTheirDirectories) {
  log::Capture capture;
  const Identity ida(41, docs().a1), idb(43, docs().a1);
  const std::vector<records::KeyRecord> keys{steward_, ida.record, idb.record};
  RootingNode a(ida, keys, testing::tcp_server());
  RootingNode b(idb, keys, testing::tcp_client(a.mesh.transport->tcp_server_port(0).value_or(0)));
  // Each route reaches the other's directory through its authenticated admission.
  ASSERT_TRUE(b.rooting->admit_signed_route(a.route_bytes()));
  ASSERT_TRUE(a.rooting->admit_signed_route(b.route_bytes()));
  ASSERT_TRUE(a.rooting->has_verified_transport_binding(idb.key_id, b.mesh.transport->destination()));

  // Stage 1: bound Advisory from the announce alone while each directory lookup is held shut.
  for (auto [node, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE(node->identity.key_id);
    const std::string& key = peer->identity.key_id;
    ASSERT_TRUE(node->rooting->await_asked(key, 20s)) << "Stage 2 asked the directory";
    const auto stage1 = node->await_binding(key, any_binding);
    ASSERT_TRUE(stage1.has_value());
    EXPECT_EQ(stage1->tier, BindingTier::Advisory);
    EXPECT_TRUE(stage1->owns_key) << "the key id is the announced key's own";
    EXPECT_EQ(stage1->rooted_chain, nullptr);
    EXPECT_EQ(stage1->destination, peer->mesh.transport->destination());
    EXPECT_EQ(stage1->epoch, RootingNode::kEpoch);
    EXPECT_TRUE(logged(capture, log::Level::kInfo, kStage1Bound, key));
  }

  // Stage 2: the lookup finds the key under a chain to the steward the genesis trusts.
  a.rooting->open();
  b.rooting->open();
  for (auto [node, peer] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE(node->identity.key_id);
    const std::string& key = peer->identity.key_id;
    const auto binding = node->await_binding(key, rooted);
    ASSERT_TRUE(binding.has_value());
    ASSERT_EQ(binding->tier, BindingTier::Rooted);
    EXPECT_TRUE(binding->owns_key);
    EXPECT_EQ(binding->destination, peer->mesh.transport->destination());
    EXPECT_EQ(binding->transport_public_key, peer->mesh.transport->transport_public_keys());
    ASSERT_NE(binding->rooted_chain, nullptr);
    const auto& chain = binding->rooted_chain->chain;
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain.front().key_id, key);
    EXPECT_EQ(chain.back().key_id, "A1");
    EXPECT_TRUE(binding->rooted_chain->terminates_at_steward_bootstrap);
    EXPECT_TRUE(logged(capture, log::Level::kInfo, kAdmitted, key, "provenance", "rooted"));
  }
  // Frames now travel both ways, each attributed to the rooted sender.
  const std::vector<std::uint8_t> from_b{'{', 'b', '}'}, from_a{'{', 'a', '}'};
  ASSERT_EQ(b.mesh.transport->send(ida.key_id, from_b).kind, SendOutcome::Kind::Delivered);
  const auto at_a = a.mesh.await_frame();
  ASSERT_TRUE(at_a.has_value());
  EXPECT_EQ(at_a->envelope_bytes, from_b);
  EXPECT_EQ(at_a->source_key_id, std::optional<std::string>(idb.key_id));
  ASSERT_EQ(a.mesh.transport->send(idb.key_id, from_a).kind, SendOutcome::Kind::Delivered);
  const auto at_b = b.mesh.await_frame();
  ASSERT_TRUE(at_b.has_value());
  EXPECT_EQ(at_b->envelope_bytes, from_a);
  EXPECT_EQ(at_b->source_key_id, std::optional<std::string>(ida.key_id));
}

// The directory knows the announcer's key, but its chain ends at a self-registered steward that
// no genesis holder is: the lookup refuses it, and the peer stays Advisory (owning its key, so
// still attributable) with nothing rooted recorded.
TEST_F(MeshRooting, AKeyWhoseChainReachesNoTrustedRootStaysAdvisory) {
  log::Capture capture;
  const HybridMember rogue("rogue-steward", 97);
  const records::KeyRecord rogue_record = registered(rogue, rogue, "steward");
  const Identity ida(41, docs().a1), idc(45, rogue);
  const std::vector<records::KeyRecord> keys{steward_, rogue_record, ida.record, idc.record};
  RootingNode a(ida, keys, testing::tcp_server());
  RootingNode c(idc, keys, testing::tcp_client(a.mesh.transport->tcp_server_port(0).value_or(0)));
  a.rooting->open();
  c.rooting->open();

  const std::string& key = idc.key_id;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline &&
         !logged(capture, log::Level::kWarn, kAdvisoryAdmitted, key))
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(logged(capture, log::Level::kWarn, kAdvisoryAdmitted, key, "rooting_rejection",
                     "rooting_terminus_not_in_anchor"));
  EXPECT_TRUE(logged(capture, log::Level::kWarn, kAdvisoryAdmitted, key, "owns_key", "true"));
  const auto binding = a.mesh.transport->peer_binding(key);
  ASSERT_TRUE(binding.has_value());
  EXPECT_EQ(binding->tier, BindingTier::Advisory);
  EXPECT_TRUE(binding->owns_key);
  EXPECT_EQ(binding->rooted_chain, nullptr);
  EXPECT_FALSE(logged(capture, log::Level::kInfo, kAdmitted, key, "provenance", "rooted"));
  const auto held = a.rooting->stored_transport_binding(key);
  EXPECT_TRUE(!held || held->provenance == BindingTier::Advisory);
  // The rooted side still roots: C's directory trusts A's chain.
  EXPECT_TRUE(c.await_binding(ida.key_id, rooted).has_value());
}

}  // namespace
}  // namespace fenra::edge::transport
