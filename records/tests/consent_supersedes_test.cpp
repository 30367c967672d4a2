// The consent supersession pointer: which rows carry one, which pointers are unusable, and when
// a pointer dangles against the grants a fold knows.

#include "fenra/records/consent_supersedes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"

namespace fenra::records {
namespace {

using Kind = ConsentSupersedes::Kind;

// Builds a row with just the fields these tests set: id, type and parsed envelope. The id counts
// as much as the envelope, because a pointer equal to its own row's id reads as malformed.
Attestation row(std::string id, std::string_view envelope) {
  Attestation a;
  a.attestation_id = std::move(id);
  a.attestation_type = "scores";
  a.attestation_envelope = base::json::parse(envelope);
  return a;
}

// Both functions run on the same row in each case. A pointer that names a grant dangles when its
// id is absent from the known set, a malformed one dangles whatever the set holds, and a row from
// which no pointer is read does not dangle. The dimension is judged first: "g2" is unknown, yet it
// gives no dangle under a granted state or another family.
TEST(ConsentSupersedesPointer, ReadingAndDangling) {
  // The transparent comparator is part of the set's type, so a plain std::set<std::string> would
  // be a different type here.
  const std::set<std::string, std::less<>> known = {"g1"};
  struct Case {
    const char* name;
    std::string_view envelope;
    // Cases that write {} expect a default-constructed value, the result when there is no pointer
    // to read. A malformed pointer keeps its text empty, so the bad value is not handed on.
    ConsentSupersedes want;
    bool dangles;  // against {"g1"}
  };
  const std::vector<Case> cases = {
      {"a revocation naming a known grant",
       R"({"dimension":"consent:state:revoked","consent_supersedes":"g1"})",
       {Kind::names, "g1"},
       false},
      {"an expiry naming an unknown grant",
       R"({"dimension":"consent:state:expired","consent_supersedes":"g2"})",
       {Kind::names, "g2"},
       true},
      {"any other consent state reads the pointer",
       R"({"dimension":"consent:state:paused:v1","consent_supersedes":"g1"})",
       {Kind::names, "g1"},
       false},
      {"a grant's pointer is not read",
       R"({"dimension":"consent:state:granted:v1","consent_supersedes":"g2"})",
       {},
       false},
      {"no pointer", R"({"dimension":"consent:state:revoked"})", {}, false},
      {"a null pointer",
       R"({"dimension":"consent:state:revoked","consent_supersedes":null})",
       {},
       false},
      {"an empty pointer",
       R"({"dimension":"consent:state:revoked","consent_supersedes":""})",
       {Kind::malformed, ""},
       true},
      {"the row's own id",
       R"({"dimension":"consent:state:revoked","consent_supersedes":"self"})",
       {Kind::malformed, ""},
       true},
      {"a number",
       R"({"dimension":"consent:state:revoked","consent_supersedes":7})",
       {Kind::malformed, ""},
       true},
      {"a boolean",
       R"({"dimension":"consent:state:revoked","consent_supersedes":true})",
       {Kind::malformed, ""},
       true},
      {"an array",
       R"({"dimension":"consent:state:revoked","consent_supersedes":["g1"]})",
       {Kind::malformed, ""},
       true},
      {"an object",
       R"({"dimension":"consent:state:revoked","consent_supersedes":{"id":"g1"}})",
       {Kind::malformed, ""},
       true},
      {"an envelope that is not an object", R"(["consent:state:revoked"])", {}, false},
      {"a dimension that is not text", R"({"dimension":1,"consent_supersedes":"g2"})", {}, false},
      {"a dimension shorter than the family",
       R"({"dimension":"consent:state","consent_supersedes":"g2"})",
       {},
       false},
      {"another family",
       R"({"dimension":"consent:scope:revoked","consent_supersedes":"g2"})",
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed id "self" is what makes the case whose pointer is "self" malformed rather than a
    // name for an unknown grant.
    const Attestation a = row("self", c.envelope);
    EXPECT_EQ(consent_supersedes_target(a), c.want);
    EXPECT_EQ(consent_pointer_dangles(a, known), c.dangles);
  }
}

// With an empty known set the same "g1" that resolves in the table above now dangles, while a
// revocation without a pointer still does not: an absent pointer is no reference to a missing
// grant.
TEST(ConsentSupersedesPointer, EveryNamedPointerDanglesAgainstNoKnownGrant) {
  const Attestation a =
      row("r", R"({"dimension":"consent:state:revoked","consent_supersedes":"g1"})");
  EXPECT_TRUE(consent_pointer_dangles(a, {}));
  EXPECT_FALSE(consent_pointer_dangles(row("r", R"({"dimension":"consent:state:revoked"})"), {}));
}

}  // namespace
}  // namespace fenra::records
