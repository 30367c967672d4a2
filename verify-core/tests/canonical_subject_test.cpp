/*
 * Pins how a platform:entity_kind:id triple becomes a canonical:sha256:<hex> subject and how such
 * a subject is read back to its digest. Encoding is compared with digests computed elsewhere, then
 * parsed again to close the loop. The refusal table for triples fixes both the rule messages and
 * the order of the rules, because input that breaks several must report the first one. Encoding
 * errors go through one helper that returns the bare rule text; parsing errors are compared by
 * kind and full message.
 */
#include "fenra/verify/canonical_subject.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"

namespace fenra::verify {
namespace {

constexpr std::string_view kWhitespace =
    "id must not have leading/trailing whitespace \u2014 reject, never trim (VR 2.3.2.1)";
constexpr std::string_view kControl = "id must not contain C0/C1 control characters (VR 2.3.2.1)";
constexpr std::string_view kBom = "id must not contain U+FEFF (VR 2.3.2.1)";
constexpr std::string_view kSplit = "expected {platform}:{entity_kind}:{id} (at least two ':')";

// The rule message of the refusal, or "" when the triple encodes.
std::string refusal_of_triple(std::string_view triple) {
  try {
    encode_subject_triple(triple);
    return "";
  } catch (const CanonicalSubjectError& e) {
    // A refusal that comes through here must be of this one kind, and its full text must be the
    // detail behind a fixed prefix. That lets the table list bare rule texts.
    EXPECT_EQ(e.kind(), CanonicalSubjectError::Kind::MalformedTriple);
    EXPECT_EQ(std::string(e.what()), "malformed subject triple: " + e.detail());
    return e.detail();
  }
}

// Digests from Python's hashlib over the UTF-8 bytes of each triple.
TEST(CanonicalSubject, DigestIsSha256OfTheTripleBytes) {
  struct Case {
    std::string triple;
    std::string hex;
  };
  const std::vector<Case> cases = {
      {"github:user:12345", "effb54f2b4043426612c0862d915510455c285a499c640b836e0168c7fe219b7"},
      {"mastodon:account:@alice@example.social",
       "83807c91f7e2b2cbf4afed2f1e57594ba0c66c5feec414a8cafe4b22415fdaa6"},
      {"x:y:a:b:c", "f15c8454ffa496a0fded4938637771a38f7d0e6c78002c153572476186a75680"},
      {"0.a_b-c:k:caf\u00e9 \u2603",
       "e80a317e0f8c7ab2eaa9cda14b4a406caa05ed55ce34eaf72190dbb791710891"},
      // Precomposed and decomposed e-acute: nothing is normalized.
      {"p:k:\u00e9", "7958fd307136b6fc039605a0ad837a7039323ebacfc9b3bd75078c3749e41774"},
      {"p:k:e\u0301", "550924118606acf0d6a1e2e632198f3cfef94f6987b7e6da0dfb081cfabab200"},
  };
  for (const Case& c : cases) {
    const std::string subject = encode_subject_triple(c.triple);
    EXPECT_EQ(subject, "canonical:sha256:" + c.hex) << c.triple;
    // Seventeen characters of canonical:sha256: plus 64 hex digits.
    EXPECT_EQ(subject.size(), 81u);
    EXPECT_EQ(base::hex_encode(parse_canonical_subject(subject)), c.hex);
  }
  // The split keeps every colon after the second inside the id.
  EXPECT_EQ(encode_subject_triple("x:y:a:b:c"), encode_subject("x", "y", "a:b:c"));
  EXPECT_EQ(encode_subject("github", "user", "12345"), encode_subject_triple("github:user:12345"));
}

TEST(CanonicalSubject, RulesInOrderWithTheirMessages) {
  // The triple is a std::string because one row holds an embedded NUL: a plain C string would end
  // after p:k:a, so that row passes its length of 7. Where a \x escape comes before the letter b,
  // the literal is split, since b would be read as another hex digit.
  struct Case {
    std::string triple;
    std::string message;  // "" passes
  };
  // Several rows break more than one rule, and the expected text shows which check wins. "A:one
  // colon" has a bad platform too but fails the split. A tab before x is both white space and a
  // control character, and the white space rule answers; the same tab between a and b is reported
  // as a control. U+FEFF does not count as white space, so at the start of an id it still gets the
  // BOM message.
  const std::vector<Case> cases = {
      // The split comes first, before any component is looked at.
      {"", std::string(kSplit)},
      {"NoColons", std::string(kSplit)},
      {"A:one colon", std::string(kSplit)},
      {"p:k:", "id must be non-empty (VR 2.3.2.1)"},
      {":k:id", "platform must be non-empty"},
      {"p::id", "entity_kind must be non-empty"},
      {"::", "platform must be non-empty"},
      // Components.
      {"Github:user:1", "platform must start with [a-z0-9] (VR 2.3.2.1)"},
      {"g!t:user:1", "platform must match [a-z0-9][a-z0-9._-]* (VR 2.3.2.1)"},
      {"_p:user:1", "platform must start with [a-z0-9] (VR 2.3.2.1)"},
      {".p:user:1", "platform must start with [a-z0-9] (VR 2.3.2.1)"},
      {"-p:user:1", "platform must start with [a-z0-9] (VR 2.3.2.1)"},
      {"7._-ab:user:1", ""},
      {"p:\u00e9tat:1", "entity_kind must start with [a-z0-9] (VR 2.3.2.1)"},
      {"p:et\u00e9:1", "entity_kind must match [a-z0-9][a-z0-9._-]* (VR 2.3.2.1)"},
      {"p:k k:1", "entity_kind must match [a-z0-9][a-z0-9._-]* (VR 2.3.2.1)"},
      // The first failing component decides.
      {"Bad:Bad: bad", "platform must start with [a-z0-9] (VR 2.3.2.1)"},
      {"p:Bad: bad", "entity_kind must start with [a-z0-9] (VR 2.3.2.1)"},
      // Id: white space at the ends, before the control scan.
      {"p:k: x", std::string(kWhitespace)},
      {"p:k:x ", std::string(kWhitespace)},
      {"p:k:x\u00a0", std::string(kWhitespace)},
      {"p:k:\u3000x", std::string(kWhitespace)},
      {"p:k:\tx", std::string(kWhitespace)},
      {"p:k:x\u0085", std::string(kWhitespace)},
      {"p:k:x\u2028", std::string(kWhitespace)},
      {"p:k:a b", ""},
      {"p:k:a\u2003b", ""},
      // Id: one scan, the first offending character decides.
      {"p:k:a\tb", std::string(kControl)},
      {"p:k:a\u0085b", std::string(kControl)},
      {"p:k:a\x7f" "b", std::string(kControl)},
      {"p:k:a\u009fb", std::string(kControl)},
      {std::string("p:k:a\0b", 7), std::string(kControl)},
      {"p:k:a\ufeffb\x01", std::string(kBom)},
      {"p:k:a\x01" "b\ufeff", std::string(kControl)},
      {"p:k:\ufeffx", std::string(kBom)},
      {"p:k:\u00a1\u00a0!", ""},
      // U+00A0 and U+00A1 are not controls; U+00A0 only counts at the ends.
      {"p:k:\u00a1\u00a0\u00a1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of_triple(c.triple), c.message) << c.triple;
}

TEST(CanonicalSubject, ComponentCheckNamesTheComponent) {
  try {
    // The first argument names the component in the message, the second is the text under test.
    check_subject_component("entity_kind", "");
    FAIL() << "empty component passed";
  } catch (const CanonicalSubjectError& e) {
    EXPECT_STREQ(e.what(), "malformed subject triple: entity_kind must be non-empty");
  }
  // One character is enough, as the part of the pattern after the first character may be empty.
  EXPECT_NO_THROW(check_subject_component("platform", "a"));
}

TEST(CanonicalSubject, ParseClassifiesSubjectTexts) {
  using K = CanonicalSubjectError::Kind;
  struct Case {
    std::string subject;
    K kind;
    std::string text;
  };
  // A well-formed digest, so the rows with a foreign algorithm have nothing else wrong with them.
  const std::string hex(64, 'a');
  // 64 hex digits without a tag are BareHex even in upper case, while 63 of them are merely
  // Untagged. canonical:sha256 has the tag but lacks the second colon, so it counts as a malformed
  // triple. The algorithm name is case-sensitive, and the message quotes it with its own quote and
  // newline escaped. 63 a's and one A have the right length, so only the upper-case digit is left
  // to refuse.
  const std::vector<Case> cases = {
      {std::string(64, 'A'), K::BareHex,
       "bare hex subject is not admissible (VR 2.3.2.1): it is indistinguishable from a key_id "
       "\u2014 use canonical:sha256:<hex>"},
      {std::string(63, 'a'), K::Untagged, "subject is not tagged canonical:sha256:<hex>"},
      {"canonica", K::Untagged, "subject is not tagged canonical:sha256:<hex>"},
      {"canonical:sha256", K::MalformedTriple,
       "malformed subject triple: expected canonical:{alg}:{hex}"},
      {"canonical:sha\"1\n:" + hex, K::UnsupportedAlgorithm,
       "canonical subject algorithm \"sha\\\"1\\n\" is not supported (only sha256)"},
      {"canonical:SHA256:" + hex, K::UnsupportedAlgorithm,
       "canonical subject algorithm \"SHA256\" is not supported (only sha256)"},
      {"canonical:sha256:" + hex + "0", K::DigestLength,
       "canonical subject digest must be 64 hex chars, got 65"},
      {"canonical:sha256:", K::DigestLength, "canonical subject digest must be 64 hex chars, got 0"},
      {"canonical:sha256:" + std::string(63, 'a') + "A", K::DigestNotLowerHex,
       "canonical subject digest must be lowercase hex"},
  };
  for (const Case& c : cases) {
    try {
      parse_canonical_subject(c.subject);
      // Does not return from the test, unlike FAIL, so the remaining rows still run.
      ADD_FAILURE() << c.subject << " parsed";
    } catch (const CanonicalSubjectError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.subject;
      EXPECT_EQ(std::string(e.what()), c.text) << c.subject;
    }
  }
}

}  // namespace
}  // namespace fenra::verify
