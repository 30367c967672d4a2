// The genesis ceremony state: its JSON form read back equal, the refusals of a state text, the
// owed and partial reads in the inputs' holder order, the placing of partials as the signatures
// of rows and serve-node records, and the bundle assembled from them.

#include "fenra/federation/genesis/ceremony_state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/base/json/reader.hpp"

namespace fenra::federation::genesis {
namespace {

namespace json = base::json;

// The key texts are placeholders and not real keys, which is enough here because no signature is
// verified. The number 1.50 is kept as text so that a round trip which shortened it to 1.5 would
// show.
records::SignedKeyRecord holder(const std::string& key_id) {
  records::SignedKeyRecord r;
  r.record.key_id = key_id;
  r.record.pubkey_ed25519_base64 = "ed-" + key_id;
  r.record.identity_type = "accord_holder";
  r.record.algorithm = "hybrid";
  r.record.registration_envelope = json::Object{{"n", json::Number{"1.50"}}};
  return r;
}

// Each signature text names its holder and item, for example "ed(A1,authz)", so a partial placed
// under the wrong record or holder shows up in a comparison.
Partial partial(const std::string& item, const std::string& key_id) {
  return {item, key_id, "ed(" + key_id + "," + item + ")", "pq(" + key_id + "," + item + ")"};
}

// Holders in the order B1, A1, with B1 and A1 both having signed the charter row.
CeremonyState state() {
  CeremonyState s;
  s.inputs.family_key_id = "duduzavo-dizivo";
  s.inputs.consensus_protocol = "quorum:2/3";
  // B1 stands before A1, against alphabetical order, so the tests can tell reads that follow the
  // inputs from reads that follow the sorted partials map.
  s.inputs.holders = {holder("B1"), holder("A1")};
  s.inputs.serve_nodes = {{"srv-1",
                           "canonical,node",
                           "ed-srv",
                           "pq-srv",
                           {"infra:serve"},
                           json::Object{{"b", 2}, {"a", "x"}},
                           std::nullopt}};
  s.inputs.successor_keys = {{"B2", "ed-b2", "pq-b2"}};
  s.inputs.recovery_keys = {{"B1", {"RB", "ed-rb", "pq-rb"}}, {"A1", {"RA", "ed-ra", "pq-ra"}}};
  s.inputs.scope = "infra:serve";
  s.inputs.community = {"fenra-canonical", "Canonical", "quorum:2/3", json::Object{}};
  s.inputs.produced_at = base::parse_rfc3339("2026-05-01T00:00:00.250Z");
  // A1 is stored before B1 here, yet reads must give B1 first: neither insertion nor key order may
  // decide who counts as the first signer.
  for (const char* key_id : {"A1", "B1"}) {
    s.partials["row:genesis-charter"][key_id] = partial("row:genesis-charter", key_id);
  }
  // Only A1 signs the serve node's record, which leaves one item partly signed beside the complete
  // charter row and the untouched authz.
  s.partials["record:srv-1"]["A1"] = partial("record:srv-1", "A1");
  return s;
}

// Gives the text of a ceremony error, or "loaded" when the state is read. Other exception types
// are not caught and fail the test.
std::string refusal_of(std::string_view text) {
  try {
    load_ceremony_state(text);
  } catch (const CeremonyError& e) {
    return e.what();
  }
  return "loaded";
}

TEST(CeremonyState, WrittenAndReadBackEqualInItsOwnMemberOrder) {
  const CeremonyState s = state();
  const std::string text = ceremony_state_json(s);
  EXPECT_EQ(load_ceremony_state(text), s);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix and fixes the order of its first members.
  EXPECT_EQ(text.rfind(R"({"version":1,"inputs":{"family_key_id":"duduzavo-dizivo",)"
                       R"("consensus_protocol":"quorum:2/3","holders":[{"record":{)",
                       0),
            0u)
      << text;
  // The record item comes first among the partials because the map sorts its keys, and "record"
  // sorts before "row".
  EXPECT_NE(text.find(R"("partials":{"record:srv-1":{"A1":{"item":"record:srv-1",)"
                      R"("holder_key_id":"A1","signature_classical":)"),
            std::string::npos)
      << text;
  // The envelope's number keeps its text; a serve node without evidence writes none.
  EXPECT_NE(text.find(R"("n":1.50)"), std::string::npos);
  EXPECT_EQ(text.find("attestation_evidence"), std::string::npos);
  // The base state has no evidence on its serve node, so this copy takes the round trip with the
  // optional member present.
  CeremonyState with_evidence = s;
  with_evidence.inputs.serve_nodes[0].attestation_evidence = json::Object{{"k", "v"}};
  EXPECT_EQ(load_ceremony_state(ceremony_state_json(with_evidence)), with_evidence);
}

TEST(CeremonyState, StateTextsThatDoNotLoad) {
  const std::string text = ceremony_state_json(state());
  // Replaces the first match. If the searched text were absent, the replace would throw an
  // out-of-range error, so a case cannot quietly test the unchanged state.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = text;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // Another version has its own error and is not reported as invalid inputs, so a caller can tell
  // a state of another format from a damaged one.
  EXPECT_EQ(refusal_of(replaced(R"({"version":1,)", R"({"version":2,)")),
            "ceremony_state_version: state version 2, this build reads 1");
  // Each edit leaves well-formed JSON, so the field checks are what refuse it; the pqc signature
  // is swapped for another member to keep the commas right. The lone bracket is the exception: its
  // empty detail matches any text, so just the common prefix is tested.
  const std::pair<std::string, std::string> cases[] = {
      {replaced(R"("scope":"infra:serve",)", ""), "missing field `scope`"},
      {replaced(R"("scope":"infra:serve",)", R"("scope":"a","scope":"b",)"),
       "duplicate field `scope`"},
      {replaced(R"x("signature_pqc":"pq(A1,record:srv-1)")x", R"("x":1)"),
       "missing field `signature_pqc`"},
      {replaced(R"("community_name":"Canonical",)", ""), "missing field `community_name`"},
      {"[", ""},
  };
  for (const auto& [bad, detail] : cases) {
    const std::string refusal = refusal_of(bad);
    EXPECT_EQ(refusal.rfind("ceremony_inputs_invalid: ceremony state: ", 0), 0u) << refusal;
    EXPECT_NE(refusal.find(detail), std::string::npos) << refusal;
  }
}

TEST(CeremonyState, OwedAndPartialsFollowTheInputsHolderOrder) {
  const CeremonyState s = state();
  // A fully signed item still appears in the result, with an empty list. Test the list, or ask for
  // completeness, instead of checking whether the map is empty.
  EXPECT_EQ(owed_for_item(s, "row:genesis-charter"),
            (ceremony_error::Owed{{"row:genesis-charter", {}}}));
  EXPECT_TRUE(item_complete(s, "row:genesis-charter"));
  EXPECT_EQ(owed_for_item(s, "record:srv-1"), (ceremony_error::Owed{{"record:srv-1", {"B1"}}}));
  EXPECT_FALSE(item_complete(s, "record:srv-1"));
  // No partial has been stored for authz, so all holders are owed, in input order.
  EXPECT_EQ(owed_for_item(s, "authz"), (ceremony_error::Owed{{"authz", {"B1", "A1"}}}));
  EXPECT_EQ(item_partials(s, "row:genesis-charter"),
            (std::vector<Partial>{partial("row:genesis-charter", "B1"),
                                  partial("row:genesis-charter", "A1")}));
  // The first partial belongs to the earliest holder in input order who has signed. For the serve
  // node that is A1, since B1 has not signed yet.
  EXPECT_EQ(first_partial(s, "record:srv-1"), partial("record:srv-1", "A1"));
  // The cosigners are the signers left once the first is taken out: B1 leads the charter row, so
  // A1 alone remains.
  EXPECT_EQ(cosigner_signatures(s, "row:genesis-charter"),
            (std::vector<records::ScrubSig>{
                {"A1", "ed(A1,row:genesis-charter)", "pq(A1,row:genesis-charter)", std::nullopt}}));
  try {
    first_partial(s, "authz");
    ADD_FAILURE() << "a partial of an unsigned item";
  } catch (const CeremonyError& e) {
    EXPECT_EQ(std::string(e.what()), R"(ceremony_incomplete: still owed {"authz": ["B1", "A1"]})");
  }
}

// SHA-256 of the RFC 8785 bytes {"a":"b","z":1}.
const std::string kEnvelopeSha256 =
    "db47b35af23e0e7dca1fef53db7bff6c0d24fc5b8a45a5acc8e560526c1a4094";

TEST(CeremonyState, PartialsBecomeTheRecordsSignatures) {
  const CeremonyState s = state();
  records::Attestation row;
  row.attestation_id = "genesis-charter";
  row.attestation_type = "delegates_to";
  // The members are written with z before a, while the expected hash covers the sorted form.
  // Hashing the text as given would not match.
  row.attestation_envelope = json::parse(R"({"z":1,"a":"b"})");
  const records::Attestation placed = signed_row(s, row);
  EXPECT_EQ(placed.original_content_hash, kEnvelopeSha256);
  // The first signer in input order fills the row's own signature fields and the others go to the
  // additional list, so each signature is placed once.
  EXPECT_EQ(placed.scrub_key_id, "B1");
  EXPECT_EQ(placed.scrub_signature_classical, "ed(B1,row:genesis-charter)");
  EXPECT_EQ(placed.scrub_signature_pqc, "pq(B1,row:genesis-charter)");
  EXPECT_EQ(placed.additional_scrubs, cosigner_signatures(s, "row:genesis-charter"));
  EXPECT_EQ(placed.attestation_type, "delegates_to");

  // No partials exist under this row's name, so there is no first signer to place and the call
  // must throw instead of returning an unsigned row.
  row.attestation_id = "genesis-lifecycle";
  EXPECT_THROW(signed_row(s, row), CeremonyError);

  records::SignedKeyRecord server;
  server.record.key_id = "srv-1";
  // B1 still owes this item, yet the record is built with A1 as its signer. Placing signatures
  // does not check that an item is complete, so that has to be checked elsewhere.
  const std::vector<records::SignedKeyRecord> records = signed_serve_node_records(s, {server});
  EXPECT_EQ(records[0].record.scrub_key_id, "A1");
  EXPECT_EQ(records[0].record.scrub_signature_pqc, "pq(A1,record:srv-1)");
  EXPECT_TRUE(records[0].record.additional_scrubs.empty());
}

TEST(CeremonyState, TheAssembledBundle) {
  CeremonyState s = state();
  records::Attestation row;
  row.attestation_id = "genesis-charter";
  records::Family family;
  family.family_key_id = "duduzavo-dizivo";
  records::Community community;
  community.community_key_id = "fenra-canonical";
  const records::GenesisAuthorization authz{"B1", "ed", "pq"};
  // The family and community have no partials in this state, yet the bundle is assembled. Assembly
  // does not demand complete signatures.
  const records::GenesisBundle b =
      assemble_genesis_bundle(s, {holder("srv-1")}, {row}, family, community, {authz});
  EXPECT_EQ(b.version, 3u);
  EXPECT_EQ(b.family_key_id, "duduzavo-dizivo");
  EXPECT_EQ(b.consensus_protocol, "quorum:2/3");
  EXPECT_EQ(b.holders, s.inputs.holders);
  EXPECT_EQ(b.serve_nodes, std::vector<records::SignedKeyRecord>{holder("srv-1")});
  EXPECT_EQ(b.attestations, std::vector<records::SignedAttestation>{{row}});
  ASSERT_EQ(b.roster_records.size(), 2u);
  // The family comes first and the community second; reading the wrong alternative from the
  // variant would throw.
  const auto& f = std::get<records::SignedFamily>(b.roster_records[0]);
  EXPECT_EQ(f.family, family);
  // The authority is B1, the first holder in the inputs, even though nobody has signed the family.
  // Its signature fields stay empty for the same reason.
  EXPECT_EQ(f.authority_key_id, "B1");
  EXPECT_EQ(f.scrub_signature_classical, "");
  EXPECT_FALSE(f.scrub_signature_pqc);
  EXPECT_TRUE(f.cosignatures.empty());
  const auto& c = std::get<records::SignedCommunity>(b.roster_records[1]);
  EXPECT_EQ(c.community, community);
  EXPECT_EQ(c.authority_key_id, "B1");
  EXPECT_EQ(b.authorizations, std::vector<records::GenesisAuthorization>{authz});
  EXPECT_EQ(b.produced_at, "2026-05-01T00:00:00.250+00:00");

  // The fraction takes no digits, three or six, the shortest that loses nothing: .120 keeps its
  // trailing zero, and one microsecond needs .000001.
  const std::pair<const char*, const char*> instants[] = {
      {"2026-05-01T00:00:00Z", "2026-05-01T00:00:00+00:00"},
      {"2026-05-01T00:00:00.120Z", "2026-05-01T00:00:00.120+00:00"},
      {"2026-05-01T00:00:00.123456Z", "2026-05-01T00:00:00.123456+00:00"},
      {"2026-05-01T00:00:00.000001Z", "2026-05-01T00:00:00.000001+00:00"},
  };
  for (const auto& [at, text] : instants) {
    EXPECT_EQ(ceremony_instant_text(base::parse_rfc3339(at)), text) << at;
  }
}

}  // namespace
}  // namespace fenra::federation::genesis
