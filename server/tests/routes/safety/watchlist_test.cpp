// Watchlists: a moderator's signed enable or withdrawal of one group's watchlist (csam needs the
// takedown duty too), written locally and offered to the mesh; the read folds the group's
// federation-tier rows, a withdrawal hiding its watchlist for good.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/engine.hpp"
#include "routes/safety/watchlist.hpp"
#include "server/tests/routes/safety/directory_double.hpp"
#include "test_signers.hpp"
#include "trace_test_support.hpp"

namespace fenra::server::routes::safety {
namespace {

namespace json = base::json;
namespace tt = engine::trace::test;

// A moderator "mod" whose key record holds both public keys, so that requests signed by write()
// can be checked against the directory, and a node with signers of its own. The test and the
// services share one directory, so rows that the handler writes show up in directory_->rows.
class Watchlists : public ::testing::Test {
 protected:
  Watchlists() : mod_("mod", 21), node_(engine::test::make_identity("node", 40)) {
    records::KeyRecord key;
    key.key_id = "mod";
    key.identity_type = "user";
    key.pubkey_ed25519_base64 = mod_.ed25519_b64();
    key.pubkey_ml_dsa_65_base64 = mod_.ml_dsa_b64();
    directory_->keys["mod"] = key;
    services_.directory = directory_;
    services_.local_signer = node_.local;
    services_.classical_signer = node_.classical;
  }

  http::Response write(const std::string& body) {
    // Ed25519 signs the body alone. ML-DSA-65 signs the body followed by that Ed25519 signature,
    // so the second signature also binds the first and the two must be made in this order.
    const auto classical = mod_.ed25519.sign(tt::bytes_of(body));
    std::vector<std::uint8_t> bound(body.begin(), body.end());
    bound.insert(bound.end(), classical.begin(), classical.end());
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/v1/safety/watchlist";
    request.headers = {{"x-fenra-signing-key-id", "mod"},
                       {"x-fenra-signature-ed25519", base::base64_encode(classical)},
                       {"x-fenra-signature-ml-dsa-65",
                        base::base64_encode(crypto::mldsa65_sign_deterministic(
                            mod_.ml_dsa.signing_key(), bound))}};
    // These must be the very bytes signed above; writing the JSON out again could change them and
    // break both signatures.
    request.body = body;
    return write_watchlist(services_, request);
  }

  tt::Agent mod_;
  engine::test::Identity node_;
  std::shared_ptr<test::CommunityDirectory> directory_ = std::make_shared<test::CommunityDirectory>();
  engine::EngineServices services_;
};

TEST_F(Watchlists, EnablesAndWithdrawalsAreLocalRowsThatWaitForTheModerator) {
  // Must exist before the writes, since the withdrawal's warning is looked for among its events at
  // the end.
  base::log::Capture capture;
  const http::Response on = write(
      R"({"signer_key_id":"mod","group_key_id":"c1","watchlist_id":"w1","class":"other_content","enabled":true,"mode":"alert_only"})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(json::parse(on.body).find("dimension")->as_string(), "watchlist:w1:v1");
  ASSERT_EQ(directory_->rows.size(), 1u);
  EXPECT_EQ(directory_->rows[0].attestation_type, "scores");
  // The row is about the group, while the moderator is the signer named in the request.
  EXPECT_EQ(directory_->rows[0].attested_key_id, "c1");
  // The request names no route_to_moderator, yet the envelope must still carry the member, as
  // null. A missing member would make find() return no value to dereference.
  EXPECT_TRUE(directory_->rows[0].attestation_envelope.find("route_to_moderator")->is_null());

  const http::Response off = write(
      R"({"signer_key_id":"mod","group_key_id":"c1","watchlist_id":"w1","class":"other_content","enabled":false,"mode":"alert_only"})");
  ASSERT_EQ(off.status, 200) << off.body;
  // Compares the tail of the raw body, so the order of the members counts too. The answer's
  // dimension keeps its ":v1", unlike the dimension in the stored withdrawal below.
  EXPECT_EQ(off.body.substr(off.body.find("\"enabled\"")),
            R"("enabled":false,"dimension":"watchlist:w1:v1"})");
  // The withdrawal is a second row beside the enable, which is not removed or rewritten.
  ASSERT_EQ(directory_->rows.size(), 2u);
  EXPECT_EQ(directory_->rows[1].attestation_type, "withdraws");
  EXPECT_EQ(directory_->rows[1].attestation_envelope.find("dimension")->as_string(), "watchlist:w1");
  bool warned = false;
  // One event with the right level, target and opening words is enough; other log events may
  // surround it.
  for (const auto& e : capture.events()) {
    warned = warned || (e.level == base::log::Level::kWarn &&
                        e.target == "fenra_server::safety::watchlist" &&
                        e.message.starts_with("watchlist WITHDRAW awaits its signer"));
  }
  EXPECT_TRUE(warned);

  // A group the moderator holds no duty over, and a class of bad words.
  EXPECT_EQ(write(R"({"signer_key_id":"mod","group_key_id":"g9","watchlist_id":"w","class":"csam","enabled":true,"mode":"enforce"})")
                .status,
            403);
  // The moderator has already written for c1 above, and this request is signed the same way. The
  // class is matched by case, so "CSAM" is refused as a malformed request.
  EXPECT_EQ(write(R"({"signer_key_id":"mod","group_key_id":"c1","watchlist_id":"w","class":"CSAM","enabled":true,"mode":"enforce"})")
                .status,
            400);
}

// Issuer and group are fixed and no id or time is set, so the rows of the read test differ by type
// and envelope alone.
records::Attestation federation_row(std::string type, std::string envelope) {
  records::Attestation a;
  a.attesting_key_id = "mod";
  a.attested_key_id = "c1";
  a.attestation_type = std::move(type);
  a.attestation_envelope = json::parse(envelope);
  return a;
}

TEST_F(Watchlists, TheReadListsWhatIsOnAndNeverAWithdrawnId) {
  // The read draws on this list, which is separate from the `rows` that local writes fill.
  auto& rows = directory_->federation;
  rows.push_back(federation_row("scores", R"({"dimension":"watchlist:w1:v1","group_key_id":"c1","watchlist_id":"w1","class":"csam","enabled":true,"mode":"enforce","route_to_moderator":"m2"})"));
  rows.push_back(federation_row("scores", R"({"dimension":"watchlist:w2:v1","group_key_id":"c1","watchlist_id":"w2","class":"other_content","enabled":true,"mode":"alert_only"})"));
  // Carries "watchlist:w2" without the version suffix and still has to hide the enable made under
  // "watchlist:w2:v1".
  rows.push_back(federation_row("withdraws", R"({"dimension":"watchlist:w2","group_key_id":"c1","watchlist_id":"w2","enabled":false})"));
  // An unknown class keeps the row out of the answer even though it is enabled and has the right
  // dimension.
  rows.push_back(federation_row("scores", R"({"dimension":"watchlist:w3:v1","group_key_id":"c1","watchlist_id":"w3","class":"weird","enabled":true,"mode":"enforce"})"));
  // Has an id and is enabled, but its dimension is not a watchlist one, so w1 alone is left of the
  // five rows.
  rows.push_back(federation_row("scores", R"({"dimension":"other:w4:v1","watchlist_id":"w4","enabled":true})"));
  const json::Value answer = json::parse(read_watchlists(services_, "c1").body);
  EXPECT_EQ(json::write_compact(*answer.find("enables")),
            R"([{"class":"csam","enabled":true,"group_key_id":"c1","mode":"enforce","route_to_moderator":"m2","watchlist_id":"w1"}])");
  // Pins the number of members, so adding or dropping one in the read's answer has to be matched
  // here.
  EXPECT_EQ(answer.find("honesty")->as_object().size(), 4u);
  // The rows are still in place, so the empty list comes from the failing read. The answer keeps
  // its `enables` member rather than leaving it out.
  directory_->federation_unreadable = true;
  EXPECT_EQ(json::write_compact(*json::parse(read_watchlists(services_, "c1").body).find("enables")),
            "[]");
}

}  // namespace
}  // namespace fenra::server::routes::safety
