// The self-plane envelopes, compared whole as compact JSON: the fixed texts and the arguments as
// given, and nothing else.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/namespaces/delegation_envelopes.hpp"

namespace fenra::federation::namespaces {
namespace {

// Serialising the whole envelope makes the comparison strict: an extra member, a missing one or a
// different member order all change the text. The object is taken by value and moved into the JSON
// value.
std::string text(base::json::Object envelope) {
  return base::json::write_compact(base::json::Value(std::move(envelope)));
}

TEST(SelfEnvelopes, EachBuilderWritesItsMembersExactly) {
  // "message_io" is repeated on purpose: a builder that removed duplicates or sorted the scopes
  // would not give the expected text.
  const std::vector<std::string> scopes = {"message_io", "sub_delegation", "message_io"};
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // The key id " d " keeps its spaces, so builders do not trim. An empty scope is still written,
  // as []. The owner binding takes no flag and always writes sub_delegation as false, whereas the
  // agent occurrence envelope has no such member even when "sub_delegation" is among its scopes.
  const Case cases[] = {
      {"self delegation, sub-delegation allowed", text(self_delegation_envelope("d", scopes, true)),
       R"({"kind":"delegates_to","dimension":"self:delegates_to:v1","delegate_key_id":"d",)"
       R"("scope":["message_io","sub_delegation","message_io"],"sub_delegation":true})"},
      {"self delegation, no scope", text(self_delegation_envelope(" d ", {}, false)),
       R"({"kind":"delegates_to","dimension":"self:delegates_to:v1","delegate_key_id":" d ",)"
       R"("scope":[],"sub_delegation":false})"},
      {"owner binding", text(responsible_party_envelope("n", {"act_on_behalf"})),
       R"({"kind":"delegates_to","dimension":"ownership:responsible_party:node:v1",)"
       R"("delegation_purpose":"responsible_for","delegate_key_id":"n",)"
       R"("scope":["act_on_behalf"],"sub_delegation":false})"},
      {"agent occurrence, a sub_delegation scope but no such member",
       text(agent_occurrence_delegation_envelope("agent", "pair-1", scopes)),
       R"({"kind":"delegates_to","dimension":"self:delegates_to:agent_occurrence:v1",)"
       R"("agent_occurrence_key_id":"agent","bilateral_pair_id":"pair-1",)"
       R"("scope":["message_io","sub_delegation","message_io"]})"},
      {"partnership grant", text(partnership_grant_envelope("agent", "pair-1")),
       R"({"kind":"partnership_grant","dimension":"consent:partnership_grant:v1",)"
       R"("partner_occurrence_key_id":"agent","bilateral_pair_id":"pair-1"})"},
      {"partnership accept", text(partnership_accept_envelope("agent", "pair-1")),
       R"({"kind":"partnership_accept","dimension":"consent:partnership_accept:v1",)"
       R"("partner_occurrence_key_id":"agent","bilateral_pair_id":"pair-1"})"},
  };
  for (const Case& c : cases) {
    // The cases differ mostly inside long JSON texts, so the name tells which builder failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace fenra::federation::namespaces
