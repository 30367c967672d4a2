// The consent expiry pass over a SQLite store in memory with two registered identities: the
// reads it makes (the rows about a target once per pass, however many of its grants lapsed) and
// a node that cannot sign (every lapse skipped with one warning, the report still returned).

#include "fenra/engine/consent_expiry_sweep.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/tests/test_signers.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/generated/forwarding_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"

namespace fenra::engine {
namespace {

namespace json = base::json;

// Counts the rows-about-a-target reads by target.
class CountingDirectory : public federation::ForwardingFederationDirectory {
 public:
  using ForwardingFederationDirectory::ForwardingFederationDirectory;
  // Forwarding to the base keeps the sweep running on real rows, so the count is the only thing
  // this override adds. The view is copied into a string because the map owns its keys.
  std::vector<records::Attestation> list_attestations_for(std::string_view key_id) const override {
    ++reads[std::string(key_id)];
    return ForwardingFederationDirectory::list_attestations_for(key_id);
  }
  // Mutable because the listing override is const. A target that was never read has no entry, so
  // comparing the whole map also catches reads of unexpected targets.
  mutable std::map<std::string, int> reads;
};

class ConsentExpirySweep : public ::testing::Test {
 protected:
  // The order matters: services_for hands out counting_, so the store and its wrapper must exist
  // before either identity registers. Only the node's registration passes set_node_key, so the
  // backend's node key id is set from the node's registration and not from the other identity's.
  void SetUp() override {
    base::log::Capture quiet;
    auto backend = store::sqlite::open("sqlite::memory:", true);
    store_ = store::sqlite::SqliteDirectory::create(backend);
    counting_ = std::make_shared<CountingDirectory>(*store_);
    const auto set_node_key = [backend](const std::string& k) { backend->set_node_key_id(k); };
    other_services_ = services_for(other_);
    other_key_ = register_self_federation_key(other_services_, [](const std::string&) {},
                                              {.identity_type = "node", .identity_ref = "other"});
    services_ = services_for(node_);
    node_key_ = register_self_federation_key(services_, set_node_key,
                                             {.identity_type = "node", .identity_ref = "node"});
  }

  // Both identities share counting_ as their directory, so whatever is read through either set of
  // services lands in the same tally.
  EngineServices services_for(const test::Identity& identity) const {
    EngineServices services;
    services.directory = counting_;
    services.local_signer = identity.local;
    services.classical_signer = identity.classical;
    return services;
  }

  // A grant this node makes toward `target`, lapsing at `expires_at`.
  std::string grant(const std::string& target, const char* expires_at) {
    // The lapse time goes into the request's expires_at and not into the envelope, while
    // asserted_at is the same for each grant. Two grants toward one target therefore differ only
    // in when they lapse.
    json::Object envelope;
    envelope.push_back("asserted_at", json::Value("2026-01-01T00:00:00.000Z"));
    envelope.push_back("dimension", json::Value("consent:state:granted:v1"));
    envelope.push_back("scope", json::Value(json::Array{json::Value("analytics")}));
    EmitAttestationInput request;
    request.attestation_type = "scores";
    request.attested_key_id = target;
    request.attestation_envelope = parse_envelope_core(json::Value(std::move(envelope)));
    request.expires_at = base::parse_rfc3339_strict(expires_at);
    return emit_attestation_as_node(services_, std::move(request), {});
  }

  // Declared before counting_, which is built from *store_. Members are destroyed in reverse
  // order, so the wrapper goes before the store.
  std::shared_ptr<const federation::FederationDirectory> store_;
  std::shared_ptr<CountingDirectory> counting_;
  test::Identity node_ = test::make_identity("node", 31);
  test::Identity other_ = test::make_identity("other", 37);
  EngineServices services_;
  EngineServices other_services_;
  std::string node_key_;
  std::string other_key_;
};

TEST_F(ConsentExpirySweep, TheRowsAboutATargetAreReadOncePerPass) {
  base::log::Capture quiet;
  grant(other_key_, "2026-02-01T00:00:00Z");
  grant(other_key_, "2026-02-02T00:00:00Z");
  grant(node_key_, "2026-02-03T00:00:00Z");
  grant(other_key_, "2027-01-01T00:00:00Z");  // not lapsed: its target is not read for it
  // Registering and granting go through the same wrapper, so the tally is emptied to leave only
  // the reads of the pass itself.
  counting_->reads.clear();
  const base::Instant now = base::parse_rfc3339_strict("2026-03-01T00:00:00Z");
  // With now at 1 March 2026, the February grants have lapsed and the 2027 one has not: four seen,
  // three lapsed, three recorded.
  const ConsentExpirySweepReport first = run_consent_expiry_sweep(services_, now);
  EXPECT_EQ(first.grants_seen, 4u);
  EXPECT_EQ(first.lapsed, 3u);
  EXPECT_EQ(first.emitted, 3u);
  EXPECT_FALSE(first.scan_truncated);
  // Two of the three lapses share other_key_, so a read per lapse would show 2 for it instead of
  // 1.
  EXPECT_EQ(counting_->reads, (std::map<std::string, int>{{node_key_, 1}, {other_key_, 1}}));

  counting_->reads.clear();
  // The same instant is used again, so the same three grants are lapsed. What changes is that
  // their lapses are now on record, which makes the pass repeatable without writing twice.
  const ConsentExpirySweepReport second = run_consent_expiry_sweep(services_, now);
  EXPECT_EQ(second.already_recorded, 3u);
  EXPECT_EQ(second.emitted, 0u);
  // The three rows written by the first pass are themselves scanned by the second, hence the exact
  // difference of 3.
  EXPECT_EQ(second.rows_scanned, first.rows_scanned + 3);
  EXPECT_EQ(counting_->reads, (std::map<std::string, int>{{node_key_, 1}, {other_key_, 1}}));
  // rows_scanned is spliced in because it also depends on what the setup wrote. The field order
  // and the absence of spaces are part of what is compared.
  EXPECT_EQ(consent_expiry_sweep_report_json(second),
            R"({"rows_scanned":)" + std::to_string(second.rows_scanned) +
                R"(,"grants_seen":4,"lapsed":3,"already_recorded":3,"emitted":0,"skipped":0,)"
                R"("scan_truncated":false})");
}

TEST_F(ConsentExpirySweep, ANodeThatCannotSignSkipsEveryLapseWithOneWarningEach) {
  {
    // The grants need services_, which can sign. The block ends this capture before the next one
    // starts, so events from making the grants stay out of the warnings counted below.
    base::log::Capture quiet;
    grant(other_key_, "2026-02-01T00:00:00Z");
    grant(node_key_, "2026-02-02T00:00:00Z");
  }
  EngineServices unsigned_services;
  unsigned_services.directory = counting_;
  base::log::Capture capture;
  const ConsentExpirySweepReport report = run_consent_expiry_sweep(
      unsigned_services, base::parse_rfc3339_strict("2026-03-01T00:00:00Z"));
  EXPECT_EQ(report.lapsed, 2u);
  EXPECT_EQ(report.skipped, 2u);
  EXPECT_EQ(report.emitted + report.already_recorded, 0u);
  std::vector<base::log::Event> warnings;
  for (const base::log::Event& event : capture.events()) {
    // Filtering on the target keeps events from other parts of the engine from upsetting the
    // count.
    if (event.target == "fenra_persist::federation::consent_expiry") warnings.push_back(event);
  }
  ASSERT_EQ(warnings.size(), 2u);
  for (const base::log::Event& event : warnings) {
    EXPECT_EQ(event.level, base::log::Level::kWarn);
    EXPECT_EQ(event.message, "consent expiry sweep: could not record the lapse; retried next pass");
    // An assert and not an expect, because the lines below index up to fields[3].
    ASSERT_EQ(event.fields.size(), 4u);
    EXPECT_EQ(event.fields[0].name, "grant");
    EXPECT_EQ(event.fields[1], (base::log::EventField{"subject", node_key_}));
    EXPECT_EQ(event.fields[3].name, "error");
  }
  // fields[2] carries the grant's target. The grant toward other_key_ was made first and also
  // lapses first, so its warning leads.
  EXPECT_EQ(warnings[0].fields[2].value, other_key_);
  EXPECT_EQ(warnings[1].fields[2].value, node_key_);
}

}  // namespace
}  // namespace fenra::engine
