// Which key plane a document's pointers assign to one content: the plane all of them agree on,
// none, or the first refusal in the walk (members by name, then the elements of array members).

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/blob/key_plane.hpp"

namespace fenra::federation::blob {
namespace {

// A letter is used because it has an upper-case form, which the case-folding rows below depend on;
// a digit would look the same in both.
const std::string kHex(64, 'a');
const std::string kOther(64, 'b');

// Splices rest in as raw JSON members, so a case can give any member a wrong type or leave it out.
// The comma is added only when something follows, which keeps the text valid JSON for an empty
// rest.
std::string ptr(const std::string& hex, const std::string& rest) {
  return R"({"content_sha256":")" + hex + "\"" + (rest.empty() ? "" : "," + rest) + "}";
}

// "none", "plane tier/community/epoch" or "refused member: message".
std::string answer(const std::string& document, const std::string& wanted = kHex) {
  const auto result = key_plane_of_blob(base::json::parse(document), wanted);
  // The result is a variant, and the empty alternative is a normal answer, distinct from a
  // refusal. Flattening all outcomes to one string lets a single table compare them.
  if (std::holds_alternative<std::monostate>(result)) return "none";
  if (const auto* refusal = std::get_if<KeyPlaneRefusal>(&result)) {
    return "refused " + refusal->member + ": " + refusal->message;
  }
  const auto& plane = std::get<KeyPlane>(result);
  // Compared with the lower-case constant and not with wanted: when the caller asks in upper case,
  // the plane must still carry the lower-case digest.
  EXPECT_EQ(plane.content_sha256, kHex);
  // An absent epoch prints as "-", so it cannot be mistaken for epoch 0.
  return "plane " + std::string(crypto_tier_label(plane.tier)) + "/" + plane.community_key_id +
         "/" + (plane.epoch ? std::to_string(*plane.epoch) : "-");
}

TEST(KeyPlaneOfBlob, AnswersEachDocumentAsItsPointersSay) {
  const std::string dek = R"("community_key_id":"c","tier":"community_dek","epoch":3)";
  // The refusal quotes the offending word first and then this fixed list. Matching is
  // case-sensitive, so "Plaintext" is refused although "plaintext" is listed.
  const std::string tier_word =
      " is not a tier persist knows (plaintext | invisible_encrypted | community_dek)";
  struct Case {
    const char* name;
    // Raw text and not a built value, because the rows depend on spelling: 3.0 is refused as an
    // epoch although it equals 3, and 18446744073709551615 (2^64 - 1) is accepted while the next
    // integer is refused.
    std::string document;
    // The digest asked for. Most of the malformed-pointer rows hold it too, but shape is checked
    // before content: a bad pointer at kOther refuses a query for kHex.
    std::string wanted;
    std::string expected;
  };
  std::string upper = kHex;
  for (char& c : upper) c = 'A';
  // What makes an object a pointer is a 64-digit hex content_sha256 together with a
  // community_key_id member. Without either, the rest is not examined, so a bogus tier or a
  // numeric community passes as "none"; with both, null or a number as community is refused.
  // Absent or null tier means plaintext. Name order shows in the disagreement text: "a" with epoch
  // 5 is listed before "b" with epoch 4 although "b" is written first. Only direct members and
  // elements of array members are searched.
  const Case cases[] = {
      {"one pointer", R"({"a":)" + ptr(kHex, dek) + "}", kHex, "plane community_dek/c/3"},
      {"hash in upper case", R"({"a":)" + ptr(upper, dek) + "}", kHex, "plane community_dek/c/3"},
      {"asked in upper case", R"({"a":)" + ptr(kHex, dek) + "}", upper, "plane community_dek/c/3"},
      {"tier and epoch absent or null", R"({"a":)" + ptr(kHex, R"("community_key_id":"c","tier":null,"epoch":null)") + "}",
       kHex, "plane plaintext/c/-"},
      {"epoch at the top of its range",
       R"({"a":)" + ptr(kHex, R"("community_key_id":"c","epoch":18446744073709551615)") + "}",
       kHex, "plane plaintext/c/18446744073709551615"},
      {"identical pointers agree",
       R"({"a":)" + ptr(kHex, dek) + R"(,"b":[)" + ptr(kHex, dek) + "]}", kHex,
       "plane community_dek/c/3"},
      {"an epoch against none",
       R"({"a":)" + ptr(kHex, dek) + R"(,"b":[)" +
           ptr(kHex, R"("community_key_id":"c","tier":"community_dek","epoch":null)") + "]}",
       kHex,
       "refused content_sha256: two pointers at " + kHex +
           R"( disagree on the key plane (CommunityDek/"c"/Some(3) vs CommunityDek/"c"/None); a blob is under one key)"},
      // The walk takes members by name, not as written: "a" is found first.
      {"members walked in name order",
       R"({"b":)" + ptr(kHex, R"("community_key_id":"c","epoch":4)") + R"(,"a":)" +
           ptr(kHex, R"("community_key_id":"c","epoch":5)") + "}",
       kHex,
       "refused content_sha256: two pointers at " + kHex +
           R"( disagree on the key plane (Plaintext/"c"/Some(5) vs Plaintext/"c"/Some(4)); a blob is under one key)"},
      {"first refusal by name order",
       R"({"b":)" + ptr(kOther, R"("community_key_id":1)") + R"(,"a":)" +
           ptr(kOther, R"("community_key_id":"c","epoch":-1)") + "}",
       kHex, "refused epoch: a pointer's epoch is a non-negative integer"},
      {"tier with a capital", R"({"a":)" + ptr(kHex, R"("community_key_id":"c","tier":"Plaintext")") + "}",
       kHex, "refused tier: \"Plaintext\"" + tier_word},
      {"tier of another type", R"({"a":)" + ptr(kHex, R"("community_key_id":"c","tier":2)") + "}",
       kHex, "refused tier: a pointer's tier is a string"},
      {"fractional epoch", R"({"a":)" + ptr(kHex, R"("community_key_id":"c","epoch":3.0)") + "}",
       kHex, "refused epoch: a pointer's epoch is a non-negative integer"},
      {"negative epoch", R"({"a":)" + ptr(kHex, R"("community_key_id":"c","epoch":-1)") + "}",
       kHex, "refused epoch: a pointer's epoch is a non-negative integer"},
      {"epoch past 64 bits",
       R"({"a":)" + ptr(kHex, R"("community_key_id":"c","epoch":18446744073709551616)") + "}",
       kHex, "refused epoch: a pointer's epoch is a non-negative integer"},
      {"community null", R"({"a":)" + ptr(kHex, R"("community_key_id":null)") + "}", kHex,
       "refused community_key_id: a pointer's community is a string"},
      // A malformed pointer at other content refuses even after a good one at the wanted one.
      {"malformed pointer elsewhere",
       R"({"a":)" + ptr(kHex, dek) + R"(,"b":[)" + ptr(kOther, R"("community_key_id":"c","tier":"x")") + "]}",
       kHex, "refused tier: \"x\"" + tier_word},
      {"no community: no pointer", R"({"a":)" + ptr(kHex, R"("tier":"bogus")") + "}", kHex, "none"},
      {"short hash: no pointer",
       R"({"a":{"content_sha256":")" + kHex.substr(1) + R"(","community_key_id":1}})", kHex, "none"},
      {"non-hex hash: no pointer",
       R"({"a":{"content_sha256":")" + std::string(64, 'g') + R"(","community_key_id":1}})", kHex,
       "none"},
      {"nested deeper is not searched", R"({"a":{"inner":)" + ptr(kHex, dek) + "}}", kHex, "none"},
      {"pointer in an array member", R"({"a":[1,)" + ptr(kHex, dek) + "]}", kHex,
       "plane community_dek/c/3"},
      {"pointer at other content only", R"({"a":)" + ptr(kOther, dek) + "}", kHex, "none"},
      {"document is an array", "[" + ptr(kHex, dek) + "]", kHex, "none"},
  };
  for (const Case& c : cases) {
    // The row's name is attached to the failure because the loop goes on after a mismatch.
    EXPECT_EQ(answer(c.document, c.wanted), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace fenra::federation::blob
