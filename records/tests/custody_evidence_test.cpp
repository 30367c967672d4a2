// Custody evidence: which form a stored value reads as, and the structural custody check of
// each form under a policy, refusal by refusal with its kind and text.

#include "fenra/records/custody_evidence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hardware_attestation_policy.hpp"
#include "records/tests/android_attestation_chain.hpp"

namespace fenra::records {
namespace {

namespace json = base::json;
using keyring::HardwareType;
using namespace custody;

json::Value parse(const std::string& text) { return json::parse(text); }

// Complete Android evidence: a chain, an integrity token and strongbox_backed true, which classes
// it as AndroidStrongbox. The certificate bytes are arbitrary, as the structural check of this
// form does not parse them.
const std::string kAndroid =
    R"({"Android":{"key_attestation_chain":[[1,2],[3]],"play_integrity_token":"t","strongbox_backed":true}})";
// Here discrete is false, which classes the evidence as TpmFirmware. The register entry (index 7,
// digest [9]) and the timestamp 5 are read back below to show that the nested quote survives
// parsing.
const std::string kTpm =
    R"({"Tpm":{"tpm_version":"2.0","manufacturer":"IFX","discrete":false,"quote":{"quoted":[1],)"
    R"("signature":[2],"pcr_selection":[3],"qualifying_data":[4],"pcr_values":[{"index":7,"digest":[9]}],)"
    R"("timestamp":5},"ek_cert":[1],"ak_public_key":[2]}})";

std::string platform_evidence(const std::string& platform,
                              const std::string& captured = "2026-05-01T00:00:00Z") {
  // The platform text goes in as raw JSON and the capture time as a quoted string, so callers can
  // pass an ill-formed time and still get a document that parses.
  return R"({"platform_attestation":)" + platform + R"(,"nonce_captured_at":")" + captured + "\"}";
}

// Hashes the decoded bytes, not the hex letters: "0102" is hashed as two bytes. The commitments
// must be made this way to match the check.
std::string sha_hex(const std::string& hex) {
  return base::hex_encode(crypto::sha256(base::hex_decode(hex)));
}

// A generation attestation over certificate bytes "0102" (slot 9c) and "0304", "05" (chain).
json::Value generation(const std::function<void(json::Value&)>& edit = {}) {
  // A consistent attestation: the object's key_id, the signed holder_key_id and the key id the
  // tests pass are each "holder", the tier is one policy() accepts, and the commitments are
  // computed from the same hex the body carries. Left unedited it passes the structural check. The
  // signature fields are mere placeholders of text and numbers, so passing here says nothing about
  // signatures.
  json::Value v = parse(R"({"schema":"fenra.mrg.signed-object.v1",
      "kind":"accord_holder_custody_attestation","key_id":"holder","created_at":"c",
      "signatures":[1,2],
      "body":{"signed_envelope":{"custody_tier":"portable_2fa","holder_key_id":"holder",
        "ed25519_public_key_base64":"e","mldsa65_public_key_sha256":"m",
        "yubikey_piv_attestation_9c_sha256":")" +
                        sha_hex("0102") + R"(",
        "yubikey_attestation_chain_sha256":[")" +
                        sha_hex("0304") + R"(",")" + sha_hex("05") + R"("],
        "signed_at":"2026-04-01T00:00:00Z"},
      "ed25519_signature_base64":"s","yubikey_piv_attestation_9c_hex":"0102",
      "yubikey_attestation_chain_hex":["0304","05"]}})");
  // The edit comes last, once the commitments are in place, so changing a certificate leaves its
  // old commitment behind and produces a mismatch. An empty std::function tests false, which is
  // why callers may omit the edit.
  if (edit) edit(v);
  return v;
}

TEST(AttestationEvidence, ReadsTheFirstFormThatFits) {
  struct Case {
    const char* name;
    std::string value;
    // The numbers follow the order of the alternatives in the variant: 0 platform evidence, 1
    // signed generation attestation, 2 Android generation chain, 3 test marker. Reordering the
    // variant means renumbering the cases.
    int form;  // the variant index, -1: fits none
  };
  // The forms differ in how strict they are. Platform evidence and the signed object tolerate
  // extra keys, and a value carrying the keys of both reads as platform because that form is tried
  // first. The Android generation form and the test marker refuse an unknown key. Tags are
  // case-sensitive, a platform holds exactly one tag, and certificate bytes are arrays of numbers
  // up to 255, so 256 or base64 text fits no form.
  const Case cases[] = {
      {"platform", platform_evidence(kAndroid), 0},
      {"platform with the signed form's keys too",
       R"({"platform_attestation":)" + kAndroid +
           R"(,"nonce_captured_at":"2026-05-01T00:00:00Z","schema":"x","kind":"k","key_id":"i",)"
           R"("created_at":"c","body":{}})",
       0},
      {"platform tag in lower case",
       platform_evidence(R"({"android":{"key_attestation_chain":[],"strongbox_backed":false}})"),
       -1},
      {"platform with two tags",
       platform_evidence(
           R"({"Ios":{"secure_enclave":true},"Software":{"key_derivation":"a","storage":"b","security_warning":"c"}})"),
       -1},
      {"tpm", platform_evidence(kTpm), 0},
      {"nonce not an instant", platform_evidence(kAndroid, "yesterday"), -1},
      {"cert as base64 text",
       platform_evidence(
           R"({"ExternalSecureElement":{"hardware_class":"h","attestation_cert_der":"AQI=",)"
           R"("attestation_chain_der":[],"fips_certified":true,"touch_always":true}})"),
       -1},
      {"byte out of range",
       platform_evidence(
           R"({"Android":{"key_attestation_chain":[[256]],"strongbox_backed":false}})"),
       -1},
      {"generation with signatures", json::write_compact(generation()), 1},
      {"android generation",
       R"({"android_key_attestation_leaf_hex":"00","android_key_attestation_chain_hex":[],"challenge_policy":"generation_only"})",
       2},
      {"android generation with an extra key",
       R"({"android_key_attestation_leaf_hex":"00","android_key_attestation_chain_hex":[],"challenge_policy":"generation_only","x":1})",
       -1},
      {"android generation with another policy",
       R"({"android_key_attestation_leaf_hex":"00","android_key_attestation_chain_hex":[],"challenge_policy":"live"})",
       -1},
      // The policy is a one-word closed set: its word, the word as a one-member object whose
      // value is null, or (the evidence being buffered untagged content) its index.
      {"android generation, policy as a unit object",
       R"({"android_key_attestation_leaf_hex":"00","android_key_attestation_chain_hex":[],"challenge_policy":{"generation_only":null}})",
       2},
      {"android generation, policy as its index",
       R"({"android_key_attestation_leaf_hex":"00","android_key_attestation_chain_hex":[],"challenge_policy":0})",
       2},
      {"android generation, policy object with a value",
       R"({"android_key_attestation_leaf_hex":"00","android_key_attestation_chain_hex":[],"challenge_policy":{"generation_only":1}})",
       -1},
      {"android generation, policy object with two members",
       R"({"android_key_attestation_leaf_hex":"00","android_key_attestation_chain_hex":[],"challenge_policy":{"generation_only":null,"live":null}})",
       -1},
      {"android generation, policy index past the last word",
       R"({"android_key_attestation_leaf_hex":"00","android_key_attestation_chain_hex":[],"challenge_policy":1})",
       -1},
      {"android generation, policy in another case",
       R"({"android_key_attestation_leaf_hex":"00","android_key_attestation_chain_hex":[],"challenge_policy":"Generation_Only"})",
       -1},
      {"test marker", R"({"tier":"SoftwareOnly_TEST","test_anchor":false})", 3},
      {"test marker of another tier", R"({"tier":"SoftwareOnly","test_anchor":false})", -1},
      {"test marker with an extra key", R"({"tier":"SoftwareOnly_TEST","test_anchor":true,"x":0})",
       -1},
      {"not an object", "[1]", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The negative test has to come first: casting -1 to std::size_t below would compare against a
    // huge index instead of expecting a throw.
    if (c.form < 0) {
      EXPECT_THROW(parse_attestation_evidence(parse(c.value)), EvidenceReadError);
    } else {
      EXPECT_EQ(parse_attestation_evidence(parse(c.value)).index(),
                static_cast<std::size_t>(c.form));
    }
  }
  // The evidence is taken out into a named local, because the reference on the next statement
  // points into it and would dangle if the parse result were a temporary.
  const auto tpm =
      std::get<HardwareCustodyEvidence>(parse_attestation_evidence(parse(platform_evidence(kTpm))));
  const auto& quote = *std::get<TpmAttestation>(tpm.platform_attestation).quote;
  // Both dereferences, here and for the quote, rely on optional parts that kTpm supplies; evidence
  // without them would make these reads invalid.
  EXPECT_EQ(*quote.pcr_values, (std::vector<PcrValue>{{7, {9}}}));
  EXPECT_EQ(quote.timestamp, 5u);
}

TEST(AttestationEvidence, GenerationBodyOptionalAndRequiredMembers) {
  // generation() has no mldsa65_signature_base64, so the unedited value already covers the
  // optional member: it reads, and the field stays empty. The certificate chain is the contrasting
  // case, a member whose absence makes the whole value unreadable.
  json::Value without_pqc = generation();
  const auto read = std::get<GenerationCustodyAttestation>(parse_attestation_evidence(without_pqc));
  EXPECT_FALSE(read.body.mldsa65_signature_base64);
  EXPECT_EQ(read.body.yubikey_attestation_chain_hex, (std::vector<std::string>{"0304", "05"}));
  json::Value without_chain = generation();
  // set returns a reference to the stored member, so writing the body back over itself gives a
  // reference to the body inside without_chain.
  json::Object& body =
      without_chain.as_object().set("body", *without_chain.find("body")).as_object();
  // The member is left out by copying the others into a new object in their order, which then
  // replaces the body. Everything else in the attestation is unchanged, so the throw can be put
  // down to this one member.
  json::Object trimmed;
  for (const auto& [key, value] : body.members()) {
    if (key != "yubikey_attestation_chain_hex") trimmed.push_back(key, value);
  }
  without_chain.as_object().set("body", std::move(trimmed));
  EXPECT_THROW(parse_attestation_evidence(without_chain), EvidenceReadError);
}

TEST(AttestationEvidence, AnEnvelopeMemberOutsideItsSevenIsSkippedWithItsValue) {
  // The return type is a plain value, so the envelope is copied out before the parsed evidence it
  // belongs to is destroyed.
  const auto envelope_of = [](const json::Value& v) {
    return std::get<GenerationCustodyAttestation>(parse_attestation_evidence(v))
        .body.signed_envelope;
  };
  const json::Value extra = generation([](json::Value& v) {
    // Works on copies and writes them back from the inside out, envelope into body and then body
    // into the value; without the two set calls the additions would be lost.
    json::Object body = v.find("body")->as_object();
    json::Object envelope = body.find("signed_envelope")->as_object();
    // The extra member has a nested value, so the reader must step over a whole array inside an
    // object, not just one scalar, before going on.
    envelope.push_back("custody_note", json::parse(R"({"nested":[1,"two"]})"));
    // Differs from custody_tier in its first letter alone. If names were matched without regard to
    // case, this would clash with the real tier, and the two envelopes would no longer compare
    // equal.
    envelope.push_back("Custody_tier", "not the member of that name");
    body.set("signed_envelope", std::move(envelope));
    v.as_object().set("body", std::move(body));
  });
  // Equality with the untouched envelope shows both that reading succeeded and that neither extra
  // member changed a known field.
  EXPECT_EQ(envelope_of(extra), envelope_of(generation()));
}

HardwareAttestationPolicy policy() {
  HardwareAttestationPolicy p;
  // Accepts the hardware types numbered 1 to 13 except SoftwareOnly, which leaves twelve. A
  // refusal text further down lists them by name in alphabetical order, so a new type needs both
  // this bound and that text changed.
  for (int t = 1; t <= 13; ++t) {
    if (t != static_cast<int>(HardwareType::SoftwareOnly)) {
      p.accepted_hardware_types.insert(static_cast<HardwareType>(t));
    }
  }
  // One day. The freshness test is built on this limit, and its expected text spells it out as
  // 86400s.
  p.max_nonce_age = std::chrono::seconds(86'400);
  p.accepted_custody_tiers = {"portable_2fa"};
  return p;
}

// Turns a refusal into "kind | text" so that one comparison covers both. The call's result is
// dropped, so "accepted" says no more than that nothing was thrown. An exception of another type
// is not caught here and fails the test.
std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const FederationError& error) {
    return std::string(error.kind_token()) + " | " + error.what();
  }
  return "accepted";
}

const std::array<std::uint8_t, 32> kKey{};
// The kind and opening text shared by the refusals that concern the evidence itself; cases add
// just their reason. Refusals for hardware type, incompleteness and staleness have kinds of their
// own and do not start with it.
const std::string kHolder =
    "federation_accord_holder_requires_attestation_evidence | "
    "accord_holder row requires non-null attestation_evidence "
    "(key_id=\"holder\"): ";

TEST(CustodyCheck, StructureRefusalsAndClasses) {
  const HardwareAttestationPolicy p = policy();
  // Returns a closure that refusal can call later. The evidence is captured by value because the
  // parameter is gone once this lambda returns, while the policy outlives the calls and is held by
  // reference.
  const auto structure = [&](std::optional<json::Value> evidence) {
    return [&p, evidence] { p.check_structure("holder", kKey, evidence); };
  };
  // Absent evidence and a JSON null are told apart: an empty optional gives "missing", a present
  // null gives "null".
  EXPECT_EQ(refusal(structure(std::nullopt)), kHolder + "missing");
  EXPECT_EQ(refusal(structure(json::Value(nullptr))), kHolder + "null");
  // refusal catches FederationError alone, so this also shows that check_structure turns the
  // reader's EvidenceReadError into a refusal instead of letting it escape.
  EXPECT_EQ(refusal(structure(parse(R"({"a":1})"))),
            kHolder +
                "malformed: data did not match any variant of untagged enum AttestationEvidence");
  // With complete evidence the class comes from a flag inside it: strongbox_backed true gives
  // AndroidStrongbox here, and discrete false gives TpmFirmware next.
  EXPECT_EQ(p.check_structure("holder", kKey, parse(platform_evidence(kAndroid))),
            HardwareType::AndroidStrongbox);
  EXPECT_EQ(p.check_structure("holder", kKey, parse(platform_evidence(kTpm))),
            HardwareType::TpmFirmware);

  struct Case {
    const char* name;
    std::string platform;
    std::string text;
  };
  const std::string software =
      R"({"Software":{"key_derivation":"a","storage":"b","security_warning":"c"}})";
  // The class is tested against the policy before completeness, so software evidence is refused by
  // type. The missing list names each gap at once, not just the first. An iOS key outside the
  // enclave is still classed IosSecureEnclave, with secure_enclave listed as missing, and
  // app_attest does not make up for the absent device_check_token. For the TPM an empty
  // manufacturer counts as missing, and so does a quote whose pcr_values are empty.
  const Case cases[] = {
      {"software not accepted", software,
       "federation_hardware_type_not_accepted | accord_holder hardware_type \"SoftwareOnly\" not "
       "accepted by policy (accepted=[\"AndroidKeystore\", \"AndroidStrongbox\", \"AwsCloudHsm\", "
       "\"AzureHsm\", \"ExternalSecureElement\", \"GcpCloudHsm\", \"IntelSgx\", "
       "\"IosSecureEnclave\", \"MacOsSecureEnclave\", \"TpmDiscrete\", \"TpmFirmware\", "
       "\"YubiHsm\"])"},
      {"android without chain or token",
       R"({"Android":{"key_attestation_chain":[],"strongbox_backed":false}})",
       "federation_attestation_evidence_incomplete | accord_holder attestation_evidence "
       "incomplete (hardware_type=\"AndroidKeystore\", missing=[\"key_attestation_chain\", "
       "\"play_integrity_token\"])"},
      {"ios outside the enclave", R"({"Ios":{"secure_enclave":false,"app_attest":[1]}})",
       "federation_attestation_evidence_incomplete | accord_holder attestation_evidence "
       "incomplete (hardware_type=\"IosSecureEnclave\", missing=[\"secure_enclave\", "
       "\"device_check_token\"])"},
      {"tpm quote without pcr values",
       R"({"Tpm":{"tpm_version":"2.0","manufacturer":"","discrete":true,"quote":{"quoted":[],)"
       R"("signature":[],"pcr_selection":[],"qualifying_data":[],"pcr_values":[],"timestamp":0}}})",
       "federation_attestation_evidence_incomplete | accord_holder attestation_evidence "
       "incomplete (hardware_type=\"TpmDiscrete\", missing=[\"ek_cert\", \"ak_public_key\", "
       "\"manufacturer\", \"pcr_values\"])"},
      {"secure element with empty fields",
       R"({"ExternalSecureElement":{"hardware_class":"","attestation_cert_der":[],)"
       R"("attestation_chain_der":[],"fips_certified":true,"touch_always":true}})",
       "federation_attestation_evidence_incomplete | accord_holder attestation_evidence "
       "incomplete (hardware_type=\"ExternalSecureElement\", missing=[\"hardware_class\", "
       "\"attestation_cert_der\", \"attestation_chain_der\"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(structure(parse(platform_evidence(c.platform)))), c.text);
  }
  // With SoftwareOnly accepted, software evidence is incomplete with its one marker.
  HardwareAttestationPolicy lenient = p;
  // Accepting the type takes away the first refusal but does not let software evidence in: its
  // three fields are filled, and the completeness step still reports a marker in place of a field
  // name.
  lenient.accepted_hardware_types.insert(HardwareType::SoftwareOnly);
  EXPECT_EQ(
      refusal([&] { lenient.check_structure("holder", kKey, parse(platform_evidence(software))); }),
      "federation_attestation_evidence_incomplete | accord_holder attestation_evidence "
      "incomplete (hardware_type=\"SoftwareOnly\", missing=[\"software_only_not_accepted\"])");
}

TEST(CustodyCheck, GenerationAttestationInOrder) {
  const HardwareAttestationPolicy p = policy();
  // An empty optional here means accepted without a hardware class. It is not a refusal, which
  // would be thrown, so callers must not read it as a failure.
  EXPECT_EQ(p.check_structure("holder", kKey, generation()), std::nullopt);
  // Makes an edit that replaces the value at a path of member names. The edits run later, inside
  // generation(), which is why both path and value are captured by copy.
  const auto set = [](std::initializer_list<const char*> path, json::Value value) {
    // The path's own copy: the list's array ends with the call that wrote it.
    return [path = std::vector<const char*>(path), value](json::Value& v) {
      json::Value* node = &v;
      const char* last = nullptr;
      for (const char* key : path) {
        // Steps down one level late, so that the final key is left for the write after the loop.
        // For body, signed_envelope, signed_at the second key moves into body, the third into
        // signed_envelope, and signed_at is then set there. Writing each child back through set
        // yields a reference that can be changed.
        if (last != nullptr) node = &node->as_object().set(last, *node->find(last));
        last = key;
      }
      node->as_object().set(last, value);
    };
  };
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    std::string reason;
  };
  const std::string altered = " \u2014 the evidence was altered after signing";
  // Each case breaks the valid attestation and expects the first refusal met. The tier case spoils
  // the slot 9c hex too, and the tier is what gets reported, so certificates are looked at later.
  // With one certificate left the counts are 1 against 2 and the lists are refused before any
  // pairing; with "0304" and "06" entry 0 matches and the refusal names entry 1.
  const Case cases[] = {
      {"schema", set({"schema"}, "fenra.mrg.signed-object.v2"),
       "custody attestation schema fenra.mrg.signed-object.v2 is not the recognized "
       "fenra.mrg.signed-object.v1 \u2014 a schema change is a contract change persist must "
       "adopt consciously"},
      {"kind", set({"kind"}, "other"),
       "custody attestation kind other is not accord_holder_custody_attestation"},
      {"holder", set({"body", "signed_envelope", "holder_key_id"}, "someone"),
       "custody attestation holder_key_id someone does not match the row key_id holder \u2014 "
       "a holder cannot present another holder's custody proof"},
      {"object key id", set({"key_id"}, "other"),
       "custody attestation object key_id other disagrees with its signed holder_key_id holder"},
      {"tier before any certificate",
       [&](json::Value& v) {
         set({"body", "signed_envelope", "custody_tier"}, "desk")(v);
         set({"body", "yubikey_piv_attestation_9c_hex"}, "zz")(v);
       },
       "custody_tier desk is not accepted (accepted: [\"portable_2fa\"])"},
      {"empty chain",
       [&](json::Value& v) {
         set({"body", "yubikey_attestation_chain_hex"}, json::Array{})(v);
       },
       "custody attestation carries an EMPTY attestation chain \u2014 a leaf with no path above "
       "it is not custody evidence"},
      {"chain and commitments differ in length",
       set({"body", "yubikey_attestation_chain_hex"}, json::Array{"0304"}),
       "yubikey_attestation_chain: 1 evidence cert(s) but 2 signed sha256 commitment(s) \u2014 "
       "the lists must correspond element for element"},
      {"slot 9c not hex", set({"body", "yubikey_piv_attestation_9c_hex"}, "0x"),
       "yubikey_piv_attestation_9c_hex is not hex: "},
      {"slot 9c altered", set({"body", "yubikey_piv_attestation_9c_hex"}, "0103"),
       "yubikey_piv_attestation_9c: the certificate does not match its signed sha256 "
       "commitment" +
           altered},
      {"chain altered", set({"body", "yubikey_attestation_chain_hex"}, json::Array{"0304", "06"}),
       "yubikey_attestation_chain[1]: the certificate does not match its signed sha256 "
       "commitment" +
           altered},
      {"signed_at", set({"body", "signed_envelope", "signed_at"}, "soon"),
       "custody attestation signed_at soon is not RFC 3339: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        refusal([&] { p.check_structure("holder", kKey, generation(c.edit)); });
    // Compares just the length of the expected text, since the hex and RFC 3339 refusals end in a
    // colon followed by a detail that the case does not spell out.
    EXPECT_EQ(text.substr(0, kHolder.size() + c.reason.size()), kHolder + c.reason);
  }
  // Commitments in upper case still match.
  json::Value upper = generation();
  set({"body", "signed_envelope", "yubikey_piv_attestation_9c_sha256"}, [] {
    // Puts the hex digits A to F of the commitment in upper case. The cast to unsigned char is
    // needed because std::toupper is undefined for negative char values.
    std::string s = sha_hex("0102");
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }())(upper);
  EXPECT_EQ(p.check_structure("holder", kKey, upper), std::nullopt);
  HardwareAttestationPolicy no_tokens = p;
  // Although the generation form returns no class, it is still subject to the hardware policy: it
  // is admitted under ExternalSecureElement, so removing that type refuses it.
  no_tokens.accepted_hardware_types.erase(HardwareType::ExternalSecureElement);
  // 62 is the exact length of the expected prefix; the type name and the accepted list after it
  // are left unchecked.
  EXPECT_EQ(refusal([&] { no_tokens.check_structure("holder", kKey, generation()); }).substr(0, 62),
            "federation_hardware_type_not_accepted | accord_holder hardware");
}

TEST(CustodyCheck, AndroidGenerationAndTestMarker) {
  const HardwareAttestationPolicy p = policy();
  // The one-byte certificates are enough, because both refusals below concern what the walk needs
  // around it: first the record's key, then an anchor.
  const json::Value android = parse(
      R"({"android_key_attestation_leaf_hex":"00","android_key_attestation_chain_hex":["01"],"challenge_policy":"generation_only"})");
  EXPECT_EQ(refusal([&] { p.check_structure("holder", std::nullopt, android); }),
            kHolder +
                "an Android generation-custody chain is walked against the record's own Ed25519 "
                "key, and no key was supplied \u2014 refusing rather than admitting it unwalked");
  // Now the key is present, but policy() leaves android_root_ders empty. No anchors means refusal,
  // not a skipped walk.
  EXPECT_EQ(refusal([&] { p.check_structure("holder", kKey, android); }),
            kHolder +
                "no Google attestation anchor is available to walk an Android chain to \u2014 "
                "refusing (fail closed)");
  // The marker has to pass two gates. The first is its own flag, and false is refused whatever the
  // environment; the next call sets it to true and is stopped by the second gate, the test anchor
  // not being live.
  EXPECT_EQ(refusal([&] {
              p.check_structure("holder", kKey,
                                parse(R"({"tier":"SoftwareOnly_TEST","test_anchor":false})"));
            }),
            kHolder + "SoftwareOnly_TEST marker without test_anchor:true");
  EXPECT_EQ(refusal([&] {
              p.check_structure("holder", kKey,
                                parse(R"({"tier":"SoftwareOnly_TEST","test_anchor":true})"));
            }),
            kHolder +
                "SoftwareOnly_TEST custody marker refused: test anchor not live \u2014 "
                "production accord custody requires platform_attestation (FenraPersist#545)");
}

// The Android generation chain walked to the policy's anchors, tried in order, against the
// record's own key; the class follows from the KeyMint security level (where the key is kept),
// not from the level the attestation itself was made at.
TEST(CustodyCheck, AndroidGenerationChainIsWalkedToAnAnchor) {
  using records::test::AttestationChain;
  using records::test::key_description;
  // One key is certified by each of the chains below, and its raw 32 bytes serve as the record's
  // own key. The chains therefore differ in root and security level, not in the key they attest.
  const records::test::Pkey key = records::test::ed25519_key();
  const std::array<std::uint8_t, 32> own = records::test::raw_ed25519(key.get());
  // The level given to key_description decides the class: 2 leads to AndroidStrongbox, 1 to
  // AndroidKeystore and 0 to SoftwareOnly.
  const AttestationChain strongbox(key.get(), key_description(2));
  const AttestationChain tee(key.get(), key_description(1));
  const AttestationChain software(key.get(), key_description(0));
  // Same key and level as the strongbox chain but with a root of its own, so its anchor is well
  // formed and still cannot vouch for the other chains.
  const AttestationChain stranger(key.get(), key_description(2));
  // The attestation was made at level 2 but the key is kept at level 1. It must be classed
  // AndroidKeystore; going by the attestation level would overstate it as AndroidStrongbox.
  const AttestationChain kept_in_tee(key.get(), key_description(2, {}, 1));
  // Carries the leaf and one intermediate as hex of their DER bytes. The root is left out of the
  // evidence, since trust must come from the policy's anchors and not from what the holder
  // presents.
  const auto evidence = [](const AttestationChain& chain) {
    return parse(R"({"android_key_attestation_leaf_hex":")" + base::hex_encode(chain.leaf_der()) +
                 R"(","android_key_attestation_chain_hex":[")" +
                 base::hex_encode(chain.intermediate_der()) +
                 R"("],"challenge_policy":"generation_only"})");
  };
  HardwareAttestationPolicy p = policy();
  // The first anchor vouches for no chain here: the second one decides.
  p.android_root_ders = {stranger.root_der(), strongbox.root_der(), tee.root_der()};
  // The stranger's root is tried first and fails, so an acceptance here shows that one failing
  // anchor does not end the search.
  EXPECT_EQ(p.check_structure("holder", own, evidence(strongbox)), HardwareType::AndroidStrongbox);
  EXPECT_EQ(p.check_structure("holder", own, evidence(tee)), HardwareType::AndroidKeystore);
  p.android_root_ders.push_back(kept_in_tee.root_der());
  EXPECT_EQ(p.check_structure("holder", own, evidence(kept_in_tee)),
            HardwareType::AndroidKeystore);
  // Takes the extra root off again, back to the three anchors set at the start, for the refusals
  // that follow.
  p.android_root_ders.pop_back();
  // An accord holder's Android chain has no nonce to age.
  EXPECT_NO_THROW(p.check("holder", own, evidence(tee), base::Instant{4'000'000'000, 0}));

  const std::string refused = kHolder + "android key attestation refused: ";
  // Every anchor failed: the last one's refusal is told.
  const std::string chain_refused = refused + "attestation chain invalid: ";
  // No anchor for the software chain is listed yet, so it fails as a chain. Its class is not
  // reached, although the policy would refuse that too.
  EXPECT_EQ(refusal([&] {
              p.check_structure("holder", own, evidence(software));
            }).substr(0, chain_refused.size()),
            chain_refused);
  std::array<std::uint8_t, 32> other = own;
  // Flipping one bit is enough: the chain still reaches its anchor, but the key it attests is no
  // longer the record's, so evidence made for one key cannot be used for another.
  other[0] ^= 1;
  EXPECT_EQ(refusal([&] { p.check_structure("holder", other, evidence(tee)); }),
            refused + "attested key is not the pinned key (lifted attestation)");
  // With its root listed the same software chain now walks, and the refusal moves on from the
  // chain to the class.
  p.android_root_ders.push_back(software.root_der());
  const std::string not_accepted =
      "federation_hardware_type_not_accepted | accord_holder hardware_type ";
  // The 30 characters are "SoftwareOnly" with its quotes (14) plus " not accepted by" (16); for
  // AndroidStrongbox below the sum is 18 + 16 = 34.
  EXPECT_EQ(refusal([&] {
              p.check_structure("holder", own, evidence(software));
            }).substr(0, not_accepted.size() + 30),
            not_accepted + "\"SoftwareOnly\" not accepted by");
  // This chain passed earlier under the same anchors, so the refusal comes from the accepted set
  // alone: a sound walk does not override the policy.
  p.accepted_hardware_types.erase(HardwareType::AndroidStrongbox);
  EXPECT_EQ(refusal([&] {
              p.check_structure("holder", own, evidence(strongbox));
            }).substr(0, not_accepted.size() + 34),
            not_accepted + "\"AndroidStrongbox\" not accepted by");
}

// Chains made by an independent X.509 library (tools/vectors/gen_custody_chain_vectors.py), each
// walked to its own root as the only anchor: the class follows from the attested level, a leaf
// for another key is a lifted attestation, an intermediate the anchor did not sign breaks it.
TEST(CustodyCheck, ChainsMadeElsewhereAreWalkedAndClassed) {
  std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/vectors/custody_chains.json",
                   std::ios::binary);
  // Stops the test with a clear message when the file is absent; otherwise the failure would
  // surface later as a parse error on empty text.
  ASSERT_TRUE(in) << "cannot open vectors/custody_chains.json";
  std::ostringstream text;
  text << in.rdbuf();
  const json::Value doc = json::parse(text.str());
  const std::vector<std::uint8_t> own_bytes =
      base::hex_decode(doc.find("own_ed25519_hex")->as_string());
  // Has to hold before the copy below: more than 32 bytes would write past the array, and fewer
  // would leave zeros at the end of the key.
  ASSERT_EQ(own_bytes.size(), 32u);
  std::array<std::uint8_t, 32> own{};
  std::copy(own_bytes.begin(), own_bytes.end(), own.begin());
  const std::string refused = kHolder + "android key attestation refused: ";
  // Maps the short outcome word in the vector file to the start of the result text. Results are
  // compared up to that length, so the entries may stop before the details that vary.
  const std::map<std::string, std::string> outcomes = {
      {"AndroidStrongbox", "class AndroidStrongbox"},
      {"AndroidKeystore", "class AndroidKeystore"},
      {"SoftwareOnly",
       "federation_hardware_type_not_accepted | accord_holder hardware_type \"SoftwareOnly\" "
       "not accepted by"},
      {"lifted", refused + "attested key is not the pinned key (lifted attestation)"},
      {"chain invalid", refused + "attestation chain invalid: "},
  };
  std::size_t seen = 0;
  for (const json::Value& c : doc.find("cases")->as_array()) {
    const std::string name = c.find("name")->as_string();
    SCOPED_TRACE(name);
    // A fresh policy for each case keeps its root as the sole anchor, so a chain cannot pass by
    // way of an anchor left from the case before.
    HardwareAttestationPolicy p = policy();
    p.android_root_ders = {base::hex_decode(c.find("root_hex")->as_string())};
    const json::Value evidence =
        parse(R"({"android_key_attestation_leaf_hex":")" + c.find("leaf_hex")->as_string() +
              R"(","android_key_attestation_chain_hex":[")" +
              c.find("intermediate_hex")->as_string() + R"("],"challenge_policy":"generation_only"})");
    std::string got;
    try {
      // An accepted chain is written as "class" and its name, a refusal as kind and text, so one
      // comparison serves both. "no class" matches none of the outcomes and would fail the case.
      const auto type = p.check_structure("holder", own, evidence);
      got = type ? "class " + std::string(keyring::name(*type)) : "no class";
    } catch (const FederationError& error) {
      got = std::string(error.kind_token()) + " | " + error.what();
    }
    // at throws for an outcome word the map does not know, so a new word in the vectors fails the
    // test instead of passing unchecked.
    const std::string& expected = outcomes.at(c.find("expected")->as_string());
    EXPECT_EQ(got.substr(0, expected.size()), expected);
    ++seen;
  }
  // Guards against a shortened or empty case list, with which the loop would pass without testing
  // anything. Adding vectors means raising this number.
  EXPECT_EQ(seen, 5u);
}

// The evidence is the complete Android form throughout, and just its capture time changes, so a
// refusal can come from age alone. The limit is 86400 seconds before now, inclusive.
TEST(CustodyCheck, FreshnessOfThePlatformNonce) {
  const HardwareAttestationPolicy p = policy();
  const base::Instant now = base::parse_rfc3339("2026-05-02T00:00:00Z");
  const auto check = [&](const std::string& captured) {
    return refusal(
        [&] { p.check("holder", kKey, parse(platform_evidence(kAndroid, captured)), now); });
  };
  EXPECT_EQ(check("2026-05-01T00:00:00Z"), "accepted");  // exactly the greatest age
  // One second earlier makes the age 86401 seconds, which is over the limit. The text gives the
  // capture time in a different layout from the input, with a space and "UTC" in place of "T" and
  // "Z".
  EXPECT_EQ(check("2026-04-30T23:59:59Z"),
            "federation_attestation_evidence_stale | accord_holder attestation_evidence stale "
            "(captured_at=2026-04-30 23:59:59 UTC, max_age=86400s)");
  EXPECT_EQ(check("2027-01-01T00:00:00Z"), "accepted");  // a capture in the future is fresh
  // The generation form has no freshness test.
  EXPECT_EQ(refusal([&] { p.check("holder", kKey, generation(), now); }), "accepted");
}

}  // namespace
}  // namespace fenra::records
