/*
 * Checks the text that debug_text gives for configuration records and enums. The tests build
 * values by hand and compare them with literal strings, either whole or by chosen fragments. They
 * share no state. Two layouts are covered: the one-line form by default, and the form with one
 * field per line when the second argument is true. Field names, order and punctuation are all part
 * of what is fixed here.
 */
#include "fenra/records/node_config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fenra::records {
namespace {

TEST(NodeConfigDebug, ResolvedConfigPlainAndPrettyListEveryFieldInOrder) {
  // Only four members are set, so the other expected values (false, 0, empty text, empty lists)
  // rest on the defaults of the struct.
  ResolvedConfig config;
  config.scorer_window = -3;
  config.scorer_target_n_eff = 2;
  config.mode = "edge";
  config.radio_spreading_factor = 7;
  const std::string plain = debug_text(config);
  // With a start position of 0, rfind can match only at index 0, which makes this a prefix test.
  EXPECT_EQ(plain.rfind("ResolvedConfig { transport_node: false, store_and_forward: false, ", 0),
            0u);
  EXPECT_NE(plain.find("scorer_window: -3, scorer_sample_gate: 0, scorer_target_n_eff: 2.0, "),
            std::string::npos);
  EXPECT_NE(plain.find("mode: \"edge\", listen_addr: \"\", bootstrap_peers: [], "),
            std::string::npos);
  EXPECT_NE(plain.find("admin_key_ids: [], "), std::string::npos);
  EXPECT_NE(plain.find("radio_spreading_factor: 7, radio_coding_rate: 0, radio_tx_power_dbm: 0 }"),
            std::string::npos);

  const std::string pretty = debug_text(config, true);
  int lines = 0;
  for (char ch : pretty) lines += ch == '\n';
  // The closing brace has no newline after it, so the count is 1 + 25 = 26. A field added to or
  // removed from the printout changes this number.
  EXPECT_EQ(lines, 26);  // the opening line, 25 fields, then the closing brace
  EXPECT_EQ(pretty.rfind("ResolvedConfig {\n    transport_node: false,\n", 0), 0u);
  EXPECT_NE(pretty.find("\n    bootstrap_peers: [],\n"), std::string::npos);
  EXPECT_NE(pretty.find("\n    radio_tx_power_dbm: 0,\n}"), std::string::npos);
}

TEST(NodeConfigDebug, ConfigValueVariants) {
  ConfigValue::List list{ConfigValue{std::int64_t{1}}, ConfigValue{ConfigValue::Null{}}};
  // "b" goes in before "a", yet the expected text lists "a" first: entries print in key order, not
  // in insertion order.
  ConfigValue::Dict dict;
  dict.emplace("b", ConfigValue{std::string("x\ny")});
  dict.emplace("a", ConfigValue{true});
  const struct {
    ConfigValue value;
    const char* plain;
  } cases[] = {
      {ConfigValue{ConfigValue::Dict{}}, "Dict({})"},
      {ConfigValue{list}, "List([I64(1), Null])"},
      {ConfigValue{dict}, "Dict({\"a\": Bool(true), \"b\": Str(\"x\\ny\")})"},
      {ConfigValue{1.5}, "F64(1.5)"},
      {ConfigValue{3.0}, "F64(3.0)"},
      {ConfigValue{ConfigValue::List{}}, "List([])"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.value), c.plain);
  // The alternate form breaks tuple values onto their own lines too, at every level.
  EXPECT_EQ(debug_text(ConfigValue{list}, true),
            "List(\n    [\n        I64(\n            1,\n        ),\n        Null,\n    ],\n)");
}

TEST(NodeConfigDebug, StorageModeAndUnitEnums) {
  // Quotes and the tab must come out as backslash escapes, so the expected literal escapes them
  // twice.
  EXPECT_EQ(debug_text(MlsStorageMode{mls_storage_mode::Ephemeral{"no \"keyring\"\t"}}),
            "Ephemeral { reason: \"no \\\"keyring\\\"\\t\" }");
  EXPECT_EQ(debug_text(MlsStorageMode{mls_storage_mode::Durable{"/var/mls", "tpm"}}, true),
            "Durable {\n    path: \"/var/mls\",\n    custody: \"tpm\",\n}");
  EXPECT_EQ(debug_text(MeshConfigDepth::SummaryOnly), "SummaryOnly");
  EXPECT_EQ(debug_text(MeshConfigGate::Paused), "Paused");
  EXPECT_EQ(debug_text(ScorerRunDecision::RunIdleRefresh), "RunIdleRefresh");
  EXPECT_EQ(debug_text(WaRole::Authority), "Authority");
  EXPECT_EQ(debug_text(UserRole::ServiceAccount), "ServiceAccount");
  EXPECT_EQ(debug_text(SettingSource::EnvInvalid), "EnvInvalid");
  EXPECT_EQ(debug_text(RootBootstrapOutcome::NoSeedAvailable), "NoSeedAvailable");
  EXPECT_EQ(debug_text(EmitterAuthorization::Unevaluable), "Unevaluable");
}

}  // namespace
}  // namespace fenra::records
