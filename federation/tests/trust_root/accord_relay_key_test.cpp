// The accord relay key of an attestation: its accord root and issuer, or the reason it has
// none, over rows whose typed columns are mirrored into their signed envelopes.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "federation/tests/trust_root/trust_root_test_support.hpp"
#include "fenra/federation/rules/attestation_binding.hpp"
#include "fenra/federation/trust_root/accord_relay_key.hpp"

namespace fenra::federation::trust_root {
namespace {

using Answer = std::variant<AccordRelayKey, AccordRelayRefusal>;
using testing::Signer;

// Builds the row from its columns first and stamps the mirror last, so the stamp covers the
// finished columns. A column changed after this call no longer agrees with its mirror, which is
// how the forged row below is made. The id is "a-1" for each row built here, so rows meant to be
// told apart must differ in something else.
records::Attestation mirrored(const Signer& by, std::string type, std::string about,
                              std::string envelope) {
  records::Attestation r = testing::row(by, "a-1", std::move(type), std::move(about),
                                        std::move(envelope));
  rules::stamp_row_mirror(r);
  return r;
}

TEST(AccordRelayKey, TheRootAndIssuerOrTheReasonThereIsNone) {
  const Signer issuer("issuer-key", 41);
  // Fixes the issuer half to "issuer-key", so each successful case also checks that the issuer is
  // taken from the attesting key and not from the attested key or the envelope.
  const auto key = [](std::string root) {
    return Answer(AccordRelayKey{std::move(root), "issuer-key"});
  };
  struct Case {
    std::string name, type, about, envelope;
    Answer expected;
  };
  // Either the type or the dimension can put a row on the accord, but the attested key stands in
  // for the root only on the lifecycle dimension. With attested key "K" and that dimension the
  // root is K; adding accord_root "R" makes two names that disagree, while a blank attested key
  // counts as no name and leaves R. The type "accord" without its colon does not meet the prefix.
  const std::vector<Case> cases = {
      {"an accord type naming its root", "accord:vote", "someone",
       R"({"dimension":"accord:vote:v1","accord_root":"R"})", key("R")},
      {"an ordinary type on an accord dimension", "scores", "someone",
       R"({"dimension":"accord:drill:v1","accord_root":"R"})", key("R")},
      {"the attested key of an ordinary accord row names nothing", "accord:vote", "K",
       R"({"dimension":"accord:vote:v1"})", Answer(AccordRelayRefusal::object_root_unnamed)},
      {"a root of blanks", "accord:vote", "K", R"({"accord_root":"   "})",
       Answer(AccordRelayRefusal::object_root_unnamed)},
      {"a lifecycle score by its attested key", "scores", "K",
       R"({"dimension":"accord:lifecycle:v1"})", key("K")},
      {"a lifecycle score naming the same root twice", "scores", "K",
       R"({"dimension":"accord:lifecycle:v1","accord_root":"K"})", key("K")},
      {"a lifecycle score naming two roots", "scores", "K",
       R"({"dimension":"accord:lifecycle:v1","accord_root":"R"})",
       Answer(AccordRelayRefusal::object_root_disagrees)},
      {"a lifecycle score with a blank attested key", "scores", " ",
       R"({"dimension":"accord:lifecycle:v1","accord_root":"R"})", key("R")},
      {"a lifecycle score naming nothing", "scores", "",
       R"({"dimension":"accord:lifecycle:v1"})", Answer(AccordRelayRefusal::object_root_unnamed)},
      {"neither type nor dimension on the accord", "scores", "K",
       R"({"dimension":"quality:v1","accord_root":"R"})",
       Answer(AccordRelayRefusal::object_not_accord)},
      {"a dimension that is no string", "scores", "K", R"({"dimension":7,"accord_root":"R"})",
       Answer(AccordRelayRefusal::object_not_accord)},
      {"a type shorter than the prefix", "accord", "K", R"({"accord_root":"R"})",
       Answer(AccordRelayRefusal::object_not_accord)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the variants checks the alternative and its content together, so a refusal for the
    // wrong reason fails just as a wrong root does.
    EXPECT_EQ(accord_relay_key(mirrored(issuer, c.type, c.about, c.envelope)), c.expected);
  }

  // A column that differs from the signed mirror: unbound, though the envelope names a root.
  records::Attestation forged = mirrored(issuer, "accord:vote", "K", R"({"accord_root":"R"})");
  forged.attesting_key_id = "forger";
  EXPECT_EQ(accord_relay_key(forged), Answer(AccordRelayRefusal::mirror_unbound));
  // This row skips the stamp, so a mirror that was never written is refused with the same reason
  // as one that disagrees.
  records::Attestation unmirrored = testing::row(issuer, "a-2", "accord:vote", "K", R"({"accord_root":"R"})");
  EXPECT_EQ(accord_relay_key(unmirrored), Answer(AccordRelayRefusal::mirror_unbound));

  // Two issuers about one root are two keys; one issuer's rows about it are one.
  const Signer other("other-key", 42);
  const Answer first = accord_relay_key(mirrored(issuer, "accord:vote", "K", R"({"accord_root":"R"})"));
  // Type and attested key both differ from the first row while root R and the issuer stay, so
  // equality shows that neither column enters the key.
  const Answer again = accord_relay_key(mirrored(issuer, "accord:veto", "J", R"({"accord_root":"R"})"));
  const Answer theirs = accord_relay_key(mirrored(other, "accord:vote", "K", R"({"accord_root":"R"})"));
  EXPECT_EQ(first, again);
  EXPECT_NE(first, theirs);
  // Inequality alone would also hold if the second issuer's row were refused, so the key itself is
  // pinned here.
  EXPECT_EQ(std::get<AccordRelayKey>(theirs), (AccordRelayKey{"R", "other-key"}));
}

}  // namespace
}  // namespace fenra::federation::trust_root
