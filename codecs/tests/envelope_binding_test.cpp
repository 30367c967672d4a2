#include "fenra/codecs/envelope_binding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::codecs {
namespace {

namespace json = base::json;

EnvelopeRowBinding binding() {
  EnvelopeRowBinding b;
  b.attestation_id = "att-1";
  b.attesting_key_id = "k-author";
  b.attestation_type = "scores";
  b.attested_key_id = "k-subject";
  b.cohort_scope = "self";
  return b;
}

// 2025-01-02T03:04:05Z
constexpr base::Instant kAt{1735787045, 678'999'999};

std::string bound(std::string_view envelope, const EnvelopeRowBinding& b = binding(),
                  base::Instant at = kAt) {
  json::Value value = json::parse(envelope);
  bind_envelope_row(value, at, b);
  return json::write_compact(value);
}

TEST(BindEnvelopeRow, AddsTheInstantAndTheRowInKeyOrder) {
  EnvelopeRowBinding b = binding();
  b.subject_key_ids = {"k-b", "k-a"};
  b.weight = 0.5;
  EXPECT_EQ(bound(R"({"dimension":"chat","score":1})", b),
            R"({"asserted_at":"2025-01-02T03:04:05.678Z","dimension":"chat","row":)"
            R"({"attestation_id":"att-1","attestation_type":"scores","attested_key_id":)"
            R"("k-subject","attesting_key_id":"k-author","cohort_scope":"self",)"
            R"("subject_key_ids":["k-b","k-a"],"weight":0.5},"score":1})");
}

TEST(BindEnvelopeRow, CutsTheInstantToMillisecondsAndWritesThreeDigits) {
  const struct {
    base::Instant at;
    const char* text;
  } cases[] = {
      {{1735787045, 999'999'000}, "2025-01-02T03:04:05.999Z"},  // cut, not rounded up
      {{1735787045, 0}, "2025-01-02T03:04:05.000Z"},
      {{1735787045, 999'999}, "2025-01-02T03:04:05.000Z"},
      {{1735787045, 1'000'000}, "2025-01-02T03:04:05.001Z"},
  };
  for (const auto& c : cases) {
    json::Value value = json::Object{};
    bind_envelope_row(value, c.at, binding());
    EXPECT_EQ(value.find("asserted_at")->as_string(), c.text);
  }
}

TEST(BindEnvelopeRow, KeepsMembersAlreadyThereAndLeavesNonObjectsAlone) {
  // An existing asserted_at (even null) and an existing row were signed as they are.
  const std::string kept = bound(R"({"asserted_at":null,"row":{"attestation_id":"other"}})");
  EXPECT_EQ(kept, R"({"asserted_at":null,"row":{"attestation_id":"other"}})");
  EXPECT_EQ(bound(R"({"asserted_at":"2020-01-01T00:00:00Z"})"),
            R"({"asserted_at":"2020-01-01T00:00:00Z","row":{"attestation_id":"att-1",)"
            R"("attestation_type":"scores","attested_key_id":"k-subject","attesting_key_id":)"
            R"("k-author","cohort_scope":"self"}})");
  for (const char* text : {R"(["a",1])", R"("text")", "null", "7"}) {
    EXPECT_EQ(bound(text), text);
  }
}

TEST(BindEnvelopeRow, WritesTheWeightAsItsShortestTextOrNull) {
  const struct {
    std::optional<double> weight;
    const char* member;  // the row's text after cohort_scope
  } cases[] = {
      {std::nullopt, ""},
      {1.0, R"(,"weight":1.0)"},
      {0.1, R"(,"weight":0.1)"},
      {-2.5e300, R"(,"weight":-2.5e300)"},
      {std::nan(""), R"(,"weight":null)"},
      {std::numeric_limits<double>::infinity(), R"(,"weight":null)"},
  };
  for (const auto& c : cases) {
    EnvelopeRowBinding b = binding();
    b.weight = c.weight;
    json::Value value = json::Object{};
    bind_envelope_row(value, kAt, b);
    const std::string row = json::write_compact(*value.find("row"));
    EXPECT_EQ(row.substr(row.find(R"("cohort_scope":"self")") + 21), std::string(c.member) + "}");
  }
}

TEST(EnvelopeMemberReaders, ReturnATextMemberOnlyWhenItIsAString) {
  const json::Value dims = json::parse(R"({"dimension":""})");
  ASSERT_TRUE(member_str(dims));
  EXPECT_EQ(*member_str(dims), "");
  EXPECT_EQ(member_str(dims)->data(), dims.find("dimension")->as_string().data());  // borrowed
  for (const char* text : {R"({"dimension":5})", R"({"dimension":null})", R"({"Dimension":"x"})",
                           R"(["dimension"])", R"("dimension")", "{}"}) {
    EXPECT_FALSE(member_str(json::parse(text))) << text;
  }

  EXPECT_EQ(member_string(json::parse(R"({"role":"admin"})")), "admin");
  EXPECT_FALSE(member_string(json::parse(R"({"role":["admin"]})")));

  const json::Value family_only = json::parse(R"({"family_key_id":"fam-1"})");
  const json::Value both = json::parse(R"({"family_key_id":"fam-1","community_key_id":"com-1"})");
  EXPECT_FALSE(member_string(family_only, true));
  EXPECT_EQ(member_string(family_only, false), "fam-1");
  EXPECT_EQ(member_string(both, true), "com-1");
  EXPECT_EQ(member_string(both, false), "fam-1");
}

}  // namespace
}  // namespace fenra::codecs
