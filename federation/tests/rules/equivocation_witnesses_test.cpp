// Which stored witnesses hold one equivocation: same epoch, the same namespace set whatever
// order or repetition the witness signed it in, and a root that is one of the two in lower-case
// hex; each selected row copied whole, in stored order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fenra/federation/rules/wholeness_witnesses.hpp"

namespace fenra::federation::rules {
namespace {

using records::StoredWitness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

records::MerkleRoot root_of(std::uint8_t byte) {
  records::MerkleRoot root;
  root.fill(byte);
  return root;
}

std::string hex_of(std::uint8_t byte, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string pair{digits[byte >> 4], digits[byte & 0xf]};
  std::string text;
  for (int i = 0; i < 32; ++i) text += pair;
  return text;
}

StoredWitness row(std::string id, std::uint64_t epoch, std::vector<std::string> namespaces,
                  std::string root) {
  StoredWitness w;
  w.peer_id = "peer-1";
  w.epoch_id = epoch;
  w.observed_at_unix_ms = 1000;
  w.claim_namespaces = std::move(namespaces);
  w.merkle_root = std::move(root);
  w.leaf_count = 3;
  w.witness_version = 1;
  w.signature = "sig-" + id;  // tells the rows apart
  w.signature_ml_dsa_65 = "pq-" + id;
  w.pqc_key_id = "pqc-key";
  return w;
}

std::vector<std::string> ids(const std::vector<StoredWitness>& rows) {
  std::vector<std::string> out;
  for (const StoredWitness& w : rows) out.push_back(w.signature.substr(4));
  return out;
}

TEST(EquivocationWitnesses, EpochNamespaceSetAndOneOfTheTwoRoots) {
  const std::vector<StoredWitness> rows = {
      row("b", 5, {"b.posts", "a.files"}, hex_of(0xab)),
      row("a", 5, {"a.files", "b.posts"}, hex_of(0x11)),
      row("repeated", 5, {"b.posts", "a.files", "b.posts"}, hex_of(0x11)),
      row("other-root", 5, {"a.files", "b.posts"}, hex_of(0x33)),
      row("other-epoch", 6, {"a.files", "b.posts"}, hex_of(0x11)),
      row("fewer", 5, {"a.files"}, hex_of(0x11)),
      row("more", 5, {"a.files", "b.posts", "c.notes"}, hex_of(0xab)),
      row("upper", 5, {"a.files", "b.posts"}, hex_of(0xab, true)),
      row("A-case", 5, {"A.files", "b.posts"}, hex_of(0xab)),
  };
  records::WitnessEquivocation proof{
      "peer-1", {"b.posts", "a.files"}, 5, root_of(0x11), root_of(0xab)};
  const std::vector<StoredWitness> held = witnesses_of_equivocation(rows, proof);
  EXPECT_THAT(ids(held), ElementsAre("b", "a", "repeated"));
  EXPECT_EQ(held[0], rows[0]) << "copied whole";

  // The proof's own list is sorted, not reduced: a repeated namespace there matches nothing.
  proof.claim_namespaces = {"a.files", "b.posts", "a.files"};
  EXPECT_THAT(witnesses_of_equivocation(rows, proof), IsEmpty());
  EXPECT_THAT(witnesses_of_equivocation({}, proof), IsEmpty());
}

}  // namespace
}  // namespace fenra::federation::rules
