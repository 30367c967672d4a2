// The link-up pushes against a node double: the channel budget a link's size gives, what goes
// out (one unchanged fragment, or the frame's fragments in order), the skipped and incomplete
// warnings with their fields and limits per push kind, the owner binding's source and counters,
// and the manifest commitment of the own build bundle.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/metrics.hpp"
#include "fenra/edge/transport/link_frames.hpp"
#include "fenra/edge/transport/link_pushes.hpp"

namespace fenra::edge::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using LinkId = std::array<std::uint8_t, 16>;

// Runs the link-up pushes through a LinkPushPort whose callbacks read from and record into a
// NodeDouble. A push asks the port for the link's size, works out the budget, hands the fragments
// to send and logs by the report it gets back. Tests then read the recorded sends, the captured
// log events and, for the owner binding, the metrics. A Capture has to exist before the push it is
// meant to see, and the double has to outlive the port made from it. The last test stands apart
// and checks the manifest commitment on JSON text.
LinkId link_number(std::uint8_t n) {
  LinkId id{};
  id.fill(n);
  return id;
}

// The node as the pushes see it: the size it keeps per link, and a channel that takes every
// fragment, or the first `stop_after` of them with `reason`.
struct NodeDouble {
  // A link missing from this map is one the node no longer knows, which is not the same as a link
  // of size 0, though both end in a budget of 0.
  std::map<LinkId, std::uint64_t> mdus;
  std::optional<std::size_t> stop_after;
  std::optional<std::string> reason;
  // Holds the full list given to send, even when stop_after makes the report claim that fewer went
  // out.
  std::vector<std::pair<LinkId, std::vector<FrameBytes>>> sent;
  LogThrottle throttle{std::chrono::seconds(60), 3, 8};  // the push limiter's settings
  // Stands still until a test moves it, so the limiter's one-minute window passes only when a test
  // says so.
  Clock::time_point now = Clock::now();

  // The callbacks keep a pointer to this double, so changes to mdus, stop_after, reason or now
  // made after this call still reach a port already handed out.
  LinkPushPort port() {
    LinkPushPort port;
    port.link_mdu = [this](const LinkId& link) -> std::optional<std::uint64_t> {
      const auto it = mdus.find(link);
      if (it == mdus.end()) return std::nullopt;
      return it->second;
    };
    port.send = [this](const LinkId& link, const std::vector<FrameBytes>& fragments) {
      sent.emplace_back(link, fragments);
      // Clamped to the number of fragments, so a stop_after larger than the frame reports a full
      // send and not more than was given.
      const std::size_t through =
          stop_after ? std::min(*stop_after, fragments.size()) : fragments.size();
      // The reason is dropped when everything went through, so this send cannot report a full
      // handover that failed. The test that needs one replaces send.
      return LinkPushPort::StreamReport{through, fragments.size(),
                                        through < fragments.size() ? reason : std::nullopt};
    };
    port.throttle = &throttle;
    port.now = [this] { return now; };
    return port;
  }
};

// Gives the first field of that name, or nothing if the event has none, so a missing field fails a
// comparison instead of passing as empty text.
std::optional<std::string> field(const base::log::Event& event, std::string_view name) {
  for (const auto& f : event.fields)
    if (f.name == name) return f.value;
  return std::nullopt;
}

// Keeps the order of logging, which the tests rely on when they pick warnings by index.
std::vector<base::log::Event> at_level(const base::log::Capture& capture, base::log::Level level) {
  std::vector<base::log::Event> out;
  for (const auto& event : capture.events())
    if (event.level == level) out.push_back(event);
  return out;
}

// A successful push logs at debug level, so the level is lowered for these tests. It is set for
// more than one test's scope, hence TearDown puts it back to info.
class LinkPushes : public ::testing::Test {
 protected:
  void SetUp() override { base::log::set_level(base::log::Level::kDebug); }
  void TearDown() override { base::log::set_level(base::log::Level::kInfo); }
};

TEST(ChannelPayloadBudget, FollowsTheLinkSize) {
  const struct {
    std::uint64_t mdu;
    std::size_t budget;
  } cases[] = {{500, 425}, {84, 9}, {83, 0},   {0, 0},      {67, 0},
               {68, 0},    {91, 9}, {100, 25}, {1064, 985}, {1'000'000, 999'913}};
  for (const auto& c : cases) EXPECT_EQ(channel_payload_budget(c.mdu), c.budget) << c.mdu;
}

TEST_F(LinkPushes, AFrameWithinTheBudgetGoesAsOneUnchangedFragment) {
  NodeDouble node;
  node.mdus[link_number(1)] = 500;
  // Exactly the budget of a 500-byte link. One byte more would have to be split and would carry
  // fragment headers.
  const FrameBytes frame(425, 0x5A);
  base::log::Capture capture;
  push_own_announce(node.port(), frame, link_number(1));
  ASSERT_EQ(node.sent.size(), 1u);
  ASSERT_EQ(node.sent[0].second.size(), 1u);
  EXPECT_EQ(node.sent[0].second[0], frame);
  const auto events = capture.events();
  // One event in all, so a warning next to the success line would fail here too.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kDebug);
  EXPECT_EQ(events[0].target, "fenra_edge::transport::reticulum");
  EXPECT_EQ(events[0].message, "own announce served on link-up, first on the link (FenraEdge#627)");
  EXPECT_EQ(field(events[0], "link"), base::hex_encode(link_number(1)));
  EXPECT_EQ(field(events[0], "bytes"), "425");
  EXPECT_EQ(field(events[0], "fragments"), "1");
}

TEST_F(LinkPushes, ALargerFrameGoesAsItsFragmentsInOrderAndReassembles) {
  NodeDouble node;
  node.mdus[link_number(2)] = 500;
  FrameBytes bundle(2'000);
  for (std::size_t i = 0; i < bundle.size(); ++i) bundle[i] = static_cast<std::uint8_t>(i * 7);
  // The mark and version make this 2,005 bytes. With 425-byte messages each chunk holds 409, so
  // five fragments go out.
  const FrameBytes frame = encode_fbnd_frame(bundle);
  base::log::Capture capture;
  push_own_bundle(node.port(), frame, link_number(2));
  ASSERT_EQ(node.sent.size(), 1u);
  const auto& fragments = node.sent[0].second;
  ASSERT_GT(fragments.size(), 1u);
  FrameReassembler reassembler;
  std::optional<FrameBytes> whole;
  // Feeding the fragments as recorded and comparing after the loop shows that the frame is
  // complete on the last one.
  for (const auto& fragment : fragments) {
    EXPECT_LE(fragment.size(), 425u);
    whole = reassembler.push_fragment(fragment);
  }
  EXPECT_EQ(whole, frame);
  const auto debug = at_level(capture, base::log::Level::kDebug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].message, "own build-attestation bundle served on link-up (FenraEdge#436)");
  EXPECT_EQ(field(debug[0], "fragments"), std::to_string(fragments.size()));
}

TEST_F(LinkPushes, ALinkTooSmallOrGoneSendsNothingAndWarnsWithTheBudget) {
  const struct {
    const char* name;
    std::optional<std::uint64_t> mdu;  // none: the node no longer knows the link
    std::size_t frame_bytes;
    std::size_t budget;
  } cases[] = {{"MDU 83", 83, 100, 0},
               {"link gone", std::nullopt, 100, 0},
               {"budget 9 below the fragmentable minimum", 84, 10, 9}};
  for (const auto& c : cases) {
    NodeDouble node;
    // The link-gone case leaves the map empty, and the push then treats the unknown size as a
    // budget of 0.
    if (c.mdu) node.mdus[link_number(3)] = *c.mdu;
    base::log::Capture capture;
    // In the last case the 10-byte frame is one byte over the budget of 9, and 9 is below the 32
    // that splitting needs, so neither way is open.
    push_own_announce(node.port(), FrameBytes(c.frame_bytes, 1), link_number(3));
    EXPECT_TRUE(node.sent.empty()) << c.name;
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, base::log::Level::kWarn);
    EXPECT_EQ(events[0].message,
              "own announce push skipped \u2014 link MDU too small to fragment; the peer must bind "
              "us from the RNS announce instead (FenraEdge#627)");
    // The field named mdu carries the budget and not the link's own size: a link of 84 is logged
    // as 9.
    EXPECT_EQ(field(events[0], "mdu"), std::to_string(c.budget)) << c.name;
    EXPECT_EQ(field(events[0], "bytes"), std::to_string(c.frame_bytes));
    // Each case has its own double and so its own limiter, which is why nothing is counted as held
    // back.
    EXPECT_EQ(field(events[0], "suppressed_prev"), "0");
  }
}

TEST_F(LinkPushes, StallWarningsAreThreeAMinutePerKindAndReportWhatWasHeldBack) {
  NodeDouble node;
  node.stop_after = 1;
  node.reason = "fragment_pacing_timeout";
  // 3,000 bytes in chunks of 409 make 8 fragments, the 8 in the expected messages. The content is
  // no valid announce or bundle, and the pushes send it as it is.
  const FrameBytes big(3'000, 0x33);
  base::log::Capture capture;
  // Ten stalls on ten different links share one key, since the limit is per push kind and not per
  // link: three are logged and seven held back.
  for (std::uint8_t i = 0; i < 10; ++i) {
    node.mdus[link_number(i)] = 500;
    push_own_announce(node.port(), big, link_number(i));
  }
  // The bundle's stalls have their own key: they are not held back by the announce's.
  node.mdus[link_number(20)] = 500;
  push_own_bundle(node.port(), big, link_number(20));
  auto warnings = at_level(capture, base::log::Level::kWarn);
  // Three from the announce and one from the bundle. The bundle's comes last because it was pushed
  // last.
  ASSERT_EQ(warnings.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(warnings[i].message,
              "own announce push incomplete (1/8 fragments) \u2014 link Channel stalled past its "
              "pacing budget; the peer binds us from the RNS announce or the next link-up "
              "(FenraEdge#627/#636)");
    EXPECT_EQ(field(warnings[i], "fragments"), "8");
    EXPECT_EQ(field(warnings[i], "fragments_sent"), "1");
    EXPECT_EQ(field(warnings[i], "stalled"), "fragment_pacing_timeout");
    EXPECT_EQ(field(warnings[i], "suppressed_prev"), "0");
  }
  EXPECT_EQ(warnings[3].message,
            "own build-bundle push incomplete (1/8 fragments) \u2014 link Channel stalled past its "
            "pacing budget; the peer re-receives on the next link-up (FenraEdge#436/#636)");

  // A minute later the first stall warning carries the seven held back.
  capture.clear();
  // Moves the double's clock a full limiter window on, so the next stall may be logged again.
  node.now += 60s;
  push_own_announce(node.port(), big, link_number(0));
  warnings = at_level(capture, base::log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 1u);
  // Ten stalls less the three logged. The count is reported with the next warning that gets
  // through, not when the window ends.
  EXPECT_EQ(field(warnings[0], "suppressed_prev"), "7");
}

TEST_F(LinkPushes, AnIncompleteSendShowsItsReasonOrADash) {
  const struct {
    const char* name;
    std::optional<std::size_t> stop_after;
    std::optional<std::string> reason;
    bool reason_when_all_sent;  // every fragment handed over, then never confirmed
    std::string stalled;
    std::string fragments_sent;
  } cases[] = {
      {"stopped without a reason", 2, std::nullopt, false, "-", "2"},
      {"stopped with a reason", 3, "frame_budget_exhausted", false, "frame_budget_exhausted", "3"},
      {"all handed over, not confirmed", std::nullopt, "transport timeout after 10s", true,
       "transport timeout after 10s", "8"},
  };
  for (const auto& c : cases) {
    NodeDouble node;
    node.mdus[link_number(4)] = 500;
    node.stop_after = c.stop_after;
    node.reason = c.reason;
    LinkPushPort port = node.port();
    if (c.reason_when_all_sent) {
      // The double would drop the reason for a full handover, so this send returns 8 of 8 together
      // with one.
      port.send = [&](const LinkId&, const std::vector<FrameBytes>& fragments) {
        return LinkPushPort::StreamReport{fragments.size(), fragments.size(), c.reason};
      };
    }
    base::log::Capture capture;
    push_own_announce(port, FrameBytes(3'000, 1), link_number(4));
    const auto warnings = at_level(capture, base::log::Level::kWarn);
    // A reason alone makes the push incomplete, even with 8 of 8 fragments handed over.
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    EXPECT_EQ(field(warnings[0], "stalled"), c.stalled) << c.name;
    EXPECT_EQ(field(warnings[0], "fragments_sent"), c.fragments_sent) << c.name;
    EXPECT_EQ(field(warnings[0], "fragments"), "8") << c.name;
    // An incomplete push must not log the success line as well.
    EXPECT_TRUE(at_level(capture, base::log::Level::kDebug).empty()) << c.name;
  }
}

TEST_F(LinkPushes, TheOwnerBindingIsAskedForCountedAndWarnedOnItsOwnKeys) {
  NodeDouble node;
  node.mdus[link_number(5)] = 500;
  EdgeMetrics metrics;
  int asked = 0;
  std::optional<FrameBytes> next;
  // Captures by reference, so setting next between the blocks changes what the following push is
  // given, and asked counts the calls.
  const OwnerBindingSource source = [&] {
    ++asked;
    return next;
  };
  {
    // Nothing to push: no send, no log, no counter.
    base::log::Capture capture;
    // The source is asked once even though it has nothing, and its empty answer ends the push
    // before the link is used.
    push_own_owner_binding(source, node.port(), link_number(5), &metrics);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(node.sent.empty());
    EXPECT_TRUE(capture.events().empty());
    EXPECT_TRUE(metrics.named_counters.snapshot().empty());
  }
  next = FrameBytes{'F', 'R', 'P', 'L', 1, 2, 3};
  {
    base::log::Capture capture;
    push_own_owner_binding(source, node.port(), link_number(5), &metrics);
    ASSERT_EQ(node.sent.size(), 1u);
    // Seven bytes fit the budget of 425, so the frame goes out whole and without a fragment
    // header.
    EXPECT_EQ(node.sent[0].second, std::vector<FrameBytes>{*next});
    EXPECT_EQ(metrics.named_counters.get("owner_binding_pushed"), 1u);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "own owner-binding pushed on a dialed link (FenraEdge#727)");
  }
  // Stalled: counted every time, warned three times a minute.
  next = FrameBytes(3'000, 'F');
  // Stops before the first fragment: send is still called, but its report says that none went
  // through.
  node.stop_after = 0;
  node.reason = "link_send_error";
  base::log::Capture capture;
  // The counter is raised on each of the five stalls while the limiter lets three warnings out, so
  // the metric and not the log gives the true number.
  for (int i = 0; i < 5; ++i) push_own_owner_binding(source, node.port(), link_number(5), &metrics);
  EXPECT_EQ(metrics.named_counters.get("owner_binding_push_incomplete"), 5u);
  // Still 1 from the successful push above, as a stalled push does not count as pushed.
  EXPECT_EQ(metrics.named_counters.get("owner_binding_pushed"), 1u);
  const auto warnings = at_level(capture, base::log::Level::kWarn);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].message,
            "own owner-binding push incomplete \u2014 link Channel stalled; the peer re-receives "
            "on the next dial (FenraEdge#727)");
  EXPECT_EQ(field(warnings[0], "stalled"), "link_send_error");
  EXPECT_EQ(field(warnings[0], "fragments_sent"), "0");
  // Too small a link has its own key, and the other pushes' keys do not hold it back.
  node.mdus[link_number(6)] = 83;
  capture.clear();
  push_own_owner_binding(source, node.port(), link_number(6), &metrics);
  const auto skipped = at_level(capture, base::log::Level::kWarn);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].message,
            "own owner-binding push skipped \u2014 link MDU too small to fragment (FenraEdge#727)");
  EXPECT_EQ(metrics.named_counters.get("owner_binding_push_incomplete"), 5u)
      << "a push that sent nothing is not counted as incomplete";
}

TEST_F(LinkPushes, TheProcessWideLimiterHoldsThreeWarningsPerKey) {
  NodeDouble node;  // its own limiter is not given to the pushes below
  LinkPushPort port = node.port();
  // Without a limiter and a clock in the port, the push falls back to the limiter shared by the
  // whole process. Another test that did the same with a skipped bundle would draw on the same
  // three warnings.
  port.throttle = nullptr;
  port.now = nullptr;
  base::log::Capture capture;
  // Link 9 has no entry in the double, so each of the six pushes is skipped for its size, and
  // three of those warnings get through.
  for (int i = 0; i < 6; ++i) push_own_bundle(port, FrameBytes(100, 1), link_number(9));
  EXPECT_EQ(at_level(capture, base::log::Level::kWarn).size(), 3u);
}

// The braces pick the vector's iterator-range constructor, because a character pointer does not
// convert to a byte element.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(BundleManifestCommitment, IsTheHashOfTheCanonicalContributionOfABuildBundle) {
  const auto commitment = bundle_manifest_commitment(
      bytes_of(R"({"schema":"fenra.mrg.signed-object.v1","kind":"build_attestation_bundle",)"
               R"("key_id":"k","created_at":"2026-01-01T00:00:00Z",)"
               R"("body":{"manifest_contribution":{"b":[1,2],"a":"x"},"other":1}})"));
  ASSERT_TRUE(commitment);
  // A fixed digest, so any change to the canonical form or the hash shows here. Commitments worked
  // out earlier would then no longer match.
  EXPECT_EQ(base::hex_encode(*commitment),
            "721ef82f2d6c0997bffb7a8ab3f40f8fb45b0b52ce2af3afa6b0f05efbdc317f");

  // In order: text that does not parse, an array at the top, another kind, a body that is an
  // array, a body without the contribution, no schema, and a number beyond the range of a double
  // (about 1.8e308), which has no canonical form.
  const char* refused[] = {
      "not json",
      R"(["fenra.mrg.signed-object.v1","build_attestation_bundle","k","t",{}])",
      R"({"schema":"s","kind":"federation_key_record","key_id":"k","created_at":"t",)"
      R"("body":{"manifest_contribution":{}}})",
      R"({"schema":"s","kind":"build_attestation_bundle","key_id":"k","created_at":"t",)"
      R"("body":[{"manifest_contribution":{}}]})",
      R"({"schema":"s","kind":"build_attestation_bundle","key_id":"k","created_at":"t",)"
      R"("body":{"manifest":{}}})",
      R"({"kind":"build_attestation_bundle","key_id":"k","created_at":"t",)"
      R"("body":{"manifest_contribution":{}}})",
      R"({"schema":"s","kind":"build_attestation_bundle","key_id":"k","created_at":"t",)"
      R"("body":{"manifest_contribution":1e999}})",
  };
  for (const char* text : refused) EXPECT_FALSE(bundle_manifest_commitment(bytes_of(text))) << text;
}

}  // namespace
}  // namespace fenra::edge::transport
