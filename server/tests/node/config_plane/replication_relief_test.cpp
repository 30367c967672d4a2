// The configuration plane's fold as replication reads it: the baseline it is handed by key name,
// and the settings it answers by key name, relieved only where a root asked for less flow.

#include <gtest/gtest.h>

#include "node/config_plane/mesh_config.hpp"
#include "node/config_plane/replication_relief.hpp"

namespace fenra::server::node::config_plane {
namespace {

const base::Instant kNow = base::parse_rfc3339("2026-06-01T12:00:00Z");

records::Attestation row(std::string id, std::string key, std::int64_t value) {
  records::Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = "author";
  a.attested_key_id = "root";
  a.attestation_type = "scores";
  a.asserted_at = base::Instant::from_unix_nanos(kNow.unix_nanos() - 60'000'000'000);
  a.attestation_envelope =
      build_mesh_config_envelope(*mesh_config_key_index(key), value, "root",
                                 MeshConfigForm::Emergency, "deleg-1", "grounds", std::nullopt,
                                 std::nullopt);
  return a;
}

TEST(ReplicationRelief, TheFoldTakesTheBaselineByNameAndAnswersEveryKeyByName) {
  const edge::replication::MeshConfigPlaneRules rules = replication_relief_rules();
  EXPECT_TRUE(rules.is_registered_key("antientropy.round_secs"));
  EXPECT_FALSE(rules.is_registered_key("antientropy.round"));
  const std::vector<std::pair<std::string, std::int64_t>> base = {
      {"antientropy.round_secs", 30}, {"antientropy.page_limit", 10'000}};
  const auto settings = rules.fold(
      "node", base, {"root"},
      {row("slow", "antientropy.round_secs", 120), row("same", "antientropy.page_limit", 10'000),
       row("off", "feature.trace_replication", 0)},
      kNow);
  EXPECT_EQ(settings.size(), mesh_config_knobs().size());
  const edge::replication::ReliefSnapshot relief = edge::replication::relief_of(settings);
  EXPECT_EQ(relief.round_cadence_secs, 120u);  // slower than the node's 30 s
  EXPECT_EQ(relief.page_limit, std::nullopt);  // the baseline asked again relieves nothing
  EXPECT_TRUE(relief.trace_replication_paused);
  EXPECT_FALSE(relief.av_streams_paused);
  // A root asking for a faster cadence than the node's own is no relief.
  const auto faster = rules.fold("node", base, {"root"}, {row("fast", "antientropy.round_secs", 5)},
                                 kNow);
  EXPECT_EQ(edge::replication::relief_of(faster).round_cadence_secs, std::nullopt);
}

}  // namespace
}  // namespace fenra::server::node::config_plane
