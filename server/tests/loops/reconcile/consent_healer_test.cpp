// The consent healer over scripted grants, bound nodes and coverage writes: the first grant
// naming a subject decides its prefixes (normalized), unparsable and empty sets are skipped,
// subjects are healed in key id order, and one subject's failure is logged and stops no other.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/attestation.hpp"
#include "loops/reconcile/consent_healer.hpp"

namespace fenra::server::loops::reconcile {
namespace {

using Prefixes = std::vector<std::string>;

// Runs single healer ticks against a Script, whose containers stand in for the grant store, the
// node lookup and the coverage writer. A test fills in the inputs, steps() wraps them in
// callbacks, and heal_consent drives those; the test then compares the recorded lookups and
// writes, and the warnings caught by a log capture, with exact expected lists. The callbacks hold
// a pointer to the Script, so it must stay in place until the tick returns. Grant payloads are
// pasted into the envelope as raw JSON, so they must be valid JSON text.
records::Attestation grant(std::vector<std::string> subjects, const std::string& payload) {
  records::Attestation row;
  row.subject_key_ids = std::move(subjects);
  row.attestation_envelope = base::json::parse(R"({"payload":)" + payload + "}");
  return row;
}

// The list is JSON array text and goes in unescaped; the result is meant as the payload for
// grant().
std::string grants_prefixes(const std::string& list) {
  return R"({"grants":"replication","attestation_prefixes":)" + list + "}";
}

struct Script {
  std::vector<records::Attestation> grants;
  bool grants_fail = false;
  std::map<std::string, std::vector<std::string>> bound;  // absent subject: resolution fails
  // Nodes whose coverage write throws.
  std::vector<std::string> cover_fails;
  std::vector<std::string> asked;
  std::vector<std::pair<std::string, Prefixes>> covered;

  ConsentHealerSteps steps() {
    ConsentHealerSteps out;
    out.live_grants = [this] {
      if (grants_fail) throw std::runtime_error("directory down");
      return grants;
    };
    out.bound_nodes = [this](const std::string& subject) {
      // Recorded before the lookup, so a subject whose resolution fails still shows up in asked.
      asked.push_back(subject);
      const auto found = bound.find(subject);
      // A missing entry is a failure, whereas an entry with an empty list is a subject that has no
      // nodes.
      if (found == bound.end()) throw std::runtime_error("no steward row for " + subject);
      return found->second;
    };
    out.cover = [this](const std::string& node, const Prefixes& prefixes) {
      // Throws before recording, so covered holds just the writes that succeeded.
      if (std::find(cover_fails.begin(), cover_fails.end(), node) != cover_fails.end()) {
        throw std::runtime_error("signer gone");
      }
      covered.emplace_back(node, prefixes);
    };
    return out;
  }
};

// Keeps the capture's order and the fields, so a comparison also catches an extra, missing or
// reordered warning.
std::vector<std::pair<std::string, std::vector<base::log::EventField>>> warnings(
    const base::log::Capture& capture) {
  std::vector<std::pair<std::string, std::vector<base::log::EventField>>> out;
  for (const auto& event : capture.events()) {
    if (event.level == base::log::Level::kWarn) out.emplace_back(event.message, event.fields);
  }
  return out;
}

// The run of 34 spaces belongs to the message, which is compared exactly.
const std::string kWidenFailed = "FenraServer#472 consent healer: could not widen coverage onto" +
                                 std::string(34, ' ') +
                                 "the contact's bound node this tick \u2014 retrying next tick";

TEST(ConsentHealer, FirstGrantWinsAndOneFailingSubjectStopsNoOther) {
  Script script;
  script.grants = {
      grant({"carol", "alice"}, grants_prefixes(R"(["trace:", " capacity: ", "trace:"])")),
      // alice is decided by the grant above; bob by this one.
      grant({"alice", "bob"}, grants_prefixes(R"(["x:"])")),
      // Outside the grammar: dave's set is empty, and stays so though the next grant names him.
      grant({"dave"}, R"({"grants":"transfer"})"),
      grant({"dave", "erin", "frank"}, grants_prefixes(R"(["y:"])")),
  };
  // bob is left out so that his resolution throws; frank is present with no nodes.
  script.bound = {{"alice", {"n-a1", "n-a2"}},
                  {"carol", {"n-c"}},
                  {"dave", {"n-d"}},
                  {"erin", {"n-e"}},
                  {"frank", {}}};
  script.cover_fails = {"n-c"};

  // The capture must exist before the tick, or the warnings would be missed.
  base::log::Capture capture;
  heal_consent(script.steps());

  // The first grant's list after trimming " capacity: ", dropping the second "trace:" and sorting.
  const Prefixes alices = {"capacity:", "trace:"};
  // dave is missing because his empty prefix set is skipped before any lookup, even though he has
  // a bound node.
  EXPECT_EQ(script.asked, (std::vector<std::string>{"alice", "bob", "carol", "erin", "frank"}));
  // carol's write to n-c failed, yet erin, who comes after her, is still covered. frank was asked
  // about but has no node to write to, which is no warning either.
  EXPECT_EQ(script.covered, (std::vector<std::pair<std::string, Prefixes>>{
                                {"n-a1", alices}, {"n-a2", alices}, {"n-e", {"y:"}}}));
  using Fields = std::vector<base::log::EventField>;
  // bob's warning precedes carol's because subjects are handled in key id order, although carol is
  // named in an earlier grant.
  EXPECT_EQ(warnings(capture),
            (std::vector<std::pair<std::string, Fields>>{
                {"FenraServer#472 consent healer: bound-node resolution failed this tick",
                 Fields{{"subject", "bob"}, {"error", "no steward row for bob"}}},
                {kWidenFailed, Fields{{"subject", "carol"}, {"error", "signer gone"}}}}));
}

TEST(ConsentHealer, AnUnreadableGrantSetEndsTheTickWithOneWarning) {
  Script script;
  script.grants_fail = true;
  base::log::Capture capture;
  // The read failure must not escape this call. Without grants there are no subjects, so neither
  // lookup nor write may follow.
  heal_consent(script.steps());
  EXPECT_TRUE(script.asked.empty());
  EXPECT_TRUE(script.covered.empty());
  using Fields = std::vector<base::log::EventField>;
  EXPECT_EQ(warnings(capture),
            (std::vector<std::pair<std::string, Fields>>{
                {"FenraServer#472 consent healer: could not read the live grant set this tick",
                 Fields{{"error", "directory down"}}}}));
}

}  // namespace
}  // namespace fenra::server::loops::reconcile
