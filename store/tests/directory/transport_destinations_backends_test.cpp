// Transport destinations (routes) on every backend: the unsigned put's conflict rule, the signed
// put's admission, its decision against the stored route and the outcome it reports, the
// removal and the four listings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/transport_destination.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::crossing::testing::Signer;
using records::FederationError;
using records::TransportDestination;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixed instants let a step set time order against epoch order, such as a put at kEleven with
// epoch 1 that must lose to a stored one at kTen with epoch 2.
const base::Instant kTen = at("2026-01-01T10:00:00Z");
const base::Instant kEleven = at("2026-01-01T11:00:00Z");
const base::Instant kTenAndAMicro = at("2026-01-01T10:00:00.000001Z");

// Builds an unsigned, live route: retired_at and last_seen_at stay at their defaults until a test
// sets them. The key is the same for all routes made here, so two routes naming one destination
// also agree on their keys, which the last_seen_at refresh below depends on.
TransportDestination route(std::string occurrence, std::string kind, std::string destination,
                           std::uint64_t epoch, base::Instant asserted_at) {
  TransportDestination r;
  r.occurrence_key_id = std::move(occurrence);
  r.transport_kind = std::move(kind);
  r.destination = std::move(destination);
  r.epoch = epoch;
  r.asserted_at = asserted_at;
  r.transport_ed25519_pubkey_base64 = "ed-key";
  return r;
}

// A route as its attester signs it: the envelope is the route's own JSON value.
records::SignedTransportDestination signed_by(const Signer& signer, const TransportDestination& r) {
  // The attester comes from the signer and the occurrence from the route, and nothing here ties
  // the two together. That lets a test build a well-formed offer whose signer has no right to
  // speak for the occurrence.
  records::SignedTransportDestination s;
  s.transport_destination = r;
  s.attesting_key_id = signer.key_id();
  s.signed_envelope = codecs::transport_destination_value(r);
  // Both signatures cover the envelope value as it stands now. A later edit to the envelope needs
  // fresh signatures, while an edit to the typed route leaves them valid but makes the two halves
  // disagree.
  const auto signature = signer.sign(s.signed_envelope);
  s.signature.ed25519_signature_base64 = signature.classical;
  s.signature.mldsa65_signature_base64 = signature.pqc;
  return s;
}

// Flattens the outcome variant to one string so a table can hold the expected decision. The last
// line assumes a refusal: std::get throws if some other alternative is held, so an unhandled
// outcome fails the test instead of being misreported.
std::string outcome_text(const records::TransportDestinationApplyOutcome& outcome) {
  if (std::holds_alternative<records::Inserted>(outcome)) return "inserted";
  if (std::holds_alternative<records::Superseded>(outcome)) return "superseded";
  if (std::holds_alternative<records::Unchanged>(outcome)) return "unchanged";
  return "refused: " + std::get<records::Refused<std::string>>(outcome).reason;
}

template <typename Store>
class RoutesOnBackends : public DirectoryOnBackends<Store> {
 protected:
  // Registers both signers' keys before a test body runs, since a signed put is refused when its
  // attester is not a registered federation key.
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the directory is touched.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), node_.record());
    put(this->dir(), other_.record());
  }

  // The node's one stored route of `kind`, from the signed listing when signed.
  std::optional<TransportDestination> stored(const std::string& kind) const {
    // The signed listing also returns retired routes, so a signed tombstone is still found here,
    // while a retired unsigned route ends in nullopt.
    for (const auto& r : this->dir().list_signed_transport_destinations_for("node-a")) {
      if (r.transport_destination.transport_kind == kind) return r.transport_destination;
    }
    // Reached when no signed route of this kind exists. This listing holds live routes only.
    for (const auto& r : this->dir().list_transport_destinations_for("node-a")) {
      if (r.transport_kind == kind) return r;
    }
    return std::nullopt;
  }

  // The signers are rebuilt with the same arguments for every test, and signing must be
  // repeatable: later checks compare a stored record with one signed afresh.
  Signer node_{"node-a", 11};
  Signer other_{"node-b", 12};
};

// Each test below runs once per store type, so an expectation has to hold on all of them or go
// through a helper that takes TypeParam.
TYPED_TEST_SUITE(RoutesOnBackends, AllBackends);

TYPED_TEST(RoutesOnBackends, UnsignedPutsSupersedeByEpochThenAssertion) {
  const auto& dir = this->dir();
  // Steps build on one another: each is judged against whatever the previous ones left stored, so
  // reordering them changes the expected results.
  struct Step {
    const char* name;
    TransportDestination put;
    std::string stored_destination;  // what the pair holds afterwards
  };
  // The stored (epoch, asserted_at) moves from (2, 10:00) through two losing puts to (3, 09:00),
  // then to (3, 09:00:00.000001). Epoch is compared first and the instant only breaks a tie; a
  // full tie keeps the stored route. The last step fails on a store that drops microseconds.
  const std::vector<Step> steps = {
      {"fresh insert", route("node-a", "reticulum", "d1", 2, kTen), "d1"},
      {"same epoch and instant, other destination", route("node-a", "reticulum", "d2", 2, kTen),
       "d1"},
      {"lower epoch, later instant", route("node-a", "reticulum", "d3", 1, kEleven), "d1"},
      {"higher epoch, earlier instant", route("node-a", "reticulum", "d4", 3, at("2026-01-01T09:00:00Z")),
       "d4"},
      {"same epoch, a microsecond later", route("node-a", "reticulum", "d5", 3, at("2026-01-01T09:00:00.000001Z")),
       "d5"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // A losing unsigned put reports nothing and raises no error, so its effect can only be seen by
    // reading the pair back.
    dir.put_transport_destination(step.put);
    const auto now = this->stored("reticulum");
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->destination, step.stored_destination);
  }

  // A newer unsigned put can retire its unsigned route: gone from the live listings.
  TransportDestination retired = route("node-a", "reticulum", "d5", 4, kTen);
  // Epoch 4 beats the stored 3, and that alone lets the retirement in; retired_at plays no part in
  // the ordering.
  retired.retired_at = kEleven;
  dir.put_transport_destination(retired);
  dir.put_transport_destination(route("node-a", "websocket", "wss://a", 0, kTen));
  // The same destination text is filed under another occurrence and another kind, so the lookup by
  // destination has to match across both.
  dir.put_transport_destination(route("node-b", "reticulum", "wss://a", 0, kTen));
  EXPECT_THAT(dir.list_transport_destinations_for("node-a"),
              ElementsAre(route("node-a", "websocket", "wss://a", 0, kTen)));
  EXPECT_THAT(dir.list_transport_destinations_by_destination("wss://a"),
              ElementsAre(route("node-a", "websocket", "wss://a", 0, kTen),
                          route("node-b", "reticulum", "wss://a", 0, kTen)));
  // Three pairs' worth of puts were made, but the retired reticulum route of node-a is not
  // counted, leaving one live route per node.
  EXPECT_EQ(dir.list_all_transport_destinations().size(), 2u);
  EXPECT_THAT(dir.list_transport_destinations_by_destination("d5"), IsEmpty());
  EXPECT_THAT(dir.list_transport_destinations_for("nobody"), IsEmpty());

  // Removal names the current destination; an old one removes nothing.
  EXPECT_FALSE(dir.remove_transport_destination("node-a", "websocket", "wss://old"));
  // The exact match removes the row and returns true; repeating the call finds nothing and returns
  // false.
  EXPECT_TRUE(dir.remove_transport_destination("node-a", "websocket", "wss://a"));
  EXPECT_FALSE(dir.remove_transport_destination("node-a", "websocket", "wss://a"));
  // A removed pair takes any later put as a fresh insert.
  dir.put_transport_destination(route("node-a", "websocket", "wss://b", 0, kTen));
  // This put has the same epoch 0 and instant as the removed route. Had removal left anything to
  // compare with, the tie would have kept the new destination out.
  EXPECT_EQ(dir.list_transport_destinations_for("node-a").at(0).destination, "wss://b");
}

TYPED_TEST(RoutesOnBackends, SignedPutsReportTheirDecision) {
  const auto& dir = this->dir();
  const Signer& node = this->node_;
  // An unsigned route projected from an occurrence, asserted later than the signed offer.
  dir.put_transport_destination(route("node-a", "reticulum", "projected", 9, kEleven));
  // Like the unsigned table, these steps are cumulative, but the put now also returns its
  // decision, which is checked beside the stored route.
  struct Step {
    const char* name;
    TransportDestination offer;
    std::string outcome;
    std::string stored_destination;
  };
  // The unsigned (9, 11:00) gives way to a signed (4, 10:00), because order counts only between
  // two signed routes. From there the stored pair goes to (5, 09:00), refuses (4, 11:00), takes
  // (5, 09:00:00.000001) and refuses an exact tie with another destination. The refusal text shows
  // a fraction of a second only when there is one.
  const std::vector<Step> steps = {
      {"signed over unsigned, whatever the order", route("node-a", "reticulum", "s4", 4, kTen),
       "superseded", "s4"},
      {"higher epoch, earlier instant", route("node-a", "reticulum", "s5", 5, at("2026-01-01T09:00:00Z")),
       "superseded", "s5"},
      {"lower epoch, later instant", route("node-a", "reticulum", "s4b", 4, kEleven),
       "refused: incoming (epoch 4, asserted_at 2026-01-01T11:00:00+00:00) does not supersede "
       "stored SIGNED (epoch 5, asserted_at 2026-01-01T09:00:00+00:00)",
       "s5"},
      {"same epoch, a microsecond later", route("node-a", "reticulum", "s6", 5, at("2026-01-01T09:00:00.000001Z")),
       "superseded", "s6"},
      {"same epoch and instant, other destination",
       route("node-a", "reticulum", "s7", 5, at("2026-01-01T09:00:00.000001Z")),
       "refused: incoming (epoch 5, asserted_at 2026-01-01T09:00:00.000001+00:00) does not "
       "supersede stored SIGNED (epoch 5, asserted_at 2026-01-01T09:00:00.000001+00:00)",
       "s6"},
      {"fresh pair", route("node-a", "websocket", "wss://a", 0, kTen), "inserted", "wss://a"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(outcome_text(dir.put_signed_transport_destination(signed_by(node, step.offer))),
              step.outcome);
    // Read back by the offer's own kind, since the last step writes a second pair and leaves the
    // reticulum one alone.
    const auto now = this->stored(step.offer.transport_kind);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->destination, step.stored_destination);
  }

  // The same route signed again (other envelope bytes) is unchanged; the stored signature stays.
  const auto before = dir.list_signed_transport_destinations_for("node-a");
  records::SignedTransportDestination resigned =
      signed_by(node, route("node-a", "websocket", "wss://a", 0, kTen));
  // An extra member changes the signed bytes without touching any typed field, so the offer still
  // agrees with its envelope and is admitted once it is signed again below.
  resigned.signed_envelope.as_object().set("note", base::json::Value("again"));
  resigned.signature.ed25519_signature_base64 = node.sign(resigned.signed_envelope).classical;
  resigned.signature.mldsa65_signature_base64 = node.sign(resigned.signed_envelope).pqc;
  EXPECT_EQ(outcome_text(dir.put_signed_transport_destination(resigned)), "unchanged");
  // Comparing whole records shows that the stored envelope and signatures were kept, not swapped
  // for the equally valid new ones.
  EXPECT_EQ(dir.list_signed_transport_destinations_for("node-a"), before);
  // A byte-identical re-offer settles as held.
  EXPECT_EQ(outcome_text(dir.put_signed_transport_destination(
                signed_by(node, route("node-a", "websocket", "wss://a", 0, kTen)))),
            "unchanged");

  // An unsigned put never rewrites a signed binding: a newer one naming the same destination and
  // keys refreshes last_seen_at only; one naming another destination changes nothing.
  TransportDestination seen = route("node-a", "reticulum", "s6", 8, kEleven);
  // Epoch 8 is newer than the stored 5, yet only this field may be taken over: epoch and
  // asserted_at belong to what the attester signed, and changing them would part the row from its
  // envelope.
  seen.last_seen_at = kEleven;
  dir.put_transport_destination(seen);
  TransportDestination expected = route("node-a", "reticulum", "s6", 5, at("2026-01-01T09:00:00.000001Z"));
  expected.last_seen_at = kEleven;
  EXPECT_EQ(this->stored("reticulum"), expected);
  // Epoch 9 would win between unsigned routes, but here it neither moves the destination nor
  // refreshes last_seen_at.
  dir.put_transport_destination(route("node-a", "reticulum", "elsewhere", 9, kEleven));
  EXPECT_EQ(this->stored("reticulum"), expected);

  // A signed retirement supersedes like any route and keeps travelling as a tombstone.
  TransportDestination retired = route("node-a", "websocket", "wss://a", 1, kTen);
  // Epoch 1 supersedes the stored 0 at the same instant, so the retirement wins by the ordinary
  // rule.
  retired.retired_at = kEleven;
  EXPECT_EQ(outcome_text(dir.put_signed_transport_destination(signed_by(node, retired))),
            "superseded");
  EXPECT_THAT(dir.list_transport_destinations_by_destination("wss://a"), IsEmpty());
  // Two rows are expected, the live reticulum route and the websocket tombstone; the index below
  // relies on reticulum being listed first.
  const auto signed_rows = dir.list_signed_transport_destinations_for("node-a");
  ASSERT_EQ(signed_rows.size(), 2u);
  EXPECT_EQ(signed_rows[1].transport_destination, retired);
  EXPECT_EQ(signed_rows[1], signed_by(node, retired));
  // Only the signed reticulum route is still live, which also shows that this listing covers
  // signed routes.
  EXPECT_EQ(dir.list_all_transport_destinations().size(), 1u);
}

TYPED_TEST(RoutesOnBackends, RefusedOffersStoreNothing) {
  const auto& dir = this->dir();
  const Signer& node = this->node_;
  const TransportDestination good = route("node-a", "reticulum", "d1", 1, kTen);
  // Starts from a valid offer, applies one edit and by default signs again, so a refusal comes
  // from the edit itself and not from a stale signature. Passing false keeps the old signatures
  // over the changed envelope.
  auto changed = [&](std::function<void(records::SignedTransportDestination&)> edit,
                     bool resign = true) {
    records::SignedTransportDestination s = signed_by(node, good);
    edit(s);
    if (resign) {
      const auto signature = node.sign(s.signed_envelope);
      s.signature.ed25519_signature_base64 = signature.classical;
      s.signature.mldsa65_signature_base64 = signature.pqc;
    }
    return s;
  };
  auto envelope_member = [](const char* name, base::json::Value value) {
    // Captures by value because the returned closure runs after this call has ended. The name is a
    // bare pointer, which is fine for the string literals passed in.
    return [=](records::SignedTransportDestination& s) {
      s.signed_envelope.as_object().set(name, value);
    };
  };
  struct Case {
    const char* name;
    records::SignedTransportDestination offer;
    std::string kind;
    std::string text;
  };
  // Each case breaks one thing. The note case leaves the typed fields in agreement, so only the
  // signature check can stop it; the node-b case has a registered key and a valid signature, so
  // only its authority over node-a is in question.
  const std::vector<Case> cases = {
      {"typed destination diverges",
       changed([](auto& s) { s.transport_destination.destination = "d2"; }),
       "federation_invalid_argument",
       "invalid argument: signed transport_destination: typed destination diverges from the "
       "signed envelope (rejected)"},
      {"advisory typed, provenance absent from the envelope",
       changed([](auto& s) {
         // Advisory is set on the typed side while the envelope is silent. Silence must count as a
         // divergence, or a route could carry a provenance its attester never signed.
         s.transport_destination.binding_provenance = records::BindingProvenance::advisory;
         s.signed_envelope.as_object().erase("binding_provenance");
       }),
       "federation_invalid_argument",
       "invalid argument: signed transport_destination: typed binding_provenance diverges from "
       "the signed envelope (rejected)"},
      {"epoch not an unsigned integer", changed(envelope_member("epoch", base::json::Value(-1))),
       "federation_invalid_argument",
       "invalid argument: signed transport_destination envelope missing unsigned-integer field "
       "`epoch`"},
      {"key not a text",
       changed(envelope_member("transport_ed25519_pubkey_base64", base::json::Value(5))),
       "federation_invalid_argument",
       "invalid argument: signed transport_destination envelope "
       "`transport_ed25519_pubkey_base64` must be a string"},
      {"attester not registered", signed_by(Signer("mallory", 13), good),
       "federation_signature_invalid",
       "scrub-signature verification failed: signed transport_destination: attesting_key_id mallory is not a "
       "registered federation key"},
      {"signature over other bytes",
       changed(envelope_member("note", base::json::Value("x")), /*resign=*/false),
       "federation_signature_invalid",
       "scrub-signature verification failed: signed transport_destination for (node-a, reticulum) not authentic "
       "(hybrid 1-of-1 over JCS(envelope) failed against the pinned key of node-a)"},
      {"attester does not act for the occurrence", signed_by(this->other_, good),
       "federation_signature_invalid",
       "scrub-signature verification failed: signed transport_destination: signer node-b is neither identity "
       "node-a nor an active occurrence of it, nor a node it owns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the error the put raises, so kind and message can both be compared.
    const FederationError error =
        refusal_of([&] { dir.put_signed_transport_destination(c.offer); });
    // The expected kind and text pass through per-store helpers, since a backend may report the
    // same refusal in its own form.
    EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>(c.kind)) << error.what();
    EXPECT_EQ(std::string(error.what()), refusal_text<TypeParam>(c.text));
  }
  // Checked once after all cases: no valid offer was put in this test, so a single row would mean
  // a refused one was stored.
  EXPECT_THAT(dir.list_signed_transport_destinations_for("node-a"), IsEmpty());
  EXPECT_THAT(dir.list_all_transport_destinations(), IsEmpty());
}

// The signed feed serves every signed route, retired ones too, in admission order; a peer paging
// one element at a time with each element's (admitted_at, "occurrence\nkind") sees each route
// once. An unsigned route is never served.
TYPED_TEST(RoutesOnBackends, TheSignedFeedPagesEverySignedRouteOnce) {
  const auto& dir = this->dir();
  TransportDestination retired = route("node-a", "websocket", "wss://a", 1, kTen);
  // The retired route is the first thing this pair ever receives, so a tombstone is inserted even
  // with nothing to supersede.
  retired.retired_at = kEleven;
  ASSERT_EQ(outcome_text(dir.put_signed_transport_destination(
                signed_by(this->node_, route("node-a", "reticulum", "d1", 1, kTen)))),
            "inserted");
  ASSERT_EQ(outcome_text(dir.put_signed_transport_destination(signed_by(this->node_, retired))),
            "inserted");
  ASSERT_EQ(outcome_text(dir.put_signed_transport_destination(
                signed_by(this->other_, route("node-b", "reticulum", "d2", 1, kTen)))),
            "inserted");
  // Stays out of the feed although node-b has a signed route of another kind; signing counts per
  // pair, not per occurrence.
  dir.put_transport_destination(route("node-b", "lora", "d3", 1, kTen));

  // The limit of 10 exceeds the three signed routes, so this one call yields the full feed that
  // the paged run is measured against.
  const auto whole = dir.list_signed_transport_destinations_since(std::nullopt, 10);
  std::vector<std::string> keys;
  for (const auto& served : whole) {
    keys.push_back(served.destination.transport_destination.occurrence_key_id + "/" +
                   served.destination.transport_destination.transport_kind);
  }
  EXPECT_THAT(keys, ElementsAre("node-a/reticulum", "node-a/websocket", "node-b/reticulum"));
  EXPECT_EQ(whole[1].destination, signed_by(this->node_, retired));

  std::vector<records::ServedTransportDestination> paged;
  std::optional<records::FeedPosition> cursor;
  // Three routes need three pages plus an empty one to stop, so five rounds suffice. The bound
  // also ends the loop if a cursor fails to advance, and the repeated elements then break the
  // comparison below.
  for (int i = 0; i < 5; ++i) {
    const auto page = dir.list_signed_transport_destinations_since(cursor, 1);
    if (page.empty()) break;
    paged.push_back(page[0]);
    const auto& r = page[0].destination.transport_destination;
    // The position is exclusive: the next page starts after this element. The key part separates
    // routes admitted at the same instant, where the time alone could skip or repeat one.
    cursor = records::FeedPosition{page[0].admitted_at, r.occurrence_key_id + "\n" + r.transport_kind};
  }
  EXPECT_EQ(paged, whole);
  // A limit of zero means no elements, not an unlimited page.
  EXPECT_THAT(dir.list_signed_transport_destinations_since(std::nullopt, 0), IsEmpty());
}

// Every store keeps epochs within signed 64 bits, the relational column's range: a route beyond
// it is refused by both writes and nothing is stored.
TYPED_TEST(RoutesOnBackends, StoresKeepEpochsWithinSignedSixtyFourBits) {
  const auto& dir = this->dir();
  // 9223372036854775807 fits the unsigned type with room to spare, so kMax + 1 below is a true
  // larger value and does not wrap.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  dir.put_transport_destination(route("node-a", "reticulum", "top", kMax, kTen));
  // The limit is inclusive, and the largest epoch must come back unchanged.
  EXPECT_EQ(this->stored("reticulum")->epoch, kMax);
  // Uses a kind with nothing stored, so the final check can tell that neither write left a row.
  const TransportDestination beyond = route("node-a", "websocket", "far", kMax + 1, kTen);
  // Runs the unsigned and the signed write through the same check, since both must refuse with the
  // same message. The signed offer is otherwise valid, leaving the epoch as the only reason.
  for (const auto& put : std::vector<std::function<void()>>{
           [&] { dir.put_transport_destination(beyond); },
           [&] { dir.put_signed_transport_destination(signed_by(this->node_, beyond)); }}) {
    const FederationError error = refusal_of(put);
    EXPECT_EQ(std::string(error.what()),
              refusal_text<TypeParam>("invalid argument: transport_destination epoch exceeds i64"));
  }
  EXPECT_FALSE(this->stored("websocket").has_value());
}

}  // namespace
}  // namespace fenra::store::test
