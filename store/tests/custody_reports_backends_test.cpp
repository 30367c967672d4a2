// One device's custody of a blob read from the rows each backend stores: only its own
// federation-tier reports about that blob count, its own withdrawal retires a report, and the
// newest usable report decides (the durability pass asks the same read for this node).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/blob/custody_report.hpp"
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

}  // namespace
}  // namespace fenra::store::test
