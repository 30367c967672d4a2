// The delegation check of owner-only handlers and the conformance gate: which rule refuses a
// delegate, and which profiles a node declares from its configuration row (failing closed).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/sign_in/verify.hpp"
#include "node/conformance/conformance.hpp"
#include "node/conformance/delegation_check.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::node::conformance {
namespace {

namespace json = base::json;
using A = DelegatedAction;

// Walks the order of the rules: the never-list first, then the deny list, then the allow-list.
// denied_by names the first rule that refuses, and no delegation at all means the owner is acting.
TEST(DelegationCheck, TheNeverListThenDenyThenAllow) {
  node::sign_in::DelegationConstraints no_scope;
  node::sign_in::DelegationConstraints both;
  // "peer" is on both lists to show that deny wins, and "wipe" is allowed to show that an
  // allow-list cannot lift the never-list.
  both.actions_deny = {"peer"};
  both.actions_allow = std::vector<std::string>{"peer", "wipe", "chat_read"};
  both.purpose = "sync the phone";
  node::sign_in::DelegationConstraints empty_allow;
  // An empty list differs from an unset one: it permits nothing, while no_scope, with none set,
  // still permits peer.
  empty_allow.actions_allow = std::vector<std::string>{};
  node::sign_in::DelegationConstraints near_misses;
  // One differs in case and one in a trailing space. Unlike the profile tokens further down,
  // action names are not normalised.
  near_misses.actions_allow = std::vector<std::string>{"Peer", "peer "};
  struct Case {
    std::string name;
    std::optional<node::sign_in::DelegationConstraints> delegation;
    A verb;
    std::optional<std::string> denied_by;
  };
  const std::vector<Case> cases = {
      {"owner may wipe", std::nullopt, A::Wipe, std::nullopt},
      {"no scope: wipe never", no_scope, A::Wipe, "never_list"},
      {"no scope: peer", no_scope, A::Peer, std::nullopt},
      {"deny before allow", both, A::Peer, "action_deny"},
      {"allowed", both, A::ChatRead, std::nullopt},
      {"allow cannot lift the never-list", both, A::Wipe, "never_list"},
      {"not in the allow-list", both, A::ConfigWrite, "action_allow"},
      {"empty allow-list", empty_allow, A::ReadNodeState, "action_allow"},
      {"tokens compare exactly", near_misses, A::Peer, "action_allow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto denial = delegation_permits(c.delegation, c.verb);
    EXPECT_EQ(denial ? std::optional(denial->denied_by) : std::nullopt, c.denied_by);
  }
  const auto answer = delegation_denied_response(both, A::ConfigWrite);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  // Compares the whole body as text, so the order of its members matters too. The goal is the
  // delegation's purpose.
  EXPECT_EQ(answer->body,
            R"({"error":"delegation_denied","denied_by":"action_allow","verb":"config_write",)"
            R"("goal":"sync the phone","detail":"'config_write' is not in this delegation's allowed actions"})");
  // Without a purpose the member is still present, as null.
  EXPECT_EQ(json::parse(delegation_denied_response(no_scope, A::Wipe)->body).find("goal")->is_null(),
            true);
}

// Stands in for the configuration lookup and ignores the key it is asked for. It can throw, report
// no row or return the parsed text, and these three outcomes must stay distinct for the gate.
ConfigRead row(std::optional<std::string> json_text, bool fails = false) {
  return [json_text, fails](std::string_view) -> std::optional<json::Value> {
    if (fails) throw std::runtime_error("config snapshot unreadable");
    if (!json_text) return std::nullopt;
    return json::parse(*json_text);
  };
}

std::vector<std::string> declared(const ConformanceDeclaration& d) {
  std::vector<std::string> out;
  for (auto p : d.profiles) out.emplace_back(profile_token(p));
  return out;
}

TEST(ConformanceGate, DeclarationsFailClosedAndTheGateNamesWhatIsMissing) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    ConfigRead read;
    V profiles;
    // False both when there is no row and when the read fails, so it cannot tell them apart; the
    // profiles do, with the three defaults for no row and none for a failure.
    bool by_config;
  };
  // A row that is present but malformed declares nothing: the 7 beside "VRP" voids the whole list,
  // not just itself. In the peering route's case, "MCS" and " mcp" yield a single VRP between
  // them.
  const std::vector<Case> cases = {
      {"no row", row(std::nullopt), V{"VRP", "VRC", "VRS"}, false},
      {"trimmed, cased, collapsed", row(R"([" vrp ","VRS","vrs"])"), V{"VRP", "VRS"}, true},
      {"the peering route's spelling", row(R"(["MCS"," mcp","VRS"])"), V{"VRP", "VRS"}, true},
      {"empty list", row("[]"), V{}, true},
      {"a number among the tokens", row(R"(["VRP",7])"), V{}, true},
      {"not a list", row(R"("VRP")"), V{}, true},
      {"unreadable", row(std::nullopt, true), V{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConformanceDeclaration d = declared_conformance(c.read);
    EXPECT_EQ(declared(d), c.profiles);
    EXPECT_EQ(d.declared_by_config, c.by_config);
  }
  // Peering needs three profiles and the row declares one, so "missing" holds the other two while
  // "required" still lists all three.
  const auto refused = require_conformance(row(R"(["VRP"])"), A::Peer);
  // Fatal, since std::get below would throw if the gate had let the action through.
  ASSERT_TRUE(std::holds_alternative<http::Response>(refused));
  const json::Value body = json::parse(std::get<http::Response>(refused).body);
  EXPECT_EQ(std::get<http::Response>(refused).status, 403);
  EXPECT_EQ(json::write_compact(*body.find("missing")), R"(["VRC","VRS"])");
  EXPECT_EQ(json::write_compact(*body.find("required")), R"(["VRP","VRC","VRS"])");
  EXPECT_EQ(body.find("detail")->as_string(),
            "'peer' requires the VR 2.2 conformance profile(s) VRC (MRG-Conforming Consumer) + "
            "VRS (MRG-Conforming Substrate) \u2014 this node does not declare VRC, VRS. A node "
            "performs on the federation wire only the roles it CLAIMS (VR 2.2). Fix the "
            "declaration: PUT /v1/config/node.conformance_profiles (e.g. [\"VRP\",\"VRC\",\"VRS\"]).");
  // The same row, declaring VRP and VRS, is refused for ClaimRemote and accepted for Announce, so
  // the required set depends on the action.
  EXPECT_TRUE(std::holds_alternative<http::Response>(
      require_conformance(row(R"([" vrp ","VRS"])"), A::ClaimRemote)));
  EXPECT_TRUE(std::holds_alternative<ConformanceDeclaration>(
      require_conformance(row(R"([" vrp ","VRS"])"), A::Announce)));
  // These actions need no profile: they pass even with an unreadable configuration, which declares
  // none.
  for (A free : {A::Wipe, A::ChatRead, A::ReadNodeState, A::ConfigWrite}) {
    EXPECT_TRUE(std::holds_alternative<ConformanceDeclaration>(
        require_conformance(row(std::nullopt, true), free)));
  }
  const json::Value shown = json::parse(declaration_json(declared_conformance(row(std::nullopt))));
  EXPECT_TRUE(shown.find("capabilities")->is_null());
  // A SHA-256 digest is 32 bytes, which makes 64 hexadecimal digits.
  EXPECT_EQ(shown.find("wire_vocabulary_sha256")->as_string().size(), 64u);
  EXPECT_EQ(shown.find("mrg_wire_version")->as_string(), "1.0.0-rc2");
}

}  // namespace
}  // namespace fenra::server::node::conformance
