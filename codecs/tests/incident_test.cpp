/*
 * Pins how incident JSON is read and written, and which incidents may be recorded. A local builder
 * makes one valid object with slots for extra members, state and keys, and the codec tests pass
 * variations of it through read_incident. Accepted texts are compared as records, refused ones by
 * their exact message without its position. The last test starts from the same parsed incident,
 * changes fields directly and asks incident_record_refusal for a verdict, so rules on content stay
 * apart from rules on JSON form.
 */
#include "fenra/codecs/incident.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::Incident;
using records::IncidentSeverity;
using records::IncidentState;
using test_support::parse_message_of;
using test_support::without_position;

// The extra members are spliced in just before occurrences, so that argument must be empty or end
// with a comma. The keys are raw JSON, which lets a case pass an array holding a number, while the
// state is put between quotes here.
std::string incident(const std::string& more = "", const std::string& state = "open",
                     const std::string& keys = R"(["k1"])") {
  return R"({"incident_id":"6f1c3c9e-1b4e-4f43-9d59-0e3e1c1b2a10","tenant_id":"t",)"
         R"("severity":"high","category":"db","title":"down","correlation_keys":)" +
         keys + R"(,"state":")" + state +
         R"(","first_seen_at":"2024-05-01T10:00:00Z","last_seen_at":"2024-05-01T10:00:00Z",)" +
         more + R"("occurrences":1})";
}

TEST(IncidentCodec, ReadsRequiredOnlyAndEveryForm) {
  const Incident bare = read_incident(incident());
  EXPECT_EQ(bare.severity, IncidentSeverity::High);
  EXPECT_EQ(bare.state, IncidentState::Open);
  EXPECT_EQ(bare.correlation_keys, std::vector<std::string>{"k1"});
  // Optional members left out of the object read as empty optionals instead of causing a refusal.
  EXPECT_FALSE(bare.description || bare.resolved_at || bare.incident_type || bare.line_number ||
               bare.detection_method);
  EXPECT_EQ(read_incident(write_incident(bare)), bare);

  // "critical" and "high" are two values, each handed back as written.
  std::string critical = incident();
  // Six characters cover the word high and both its quotes, so a whole JSON value is swapped. A
  // variant given as an object with null content reads like the plain string, and writing returns
  // to the plain string.
  critical.replace(critical.find("\"high\""), 6, "{\"critical\":null}");
  const Incident crit = read_incident(critical);
  EXPECT_EQ(crit.severity, IncidentSeverity::Critical);
  EXPECT_NE(write_incident(crit).find("\"severity\":\"critical\""), std::string::npos);

  // An explicit null leaves line_number empty, and the unknown member line_number2 is skipped
  // although it begins with a known name.
  const Incident forensic = read_incident(incident(
      R"("line_number":null,"stack_trace":"Traceback","line_number2":1,"impact":"wide",)"));
  EXPECT_FALSE(forensic.line_number);
  EXPECT_EQ(forensic.stack_trace, "Traceback");
  EXPECT_EQ(forensic.impact, "wide");
  // The key list may be empty, and the unknown member with a similar name neither replaces nor
  // disturbs it.
  EXPECT_EQ(read_incident(incident(R"("correlation_keys2":[],)", "open", "[]")).correlation_keys,
            std::vector<std::string>{});

  // The array form may stop after occurrences.
  const Incident array = read_incident(
      R"(["6f1c3c9e-1b4e-4f43-9d59-0e3e1c1b2a10","t","high","db","down",null,["k1"],"open",)"
      R"("2024-05-01T10:00:00Z","2024-05-01T10:00:00Z",null,null,1])");
  // The nulls in the array stand for optionals the object leaves out, so both forms give equal
  // records.
  EXPECT_EQ(array, bare);
}

TEST(IncidentCodec, Refusals) {
  std::string no_occurrences = incident();
  // Sixteen characters run from the comma through the 1. The closing brace stays, so the text is
  // still valid JSON and fails for the missing member alone.
  no_occurrences.erase(no_occurrences.find(",\"occurrences\":1"), 16);
  std::string no_keys = incident();
  // Another member follows this one, so its trailing comma goes too, 26 characters in all.
  no_keys.erase(no_keys.find("\"correlation_keys\":[\"k1\"],"), 26);
  // 12.0 is refused for its floating form although it is whole, and 2147483648 is one above the
  // largest i32. State names are case-sensitive. The array of twelve elements stops right before
  // occurrences, the thirteenth, which is required.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {no_occurrences, "missing field `occurrences`"},
      {no_keys, "missing field `correlation_keys`"},
      {incident(R"("line_number":12.0,)"), "invalid type: floating point `12.0`, expected i32"},
      {incident(R"("line_number":2147483648,)"),
       "invalid value: integer `2147483648`, expected i32"},
      {incident("", "open", R"(["k1",2])"), "invalid type: integer `2`, expected a string"},
      {incident("", "Open"),
       "unknown variant `Open`, expected one of `open`, `investigating`, `resolved`, `closed`, "
       "`recurring`"},
      {incident(R"("title":"again",)"), "duplicate field `title`"},
      {R"(["6f1c3c9e-1b4e-4f43-9d59-0e3e1c1b2a10","t","high","db","down",null,["k1"],"open",)"
       R"("2024-05-01T10:00:00Z","2024-05-01T10:00:00Z",null,null])",
       "invalid length 12, expected struct Incident with 24 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(without_position(parse_message_of([&] { read_incident(c.text); })), c.message);
  }
}

TEST(IncidentRecordRefusal, ChecksInOrder) {
  // The cases below capture this lambda by reference, so it must outlive the loop that runs them.
  auto keys = [](std::size_t n, std::size_t bytes) {
    return std::vector<std::string>(n, std::string(bytes, 'k'));
  };
  // An empty optional means the incident is accepted. Both limits are inclusive: 32 keys of 256
  // bytes pass, while 33 keys or a single key of 257 bytes do not. Cases with two faults fix which
  // one is reported, such as title before state.
  const struct {
    const char* name;
    std::function<void(Incident&)> change;
    std::optional<std::string> refusal;
  } cases[] = {
      {"a new open incident", [](Incident&) {}, std::nullopt},
      {"recurring", [](Incident& i) { i.state = IncidentState::Recurring; }, std::nullopt},
      {"no keys at all", [](Incident& i) { i.correlation_keys.clear(); }, std::nullopt},
      {"32 keys of 256 bytes", [&](Incident& i) { i.correlation_keys = keys(32, 256); },
       std::nullopt},
      {"an empty title before a bad state",
       [](Incident& i) {
         i.title.clear();
         i.state = IncidentState::Closed;
       },
       "title required"},
      {"an empty tenant first",
       [](Incident& i) {
         i.tenant_id.clear();
         i.category.clear();
       },
       "tenant_id required"},
      {"resolved", [](Incident& i) { i.state = IncidentState::Resolved; },
       "record_incident: initial state must be Open or Recurring, got Resolved"},
      {"investigating", [](Incident& i) { i.state = IncidentState::Investigating; },
       "record_incident: initial state must be Open or Recurring, got Investigating"},
      {"33 keys", [&](Incident& i) { i.correlation_keys = keys(33, 1); },
       "correlation_keys: 33 exceeds MAX_CORRELATION_KEYS=32"},
      {"a key of 257 bytes", [&](Incident& i) { i.correlation_keys = keys(1, 257); },
       "correlation_keys: one key is 257 bytes, exceeds MAX_CORRELATION_KEY_BYTES=256"},
      {"the second key empty",
       [](Incident& i) {
         // The third key is over the byte limit as well, yet the refusal must name the empty key
         // before it.
         i.correlation_keys = {"a", "", std::string(300, 'x')};
       },
       "correlation_keys: empty strings not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per case keeps one change from leaking into the next.
    Incident i = read_incident(incident());
    c.change(i);
    EXPECT_EQ(records::incident_record_refusal(i), c.refusal);
  }
}

}  // namespace
}  // namespace fenra::codecs
