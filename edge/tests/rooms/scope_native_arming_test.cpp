// Arming scope-native addressing at the edge build, and the mesh transport as the scope
// lifecycle's registry: a derived address registered is a local destination of the running
// node, a retired one is not, and the public scope is refused.

#include <gtest/gtest.h>

#include "edge/tests/mesh_test_interfaces.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/rooms/scope_lifecycle.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/scoped_destinations.hpp"

namespace fenra::edge {
namespace {

using namespace std::chrono_literals;
using records::CohortScope;

// A transport that is not a mesh and carries nothing: listen returns at once and no frame is ever
// handed to the sender. It serves for builds that must lack a mesh, or that do not need one.
class SilentTransport final : public EdgeTransport {
 public:
  std::string transport_id() const override { return "inproc"; }
  void listen(InboundSender, std::stop_token) override {}
  SendOutcome send(std::string_view, std::span<const std::uint8_t>) override { return {}; }
};

// Only answers_scope varies, because that is what the build asks about when addressing is armed.
// The two lookups return empty results, as no test here fetches a chunk.
class ScopeSource final : public BlobChunkSource {
 public:
  explicit ScopeSource(bool answers) : answers_(answers) {}
  ChunkRead read_chunk(const records::Digest32&, const records::Digest32&,
                       std::string_view) const override {
    return {};
  }
  std::optional<CohortScope> chunk_scope(const records::Digest32&) const override {
    return std::nullopt;
  }
  bool answers_scope() const override { return answers_; }

 private:
  bool answers_;
};

class ScopeNativeArming : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captures log output during setup only. It ends with SetUp, so each test can start a capture
    // of its own.
    base::log::Capture quiet;
    store_ = testing::open_store(testing::Backend::Memory);
    node_ = testing::make_node(61, *store_->directory, false);
    directory_ = std::make_shared<testing::DirectoryView>(store_->directory);
    transport::MeshTransportConfig config;
    config.storage_dir = folder_.path();
    // The mesh runs under the same key id as the signer given to the builder, so the edge and its
    // transport speak for one node.
    config.federation_key_id = node_.key_id;
    mesh_ = std::make_shared<transport::MeshTransport>(std::move(config));
  }

  // Every edge made here is armed with a 300s window. A null source leaves the chunk source unset,
  // which is how the missing-source case is produced. Calling it twice with mesh_ puts two edges
  // over one transport.
  EdgeBuilder builder(std::shared_ptr<EdgeTransport> transport,
                      std::shared_ptr<const BlobChunkSource> source) {
    EdgeBuilder b = EdgeBuilder()
                        .transport(std::move(transport))
                        .directory(directory_)
                        .outbound_queue(store_->queue)
                        .local_signer(node_.signer)
                        .scope_native_addressing(300s);
    if (source) b = std::move(b).blob_chunk_source(std::move(source));
    return b;
  }

  // Declared first and so destroyed last: the mesh keeps its storage in this folder and has to be
  // gone before the folder is.
  testing::ScratchFolder folder_;
  std::unique_ptr<testing::Store> store_;
  testing::Node node_;
  std::shared_ptr<testing::DirectoryView> directory_;
  std::shared_ptr<transport::MeshTransport> mesh_;
};

TEST_F(ScopeNativeArming, TheBuildRefusesWhatArmingNeeds) {
  // Each case lacks exactly one requirement and meets those before it, so the message can be
  // traced to a single cause. The first has an answering source but no mesh, the second a mesh but
  // no source, the third both, with a source that answers false.
  const struct {
    const char* name;
    bool mesh;
    std::shared_ptr<const BlobChunkSource> source;
    std::string text;
  } cases[] = {
      {"no mesh transport", false, std::make_shared<ScopeSource>(true),
       "config error: scope_native_addressing requires a Reticulum transport \u2014 the address "
       "table has nowhere to register scoped destinations without one"},
      {"no chunk source", true, nullptr,
       "config error: scope_native_addressing is armed but no BlobChunkSource is wired \u2014 "
       "every BlobChunkFetch this node received would be dropped unanswered. Wire "
       "EdgeBuilder::blob_chunk_source with a source whose chunk_scope answers (answers_scope() "
       "-> true) (FenraEdge#640)"},
      {"a source without scopes", true, std::make_shared<ScopeSource>(false),
       "config error: scope_native_addressing is armed but the wired BlobChunkSource does not "
       "answer chunk_scope (answers_scope() is false) \u2014 every scoped BlobChunkFetch this "
       "node received would be withheld (blob_serve_scope_undeterminable) and every scoped blob "
       "it authored would be unservable. Override chunk_scope with a real projection "
       "(BlobMeaning::project over a row that references the blob) and answers_scope() -> true "
       "(FenraEdge#640)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cast gives both arms of the conditional a common type; pointers to the two transport
    // classes do not convert to one another.
    std::shared_ptr<EdgeTransport> transport = c.mesh
                                                   ? std::static_pointer_cast<EdgeTransport>(mesh_)
                                                   : std::make_shared<SilentTransport>();
    try {
      builder(transport, c.source).build();
      ADD_FAILURE() << "built";
    } catch (const EdgeError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // None of the refused builds left a table on the transport.
  EXPECT_EQ(transport::installed_scope_address_table(*mesh_), nullptr);
}

TEST_F(ScopeNativeArming, AnArmedEdgeHoldsTheTableAndLifecycleAndTheMeshHoldsTheTable) {
  // Has to start before the build, since the ARMED line looked for below is logged while building.
  base::log::Capture capture;
  const Edge edge = builder(mesh_, std::make_shared<ScopeSource>(true)).build();
  ASSERT_NE(edge.scope_address_table(), nullptr);
  ASSERT_NE(edge.scope_lifecycle(), nullptr);
  // Compares addresses after an upcast: the addressing interface the edge hands out is the table
  // itself, not a copy or a wrapper.
  EXPECT_EQ(edge.scope_addressing().get(),
            static_cast<const ScopeAddressing*>(edge.scope_address_table().get()));
  // The edge, the mesh and the lifecycle must all hold one and the same table. With separate ones,
  // a group installed through the lifecycle would be unknown to the transport.
  EXPECT_EQ(transport::installed_scope_address_table(*mesh_), edge.scope_address_table());
  EXPECT_EQ(edge.scope_lifecycle()->table(), edge.scope_address_table());
  EXPECT_EQ(edge.scope_lifecycle()->own_key_id(), node_.key_id);
  EXPECT_EQ(edge.scope_lifecycle()->convergence(), 300s);
  bool armed_logged = false;
  for (const auto& line : capture.lines())
    if (line.find("scope-native addressing ARMED") != std::string::npos &&
        line.find("convergence_secs=300") != std::string::npos)
      armed_logged = true;
  EXPECT_TRUE(armed_logged);

  // A second armed edge over the same transport: the transport keeps its first table.
  try {
    // This edge would bring a new table, and the transport refuses to replace the one it has. The
    // whole build fails, so a mesh transport can serve only one armed edge.
    builder(mesh_, std::make_shared<ScopeSource>(true)).build();
    ADD_FAILURE() << "a second table was installed";
  } catch (const EdgeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "config error: scope address table: transport configuration error: scope address "
              "table already installed");
  }
  EXPECT_EQ(transport::installed_scope_address_table(*mesh_), edge.scope_address_table());

  // An unarmed edge has neither.
  const Edge plain = EdgeBuilder()
                         .transport(std::make_shared<SilentTransport>())
                         .directory(directory_)
                         .outbound_queue(store_->queue)
                         .local_signer(node_.signer)
                         .build();
  // Both accessors return null on an unarmed edge, so callers have to check before dereferencing.
  EXPECT_EQ(plain.scope_address_table(), nullptr);
  EXPECT_EQ(plain.scope_lifecycle(), nullptr);
}

TEST_F(ScopeNativeArming, TheMeshRegistersAndRetiresDerivedDestinations) {
  base::log::Capture quiet;
  transport::MeshScopedRegistry registry(mesh_);
  DestinationHash address{};
  // Arbitrary bytes will do: the registry takes the address as given and does not check that it
  // was derived from a group.
  address.fill(0xA5);
  const CohortScope room = CohortScope::cohort("room-9");

  // The refusal comes back as a value rather than an exception, and the next two checks show that
  // it left nothing registered.
  EXPECT_EQ(registry.register_scoped_destination(address, CohortScope::public_scope()),
            std::optional<std::string>(
                "refusing to register a scope-derived destination as Public: a derived "
                "per-member address is not a discovery address"));
  EXPECT_FALSE(registry.node_listens_on(address));
  EXPECT_TRUE(registry.registered().empty());

  EXPECT_EQ(registry.register_scoped_destination(address, room), std::nullopt);
  // The same address again under another scope succeeds and still yields one entry, so
  // registrations are keyed by address alone.
  EXPECT_EQ(registry.register_scoped_destination(address, CohortScope::family()), std::nullopt);
  EXPECT_TRUE(registry.node_listens_on(address));
  EXPECT_EQ(registry.registered(), std::vector<DestinationHash>{address});

  // One retire is enough after two registrations. They are not counted, so whichever scope retires
  // the address first ends listening for both.
  EXPECT_EQ(registry.retire_scoped_destination(address, room), std::nullopt);
  EXPECT_FALSE(registry.node_listens_on(address));
  EXPECT_TRUE(registry.registered().empty());
  // Retiring what is not registered still answers success.
  EXPECT_EQ(registry.retire_scoped_destination(address, room), std::nullopt);

  // The node's own named destination is untouched by any of it.
  EXPECT_TRUE(registry.node_listens_on(mesh_->destination()));
}

TEST_F(ScopeNativeArming, TheLifecycleOfAnArmedEdgeListensOnTheMesh) {
  base::log::Capture quiet;
  const Edge edge = builder(mesh_, std::make_shared<ScopeSource>(true)).build();
  // A second registry object over the same mesh, separate from the one the lifecycle uses. That it
  // sees the address shows that the registration lives in the mesh and not in the registry object.
  transport::MeshScopedRegistry view(mesh_);
  ScopeLifecycle& lifecycle = *edge.scope_lifecycle();
  std::array<std::uint8_t, 32> secret{};
  secret.fill(7);
  const CohortScope room = CohortScope::cohort("room-3");
  const ScopeRegistration installed =
      lifecycle.install_scope(room, {"cohort:room-3", {node_.key_id, "peer"}, 1, secret});
  // The roster has to name node_.key_id, which the lifecycle takes as its own id; without it the
  // install would end in SelfNotInRoster.
  EXPECT_TRUE(view.node_listens_on(installed.own_address));
  // Only one epoch was ever installed, so there is a single own address to retire.
  EXPECT_EQ(lifecycle.leave_scope(room, "cohort:room-3"), (LeaveOutcome{1, 0}));
  EXPECT_FALSE(view.node_listens_on(installed.own_address));
}

}  // namespace
}  // namespace fenra::edge
