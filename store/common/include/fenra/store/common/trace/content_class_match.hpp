#pragma once

// The classification matches of one thought: for each component of its content, one
// ContentClassMatch per span a matcher recognised. Stored as a list of lists in the
// `classifications` column of the thought's trace events and handed to the host as JSON text.
//
// JSON form of one match (written with the ten members in declaration order, the optional ones
// null when absent): `class` is {"kind": word} or {"kind": "Custom", "value": text}; `method`,
// `sensitivity` and `action` are words; `address` is the match-address form; `span` is [start,
// end]; `confidence` and the learning rates are 32-bit floats written in their shortest digits
// (null when not finite, which then no longer reads back); `learning` is the learning-state form.
//
// Read from an object (members in any order, unknown ones skipped, a repeated one refused) or a
// positional array of exactly ten values. A word is a string, or a one-member object holding the
// word with null. A word outside a table is refused, naming it and listing the table; no word
// falls back to Custom. `class` takes its two members in either order or the array [word, value]
// (value null for a plain class); Custom needs a string value, a plain class takes none.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/learning_state.hpp"
#include "fenra/records/match_address.hpp"

namespace fenra::store::trace {

// Declaration order is the order the unknown-word refusal lists.
enum class ContentClassKind : std::uint8_t {
  kApiKey,
  kBearerToken,
  kPassword,
  kUrlWithAuth,
  kPrivateKey,
  kCreditCard,
  kSocialSecurity,
  kAwsAccessKey,
  kAwsSecretKey,
  kGithubToken,
  kSlackToken,
  kDiscordToken,
  kAgentMention,
  kAgentName,
  kDirectMessage,
  kWallOfText,
  kMessageFlood,
  kEmojiSpam,
  kCapsAbuse,
  kPromptInjection,
  kMalformedJson,
  kExcessiveLength,
  kPersonName,
  kOrganization,
  kLocation,
  kEmailAddress,
  kPhoneNumber,
  kIpAddress,
  kUserId,
  kMessageId,
  kChannelId,
  kMiscNamedEntity,
  kFreeFormText,
  kToolArgs,
  kObservationContent,
  kThoughtContent,
  kCustom,
};

struct ContentClass {
  ContentClassKind kind = ContentClassKind::kApiKey;
  std::string value;  // kCustom only: the caller's own class; empty otherwise

  bool operator==(const ContentClass&) const = default;
};

enum class MatchMethod : std::uint8_t {
  kRegex,
  kWalker,
  kLength,
  kCount,
  kFrequency,
  kCustom,
  kSemantic,
  kNer
};
// Least to most sensitive.
enum class MatchSensitivity : std::uint8_t { kLow, kMedium, kHigh, kCritical };
enum class ScrubAction : std::uint8_t {
  kAnnotateOnly,
  kScrubReplace,
  kEncryptAndStore,
  kHash,
  kPseudonymize,
  kDrop,
  kReject
};

struct ContentClassMatch {
  ContentClass content_class;
  MatchMethod method = MatchMethod::kRegex;
  MatchSensitivity sensitivity = MatchSensitivity::kLow;
  ScrubAction action = ScrubAction::kAnnotateOnly;
  std::string matcher_id;
  records::MatchAddress address;
  // Start and end offsets of the span, as the classifying pipeline counts them.
  std::optional<std::array<std::uint64_t, 2>> span;
  float confidence = 0;
  std::optional<records::LearningState> learning;
  std::optional<std::string> secret_uuid;

  bool operator==(const ContentClassMatch&) const = default;
};

// One inner list per component of the thought's content; empty lists are kept in place.
using Classifications = std::vector<std::vector<ContentClassMatch>>;

// The whole list of lists from JSON text; trailing non-blank text is refused. Throws
// base::json::ParseError with the reader's text and position.
Classifications decode_classifications_text(std::string_view text);
// The same rules over a parsed value (a JSONB column); throws codecs::ValueReadError.
Classifications decode_classifications_value(const base::json::Value& value);
// Compact JSON text, members in declaration order.
std::string encode_classifications_text(const Classifications& classifications);
// A JSON array of the matches of one inner list.
base::json::Value match_list_to_json_value(const std::vector<ContentClassMatch>& matches);

}  // namespace fenra::store::trace
