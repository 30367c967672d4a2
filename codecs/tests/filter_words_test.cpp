// The optional enumeration members of the query filters: absent or null is no value, a word or
// a one-member object {"word": null} is that word's code, anything else is refused with the
// reader's text and position.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fenra/codecs/ceremony_status.hpp"
#include "fenra/codecs/correlation.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::CeremonyStatus;
using records::CorrelationRetentionPolicy;
using records::CorrelationType;
using test_support::without_position;

// A filter shaped like the query filters: only the word members.
struct WordFilter {
  std::optional<CorrelationType> correlation_type;
  std::optional<CorrelationRetentionPolicy> retention_policy;
  std::optional<CeremonyStatus> ceremony_status;
};

inline constexpr auto kWordFilter = table<WordFilter>(
    "WordFilter", optional_omitted("correlation_type", &WordFilter::correlation_type),
    optional_omitted("retention_policy", &WordFilter::retention_policy),
    optional_omitted("ceremony_status", &WordFilter::ceremony_status));

WordFilter read(const std::string& text) { return detail::read_document(text, kWordFilter, false); }

std::string refusal(const std::string& text) {
  try {
    read(text);
  } catch (const base::json::ParseError& e) {
    return e.what();
  }
  return "";
}

template <typename E>
std::optional<unsigned> code(std::optional<E> value) {
  if (!value) return std::nullopt;
  return static_cast<unsigned>(*value);
}

TEST(FilterWords, AbsentNullWordAndObjectForms) {
  EXPECT_EQ(code(read("{}").correlation_type), std::nullopt);
  EXPECT_EQ(code(read(R"({"correlation_type": null})").correlation_type), std::nullopt);
  EXPECT_EQ(code(read(R"({"correlation_type":"metric"})").correlation_type), 1u);
  EXPECT_EQ(code(read(R"({"retention_policy":"retained_indefinitely"})").retention_policy), 3u);
  EXPECT_EQ(code(read(R"({"ceremony_status":"revoked"})").ceremony_status), 4u);
  EXPECT_EQ(code(read(R"({"ceremony_status":{"in_progress":null}})").ceremony_status), 1u);
}

TEST(FilterWords, Refusals) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"retention_policy":"Raw"})",
       "unknown variant `Raw`, expected one of `raw`, `aggregated`, `summary`, "
       "`retained_indefinitely`"},
      {R"({"ceremony_status":"canceled"})",
       "unknown variant `canceled`, expected one of `pending`, `in_progress`, `completed`, "
       "`failed`, `revoked`"},
      {R"({"correlation_type":1})", "invalid type: integer `1`, expected enum CorrelationType"},
      {R"({"ceremony_status":true})", "invalid type: boolean `true`, expected enum CeremonyStatus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(without_position(refusal(c.text)), c.message);
  }
  // Every refusal carries its place in the filter text; a literal that starts like null but is
  // not is a syntax error.
  EXPECT_NE(refusal(R"({"ceremony_status":"canceled"})").find(" at line 1 column "),
            std::string::npos);
  EXPECT_EQ(without_position(refusal(R"({"correlation_type":nul})")), "expected ident");
}

}  // namespace
}  // namespace fenra::codecs
