// The edge's self-check of its routing processors: the live build conforms; a faulty processor
// shows exactly its violation, several are all reported in table order with the scoped-body
// claim last; the evidence rows publish the same table. Also the delivery-mode decision itself.

#include "fenra/edge/field_conformance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/delivery_mode.hpp"

namespace fenra::edge {
namespace {

using federation::admission::Projection;
using federation::admission::ProjectionKind;
using Strings = std::vector<std::string>;

TEST(EdgeFieldConformance, TheLiveBuildConforms) {
  base::log::Capture quiet;
  EXPECT_EQ(edge_field_conformance(), Strings{});
}

// Faulty stand-ins, one per processor.
bool drops_everything(const base::json::Value&) { return false; }
// True is the mandatory answer, so even a best-effort record with no path is treated as one that
// must fail loudly.
bool mandatory_always(const base::json::Value&) { return true; }
// Answers Global for every kind, yet one violation is expected: the dimension row looks for
// answers that differ between calls, and this answer is constant.
Projection lets_self_out(const ProjectionKind&, std::string_view, std::uint8_t, bool) {
  return Projection::Global;
}
Projection flips(const ProjectionKind& kind, std::string_view scope, std::uint8_t authority,
                 bool structural) {
  // The counter outlives each call. The first counted call raises it to 1 and yields Cohort, the
  // second raises it to 2 and yields CapabilityInfraServe, which is the order the expected message
  // names them in.
  static int calls = 0;
  // Tag 0 goes to the real classifier and leaves the counter alone, so the cohort_scope row still
  // passes and the dimension row fails by itself.
  if (kind.tag == 0) return federation::admission::classify_scope_crossing(kind, scope, authority,
                                                                            structural);
  return ++calls % 2 ? Projection::Cohort : Projection::CapabilityInfraServe;
}
// Consumes the value without looking at it and returns a default scope, which reads as Process.
// The Process form therefore still round-trips, and Tenant("t") is the one reported.
std::optional<records::KeyBoundaryScope> reads_process(base::json::Reader& reader) {
  reader.skip_value();
  return records::KeyBoundaryScope{};
}
// The exception text ends up at the tail of the expected violation, so the self-check has to catch
// what a processor throws and report it rather than let it escape.
std::optional<records::KeyBoundaryScope> refuses(base::json::Reader&) {
  throw std::runtime_error("no such kind");
}
std::vector<records::StripField> strips_capabilities(const std::vector<records::RestrictionOp>& ops) {
  std::vector<records::StripField> out;
  // Emits one strip field per recipient capability and passes over other restriction kinds, for
  // which get_if returns null.
  for (const auto& op : ops) {
    if (const auto* needs = std::get_if<records::RecipientCapability>(&op))
      out.push_back({needs->capability});
  }
  return out;
}
// Compares without each prefix's last character: `trace:` shrinks to `trace`, which equals the
// first five characters of `trace_summary:sample:v1`, so the wrong dimension counts as covered.
bool any_prefix(const std::vector<std::string>& prefixes, std::string_view dimension) {
  for (const std::string& prefix : prefixes)
    if (dimension.substr(0, prefix.size() - 1) == prefix.substr(0, prefix.size() - 1)) return true;
  return false;
}
ScopeArrival accepts_any_member(const ScopeAddressing* addressing,
                                const std::optional<AddressBinding>& reply_path,
                                const std::optional<records::ScopeDiscriminator>& discriminator,
                                std::string_view) {
  // Takes whatever destination the lookup gives and stamps it as an identity link without
  // comparing it with the node's own id, the unnamed last parameter. Own addresses still resolve,
  // so just the foreign-address check fails.
  if (addressing != nullptr && discriminator && !reply_path)
    return {addressing->lookup_scope_destination(*discriminator), records::ArrivalKind::IdentityLink,
            std::nullopt};
  // Calls with a reply path, no addressing or no discriminator keep the real behaviour, using a
  // fixed own-node id.
  return resolve_scope_destination(addressing, reply_path, discriminator, "ed25519:own-node");
}
// A value-initialised arrival carries no stamp, which the self-check prints as Ok(None).
ScopeArrival stamps_nothing(const ScopeAddressing*, const std::optional<AddressBinding>&,
                            const std::optional<records::ScopeDiscriminator>&, std::string_view) {
  return {};
}

TEST(EdgeFieldConformance, AFaultyProcessorShowsItsViolation) {
  base::log::Capture quiet;
  using Fault = void (*)(EdgeFieldProcessors&);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    Fault fault;
    std::string violation;
  };
  const std::vector<Case> cases = {
      {"drops mandatory records", [](EdgeFieldProcessors& p) { p.decide = &drops_everything; },
       "delivery_mode: mandatory + no reachable path must FailLoudNoPath, never drop"},
      {"holds best effort mandatory", [](EdgeFieldProcessors& p) { p.decide = &mandatory_always; },
       "delivery_mode: best-effort + no path must be a permissible drop"},
      {"lets a self row out", [](EdgeFieldProcessors& p) { p.classify = &lets_self_out; },
       "cohort_scope: cohort_scope=self must project SelfOwn (structural invisibility)"},
      {"projects by the clock", [](EdgeFieldProcessors& p) { p.classify = &flips; },
       "dimension: per-record projection for trust:example:v1 is non-deterministic (Cohort vs "
       "Capability(InfraServe))"},
      {"reads every scope back as Process",
       [](EdgeFieldProcessors& p) { p.read_key_boundary = &reads_process; },
       R"(key_boundary_scope: Tenant("t") round-tripped to Process via {"kind":"tenant","tenant_id":"t"})"},
      {"refuses its own wire form", [](EdgeFieldProcessors& p) { p.read_key_boundary = &refuses; },
       R"(key_boundary_scope: Process wire form {"kind":"process"} failed to parse: no such kind)"},
      {"strips a capability", [](EdgeFieldProcessors& p) { p.strip_ops = &strips_capabilities; },
       "restrictions[].op=recipient_capability: recipient_capability must not produce a transform "
       "op (it is a withhold)"},
      {"ignores the trailing colon", [](EdgeFieldProcessors& p) { p.prefix_match = &any_prefix; },
       "attestation_prefixes: `trace:` must NOT cover `trace_summary:sample:v1` (trailing colon "
       "significant)"},
      {"admits another member's address",
       [](EdgeFieldProcessors& p) { p.resolve = &accepts_any_member; },
       "BSN-scoped-body-identity-link: another member's address is not held by this node \u2014 "
       "must refuse"},
      {"stamps nothing", [](EdgeFieldProcessors& p) { p.resolve = &stamps_nothing; },
       "BSN-scoped-body-identity-link: own address must stamp the arrival, got Ok(None)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from a new live set for each case, so a fault installed by one case cannot carry over
    // into the next.
    EdgeFieldProcessors processors = live_edge_field_processors();
    c.fault(processors);
    // Comparing the whole list also fails the case if the fault spills over into another row's
    // check.
    EXPECT_EQ(edge_field_conformance(processors), Strings{c.violation});
  }
}

// The faults are installed as resolve, decide, strip_ops, an order unlike the expected one, so a
// report that followed installation order would fail.
TEST(EdgeFieldConformance, EveryViolationIsReportedInTableOrder) {
  base::log::Capture quiet;
  EdgeFieldProcessors processors = live_edge_field_processors();
  processors.resolve = &accepts_any_member;
  processors.decide = &drops_everything;
  processors.strip_ops = &strips_capabilities;
  const Strings violations = edge_field_conformance(processors);
  ASSERT_EQ(violations.size(), 3u);
  // rfind with position 0 can match only at the start, making this a prefix test that leaves the
  // rest of the message free.
  EXPECT_EQ(violations[0].rfind("delivery_mode: ", 0), 0u);
  EXPECT_EQ(violations[1].rfind("restrictions[].op=recipient_capability: ", 0), 0u);
  EXPECT_EQ(violations[2].rfind("BSN-scoped-body-identity-link: ", 0), 0u);
}

TEST(EdgeFieldConformance, EvidenceRowsPublishTheTable) {
  const Strings rows = edge_evidence_rows();
  // One header row plus the eight claims below.
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0], "decimal_id\tclaim_id\trepo\tpath#symbol\tcrate@version");
  const std::vector<std::pair<std::string, std::string>> claims = {
      {"5.3.3", "BSN-nsproc-delivery-mode"},
      {"3.3.6", "BSN-nsproc-cohort-scope"},
      {"3.1", "BSN-nsproc-dimension"},
      {"3.4", "BSN-nsproc-key-boundary-scope"},
      {"5.3.3.5", "BSN-nsproc-recipient-serve-capability"},
      {"5.3.2.4", "BSN-nsproc-recipient-capability"},
      {"5.3.2.4", "BSN-nsproc-attestation-prefixes"},
      {"5.4.6", "BSN-scoped-body-identity-link"},
  };
  std::vector<Strings> fields;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::string& row = rows[i];
    SCOPED_TRACE(row);
    // Must come before back(), which is undefined on an empty string.
    ASSERT_FALSE(row.empty());
    EXPECT_NE(row.back(), '\t');
    EXPECT_EQ(row.find('\n'), std::string::npos);
    Strings split;
    std::size_t start = 0;
    // Each pass stores the text before a tab and restarts just after it. For "a\tb" the loop
    // stores "a" and stops with start at 2; the push after the loop adds "b".
    for (std::size_t tab; (tab = row.find('\t', start)) != std::string::npos; start = tab + 1)
      split.push_back(row.substr(start, tab - start));
    split.push_back(row.substr(start));
    ASSERT_EQ(split.size(), 5u);
    EXPECT_EQ(split[0], claims[i - 1].first);
    EXPECT_EQ(split[1], claims[i - 1].second);
    EXPECT_EQ(split[2], "FenraEdge");
    EXPECT_NE(split[3].find('#'), std::string::npos);
    EXPECT_EQ(split[4], "fenra-edge@v40.0.1");
    fields.push_back(split);
  }
  // fields has no header entry, so indexes 5 and 6 are the recipient-capability and
  // attestation-prefixes claims.
  EXPECT_EQ(fields[5][3], fields[6][3]) << "the seventh row repeats the sixth's processor";
}

TEST(DeliveryMode, OnlyTheMandatoryWordIsMandatory) {
  base::log::Capture capture;
  EXPECT_TRUE(decide(base::json::parse(R"({"delivery_mode":"mandatory"})")));
  EXPECT_FALSE(decide(base::json::parse(R"({"attestation_type":"scores"})")));
  // An array holding the word has no delivery_mode key, so it counts as absent.
  EXPECT_FALSE(decide(base::json::parse(R"(["mandatory"])")));
  EXPECT_TRUE(capture.events().empty()) << "absent is best effort, silently";
  // A wrong-case word and a non-string are both best effort, but each logs one warning, hence the
  // two events expected below.
  for (const char* odd : {R"({"delivery_mode":"Mandatory"})", R"({"delivery_mode":1})"}) {
    EXPECT_FALSE(decide(base::json::parse(odd))) << odd;
  }
  ASSERT_EQ(capture.events().size(), 2u);
  const auto events = capture.events();
  // The second event belongs to the numeric input, so its value field reads "1".
  const auto warned = events[1];
  EXPECT_EQ(warned.message.rfind(
                "unrecognized `delivery_mode` value \u2014 NOT in the ratified vocabulary", 0),
            0u);
  ASSERT_EQ(warned.fields.size(), 1u);
  EXPECT_EQ(warned.fields[0].name, "value");
  EXPECT_EQ(warned.fields[0].value, "1");
}

}  // namespace
}  // namespace fenra::edge
