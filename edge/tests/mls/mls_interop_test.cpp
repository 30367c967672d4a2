// Our MLS layer against an independent implementation of RFC 9420 (ts-mls) and of X-Wing HPKE
// (@hpke/core with @hpke/hybridkem-x-wing), through the transcripts under tests/vectors that
// tools/vectors/gen_mls_vectors.sh writes:
//  - we rebuild ts-mls's KeyPackage for us byte for byte from the same key material, join its
//    group from its Welcome, and follow its Commits and messages to the same exporter values;
//  - ts-mls joined from a Welcome of ours, followed our commit and read our message; the values
//    it derived are in the file, and a run of our code with the same fixed randomness must
//    reach them again.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/edge/mls/group.hpp"
#include "mls/codec.hpp"
#include "mls/messages.hpp"
#include "mls/suite.hpp"

namespace fenra::edge::mls {
namespace {

namespace json = base::json;

json::Value load(const std::string& name) {
  std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/vectors/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("missing vector file " + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

const std::string& str(const json::Value& v, std::string_view key) { return v.find(key)->as_string(); }
Bytes hexof(const json::Value& v, std::string_view key) { return unhex(str(v, key)); }
std::uint64_t num(const json::Value& v, std::string_view key) {
  return std::stoull(v.find(key)->as_number().text);
}

// Hands out the given byte strings in order; a draw of another length is a test failure.
RandomFill replay(std::vector<Bytes> draws) {
  auto queue = std::make_shared<std::vector<Bytes>>(std::move(draws));
  auto next = std::make_shared<std::size_t>(0);
  return [queue, next](std::span<std::uint8_t> out) {
    ASSERT_LT(*next, queue->size()) << "more random draws than recorded";
    const Bytes& d = (*queue)[(*next)++];
    ASSERT_EQ(d.size(), out.size());
    std::copy(d.begin(), d.end(), out.begin());
  };
}

// A SHA-256 counter stream: fixed randomness for the side of the transcript our code writes.
RandomFill counter_stream(std::string seed) {
  auto counter = std::make_shared<std::uint64_t>(0);
  return [seed, counter](std::span<std::uint8_t> out) {
    std::size_t off = 0;
    while (off < out.size()) {
      const std::string block_in = seed + std::to_string((*counter)++);
      const auto block = crypto::sha256(view_of(block_in));
      const std::size_t take = std::min(block.size(), out.size() - off);
      std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(off));
      off += take;
    }
  };
}

TEST(MlsInterop, XWingHpkeMatchesTheIndependentLibrary) {
  const json::Value v = load("mls_xwing_hpke.json");
  const Suite& s = suite(kSuiteXWingChaCha);
  for (const json::Value& c : v.find("cases")->as_array()) {
    const KemKeyPair kp = s.derive_key_pair(hexof(c, "ikm"));
    EXPECT_EQ(hex(kp.private_key), str(c, "private_key"));
    EXPECT_EQ(hex(kp.public_key), str(c, "public_key"));
    const KemEncapsulation e = s.encap(kp.public_key, hexof(c, "ekm"));
    EXPECT_EQ(hex(e.enc), str(c, "enc"));
    EXPECT_EQ(hex(e.shared_secret), str(c, "shared_secret"));
    EXPECT_EQ(hex(s.decap(e.enc, kp.private_key, kp.public_key)), str(c, "shared_secret"));
    const HpkeCiphertext sealed =
        s.hpke_seal(kp.public_key, hexof(c, "info"), hexof(c, "aad"), hexof(c, "plaintext"), hexof(c, "ekm"));
    EXPECT_EQ(hex(sealed.ciphertext), str(c, "ciphertext"));
    const Bytes opened = s.hpke_open({hexof(c, "enc"), hexof(c, "ciphertext")}, kp.private_key, kp.public_key,
                                     hexof(c, "info"), hexof(c, "aad"));
    EXPECT_EQ(hex(opened), str(c, "plaintext"));
    Bytes bad = hexof(c, "ciphertext");
    bad[0] ^= 1;
    EXPECT_THROW(s.hpke_open({hexof(c, "enc"), bad}, kp.private_key, kp.public_key, hexof(c, "info"),
                             hexof(c, "aad")),
                 MlsError);
  }
}

// The key pair published with the HPKE X-Wing package's documentation (base64url).
TEST(MlsInterop, XWingDocumentedKeyPair) {
  // priv "f5wrpOiPgn1hYEVQdgWFPtc7gJP277yI6xpurPpm7yY"; the public key "4iNrNajCSzmx..." is
  // pinned by its SHA-256.
  const Bytes seed = unhex("7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  const KemKeyPair kp = xwing::generate_derand(seed);
  ASSERT_EQ(kp.public_key.size(), xwing::kPublicKeyBytes);
  EXPECT_EQ(hex(View(kp.public_key).first(9)), "e2236b35a8c24b39b1");
  EXPECT_EQ(hex(crypto::sha256(kp.public_key)),
            "2e816deebcd76c5c80d0cd2d174478871658e8e2ff42bc9d4a6e486372e856bb");
}

class MlsTranscript : public ::testing::TestWithParam<int> {};

TEST_P(MlsTranscript, ReplaysTheIndependentImplementation) {
  const json::Value all = load("mls_transcripts.json");
  const json::Value& t = all.find("transcripts")->as_array().at(static_cast<std::size_t>(GetParam()));
  const auto suite_id = static_cast<std::uint16_t>(num(t, "cipher_suite"));
  const std::string label = str(t, "exporter_label");
  const json::Value& ours = *t.find("ours");

  MemberIdentity who;
  who.identity = hexof(ours, "identity");
  who.signature_private_key = hexof(ours, "signature_seed");
  const KeyPackageBundle kp =
      make_key_package(suite_id, who, replay({hexof(ours, "init_ikm"), hexof(ours, "encryption_ikm")}));
  ASSERT_EQ(hex(kp.message), str(ours, "key_package")) << "our KeyPackage differs from the one ts-mls built";
  EXPECT_EQ(hex(kp.init_private_key), str(ours, "init_private_key"));
  EXPECT_EQ(hex(kp.encryption_private_key), str(ours, "encryption_private_key"));

  std::optional<Group> g;
  for (const json::Value& step : t.find("steps")->as_array()) {
    const std::string kind = str(step, "kind");
    const Bytes message = hexof(step, "message");
    SCOPED_TRACE(kind);
    if (kind == "welcome") {
      g.emplace(Group::join(message, kp));
    } else if (kind == "application") {
      const Received r = g->process(message);
      EXPECT_EQ(r.kind, ReceivedKind::Application);
      EXPECT_EQ(hex(r.application_data), str(step, "plaintext"));
      EXPECT_EQ(hex(r.authenticated_data), str(step, "aad"));
      continue;
    } else {
      const Received r = g->process(message);
      EXPECT_EQ(r.kind, ReceivedKind::Commit);
      g->merge_staged_commit();
    }
    EXPECT_EQ(g->epoch(), num(step, "epoch"));
    EXPECT_EQ(hex(g->export_secret(label, {}, 32)), str(step, "exporter"));
  }
  EXPECT_EQ(g->members().size(), 2u);
  // The state survives a save and load in the middle of the transcript.
  Group restored = Group::load(g->save());
  EXPECT_EQ(restored.export_secret(label, {}, 32), g->export_secret(label, {}, 32));
}

TEST_P(MlsTranscript, IndependentImplementationFollowsOurs) {
  const json::Value all = load("mls_transcripts.json");
  const json::Value& t = all.find("transcripts")->as_array().at(static_cast<std::size_t>(GetParam()));
  const auto suite_id = static_cast<std::uint16_t>(num(t, "cipher_suite"));
  const std::string label = str(t, "exporter_label");
  const json::Value& theirs = *t.find("theirs");

  // Our side, with fixed randomness: create, add theirs and a third member in one commit,
  // self-update, remove the third (the tree shrinks back to two leaves), send.
  MemberIdentity who;
  who.identity = Bytes{'f', 'e', 'n', 'r', 'a'};
  who.signature_private_key = Bytes(32, 0x42);
  Group g = Group::create(suite_id, hexof(t, "group_id"), who, {}, counter_stream("ours " + std::to_string(suite_id)));
  const CommitOutput add = g.commit({hexof(theirs, "key_package"), hexof(theirs, "third_key_package")}, {});
  g.merge_pending_commit();
  const std::string joined_exporter = hex(g.export_secret(label, {}, 32));
  std::vector<Bytes> commits;
  std::vector<std::string> exporters;
  const CommitOutput update = g.commit({}, {});
  g.merge_pending_commit();
  commits.push_back(update.commit);
  exporters.push_back(hex(g.export_secret(label, {}, 32)));
  const CommitOutput remove = g.commit({}, {2});
  g.merge_pending_commit();
  commits.push_back(remove.commit);
  exporters.push_back(hex(g.export_secret(label, {}, 32)));
  EXPECT_EQ(g.members().size(), 2u);
  const Bytes app = g.protect(view_of("from our code"));

  if (const char* dump = std::getenv("FENRA_MLS_DUMP")) {
    std::ofstream out(std::string(dump) + "." + std::to_string(suite_id));
    out << "{\"welcome\":\"" << hex(*add.welcome) << "\",\"commits\":[\"" << hex(commits[0]) << "\",\""
        << hex(commits[1]) << "\"],\"application\":\"" << hex(app) << "\"}";
  }
  if (theirs.find("joined_exporter") == nullptr) GTEST_SKIP() << "vector file written without our dump";
  EXPECT_EQ(num(theirs, "joined_epoch"), 1u);
  EXPECT_EQ(str(theirs, "joined_exporter"), joined_exporter);
  const auto& followed = theirs.find("commits")->as_array();
  ASSERT_EQ(followed.size(), 2u);
  for (std::size_t i = 0; i < followed.size(); ++i) {
    EXPECT_EQ(num(followed[i], "epoch"), 2 + i);
    EXPECT_EQ(str(followed[i], "exporter"), exporters[i]) << "commit " << i;
  }
  EXPECT_EQ(str(theirs, "application"), hex(view_of("from our code")));
}

// A member key package as the cohort rooms mint it (suite 0x004D, a basic credential naming the
// member, Ed25519), read by the independent implementation: ts-mls decoded it and added it to a
// group of its own, whose other member checked it while processing the Add. The dump run writes
// a freshly minted package for the generator; the file keeps what ts-mls read of it, which our
// reader of the same bytes must agree with.
TEST(MlsInterop, OurMemberKeyPackageIsReadByTheIndependentImplementation) {
  if (const char* dump = std::getenv("FENRA_MLS_DUMP")) {
    const CohortKeyMaterial minted = mint_cohort_key_material("member-7");
    std::ofstream(std::string(dump) + ".kp") << "{\"key_package\":\"" << hex(minted.key_package)
                                             << "\"}";
  }
  const json::Value all = load("mls_transcripts.json");
  const json::Value* read = all.find("member_key_package");
  if (read == nullptr) GTEST_SKIP() << "vector file written without our dump";
  const Bytes bytes = hexof(*read, "key_package");
  EXPECT_EQ(str(*read, "identity"), hex(view_of("member-7")));
  EXPECT_EQ(num(*read, "members_after_add"), 3u);
  EXPECT_EQ(num(*read, "added_at_epoch"), 2u);
  EXPECT_EQ(read->find("welcome_made")->as_bool(), true);

  const MlsMessage message = decode_mls_message(bytes);
  ASSERT_EQ(message.wire_format, WireFormat::KeyPackage);
  const auto& package = std::get<KeyPackage>(message.body);
  EXPECT_EQ(package.cipher_suite, kCohortCiphersuite);
  EXPECT_EQ(hex(package.init_key), str(*read, "init_key"));
  EXPECT_EQ(hex(package.leaf_node.signature_key), str(*read, "signature_key"));
  EXPECT_EQ(package.leaf_node.credential.type, kCredentialBasic);
  EXPECT_EQ(hex(package.leaf_node.credential.identity), str(*read, "identity"));
}

INSTANTIATE_TEST_SUITE_P(Suites, MlsTranscript, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "X25519" : "XWing"; });

}  // namespace
}  // namespace fenra::edge::mls
