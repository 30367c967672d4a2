// The allegiance carry against a listener of the test's own that serves a canonical's real signed
// key records and delegation row, read out of the canonical's own store: what the node's
// directory admits is written once and counted as held afterwards, what it refuses is listed, and
// every skip and per-canonical failure is logged without stopping the carry.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/tests/auth_backends.hpp"
#include "loops/delivery/allegiance_carry.hpp"
#include "node/delivery/receipt_fetch.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "server/tests/one_shot_listener.hpp"
#include "node/trust_root/acceptance.hpp"

namespace fenra::server::loops::delivery {
namespace {

namespace json = base::json;
namespace log = base::log;
using test_http::OneShotListener;

// These texts are compared whole by event(), so a change of wording in the carry makes the lookups
// below come back empty.
constexpr std::string_view kCarried =
    "allegiance carried from the canonical \u2014 its owner-binding and root acceptance(s) are now "
    "held here; the Rooted walk can read them (FENRAEdge#671)";
constexpr std::string_view kNothingNew = "allegiance carry: nothing new from the canonical";
constexpr std::string_view kFailed =
    "allegiance carry FAILED for this canonical (non-fatal; retried on the next prime)";

// The first event with `message` (and the field `canonical` when one is named).
std::optional<log::Event> event(const log::Capture& capture, std::string_view message,
                                std::string_view canonical = {}) {
  // An event with the right message but another canonical is passed over and the search goes on,
  // which matters when one carry logs the same message for two canonicals.
  for (const log::Event& e : capture.events()) {
    if (e.message != message) continue;
    if (canonical.empty()) return e;
    for (const log::EventField& f : e.fields) {
      if (f.name == "canonical" && f.value == std::string(canonical)) return e;
    }
  }
  return std::nullopt;
}

// Failures come back as marker strings instead of a dereference of nothing: "<no event>" when the
// lookup found none, "<no field>" when the event lacks the name, and "<null>" when the field is
// there without a value. A comparison then prints which of the three happened.
std::string field(const std::optional<log::Event>& e, std::string_view name) {
  if (!e) return "<no event>";
  for (const log::EventField& f : e->fields) {
    if (f.name == name) return f.value.value_or("<null>");
  }
  return "<no field>";
}

// Builds the body the listener serves, one allegiance member holding the key records and the rows.
// The lists are copied as given, so a test can pass altered or surplus entries to see what the
// node does with them.
std::string facts_body(const std::vector<json::Value>& records,
                       const std::vector<json::Value>& rows) {
  json::Object facts;
  facts.push_back("key_records", json::Value(json::Array(records.begin(), records.end())));
  facts.push_back("rows", json::Value(json::Array(rows.begin(), rows.end())));
  json::Object body;
  body.push_back("allegiance", json::Value(std::move(facts)));
  return json::write_compact(json::Value(std::move(body)));
}

// A canonical with its owner, in a store of its own, and the node's empty store beside it.
class AllegianceCarryTest : public ::testing::Test {
 protected:
  // Everything the listener will serve is made here in the canonical's store: two registered keys,
  // then the delegation between them, then the wire form of all three. The keys must be registered
  // first because the delegation names both ids. Nothing is written to the node's store, so
  // whatever a test later finds there came through the carry.
  void SetUp() override {
    ASSERT_TRUE(canonical_store_.available() && node_store_.available());
    const auto canonical = engine::test::make_identity("allegiance-canon", 0x51);
    const auto owner = engine::test::make_identity("allegiance-owner", 0x61);
    canonical_.directory = canonical_store_.store().directory();
    canonical_.local_signer = canonical.local;
    canonical_.classical_signer = canonical.classical;
    canonical_id_ = register_as(canonical_, "node", "canon");
    // The copy shares the canonical's directory and swaps only the two signers, so the owner signs
    // its own registration yet lands in the same store.
    engine::EngineServices as_owner = canonical_;
    as_owner.local_signer = owner.local;
    as_owner.classical_signer = owner.classical;
    owner_id_ = register_as(as_owner, "user", "owner");
    // The canonical's delegation to its owner, signed by the canonical as its own store admits it.
    records::EmitAttestationInput input =
        engine::emit_input("delegates_to",
                           codecs::read_envelope_core(routes::trust_root::trust_acceptance_envelope(
                               canonical_, canonical_id_, owner_id_)),
                           "federation");
    // The row is about the owner, while the canonical is the one who signs and attests it. The
    // forged row in a later test breaks exactly this field.
    input.attested_key_id = owner_id_;
    row_id_ = engine::emit_attestation(canonical_, *canonical.local, std::move(input), {});

    // The records are read back from the store instead of being built by hand, so the node has
    // real signatures to check. Their order, canonical then owner, is also the order in which they
    // are served.
    const auto& source = *canonical_.directory;
    records_ = {codecs::signed_key_record_value({*source.lookup_public_key(canonical_id_)}),
                codecs::signed_key_record_value({*source.lookup_public_key(owner_id_)})};
    // The canonical may have attested other things, so its rows are filtered by the id just
    // emitted, and the count below confirms that exactly one was found.
    for (const records::Attestation& row : source.list_attestations_by(canonical_id_)) {
      if (row.attestation_id == row_id_) rows_.push_back(codecs::attestation_value(row));
    }
    ASSERT_EQ(rows_.size(), 1u);
  }

  // The callback that would receive the new key id does nothing, since both identities register in
  // one store and the tests use the returned ids.
  static std::string register_as(const engine::EngineServices& services, std::string type,
                                 std::string ref) {
    engine::SelfKeyRegistration registration;
    registration.identity_type = std::move(type);
    registration.identity_ref = std::move(ref);
    return engine::register_self_federation_key(
        services, [](const std::string&) {}, registration);
  }

  // The carry gets a raw pointer to the node's directory, so it must not outlive the fixture's
  // node store. The list of canonical key ids is left at its default, which lets the whole roster
  // through; one test sets it to narrow the carry.
  AllegianceCarry carry_of(std::vector<CanonicalReadUrl> canonicals) const {
    AllegianceCarry carry;
    carry.roster = CanonicalRoster{std::move(canonicals), {}};
    carry.directory = node_store_.store().directory().get();
    return carry;
  }
  const federation::FederationDirectory& node() const { return *node_store_.store().directory(); }

  node::sign_in::test::OpenedBackend canonical_store_{"sqlite_memory"};
  node::sign_in::test::OpenedBackend node_store_{"sqlite_memory"};
  engine::EngineServices canonical_;
  std::string canonical_id_, owner_id_, row_id_;
  std::vector<json::Value> records_, rows_;
};

TEST_F(AllegianceCarryTest, TheFactsAreWrittenOnceAndARepeatFindsThemHeld) {
  std::vector<std::string> paths;
  // The handler keeps the request line, which is the text before the first line break, so the test
  // can check both the path and the number of requests at its end.
  OneShotListener canonical([&](const std::string& request) {
    paths.push_back(request.substr(0, request.find("\r\n")));
    return facts_body(records_, rows_);
  });
  // A base URL with trailing slashes asks the same path as one without.
  const AllegianceCarry carry = carry_of({{canonical_id_, canonical.url() + "//", "config"}});
  log::Capture first;
  carry_allegiance(carry);
  const auto carried = event(first, kCarried, canonical_id_);
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(field(carried, "url"), canonical.url() + "//");
  // Two keys are the canonical's and the owner's, and one row is the delegation. On the repeat the
  // same row moves to the already held count and the message changes to the one for nothing new.
  EXPECT_EQ(field(carried, "keys_registered"), "2");
  EXPECT_EQ(field(carried, "rows_inserted"), "1");
  EXPECT_EQ(field(carried, "rows_already_held"), "0");
  EXPECT_EQ(field(carried, "refused"), "[]");
  EXPECT_TRUE(node().lookup_public_key(owner_id_).has_value());
  bool held = false;
  // The id alone would not show that the row arrived intact, so the attested owner is compared as
  // well.
  for (const records::Attestation& row : node().list_attestations_by(canonical_id_)) {
    held |= row.attestation_id == row_id_ && row.attested_key_id == owner_id_;
  }
  EXPECT_TRUE(held);

  log::Capture second;
  carry_allegiance(carry);
  const auto again = event(second, kNothingNew, canonical_id_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(field(again, "rows_already_held"), "1");
  EXPECT_EQ(field(again, "refused"), "[]");
  // Two equal entries show that each carry sent one request and that the two trailing slashes did
  // not end up in the path.
  EXPECT_EQ(paths, std::vector<std::string>(2, "GET /v1/federation/allegiance HTTP/1.1"));
}

// What the node's admission refuses is listed with its id and the rest is still written: a row
// whose signed bytes were changed, and records past the first 8, which are never looked at.
TEST_F(AllegianceCarryTest, RefusalsAreListedAndOnlyTheFirstEightRecordsAreTaken) {
  // The attested key is changed from the owner to the canonical while the id and signature stay,
  // so the signed content no longer matches. The row is then refused under its unchanged id.
  json::Value forged = rows_.front();
  json::Object& row = forged.as_object();
  row.set("attested_key_id", json::Value(canonical_id_));
  std::vector<json::Value> records = records_;
  // Ten records of keys nobody registered after the two real ones: six are refused, the four
  // past the cap are never looked at.
  json::Value stranger = records_.front();
  // Only the key id is replaced in each copy; the rest is still the canonical's record. With the
  // two real ones that makes twelve records, of which the first eight are taken: two are
  // registered and stranger-0 to stranger-5 are refused.
  for (int i = 0; i < 10; ++i) {
    json::Value copy = stranger;
    copy.as_object().find("record")->as_object().set("key_id",
                                                     json::Value("stranger-" + std::to_string(i)));
    records.push_back(std::move(copy));
  }
  OneShotListener canonical([&](const std::string&) { return facts_body(records, {forged}); });
  log::Capture capture;
  carry_allegiance(carry_of({{canonical_id_, canonical.url(), "config"}}));
  const auto carried = event(capture, kCarried, canonical_id_);
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(field(carried, "keys_registered"), "2");
  EXPECT_EQ(field(carried, "rows_inserted"), "0");
  // The field holds a JSON list of pairs with the refused id first. The expected order shows that
  // key records are handled before rows, and the absence of stranger-6 to stranger-9 shows the
  // cap.
  const json::Value refused = json::parse(field(carried, "refused"));
  ASSERT_TRUE(refused.is_array());
  std::vector<std::string> ids;
  for (const json::Value& pair : refused.as_array()) ids.push_back(pair.as_array()[0].as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"stranger-0", "stranger-1", "stranger-2", "stranger-3",
                                           "stranger-4", "stranger-5", row_id_}));
  EXPECT_FALSE(node().lookup_public_key("stranger-0").has_value());
}

// Each canonical's failure is its own: logged with its URL and error, the next one still carried.
TEST_F(AllegianceCarryTest, OneCanonicalsFailureIsLoggedAndTheNextIsStillCarried) {
  const std::string empty = facts_body({}, {});
  // Spaces after a JSON value are allowed, so padding changes the size without changing the
  // meaning. The empty body has 43 bytes, and 1048533 spaces bring it to 1048576, which is still
  // accepted. One more space makes the over-limit case.
  const std::string exactly_the_limit =
      empty + std::string(kAllegianceBodyLimit - empty.size(), ' ');
  struct Case {
    std::string name;
    std::string status;
    std::string body;
    std::string error;  // after "{url}/v1/federation/allegiance: "; empty: nothing new
  };
  const std::vector<Case> cases = {
      {"not-found", "404 Not Found", "{}", "HTTP 404"},
      {"at-limit", "200 OK", exactly_the_limit, ""},
      {"over-limit", "200 OK", exactly_the_limit + " ",
       "body larger than 1048576 bytes \u2014 not allegiance"},
      {"no-member", "200 OK", "{\"facts\":{}}", "parse: missing field `allegiance`"},
      {"twice", "200 OK", "{\"allegiance\":{\"key_records\":[],\"rows\":[]},\"allegiance\":{}}",
       "parse: duplicate field `allegiance`"},
      // A list left out reads as empty; one given twice makes the body unreadable.
      {"no-rows", "200 OK", "{\"allegiance\":{\"key_records\":[]}}", ""},
      {"rows-twice", "200 OK", "{\"allegiance\":{\"rows\":[],\"rows\":[]}}",
       "parse: duplicate field `rows`"},
      {"trailing", "200 OK", empty + "x", "parse: "},
  };
  // The node's store is shared by all the cases. The second canonical is therefore carried in full
  // the first time and has nothing new afterwards, which is why the last check in the loop accepts
  // either message.
  for (const Case& c : cases) {
    OneShotListener failing([&](const std::string&) { return c.body; }, c.status);
    OneShotListener next([&](const std::string&) { return facts_body(records_, rows_); });
    log::Capture capture;
    carry_allegiance(
        carry_of({{c.name, failing.url(), "config"}, {canonical_id_, next.url(), "config"}}));
    const std::string prefix = failing.url() + "/v1/federation/allegiance: ";
    if (c.error.empty()) {
      EXPECT_EQ(field(event(capture, kNothingNew, c.name), "rows_already_held"), "0") << c.name;
    } else {
      // Only the start of the error is compared, because the trailing case leaves the parser's own
      // wording after "parse: " open.
      const std::string error = field(event(capture, kFailed, c.name), "error");
      EXPECT_TRUE(error.starts_with(prefix + c.error)) << c.name << ": " << error;
      EXPECT_EQ(field(event(capture, kFailed, c.name), "url"), failing.url());
    }
    // The second canonical is reached whatever the first answered.
    EXPECT_TRUE(event(capture, kCarried, canonical_id_) ||
                event(capture, kNothingNew, canonical_id_))
        << c.name;
  }

  // Nobody listening: the send failure names the URL.
  std::string closed_url;
  {
    // The listener is destroyed at the end of this block, so the URL kept from it points at a port
    // where it no longer answers.
    OneShotListener gone([](const std::string&) { return std::string(); });
    closed_url = gone.url();
  }
  log::Capture capture;
  carry_allegiance(carry_of({{"gone", closed_url, "config"}}));
  EXPECT_TRUE(field(event(capture, kFailed, "gone"), "error")
                  .starts_with(closed_url + "/v1/federation/allegiance: "));
}

TEST_F(AllegianceCarryTest, WithoutRosterOrClientNothingIsAskedAndTheListNarrowsTheCarry) {
  int asked = 0;
  OneShotListener canonical([&](const std::string&) {
    ++asked;
    return facts_body(records_, rows_);
  });
  struct Case {
    std::string name;
    AllegianceCarry carry;
    std::string message;
    std::string error;
  };
  AllegianceCarry unreadable = carry_of({});
  // The roster holds either the canonicals or an error text. Assigning a string selects the error,
  // and that text has to reach the log unchanged.
  unreadable.roster = std::string("read config `federation.canonical_read_urls`: store closed");
  AllegianceCarry no_client = carry_of({{canonical_id_, canonical.url(), "config"}});
  // The factory gives back a null client, which has to end the carry before any canonical is
  // asked.
  no_client.client = [] { return std::shared_ptr<ReceiptHttpClient>(); };
  AllegianceCarry other = carry_of({{canonical_id_, canonical.url(), "config"}});
  // A list that names another key leaves this canonical out, although the roster has it.
  other.canonical_key_ids = {"someone-else"};
  const std::vector<Case> cases = {
      {"unreadable", unreadable, "allegiance carry: no canonical read roster \u2014 skipped",
       "read config `federation.canonical_read_urls`: store closed"},
      {"empty", carry_of({}), "allegiance carry: no canonical read roster \u2014 skipped",
       "the roster names no canonical read URL"},
      {"no client", no_client, "allegiance carry: could not build an HTTP client \u2014 skipped",
       "<no field>"},
      {"narrowed", other, "", ""},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    carry_allegiance(c.carry);
    if (!c.message.empty()) {
      // For the case without a client the expected value is "<no field>", which field() returns
      // only when the event exists, so this also proves that the skip was logged.
      EXPECT_EQ(field(event(capture, c.message), "error"), c.error) << c.name;
    }
    EXPECT_FALSE(event(capture, kCarried)) << c.name;
  }
  // One counter serves all four cases, so a single request from any of them would show here.
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(node().lookup_public_key(owner_id_).has_value());
}

}  // namespace
}  // namespace fenra::server::loops::delivery
