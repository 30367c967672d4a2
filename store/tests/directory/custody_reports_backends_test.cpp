// One device's custody of a blob read from the rows each backend stores: only its own
// federation-tier reports about that blob count, its own withdrawal retires a report, and the
// newest usable report decides (the durability pass asks the same read for this node). Then the
// blob's durability deficit: its audience split by those folds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/blob/custody_report.hpp"
#include "fenra/federation/blob/durability_deficit.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

namespace blob = federation::blob;

const std::string kBlob(64, 'c');
const std::string kOther(64, 'd');

template <typename Store>
class CustodyReports : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const char* key : {"dev-a", "dev-b"}) put(this->dir(), admissible(key));
    // A family of three nodes: the audience of its family-scoped bytes.
    for (const char* node : {"n-a", "n-b", "n-c"}) put(this->dir(), admissible(node, "node"));
    this->dir().put_family_local(family("fam", {member("n-a", "founder"), member("n-b"), member("n-c")}));
  }
  void lay_row(std::string id, std::string attester, std::string type, const char* when,
               std::string envelope, std::string tier = "federation") {
    Attestation a;
    a.attestation_id = std::move(id);
    a.attesting_key_id = attester;
    a.attested_key_id = attester;
    a.attestation_type = std::move(type);
    a.asserted_at = at(when);
    a.attestation_envelope = base::json::parse(envelope);
    a.original_content_hash = "cd01";
    a.scrub_signature_classical = "sig";
    a.scrub_key_id = attester;
    a.scrub_timestamp = a.asserted_at;
    a.persist_row_hash = "hash-" + a.attestation_id;
    a.cohort_scope = a.attestation_type == "scores" ? "family" : "federation";
    a.tier = std::move(tier);
    lay(this->store_, a);
  }
  void report(std::string id, std::string device, const char* when, const char* state,
              const std::string& hex = kBlob, std::string tier = "federation") {
    std::string envelope = R"({"dimension":"custody:ack:v1","custody_state":")" +
                           std::string(state) + R"(","evidence_refs":[")" + hex +
                           R"("],"family_key_id":"fam")";
    if (std::string(state) == "here") envelope += R"(,"size":12)";
    lay_row(std::move(id), std::move(device), "scores", when, envelope + "}", std::move(tier));
  }
  std::optional<std::string> latest_id(const char* device) {
    const auto latest = blob::latest_custody_report(this->dir(), device, kBlob);
    if (!latest) return std::nullopt;
    return latest->attestation_id;
  }
};
TYPED_TEST_SUITE(CustodyReports, AllBackends);

TYPED_TEST(CustodyReports, TheNewestUsableReportOfTheDeviceDecides) {
  const base::Instant now = at("2026-02-01T12:00:00Z");
  EXPECT_EQ(this->latest_id("dev-a"), std::nullopt);
  EXPECT_EQ(blob::device_custody(this->dir(), "dev-a", kBlob, std::nullopt, now).state,
            blob::DeviceCustodyState::Unknown);

  this->report("a-here", "dev-a", "2026-02-01T00:00:00Z", "here");
  // Newer, but about another blob, by another device, or still local: none of them counts.
  this->report("a-other-blob", "dev-a", "2026-02-01T05:00:00Z", "none", kOther);
  this->report("b-none", "dev-b", "2026-02-01T05:00:00Z", "none");
  this->report("a-local", "dev-a", "2026-02-01T06:00:00Z", "none", kBlob, "local");
  EXPECT_EQ(this->latest_id("dev-a"), "a-here");
  const blob::DeviceCustody here = blob::device_custody(this->dir(), "dev-a", kBlob, std::nullopt, now);
  EXPECT_EQ(here.state, blob::DeviceCustodyState::Here);
  EXPECT_EQ(here.size, 12u);
  EXPECT_EQ(here.reported_at, at("2026-02-01T00:00:00Z"));

  // A newer `none` overrides; the device's own withdrawal of it gives the `here` back.
  this->report("a-none", "dev-a", "2026-02-01T07:00:00Z", "none");
  EXPECT_EQ(this->latest_id("dev-a"), "a-none");
  EXPECT_EQ(blob::device_custody(this->dir(), "dev-a", kBlob, std::nullopt, now).state,
            blob::DeviceCustodyState::None);
  this->lay_row("a-withdraw", "dev-a", "withdraws", "2026-02-01T08:00:00Z",
                R"({"references_attestation_id":"a-none"})");
  EXPECT_EQ(this->latest_id("dev-a"), "a-here");

  // A malformed newer report is skipped, never read as `none`.
  this->lay_row("a-broken", "dev-a", "scores", "2026-02-01T09:00:00Z",
                R"({"dimension":"custody:ack:v1","custody_state":"none","evidence_refs":[")" +
                    kBlob + R"("],"size":3})");
  EXPECT_EQ(this->latest_id("dev-a"), "a-here");
  EXPECT_EQ(blob::device_custody(this->dir(), "dev-a", kBlob, std::nullopt, now).state,
            blob::DeviceCustodyState::Here);
  // Seventy-two hours and a second after the `here`, the device is unknown again.
  EXPECT_EQ(blob::device_custody(this->dir(), "dev-a", kBlob, std::nullopt,
                                 at("2026-02-04T00:00:01Z"))
                .state,
            blob::DeviceCustodyState::Unknown);
}

TYPED_TEST(CustodyReports, TheDeficitIsTheAudienceLessItsLiveHereNodes) {
  namespace kind = blob::durability_audience_kind;
  const base::Instant now = at("2026-02-04T01:00:00Z");
  // n-b reported an hour ago; n-c's `here` is 73 hours old; a node outside the family reporting
  // `here` is never listed.
  this->report("b-here", "n-b", "2026-02-04T00:00:00Z", "here");
  this->report("c-here", "n-c", "2026-02-01T00:00:00Z", "here");
  this->report("x-here", "dev-a", "2026-02-04T00:00:00Z", "here");
  federation::BlobHash address;
  address.fill(0xcc);
  Attestation row;
  row.attestation_id = "file-1";
  row.attesting_key_id = "n-a";
  row.attestation_type = "scores";
  row.cohort_scope = "family";
  row.attestation_envelope = base::json::parse(R"({"family_key_id":"fam"})");
  const blob::DurabilityDeficit deficit =
      blob::row_durability_deficit(this->dir(), row, address, now);
  EXPECT_EQ(deficit.sha256_hex, kBlob);
  EXPECT_EQ(deficit.audience, blob::DurabilityAudience(kind::Nodes{{"n-a", "n-b", "n-c"}}));
  EXPECT_EQ(deficit.live_here, std::vector<std::string>{"n-b"});
  EXPECT_EQ(deficit.missing, (std::vector<std::string>{"n-a", "n-c"}));
  EXPECT_EQ(deficit.mode, blob::DeficitMode::Full);

  // Aliases that disagree name no cohort: a family without a target cannot be placed.
  row.attestation_envelope = base::json::parse(R"({"family_key_id":"fam","community_id":"c"})");
  EXPECT_EQ(blob::row_durability_deficit(this->dir(), row, address, now),
            (blob::DurabilityDeficit{kBlob, kind::Unresolvable{}, {}, {}, std::nullopt}));

  struct Case {
    const char* scope;
    std::optional<std::string> target, author;
    blob::DurabilityAudience audience;
  };
  const Case cases[] = {
      {"federation", "fam", "n-a", kind::Everyone{}},
      {"biosphere", std::nullopt, std::nullopt, kind::Everyone{}},
      {"Family", "fam", "n-a", kind::Unresolvable{}},
      {"family", "", "n-a", kind::Unresolvable{}},
      {"self", "fam", std::nullopt, kind::Unresolvable{}},
      {"family", "fam", std::nullopt, kind::Nodes{{"n-a", "n-b", "n-c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    EXPECT_EQ(blob::durability_audience(this->dir(), c.scope, c.target, c.author), c.audience);
  }
  // Known states decide without a read; 26 nodes or more count in tuple mode.
  for (std::size_t size : {25u, 26u}) {
    kind::Nodes nodes;
    std::map<std::string, blob::DeviceCustodyState, std::less<>> known;
    for (std::size_t i = 0; i < size; ++i) {
      nodes.keys.push_back("k" + std::to_string(100 + i));
      known[nodes.keys.back()] = i % 2 ? blob::DeviceCustodyState::Here
                                       : blob::DeviceCustodyState::Received;
    }
    const blob::DurabilityDeficit split =
        blob::durability_deficit_of(this->dir(), kBlob, nodes, known, now);
    EXPECT_EQ(split.mode, size == 26 ? blob::DeficitMode::Tuple : blob::DeficitMode::Full);
    EXPECT_EQ(split.live_here.size(), size / 2);
    EXPECT_EQ(split.missing.size(), size - size / 2);
  }
}

}  // namespace
}  // namespace fenra::store::test
