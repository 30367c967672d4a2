// A whole genesis ceremony between three holders with real hybrid keys made here: opened from
// checked inputs, signed item by item with the state written out and read back between every
// step, refusing strangers, unready items and changed signatures, and finished into a bundle
// whose family record passes the accord family check against the same holders.

#include "fenra/federation/genesis/ceremony.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "federation/tests/genesis/ceremony_keys.hpp"
#include "fenra/codecs/genesis_bundle.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "fenra/federation/genesis/family_record_check.hpp"
#include "fenra/federation/genesis/seeds.hpp"

namespace fenra::federation::genesis {
namespace {

using namespace test;

// Returns the ceremony error's text, or "accepted" when the step goes through, so an expected
// refusal that does not happen shows up as a plain text difference.
std::string refusal_of(const std::function<void()>& step) {
  try {
    step();
  } catch (const CeremonyError& e) {
    return e.what();
  }
  return "accepted";
}

TEST(GenesisCeremony, OpeningChecksTheInputsInOrder) {
  // The inputs carry nanoseconds, and opening cuts them to microseconds: .123456789 becomes
  // .123456. The stored instant then survives being written out and read back.
  EXPECT_EQ(open_ceremony(inputs()).inputs.produced_at,
            base::parse_rfc3339("2026-05-01T12:00:00.123456Z"));
  // Each case starts from fresh valid inputs and applies its own change, so no case depends on the
  // one before it.
  const auto refused = [](const std::function<void(CeremonyInputs&)>& change) {
    CeremonyInputs in = inputs();
    change(in);
    return refusal_of([&] { open_ceremony(in); });
  };
  const std::string prefix = "ceremony_inputs_invalid: ";
  struct Case {
    const char* name;
    std::function<void(CeremonyInputs&)> change;
    std::string refusal;
  };
  const Case cases[] = {
      {"no holders", [](CeremonyInputs& in) { in.holders.clear(); },
       "a ceremony needs its accord holders"},
      {"a holder twice, before every later check",
       [](CeremonyInputs& in) {
         // The three lists emptied below would each be refused on their own. The refusal still
         // names the repeated holder, so that check runs ahead of them.
         in.holders.push_back(in.holders[1]);
         in.serve_nodes.clear();
         in.successor_keys.clear();
         in.recovery_keys.clear();
       },
       "holder B1 is listed twice"},
      {"a holder without its post-quantum key",
       [](CeremonyInputs& in) { in.holders[2].record.pubkey_ml_dsa_65_base64.reset(); },
       "root charter admission refused: key C1 carries no ML-DSA-65 public key, so it cannot be "
       "committed to: a commitment binds both halves of the hybrid key (VR 3.2 T3)"},
      {"no serve node", [](CeremonyInputs& in) { in.serve_nodes.clear(); },
       "a ceremony seats at least one serve node"},
      {"no successor", [](CeremonyInputs& in) { in.successor_keys.clear(); },
       "the charter commits to a non-empty successor set (VR 3.2 T3)"},
      {"a recovery key for a stranger, none for C1",
       [](CeremonyInputs& in) {
         // The map still has three entries after the swap, so comparing sizes would not catch
         // this; the holder ids themselves must match.
         in.recovery_keys.erase("C1");
         in.recovery_keys.emplace("Z9", committed(keys().rc));
       },
       R"(every holder carries exactly one recovery key (VR 4.2.6): holders {"A1", "B1", "C1"}, recovery keys for {"A1", "B1", "Z9"})"},
      {"another holder's signing key as recovery key",
       [](CeremonyInputs& in) { in.recovery_keys["B1"] = committed(keys().c); },
       "B1's recovery key C1 is a holder signing key; a recovery key is held apart"},
      {"one recovery key for two holders",
       [](CeremonyInputs& in) { in.recovery_keys["B1"] = committed(keys().ra); },
       "recovery key RA is shared by two holders"},
      {"two successors under one key id",
       [](CeremonyInputs& in) { in.successor_keys.push_back(committed(keys().successor)); },
       "invalid argument: a key commitment names each key once; a key id repeats"},
      {"a serve node envelope that is no object",
       [](CeremonyInputs& in) { in.serve_nodes[0].registration_envelope = json::Array{}; },
       "serve node srv-1: invalid argument: registration_envelope for srv-1 is an array, not a "
       "JSON object \u2014 the #659 subject binding has nowhere to live"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refused(c.change), prefix + c.refusal);
  }
}

TEST(GenesisCeremony, CompiledRowsAndTheirInstants) {
  CeremonyInputs in = inputs();
  // A second serve node adds one grant row and one key record, which makes four rows instead of
  // three.
  in.serve_nodes.push_back(serve_node(keys().node2));
  // The extra half millisecond shows that instants are cut and not rounded: the first row stays at
  // .999, where rounding would give the next second.
  in.produced_at = base::parse_rfc3339("2026-05-01T10:00:00.999500Z");
  const CeremonyState state = open_ceremony(in);
  const CompiledCeremony compiled = compile_ceremony(state);
  ASSERT_EQ(compiled.rows.size(), 4u);
  // Each row is asserted i milliseconds after the genesis instant, the milliseconds carrying into
  // the seconds; the row builder signs its instants to the millisecond, as every stored row is.
  const char* asserted[] = {"2026-05-01T10:00:00.999Z", "2026-05-01T10:00:01.000Z",
                            "2026-05-01T10:00:01.001Z", "2026-05-01T10:00:01.002Z"};
  const char* ids[] = {"genesis-charter", "genesis-grant:srv-1", "genesis-grant:srv-2",
                       "genesis-lifecycle"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(compiled.rows[i].attestation_id, ids[i]);
    EXPECT_EQ(compiled.rows[i].asserted_at, base::parse_rfc3339(asserted[i])) << ids[i];
    EXPECT_EQ(compiled.rows[i].attesting_key_id, "A1");
  }
  const json::Value& charter = compiled.rows[0].attestation_envelope;
  EXPECT_EQ(*charter.find("witness_quorum"), json::Value(json::Number{"0"}));
  EXPECT_EQ(charter.find("recovery_commitments")->as_object().size(), 3u);
  // Each of the two serve nodes brings a record item and a grant row, giving 4. The other five are
  // the charter row, the lifecycle row, the family, the community and authz.
  ASSERT_EQ(compiled.items.size(), 2 * 2 + 5u);
  // An item that waits on another has no message yet, because what it signs depends on the
  // charter's signatures.
  EXPECT_EQ(compiled.items.back(), (CeremonyItem{"authz", {"row:genesis-charter"}, std::nullopt}));
  // Compiling the same state again must give equal rows and messages, since signatures made at one
  // step are checked against a later compilation.
  EXPECT_EQ(compile_ceremony(state), compiled);
  EXPECT_EQ(compiled.records[1].registration_envelope.find("key_id")->as_string(), "srv-2");
}

TEST(GenesisCeremony, HoldersSignItemByItemAndFinishIntoABundle) {
  const Keys& k = keys();
  CeremonyState state = reloaded(open_ceremony(inputs()));
  const std::vector<const HybridMember*> holders = {&k.a, &k.b, &k.c};

  // The second stage waits on the charter.
  const ItemStatus authz = status_of(state, "authz");
  EXPECT_TRUE(authz.message.empty());
  // The signature texts are junk, yet the refusal is about readiness, so waiting items are turned
  // away before any signature is verified.
  EXPECT_EQ(refusal_of([&] {
              record_partial(state, {"authz", "A1", "e", "p"});
            }),
            R"(ceremony_item_not_ready: authz waits on ["row:genesis-charter"])");
  EXPECT_EQ(refusal_of([&] {
              record_partial(state, {"record:srv-9", "A1", "e", "p"});
            }),
            "ceremony_item_unknown: no item record:srv-9");
  // Nearly everything is owed at this point, so just the start of the message is compared.
  EXPECT_EQ(
      refusal_of([&] { finish_ceremony(state); }).rfind("ceremony_incomplete: still owed {", 0),
      0u);

  // First stage: every holder signs every ready item; the state travels as text.
  for (const HybridMember* h : holders) {
    // The list is taken once for each holder, before the state is replaced inside the loop. Items
    // that become ready when C1 signs the charter still show as waiting in that list, so they are
    // left for the second stage.
    for (const ItemStatus& item : item_status(state)) {
      if (!item.waits_on.empty()) continue;
      record_partial(state, sign(*h, item));
      state = reloaded(state);
    }
  }
  const ItemStatus charter = status_of(state, "row:genesis-charter");
  EXPECT_TRUE(charter.owed.empty());

  // A stranger's valid signature, a changed one and an identical resubmission.
  const Partial strangers = sign(k.stranger, charter);
  // The signature itself is good, so being outside the holder list is reason enough to refuse it.
  EXPECT_EQ(refusal_of([&] { record_partial(state, strangers); }),
            "ceremony_signer_not_a_holder: Z9 is not a holder of this ceremony");
  const Partial again = sign(k.a, charter);  // a fresh post-quantum signature differs
  EXPECT_EQ(refusal_of([&] { record_partial(state, again); }),
            "ceremony_partial_conflicts: A1 already signed row:genesis-charter with a different "
            "signature");
  // B1's valid signature over the serve node record is moved to the lifecycle row, which B1 has
  // already signed. The refusal calls it invalid and not conflicting, so verification comes before
  // the comparison with the stored partial.
  Partial forged = sign(k.b, status_of(state, "record:srv-1"));
  forged.item = "row:genesis-lifecycle";
  const std::string invalid = refusal_of([&] { record_partial(state, forged); });
  EXPECT_EQ(invalid.rfind("ceremony_signature_invalid: B1 over row:genesis-lifecycle: ", 0), 0u)
      << invalid;
  const CeremonyState before = state;
  // Sending the stored partial again succeeds and changes nothing, so a client can safely repeat a
  // submission whose answer was lost.
  record_partial(state, state.partials.at("row:genesis-charter").at("A1"));
  EXPECT_EQ(state, before);

  // Second stage: the waiting items are ready now, with messages fixed by the signed charter.
  const ItemStatus authz_ready = status_of(state, "authz");
  EXPECT_EQ(authz_ready.message.size(), 32u);
  EXPECT_TRUE(authz_ready.waits_on.empty());
  for (const HybridMember* h : holders) {
    for (const char* name : {"family:duduzavo-dizivo", "community:fenra-canonical", "authz"}) {
      // C1's authorization is held back so that one signature is missing, which lets the checks
      // below pin the exact owed list.
      if (h == &k.c && std::string(name) == "authz") continue;
      // The status is read afresh for each signature, since the state has been replaced since the
      // last one.
      record_partial(state, sign(*h, status_of(state, name)));
      state = reloaded(state);
    }
  }
  EXPECT_EQ(owed_items(state), (ceremony_error::Owed{{"authz", {"C1"}}}));
  EXPECT_EQ(refusal_of([&] { finish_ceremony(state); }),
            R"(ceremony_incomplete: still owed {"authz": ["C1"]})");
  record_partial(state, sign(k.c, status_of(state, "authz")));
  state = reloaded(state);
  EXPECT_TRUE(owed_items(state).empty());

  const records::GenesisBundle bundle = finish_ceremony(state);
  // Finishing leaves the state as it was and gives an equal bundle each time, so it can be
  // repeated.
  EXPECT_EQ(finish_ceremony(state), bundle);
  EXPECT_EQ(bundle.version, 3u);
  EXPECT_EQ(bundle.produced_at, "2026-05-01T12:00:00.123456+00:00");
  // One serve node gives three rows: the charter, one grant and the lifecycle row.
  ASSERT_EQ(bundle.attestations.size(), 3u);
  const records::Attestation& charter_row = bundle.attestations[0].attestation;
  // A1 is first in the inputs and fills the row's own signature fields. B1 and C1 follow in the
  // additional list at positions 0 and 1.
  EXPECT_EQ(charter_row.scrub_key_id, "A1");
  ASSERT_EQ(charter_row.additional_scrubs.size(), 2u);
  EXPECT_EQ(charter_row.additional_scrubs[1].scrub_key_id, "C1");
  EXPECT_EQ(bundle.serve_nodes[0].record.scrub_key_id, "A1");
  ASSERT_EQ(bundle.authorizations.size(), 3u);
  EXPECT_EQ(bundle.authorizations[2].holder_key_id, "C1");
  // Must stop the test on failure, because the next line dereferences the same lookup. An unknown
  // community id gives an empty result, as the last check shows.
  ASSERT_TRUE(bundle_community(bundle, "fenra-canonical"));
  EXPECT_EQ(bundle_community(bundle, "fenra-canonical")->cosignatures.size(), 2u);
  EXPECT_FALSE(bundle_community(bundle, "other"));

  // What the holders signed is what a node checks: the family record against the same holders,
  // and the authorizations over the bundle's digest.
  EXPECT_EQ(check_accord_family_record(bundle, inputs().holders), std::nullopt);
  // The digest of the finished bundle equals the message the holders were shown before any
  // authorization existed, so adding authorizations must not alter it.
  const auto digest = authorization_digest(bundle);
  EXPECT_EQ(std::vector<std::uint8_t>(digest.begin(), digest.end()), authz_ready.message);
  // The bundle must survive its own text form, because a node works from the parsed text and any
  // lost member could change what was signed.
  EXPECT_EQ(parse_genesis_bundle(codecs::write_genesis_bundle(bundle)), bundle);
}

}  // namespace
}  // namespace fenra::federation::genesis
