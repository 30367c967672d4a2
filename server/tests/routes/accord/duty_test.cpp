// The duty conferral routes. Their shared rules (the envelope, the distinct-scrub count, the
// adopted text, the lenient token settings, the accord quorum) and every refusal that comes
// before the token are checked on plain values; the holder scrubs run on a real SoftHSM2 token
// with two holders (two slot keys, each with its own USB folder) over every store backend, up
// to a conferral admitted into the directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "routes/accord/duty_conferral.hpp"
#include "routes/accord/duty_routes.hpp"
#include "routes/accord/holder_signer.hpp"
#include "routes/accord/yubikey_tools.hpp"
#include "server/tests/accord_test_support.hpp"
#include "server/tests/accord_token_support.hpp"
#include "server/tests/auth_backends.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/keyring/pkcs11_signer.hpp"
#include "fenra/keyring/usb_wrapped_seed.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/verify/federation_identity.hpp"
#include "fenra/verify/federation_self_record.hpp"
#include "fenra/verify/self_at_login.hpp"

namespace fenra::server::routes::accord {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// The same path serves as the existence check that skips the token tests, the module for
// pkcs11-tool, the one entry in the fixture's allow list and the module named in the holders'
// requests, so all four stay in step.
constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
// The token is initialised with this PIN and every later login uses it; the proposal test also
// searches the captured log lines for it.
constexpr const char* kPin = "123456";

json::Value body_of(const http::Response& response) { return json::parse(response.body); }

// Sets the method and body alone, because most tests call the route functions directly; the router
// test adds the path and the peer itself.
http::Request post(std::string body) {
  http::Request request;
  request.method = "POST";
  request.body = std::move(body);
  return request;
}

// A missing member and one that is not a string both come back as an empty text, so a wrong shape
// shows up as a failed comparison instead of a null dereference.
std::string text_of(const json::Value& value, std::string_view name) {
  const json::Value* member = value.find(name);
  return member != nullptr && member->is_string() ? member->as_string() : "";
}

// The default subject is where the "subj-1" in the expected adopted texts comes from: it is taken
// from the row, not from the envelope.
records::Attestation row_with(std::string envelope, std::string attested = "subj-1") {
  records::Attestation row;
  row.attested_key_id = std::move(attested);
  row.attestation_envelope = json::parse(envelope);
  return row;
}

// Compares whole written envelopes, so an extra member fails as surely as a wrong one. With
// delegation allowed and no depth, the depth member is left out rather than written as null.
TEST(DutyRules, TheEnvelopeCarriesDelegationOnlyWhenAllowed) {
  const std::vector<std::string> duties{"moderate", "takedown"};
  EXPECT_EQ(json::write_compact(build_duty_conferral_envelope("s", duties, true, 5)),
            R"({"dimension":"trust:confers:v1","scope":["moderate","takedown"],)"
            R"("subject_key_id":"s","sub_delegation":true,"sub_delegation_depth":5})");
  EXPECT_EQ(json::write_compact(build_duty_conferral_envelope("s", duties, true, std::nullopt)),
            R"({"dimension":"trust:confers:v1","scope":["moderate","takedown"],)"
            R"("subject_key_id":"s","sub_delegation":true})");
  // The depth of 2 is passed on purpose: when delegation is not allowed, neither sub_delegation
  // nor its depth is written, not even as false.
  EXPECT_EQ(json::write_compact(build_duty_conferral_envelope("s", {"review"}, false, 2)),
            R"({"dimension":"trust:confers:v1","scope":["review"],"subject_key_id":"s"})");
}

// The count covers the row's own scrub key plus the additional ones, taken as a set of key ids. It
// decides whether a quorum is met, so one key signing repeatedly must not add seats.
TEST(DutyRules, DistinctScrubsCountEachKeyOnce) {
  records::Attestation row;
  row.scrub_key_id = "a";
  EXPECT_EQ(count_distinct_scrubs(row), 1u);
  // Three scrubs by b with different signatures still add one seat, which gives a and b, hence 2.
  // Below, the second a adds nothing and B adds one, hence 3.
  row.additional_scrubs = {{"b", "s"}, {"b", "t"}, {"b", "u"}};
  EXPECT_EQ(count_distinct_scrubs(row), 2u);
  row.additional_scrubs.push_back({"a", "v"});
  row.additional_scrubs.push_back({"B", "w"});  // byte equality: another key
  EXPECT_EQ(count_distinct_scrubs(row), 3u);
}

// The text is built from an envelope that may have come from elsewhere, so odd shapes must still
// give a sentence. A scope that is missing or neither text nor list reads as "?", while a list
// without any text in it leaves the place empty.
TEST(DutyRules, TheAdoptedText) {
  const std::string leaf = "leaf \u2014 may act, may not pass it on";
  // The depth counts when it is a whole number that is not negative and fits 64 bits: 2 reads as 2
  // hops, but 2.0, -1 and 18446744073709551616 (two to the 64th) fall back to the rail wording.
  // Delegation needs a JSON true; the text "true" is read as a leaf, whatever depth stands beside
  // it.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"scope":["infra:publish_rating","infra:classify_content"]})",
       "infra:publish_rating + infra:classify_content conferred on subj-1; sub-delegation: " + leaf},
      {R"({"scope":7})", "? conferred on subj-1; sub-delegation: " + leaf},
      {R"({})", "? conferred on subj-1; sub-delegation: " + leaf},
      {R"({"scope":"moderate"})", "moderate conferred on subj-1; sub-delegation: " + leaf},
      {R"({"scope":[1,"a",null,"b"]})", "a + b conferred on subj-1; sub-delegation: " + leaf},
      {R"({"scope":[1]})", " conferred on subj-1; sub-delegation: " + leaf},
      {R"({"scope":["m"],"sub_delegation":true,"sub_delegation_depth":2})",
       "m conferred on subj-1; sub-delegation: 2 further hop(s)"},
      {R"({"scope":["m"],"sub_delegation":true})",
       "m conferred on subj-1; sub-delegation: bounded only by the rail (5)"},
      {R"({"scope":["m"],"sub_delegation":true,"sub_delegation_depth":2.0})",
       "m conferred on subj-1; sub-delegation: bounded only by the rail (5)"},
      {R"({"scope":["m"],"sub_delegation":true,"sub_delegation_depth":-1})",
       "m conferred on subj-1; sub-delegation: bounded only by the rail (5)"},
      {R"({"scope":["m"],"sub_delegation":true,"sub_delegation_depth":18446744073709551616})",
       "m conferred on subj-1; sub-delegation: bounded only by the rail (5)"},
      {R"({"scope":["m"],"sub_delegation":"true","sub_delegation_depth":2})",
       "m conferred on subj-1; sub-delegation: " + leaf},
      {R"({"scope":["m"],"sub_delegation":false,"sub_delegation_depth":2})",
       "m conferred on subj-1; sub-delegation: " + leaf},
  };
  for (const auto& [envelope, expected] : cases) {
    EXPECT_EQ(conferred_text(row_with(envelope)), expected) << envelope;
  }
}

// A pkcs11 member that cannot be read must not fail the request: it gives empty settings, as
// though none had been sent.
TEST(DutyRules, TokenSettingsAreReadLeniently) {
  // Mind the order: the struct takes PIN, module, slot, while the array form in a request is PIN,
  // slot, module.
  const HsmHolderRef all{"0000", "/m.so", "9a"};
  struct Case {
    const char* pkcs11;
    HsmHolderRef expected;
  };
  // Reading is all or nothing. A number as user_pin also drops the good piv_slot beside it, and so
  // does a repeated name, even one nested inside a member that is otherwise ignored. A short array
  // fills the leading settings, but a fourth element voids the lot.
  const Case cases[] = {
      {R"({"user_pin":"0000","piv_slot":"9a","module_path":"/m.so","other":1})", all},
      {R"(["0000","9a","/m.so"])", all},
      {R"({"user_pin":null,"piv_slot":"9a"})", {std::nullopt, std::nullopt, "9a"}},
      {R"(["0000"])", {"0000", std::nullopt, std::nullopt}},
      {R"(42)", {}},
      {R"("0000")", {}},
      {R"(null)", {}},
      {R"({"user_pin":1234,"piv_slot":"9a"})", {}},
      {R"({"user_pin":"0000","user_pin":"1111"})", {}},
      {R"({"user_pin":"0000","nested":{"a":1,"a":2}})", {}},
      {R"(["0000","9a","/m.so","extra"])", {}},
  };
  for (const Case& c : cases) {
    // The settings are read as part of a whole holder object, because a bad value must also leave
    // the reader able to carry on with the object around it.
    const std::string body = std::string(R"({"key_id":"k","pkcs11":)") + c.pkcs11 + "}";
    json::Reader reader(body);
    const HolderRef holder = read_holder_ref(reader);
    EXPECT_EQ(holder.pkcs11.user_pin, c.expected.user_pin) << c.pkcs11;
    EXPECT_EQ(holder.pkcs11.piv_slot, c.expected.piv_slot) << c.pkcs11;
    EXPECT_EQ(holder.pkcs11.module_path, c.expected.module_path) << c.pkcs11;
  }
}

// The number needed is the numerator of the family's protocol, with or without the "quorum:"
// prefix: "quorum:3/5" gives 3 and "2/3" gives 2. Zero, an unreadable numerator or a protocol
// without a fraction gives 1, so a conferral never needs zero scrubs.
TEST(DutyRules, TheQuorumIsTheAccordFamilysAtLeastOne) {
  test::RosterDirectory directory;
  EXPECT_EQ(duty_quorum_needed(directory), 1u);  // no family
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"majority", 1}, {"founder_only", 1}, {"quorum:2/3", 2}, {"2/3", 2},
      {"quorum:1/3", 1}, {"quorum:3/5", 3}, {"quorum:0/3", 1}, {"quorum:x/3", 1},
  };
  for (const auto& [protocol, needed] : cases) {
    // Each round replaces the protocol of the one before on the same directory, so the function
    // has to read it afresh on every call.
    directory.entrench({}, protocol);
    EXPECT_EQ(duty_quorum_needed(directory), needed) << protocol;
  }
  directory.down = true;
  EXPECT_EQ(duty_quorum_needed(directory), 1u);
}

// The directory is never reached by a refusal of the request itself.
struct RefusalCase {
  std::string body;
  int status;
  // Compared with the reply's reason_id in full, unlike the message below.
  std::string reason;
  // Only the start of the message is compared, so a case can pin the part that matters and leave
  // the parser's own wording open.
  std::string error_prefix;
};

// Takes the route as a function pointer so that propose and cosign share one set of checks:
// status, exact reason, start of the message and the shape of the reply.
void expect_refusals(http::Response (*route)(const DutyState&, const http::Request&),
                     const std::vector<RefusalCase>& cases) {
  // The allow list holds one module that no case names, so a case that names a module gets the 403
  // and a case that names none goes on to the custody step.
  DutyState state{std::make_shared<test::RosterDirectory>(),
                  test::owner_token_access({"/usr/lib/allowed.so"})};
  for (const RefusalCase& c : cases) {
    const http::Response response = route(state, post(c.body));
    EXPECT_EQ(response.status, c.status) << c.body << " -> " << response.body;
    const json::Value body = body_of(response);
    EXPECT_EQ(text_of(body, "reason_id"), c.reason) << c.body;
    EXPECT_TRUE(text_of(body, "error").starts_with(c.error_prefix))
        << c.body << " -> " << text_of(body, "error");
    // A refusal carries the reason and the message and nothing else, so no partial or other state
    // can slip out with it.
    EXPECT_EQ(body.as_object().size(), 2u);
  }
}

// Walks the refusals in the order the route makes them: reading the body, the duties, the subject,
// the delegation depth, the module and at last the custody.
TEST(DutyPropose, RefusalsBeforeTheToken) {
  // A fragment without outer braces, so each case can append its own members. The USB path does
  // not exist, which means a request that passes every check still stops at the custody step and
  // needs no token.
  const std::string holder = R"("holder":{"key_id":"h","mldsa_usb_path":"/nonexistent-usb"})";
  const std::string known =
      R"(["consent_revocation", "moderate", "takedown", "review", "slash", "license", "grant"])";
  const std::string bad = "bad request: ";
  std::vector<RefusalCase> cases = {
      {"", 400, "accord.duty.bad_request", bad},
      {"{", 400, "accord.duty.bad_request", bad},
      {"[]", 400, "accord.duty.bad_request", bad},
      {R"({"subject_key_id":"s","duty":"moderate"})", 400, "accord.duty.bad_request",
       bad + "missing field `holder`"},
      {"{" + holder + R"(,"duty":"moderate"})", 400, "accord.duty.bad_request",
       bad + "missing field `subject_key_id`"},
      {R"({"holder":{"mldsa_usb_path":"/u"},"subject_key_id":"s","duty":"moderate"})", 400,
       "accord.duty.bad_request", bad + "missing field `key_id`"},
      {"{" + holder + R"(,"subject_key_id":7,"duty":"moderate"})", 400,
       "accord.duty.bad_request", bad + "invalid type"},
      {"{" + holder + R"(,"subject_key_id":"s","duties":"moderate"})", 400,
       "accord.duty.bad_request", bad + "invalid type"},
      {"{" + holder + R"(,"subject_key_id":"s","duty":"moderate","sub_delegation":null})", 400,
       "accord.duty.bad_request", bad + "invalid type"},
      {"{" + holder + R"(,"subject_key_id":"s","subject_key_id":"t","duty":"moderate"})", 400,
       "accord.duty.bad_request", bad + "duplicate field `subject_key_id`"},
      {"{" + holder + R"(,"subject_key_id":"s","duty":"moderate"} x)", 400,
       "accord.duty.bad_request", bad + "trailing characters"},
      {"{" + holder + R"(,"subject_key_id":"s","duty":"moderate","sub_delegation_depth":-1})",
       400, "accord.duty.bad_request", bad},
      {"{" + holder +
           R"(,"subject_key_id":"s","duty":"moderate","sub_delegation_depth":4294967296})",
       400, "accord.duty.bad_request", bad},
      {"{" + holder + R"(,"subject_key_id":"s","duty":"moderate","x":)" +
           std::string(200, '[') + std::string(200, ']') + "}",
       400, "accord.duty.bad_request", bad},
      {"{" + holder + ",\"subject_key_id\":\"s\",\"duty\":\"mod\xff\"}", 400,
       "accord.duty.bad_request", bad},
      // The duty check comes before the subject check.
      {"{" + holder + R"(,"subject_key_id":"  ","duty":"   "})", 400, "accord.duty.no_duty",
       "a conferral needs at least one duty. The \u00a711.10 walk recognizes " + known + "."},
      {"{" + holder + R"(,"subject_key_id":"s","duties":["zeta","alpha"]})", 400,
       "accord.duty.unknown_duty",
       "`alpha` is not a conferrable duty. The \u00a711.10 walk recognizes " + known +
           " \u2014 anything else would render"},
      {"{" + holder + R"(,"subject_key_id":"s","duty":"Moderate"})", 400,
       "accord.duty.unknown_duty", "`Moderate` is not"},
      {"{" + holder + R"(,"subject_key_id":" \u3000 ","duty":"moderate"})", 400,
       "accord.duty.no_subject",
       "a conferral needs a subject key_id \u2014 the identity the duty is granted TO"},
      {"{" + holder +
           R"(,"subject_key_id":"s","duty":"moderate","sub_delegation":false,"sub_delegation_depth":6})",
       400, "accord.duty.depth_over_rail",
       "sub_delegation_depth 6 exceeds the global rail of 5. Depth can only ever TIGHTEN"},
      {"{" + holder +
           R"(,"subject_key_id":"s","duty":"moderate","sub_delegation_depth":0})",
       400, "accord.duty.depth_without_delegation",
       "sub_delegation_depth was given but sub_delegation is false. `false` is a LEAF grant"},
      // Past every check of the request, a module the setting does not allow is refused before
      // anything is loaded or looked at.
      {R"({"holder":{"key_id":"h","mldsa_usb_path":"/nonexistent-usb","pkcs11":{"module_path":"/tmp/x.so"}},"subject_key_id":"s","duty":"moderate"})",
       403, "accord.duty.pkcs11_module",
       R"(PKCS#11 module "/tmp/x.so" is not allowed on this node: the setting accord.pkcs11_modules)"},
      // Then the custody refuses: the USB path is not there (an unreadable `pkcs11` leaves the
      // module to the setting).
      {"{" + holder + R"(,"subject_key_id":"s","duty":"moderate","sub_delegation":true,"sub_delegation_depth":5,"pkcs11":42})",
       400, "accord.duty.holder_custody",
       "the ML-DSA USB path is not a directory: /nonexistent-usb"},
  };
  expect_refusals(&propose_duty_conferral, cases);
}

// The body is cut off on purpose: a loopback peer gets the parser's 400, which proves the request
// reached the route, while another peer gets 403 before the body is read. The state therefore
// needs no token settings.
TEST(DutyRoutes, OnlyALoopbackPeerReachesThem) {
  const http::Router router =
      duty_router(std::make_shared<const DutyState>(DutyState{std::make_shared<test::RosterDirectory>()}));
  for (const char* path : {"/v1/accord/duty/propose", "/v1/accord/duty/cosign"}) {
    for (const auto& [peer, status] : {std::pair{"203.0.113.7", 403}, std::pair{"127.0.0.1", 400},
                                       std::pair{"::1", 400}}) {
      http::Request request = post("{");
      request.target = request.path = path;
      request.peer_address = peer;
      EXPECT_EQ(router.handle(request).status, status) << path << " from " << peer;
    }
  }
}

// A partial as the propose route would write it, hashed but not signed.
records::Attestation unsigned_partial() {
  records::Attestation row;
  row.attestation_id = "c0ffee00-0000-4000-8000-000000000000";
  // The proposer is both the attesting key and the first scrub, as in a real proposal.
  row.attesting_key_id = row.scrub_key_id = "holder-a";
  row.attested_key_id = "subj-1";
  row.attestation_type = "delegates_to";
  row.asserted_at = row.scrub_timestamp = base::Instant{1'800'000'000, 0};
  row.attestation_envelope = build_duty_conferral_envelope("subj-1", {"moderate"}, false, {});
  // Hashed over the canonical bytes of the envelope, since cosign computes the same hash from what
  // it receives; member order and spacing in the request then make no difference.
  row.original_content_hash = sha256_hex(json::jcs_canonical_bytes(row.attestation_envelope));
  // Filler: the clean case below gets as far as the custody step with it, so the signature plays
  // no part in the earlier refusals.
  row.scrub_signature_classical = "c2ln";
  row.persist_row_hash = "00";
  return row;
}

// The holder is JSON text spliced in as it stands, so callers can pass any form of it; the partial
// goes through the real codec.
std::string cosign_body(const records::Attestation& partial, std::string holder) {
  return R"({"holder":)" + holder + R"(,"partial":)" + codecs::write_attestation(partial) + "}";
}

// Covers the checks cosign makes before it opens any custody: reading the body, canonicalizing the
// envelope, comparing its hash, and then the module setting.
TEST(DutyCosign, RefusalsBeforeTheToken) {
  const std::string holder = R"({"key_id":"holder-b","mldsa_usb_path":"/nonexistent-usb"})";
  const records::Attestation clean = unsigned_partial();
  records::Attestation altered = clean;
  // The envelope now says takedown but the row keeps the hash made for moderate, which is the
  // mismatch the route has to catch.
  altered.attestation_envelope = build_duty_conferral_envelope("subj-1", {"takedown"}, false, {});
  records::Attestation upper = clean;
  // The hash is compared as text, so the same digest in upper case is refused as well.
  for (char& c : upper.original_content_hash) c = static_cast<char>(std::toupper(c));
  // A number with no finite double has no canonical form.
  const std::string huge = cosign_body(clean, holder);
  // The number goes in front of the envelope's first member. It reads as valid JSON, so the
  // refusal must come from the canonical form and carry its own reason, not bad_request. The
  // string it is copied from is the plain clean body, which also serves the trailing-characters
  // case.
  std::string unbounded = huge;
  unbounded.replace(unbounded.find(R"("dimension")"), 0, R"("n":1e400,)");
  const std::string bad = "bad request: ";
  const std::string tampered =
      "the partial's content hash does not match its envelope \u2014 it was altered after the "
      "first holder signed it.";
  // The two forms of the body, object and array, must lead to the same checks: a full array gets
  // through to the custody refusal, and an array with the holder alone is a bad request.
  std::vector<RefusalCase> cases = {
      {"", 400, "accord.duty.bad_request", bad},
      {R"({"holder":)" + holder + "}", 400, "accord.duty.bad_request",
       bad + "missing field `partial`"},
      {R"({"partial":)" + codecs::write_attestation(clean) + "}", 400, "accord.duty.bad_request",
       bad + "missing field `holder`"},
      {R"({"holder":)" + holder + R"(,"partial":7})", 400, "accord.duty.bad_request",
       bad + "invalid type"},
      {R"({"holder":)" + holder + R"(,"holder":)" + holder + "}", 400, "accord.duty.bad_request",
       bad + "duplicate field `holder`"},
      {huge + "]", 400, "accord.duty.bad_request", bad + "trailing characters"},
      {"[" + holder + "]", 400, "accord.duty.bad_request", bad},
      {unbounded, 400, "accord.duty.canonicalize",
       "the partial's envelope does not canonicalize: jcs (rfc 8785): "},
      // Tampered partials never reach the token (whose USB path here does not exist).
      {cosign_body(altered, holder), 400, "accord.duty.partial_tampered", tampered},
      {cosign_body(upper, holder), 400, "accord.duty.partial_tampered", tampered},
      // The array form reads the same; the custody then refuses.
      {"[" + holder + "," + codecs::write_attestation(clean) + "]", 400,
       "accord.duty.holder_custody", "the ML-DSA USB path is not a directory"},
      {cosign_body(clean, R"({"key_id":"holder-b","mldsa_usb_path":"/nonexistent-usb","pkcs11":["0","9a","/tmp/x.so"]})"),
       403, "accord.duty.pkcs11_module", R"(PKCS#11 module "/tmp/x.so" is not allowed)"},
  };
  expect_refusals(&post_duty_cosign, cases);
}

// Two holders on one SoftHSM2 token: holder-a signs with the slot-9c key, holder-b with the
// slot-9a key, each with the ML-DSA-65 seed wrapped on its own USB folder. Both holders' key
// records are registered in the backend's directory (as plain user keys: an accord_holder
// record needs custody evidence), so that admission can verify their scrubs.
class DutyOnToken : public node::sign_in::test::BackendTest {
 protected:
  // The order matters: the configuration must be written and named in the environment before any
  // token tool runs, and the directory must be in place before provision registers a key in it.
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or a fatal failure in the base SetUp ends that function alone, so it has to be
    // checked here before going on without a store.
    if (IsSkipped() || HasFailure()) return;
    if (!fs::exists(kModule)) GTEST_SKIP() << "SoftHSM2 is not installed (scripts/setup)";
    // The process id keeps parallel runs apart and the counter keeps the tests of one run apart,
    // so no test sees another's token.
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("fenra-duty-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    // An earlier process with the same id may have left its folder behind, and its token would
    // still be in it.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tokens");
    // The stream is a temporary, so the file is closed and flushed at the end of this statement,
    // before the tool below reads it.
    std::ofstream(dir_ / "softhsm2.conf") << "directories.tokendir = " << (dir_ / "tokens").string()
                                          << "\nobjectstore.backend = file\nlog.level = ERROR\n";
    ::setenv("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").c_str(), 1);
    // The child inherits SOFTHSM2_CONF set just above, so the token is created in this test's
    // folder and not in the system's token store.
    const Child init = run_child("softhsm2-util", {"--init-token", "--free", "--label", "piv",
                                                   "--pin", kPin, "--so-pin", "12345678"});
    // A tool that cannot be started is a matter of the machine and skips the test; one that runs
    // and fails is a real failure.
    if (!init.started) GTEST_SKIP() << "softhsm2-util cannot run: " << init.start_error;
    ASSERT_EQ(init.exit_code, 0) << init.err;
    state_.directory = backend_.store().directory();
    state_.token = test::owner_token_access({kModule});
    // The slot has to fit the key label, since provision wraps the seed with the key found by
    // label and then opens it again by slot.
    provision("holder-a", "9c", "Private key for Digital Signature");
    provision("holder-b", "9a", "Private key for PIV Authentication");
  }
  // Also runs after a skipped SetUp, when the folder path may still be empty. The variable is
  // process-wide, so it is cleared for the tests that follow.
  void TearDown() override {
    ::unsetenv("SOFTHSM2_CONF");
    // The overload with an error code does not throw on a file system error, so a failed clean-up
    // does not fail the test.
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  // Gives one identity all it needs: a key pair on the token, an ML-DSA-65 seed wrapped by that
  // key in its own folder, and a self-signed key record in the directory. Each step uses the
  // result of the one before.
  void provision(const std::string& key_id, const std::string& slot, const char* label) {
    const Child made = run_child("pkcs11-tool", {"--module", kModule, "--login", "--pin", kPin,
                                                 "--keypairgen", "--key-type", "EC:edwards25519",
                                                 "--label", label});
    // A fatal assertion returns from this helper but not from its caller, so SetUp carries on with
    // the next holder and the test is still marked as failed.
    ASSERT_EQ(made.exit_code, 0) << made.err;
    fs::create_directories(dir_ / key_id);
    const HsmHolderRef ref{kPin, kModule, slot};
    {
      // The extra block drops the signer and its hold on the token before the same key is opened
      // again through the route's own code below.
      keyring::Pkcs11SignerConfig config{kModule, kPin, label, {}, 0};
      const auto slot_key = keyring::Pkcs11Signer::create("accord-holder", config);
      keyring::UsbWrappedMlDsa65Signer::provision(dir_ / key_id, key_id, *slot_key);
    }
    // Opened the way a request would open it, so a label, slot or folder that does not fit shows
    // up here and not in the middle of a test.
    auto opened = open_holder_identity(key_id, (dir_ / key_id).string(), ref,
                                       test::admitted_module(kModule), {});
    // The message is evaluated only when the assertion fails, which is when the variant holds the
    // error, so the get cannot throw on success.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const verify::HardwareRootedSigner>>(opened))
        << std::get<HolderError>(opened).message;
    const auto& identity = std::get<std::shared_ptr<const verify::HardwareRootedSigner>>(opened);
    // Set back by a minute, so that the record is already valid when the scrubs made right
    // afterwards are checked against it.
    const std::string since = base::format_rfc3339(base::Instant{base::Instant::now().seconds - 60, 0});
    state_.directory->put_public_key(records::SignedKeyRecord{
        verify::build_federation_self_record(*identity, "user", since, std::nullopt, {})});
  }

  // The holder reference as a request carries it, the PIN in the positional form for holder-b.
  std::string holder(const std::string& key_id, const std::string& around = "") const {
    const std::string usb = (dir_ / key_id).string();
    // The form for holder-a names no slot, so its tests also depend on the default leading to the
    // 9c key it was provisioned with. Any other key id gets the positional form with slot 9a.
    const std::string pkcs11 =
        key_id == "holder-a"
            ? std::string(R"({"user_pin":")") + kPin + R"(","module_path":")" + kModule + "\"}"
            : std::string(R"([")") + kPin + R"(","9a",")" + kModule + "\"]";
    // The padding goes around the key id and not around the folder path, which has to name the
    // real directory.
    return R"({"key_id":")" + around + key_id + around + R"(","mldsa_usb_path":")" + usb +
           R"(","pkcs11":)" + pkcs11 + "}";
  }

  // The holder and the subject are sent with spaces around them, so every proposal made here also
  // checks that they are trimmed before they are signed. The fields are JSON members without
  // braces.
  http::Response propose(const std::string& fields) {
    return propose_duty_conferral(
        state_, post(R"({"holder":)" + holder("holder-a", " ") + R"(,"subject_key_id":" subj-1 ",)" +
                     fields + "}"));
  }
  // The partial is sent as the JSON value the earlier reply contained, so it travels between
  // holders as it would in use.
  http::Response cosign(const json::Value& partial, const std::string& key_id) {
    return post_duty_cosign(state_, post(R"({"holder":)" + holder(key_id) + R"(,"partial":)" +
                                         json::write_compact(partial) + "}"));
  }

  // Stores the accord family from which the routes take their quorum. Tests that do not call this
  // run with no family and so need a single scrub.
  void entrench_quorum(const std::string& protocol) {
    records::Family family;
    family.family_key_id = std::string(kAccordFamilyKeyId);
    family.family_name = "HUMANITY_ACCORD";
    family.founded_at = base::Instant{1'700'000'000, 0};
    family.consensus_protocol = protocol;
    state_.directory->put_family_local(family);
  }

  // Counts the delegates_to rows alone, so any other attestation about the subject cannot disturb
  // the expected number.
  std::size_t conferrals_for(const std::string& subject) const {
    std::size_t n = 0;
    for (const records::Attestation& row : state_.directory->list_attestations_for(subject)) {
      if (row.attestation_type == "delegates_to") ++n;
    }
    return n;
  }

  // Stays empty until SetUp gets past its skips, which TearDown relies on.
  fs::path dir_;
  DutyState state_;
};

TEST_P(DutyOnToken, AProposalIsSignedByTheHolderAndStoresNothing) {
  // Has to exist before the request is made, or the lines the route writes would be missed.
  base::log::Capture log;
  // The duties are trimmed, blanks and repeats are dropped, and the single duty joins them: "
  // moderate ", "", "moderate" and "takedown" become moderate and takedown. The unknown member is
  // ignored.
  const http::Response response = propose(
      R"("duties":[" moderate ","","moderate"],"duty":"takedown","sub_delegation":true,"sub_delegation_depth":5,"ignored":[1])");
  ASSERT_EQ(response.status, 200) << response.body;
  const json::Value body = body_of(response);
  EXPECT_EQ(json::write_compact(*body.find("scrub_count")), "1");
  EXPECT_EQ(json::write_compact(*body.find("quorum_needed")), "1");
  // One scrub already equals the quorum of one here, and still the proposal is not adopted: the
  // propose route does not admit anything by itself.
  EXPECT_EQ(*body.find("adopted"), json::Value(false));
  // The member is present and null in a proposal, whereas a cosign short of the quorum leaves it
  // out altogether.
  ASSERT_NE(body.find("conferred"), nullptr);
  EXPECT_TRUE(body.find("conferred")->is_null());

  const records::Attestation partial = codecs::read_attestation(*body.find("partial"));
  EXPECT_EQ(partial.attesting_key_id, "holder-a");  // stamped trimmed
  EXPECT_EQ(partial.scrub_key_id, "holder-a");
  EXPECT_EQ(partial.attested_key_id, "subj-1");
  EXPECT_EQ(partial.subject_key_ids, std::vector<std::string>{"subj-1"});
  EXPECT_EQ(partial.attestation_type, "delegates_to");
  EXPECT_EQ(partial.weight, 1.0);
  EXPECT_FALSE(partial.expires_at);
  const json::Value& envelope = partial.attestation_envelope;
  EXPECT_EQ(text_of(envelope, "dimension"), "trust:confers:v1");
  EXPECT_EQ(json::write_compact(*envelope.find("scope")), R"(["moderate","takedown"])");
  EXPECT_EQ(text_of(envelope, "subject_key_id"), "subj-1");
  EXPECT_EQ(*envelope.find("sub_delegation"), json::Value(true));
  EXPECT_EQ(json::write_compact(*envelope.find("sub_delegation_depth")), "5");
  // The next holder's route computes this same hash, so a proposal that failed here would be
  // refused as altered.
  EXPECT_EQ(partial.original_content_hash, sha256_hex(json::jcs_canonical_bytes(envelope)));

  // Nothing is stored: the partial waits for the other holders.
  EXPECT_EQ(conferrals_for("subj-1"), 0u);
  EXPECT_TRUE(state_.directory->list_attestations_by("holder-a").empty());
  bool logged = false;
  for (const std::string& line : log.lines()) {
    logged = logged || line.find("duty conferral PROPOSED") != std::string::npos;
    EXPECT_EQ(line.find(kPin), std::string::npos) << line;  // the PIN is never logged
  }
  EXPECT_TRUE(logged);
}

TEST_P(DutyOnToken, TwoHoldersReachTheQuorumAndTheConferralIsAdmitted) {
  // Admission wants the subject to be a key this node knows.
  provision("subj-1", "9d", "Private key for slot 9d");
  entrench_quorum("quorum:2/3");
  const http::Response proposed = propose(R"("duty":"review")");
  ASSERT_EQ(proposed.status, 200) << proposed.body;
  // Copies the value out while the parsed body still lives; a reference would dangle once this
  // statement ends.
  const json::Value partial = *body_of(proposed).find("partial");
  EXPECT_EQ(json::write_compact(*body_of(proposed).find("quorum_needed")), "2");

  // The proposer signing again is one seat signing twice.
  const http::Response again = cosign(partial, "holder-a");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(text_of(body_of(again), "reason_id"), "accord.duty.already_signed");
  EXPECT_TRUE(text_of(body_of(again), "error").starts_with("holder-a has already scrubbed"));
  EXPECT_EQ(conferrals_for("subj-1"), 0u);

  base::log::Capture log;
  // Uses the proposer's partial again, since the refused attempt returned none. The scrubs are
  // then holder-a and holder-b, 2 of the 2 needed, and the row is admitted within this same call.
  const http::Response adopted = cosign(partial, "holder-b");
  ASSERT_EQ(adopted.status, 200) << adopted.body;
  const json::Value body = body_of(adopted);
  EXPECT_EQ(*body.find("adopted"), json::Value(true));
  EXPECT_EQ(json::write_compact(*body.find("scrub_count")), "2");
  EXPECT_EQ(json::write_compact(*body.find("quorum_needed")), "2");
  EXPECT_EQ(text_of(body, "conferred"),
            "review conferred on subj-1; sub-delegation: leaf \u2014 may act, may not pass it on");
  const records::Attestation row = codecs::read_attestation(*body.find("partial"));
  ASSERT_EQ(row.additional_scrubs.size(), 1u);
  // The second signature is added beside the first, and the proposer stays the attesting key, as
  // the stored row confirms below.
  EXPECT_EQ(row.additional_scrubs[0].scrub_key_id, "holder-b");

  const auto stored = state_.directory->list_attestations_for("subj-1");
  ASSERT_EQ(stored.size(), 1u);
  // The row keeps the id it was proposed with, so the directory and the reply speak of the same
  // conferral.
  EXPECT_EQ(stored[0].attestation_id, row.attestation_id);
  EXPECT_EQ(stored[0].attesting_key_id, "holder-a");
  bool logged = false;
  for (const std::string& line : log.lines()) {
    logged = logged || line.find("DUTY CONFERRAL ADOPTED") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_P(DutyOnToken, ShortOfQuorumThePartialIsHandedOnAndAForgedScrubIsRefusedAtAdmission) {
  entrench_quorum("quorum:3/5");
  const http::Response proposed = propose(R"("duty":"slash")");
  ASSERT_EQ(proposed.status, 200) << proposed.body;
  // Two scrubs against the three needed: the reply is still a success and hands back the grown
  // partial for the next holder.
  const http::Response short_of =
      cosign(*body_of(proposed).find("partial"), "holder-b");
  ASSERT_EQ(short_of.status, 200) << short_of.body;
  const json::Value body = body_of(short_of);
  EXPECT_EQ(*body.find("adopted"), json::Value(false));
  EXPECT_EQ(json::write_compact(*body.find("scrub_count")), "2");
  EXPECT_EQ(json::write_compact(*body.find("quorum_needed")), "3");
  EXPECT_EQ(body.find("conferred"), nullptr);
  EXPECT_EQ(conferrals_for("subj-1"), 0u);

  // A third "holder" whose scrub does not verify: the quorum count is reached, the admission
  // refuses, nothing is stored and no partial comes back.
  records::Attestation partial = codecs::read_attestation(*body.find("partial"));
  // The invented seat reuses holder-a's signatures, which cannot verify for another key.
  partial.additional_scrubs.push_back({"holder-z", partial.scrub_signature_classical,
                                       partial.scrub_signature_pqc, std::nullopt});
  // Renaming this seat also lets holder-b sign again without the already-signed refusal. The count
  // is then holder-a, holder-x, holder-z and the new holder-b, 4 against 3, so the request gets as
  // far as the admission, where the signatures are verified.
  partial.additional_scrubs.front().scrub_key_id = "holder-x";  // holder-b's seat forged away
  const http::Response refused = cosign(codecs::attestation_value(partial), "holder-b");
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_EQ(text_of(body_of(refused), "reason_id"), "accord.duty.refused");
  EXPECT_TRUE(text_of(body_of(refused), "error").starts_with("the substrate refused the conferral: "));
  EXPECT_EQ(body_of(refused).find("partial"), nullptr);
  EXPECT_EQ(conferrals_for("subj-1"), 0u);
}

TEST_P(DutyOnToken, TheCustodyOfAnotherHolderIsRefused) {
  // holder-b's USB folder opened under holder-a's name: the seed is not holder-a's to open.
  const std::string body = R"({"holder":{"key_id":"holder-a","mldsa_usb_path":")" +
                           (dir_ / "holder-b").string() + R"(","pkcs11":[")" + kPin +
                           R"(","9a",")" + kModule +
                           R"("]},"subject_key_id":"subj-1","duty":"grant"})";
  // Slot 9a is the very key that wrapped this seed and the PIN is right, so the name holder-a is
  // the one thing that does not fit, and that alone must refuse the custody.
  const http::Response response = propose_duty_conferral(state_, post(body));
  EXPECT_EQ(response.status, 400) << response.body;
  EXPECT_EQ(text_of(body_of(response), "reason_id"), "accord.duty.holder_custody");
  // A wrong PIN is the token's refusal, with no PIN in the reply.
  const std::string wrong = R"({"holder":{"key_id":"holder-a","mldsa_usb_path":")" +
                            (dir_ / "holder-a").string() + R"(","pkcs11":{"user_pin":"999999","module_path":")" +
                            kModule + R"("}},"subject_key_id":"subj-1","duty":"grant"})";
  // Here the folder does belong to holder-a, so the refusal comes from the login.
  const http::Response pin = propose_duty_conferral(state_, post(wrong));
  EXPECT_EQ(pin.status, 400) << pin.body;
  EXPECT_EQ(text_of(body_of(pin), "reason_id"), "accord.duty.holder_custody");
  EXPECT_EQ(pin.body.find("999999"), std::string::npos);
}

// Runs each of the token tests once per store backend, since admission and listing go through the
// backend's own directory; the plain tests above do not touch a store and run once.
INSTANTIATE_TEST_SUITE_P(Backends, DutyOnToken, ::testing::ValuesIn(node::sign_in::test::backend_names()));

}  // namespace
}  // namespace fenra::server::routes::accord
