#include "fenra/records/storage_stable_envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/records/federation_error.hpp"
#include "test_support.hpp"

namespace fenra::records {
namespace {

using test::expect_throw;

// After the guard the stored text is exactly the canonical bytes, whatever member order and
// number texts came in.
TEST(StorageStableEnvelopeTest, NormalizesToTheCanonicalValue) {
  struct Case {
    const char* in;
    const char* stored;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2.50})", R"({"a":2.5,"b":1})"},
      {R"({"w":1.0,"x":1e2})", R"({"w":1,"x":100})"},
      {R"({"z":{"d":[3,{"y":1,"x":2}]},"a":"\u00e9"})",
       "{\"a\":\"\xc3\xa9\",\"z\":{\"d\":[3,{\"x\":2,\"y\":1}]}}"},
      {"{\"\xee\x80\x80\":1,\"\xf0\x90\x80\x80\":2}",
       "{\"\xf0\x90\x80\x80\":2,\"\xee\x80\x80\":1}"},
  };
  for (const Case& c : cases) {
    base::json::Value envelope = base::json::parse(c.in);
    ensure_storage_stable_envelope(envelope);
    EXPECT_EQ(base::json::write_compact(envelope), c.stored) << c.in;
    EXPECT_EQ(base::json::write_compact(envelope), base::json::jcs_canonical_bytes(envelope));
  }
}

TEST(StorageStableEnvelopeTest, ValueWithoutCanonicalFormIsRefusedAndLeftAlone) {
  base::json::Value envelope = base::json::parse(R"({"big":1e400,"b":1,"a":2})");
  const std::string before = base::json::write_compact(envelope);
  const FederationError error =
      expect_throw<FederationError>([&] { ensure_storage_stable_envelope(envelope); });
  EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
  EXPECT_EQ(std::string(error.what())
                .rfind("invalid argument: envelope canonicalize: canonicalization "
                       "byte-equivalence violated: jcs (rfc 8785): ",
                       0),
            0u)
      << error.what();
  EXPECT_EQ(base::json::write_compact(envelope), before);
}

base::json::Value nested_arrays(int levels) {
  base::json::Value value = base::json::Array{};
  for (int i = 1; i < levels; ++i) value = base::json::Array{std::move(value)};
  return value;
}

// Canonical bytes our reader cannot take back (nesting beyond its budget) are refused rather
// than stored as a text that no reader could hash again.
TEST(StorageStableEnvelopeTest, CanonicalBytesMustReadBack) {
  base::json::Value deepest_accepted = nested_arrays(127);
  EXPECT_NO_THROW(ensure_storage_stable_envelope(deepest_accepted));

  base::json::Value too_deep = nested_arrays(128);
  const FederationError error =
      expect_throw<FederationError>([&] { ensure_storage_stable_envelope(too_deep); });
  const std::string text = error.what();
  EXPECT_EQ(text.rfind("invalid argument: canonical envelope bytes did not re-parse: ", 0), 0u)
      << text;
  EXPECT_NE(text.find(" — this is a canonicalizer defect, not a caller error"), std::string::npos);
}

// Settling in place is the guard with the bytes handed in, minus the read: the same value, text
// and refusal for every envelope, including those the in-place rewrite cannot take (a repeated
// key, nesting past the reader's budget) and bytes that are not the envelope's own.
TEST(StorageStableEnvelopeTest, SettlingInPlaceMatchesTheGuardWithTheBytesHandedIn) {
  const auto outcome = [](base::json::Value envelope, std::string_view canonical, bool settle) {
    try {
      const std::string text = settle ? settle_storage_stable_envelope(envelope, canonical)
                                      : ensure_storage_stable_envelope(envelope, canonical);
      EXPECT_EQ(text, base::json::write_compact(envelope));
      return "stored " + text;
    } catch (const FederationError& error) {
      return std::string("refused ") + error.what();
    }
  };
  base::json::Object repeated;
  repeated.push_back("b", base::json::Value(1));
  repeated.push_back("a", base::json::Value(2));
  repeated.push_back("b", base::json::Value(3));
  std::vector<std::pair<base::json::Value, std::string>> cases;
  for (const char* text : {R"({"b":1,"a":2.50})", R"({"w":1.0,"x":1e2,"y":-0})",
                           R"({"z":{"d":[3,{"y":1,"x":2}]},"a":"\u00e9\u007f"})",
                           "{\"\xee\x80\x80\":1,\"\xf0\x90\x80\x80\":[0.1e1]}"}) {
    base::json::Value envelope = base::json::parse(text);
    cases.emplace_back(envelope, base::json::jcs_canonical_bytes(envelope));
  }
  cases.emplace_back(nested_arrays(127), base::json::jcs_canonical_bytes(nested_arrays(127)));
  cases.emplace_back(nested_arrays(128), base::json::jcs_canonical_bytes(nested_arrays(128)));
  const base::json::Value repeated_value(std::move(repeated));
  cases.emplace_back(repeated_value, base::json::jcs_canonical_bytes(repeated_value));
  // Bytes of another value: the stored value is what those bytes read back as.
  cases.emplace_back(base::json::parse(R"({"a":1})"), R"({"a":2})");
  cases.emplace_back(base::json::parse(R"({"a":1})"), R"({"a":1,"a":1})");
  for (const auto& [envelope, canonical] : cases) {
    EXPECT_EQ(outcome(envelope, canonical, true), outcome(envelope, canonical, false)) << canonical;
  }
}

// The at-rest check reads the value as it stands: the guard's own output always passes, a value
// with non-canonical number text or member order does not, and the envelope is never changed.
TEST(StorageStableEnvelopeTest, CanonicalAtRestOnlyForTheGuardedForm) {
  for (const char* text : {R"({"b":1,"a":2.50})", R"({"w":1.0})", R"({"a":[{"y":1,"x":2}]})"}) {
    base::json::Value envelope = base::json::parse(text);
    const FederationError error =
        expect_throw<FederationError>([&] { check_canonical_at_rest(envelope); });
    const std::string written = base::json::write_compact(envelope);
    EXPECT_EQ(std::string(error.what()),
              "invalid argument: envelope is not canonical at rest — sha256sum of the stored "
              "column will NOT equal original_content_hash.\n  stored:    " +
                  written + "\n  canonical: " + base::json::jcs_canonical_bytes(envelope));
    EXPECT_EQ(written, base::json::write_compact(base::json::parse(text)));

    ensure_storage_stable_envelope(envelope);
    EXPECT_NO_THROW(check_canonical_at_rest(envelope)) << text;
  }
  const base::json::Value ascii = base::json::parse(R"({"a":1,"b":[true,null,"x"]})");
  EXPECT_NO_THROW(check_canonical_at_rest(ascii));
}

}  // namespace
}  // namespace fenra::records
