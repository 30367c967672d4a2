// The duplicate-write test, the envelope gate and the envelope content hash that every writer
// of the directory shares.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/rules/duplicate_write.hpp"
#include "fenra/federation/rules/envelope_gate.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::rules {
namespace {

using records::FederationError;

TEST(DuplicateWrite, OnlyConflictsAndUniqueViolationTextsOfTheBackendKind) {
  struct Case {
    FederationError error;
    bool duplicate;
  };
  const Case cases[] = {
      {FederationError::backend("UNIQUE constraint failed: federation_attestations.attestation_id"),
       true},
      {FederationError::backend("insert: ERROR:  duplicate key value violates unique constraint"),
       true},
      {FederationError::backend("put: SQLSTATE 23505: dup"), true},
      {FederationError::backend("row rejected (SQLSTATE 23505)"), true},
      {FederationError::conflict("anything at all"), true},
      {FederationError::conflict(""), true},
      // The markers match with their exact letter case.
      {FederationError::backend("unique constraint failed: t.id"), false},
      {FederationError::backend("Duplicate Key"), false},
      {FederationError::backend("SQLSTATE 23503: foreign key"), false},
      {FederationError::backend("disk I/O error"), false},
      // Other kinds never are, whatever their text.
      {FederationError::invalid_argument("UNIQUE constraint failed: t.id"), false},
      {FederationError::unsupported("get_attestation"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_duplicate_write(c.error), c.duplicate) << c.error.what();
}

// {"p":"<pad>"}: eight bytes around the pad.
base::json::Value padded_to(std::size_t canonical_size) {
  return base::json::parse(R"({"p":")" + std::string(canonical_size - 8, 'x') + R"("})");
}

TEST(EnvelopeGate, TheCapIsInclusiveAndTheRefusalNamesLengthAndCap) {
  EXPECT_NO_THROW(canonicalize_envelope(padded_to(1'048'576)));
  try {
    canonicalize_envelope(padded_to(1'048'577));
    FAIL() << "over the cap";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_envelope_too_large");
    const auto* fields = error.get<records::federation_error::EnvelopeTooLarge>();
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(*fields, (records::federation_error::EnvelopeTooLarge{1'048'577, 1'048'576}));
    EXPECT_STREQ(error.what(), "attestation envelope too large: 1048577 bytes > 1048576 cap");
  }
  // The cap counts canonical bytes, not the text as sent.
  EXPECT_NO_THROW(canonicalize_envelope(
      base::json::parse("{ \"p\" :    \"" + std::string(1'048'568, 'x') + "\"    }")));
}

TEST(EnvelopeGate, AnEnvelopeWithoutCanonicalFormIsRefusedByGateAndHashAlike) {
  const base::json::Value envelope = base::json::parse(R"({"n":1e400})");
  for (const auto& run : {+[](const base::json::Value& e) { canonicalize_envelope(e); },
                          +[](const base::json::Value& e) { (void)envelope_content_hash(e); }}) {
    try {
      run(envelope);
      ADD_FAILURE() << "refused";
    } catch (const FederationError& error) {
      EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
      EXPECT_TRUE(std::string_view(error.what())
                      .starts_with("invalid argument: envelope canonicalize: canonicalization "
                                   "byte-equivalence violated: jcs (rfc 8785): "))
          << error.what();
    }
  }
}

TEST(EnvelopeContentHash, IsSha256OfTheCanonicalBytesWithoutACap) {
  // sha256("{}")
  EXPECT_EQ(envelope_content_hash(base::json::parse("{}")),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // Member order and number spelling do not change the content.
  EXPECT_EQ(envelope_content_hash(base::json::parse(R"({"b":1.0,"a":[true]})")),
            envelope_content_hash(base::json::parse(R"({"a":[true],"b":1})")));
  EXPECT_EQ(envelope_content_hash(padded_to(1'048'577)).size(), 64u);
}

// The hash a row will be stored under is that of its storage-stable copy: number spelling and
// member order of the envelope no longer move it, the row itself is left as it was, and an
// envelope without a stable form has no such hash.
TEST(StableAttestationRowHash, IsTheRowHashOfTheStableCopy) {
  records::Attestation row;
  row.attestation_id = "a-1";
  row.attesting_key_id = "k";
  row.attested_key_id = "k";
  row.attestation_envelope = base::json::parse(R"({"b":[1.0,2.50],"a":"x"})");
  records::Attestation normalized = row;
  normalized.attestation_envelope = base::json::parse(R"({"a":"x","b":[1,2.5]})");

  const std::string hash = stable_attestation_row_hash(row);
  EXPECT_EQ(hash, codecs::attestation_row_hash(normalized));
  EXPECT_NE(hash, codecs::attestation_row_hash(row));
  EXPECT_EQ(base::json::write_compact(row.attestation_envelope), R"({"b":[1.0,2.50],"a":"x"})");

  row.attestation_envelope = base::json::parse(R"({"n":1e400})");
  try {
    (void)stable_attestation_row_hash(row);
    ADD_FAILURE() << "refused";
  } catch (const FederationError& error) {
    EXPECT_TRUE(std::string_view(error.what()).starts_with("invalid argument: envelope canonicalize: "))
        << error.what();
  }
}

}  // namespace
}  // namespace fenra::federation::rules
