// The accord family genesis: the founders' checks in their order over real hybrid signatures,
// and the assemble route behind the owner gate (a real certificate store) over a directory of
// plain containers: the genesis file in the outbox, the genesis attestation handed to the
// node's signer, and the entrenched family row, stored once and never replaced.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "routes/accord/genesis_assembly.hpp"
#include "routes/accord/genesis_routes.hpp"
#include "server/tests/accord_test_support.hpp"
#include "node/sign_in/session.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "server/tests/owner_node_fixture.hpp"

namespace fenra::server::routes::accord {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace owner = ::fenra::server::test;

// Sets the founder role explicitly because the assembly refuses a seat with no role or with
// another one.
ThresholdMember founder(const test::Holder& holder) {
  ThresholdMember seat = holder.seat();
  seat.role = records::ThresholdRole::founder;
  return seat;
}

// An empty protocol keeps the one the builder wrote, quorum:2/3 for three ids. Any other text
// overwrites it, which lets a test state a protocol that does not fit the members.
json::Value envelope_of(const std::vector<std::string>& ids, const std::string& protocol = "") {
  json::Value envelope = build_genesis_envelope(kAccordFamilyKeyId, "HUMANITY_ACCORD", ids);
  if (!protocol.empty()) *envelope.as_object().find("consensus_protocol") = json::Value(protocol);
  return envelope;
}

// The signature covers the canonical JSON bytes of the envelope. Canonical form sorts object keys,
// so the same envelope verifies however its keys were ordered, while a change to any value breaks
// the signature.
ThresholdSignature sign(const test::Holder& holder, const json::Value& envelope) {
  return holder.sign_text(json::jcs_canonical_bytes(envelope));
}

// Builds the JSON form of the signatures, which the genesis carries in its body next to the
// envelope.
json::Value signatures_value(const std::vector<ThresholdSignature>& signatures) {
  json::Array out;
  for (const ThresholdSignature& s : signatures) out.push_back(threshold_signature_value(s));
  return json::Value(std::move(out));
}

GenesisAssembleRequest request_of(json::Value envelope, std::vector<ThresholdMember> founders,
                                  std::vector<ThresholdSignature> signatures) {
  GenesisAssembleRequest request;
  request.envelope = std::move(envelope);
  request.founders = std::move(founders);
  // The JSON form has to be built before the next line moves the vector away; swapped, it would be
  // made from a moved-from list.
  request.signatures_value = signatures_value(signatures);
  request.signatures = std::move(signatures);
  return request;
}

// Gives the refusal text, or "assembled" on success, so a case that wrongly passes shows up as a
// text mismatch and not as an exception from the wrong variant alternative.
std::string assembly_error(const GenesisAssembleRequest& request) {
  auto got = assemble_accord_family_genesis(request, "2026-01-01T00:00:00+00:00");
  return std::holds_alternative<std::string>(got) ? std::get<std::string>(got) : "assembled";
}

TEST(GenesisAssembly, TwoOfThreeFoundersAssembleTheGenesis) {
  const json::Value envelope = envelope_of({"A1", "B1", "C1"});
  // Founders in another order than the envelope's members: the lists are compared sorted.
  const auto request =
      request_of(envelope, {founder(test::c()), founder(test::a()), founder(test::b())},
                 {sign(test::a(), envelope), sign(test::b(), envelope)});
  auto got = assemble_accord_family_genesis(request, "2026-01-01T00:00:00+00:00");
  // The streamed text is evaluated only when the assertion fails, that is, when the variant does
  // hold the error string.
  ASSERT_TRUE(std::holds_alternative<SignedMrgObject>(got)) << std::get<std::string>(got);
  const SignedMrgObject& genesis = std::get<SignedMrgObject>(got);
  EXPECT_EQ(genesis.kind, "accord_family_genesis");
  EXPECT_EQ(genesis.key_id, kAccordFamilyKeyId);
  EXPECT_EQ(genesis.created_at, "2026-01-01T00:00:00+00:00");
  // The assembled object has no outer signatures of its own. The founders' signatures sit in the
  // body, in the same JSON form in which they were supplied.
  EXPECT_FALSE(genesis.signatures.has_value());
  EXPECT_EQ(*genesis.body.find("family"), envelope);
  EXPECT_EQ(*genesis.body.find("founder_signatures"), request.signatures_value);

  // Another family key id names the object, nothing else.
  json::Value other = envelope;
  *other.as_object().find("family_key_id") = json::Value("other-family");
  auto renamed = assemble_accord_family_genesis(
      request_of(other, {founder(test::a()), founder(test::b()), founder(test::c())},
                 {sign(test::a(), other), sign(test::c(), other)}),
      "t");
  ASSERT_TRUE(std::holds_alternative<SignedMrgObject>(renamed));
  EXPECT_EQ(std::get<SignedMrgObject>(renamed).key_id, "other-family");
}

// Several inputs break more than one rule, and the expected text then shows which check comes
// first. A check moved to another place would change the answer for those cases.
TEST(GenesisAssembly, EachCheckRefusesInItsOrder) {
  const json::Value envelope = envelope_of({"A1", "B1", "C1"});
  const std::vector<ThresholdMember> founders{founder(test::a()), founder(test::b()),
                                              founder(test::c())};
  const ThresholdSignature a = sign(test::a(), envelope);
  const ThresholdSignature b = sign(test::b(), envelope);
  // Keeps a valid Ed25519 half but drops the other, which must make the whole signature count for
  // nothing.
  ThresholdSignature b_classical_only = b;
  b_classical_only.mldsa65_signature_base64.reset();
  ThresholdSignature a_again = a;
  std::vector<ThresholdMember> roleless = founders;
  roleless[1].role.reset();
  std::vector<ThresholdMember> member_role = founders;
  member_role[0].role = records::ThresholdRole::member;
  std::vector<ThresholdMember> shared_key = founders;
  // C1 takes over A1's Ed25519 key and keeps its own ML-DSA-65 key. Sharing one half is already
  // enough to be refused.
  shared_key[2].ed25519_public_key_base64 = shared_key[0].ed25519_public_key_base64;
  const test::Holder d("D1", 4);
  const json::Value four = envelope_of({"A1", "B1", "C1", "D1"});
  // Two of four is refused because 2 · 2 = 4 is not greater than 4: two separate pairs of founders
  // could each reach such a quorum.
  const json::Value four_half = envelope_of({"A1", "B1", "C1", "D1"}, "quorum:2/4");
  // N says 3 while the envelope lists four members, so the protocol contradicts its own roster.
  const json::Value three_of_four = envelope_of({"A1", "B1", "C1", "D1"}, "quorum:2/3");
  std::vector<ThresholdMember> four_founders = founders;
  four_founders.push_back(founder(d));
  // An empty member list also contradicts the N of 3, but the comparison with the founders comes
  // first and gives the answer.
  json::Value no_members = envelope;
  no_members.as_object().find("members")->as_array().clear();
  // The extra member is a bare number, not an object, and is reported like a member whose key id
  // is missing.
  json::Value unkeyed = envelope;
  unkeyed.as_object().find("members")->as_array().push_back(json::Value(3));
  // This list does not match the founders either, yet the repeat is what gets reported, so
  // duplicates are looked for before the two lists are compared.
  json::Value repeated = envelope_of({"A1", "B1", "A1"});
  // Written by hand because the builder always sets a protocol. The signatures given with it do
  // not cover this envelope, but the missing protocol is refused before any signature is counted.
  json::Value no_protocol =
      json::parse(R"({"members":[{"key_id":"A1"},{"key_id":"B1"},{"key_id":"C1"}]})");
  const std::string malformed = "malformed accord family envelope: ";

  // The signature cases at the end all reach the final count, where only distinct founders with
  // both halves valid over this very envelope are counted. The same founder twice therefore gives
  // 1, and two signatures over the four-member envelope give 0.
  const struct {
    const char* name;
    GenesisAssembleRequest request;
    std::string error;
  } cases[] = {
      {"members not an array", request_of(json::parse(R"({"members":{}})"), founders, {a, b}),
       malformed + "missing or non-array `members`"},
      {"a member without a key id", request_of(unkeyed, founders, {a, b}),
       malformed + "a member has no string `key_id`"},
      {"a repeated member", request_of(repeated, founders, {a, b}),
       "roster lists key_id \"A1\" more than once"},
      {"members that are not the founders", request_of(no_members, founders, {a, b}),
       "envelope members [] do not match supplied founders [\"A1\", \"B1\", \"C1\"]"},
      {"one key on two seats", request_of(envelope, shared_key, {a, b}),
       "founder \"C1\" reuses another founder's public key (one key, multiple seats)"},
      {"a founder without a role", request_of(envelope, roleless, {a, b}),
       "member \"B1\" is not role:founder"},
      {"a founder with the member role", request_of(envelope, member_role, {a, b}),
       "member \"A1\" is not role:founder"},
      {"no protocol", request_of(no_protocol, founders, {a, b}),
       malformed + "missing `consensus_protocol`"},
      {"a protocol that is not a quorum",
       request_of(envelope_of({"A1", "B1", "C1"}, "unanimous"), founders, {a, b}),
       malformed + "consensus_protocol unanimous is not quorum:M/N"},
      {"N is not the member count", request_of(three_of_four, four_founders, {a, b}),
       malformed + "consensus_protocol N=3 != member count 4"},
      {"not a strict majority", request_of(four_half, four_founders, {a, b}),
       "consensus_protocol quorum:2/4 is not a strict majority (need 2\u00b7M > N)"},
      {"one signature", request_of(envelope, founders, {a}),
       "founder quorum not met: 1 valid distinct signatures, need 2"},
      {"the same founder twice", request_of(envelope, founders, {a, a_again}),
       "founder quorum not met: 1 valid distinct signatures, need 2"},
      {"a signature without its ML-DSA-65 half",
       request_of(envelope, founders, {a, b_classical_only}),
       "founder quorum not met: 1 valid distinct signatures, need 2"},
      {"signatures over another envelope",
       request_of(envelope, founders, {sign(test::a(), four), sign(test::b(), four)}),
       "founder quorum not met: 0 valid distinct signatures, need 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(assembly_error(c.request), c.error) << c.name;
}

// The genesis route's node: the owner bound, the accord holders it has registered, and the one
// family row it may hold.
class GenesisDirectory : public owner::OwnerDirectory {
 public:
  std::vector<records::KeyRecord> holders;
  // Mutable because the put below is const in the interface. Puts are appended without a check for
  // duplicates, so a second store of the same family would show up as a second row.
  mutable std::vector<records::Family> families;  // every put, in order
  // Makes the holder listing throw, which the route has to turn into a store error and not into an
  // empty list of holders.
  bool holders_down = false;

  std::vector<records::KeyRecord> list_keys_by_identity_type(std::string_view type) const override {
    if (holders_down) throw std::runtime_error("keys unreadable");
    // Holders are handed out for this one identity type; another type gets an empty list.
    return type == "accord_holder" ? holders : std::vector<records::KeyRecord>{};
  }
  std::optional<records::Family> lookup_family(std::string_view key) const override {
    for (const records::Family& family : families) {
      if (family.family_key_id == key) return family;
    }
    return std::nullopt;
  }
  void put_family_local(const records::Family& family) const override {
    families.push_back(family);
  }
};

// Calls the route handler directly, without a server, over real owner certificates and a recording
// signer. Each test gets a fresh fixture, so counts of emitted attestations and stored families
// start at zero.
class GenesisRoute : public ::testing::Test {
 protected:
  GenesisRoute() {
    // The process id keeps parallel test processes apart. Tests within one process share the path,
    // so leftovers are removed before each one; an old genesis file would otherwise spoil the
    // checks that none was written.
    home_ = fs::temp_directory_path() / ("fenra-genesis-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    ::setenv("FENRA_HOME", home_.c_str(), 1);
    sqlite_ = store::sqlite::open("sqlite::memory:", true);
    directory_ = std::make_shared<GenesisDirectory>();
    // All three founders start out as registered holders, which the entrenching step requires. The
    // refusal test takes C1 away again.
    for (const test::Holder* h : {&test::a(), &test::b(), &test::c()}) {
      directory_->holders.push_back(h->key_record());
    }
    state_.directory = directory_;
    // The store holds the owner, used below as root-1, and an observer, who can sign in but does
    // not have the owner's role.
    state_.certs = owner::owner_cert_store(sqlite_, directory_,
                                           {{"obs-1", "Observer", engine::lens::WaRole::observer}});
    // Stands in for the node's signer: it keeps what it was asked to attest and returns a made-up
    // row id, numbered from 1.
    state_.emit_self = [this](records::EmitAttestationInput input) {
      emitted_.push_back(std::move(input));
      return std::string("genesis-row-") + std::to_string(emitted_.size());
    };
  }
  ~GenesisRoute() override {
    ::unsetenv("FENRA_HOME");
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // Mints a session token for the given certificate id and calls the handler. An empty id leaves
  // the authorization header out, which is how the missing-token case is made.
  http::Response assemble(const std::string& body, const std::string& wa_id = "root-1") {
    http::Request request;
    request.method = "POST";
    request.path = "/v1/accord/genesis/assemble";
    if (!wa_id.empty()) {
      request.headers.emplace_back("authorization", "Bearer " + node::sign_in::mint_session_token(wa_id));
    }
    request.body = body;
    return accord_genesis_assemble(state_, request);
  }
  // An empty founders list stands for the usual three, so this helper cannot build a request that
  // has no founders.
  std::string body(const json::Value& envelope, const std::vector<ThresholdSignature>& signatures,
                   std::vector<ThresholdMember> founders = {}) const {
    if (founders.empty()) founders = {founder(test::a()), founder(test::b()), founder(test::c())};
    json::Array seats;
    for (const ThresholdMember& f : founders) seats.push_back(threshold_member_value(f));
    json::Object out;
    out.push_back("envelope", envelope);
    out.push_back("founders", json::Value(std::move(seats)));
    out.push_back("signatures", signatures_value(signatures));
    return json::write_compact(json::Value(std::move(out)));
  }
  // The file name is fixed, so a later assembly writes over the earlier file and does not add
  // another.
  fs::path genesis_file() const {
    return home_ / "mrg" / "outbox" / "accord_family_genesis" / "humanity_accord_genesis.json";
  }

  fs::path home_;
  std::shared_ptr<store::sqlite::SqliteBackend> sqlite_;
  std::shared_ptr<GenesisDirectory> directory_;
  AccordState state_;
  std::vector<records::EmitAttestationInput> emitted_;
};

TEST_F(GenesisRoute, TheOwnerAssemblesAndEntrenchesTheAccordOnce) {
  // Has to exist before the request is made, since the log line checked near the end is emitted
  // during it.
  base::log::Capture logs;
  const json::Value envelope = envelope_of({"A1", "B1", "C1"});
  const std::string signed_body =
      body(envelope, {sign(test::a(), envelope), sign(test::c(), envelope)});
  const http::Response answer = assemble(signed_body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json::Value got = json::parse(answer.body);
  EXPECT_EQ(got.find("consensus_protocol")->as_string(), "quorum:2/3");
  EXPECT_TRUE(got.find("entrenched")->as_bool());
  EXPECT_EQ(got.find("family_key_id")->as_string(), kAccordFamilyKeyId);
  const json::Value& genesis = *got.find("genesis");
  EXPECT_EQ(genesis.find("kind")->as_string(), "accord_family_genesis");
  EXPECT_EQ(*genesis.find("body")->find("family"), envelope);

  // The file holds the same object; the attestation names the seats; the row is entrenched.
  std::ifstream in(genesis_file(), std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(file.empty());
  // Reads the file back into an object before comparing, so the check is about content and not
  // about how the JSON was laid out on disk.
  EXPECT_EQ(signed_object_value(read_signed_object(json::parse(file))), genesis);
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].attestation_type, "accord_family_genesis");
  EXPECT_EQ(emitted_[0].cohort_scope, "federation");
  EXPECT_EQ(emitted_[0].subject_key_ids, (std::vector<std::string>{"A1", "B1", "C1"}));
  ASSERT_EQ(directory_->families.size(), 1u);
  const records::Family& family = directory_->families[0];
  EXPECT_EQ(family.family_key_id, kAccordFamilyKeyId);
  EXPECT_EQ(family.family_name, "HUMANITY_ACCORD");
  EXPECT_EQ(family.consensus_protocol, "quorum:2/3");
  EXPECT_TRUE(family.consensus_protocol_entrenched);
  ASSERT_EQ(family.members.size(), 3u);
  EXPECT_EQ(family.members[0].role, std::optional<std::string>("founder"));
  // Each seat joins at the moment the family is founded, so both times come from one instant.
  EXPECT_EQ(family.members[0].joined_at, family.founded_at);
  // The first 19 characters run from the year to the second, as in 2026-01-01T00:00:00. What
  // follows, a fraction or a zone suffix, may be written differently in the two places and is left
  // out.
  EXPECT_EQ(base::format_rfc3339(family.founded_at).substr(0, 19),
            genesis.find("created_at")->as_string().substr(0, 19));
  bool logged = false;
  for (const base::log::Event& event : logs.events()) {
    logged =
        logged || event.message.starts_with("assembled + entrenched the HUMANITY_ACCORD family");
  }
  EXPECT_TRUE(logged);

  // Again: re-verified, the file rewritten and a further attestation, the family row untouched.
  ASSERT_EQ(assemble(signed_body).status, 200);
  EXPECT_EQ(emitted_.size(), 2u);
  EXPECT_EQ(directory_->families.size(), 1u);
}

TEST_F(GenesisRoute, RefusalsAnswerBeforeTheirWrites) {
  const json::Value envelope = envelope_of({"A1", "B1", "C1"});
  const std::string signed_body =
      body(envelope, {sign(test::a(), envelope), sign(test::b(), envelope)});
  const std::string owner_only =
      "registering an accord holder requires the owner (SYSTEM_ADMIN) role";
  // The order of the cases follows the order of the checks. Text that is not JSON still answers
  // 401 when no token is given, so the caller is checked before the body is parsed, and an
  // observer with a fully valid body gets 403.
  const struct {
    std::string body;
    std::string wa_id;
    int status;
    std::string error;  // a prefix
    bool file_written;
  } cases[] = {
      {"not json", "", 401, "missing bearer session token", false},
      {signed_body, "obs-1", 403, owner_only, false},
      {"{", "root-1", 400, "bad request: ", false},
      {signed_body + " x", "root-1", 400, "bad request: ", false},
      {R"({"envelope":{},"founders":[]})", "root-1", 400, "bad request: missing field `signatures`",
       false},
      {R"([{},[],[],4])", "root-1", 400, "bad request: invalid length 4", false},
      {body(envelope, {sign(test::a(), envelope)}), "root-1", 409,
       "assemble genesis: founder quorum not met: 1 valid distinct signatures, need 2", false},
  };
  // No case leaves a file behind, the one with too few founder signatures included, so the
  // signatures are checked before the outbox is written.
  for (const auto& c : cases) {
    const http::Response answer = assemble(c.body, c.wa_id);
    EXPECT_EQ(answer.status, c.status) << c.body;
    const std::string error = json::parse(answer.body).find("error")->as_string();
    EXPECT_TRUE(error.starts_with(c.error)) << c.body << " -> " << error;
    EXPECT_EQ(fs::exists(genesis_file()), c.file_written) << c.body;
  }
  EXPECT_TRUE(emitted_.empty());
  EXPECT_TRUE(directory_->families.empty());

  // A seat that is not a registered holder: refused after the file, before any record.
  directory_->holders.pop_back();
  http::Response answer = assemble(signed_body);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(json::parse(answer.body).find("error")->as_string(),
            "cannot entrench C1 as a HUMANITY_ACCORD seat \u2014 it is not a registered, "
            "custody-verified accord_holder (every seat must be admitted via the FIPS "
            "custody-gated POST /v1/accord/holder)");
  EXPECT_TRUE(fs::exists(genesis_file()));
  // C1 registered under other keys than the seat the signatures were checked against.
  directory_->holders.push_back(test::Holder("C1", 9).key_record());
  const http::Response swapped = assemble(signed_body);
  EXPECT_EQ(swapped.status, 409);
  EXPECT_EQ(json::parse(swapped.body).find("error")->as_string(),
            json::parse(answer.body).find("error")->as_string());
  // C1 is missing here too, yet the unreadable directory answers 503 and not the 409 for an
  // unregistered seat, so a store failure is not mistaken for a missing holder.
  directory_->holders.pop_back();
  directory_->holders_down = true;
  answer = assemble(signed_body);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(json::parse(answer.body).find("error")->as_string(), "store: keys unreadable");
  directory_->holders_down = false;
  // With the real C1 back the holder check passes, so the next request gets as far as the signer.
  directory_->holders.push_back(test::c().key_record());

  // The signer fails: the genesis is not recorded and no family row is stored.
  state_.emit_self = [](records::EmitAttestationInput) -> std::string {
    throw std::runtime_error("signer offline");
  };
  answer = assemble(signed_body);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(json::parse(answer.body).find("error")->as_string(),
            "record accord family genesis: signer offline");
  EXPECT_TRUE(emitted_.empty());
  EXPECT_TRUE(directory_->families.empty());
}

}  // namespace
}  // namespace fenra::server::routes::accord
