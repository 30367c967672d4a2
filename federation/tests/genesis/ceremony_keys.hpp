#pragma once
// A genesis ceremony between three holders with real hybrid keys made here (A1, B1, C1), one
// serve node, a successor and three recovery keys (the holders optionally with custody evidence
// under a test root), and the helpers that sign its items. Shared
// with the store tests by repository path.

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "federation/tests/accord/custody_evidence.hpp"
#include "federation/tests/genesis/seed_documents.hpp"
#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/federation/genesis/ceremony.hpp"

namespace fenra::federation::genesis::test {

namespace json = base::json;
using membership::test::HybridMember;

struct Keys {
  HybridMember a{"A1", 41}, b{"B1", 42}, c{"C1", 43}, stranger{"Z9", 44};
  HybridMember node{"srv-1", 45}, node2{"srv-2", 46};
  HybridMember ra{"RA", 47}, rb{"RB", 48}, rc{"RC", 49}, successor{"A2", 50};
};
inline const Keys& keys() {
  static const Keys k;
  return k;
}

inline records::SignedKeyRecord holder(const HybridMember& m) {
  records::SignedKeyRecord r;
  r.record.key_id = m.key_id();
  r.record.pubkey_ed25519_base64 = m.ed25519_public_base64();
  r.record.pubkey_ml_dsa_65_base64 = m.mldsa65_public_base64();
  r.record.identity_type = "accord_holder";
  r.record.algorithm = "hybrid";
  return r;
}

inline trust_root::CommittedKey committed(const HybridMember& m) {
  return {m.key_id(), m.ed25519_public_base64(), m.mldsa65_public_base64()};
}

inline ServeNodeInput serve_node(const HybridMember& m) {
  return {m.key_id(),
          "canonical,node",
          m.ed25519_public_base64(),
          m.mldsa65_public_base64(),
          {"infra:serve"},
          json::Object{},
          std::nullopt};
}

inline CeremonyInputs inputs() {
  const Keys& k = keys();
  CeremonyInputs in;
  in.family_key_id = "duduzavo-dizivo";
  in.consensus_protocol = "quorum:2/3";
  in.holders = {holder(k.a), holder(k.b), holder(k.c)};
  in.serve_nodes = {serve_node(k.node)};
  in.successor_keys = {committed(k.successor)};
  in.recovery_keys = {{"A1", committed(k.ra)}, {"B1", committed(k.rb)}, {"C1", committed(k.rc)}};
  in.scope = "infra:serve";
  // The canonical community is trust-root grade: an infrastructure cohort admitted by its
  // founders under an entrenched quorum.
  in.community = {
      "fenra-canonical", "Canonical", "quorum:2/3",
      json::Object{{"cohort_subkind", "infrastructure"},
                   {"cohort_subkind_payload",
                    json::Object{{"infrastructure_constraint",
                                  json::Object{{"admission_quorum_basis", "founders"}}}}},
                   {"consensus_protocol_entrenched", true}}};
  in.produced_at = base::parse_rfc3339("2026-05-01T12:00:00.123456789Z");
  return in;
}

// The same inputs with the holders as a node receives them, each self-signed and carrying its
// hardware-token custody evidence under the fixture's root: a bundle they finish installs where
// that root is the custody root in force.
inline CeremonyInputs inputs_with_custody(const accord::test::CustodyFixture& custody) {
  const Keys& k = keys();
  CeremonyInputs in = inputs();
  const HybridMember* members[] = {&k.a, &k.b, &k.c};
  for (std::size_t i = 0; i < in.holders.size(); ++i) {
    records::KeyRecord record = signed_key_record(*members[i], *members[i], "accord_holder", {});
    record.attestation_evidence = custody.evidence_for(*members[i]);
    in.holders[i] = {std::move(record)};
  }
  return in;
}

// The accord-holder seed document of a bundle's holders.
inline std::string holder_seed_json(const records::GenesisBundle& bundle) {
  json::Array seed;
  for (const records::SignedKeyRecord& holder : bundle.holders) {
    seed.push_back(codecs::signed_key_record_value(holder));
  }
  return json::write_compact(json::Value(std::move(seed)));
}

inline ItemStatus status_of(const CeremonyState& state, const std::string& name) {
  for (ItemStatus& s : item_status(state)) {
    if (s.name == name) return std::move(s);
  }
  throw std::runtime_error("no item " + name);
}

inline Partial sign(const HybridMember& m, const ItemStatus& item) {
  const records::ThresholdSignature share = m.share(item.message);
  return {item.name, m.key_id(), share.ed25519_signature_base64, *share.mldsa65_signature_base64};
}

// The state as the server keeps it between steps: written out and read back.
inline CeremonyState reloaded(const CeremonyState& state) {
  CeremonyState back = load_ceremony_state(ceremony_state_json(state));
  EXPECT_EQ(back, state);
  return back;
}

// Every holder signs every item, stage by stage, the state read back after each partial.
inline CeremonyState fully_signed(CeremonyState state) {
  const Keys& k = keys();
  for (int stage = 0; stage < 2; ++stage) {
    for (const HybridMember* h : {&k.a, &k.b, &k.c}) {
      for (const ItemStatus& item : item_status(state)) {
        const bool owes = std::find(item.owed.begin(), item.owed.end(), h->key_id()) !=
                          item.owed.end();
        if (!item.waits_on.empty() || !owes) continue;
        record_partial(state, sign(*h, item));
        state = reloaded(state);
      }
    }
  }
  return state;
}

}  // namespace fenra::federation::genesis::test
