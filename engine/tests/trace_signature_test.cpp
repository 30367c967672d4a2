// Trace signature verification against keys in a real SQLite directory.

#include "fenra/engine/trace/trace_signature.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/canonical.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/trace/ingest_error.hpp"
#include "fenra/store/sqlite/trace_store.hpp"
#include "trace_test_support.hpp"

namespace fenra::engine::trace {
namespace {

using test::Agent;
using test::make_trace;

// Traces are signed in memory by test agents, altered in one chosen respect, and verified against
// public keys seeded into a SQLite directory. The fixture holds the database, one seeded agent and
// the store, and a test that needs further keys seeds them before it verifies. Two paths are
// covered: the admission check, which requires both signatures and throws IngestError, and the
// Ed25519 check alone, which throws TraceVerifyError. Since signing covers the trace as it stands,
// a change made afterwards shows whether a field belongs to the signed bytes. This constant is the
// body digest handed to the admission check, which repeats it in its lookup log.
constexpr std::string_view kBodySha =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class TraceSignature : public ::testing::Test {
 protected:
  // Seeding the agent gives the directory two live rows, agent-a and agent-a-pqc, which the log
  // test later counts and lists.
  TraceSignature() : agent_("agent-a", 7), store_(store::sqlite::make_trace_store(fx_.backend, fx_.directory)) {
    fx_.seed_agent(agent_);
  }

  // The refusal of `trace`, or none when it verifies.
  std::optional<IngestError> check(const records::CompleteTrace& trace) {
    // Only IngestError becomes a returned refusal; an exception of another type leaves this method
    // and fails the test that called it.
    try {
      verify_trace_signature(*store_, trace, kBodySha);
      return std::nullopt;
    } catch (const IngestError& e) {
      return e;
    }
  }

  // The declaration order matters: members are built from top to bottom and store_ is made from
  // fx_, so fx_ must come first. Destruction runs the other way, so the store goes before the
  // database under it.
  test::SqliteFixture fx_;
  Agent agent_;
  std::unique_ptr<TraceStore> store_;
};

TEST_F(TraceSignature, EverySchemaVersionVerifiesUnderItsOwnLayout) {
  for (const char* version : {"2.7.legacy", "2.7.0", "2.7.9", "3.0.0"}) {
    SCOPED_TRACE(version);
    records::CompleteTrace trace = make_trace("t", version);
    // Signing comes last, after the content is complete, because it covers the trace as it is at
    // that moment.
    agent_.sign(trace);
    EXPECT_FALSE(check(trace).has_value());
    // Any change to signed content breaks it.
    trace.components[0].data["reasoning"] = base::json::Value("edited");
    const std::optional<IngestError> refused = check(trace);
    // The refusal is dereferenced below, so an accepted trace has to end the test here.
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->token(), "verify_hybrid_failed");
    EXPECT_EQ(std::string(refused->what()), "verify: hybrid verify failed: verify_hybrid_crypto");
  }
}

TEST_F(TraceSignature, WhatEachLayoutCovers) {
  // 2.7.0 leaves the deployment profile out of the signed bytes; 2.7.9 covers it.
  records::CompleteTrace old = make_trace("t", "2.7.0");
  // The profile is set before signing and altered after it. That the trace still verifies shows
  // the 2.7.0 bytes do not contain it.
  old.deployment_profile = records::DeploymentProfile{"a", "b", "c", "d", std::nullopt, "e"};
  agent_.sign(old);
  old.deployment_profile->agent_role = "changed";
  EXPECT_FALSE(check(old).has_value());

  records::CompleteTrace newer = make_trace("t", "2.7.9");
  agent_.sign(newer);
  // No profile is assigned first, because make_trace supplies one at 2.7.9.
  newer.deployment_profile->agent_role = "changed";
  EXPECT_TRUE(check(newer).has_value());

  // The legacy layout drops empty and null members before signing.
  records::CompleteTrace legacy = make_trace("t", "2.7.legacy");
  agent_.sign(legacy);
  // These two members are added after signing. Both drop out when the legacy bytes are rebuilt, so
  // the bytes equal the signed ones and the signature still holds.
  legacy.components[0].data["blank"] = base::json::Value("");
  legacy.components[0].data["none"] = base::json::Value(nullptr);
  EXPECT_FALSE(check(legacy).has_value());
}

// One memo across a batch: each trace is checked against its own signer's keys whichever keys
// the memo holds, and only found keys are kept.
TEST_F(TraceSignature, TheBatchMemoChecksEveryTraceAgainstItsOwnSigner) {
  const Agent other("agent-b", 21);
  fx_.seed_agent(other);
  // This agent is never seeded, so its ids are not found although its signatures are well made.
  const Agent stranger("agent-unknown", 33);
  SignerKeyMemo memo;
  // One agent signs and another may be claimed. The memo is captured by reference and lives
  // through the whole test, so each call starts with what the calls before it left behind, and the
  // order of the calls below is part of the test.
  const auto outcome = [&](const Agent& by, const Agent& claimed) -> std::string {
    records::CompleteTrace trace = make_trace("t", "2.7.0");
    by.sign(trace);
    // The claimed ids have to be written after signing, because sign sets the signer's own ids on
    // the trace.
    trace.signature_key_id = claimed.key_id;
    trace.pqc_key_id = claimed.pqc_key_id;
    try {
      verify_trace_signature(*store_, trace, kBodySha, memo);
      return "ok";
    } catch (const IngestError& e) {
      return std::string(e.token());
    }
  };
  EXPECT_EQ(outcome(agent_, agent_), "ok");
  EXPECT_EQ(outcome(other, other), "ok");
  // Signed by agent-b under agent-a's ids, with agent-b's keys in the memo.
  EXPECT_EQ(outcome(other, agent_), "verify_hybrid_failed");
  // The failed attempt before this must not leave the memo in a state that harms the rightful
  // signer.
  EXPECT_EQ(outcome(agent_, agent_), "ok");
  EXPECT_EQ(outcome(stranger, stranger), "verify_unknown_key");
  EXPECT_EQ(outcome(agent_, agent_), "ok");
  ASSERT_TRUE(memo.ed25519);
  // The memo keeps a key together with the id it was found under. After the last call that id is
  // agent-a, neither agent-b from earlier nor the unknown signer.
  EXPECT_EQ(memo.ed25519->first, "agent-a");
}

TEST_F(TraceSignature, NonAsciiContentVerifiesUnderOneCanonicalFormOnly) {
  // Both signed over their own layout written the RFC 8785 way (raw UTF-8): right for 3.0.0;
  // at 2.7.9 the node rebuilds the bytes with \u escapes, so the signature does not hold.
  for (const char* version : {"3.0.0", "2.7.9"}) {
    records::CompleteTrace trace = make_trace("t", version);
    // The last letter is two bytes in UTF-8. Plain ASCII content would not tell the two canonical
    // forms apart, since neither would need an escape for it.
    trace.components[0].data["note"] = base::json::Value("caf\xc3\xa9");
    agent_.sign(trace);  // sets the key ids; the signatures are replaced below
    const std::string jcs = base::json::jcs_canonicalize(trace_shape_nine_field_extended(trace));
    const auto classical = agent_.ed25519.sign(test::bytes_of(jcs));
    trace.signature = base::base64_encode(classical);
    // The ML-DSA-65 signature covers the canonical bytes followed by the Ed25519 signature, so the
    // classical half must be made first. Replacing only one of the two would break the pair.
    std::vector<std::uint8_t> bound(jcs.begin(), jcs.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    trace.signature_ml_dsa_65 =
        base::base64_encode(crypto::mldsa65_sign_deterministic(agent_.ml_dsa.signing_key(), bound));
    // The same steps give opposite results: 3.0.0 verifies and 2.7.9 is refused.
    EXPECT_EQ(check(trace).has_value(), std::string(version) == "2.7.9") << version;
  }
}

TEST_F(TraceSignature, RefusalsAndTheirClasses) {
  records::CompleteTrace good = make_trace("t", "2.7.0");
  // The variants below copy this trace after it is signed, so each one differs from a verifying
  // trace just by the change made to it.
  agent_.sign(good);

  records::CompleteTrace classical = make_trace("t", "2.7.0");
  // The second argument leaves out the post-quantum half, so the trace carries an Ed25519
  // signature alone.
  agent_.sign(classical, false);
  records::CompleteTrace classical_bad = classical;
  // The edit spoils the Ed25519 signature. The trace is then reported as a failed verification and
  // not as one lacking its second half, so the classical signature is judged before the hybrid
  // requirement.
  classical_bad.components[0].data["x"] = base::json::Value(1);
  records::CompleteTrace no_pqc_id = good;
  no_pqc_id.pqc_key_id.reset();
  no_pqc_id.pubkey_ml_dsa_65 = agent_.ml_dsa_b64();  // offered, never used
  records::CompleteTrace pqc_unknown = good;
  pqc_unknown.pqc_key_id = "nobody-pqc";
  records::CompleteTrace pqc_without_key = good;
  pqc_without_key.pqc_key_id = agent_.key_id;  // a record without an ML-DSA-65 key
  records::CompleteTrace unknown = good;
  // The id is looked up byte for byte; a trailing space makes it another id, and the message
  // repeats it untrimmed.
  unknown.signature_key_id = "agent-a ";
  records::CompleteTrace bad_version = good;
  // On this path an unsupported version appears as a failed hybrid verification, not as a schema
  // error.
  bad_version.trace_schema_version = "2.8.0";
  records::CompleteTrace bad_base64 = good;
  bad_base64.signature = "%%%";

  // The table points at the traces above instead of copying them, so they must outlive the loop. A
  // null text means that the token alone is compared.
  const struct {
    const char* name;
    const records::CompleteTrace* trace;
    const char* token;
    const char* text;
  } cases[] = {
      {"classical only, good", &classical, "verify_hybrid_required",
       "verify: hybrid required: classical-only trace rejected at admission (trace-tier hard "
       "cut)"},
      {"classical only, bad", &classical_bad, "verify_hybrid_failed",
       "verify: hybrid verify failed: verify_hybrid_crypto"},
      {"pqc signature, no pqc_key_id", &no_pqc_id, "verify_unknown_key",
       "verify: unknown signing key id: trace carries a PQC signature but no pqc_key_id — the "
       "pubkey is resolved from the directory and is never taken from the payload (#789)"},
      {"pqc key unknown", &pqc_unknown, "verify_unknown_key",
       "verify: unknown signing key id: pqc_key_id nobody-pqc has no ML-DSA-65 pubkey in the "
       "federation directory — refusing rather than falling back to the pubkey the payload "
       "nominates (#789)"},
      {"pqc record without the key", &pqc_without_key, "verify_unknown_key", nullptr},
      {"signer unknown (trailing space)", &unknown, "verify_unknown_key",
       "verify: unknown signing key id: agent-a "},
      {"unsupported version", &bad_version, "verify_hybrid_failed",
       "verify: hybrid verify failed: verify_hybrid_crypto"},
      {"signature not base64", &bad_base64, "verify_hybrid_failed",
       "verify: hybrid verify failed: verify_hybrid_base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<IngestError> refused = check(*c.trace);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), IngestError::Kind::Verify);
    // These refusals are the sender's fault, unlike a malformed stored key, which is reported as a
    // store error.
    EXPECT_TRUE(refused->is_rejection());
    EXPECT_EQ(refused->token(), c.token);
    if (c.text) EXPECT_EQ(std::string(refused->what()), c.text);
  }
}

TEST_F(TraceSignature, LogEventsNameWhatWasLookedUp) {
  // The key itself is agent-a's real one, so it is the expiry in the last argument that makes the
  // lookup miss.
  fx_.seed_key("expired", agent_.ed25519_b64(), std::nullopt, "2025-01-01T00:00:00+00:00");
  // Expired earlier today: compared as instants, not as texts.
  base::Instant a_minute_ago = base::Instant::now();
  a_minute_ago.seconds -= 60;
  fx_.seed_key("expired-today", agent_.ed25519_b64(), std::nullopt,
               base::format_rfc3339(a_minute_ago));
  records::CompleteTrace trace = make_trace("t", "2.7.0");
  agent_.sign(trace);
  // For "ghost " the logged length is 6 and the hex ends in 20, so a stray space shows up in the
  // log even where the id as text hides it.
  for (const char* id : {"expired", "expired-today", "ghost "}) {
    records::CompleteTrace t = trace;
    t.signature_key_id = id;
    // The capture lives for one pass of the loop, so the count of one event below belongs to this
    // id alone.
    base::log::Capture capture;
    const std::optional<IngestError> refused = check(t);
    ASSERT_TRUE(refused) << id;
    EXPECT_EQ(refused->token(), "verify_unknown_key");
    const std::vector<base::log::Event> events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kWarn);
    EXPECT_EQ(events[0].target, "fenra_persist::ingest");
    EXPECT_EQ(events[0].message, "fenra-persist: verify_unknown_key — lookup miss");
    // The whole list is compared, so the names, the values and their order are all fixed. A new
    // log field has to be added here as well.
    const std::vector<base::log::EventField> expected = {
        {"envelope_signer_id", std::string(id)},
        {"looked_up_id_bytes_hex", base::hex_encode(test::bytes_of(id))},
        {"looked_up_id_byte_len", std::to_string(std::string_view(id).size())},
        {"wire_body_sha256", std::string(kBodySha)},
        {"accord_public_keys_size", "2"},  // the two live rows of the agent only
        {"accord_public_keys_sample", R"(["agent-a","agent-a-pqc"])"}};
    EXPECT_EQ(events[0].fields, expected);
  }

  // A hybrid failure logs the diagnostics of both older layouts.
  records::CompleteTrace broken = trace;
  // Eight base64 characters with one pad decode to 5 bytes. The text is valid base64 but far short
  // of the 64 bytes of an Ed25519 signature, hence the invalid length in field 2 and not a base64
  // error.
  broken.signature = "c2hvcnQ=";
  base::log::Capture capture;
  ASSERT_TRUE(check(broken));
  const std::vector<base::log::Event> events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            "fenra-persist: verify_hybrid_failed — hybrid (Ed25519 + ML-DSA-65) verify rejected "
            "the trace");
  ASSERT_EQ(events[0].fields.size(), 8u);
  EXPECT_EQ(events[0].fields[2].value, "verify_hybrid_invalid_length");
  // The digest is recomputed from the same broken trace, so the logged hash and byte length must
  // describe the bytes the verifier rebuilt, not the ones the agent signed. Field 7 repeats the
  // signature text as it was sent.
  const ShapeDigest nine = diagnostic_shape_digest(trace_shape_nine_field(broken));
  EXPECT_EQ(events[0].fields[3].value, nine.sha256_hex);
  EXPECT_EQ(events[0].fields[5].value, std::to_string(nine.byte_len));
  EXPECT_EQ(events[0].fields[7].value, "c2hvcnQ=");
}

// Each stored text fails at a later step than the one before: decoding, then length, then parsing
// as a curve point. In the second case 44 characters without padding give 44 / 4 * 3 = 33 bytes,
// one too many.
TEST_F(TraceSignature, MalformedStoredKeysAreTheNodesFault) {
  const struct {
    const char* stored;
    const char* text;
  } cases[] = {
      {"not base64!", "store: backend: public_key_base64 decode: "},
      // 44 characters that decode to 33 bytes.
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       "store: backend: public_key_base64 wrong length: got 33, expected 32"},
      // 32 bytes that do not decompress to a curve point (y = 2).
      {"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "store: backend: public_key parse: "},
  };
  records::CompleteTrace trace = make_trace("t", "2.7.0");
  agent_.sign(trace);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // A fresh id for each case, broken-0 to broken-2, keeps the seeded rows apart.
    const std::string id = "broken-" + std::to_string(n++);
    fx_.seed_key(id, c.stored);
    records::CompleteTrace t = trace;
    t.signature_key_id = id;
    const std::optional<IngestError> refused = check(t);
    ASSERT_TRUE(refused);
    // A key the node stored badly says nothing about the trace, so the error is of the store kind
    // and not a rejection of the sender.
    EXPECT_EQ(refused->kind(), IngestError::Kind::Store);
    EXPECT_FALSE(refused->is_rejection());
    EXPECT_EQ(refused->token(), "store_backend");
    // Some expected texts stop at a colon because a detail of the failure follows, so only the
    // beginning is compared.
    EXPECT_EQ(std::string(refused->what()).substr(0, std::string(c.text).size()), c.text);
  }
}

// A stored key of small order decompresses, so its form is sound; the verification then refuses
// the trace as it refuses any signature under such a key.
TEST_F(TraceSignature, ASmallOrderStoredKeyFailsTheVerificationNotTheKeyForm) {
  records::CompleteTrace trace = make_trace("t", "2.7.0");
  agent_.sign(trace);
  fx_.seed_key("small-order", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  trace.signature_key_id = "small-order";
  const std::optional<IngestError> refused = check(trace);
  ASSERT_TRUE(refused);
  // The kind is the point of this test: a key whose form is sound leads to a verification refusal,
  // where the malformed keys of the previous test lead to a store error.
  EXPECT_EQ(refused->kind(), IngestError::Kind::Verify);
  EXPECT_TRUE(refused->is_rejection());
  EXPECT_EQ(refused->token(), "verify_hybrid_failed");
}

// The check without storing: Ed25519 alone, its refusals in the order the body meets them.
TEST_F(TraceSignature, TheClassicalCheckAloneAndItsRefusalsInOrder) {
  // The token and the message are joined into one string, so a table entry can name the token
  // alone or go on into the message. An empty string means the trace verified.
  const auto refusal = [&](const records::CompleteTrace& t) -> std::string {
    try {
      verify_trace_ed25519(*store_, t);
      return "";
    } catch (const TraceVerifyError& e) {
      return std::string(e.token()) + " | " + e.what();
    }
  };
  records::CompleteTrace classical = make_trace("t", "2.7.0");
  agent_.sign(classical, false);
  records::CompleteTrace hybrid = make_trace("t", "3.0.0");
  agent_.sign(hybrid);
  // Corrupting the second signature must change nothing, because this check does not read it.
  hybrid.signature_ml_dsa_65 = "corrupt";
  records::CompleteTrace legacy = make_trace("t", "2.7.legacy");
  agent_.sign(legacy);
  // The change is made after signing and must not matter, since the legacy bytes do not contain
  // the thought id.
  legacy.thought_id = "outside the legacy layout";
  records::CompleteTrace url_safe = classical;
  {
    std::string text = url_safe.signature;
    // The same signature is rewritten in the URL-safe alphabet, and its padding is then cut off.
    // For 64 bytes that turns 88 characters into 86, and the check has to accept this form too.
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!text.empty() && text.back() == '=') text.pop_back();
    url_safe.signature = text;
  }
  fx_.seed_key("too-long", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  fx_.seed_key("expired", agent_.ed25519_b64(), std::nullopt, "2025-01-01T00:00:00+00:00");
  // The trace is taken by value, so the change touches a copy and the signed originals stay usable
  // for the other cases.
  const auto with = [](records::CompleteTrace t, auto&& change) {
    change(t);
    return t;
  };
  const struct {
    const char* name;
    records::CompleteTrace trace;
    const char* refusal;  // empty: verifies
  } cases[] = {
      {"classical only", classical, ""},
      {"corrupt post-quantum half not read", hybrid, ""},
      {"legacy layout", legacy, ""},
      {"url-safe unpadded", url_safe, ""},
      {"edited", with(classical, [](auto& t) { t.trace_id = "u"; }),
       "verify_signature_mismatch | "},
      {"unknown key", with(classical, [](auto& t) { t.signature_key_id = "ghost"; }),
       "verify_unknown_key | "},
      {"expired key", with(classical, [](auto& t) { t.signature_key_id = "expired"; }),
       "verify_unknown_key | "},
      // The stored key is checked before the trace's own fields.
      {"malformed stored key",
       with(classical,
            [](auto& t) {
              // The trace has two faults, a stored key of 33 bytes and an unsupported version. The
              // expected refusal names the key, which fixes that order.
              t.signature_key_id = "too-long";
              t.trace_schema_version = "9.9";
            }),
       "verify_invalid_signature | invalid signature encoding: key lookup failed: backend: "
       "public_key_base64 wrong length: got 33, expected 32"},
      {"stray character",
       with(url_safe, [](auto& t) { t.signature.insert(t.signature.size() / 2, "!"); }),
       "verify_invalid_signature | "},
      {"63 bytes",
       with(classical,
            [](auto& t) {
              // The signature is one byte short and the version is empty as well; the length must
              // be reported first. The next case has the empty version alone and reaches the
              // version refusal.
              t.signature = base::base64_encode(std::vector<std::uint8_t>(63, 1));
              t.trace_schema_version = "";
            }),
       "verify_invalid_signature | invalid signature encoding: expected 64-byte signature, got "
       "63"},
      {"empty version", with(classical, [](auto& t) { t.trace_schema_version = ""; }),
       "verify_unsupported_schema_version | "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::Capture capture;
    const std::string got = refusal(c.trace);
    EXPECT_EQ(got.substr(0, std::string_view(c.refusal).size()), c.refusal);
    // An empty prefix matches any string, so the line above would pass an accepted case even if it
    // were refused. This comparison closes that gap.
    EXPECT_EQ(got.empty(), std::string_view(c.refusal).empty()) << got;
    // Each trace that reaches the canonical form is counted once, by its wire version.
    std::size_t counted = 0;
    for (const base::log::Event& event : capture.events()) {
      // Events for other targets, such as those a failed lookup may log, are not part of the
      // count.
      if (event.target != kCanonicalMatchLogTarget) continue;
      ++counted;
      EXPECT_EQ(event.level, base::log::Level::kInfo);
      EXPECT_EQ(event.message, "federation_canonical_match_total");
      // The trace id is read from the case, so the edited trace is expected under its new id "u".
      const std::vector<base::log::EventField> fields = {
          {"wire", c.trace.trace_schema_version}, {"trace_id", c.trace.trace_id}};
      EXPECT_EQ(event.fields, fields);
    }
    // A trace gets as far as the canonical form when it verifies or when its signature does not
    // match. The other refusals in the table come earlier, so they must leave the count at 0.
    const bool reaches = got.empty() || got.starts_with("verify_signature_mismatch");
    EXPECT_EQ(counted, reaches ? 1u : 0u);
  }
}

}  // namespace
}  // namespace fenra::engine::trace
