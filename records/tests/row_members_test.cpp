// The JSON member readers admission rules share, and the registration subject binding.

#include "fenra/records/row_members.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::records {
namespace {

namespace json = base::json;

// Flattens the outcomes of string_member into one line that EXPECT_EQ can compare: an error
// alternative, a present text, or an empty optional written as "absent". The view in the result
// refers to text held elsewhere, so it is copied into a std::string before the parsed value goes
// out of scope on return.
std::string read(const std::string& object, std::string_view name) {
  const json::Value value = json::parse(object);
  const auto got = string_member(value, name);
  if (const auto* error = std::get_if<StringMemberError>(&got)) {
    return "error " + error->member + ": " + error->message;
  }
  const auto& text = std::get<std::optional<std::string_view>>(got);
  return text ? "text " + std::string(*text) : "absent";
}

TEST(RowMembers, StringMemberNamesTheKindFound) {
  EXPECT_EQ(read(R"({"m":"v"})", "m"), "text v");
  EXPECT_EQ(read(R"({"m":"v"})", "other"), "absent");
  EXPECT_EQ(read(R"({"m":7})", "m"), "error m: must be a string, got a number");
  // A member that is present but null is refused like any other non-string, while a missing member
  // above is no error at all.
  EXPECT_EQ(read(R"({"m":null})", "m"), "error m: must be a string, got null");
  EXPECT_EQ(read(R"({"m":true})", "m"), "error m: must be a string, got a boolean");
  EXPECT_EQ(read(R"({"m":[]})", "m"), "error m: must be a string, got an array");
  EXPECT_EQ(read(R"({"m":{}})", "m"), "error m: must be a string, got an object");
}

TEST(RowMembers, EvidenceRefsKeepTheStringsInOrder) {
  using Refs = std::vector<std::string>;
  // Elements that are not strings are skipped one by one without failing the list, so "b" and "a"
  // survive in source order, unsorted.
  EXPECT_EQ(evidence_refs_of(json::parse(R"({"evidence_refs":["b",{"x":1},"a",3]})")),
            (Refs{"b", "a"}));
  // A member of the wrong kind, a missing member and a root that is no object each give an empty
  // list, not an exception.
  EXPECT_EQ(evidence_refs_of(json::parse(R"({"evidence_refs":"a"})")), Refs{});
  EXPECT_EQ(evidence_refs_of(json::parse(R"({"other":["a"]})")), Refs{});
  EXPECT_EQ(evidence_refs_of(json::parse(R"(["a"])")), Refs{});
}

TEST(RowMembers, RegistrationSubjectBindingCarriesAllFiveMembers) {
  // Absent optionals are written as null, not left out, so the member set stays the same for each
  // binding.
  EXPECT_EQ(json::write_compact(json::Value(
                registration_subject_binding("k", "node", "ed", std::nullopt, std::nullopt))),
            R"({"identity_type":"node","key_id":"k","pubkey_ed25519_base64":"ed",)"
            R"("pubkey_ml_dsa_65_base64":null,"valid_until":null})");
  EXPECT_EQ(json::write_compact(json::Value(registration_subject_binding(
                "k", "user", "ed", std::string("ml"), std::string("2030-01-01T00:00:00Z")))),
            R"({"identity_type":"user","key_id":"k","pubkey_ed25519_base64":"ed",)"
            R"("pubkey_ml_dsa_65_base64":"ml","valid_until":"2030-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace fenra::records
