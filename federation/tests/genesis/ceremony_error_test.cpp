/*
 * Checks that a ceremony error keeps its kind, code, message and typed details consistent. One
 * table builds an error through each factory and compares the kind and code it reports, the code
 * looked up from the kind alone, and the full message. A second test covers how lists and maps are
 * printed, including empty ones and texts that need escaping, and how the details are read back by
 * type. The tests share no state and can run in any order.
 */
#include "fenra/federation/genesis/ceremony_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fenra::federation::genesis {
namespace {

using Kind = CeremonyError::Kind;

TEST(CeremonyError, EachVariantHasItsCodeAndText) {
  struct Case {
    CeremonyError error;
    Kind kind;
    const char* code;
    const char* text;
  };
  // The largest 64-bit version must print in full, without wrapping or a sign. The incomplete case
  // passes the charter row before authz but expects authz first, because the owed items are
  // printed in key order and not in the order given.
  const std::vector<Case> cases = {
      {CeremonyError::inputs_invalid("ceremony state: EOF"), Kind::InputsInvalid,
       "ceremony_inputs_invalid", "ceremony_inputs_invalid: ceremony state: EOF"},
      {CeremonyError::state_version(2), Kind::StateVersion, "ceremony_state_version",
       "ceremony_state_version: state version 2, this build reads 1"},
      {CeremonyError::state_version(18446744073709551615u), Kind::StateVersion,
       "ceremony_state_version",
       "ceremony_state_version: state version 18446744073709551615, this build reads 1"},
      {CeremonyError::item_unknown("row:x"), Kind::ItemUnknown, "ceremony_item_unknown",
       "ceremony_item_unknown: no item row:x"},
      {CeremonyError::item_not_ready("authz", {"row:genesis-charter"}), Kind::ItemNotReady,
       "ceremony_item_not_ready",
       R"(ceremony_item_not_ready: authz waits on ["row:genesis-charter"])"},
      {CeremonyError::signer_not_a_holder("Z9"), Kind::SignerNotAHolder,
       "ceremony_signer_not_a_holder",
       "ceremony_signer_not_a_holder: Z9 is not a holder of this ceremony"},
      {CeremonyError::signature_invalid("A1", "record:n1", "ed25519 half does not verify"),
       Kind::SignatureInvalid, "ceremony_signature_invalid",
       "ceremony_signature_invalid: A1 over record:n1: ed25519 half does not verify"},
      {CeremonyError::partial_conflicts("B1", "family:duduzavo-dizivo"), Kind::PartialConflicts,
       "ceremony_partial_conflicts",
       "ceremony_partial_conflicts: B1 already signed family:duduzavo-dizivo with a different "
       "signature"},
      {CeremonyError::incomplete({{"row:genesis-charter", {"B1", "C1"}}, {"authz", {"A1"}}}),
       Kind::Incomplete, "ceremony_incomplete",
       R"(ceremony_incomplete: still owed {"authz": ["A1"], "row:genesis-charter": ["B1", "C1"]})"},
      {CeremonyError::outputs_refused("bundle: missing field `version`"), Kind::OutputsRefused,
       "ceremony_outputs_refused", "ceremony_outputs_refused: bundle: missing field `version`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.code(), c.code);
    // The code can be had from the error or from its kind alone, and both routes must give the
    // same word.
    EXPECT_EQ(ceremony_error_code(c.kind), c.code);
    EXPECT_STREQ(c.error.what(), c.text);
    // The code is the first word of the text.
    EXPECT_EQ(std::string(c.error.what()).substr(0, c.error.code().size() + 2),
              std::string(c.code) + ": ");
  }
}

// An item that owes nobody still prints as an entry with an empty list, which differs from no
// items at all: {"authz": []} against {}.
TEST(CeremonyError, ListsAndMapsQuoteTheirTextsAndKeepEmptiness) {
  EXPECT_STREQ(CeremonyError::incomplete({}).what(), "ceremony_incomplete: still owed {}");
  EXPECT_STREQ(CeremonyError::incomplete({{"authz", {}}}).what(),
               R"(ceremony_incomplete: still owed {"authz": []})");
  EXPECT_STREQ(CeremonyError::item_not_ready("authz", {}).what(),
               "ceremony_item_not_ready: authz waits on []");
  // A text inside a list is escaped; a bare text in the message is not.
  EXPECT_STREQ(CeremonyError::item_not_ready("a\"b", {"q\"\n"}).what(),
               R"(ceremony_item_not_ready: a"b waits on ["q\"\n"])");
  // Reading the details by type gives a pointer, which is null when the error holds another
  // variant, so a caller must test it before use.
  const CeremonyError error = CeremonyError::incomplete({{"authz", {"A1"}}});
  ASSERT_NE(error.get<ceremony_error::Incomplete>(), nullptr);
  EXPECT_EQ(error.get<ceremony_error::Incomplete>()->owed.at("authz"),
            std::vector<std::string>{"A1"});
  EXPECT_EQ(error.get<ceremony_error::ItemUnknown>(), nullptr);
}

}  // namespace
}  // namespace fenra::federation::genesis
