// The self re-wrap of new devices over scripted directory answers: which occurrences are
// targets (another of the owner's nodes, publishing encryption keys, not yet done), once per
// process per key, again for a new key, nothing without the owner's pen, a failure retried and
// not stopping the others.

#include <gtest/gtest.h>

#include <set>

#include "fenra/base/error.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "loops/reconcile/self_rewrap.hpp"

namespace fenra::server::loops::reconcile {
namespace {

records::IdentityOccurrence occurrence(std::string key, std::optional<std::string> x25519) {
  records::IdentityOccurrence o;
  o.identity_key_id = "owner";
  o.occurrence_key_id = std::move(key);
  if (x25519) o.encryption_pubkeys = records::EncryptionPubkeys{*x25519, "kem"};
  return o;
}

struct Script {
  std::vector<records::IdentityOccurrence> occurrences;
  std::vector<std::string> owned = {"node", "laptop", "phone", "tablet"};
  std::optional<std::string> refusal;
  std::set<std::string> failing;
  std::vector<std::string> rekeyed;
  // Devices whose re-wrap exchange another device (or nobody) holds; the claims asked.
  std::set<std::string> not_here;
  std::vector<std::string> claims_asked;
  int kicks = 0;

  SelfRewrapSteps steps() {
    SelfRewrapSteps s;
    s.node_owner = [](const std::string& node) -> std::optional<std::string> {
      return node == "node" ? std::optional<std::string>("owner") : std::nullopt;
    };
    s.owned_nodes = [this](const std::string&) { return owned; };
    s.occurrences = [this](const std::string&) { return occurrences; };
    s.owner_signer_refusal = [this] { return refusal; };
    s.claimed_here = [this](const std::string& owner, const std::string& node,
                            const std::string& device) {
      claims_asked.push_back(owner + "/" + node + "/" + device);
      return !not_here.contains(device);
    };
    s.rekey = [this](const std::string& owner, const std::string& device) {
      EXPECT_EQ(owner, "owner");
      if (failing.contains(device)) throw base::Error("blob store down");
      rekeyed.push_back(device);
    };
    s.kick = [this](std::string_view) { ++kicks; };
    return s;
  }
};

TEST(SelfRewrap, EachNewDeviceOfTheOwnerIsReWrappedOncePerKey) {
  clear_attendance_register();
  base::log::Capture capture;
  Script s;
  s.occurrences = {occurrence("node", "k0"), occurrence("laptop", "k1"),
                   occurrence("phone", std::nullopt), occurrence("stranger", "k3"),
                   occurrence("tablet", "k4")};
  s.failing = {"laptop"};
  rewrap_self_for_new_devices({"node"}, s.steps());
  // The node's own device, a keyless one and a non-owned one are never targets; the laptop's
  // failure does not stop the tablet.
  EXPECT_EQ(s.rekeyed, (std::vector<std::string>{"tablet"}));
  EXPECT_EQ(s.kicks, 1);

  s.failing.clear();
  rewrap_self_for_new_devices({"node"}, s.steps());
  EXPECT_EQ(s.rekeyed, (std::vector<std::string>{"tablet", "laptop"}));  // the failure retried
  rewrap_self_for_new_devices({"node"}, s.steps());
  EXPECT_EQ(s.rekeyed.size(), 2u);  // done work is remembered

  s.occurrences[4] = occurrence("tablet", "k4-rotated");
  rewrap_self_for_new_devices({"node"}, s.steps());
  EXPECT_EQ(s.rekeyed.back(), "tablet");
  EXPECT_EQ(s.rekeyed.size(), 3u);
  std::size_t failures = 0;
  for (const auto& line : capture.lines()) {
    failures += line.find("self re-wrap for a new device FAILED this tick") != std::string::npos;
  }
  EXPECT_EQ(failures, 1u);
}

TEST(SelfRewrap, NothingIsReWrappedWithoutTheOwnersPenOrAnOwner) {
  clear_attendance_register();
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture capture;
  Script s;
  s.occurrences = {occurrence("laptop", "k1"), occurrence("tablet", "k4")};
  s.refusal = "no seed here";
  rewrap_self_for_new_devices({"node"}, s.steps());
  EXPECT_TRUE(s.rekeyed.empty());
  bool pending = false;
  for (const auto& event : capture.events()) {
    for (const auto& field : event.fields) {
      pending = pending || (field.name == "pending" &&
                            field.value == std::optional<std::string>("[\"laptop\",\"tablet\"]"));
    }
  }
  EXPECT_TRUE(pending);
  // A node without an owner does nothing and says nothing.
  capture.clear();
  s.refusal.reset();
  rewrap_self_for_new_devices({"unowned"}, s.steps());
  EXPECT_TRUE(s.rekeyed.empty());
  EXPECT_TRUE(capture.lines().empty());
  base::log::set_level(base::log::Level::kInfo);
}

TEST(SelfRewrap, OnlyTheDeviceHoldingTheSessionClaimReWraps) {
  clear_attendance_register();
  Script s;
  s.occurrences = {occurrence("laptop", "k1"), occurrence("tablet", "k4")};
  s.not_here = {"laptop"};
  rewrap_self_for_new_devices({"node", "node-alias"}, s.steps());
  // The claim is asked per target as this node for the owner; the laptop's is held elsewhere.
  EXPECT_EQ(s.claims_asked,
            (std::vector<std::string>{"owner/node/laptop", "owner/node/tablet"}));
  EXPECT_EQ(s.rekeyed, (std::vector<std::string>{"tablet"}));
  EXPECT_EQ(s.kicks, 1);
  // A target left to another device is not remembered as done: once the claim comes here, it is
  // re-wrapped; the done tablet is not asked again.
  s.not_here.clear();
  s.claims_asked.clear();
  rewrap_self_for_new_devices({"node"}, s.steps());
  EXPECT_EQ(s.claims_asked, (std::vector<std::string>{"owner/node/laptop"}));
  EXPECT_EQ(s.rekeyed, (std::vector<std::string>{"tablet", "laptop"}));
  // Without the owner's pen no claim is written at all; without a claim step nobody acts.
  clear_attendance_register();
  s.claims_asked.clear();
  s.refusal = "no seed here";
  rewrap_self_for_new_devices({"node"}, s.steps());
  EXPECT_TRUE(s.claims_asked.empty());
  s.refusal.reset();
  SelfRewrapSteps unclaimed = s.steps();
  unclaimed.claimed_here = nullptr;
  rewrap_self_for_new_devices({"node"}, unclaimed);
  EXPECT_EQ(s.rekeyed.size(), 2u);
  EXPECT_EQ(rewrap_claim_subject("laptop"), "self_rewrap:laptop");
}

}  // namespace
}  // namespace fenra::server::loops::reconcile
