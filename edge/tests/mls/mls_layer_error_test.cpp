// The display texts of the MLS layer's errors, kind by kind in declaration order.

#include "fenra/edge/mls/layer_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fenra::edge::mls {
namespace {

using Kind = MlsLayerError::Kind;

// Each row builds one error and compares its text and kind. All sixteen kinds appear, and the two
// where an empty payload or escaping matters appear twice, so a new kind needs a row here as well
// as its place in the order checks below.
TEST(MlsLayerError, DisplayTexts) {
  const struct {
    Kind kind;
    std::string text;
    std::string shown;
  } cases[] = {
      {Kind::KemKeyMaterialMissing, "KeyPackage of node-7",
       "KeyPackage of node-7 lacks ML-KEM-768 key material; required by ciphersuite 0x004D"},
      {Kind::CiphersuiteUnavailable, "",
       "MLS ciphersuite 0x004D (X-Wing) is not available in the MLS library build in use"},
      {Kind::GroupCreation, "no signer", "MLS group creation failed: no signer"},
      {Kind::AddCommit, "stale epoch", "MLS Add commit failed: stale epoch"},
      {Kind::RemoveCommit, "x", "MLS Remove commit failed: x"},
      {Kind::ProcessMessage, "bad mac", "MLS process_message failed: bad mac"},
      {Kind::WelcomeProcessing, "no key", "MLS Welcome processing failed: no key"},
      {Kind::WireDeserialize, "short", "MLS wire deserialize failed: short"},
      {Kind::KeyPackageBuild, "suite", "MLS KeyPackage build failed: suite"},
      {Kind::ExporterSecretDerivation, "len", "MLS exporter_secret derivation failed: len"},
      {Kind::UnexpectedContentType, "",
       "expected a Commit message, got a different MLS content type"},
      {Kind::MemberNotFound, "k1", "member not found in group: k1"},
      // An empty payload leaves the fixed part alone.
      {Kind::MemberNotFound, "", "member not found in group: "},
      {Kind::EmptyCommitBatch, "",
       "commit_batch called with empty ops \xe2\x80\x94 no roster mutation requested"},
      {Kind::InviterSignatureRejected, "",
       "realtime Welcome inviter ML-DSA-65 signature rejected (VR 5.4.4)"},
      {Kind::InviterNotInDirectory, "pk-1",
       "realtime Welcome inviter pk_id \"pk-1\" not in federation directory"},
      // The pk_id in debug form: quotes, backslashes and controls escaped.
      {Kind::InviterNotInDirectory, "a\"b\\c\nd\x01",
       "realtime Welcome inviter pk_id \"a\\\"b\\\\c\\nd\\u{1}\" not in federation directory"},
      {Kind::WelcomeWrap, "aead", "realtime Welcome wrap/unwrap failed: aead"},
  };
  for (const auto& c : cases) {
    // Every row passes a text, even for kinds that show none. Those rows give an empty one, so the
    // case of a payload being dropped is covered separately at the end.
    const MlsLayerError error(c.kind, c.text);
    // The kind is streamed as its number because a failing row is otherwise hard to find: 11, for
    // instance, points at the two MemberNotFound rows.
    EXPECT_EQ(std::string(error.what()), c.shown) << static_cast<int>(c.kind);
    EXPECT_EQ(error.kind(), c.kind);
  }
  // The sixteen kinds keep their declared order.
  EXPECT_EQ(static_cast<int>(Kind::KemKeyMaterialMissing), 0);
  // The first and the last two values are pinned, so a kind inserted or removed anywhere before
  // them shifts 14 and 15 and fails here. Two kinds swapped in the middle would go unnoticed.
  EXPECT_EQ(static_cast<int>(Kind::InviterNotInDirectory), 14);
  EXPECT_EQ(static_cast<int>(Kind::WelcomeWrap), 15);
  // A kind without a payload keeps none, whatever it was given.
  const MlsLayerError bare(Kind::EmptyCommitBatch, "ignored");
  // The payload is dropped at construction: text() is empty although "ignored" was passed in.
  EXPECT_TRUE(bare.text().empty());
  EXPECT_FALSE(MlsLayerError::carries_text(Kind::CiphersuiteUnavailable));
  EXPECT_TRUE(MlsLayerError::carries_text(Kind::KemKeyMaterialMissing));
}

}  // namespace
}  // namespace fenra::edge::mls
