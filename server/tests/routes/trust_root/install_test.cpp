// Stage 1 of rooting a node over a real store: the compiled-in genesis bundle is installed
// without overwriting a held row (a second run writes nothing and says so), the node's own
// identity accepts the bundle's root once, and a bundle that fails its check writes nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "server/tests/auth_backends.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/federation_identity.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/keyring/p256_software_signer.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/genesis_bundle.hpp"
#include "fenra/store/postgres/genesis_open.hpp"
#include "node/trust_root/acceptance.hpp"
#include "routes/trust_root/listing.hpp"
#include "server/tests/auth_directory_double.hpp"

namespace fenra::server::routes::trust_root {
namespace {

bool logged(const base::log::Capture& log, std::string_view text) {
  for (const std::string& line : log.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class Stage1 : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<node::sign_in::test::OpenedBackend>(GetParam());
    if (!backend_->available()) GTEST_SKIP() << "no PostgreSQL test server";
    if (!fenra::federation::genesis::canonical_seed()) GTEST_SKIP() << "a build without a genesis bundle";
    // The node's store as it opens for a serve: the genesis seed taken in at open.
    if (backend_->sqlite()) store::sqlite::install_genesis_on_open(backend_->sqlite());
    if (backend_->postgres()) store::postgres::install_genesis_on_open(backend_->postgres());
    const auto node = engine::test::make_identity("stage1-" + GetParam(), 77);
    services_.directory = backend_->store().directory();
    services_.local_signer = node.local;
    services_.classical_signer = node.classical;
    engine::SelfKeyRegistration registration;
    registration.identity_type = "node";
    registration.identity_ref = "stage1";
    self_ = engine::register_self_federation_key(
        services_, [](const std::string&) {}, registration);
  }
  // The owner's own self-signed key record, registered beside the node's.
  std::string register_owner(const engine::test::Identity& owner) {
    engine::EngineServices as_owner = services_;
    as_owner.local_signer = owner.local;
    as_owner.classical_signer = owner.classical;
    engine::SelfKeyRegistration registration;
    registration.identity_type = "user";
    registration.identity_ref = "owner";
    return engine::register_self_federation_key(
        as_owner, [](const std::string&) {}, registration);
  }
  std::size_t acceptances() {
    std::size_t n = 0;
    for (const auto& row : services_.directory->list_attestations_by(self_)) {
      if (row.attestation_type == "delegates_to" && row.attested_key_id == "duduzavo-dizivo") ++n;
    }
    return n;
  }

  std::unique_ptr<node::sign_in::test::OpenedBackend> backend_;
  engine::EngineServices services_;
  std::string self_;
};

TEST_P(Stage1, InstallsWithoutOverwritingAndAcceptsAtMostOnce) {
  base::log::Capture log;
  const records::GenesisBundle bundle = *fenra::federation::genesis::canonical_seed();
  const GenesisInstallReport report = install_genesis_bundle(services_, bundle);
  EXPECT_EQ(report.holders, bundle.holders.size());
  EXPECT_EQ(report.serve_nodes, bundle.serve_nodes.size());
  EXPECT_EQ(report.attestations, bundle.attestations.size());
  // The store took the seed at open, and a second run changes nothing: no row is forked and no
  // key record conflicts.
  const GenesisInstallReport again = install_genesis_bundle(services_, bundle);
  EXPECT_EQ(again.attestations, report.attestations);
  EXPECT_FALSE(logged(log, "DIFFERENT bytes than the bundle"));
  EXPECT_FALSE(logged(log, "already exist with different content"));

  // The acceptance is the node identity's own signed row, admitted and written once; a second
  // run finds it on record and writes nothing.
  EXPECT_EQ(accept_genesis_trust_root(services_, bundle), "duduzavo-dizivo");
  EXPECT_EQ(acceptances(), 1u);
  EXPECT_EQ(accept_genesis_trust_root(services_, bundle), "duduzavo-dizivo");
  EXPECT_EQ(acceptances(), 1u);

  // A bundle that fails its check writes nothing and names its defect.
  records::GenesisBundle broken = bundle;
  broken.serve_nodes.clear();
  try {
    (void)install_genesis_bundle(services_, broken);
    ADD_FAILURE();
  } catch (const GenesisBundleError& e) {
    EXPECT_EQ(e.kind(), GenesisBundleError::Kind::NoServeNode);
  }
  const auto envelope = trust_acceptance_envelope(services_, "accepter", "root-x");
  EXPECT_EQ(envelope.find("references_attestation_id")->as_string(), "trust-edge:accepter:root-x");
  EXPECT_EQ(envelope.find("scope")->as_array()[0].as_string(), "infra:attest");
  EXPECT_EQ(envelope.find("dimension")->as_string(), "trust:accepts:v1");
}

// An engine opened on its key store composes the platform's P-256 key as its classical signer,
// which names no node: the acceptance is still the node's own row, named and signed by its
// hybrid identity (the key the store registered), and the owner's acceptance follows it.
TEST_P(Stage1, OnAKeyStoreEngineTheNodesHybridIdentityAccepts) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) /
      ("fenra-stage1-key-store-" + GetParam() + "-" + std::to_string(::getpid()));
  services_.classical_signer = std::make_shared<keyring::SoftwareSigner>("node", dir);
  ASSERT_EQ(engine::emitting_node_key_id(services_), self_);
  const records::GenesisBundle bundle = *fenra::federation::genesis::canonical_seed();
  (void)install_genesis_bundle(services_, bundle);
  EXPECT_EQ(accept_genesis_trust_root(services_, bundle), "duduzavo-dizivo");
  EXPECT_EQ(acceptances(), 1u);
  EXPECT_TRUE(trusts_root(services_, self_, "duduzavo-dizivo"));
  EXPECT_EQ(accept_genesis_trust_root(services_, bundle), "duduzavo-dizivo");
  EXPECT_EQ(acceptances(), 1u);

  const auto owner = engine::test::make_identity("stage1-ks-owner-" + GetParam(), 89);
  const std::string owner_id = register_owner(owner);
  EXPECT_EQ(accept_trust_root(services_, owner_id, *owner.local),
            std::vector<std::string>{"duduzavo-dizivo"});
  std::filesystem::remove_all(dir);
}

// The owner's acceptance: nothing while the node's keys trust no root; once the node accepted
// the bundle's root, one row signed by the owner's pen, and a second run writes nothing. A root
// that is the owner's own key is never accepted by it.
TEST_P(Stage1, TheOwnerAcceptsWhatTheNodeTrustsOnce) {
  const auto owner = engine::test::make_identity("stage1-owner-" + GetParam(), 88);
  const std::string owner_id = register_owner(owner);
  const auto owner_rows = [&] {
    std::size_t n = 0;
    for (const auto& row : services_.directory->list_attestations_by(owner_id)) {
      if (row.attestation_type == "delegates_to" && row.attested_key_id == "duduzavo-dizivo") ++n;
    }
    return n;
  };

  // Before the node trusts the root, its owner has nothing to accept.
  ASSERT_FALSE(trusts_root(services_, self_, "duduzavo-dizivo"));
  EXPECT_TRUE(accept_trust_root(services_, owner_id, *owner.local).empty());
  EXPECT_EQ(owner_rows(), 0u);
  const records::GenesisBundle bundle = *fenra::federation::genesis::canonical_seed();
  (void)install_genesis_bundle(services_, bundle);
  EXPECT_EQ(accept_genesis_trust_root(services_, bundle), "duduzavo-dizivo");
  // The root's own key never accepts itself.
  EXPECT_EQ(accept_trust_root(services_, "duduzavo-dizivo", *owner.local).size(), 0u);

  base::log::Capture log;
  EXPECT_EQ(accept_trust_root(services_, owner_id, *owner.local),
            std::vector<std::string>{"duduzavo-dizivo"});
  EXPECT_EQ(owner_rows(), 1u);
  EXPECT_TRUE(logged(log, "trust root ACCEPTED BY THE OWNER"));
  EXPECT_TRUE(accepts_root_labelled(services_, owner_id, "duduzavo-dizivo"));
  EXPECT_TRUE(accept_trust_root(services_, owner_id, *owner.local).empty());
  EXPECT_EQ(owner_rows(), 1u);
  EXPECT_TRUE(accept_trust_root(services_, "duduzavo-dizivo", *owner.local).empty());
  EXPECT_EQ(owner_rows(), 1u);
}

// Every store admits an acceptance row that names its own edge, and only that: the node's
// acceptance of the bundle's root, then the owner's with the owner's pen, each once; a row that
// names another edge as its reference is refused and nothing is stored. Another key's pen signs
// nothing, and an unowned boot has no pen to accept with.
TEST_P(Stage1, AnAcceptanceIsAdmittedForItsOwnEdgeOnly) {
  const records::GenesisBundle bundle = *fenra::federation::genesis::canonical_seed();
  (void)install_genesis_bundle(services_, bundle);
  EXPECT_EQ(accept_genesis_trust_root(services_, bundle), "duduzavo-dizivo");
  EXPECT_EQ(acceptances(), 1u);
  EXPECT_EQ(accept_genesis_trust_root(services_, bundle), "duduzavo-dizivo");
  EXPECT_EQ(acceptances(), 1u);
  EXPECT_TRUE(trusts_root(services_, self_, "duduzavo-dizivo"));

  // The same acceptance naming another accepter's edge.
  base::json::Value envelope = trust_acceptance_envelope(services_, self_, "duduzavo-dizivo");
  envelope.as_object().set("references_attestation_id",
                           base::json::Value("trust-edge:someone-else:duduzavo-dizivo"));
  records::EmitAttestationInput input =
      engine::emit_input("delegates_to", codecs::read_envelope_core(envelope), "federation");
  input.attested_key_id = "duduzavo-dizivo";
  try {
    (void)engine::emit_attestation_self(services_, std::move(input), {});
    ADD_FAILURE() << "a reference to another edge was admitted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("supersedes delegation reference"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(acceptances(), 1u);

  const auto owner = engine::test::make_identity("stage1-pen-" + GetParam(), 89);
  const std::string owner_id = register_owner(owner);
  const OwnerPen pen = [&] { return owner.local; };
  base::log::Capture log;
  EXPECT_EQ(owner_root_acceptance(services_, owner_id, pen),
            std::optional<std::vector<std::string>>(std::vector<std::string>{"duduzavo-dizivo"}));
  EXPECT_TRUE(logged(log, "trust root ACCEPTED BY THE OWNER"));
  EXPECT_TRUE(accepts_root_labelled(services_, owner_id, "duduzavo-dizivo"));
  EXPECT_EQ(owner_root_acceptance(services_, owner_id, pen),
            std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(owner_root_acceptance(services_, owner_id, [] {
              return std::shared_ptr<const records::LocalSigner>();
            }),
            std::nullopt);
  try {
    (void)owner_root_acceptance(services_, "someone-else", pen);
    ADD_FAILURE() << "another key's pen signed";
  } catch (const GenesisBundleError& e) {
    EXPECT_NE(std::string(e.what()).find("not the owner someone-else"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(accepts_root_labelled(services_, "someone-else", "duduzavo-dizivo"));

  owner_root_acceptance_at_boot(services_, {self_}, pen);
  EXPECT_TRUE(logged(log, "boot: no owner pen on this node (unowned, or no user seed registered)"));
}

// The boot's entrenchment check over a store that took the seed at open: rooted, said once at
// INFO, and no operator notice.
TEST_P(Stage1, AStoreThatTookTheSeedIsEntrenched) {
  base::log::Capture log;
  ::testing::internal::CaptureStderr();
  const auto posture = announce_trust_root_posture(*services_.directory);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(posture);
  EXPECT_TRUE(std::holds_alternative<fenra::federation::genesis::Entrenched>(*posture));
  EXPECT_TRUE(logged(log, "INFO fenra_server::compose: trust root entrenched \u2014 this node is "
                          "rooted and serves normally"));
  EXPECT_EQ(printed.find("NO TRUST ROOT CONFIGURED"), std::string::npos) << printed;
}

INSTANTIATE_TEST_SUITE_P(Backends, Stage1, ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

// A directory whose reads fail, as the check folds them (the banner is the detail) and as it
// does not (the detail is "posture unavailable"): the WARN names the detail and the framed notice
// goes to standard error with the same detail. The node boots on either way.
class FailingDirectory : public node::sign_in::test::GateDirectory {
 public:
  bool federation_error = true;
  std::optional<records::KeyRecord> lookup_public_key(std::string_view) const override {
    if (federation_error) throw records::FederationError::backend("directory unreadable");
    throw std::runtime_error("connection reset");
  }
};

TEST(TrustRootPosture, AnUnrootedNodeBootsOnAndPrintsTheNotice) {
  for (const bool folded : {true, false}) {
    FailingDirectory directory;
    directory.down = true;
    directory.federation_error = folded;
    base::log::Capture log;
    ::testing::internal::CaptureStderr();
    const auto posture = announce_trust_root_posture(directory);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    std::string detail = "posture unavailable";
    if (folded) {
      ASSERT_TRUE(posture && std::holds_alternative<fenra::federation::genesis::Unreadable>(*posture));
      detail = *trust_root_posture_banner(*posture);
      EXPECT_TRUE(detail.starts_with("TRUST ROOT UNREADABLE: ")) << detail;
    } else {
      EXPECT_FALSE(posture);
    }
    EXPECT_TRUE(logged(log, "WARN fenra_server::compose: NO TRUST ROOT CONFIGURED \u2014 import "
                            "one or create one (run a genesis ceremony). The node runs and "
                            "reports; every root-requiring gate refuses and trace:* rows are "
                            "withheld until it is rooted. Detail: " + detail))
        << detail;
    EXPECT_NE(printed.find("NO TRUST ROOT CONFIGURED \u2014 import one, or create one."),
              std::string::npos);
    EXPECT_NE(printed.find("posture: " + detail), std::string::npos) << printed;
    EXPECT_NE(printed.find("[fenra-server] NO TRUST ROOT CONFIGURED \u2014 import or create one (" +
                           detail + ")\n"),
              std::string::npos)
        << printed;
  }
}

}  // namespace
}  // namespace fenra::server::routes::trust_root
