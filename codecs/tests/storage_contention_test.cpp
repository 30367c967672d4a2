/*
 * Pins the JSON forms of storage budgets and corpus wants, each as an unsigned payload and as a
 * wire form that adds two signature members. Two sample texts, kBudgetWire and kWantWire, serve as
 * exact writer output, as reader input and as the base for damaged variants. Refusals from text
 * are compared by message alone through parse_message_of, so positions play no part. Scope lists
 * have their own writer and tree reader, whose refusals arrive as ValueReadError.
 */
#include "fenra/codecs/storage_contention.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "test_support.hpp"

namespace fenra::codecs {
namespace {

using records::CorpusWantPayload;
using records::CorpusWantWire;
using records::ScopeBudgetWire;
using records::StorageBudgetPayload;
using records::StorageBudgetWire;
using test_support::parse_message_of;

// The second budget is 18446744073709551615, the u64 maximum, so a reader or writer that went
// through a signed integer or a double would fail the round trip.
const std::string kBudgetWire =
    R"({"node_id":"n1","epoch_id":"e1","revision":7,"scopes":[{"cohort_scope":"community",)"
    R"("budget_bytes":1000,"pin_reserve_bytes":10},{"cohort_scope":"species","budget_bytes":)"
    R"(18446744073709551615,"pin_reserve_bytes":0}],"pinned_class":["image/png"],)"
    R"("signature_ed25519_base64":"AA==","signature_ml_dsa_65_base64":"AQ=="})";

const std::string kWantWire =
    R"({"node_id":"n1","epoch_id":"e1","cohort_scope":"community","size_cap_bytes":)"
    R"(18446744073709551615,"remaining_budget_bytes":5,"want":["a","b"],)"
    R"("signature_ed25519_base64":"AA==","signature_ml_dsa_65_base64":"AQ=="})";

TEST(StorageContentionCodec, WireFormsRoundTripInDeclarationOrder) {
  const StorageBudgetWire budget{"n1",
                                 "e1",
                                 7,
                                 {{"community", 1000, 10}, {"species", 18446744073709551615u, 0}},
                                 {"image/png"},
                                 "AA==",
                                 "AQ=="};
  // Writing is compared as exact text, which also fixes the member order; reading the same text
  // must give back the equal record.
  EXPECT_EQ(write_storage_budget_wire(budget), kBudgetWire);
  EXPECT_EQ(read_storage_budget_wire_text(kBudgetWire), budget);

  const CorpusWantWire want{"n1", "e1",       "community", 18446744073709551615u,
                            5,    {"a", "b"}, "AA==",      "AQ=="};
  EXPECT_EQ(write_corpus_want_wire(want), kWantWire);
  EXPECT_EQ(read_corpus_want_wire_text(kWantWire), want);

  // Positional forms, and payloads that carry no signature members.
  EXPECT_EQ(read_corpus_want_payload_text(R"(["n1","e1","community",9,5,[]])"),
            (CorpusWantPayload{"n1", "e1", "community", 9, 5, {}}));
  // A scope may be an array inside an object, and the unknown `comment` member is skipped along
  // with its nested value.
  EXPECT_EQ(read_storage_budget_payload_text(
                R"({"node_id":"n1","epoch_id":"e1","revision":0,"scopes":[["x",2,1]],)"
                R"("pinned_class":[],"comment":{"skipped":[1]}})"),
            (StorageBudgetPayload{"n1", "e1", 0, {{"x", 2, 1}}, {}}));
}

TEST(StorageContentionCodec, ReaderRefusals) {
  const std::string want_payload_without_want =
      R"({"node_id":"n","epoch_id":"e","cohort_scope":"c","size_cap_bytes":1,)"
      R"("remaining_budget_bytes":1})";
  std::string budget_without_pqc = kBudgetWire;
  // Erasing from the comma to the end also takes the closing brace, which the next line puts back
  // so that the text stays well formed and only the member is missing.
  budget_without_pqc.erase(budget_without_pqc.find(",\"signature_ml_dsa_65_base64\""));
  budget_without_pqc += "}";
  std::string doubled = kWantWire;
  // Position 1 is just after the opening brace, so the original `node_id` becomes the repeat. It
  // is refused although the two values differ.
  doubled.insert(1, R"("node_id":"x",)");

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; only the inner
    // ones capture, and those are used up within the call.
    std::string (*read)(const std::string&);
    std::string text;
    std::string message;
  };
  const auto want_payload = [](const std::string& t) {
    return parse_message_of([&] { read_corpus_want_payload_text(t); });
  };
  const auto want_wire = [](const std::string& t) {
    return parse_message_of([&] { read_corpus_want_wire_text(t); });
  };
  const auto budget_wire = [](const std::string& t) {
    return parse_message_of([&] { read_storage_budget_wire_text(t); });
  };
  const auto budget_payload = [](const std::string& t) {
    return parse_message_of([&] { read_storage_budget_payload_text(t); });
  };
  const auto scope = [](const std::string& t) {
    return parse_message_of([&] { read_scope_budget_wire_text(t); });
  };
  // The short want wire holds six elements, a full payload, yet the wire form needs all eight; the
  // five-element budget wire fails against seven in the same way. Numbers fail in two ways: an
  // integer outside u64, such as -1 or 18446744073709551616 (one past the maximum), is an invalid
  // value, while 1.5 or a string is an invalid type. The trailing `x` comes after a complete
  // payload array.
  const std::vector<Case> cases = {
      {"payload without want", want_payload, want_payload_without_want, "missing field `want`"},
      {"wire without the pqc half", budget_wire, budget_without_pqc,
       "missing field `signature_ml_dsa_65_base64`"},
      {"duplicate member", want_wire, doubled, "duplicate field `node_id`"},
      {"negative cap", want_payload, R"(["n","e","c",-1,0,[]])",
       "invalid value: integer `-1`, expected u64"},
      {"fractional cap", want_payload, R"(["n","e","c",1.5,0,[]])",
       "invalid type: floating point `1.5`, expected u64"},
      {"cap as a string", want_payload, R"(["n","e","c","1",0,[]])",
       "invalid type: string \"1\", expected u64"},
      {"cap past 64 bits", want_payload, R"(["n","e","c",18446744073709551616,0,[]])",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {"short want wire", want_wire, R"(["n","e","c",1,0,[]])",
       "invalid length 6, expected struct CorpusWantWire with 8 elements"},
      {"short want payload", want_payload, R"(["n"])",
       "invalid length 1, expected struct CorpusWantPayload with 6 elements"},
      {"short budget wire", budget_wire, R"(["n","e",1,[],[]])",
       "invalid length 5, expected struct StorageBudgetWire with 7 elements"},
      {"short budget payload", budget_payload, R"([])",
       "invalid length 0, expected struct StorageBudgetPayload with 5 elements"},
      {"short scope", scope, R"(["self",10])",
       "invalid length 2, expected struct ScopeBudgetWire with 3 elements"},
      {"scope not a struct", scope, R"("self")",
       "invalid type: string \"self\", expected struct ScopeBudgetWire"},
      {"trailing text", budget_payload, R"(["n","e",1,[],[]] x)", "trailing characters"},
  };
  // The case name is printed on a mismatch, since the message alone may not tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.name;
}

TEST(StorageContentionCodec, ScopeListsKeepTheirOrderBothWays) {
  std::string out;
  write_scope_budgets({}, out);
  EXPECT_EQ(out, "[]");
  EXPECT_TRUE(read_scope_budgets(base::json::parse(out)).empty());

  // The buffer is emptied before each reuse so that the comparison sees the text of one list only.
  out.clear();
  write_scope_budgets({{"family", 1048576, 0}}, out);
  EXPECT_EQ(out, R"([{"cohort_scope":"family","budget_bytes":1048576,"pin_reserve_bytes":0}])");

  // Out of order and repeated scopes pass unchanged; the array element form reads too.
  const std::vector<ScopeBudgetWire> unsorted = {
      {"species", 18446744073709551615u, 5}, {"self", 10, 5}, {"self", 10, 5}};
  out.clear();
  write_scope_budgets(unsorted, out);
  EXPECT_NE(out.find("18446744073709551615"), std::string::npos);
  EXPECT_EQ(read_scope_budgets(base::json::parse(out)), unsorted);
  // Both elements read to the same scope: one by position, the other by name with its members
  // reordered and an unknown `x` skipped.
  EXPECT_EQ(read_scope_budgets(base::json::parse(
                R"([["self",10,5],{"x":1,"pin_reserve_bytes":5,"budget_bytes":10,)"
                R"("cohort_scope":"self"}])")),
            (std::vector<ScopeBudgetWire>{{"self", 10, 5}, {"self", 10, 5}}));

  // The text is parsed outside the scope reader's own checks, so a refusal here comes from walking
  // the tree and carries no line or column.
  const auto refusal = [](const char* text) {
    return test_support::error_of<ValueReadError>(
        [&] { read_scope_budgets(base::json::parse(text)); });
  };
  EXPECT_EQ(refusal(R"({"a":1})"), "invalid type: map, expected a sequence");
  EXPECT_EQ(refusal(R"([{"cohort_scope":"c","budget_bytes":1}])"),
            "missing field `pin_reserve_bytes`");
  // The parsed tree can hold this oversized integer; it is the u64 read that turns it down.
  EXPECT_EQ(refusal(R"([["c",18446744073709551616,0]])"),
            "invalid value: integer `18446744073709551616`, expected u64");
  EXPECT_EQ(refusal(R"([["c",-1,0]])"), "invalid value: integer `-1`, expected u64");
  // Too many elements get a different text from too few: the fourth element is reported as an
  // excess, without naming the struct.
  EXPECT_EQ(refusal(R"([["c",1,0,4]])"), "invalid length 4, expected fewer elements in array");
}

}  // namespace
}  // namespace fenra::codecs
