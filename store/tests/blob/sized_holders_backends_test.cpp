// The holders of a blob on every backend: the attesters of its live holds_bytes claims, each
// with the byte length it signed for, one entry per holder in key order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/blob/holds_bytes.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

using Digest = std::array<std::uint8_t, 32>;

Digest digest_of(std::uint8_t fill, std::uint8_t last) {
  Digest d;
  d.fill(fill);
  d[31] = last;
  return d;
}

template <typename Store>
class SizedHolders : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const char* key : {"h-a", "h-b", "h-c", "h-d", "h-e", "h-f", "h-x"})
      put(this->dir(), admissible(key));
  }
  void lay_row(std::string id, std::string attester, std::string type, std::string envelope) {
    Attestation a;
    a.attestation_id = std::move(id);
    a.attesting_key_id = attester;
    a.attested_key_id = attester;
    a.attestation_type = std::move(type);
    a.asserted_at = at("2026-01-01T00:00:00Z");
    a.attestation_envelope = base::json::parse(envelope);
    a.original_content_hash = "ab01";
    a.scrub_signature_classical = "sig";
    a.scrub_key_id = attester;
    a.scrub_timestamp = a.asserted_at;
    a.persist_row_hash = "hash-" + a.attestation_id;
    a.cohort_scope = "federation";
    a.tier = "federation";
    lay(this->store_, a);
  }
  // A claim on `blob` (its type and the digest it cites), `size` written as given.
  void claim(std::string id, std::string attester, const Digest& blob, std::string size_text,
             const Digest& cited) {
    std::string envelope =
        R"({"kind":"holds_bytes","evidence_refs":[")" + base::hex_encode(cited) + "\"]";
    if (!size_text.empty()) envelope += ",\"size\":" + size_text;
    lay_row(std::move(id), std::move(attester), federation::blob::holds_bytes_tag(blob),
            envelope + "}");
  }
  void claim(std::string id, std::string attester, const Digest& blob, std::string size_text) {
    claim(std::move(id), std::move(attester), blob, std::move(size_text), blob);
  }
  void retract(std::string id, std::string attester, std::string type, const std::string& target) {
    lay_row(std::move(id), std::move(attester), std::move(type),
            R"({"references_attestation_id":")" + target + "\"}");
  }
};
TYPED_TEST_SUITE(SizedHolders, AllBackends);

TYPED_TEST(SizedHolders, OneEntryPerLiveHolderWithTheSizeItSigned) {
  const Digest blob = digest_of(0xab, 0x01);
  // The same eight leading hex digits, so the same claim type.
  const Digest twin = digest_of(0xab, 0x02);
  // The holder's claim whose id sorts first answers, whatever the order they came in.
  this->claim("a-2", "h-a", blob, "200");
  this->claim("a-1", "h-a", blob, "100");
  this->claim("b-1", "h-b", blob, "18446744073709551615");
  this->claim("c-1", "h-c", blob, "30");
  this->retract("c-w", "h-c", "withdraws", "c-1");
  this->claim("d-1", "h-d", blob, "40");
  this->retract("d-r", "h-d", "recants", "d-1");
  // Withdrawn by another key: still the holder's claim.
  this->claim("e-1", "h-e", blob, "5");
  this->retract("e-w", "h-x", "withdraws", "e-1");
  // A claim of the twin blob shares the type but does not bind this one.
  this->claim("f-1", "h-f", blob, "7", twin);
  EXPECT_THAT(this->dir().list_holders_sized(blob),
              ElementsAre(Pair("h-a", 100u), Pair("h-b", 18446744073709551615u), Pair("h-e", 5u)));
  EXPECT_THAT(this->dir().list_holders_sized(twin), ElementsAre(Pair("h-f", 7u)));
  EXPECT_THAT(this->dir().list_holders_sized(digest_of(0x01, 0x01)), IsEmpty());
}

TYPED_TEST(SizedHolders, AClaimWithoutAUsableSizeOrBindingIsLeftOut) {
  const Digest blob = digest_of(0xcd, 0x01);
  const char* unusable[] = {"0", "-5", "12.5", "18446744073709551616", "\"7\"", "1e3", "null", ""};
  int n = 0;
  for (const char* size : unusable) this->claim("u-" + std::to_string(n++), "h-a", blob, size);
  // A custody report citing the blob binds nothing.
  this->lay_row("u-custody", "h-b", federation::blob::holds_bytes_tag(blob),
                R"({"dimension":"custody:ack:v1","evidence_refs":[")" + base::hex_encode(blob) +
                    R"("],"size":9})");
  // The claim type without the full digest anywhere.
  this->lay_row("u-uncited", "h-c", federation::blob::holds_bytes_tag(blob), R"({"size":9})");
  EXPECT_THAT(this->dir().list_holders_sized(blob), IsEmpty());
  // A usable claim of the same holder after the unusable ones still counts.
  this->claim("v-1", "h-a", blob, "11");
  EXPECT_THAT(this->dir().list_holders_sized(blob), ElementsAre(Pair("h-a", 11u)));
}

}  // namespace
}  // namespace fenra::store::test
