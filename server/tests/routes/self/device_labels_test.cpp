// The owner's device names as the owner's label attestations give them: the latest per device
// (by assertion time, then the greater id), either label dimension, label rows only, and an
// unreadable store read as no names.

#include "routes/self/device_labels.hpp"

#include <gtest/gtest.h>

#include "fenra/testing/rows_by_author_directory.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::server::routes::self {
namespace {

using records::Attestation;

Attestation row(std::string id, std::string by, std::string device, std::string type,
                std::int64_t at, std::string envelope) {
  Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = std::move(by);
  a.attested_key_id = std::move(device);
  a.attestation_type = std::move(type);
  a.asserted_at = base::Instant{1'700'000'000 + at, 0};
  a.attestation_envelope = base::json::parse(envelope);
  return a;
}

std::string label(std::string_view text, std::string_view dimension = kLabelDimension) {
  return "{\"dimension\":\"" + std::string(dimension) + "\",\"label\":\"" + std::string(text) +
         "\",\"score\":1.0}";
}

TEST(SelfDeviceLabels, TheLatestLabelOfEachDeviceNamesIt) {
  fenra::testing::RowsByAuthorDirectory dir;
  dir.rows = {
      // laptop: renamed later; the first name is superseded.
      row("a1", "owner", "laptop", "scores", 0, label("Old laptop")),
      row("a2", "owner", "laptop", "supersedes", 10, label("Work laptop")),
      // phone: two labels at one instant, the greater id wins; the older dimension still reads.
      row("b2", "owner", "phone", "scores", 5, label("Phone B", kLegacyLabelDimension)),
      row("b1", "owner", "phone", "scores", 5, label("Phone A")),
      // tablet: its latest label row carries no text, so it has no name.
      row("c1", "owner", "tablet", "scores", 0, label("Tablet")),
      row("c2", "owner", "tablet", "supersedes", 20, "{\"dimension\":\"device:label:v1\"}"),
      // Not labels: another dimension, another type, another author.
      row("d1", "owner", "watch", "scores", 0, "{\"dimension\":\"session:claim:v1\",\"label\":\"x\"}"),
      row("d2", "owner", "watch", "withdraws", 30, label("Withdrawn")),
      row("d3", "stranger", "watch", "scores", 30, label("Not theirs")),
      row("d4", "owner", "laptop", "scores", 40, "[\"device:label:v1\"]"),
  };
  const auto names = list_self_devices(dir, "owner");
  EXPECT_EQ(names, (std::map<std::string, std::string, std::less<>>{
                       {"laptop", "Work laptop"}, {"phone", "Phone B"}}));
  const auto latest = latest_label_attestations(dir, "owner");
  const auto& rows = std::get<std::map<std::string, Attestation, std::less<>>>(latest);
  EXPECT_EQ(rows.at("tablet").attestation_id, "c2");
  EXPECT_FALSE(rows.contains("watch"));
}

TEST(SelfDeviceLabels, AnUnreadableStoreGivesNoNamesAndSaysWhyToTheStrictRead) {
  fenra::testing::RowsByAuthorDirectory dir;
  dir.rows = {row("a1", "owner", "laptop", "scores", 0, label("Laptop"))};
  dir.down = true;
  EXPECT_TRUE(list_self_devices(dir, "owner").empty());
  const auto latest = latest_label_attestations(dir, "owner");
  ASSERT_TRUE(std::holds_alternative<std::string>(latest));
  EXPECT_EQ(std::get<std::string>(latest).rfind("list_attestations_by(owner): ", 0), 0u)
      << std::get<std::string>(latest);
}

}  // namespace
}  // namespace fenra::server::routes::self
