// The announce attestation's bytes, signing input and verification rule. The vectors of
// vectors/announce_attestation.json were signed by python3-nacl over a signing input built
// there from the layout alone (announce_attestation_gen.py beside them).

#include "fenra/edge/transport/announce_attestation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/transport/self_route.hpp"
#include "fenra/keyring/ed25519_software_signer.hpp"

namespace fenra::edge::transport {
namespace {

namespace json = base::json;
using Bytes = std::vector<std::uint8_t>;

// Throws when the file is missing, so a wrong data directory shows up as a clear error and not as
// a parse failure on empty text.
json::Value vectors() {
  std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/vectors/announce_attestation.json",
                   std::ios::binary);
  if (!in) throw std::runtime_error("missing vector file announce_attestation.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// Returns a reference into the parsed value, which has to outlive it. The key must exist, because
// the lookup result is dereferenced unchecked.
const std::string& text(const json::Value& v, std::string_view key) {
  return v.find(key)->as_string();
}
Bytes hex(const json::Value& v, std::string_view key) { return base::hex_decode(text(v, key)); }

// Turns decoded bytes into an array of fixed size. A wrong length is recorded as a failure, and
// the copy is limited to the shorter of the two sizes, so the rest stays zero and nothing is read
// or written out of bounds.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const Bytes& bytes) {
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

std::shared_ptr<const keyring::HardwareSigner> software_signer(const Bytes& seed) {
  return std::make_shared<const keyring::Ed25519SoftwareSigner>(
      keyring::Ed25519SoftwareSigner::new_with_seed(fixed<32>(seed), "fed"));
}

// Compares every stage with bytes made outside this library: signing input, built record, parsed
// fields, re-encoded record and verification. An encoder and a parser that share the same mistake
// would still agree with each other, but not with these vectors.
TEST(AnnounceAttestation, MatchesTheIndependentlySignedVectors) {
  const json::Value v = vectors();
  const auto transport = fixed<64>(hex(v, "transport_public_key"));
  const auto federation = fixed<32>(hex(v, "federation_pubkey"));
  const auto signer = software_signer(hex(v, "federation_seed"));
  for (const json::Value& c : v.find("cases")->as_array()) {
    const std::string key_id = text(c, "key_id");
    // The vectors hold the epoch as text, which keeps all 64 bits exact where a JSON number read
    // as floating point could be rounded above 2^53.
    const std::uint64_t epoch = std::stoull(text(c, "epoch"));
    SCOPED_TRACE(key_id.size());
    // The 64-byte transport key enters the signing input in two halves and not in its stored
    // order: bytes 32 to 63 come first, then the key id, then bytes 0 to 31, then the epoch.
    EXPECT_EQ(attestation_signing_input(std::span<const std::uint8_t, 32>(transport.data() + 32, 32),
                                        key_id,
                                        std::span<const std::uint8_t, 32>(transport.data(), 32),
                                        epoch),
              hex(c, "signing_input"));
    // Construction signs through the federation signer; Ed25519 is deterministic.
    const AnnounceSigner fed = announce_signer_of({key_id, signer, nullptr});
    EXPECT_EQ(build_announce_app_data(fed, transport, epoch), hex(c, "v1"));
    const auto commitment = fixed<32>(hex(c, "commitment"));
    // Passing a commitment is what selects the second form; without one the first form is built.
    EXPECT_EQ(build_announce_app_data(fed, transport, epoch, commitment), hex(c, "v2"));

    for (const char* form : {"v1", "v2"}) {
      const AnnounceAttestation parsed = parse_attestation(hex(c, form));
      EXPECT_EQ(parsed.key_id, key_id);
      EXPECT_EQ(parsed.federation_pubkey, federation);
      EXPECT_EQ(parsed.epoch, epoch);
      // Both forms are compared with the same signature, since the commitment is not part of what
      // is signed.
      EXPECT_EQ(Bytes(parsed.signature.begin(), parsed.signature.end()), hex(c, "signature"));
      EXPECT_EQ(parsed.manifest_commitment.has_value(), std::string(form) == "v2");
      EXPECT_EQ(encode_attestation(parsed), hex(c, form));
      EXPECT_NO_THROW(verify_attestation(parsed, federation, transport));
    }
  }
}

// Fills each field with its own byte pattern, so a field written at the wrong offset is visible.
// The signature is not a real one, which is enough for encoding and parsing because neither
// verifies it.
AnnounceAttestation with_key_id(std::size_t n, bool commitment) {
  AnnounceAttestation a;
  a.key_id.assign(n, 'k');
  // Eight different bytes, so the layout check can tell the byte order.
  a.epoch = 0x0102030405060708;
  a.federation_pubkey.fill(0xAA);
  a.signature.fill(0x55);
  if (commitment) a.manifest_commitment.emplace().fill(0xCC);
  return a;
}

// The size is 2 + n + 32 + 8 + 64, or 106 + n for a key id of n bytes, and a commitment adds 32.
// Within 300 bytes that leaves 194 for the key id without a commitment and 162 with one; the table
// tries both limits and one byte beyond each.
TEST(AnnounceAttestation, EncodesWithinTheAppDataBudget) {
  struct Case {
    std::size_t key_id;
    bool commitment;
    std::optional<std::size_t> size;  // none: refused
    std::string refusal;
  };
  const Case cases[] = {
      {0, false, 106, ""},
      {0, true, 138, ""},
      {162, true, 300, ""},
      {163, true, std::nullopt, "attestation is 301 B; the announce app_data budget is 300 B"},
      {194, false, 300, ""},
      {195, false, std::nullopt, "attestation is 301 B; the announce app_data budget is 300 B"},
      {255, false, std::nullopt, "attestation is 361 B; the announce app_data budget is 300 B"},
      {255, true, std::nullopt, "attestation is 393 B; the announce app_data budget is 300 B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.key_id) + (c.commitment ? " v2" : " v1"));
    const AnnounceAttestation a = with_key_id(c.key_id, c.commitment);
    if (!c.size) {
      try {
        (void)encode_attestation(a);
        ADD_FAILURE() << "encoded";
      } catch (const AttestationError& e) {
        EXPECT_EQ(e.kind(), AttestationError::Kind::TooLarge);
        EXPECT_EQ(std::string(e.what()), c.refusal);
      }
      continue;
    }
    const Bytes bytes = encode_attestation(a);
    // Fatal on a mismatch, because the slices below index up to 106 + n and would run past a
    // shorter buffer.
    ASSERT_EQ(bytes.size(), *c.size);
    // The layout, field by field.
    const std::size_t n = c.key_id;
    EXPECT_EQ(bytes[0], c.commitment ? 2 : 1);
    // The key id's length is a single byte, so 255 is the longest id the layout can express.
    EXPECT_EQ(bytes[1], n);
    EXPECT_EQ(Bytes(bytes.begin() + 2, bytes.begin() + 2 + n), Bytes(n, 'k'));
    EXPECT_EQ(Bytes(bytes.begin() + 2 + n, bytes.begin() + 34 + n), Bytes(32, 0xAA));
    // The epoch is stored with its most significant byte first.
    EXPECT_EQ(Bytes(bytes.begin() + 34 + n, bytes.begin() + 42 + n),
              (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Bytes(bytes.begin() + 42 + n, bytes.begin() + 106 + n), Bytes(64, 0x55));
    if (c.commitment) {
      EXPECT_EQ(Bytes(bytes.begin() + 106 + n, bytes.end()), Bytes(32, 0xCC));
    }
    EXPECT_EQ(parse_attestation(bytes), a);
  }
  // Parsing applies no budget: a 255-byte key id of exactly the expected length parses.
  Bytes long_record = encode_attestation(with_key_id(100, false));
  // Builds by hand what the encoder refuses. The length byte is raised from 100 to 255 and the 155
  // missing characters are inserted, giving 361 bytes.
  long_record[1] = 255;
  long_record.insert(long_record.begin() + 2, 155, 'k');
  EXPECT_EQ(parse_attestation(long_record).key_id, std::string(255, 'k'));
}

// With a key id of 4 bytes the exact lengths are 110 and 142. The parser takes only the exact
// length for the stated version, so one byte more or less is refused, as is a second-form record
// cut down to the first form's size.
TEST(AnnounceAttestation, RefusesMalformedRecordsWithTheirTexts) {
  const Bytes v1 = encode_attestation(with_key_id(4, false));
  const Bytes v2 = encode_attestation(with_key_id(4, true));
  Bytes extra = v1;
  extra.push_back(0);
  Bytes v3 = v1;
  // The length is still right for the first form, so only the version byte can be the cause of the
  // refusal.
  v3[0] = 3;
  Bytes bad_utf8 = v1;
  // Offset 3 is the second byte of the key id, after the version and length bytes, which is why
  // the error names index 1.
  bad_utf8[3] = 0xFF;
  const struct {
    const char* name;
    Bytes bytes;
    std::string text;
  } cases[] = {
      {"empty", {}, "attestation parse: attestation too short"},
      {"one byte", {1}, "attestation parse: attestation too short"},
      {"version 3", v3, "attestation parse: unknown attestation wire version 3"},
      {"version 0", Bytes{0, 0}, "attestation parse: unknown attestation wire version 0"},
      {"v1 with a trailing byte", extra, "attestation parse: attestation length 111 != expected 110"},
      {"v2 without its commitment", Bytes(v2.begin(), v2.end() - 32),
       "attestation parse: attestation length 110 != expected 142"},
      {"v1 short by one", Bytes(v1.begin(), v1.end() - 1),
       "attestation parse: attestation length 109 != expected 110"},
      {"key id not UTF-8", bad_utf8,
       "attestation parse: key_id not utf-8: invalid utf-8 sequence from index 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)parse_attestation(c.bytes);
      ADD_FAILURE() << "parsed";
    } catch (const AttestationError& e) {
      EXPECT_EQ(e.kind(), AttestationError::Kind::Parse);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

// Changes one input at a time on a record that verifies. A maintainer who adds a field to the
// signing input, or removes one, changes the outcome of a line here.
TEST(AnnounceAttestation, VerificationCoversKeysKeyIdAndEpochButNotTheCommitment) {
  const json::Value v = vectors();
  const auto transport = fixed<64>(hex(v, "transport_public_key"));
  const auto federation = fixed<32>(hex(v, "federation_pubkey"));
  const json::Value& c = v.find("cases")->as_array().front();
  const AnnounceAttestation good = parse_attestation(hex(c, "v2"));

  // True only for a failed signature check. A call that verifies gives false, and so does an error
  // of another kind, so a decode failure cannot pass for a bad signature.
  const auto invalid = [&](const AnnounceAttestation& a, const std::array<std::uint8_t, 64>& keys) {
    try {
      verify_attestation(a, federation, keys);
      return false;
    } catch (const AttestationError& e) {
      EXPECT_EQ(std::string(e.what()), "attestation signature verification failed");
      return e.kind() == AttestationError::Kind::SignatureInvalid;
    }
  };
  // The first and last byte of each half, so both halves are shown to be signed in full and not
  // just at one end.
  for (std::size_t at : {0u, 31u, 32u, 63u}) {
    auto keys = transport;
    keys[at] ^= 1;
    EXPECT_TRUE(invalid(good, keys)) << "transport key byte " << at;
  }
  AnnounceAttestation changed = good;
  // Flipping the lowest bit turns the leading n into o, so the id is still valid text and only the
  // signature can object.
  changed.key_id[0] ^= 1;
  EXPECT_TRUE(invalid(changed, transport));
  // Starts again from the good record, so that each refusal comes from a single change.
  changed = good;
  changed.epoch += 1;
  EXPECT_TRUE(invalid(changed, transport));
  changed = good;
  changed.signature[10] ^= 1;
  EXPECT_TRUE(invalid(changed, transport));
  changed = good;
  // Zeroing the commitment, and below removing it, leaves the signature valid. A caller must not
  // take a verified record as proof of its commitment.
  changed.manifest_commitment->fill(0);
  EXPECT_NO_THROW(verify_attestation(changed, federation, transport));
  changed.manifest_commitment.reset();
  EXPECT_NO_THROW(verify_attestation(changed, federation, transport));

  // A verifying key that is no Ed25519 point is a field-decode failure, not a bad signature.
  std::array<std::uint8_t, 32> not_a_key{};
  not_a_key[0] = 2;
  try {
    verify_attestation(good, not_a_key, transport);
    ADD_FAILURE() << "verified";
  } catch (const AttestationError& e) {
    EXPECT_EQ(e.kind(), AttestationError::Kind::FieldDecode);
    // Only the start of the text is compared, because what follows is the detail from the Ed25519
    // check.
    EXPECT_EQ(std::string(e.what()).rfind("attestation field decode: ed25519 verify: ", 0), 0u)
        << e.what();
  }
}

// This check uses the federation key that the record itself claims and reports by return value and
// log, where verify_attestation takes the expected key from its caller and throws.
TEST(AnnounceAttestation, SelfSignatureFailureLogsTheForgedClaim) {
  const json::Value v = vectors();
  const auto transport = fixed<64>(hex(v, "transport_public_key"));
  AnnounceAttestation a = parse_attestation(hex(v.find("cases")->as_array().front(), "v1"));
  base::log::Capture capture;
  EXPECT_TRUE(verify_self_signature(a, transport));
  // Success is silent, so the single line counted further down belongs to the failed call.
  EXPECT_TRUE(capture.lines().empty());
  a.federation_pubkey = parse_attestation(hex(v.find("cases")->as_array()[1], "v1")).federation_pubkey;
  // The epoch is part of the signing input, so one flipped bit is enough to break the signature.
  a.epoch ^= 1;
  EXPECT_FALSE(verify_self_signature(a, transport));
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0],
            "WARN fenra_edge::transport::reticulum: announce dropped: attestation self-signature "
            "did not verify against the claimed federation key (forged self-claim \u2014 genuine "
            "crypto failure) av=AV-42 key_id=node-7-ab3xq2m4kd error=\"attestation signature "
            "verification failed\"");
}

TEST(AnnounceAttestation, ConstructionRefusesAKeyThatIsNotEd25519) {
  // A 33-byte public key is refused before anything is signed.
  class WideKey final : public keyring::HardwareSigner {
   public:
    keyring::ClassicalAlgorithm algorithm() const override { return inner_.algorithm(); }
    keyring::HardwareType hardware_type() const override { return inner_.hardware_type(); }
    // One byte longer than the real key, which is the only difference from a working signer; the
    // algorithm it reports is unchanged. The size check therefore has to look at the key and
    // cannot rely on the algorithm.
    keyring::Bytes public_key() const override {
      auto key = inner_.public_key();
      key.push_back(0);
      return key;
    }
    keyring::Bytes sign(std::span<const std::uint8_t> m) const override {
      // Fails the test if signing is reached, which proves that the length check comes first.
      ADD_FAILURE() << "signed";
      return inner_.sign(m);
    }
    keyring::PlatformAttestation attestation() const override { return inner_.attestation(); }
    void generate_key(const keyring::KeyGenOptions& o) const override { inner_.generate_key(o); }
    bool has_key(std::string_view a) const override { return inner_.has_key(a); }
    void delete_key(std::string_view a) const override { inner_.delete_key(a); }
    std::string_view key_id() const noexcept override { return inner_.key_id(); }
    keyring::StorageDescriptor storage_descriptor() const override {
      return inner_.storage_descriptor();
    }

   private:
    keyring::Ed25519SoftwareSigner inner_ =
        keyring::Ed25519SoftwareSigner::new_with_seed(std::array<std::uint8_t, 32>{}, "wide");
  };
  const AnnounceSigner fed = announce_signer_of({"node-x", std::make_shared<const WideKey>(), nullptr});
  try {
    (void)build_announce_app_data(fed, std::array<std::uint8_t, 64>{}, 0);
    ADD_FAILURE() << "built";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "federation Ed25519 pubkey must be 32 bytes, got 33");
  }
  // A key id of 195 bytes gives 106 + 195 = 301 bytes, one over the budget. The signer here is a
  // working one, so only the size is at fault.
  const AnnounceSigner long_id =
      announce_signer_of({std::string(195, 'k'), software_signer(Bytes(32, 1)), nullptr});
  try {
    (void)build_announce_app_data(long_id, std::array<std::uint8_t, 64>{}, 0);
    ADD_FAILURE() << "built";
  } catch (const base::Error& e) {
    // The builder puts its own prefix before the encoder's text, so the message differs from the
    // one a direct call to encode_attestation gives.
    EXPECT_EQ(std::string(e.what()),
              "attestation encode: attestation is 301 B; the announce app_data budget is 300 B");
  }
}

}  // namespace
}  // namespace fenra::edge::transport
