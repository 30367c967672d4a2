#pragma once

// A community "com" held on a backend (founder alice, member bob, founded and admitted
// 2026-01-01, no signature of its own) and the key records of alice, bob and carol, each with
// real Ed25519 + ML-DSA-65 halves, for the community supersede cases.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/records/community.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {

template <typename Store>
class HeldCommunity : public DirectoryOnBackends<Store> {
 protected:
  static void SetUpTestSuite() {
    keys_ = new std::map<std::string, federation::membership::test::HybridMember>();
    std::uint8_t seed_byte = 120;
    for (const char* id : {"alice", "bob", "carol"}) keys_->emplace(id, HybridMember(id, seed_byte++));
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const auto& [id, k] : *keys_) {
      records::KeyRecord record = admissible(id);
      record.pubkey_ed25519_base64 = k.ed25519_public_base64();
      record.pubkey_ml_dsa_65_base64 = k.mldsa65_public_base64();
      put(this->dir(), record);
    }
    records::Community c;
    c.community_key_id = "com";
    c.community_name = "the com";
    c.consensus_protocol = "founder_only";
    c.members = {{"alice", at("2026-01-01T00:00:00Z"), "founder"},
                 {"bob", at("2026-01-01T00:00:00Z"), std::nullopt}};
    c.founded_at = at("2026-01-01T00:00:00Z");
    c.persist_row_hash = "h";
    seed(this->store_, c);
  }

  using HybridMember = federation::membership::test::HybridMember;
  static inline std::map<std::string, HybridMember>* keys_ = nullptr;
};

}  // namespace fenra::store::test
