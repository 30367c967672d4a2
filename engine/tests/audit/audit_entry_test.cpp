// The entry's JSON form, its two canonical byte strings and the signature check.

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "engine/tests/audit/audit_entries.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::engine::audit::test {
namespace {

// Seed byte, tenant and number are fixed and Ed25519 signing is deterministic, so two calls with
// the same payload give equal entries within a run. The entry comes back sealed: a test that edits
// a field afterwards holds a stale hash and signature unless it seals again.
AuditEntry sample(const std::string& payload_json = "{\"a\":1}") {
  const Actor actor(3);
  return actor.entry_at(ChainHead{}, "t", 1, payload_json);
}

TEST(AuditEntryForm, HashAndSigningBytesHoldElevenSortedMembers) {
  const AuditEntry entry = sample();
  const std::string hash_bytes = entry_hash_bytes(entry);
  const std::string signing = entry_signing_bytes(entry);
  const std::string expected_start = "{\"action_type\":\"config_change\",\"actor_id\":\"";
  EXPECT_EQ(hash_bytes.rfind(expected_start, 0), 0u);
  // A hash cannot cover itself, so the hash bytes keep the entry_hash member but leave it empty.
  // The signing bytes carry the computed hash in base64, which ties the signature to it. This is
  // why seal computes the hash before it signs.
  EXPECT_NE(hash_bytes.find(",\"entry_hash\":\"\",\"entry_id\":"), std::string::npos);
  EXPECT_NE(signing.find(",\"entry_hash\":\"" + base::base64_encode(entry.entry_hash) + "\","),
            std::string::npos);
  for (const std::string& bytes : {hash_bytes, signing}) {
    // The quotes are part of the search, so this looks for a member name. The sample payload must
    // not use that name itself.
    EXPECT_EQ(bytes.find("\"signature\""), std::string::npos);
    const auto members = base::json::parse(bytes).as_object().members();
    ASSERT_EQ(members.size(), 11u);
    // Strictly less-than rules out a repeated name as well as a wrong order.
    for (std::size_t i = 1; i < members.size(); ++i)
      EXPECT_LT(members[i - 1].first, members[i].first);
  }
  // The signature is not hashed.
  AuditEntry resigned = entry;
  resigned.signature = "other";
  EXPECT_EQ(compute_entry_hash(resigned), compute_entry_hash(entry));
}

TEST(AuditEntryForm, PayloadAndTimeAreHashedAsWritten) {
  struct Case {
    std::string payload;
    std::string in_bytes;
  };
  // The hash covers exact bytes, so the spelling matters. Non-ASCII text is escaped in lower-case
  // hex, with a surrogate pair above U+FFFF, and U+007F is escaped too. Numbers keep their source
  // text: 1.50 turned into 1.5 would change the hash. The signature is left out at the top level,
  // so a payload member of that name stays.
  for (const Case& c : std::vector<Case>{
           {"{\"s\":\"\xC3\xA9\"}", "\"s\":\"\\u00e9\""},
           {"{\"s\":\"\xF0\x9F\x98\x80\"}", "\"s\":\"\\ud83d\\ude00\""},
           {"{\"s\":\"\x7F\"}", "\"s\":\"\\u007f\""},
           {"{\"x\":1.50,\"y\":1e3}", "{\"x\":1.50,\"y\":1e3}"},
           {"{\"signature\":\"kept\",\"signature_pqc\":1}",
            "{\"signature\":\"kept\",\"signature_pqc\":1}"},
       }) {
    SCOPED_TRACE(c.payload);
    EXPECT_NE(entry_hash_bytes(sample(c.payload)).find(c.in_bytes), std::string::npos)
        << entry_hash_bytes(sample(c.payload));
  }
  struct Time {
    std::uint32_t nanos;
    std::string text;
  };
  // The fraction takes 0, 3, 6 or 9 digits, the shortest that loses nothing: 500,000,000 ns gives
  // .500, 1,000 ns gives .000001 and 1 ns needs all nine.
  for (const Time& t : std::vector<Time>{{0, "2025-01-01T00:00:00Z"},
                                         {500'000'000, "2025-01-01T00:00:00.500Z"},
                                         {1'000, "2025-01-01T00:00:00.000001Z"},
                                         {1, "2025-01-01T00:00:00.000000001Z"}}) {
    // No new seal is needed after the time changes, since the hash bytes are built from the
    // current fields and leave entry_hash empty.
    AuditEntry entry = sample();
    entry.recorded_at = base::Instant{1'735'689'600, t.nanos};
    EXPECT_NE(entry_hash_bytes(entry).find("\"recorded_at\":\"" + t.text + "\""),
              std::string::npos);
  }
}

TEST(AuditEntryForm, JsonRoundTripAndRefusals) {
  const AuditEntry entry = sample("{\"z\":[1,2],\"a\":null}");
  const std::string text = write_audit_entry(entry);
  EXPECT_EQ(read_audit_entry(text), entry);
  EXPECT_NE(text.find("\"prev_hash\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\""),
            std::string::npos);

  // Unknown members are skipped when reading, so the result still equals the entry without them.
  base::json::Value value = audit_entry_value(entry);
  value.as_object().push_back("extra", "ignored");
  EXPECT_EQ(read_audit_entry(base::json::write_compact(value)), entry);
  // An offset is converted to UTC.
  value.as_object().set("recorded_at", "2026-01-01T02:00:00+02:00");
  // 02:00 at +02:00 is 00:00 UTC. The stored hash no longer fits the new time, yet reading
  // succeeds: the reader parses and does not check the hash.
  EXPECT_EQ(read_audit_entry(base::json::write_compact(value)).recorded_at,
            base::parse_rfc3339("2026-01-01T00:00:00Z"));

  // Built afresh, because value now holds an extra member and another time.
  base::json::Value missing = audit_entry_value(entry);
  missing.as_object().erase("signature");
  // Cuts the closing brace and appends a second tenant_id before closing the object again.
  const std::string repeated = text.substr(0, text.size() - 1) + ",\"tenant_id\":\"x\"}";
  for (const auto& [json, fault] : std::vector<std::pair<std::string, std::string>>{
           {base::json::write_compact(missing), "missing field `signature`"},
           {repeated, "duplicate field `tenant_id`"}}) {
    try {
      read_audit_entry(json);
      ADD_FAILURE() << fault;
    } catch (const base::Error& error) {
      // rfind from position 0 can match just at the start, so this is a prefix test and the reader
      // may add detail after the fault.
      EXPECT_EQ(std::string(error.what()).rfind(fault, 0), 0u) << error.what();
    }
  }
}

TEST(AuditEntrySignature, AcceptsTheActorsAndRefusesTheRest) {
  const AuditEntry good = sample();
  EXPECT_NO_THROW(verify_entry_signature(good));
  struct Case {
    std::string name;
    std::function<void(AuditEntry&)> spoil;
    std::string text;
  };
  // Each text is the start of the expected message. Another actor's id is a well-formed key that
  // did not sign, so it fails as a mismatch, while an empty one is an invalid argument. Flipping
  // one bit of entry_hash changes the signing bytes. The base64 case stops before the decoder's
  // own wording.
  const std::vector<Case> cases = {
      {"empty signature", [](AuditEntry& e) { e.signature.clear(); },
       "signature: signature missing"},
      {"empty actor", [](AuditEntry& e) { e.actor_id.clear(); },
       "invalid argument: actor_id missing"},
      {"other key", [](AuditEntry& e) { e.actor_id = Actor(4).id(); },
       "signature: crypto: ed25519 signature mismatch"},
      {"hash changed under the signature", [](AuditEntry& e) { e.entry_hash[0] ^= 1; },
       "signature: crypto: ed25519 signature mismatch"},
      {"signature not base64", [](AuditEntry& e) { e.signature = "***"; },
       "signature: base64 decode ed25519_sig: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one fault from hiding the next.
    AuditEntry entry = good;
    c.spoil(entry);
    try {
      verify_entry_signature(entry);
      ADD_FAILURE();
    } catch (const AuditError& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.text, 0), 0u) << error.what();
    }
  }
}

TEST(AuditEntryIds, UuidFormsAndErrorCodes) {
  // All accepted forms come back lower-case and hyphenated, so one id has one spelling.
  EXPECT_EQ(parse_entry_id_uuid("{0E2F9C4A-1B2C-4D3E-8F90-ABCDEF012345}"),
            "0e2f9c4a-1b2c-4d3e-8f90-abcdef012345");
  // The prefix is matched without regard to letter case.
  EXPECT_EQ(parse_entry_id_uuid("URN:uuid:0e2f9c4a-1b2c-4d3e-8f90-abcdef012345"),
            "0e2f9c4a-1b2c-4d3e-8f90-abcdef012345");
  EXPECT_EQ(parse_entry_id_uuid("0E2F9C4A1B2C4D3E8F90ABCDEF012345"),
            "0e2f9c4a-1b2c-4d3e-8f90-abcdef012345");
  // The prefix and the braces go with the hyphenated form only.
  for (const auto& [text, reason] : std::vector<std::pair<std::string, std::string>>{
           {"not-a-uuid", "invalid length: found 10"},
           {"urn:uuid:0e2f9c4a1b2c4d3e8f90abcdef012345", "invalid length: found 41"},
           {"{0e2f9c4a1b2c4d3e8f90abcdef012345}", "invalid length: found 34"},
           {"0e2f9c4a-1b2c-4d3e-8f90+abcdef012345", "invalid group count: expected 5, found 4"},
           {"0e2f9c4a1-b2c-4d3e-8f90-abcdef012345",
            "invalid group length in group 0: expected 8, found 9"},
           {"0e2f9c4a-1b2c-4d3e-8f90-abcdef01234g", "invalid character: found `g` at 36"}}) {
    // Lengths count the whole input: 9 prefix characters plus 32 digits are 41, and two braces
    // plus 32 are 34. The `+` joins two groups, and the group count is reported ahead of the bad
    // character. Groups count from 0 but characters from 1, so the last of 36 is at 36.
    try {
      parse_entry_id_uuid(text);
      ADD_FAILURE() << text;
    } catch (const AuditError& error) {
      EXPECT_EQ(std::string(error.what()), "invalid argument: entry_id parse: " + reason);
      EXPECT_EQ(error.code(), "audit_invalid_argument");
    }
  }
  EXPECT_EQ(AuditError::merkle("x").code(), "audit_merkle");
  // what() returns a C string, so EXPECT_STREQ compares the text where EXPECT_EQ would compare
  // pointers.
  EXPECT_STREQ(AuditError::trust_grant("x").what(), "trust_grant: x");
}

}  // namespace
}  // namespace fenra::engine::audit::test
