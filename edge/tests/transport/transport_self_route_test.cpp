// The node's publication of its own signed route: when a new row is due, what it holds, how it
// is signed (checked with the key record a second node's directory holds), and the outcomes and
// warnings of every other path; and the listening transport's re-publication on its announces.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/eventually.hpp"
#include "edge/tests/edge_test_support.hpp"
#include "edge/tests/mesh_test_interfaces.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/self_route.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/records/hybrid_verify.hpp"

namespace fenra::edge::transport {
namespace {

using Kind = OwnRouteOutcome::Kind;

// The store behind the view: the row it holds, what admission answers, and what it was asked.
class ScriptedView final : public EdgeDirectoryView {
 public:
  std::optional<records::SignedTransportDestination> stored;
  records::TransportDestinationApplyOutcome answer = records::Inserted{};
  std::optional<std::string> read_error, put_error;
  mutable int reads = 0;
  mutable std::vector<records::SignedTransportDestination> puts;

  std::optional<records::SignedTransportDestination> list_signed_transport_destinations_for(
      std::string_view) const override {
    ++reads;
    if (read_error) throw base::Error(*read_error);
    return stored;
  }
  records::TransportDestinationApplyOutcome put_signed_transport_destination(
      const records::SignedTransportDestination& row) const override {
    if (put_error) throw base::Error(*put_error);
    puts.push_back(row);
    return answer;
  }
};

constexpr std::array<std::uint8_t, 16> kOwn = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr const char* kOwnHex = "00112233445566778899aabbccddeeff";

std::array<std::uint8_t, 64> transport_key() {
  std::array<std::uint8_t, 64> key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = 0x01;   // X25519
  for (std::size_t i = 32; i < 64; ++i) key[i] = 0x02;  // Ed25519
  return key;
}

class SelfRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    publisher_store_ = testing::open_store(testing::Backend::Memory);
    peer_store_ = testing::open_store(testing::Backend::Sqlite);
    node_ = testing::make_node(7, *publisher_store_->directory);
    // The second node knows the publisher by its key record, as introductions leave it.
    peer_store_->directory->put_public_key(node_.record);
    std::array<std::uint8_t, 32> pqc_seed{};
    pqc_seed.fill(8);  // make_node's ML-DSA-65 seed is the next byte
    signer_.key_id = node_.key_id;
    signer_.classical = node_.classical;
    signer_.pqc = std::make_shared<keyring::MlDsa65SoftwareSigner>(
        keyring::MlDsa65SoftwareSigner::from_bytes(pqc_seed, node_.key_id));
  }

  OwnRouteOutcome publish(std::uint64_t epoch, OwnRouteFlags& flags,
                          const FederationSigner* signer = nullptr) {
    return publish_own_route({signer ? *signer : signer_, kOwn, transport_key(), epoch, view_},
                             flags);
  }

  // A stored row as an earlier publication left it.
  records::SignedTransportDestination stored_row(std::string dest, std::uint64_t epoch,
                                                 bool with_pqc, bool retired) const {
    records::SignedTransportDestination row;
    row.transport_destination.occurrence_key_id = node_.key_id;
    row.transport_destination.transport_kind = "reticulum";
    row.transport_destination.destination = std::move(dest);
    row.transport_destination.asserted_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
    row.transport_destination.epoch = epoch;
    if (retired) row.transport_destination.retired_at = base::parse_rfc3339("2026-02-01T00:00:00Z");
    row.attesting_key_id = node_.key_id;
    row.signature.ed25519_signature_base64 = "c2ln";
    if (with_pqc) row.signature.mldsa65_signature_base64 = "cHFj";
    return row;
  }

  std::unique_ptr<testing::Store> publisher_store_, peer_store_;
  testing::Node node_;
  FederationSigner signer_;
  ScriptedView view_;
};

TEST_F(SelfRoute, AnEmptyStoreGetsAHybridSignedRowThatASecondNodeVerifies) {
  OwnRouteFlags flags;
  base::log::Capture capture;
  const base::Instant before = base::Instant::now();
  const OwnRouteOutcome out = publish(4, flags);
  ASSERT_EQ(out.kind, Kind::Emitted) << out.reason;
  EXPECT_EQ(out.admission, records::TransportDestinationApplyOutcome(records::Inserted{}));
  EXPECT_TRUE(flags.route_current);
  ASSERT_EQ(view_.puts.size(), 1u);

  const records::SignedTransportDestination& row = view_.puts[0];
  const records::TransportDestination& d = row.transport_destination;
  EXPECT_EQ(d.occurrence_key_id, node_.key_id);
  EXPECT_EQ(d.transport_kind, "reticulum");
  EXPECT_EQ(d.destination, kOwnHex);
  EXPECT_EQ(d.asserted_at.nanos % 1'000'000, 0u);
  EXPECT_GE(d.asserted_at.seconds, before.seconds);
  EXPECT_FALSE(d.last_seen_at);
  EXPECT_FALSE(d.retired_at);
  EXPECT_EQ(d.transport_x25519_pubkey_base64, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
  EXPECT_EQ(d.transport_ed25519_pubkey_base64, "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=");
  EXPECT_EQ(d.binding_provenance, records::BindingProvenance::rooted);
  EXPECT_EQ(d.epoch, 4u);
  EXPECT_EQ(row.attesting_key_id, node_.key_id);

  // The envelope is the record's own value, members in key order, absent optionals left out.
  const std::string canonical = base::json::jcs_canonical_bytes(row.signed_envelope);
  EXPECT_EQ(
      canonical,
      std::string(R"({"asserted_at":")") + base::format_rfc3339(d.asserted_at) +
          R"(","binding_provenance":"rooted","destination":")" + kOwnHex +
          R"(","epoch":4,"occurrence_key_id":")" + node_.key_id +
          R"(","transport_ed25519_pubkey_base64":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",)"
          R"("transport_kind":"reticulum",)"
          R"("transport_x25519_pubkey_base64":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="})");

  // The peer verifies both halves with the key record it holds, never with keys of the row.
  const std::span<const std::uint8_t> message(
      reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size());
  ASSERT_TRUE(row.signature.mldsa65_signature_base64);
  EXPECT_EQ(records::verify_hybrid_via_directory(*peer_store_->directory, message, node_.key_id,
                                                 row.signature.ed25519_signature_base64,
                                                 *row.signature.mldsa65_signature_base64,
                                                 records::HybridPolicy::strict(), std::nullopt)
                .kind,
            records::VerifyOutcome::Kind::HybridVerified);
  // ML-DSA-65 binds the classical signature: it does not verify over the canonical bytes alone.
  const auto key_record = peer_store_->directory->lookup_public_key(node_.key_id);
  ASSERT_TRUE(key_record && key_record->pubkey_ml_dsa_65_base64);
  const auto pqc_key = base::base64_decode(*key_record->pubkey_ml_dsa_65_base64);
  const auto pqc_sig = base::base64_decode(*row.signature.mldsa65_signature_base64);
  const auto ed_sig = base::base64_decode(row.signature.ed25519_signature_base64);
  ASSERT_EQ(pqc_key.size(), crypto::kMlDsa65VerifyingKeyBytes);
  const std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes> key(pqc_key.data(),
                                                                             pqc_key.size());
  std::vector<std::uint8_t> bound(canonical.begin(), canonical.end());
  bound.insert(bound.end(), ed_sig.begin(), ed_sig.end());
  EXPECT_TRUE(crypto::mldsa65_verify(key, bound, pqc_sig));
  EXPECT_FALSE(crypto::mldsa65_verify(key, message, pqc_sig));

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "INFO fenra_edge::transport::self_route: FenraEdge#406: emitted hybrid-signed "
            "SignedTransportDestination for own reticulum destination — #393 item 2 now "
            "self-satisfiable on every peer that admits this row key_id=" +
                node_.key_id + " dest=" + kOwnHex + " epoch=4 outcome=Inserted");

  // Current now: the next call with the same flags does not touch the store.
  EXPECT_EQ(publish(4, flags).kind, Kind::AlreadyCurrent);
  EXPECT_EQ(view_.reads, 1);
  EXPECT_EQ(view_.puts.size(), 1u);
}

TEST_F(SelfRoute, TheStoredRowDecidesWhetherANewOneIsDue) {
  const struct {
    const char* name;
    std::string dest;
    std::uint64_t stored_epoch;
    bool with_pqc;
    bool retired;
    std::uint64_t local_epoch;
    Kind expected;
  } cases[] = {
      {"same destination and epoch, hybrid", kOwnHex, 3, true, false, 3, Kind::AlreadyCurrent},
      {"same destination, newer stored epoch", kOwnHex, 5, true, false, 3, Kind::AlreadyCurrent},
      {"same destination and epoch, no ML-DSA-65", kOwnHex, 3, false, false, 3, Kind::Emitted},
      {"another destination, same epoch", "ffffffffffffffffffffffffffffffff", 3, true, false, 3,
       Kind::Emitted},
      {"older stored epoch", kOwnHex, 2, true, false, 3, Kind::Emitted},
      {"another destination, newer stored epoch", "ffffffffffffffffffffffffffffffff", 5, true,
       false, 4, Kind::SkippedStaleEpoch},
      {"retired at this epoch", kOwnHex, 3, true, true, 3, Kind::SkippedRetired},
      {"retired at a newer epoch", kOwnHex, 4, true, true, 3, Kind::SkippedRetired},
      {"retired at an older epoch", kOwnHex, 3, true, true, 4, Kind::Emitted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_.stored = stored_row(c.dest, c.stored_epoch, c.with_pqc, c.retired);
    view_.puts.clear();
    view_.reads = 0;
    OwnRouteFlags flags;
    base::log::Capture quiet;
    const OwnRouteOutcome out = publish(c.local_epoch, flags);
    EXPECT_EQ(out.kind, c.expected) << outcome_name(out.kind) << " " << out.reason;
    EXPECT_EQ(view_.reads, 1);
    EXPECT_EQ(view_.puts.size(), c.expected == Kind::Emitted ? 1u : 0u);
    if (c.expected == Kind::Emitted) {
      EXPECT_EQ(view_.puts[0].transport_destination.epoch, c.local_epoch);
      EXPECT_EQ(view_.puts[0].transport_destination.destination, kOwnHex);
    }
    EXPECT_EQ(flags.route_current,
              c.expected == Kind::AlreadyCurrent || c.expected == Kind::Emitted);
  }
}

TEST_F(SelfRoute, ANewerStoredEpochIsReportedAndWarnedOncePerFlags) {
  view_.stored = stored_row("ffffffffffffffffffffffffffffffff", 5, true, false);
  OwnRouteFlags flags;
  base::log::Capture capture;
  OwnRouteOutcome expected;
  expected.kind = Kind::SkippedStaleEpoch;
  expected.stored = 5;
  expected.offered = 4;
  EXPECT_EQ(publish(4, flags), expected);
  EXPECT_EQ(publish(4, flags), expected);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "WARN fenra_edge::transport::self_route: FenraEdge#406: stored signed route carries "
            "a NEWER epoch than this config (config stale — a later emission superseded it); "
            "not emitting key_id=" +
                node_.key_id +
                " stored_epoch=5 config_epoch=4 stored_dest=ffffffffffffffffffffffffffffffff "
                "dest=" +
                kOwnHex);
}

TEST_F(SelfRoute, WithoutAPostQuantumHalfNothingIsSignedAndTheGapIsWarnedOnce) {
  FederationSigner classical_only = signer_;
  classical_only.pqc = nullptr;
  OwnRouteFlags flags;
  base::log::Capture capture;
  EXPECT_EQ(publish(1, flags, &classical_only).kind, Kind::SkippedNoPqc);
  EXPECT_EQ(publish(1, flags, &classical_only).kind, Kind::SkippedNoPqc);
  EXPECT_TRUE(view_.puts.empty());
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(capture.lines()[0].find("signer has NO ML-DSA-65 (PQC) half"), std::string::npos);
  // A current stored row is current whatever the signer holds: that check comes first.
  view_.stored = stored_row(kOwnHex, 1, true, false);
  OwnRouteFlags fresh;
  EXPECT_EQ(publish(1, fresh, &classical_only).kind, Kind::AlreadyCurrent);
}

TEST_F(SelfRoute, ARefusedRowIsWarnedOnceAndEmittedAgainOnTheNextCall) {
  view_.answer = records::Refused<std::string>{"a newer signed row is held"};
  OwnRouteFlags flags;
  base::log::Capture capture;
  const OwnRouteOutcome first = publish(2, flags);
  EXPECT_EQ(first.kind, Kind::Emitted);
  EXPECT_EQ(first.admission, records::TransportDestinationApplyOutcome(
                                 records::Refused<std::string>{"a newer signed row is held"}));
  EXPECT_FALSE(flags.route_current);
  EXPECT_EQ(publish(2, flags).kind, Kind::Emitted);
  EXPECT_EQ(view_.puts.size(), 2u);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "WARN fenra_edge::transport::self_route: FenraEdge#406: own signed route emission "
            "REFUSED by the monotonic guard — the store holds a newer signed row (stale "
            "local_epoch?) key_id=" +
                node_.key_id + " reason=\"a newer signed row is held\"");
}

TEST_F(SelfRoute, FailuresAreDeferredWithTheirReasonAndRetried) {
  base::log::Capture capture;
  {
    view_.read_error = "list_signed_transport_destinations_for: store offline";
    OwnRouteFlags flags;
    const OwnRouteOutcome out = publish(1, flags);
    EXPECT_EQ(out.kind, Kind::Deferred);
    EXPECT_EQ(out.reason, "list_signed_transport_destinations_for: store offline");
    view_.read_error.reset();
  }
  {
    view_.put_error = "put_signed_transport_destination: admission unavailable";
    OwnRouteFlags flags;
    EXPECT_EQ(publish(1, flags).reason, "put_signed_transport_destination: admission unavailable");
    EXPECT_FALSE(flags.route_current);
    view_.put_error.reset();
    EXPECT_EQ(publish(1, flags).kind, Kind::Emitted);  // the next tick retries
  }
  {
    // A classical signer that fails: the post-quantum half is never asked.
    class FailingSigner final : public keyring::HardwareSigner {
     public:
      explicit FailingSigner(std::shared_ptr<const keyring::HardwareSigner> inner)
          : inner_(std::move(inner)) {}
      keyring::ClassicalAlgorithm algorithm() const override { return inner_->algorithm(); }
      keyring::HardwareType hardware_type() const override { return inner_->hardware_type(); }
      keyring::Bytes public_key() const override { return inner_->public_key(); }
      keyring::Bytes sign(std::span<const std::uint8_t>) const override {
        throw base::Error("device unplugged");
      }
      keyring::PlatformAttestation attestation() const override { return inner_->attestation(); }
      void generate_key(const keyring::KeyGenOptions& o) const override { inner_->generate_key(o); }
      bool has_key(std::string_view a) const override { return inner_->has_key(a); }
      void delete_key(std::string_view a) const override { inner_->delete_key(a); }
      std::string_view key_id() const noexcept override { return inner_->key_id(); }
      keyring::StorageDescriptor storage_descriptor() const override {
        return inner_->storage_descriptor();
      }

     private:
      std::shared_ptr<const keyring::HardwareSigner> inner_;
    };
    FederationSigner failing = signer_;
    failing.classical = std::make_shared<FailingSigner>(signer_.classical);
    OwnRouteFlags flags;
    const std::size_t puts = view_.puts.size();
    EXPECT_EQ(publish(1, flags, &failing).reason, "ed25519 sign: device unplugged");
    EXPECT_EQ(view_.puts.size(), puts);
  }
  const auto lines = capture.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "WARN fenra_edge::transport::self_route: FenraEdge#406: cannot read own signed "
            "transport-destination state — bootstrap deferred (will retry on the next announce "
            "tick) key_id=" +
                node_.key_id + " error=\"list_signed_transport_destinations_for: store offline\"");
}

}  // namespace
}  // namespace fenra::edge::transport

namespace fenra::edge::transport {
namespace {

// The scripted view behind a lock, for a listener thread writing while the test reads.
class LockedView final : public EdgeDirectoryView {
 public:
  explicit LockedView(const EdgeDirectoryView& inner) : inner_(inner) {}
  std::optional<records::SignedTransportDestination> list_signed_transport_destinations_for(
      std::string_view key_id) const override {
    std::lock_guard lock(mutex);
    return inner_.list_signed_transport_destinations_for(key_id);
  }
  records::TransportDestinationApplyOutcome put_signed_transport_destination(
      const records::SignedTransportDestination& row) const override {
    std::lock_guard lock(mutex);
    return inner_.put_signed_transport_destination(row);
  }
  mutable std::mutex mutex;

 private:
  const EdgeDirectoryView& inner_;
};

// A listening transport re-publishes its route after each periodic announce, never at start.
TEST_F(SelfRoute, AListeningTransportRepublishesAfterEachPeriodicAnnounceOnly) {
  base::log::Capture quiet;
  testing::ScratchFolder dir;
  MeshTransportConfig config;
  config.storage_dir = dir.path();
  config.interfaces.push_back(testing::tcp_server());
  config.federation_key_id = node_.key_id;
  config.announce_interval = std::chrono::seconds(1);
  config.route_signer = std::make_shared<const FederationSigner>(signer_);
  auto locked = std::make_shared<const LockedView>(view_);
  config.route_directory = locked;
  const auto published = [&] {
    std::lock_guard lock(locked->mutex);
    return view_.puts.size();
  };
  MeshTransport mesh(std::move(config));
  InboundChannel channel;
  const auto started = std::chrono::steady_clock::now();
  std::jthread listener(
      [&, sender = channel.sender()](std::stop_token stop) { mesh.listen(sender, stop); });
  EXPECT_TRUE(
      fenra::test_support::eventually([&] { return published() > 0; }, std::chrono::seconds(10)));
  // The announce at the start of listening publishes nothing: the first row comes with the
  // periodic announce a second on.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(800))
      << "nothing is published when listening starts";
  listener.request_stop();
  listener.join();
  ASSERT_FALSE(view_.puts.empty()) << "the first periodic announce publishes the route";
  const auto& row = view_.puts.front().transport_destination;
  EXPECT_EQ(row.occurrence_key_id, node_.key_id);
  EXPECT_EQ(row.destination, base::hex_encode(mesh.destination()));
  EXPECT_TRUE(view_.puts.front().signature.mldsa65_signature_base64.has_value());
}

}  // namespace
}  // namespace fenra::edge::transport
