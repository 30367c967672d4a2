// The legacy graph values: scopes in any letter case, edge ids kept when they are UUIDs and
// otherwise named by a version-5 UUID of the OID namespace (the expected texts are those of
// Python's uuid.uuid5(uuid.NAMESPACE_OID, name) and uuid.UUID(text)), attributes text and the
// legacy schema name check.

#include "fenra/store/common/lens/legacy_values.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/store/lens_service_error.hpp"

namespace fenra::store::legacy {
namespace {

// Turns a refusal into one comparable string, the error's code, a space and its message, so a
// single EXPECT_EQ pins both. When fn returns normally the result is "no refusal", which matches
// none of the expected texts, so a missing refusal fails the test. An exception of another type is
// not caught here and fails the test on its own.
template <typename F>
std::string refusal(F&& fn) {
  try {
    fn();
  } catch (const lens::LensServiceError& error) {
    return error.code() + " " + error.what();
  }
  return "no refusal";
}

TEST(LegacyValues, EdgeIdsAreKeptAsUuidsOrNamedInTheOidNamespace) {
  // The non-ASCII name is written as its UTF-8 bytes, since those are what the version-5 hash runs
  // over. The empty id is a name like any other and gets a UUID too.
  const std::pair<std::string, std::string> cases[] = {
      {"edge-1", "8ecaafef-ce5e-5643-a58a-400fa00ad774"},
      {"", "0a68eb57-c88a-5f34-9e9d-27f85e68af4f"},
      {"\xC3\x84rger", "4a4a19bd-12e0-5a3d-bbf1-e0343d898bc6"},
      {"not a uuid", "8c805510-1fdc-511a-b572-7c7cb654ca71"},
      // Almost a UUID: a trailing blank or character makes it a name.
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8 ", "01201139-441b-57ab-a7a4-6d0d6649beae"},
      {"6ba7b8109dad11d180b400c04fd430c8x", "f4bacb9d-22b3-51dc-b35d-3806221107a1"},
      {"6BA7B8109DAD11D180B400C04FD430C8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"urn:uuid:6BA7B810-9dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
  };
  for (const auto& [id, uuid] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(legacy_edge_uuid(id), uuid);
    // Feeding a result back in must take the branch that keeps UUIDs: "edge-1" becomes
    // 8ecaafef-ce5e-5643-a58a-400fa00ad774, which is returned unchanged and not hashed a second
    // time.
    EXPECT_EQ(legacy_edge_uuid(uuid), uuid);  // stable across runs of the migration
  }
}

TEST(LegacyValues, ScopesInAnyCaseAndTheirRefusals) {
  using graph::GraphScope;
  // The dotless i literal is split in two because a hex escape takes in every hex digit after it:
  // without the break, the "de" of "dent" would be read as part of \xB1.
  const std::pair<const char*, GraphScope> accepted[] = {
      {"local", GraphScope::LOCAL},
      {"Local", GraphScope::LOCAL},
      {"IDENTITY", GraphScope::IDENTITY},
      {"\xC4\xB1" "dent\xC4\xB1ty", GraphScope::IDENTITY},  // dotless i upper-cases to I
      {"environment", GraphScope::ENVIRONMENT},
      {"coMMunity", GraphScope::COMMUNITY},
  };
  for (const auto& [text, scope] : accepted) EXPECT_EQ(normalize_legacy_scope(text), scope);
  // Blanks are not trimmed from a scope. The message quotes the text with escapes, so a quote or
  // newline inside it shows as \" or \n and the message stays on one line.
  const std::pair<const char*, const char*> refused[] = {
      {" local", "\" local\""},
      {"global", "\"global\""},
      {"lo\"cal\n", "\"lo\\\"cal\\n\""},
  };
  for (const auto& [text, quoted] : refused) {
    EXPECT_EQ(refusal([&] { normalize_legacy_scope(text); }),
              std::string("legacy_migration_invalid_argument invalid argument: unknown legacy "
                          "scope: ") +
                  quoted);
  }
}

TEST(LegacyValues, PostgresTimestampTextsReadAsUtc) {
  const base::Instant at{1'704'164'645, 0};  // 2024-01-02T03:04:05Z
  // The second member of an Instant is nanoseconds, so ".123456" reads as 123'456'000 and ".5" as
  // 500'000'000. An offset is subtracted to reach UTC: 05:04:05+02:00 is 03:04:05Z. Surrounding
  // blanks are ignored here, unlike in scopes.
  const std::pair<const char*, base::Instant> read[] = {
      {"2024-01-02 03:04:05.123456+00", base::Instant{1'704'164'645, 123'456'000}},
      {"2024-01-02 03:04:05", at},
      {"  2024-01-02 03:04:05.5\n", base::Instant{1'704'164'645, 500'000'000}},
      {"2024-01-02 05:04:05+02:00", at},
      {"2024-01-02T03:04:05Z", at},
  };
  for (const auto& [text, instant] : read) EXPECT_EQ(parse_legacy_timestamp(text), instant) << text;
  // "+02" is refused although "+00" reads: an offset other than zero needs its minutes, as in
  // "+02:00".
  for (const char* bad : {"2024-01-02 03:04:05+02", "yesterday", ""}) {
    EXPECT_EQ(refusal([&] { parse_legacy_timestamp(bad); }),
              "legacy_migration_invalid_argument invalid argument: unparseable legacy timestamp: " +
                  base::quoted_debug(bad, base::DebugEscapes::kUnicodeControls));
  }
}

TEST(LegacyValues, SqliteTimestampTextsReadAsUtcOrFailWithTheirRawText) {
  // The parentheses around the braced Instant are needed because the preprocessor would otherwise
  // split the macro's arguments at the comma inside the braces.
  EXPECT_EQ(parse_datetime_column("2026-01-02 03:04:05"), (base::Instant{1'767'323'045, 0}));
  EXPECT_EQ(parse_datetime_column("2026-01-02 03:04:05.25"),
            (base::Instant{1'767'323'045, 250'000'000}));
  EXPECT_EQ(parse_datetime_column("2026-01-02T05:04:05+02:00"), (base::Instant{1'767'323'045, 0}));
  // A "T" without an offset, and an offset on a text without "T" (a second one is appended).
  for (const char* bad : {"2026-01-02T03:04:05", "2024-01-02 03:04:05+02:00", "never"}) {
    const std::string text = refusal([&] { parse_datetime_column(bad); });
    // rfind with position 0 tests only for a prefix. Together with the ends_with check it pins
    // both ends of the message and leaves the parser's own wording in the middle open.
    EXPECT_EQ(text.rfind("legacy_migration_backend backend: datetime parse: ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(std::string(" (raw=") + bad + ")")) << text;
  }
}

TEST(LegacyValues, AttributesAndSchemaNames) {
  // An absent text means an empty object, while an empty text is refused below as invalid JSON. A
  // JSON null stays null and does not become {}.
  EXPECT_EQ(base::json::write_compact(decode_legacy_attributes(std::nullopt)), "{}");
  EXPECT_EQ(base::json::write_compact(decode_legacy_attributes(" [1,\"a\"] ")), R"([1,"a"])");
  EXPECT_EQ(base::json::write_compact(decode_legacy_attributes("null")), "null");
  for (const char* bad : {"{", "{} x", ""}) {
    EXPECT_EQ(refusal([&] { decode_legacy_attributes(std::string(bad)); })
                  .rfind("legacy_migration_backend backend: attributes JSON decode: ", 0),
              0u)
        << bad;
  }

  for (const char* good : {"public", "_legacy", "agent2"}) EXPECT_EQ(check_legacy_schema(good), good);
  const std::string head = "legacy_migration_invalid_argument invalid argument: ";
  // The length is checked first, so the empty name reports its length and not a bad first letter.
  // For the two-byte é the message names the whole character, not its first byte alone.
  const std::pair<std::string, std::string> refused[] = {
      {"", "legacy_schema length out of range: 0 (must be 1..=63)"},
      {std::string(64, 'a'), "legacy_schema length out of range: 64 (must be 1..=63)"},
      {"Public", "legacy_schema must start with lowercase letter or underscore (got 'P')"},
      {"2agent", "legacy_schema must start with lowercase letter or underscore (got '2')"},
      {"agent-2", "legacy_schema contains invalid character '-'"},
      {"agent;drop", "legacy_schema contains invalid character ';'"},
      {"ag\xC3\xA9nt", "legacy_schema contains invalid character '\xC3\xA9'"},
  };
  for (const auto& [name, text] : refused) {
    EXPECT_EQ(refusal([&] { check_legacy_schema(name); }), head + text);
  }
  // 63 is the longest name accepted; 64 is refused above.
  EXPECT_EQ(check_legacy_schema(std::string(63, 'z')).size(), 63u);
}

}  // namespace
}  // namespace fenra::store::legacy
