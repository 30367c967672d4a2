// The rendition index on every backend: the renditions an attestation's media object describes
// are projected by the attestation writes, listed per original in digest order, replaced per
// rendition digest, and dropped with the attestation that announced them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/rendition.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using records::FederationError;
using records::Rendition;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kOriginal(64, 'c');
const std::string kOtherOriginal(64, 'd');
const std::string kLate = std::string(63, 'b') + "1";  // orders after kEarly
const std::string kEarly = std::string(63, 'a') + "2";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A local attestation whose media object describes `digest` made from `original`; `extra`
// holds further media members as JSON text (each with a leading comma).
records::LocalAttestationInput rendition_row(std::string id, std::string dimension,
                                             const std::string& digest, const std::string& original,
                                             const std::string& extra = "") {
  records::LocalAttestationInput in;
  in.attestation_id = std::move(id);
  in.attesting_key_id = "k-a";
  in.attestation_type = "self_report";
  in.attestation_envelope.dimension = std::move(dimension);
  in.attestation_envelope.media = base::json::parse(R"({"digest":")" + digest +
                                                    R"(","size":2048,"format":"image/png",)"
                                                    R"("derived_from":")" +
                                                    original + "\"" + extra + "}");
  in.attestation_envelope.extra["evidence_refs"] = base::json::parse(R"([")" + digest + R"("])");
  return in;
}

Rendition expected(const std::string& digest, const std::string& original, std::string role,
                   std::string source, std::optional<std::uint32_t> width = std::nullopt,
                   std::optional<std::uint32_t> height = std::nullopt) {
  return Rendition{digest, original,        "image/png",       2048,  width,
                   height, std::move(role), std::move(source), "self"};
}

template <typename Store>
class Renditions : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), admissible("k-a"));
  }
};
TYPED_TEST_SUITE(Renditions, AllBackends);

TYPED_TEST(Renditions, AttestationWritesProjectTheIndexPerOriginal) {
  const auto& dir = this->dir();
  dir.attestation_insert_local(rendition_row("r-late", "thumb", kLate, kOriginal,
                                             R"(,"name":"thumbnail","width":64,"height":48)"));
  dir.attestation_insert_local(
      rendition_row("r-early", "clip", kEarly, kOriginal, R"(,"name":"clip.png")"));
  // The widest rendition the media object admits keeps its width on every store.
  dir.attestation_insert_local(rendition_row("r-elsewhere", "other", std::string(64, 'e'),
                                             kOtherOriginal, R"(,"width":4294967295)"));
  // A media object without derived_from describes no rendition.
  records::LocalAttestationInput plain =
      rendition_row("plain", "plain", std::string(64, 'f'), kOriginal);
  plain.attestation_envelope.media->as_object().erase("derived_from");
  dir.attestation_insert_local(plain);

  const std::vector<Rendition> both = {expected(kEarly, kOriginal, "other", "r-early"),
                                       expected(kLate, kOriginal, "thumbnail", "r-late", 64, 48)};
  EXPECT_EQ(dir.list_derived_hex(kOriginal), both);
  EXPECT_EQ(dir.list_derived_hex(upper(kOriginal)), both);  // either letter case reads
  EXPECT_THAT(dir.list_derived_hex(std::string(64, '0')), IsEmpty());

  // The same rendition announced again: one row, carrying the later attestation.
  dir.attestation_insert_local(rendition_row("r-again", "thumb-again", kLate, kOriginal));
  EXPECT_THAT(dir.list_derived_hex(kOriginal),
              ElementsAre(both[0], expected(kLate, kOriginal, "other", "r-again")));

  // A local upsert of a dimension replaces the attester's rows of it and their renditions.
  dir.attestation_upsert_local(
      rendition_row("r-clip2", "clip", std::string(64, '9'), kOtherOriginal));
  EXPECT_THAT(dir.list_derived_hex(kOriginal),
              ElementsAre(expected(kLate, kOriginal, "other", "r-again")));
  EXPECT_THAT(dir.list_derived_hex(kOtherOriginal),
              ElementsAre(expected(std::string(64, '9'), kOtherOriginal, "other", "r-clip2"),
                          expected(std::string(64, 'e'), kOtherOriginal, "other", "r-elsewhere",
                                   4294967295u)));

  // Purging an attestation's projections drops its renditions.
  dir.purge_attestation_projections("r-again");
  EXPECT_THAT(dir.list_derived_hex(kOriginal), IsEmpty());
}

TYPED_TEST(Renditions, AMalformedDigestIsRefusedBeforeAnyRead) {
  const struct {
    std::string digest;
    std::string text;
  } cases[] = {
      {std::string(62, 'a'),
       "invalid argument: sha256 hex `" + std::string(62, 'a') + "`: 31 bytes, expected 32"},
      {std::string(66, 'a'),
       "invalid argument: sha256 hex `" + std::string(66, 'a') + "`: 33 bytes, expected 32"},
      {std::string(63, 'a'), "invalid argument: sha256 hex `" + std::string(63, 'a') + "`: "},
      {std::string(63, 'a') + "g",
       "invalid argument: sha256 hex `" + std::string(63, 'a') + "g`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    const FederationError error = refusal_of([&] { this->dir().list_derived_hex(c.digest); });
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
    EXPECT_THAT(std::string(error.what()), HasSubstr(c.text));
  }
}

}  // namespace
}  // namespace fenra::store::test
