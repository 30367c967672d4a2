/*
 * Tests the receiving end of a resource transfer: creation from an advertisement, storing parts,
 * hashmap updates, window and timeout rules, log lines and final assembly. Transfer pairs a real
 * sender's resource with the receiver made from its advertisement, so a test can play the sender
 * by hand: asked() turns a request into part indices, and receive_part takes those parts.
 * LossyPipe instead runs both ends against each other over two queues that drop packets.
 * received() skips the transfer and builds a resource that is ready for assemble. Time is a plain
 * argument in milliseconds, so no test sleeps. The expected order is create, receive_part until
 * Complete, then assemble.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bravindle/core/resource.hpp"
#include "fenra/base/log.hpp"
#include "crypto/tests/test_support.hpp"
#include "fixtures.hpp"
#include "resource_fixtures.hpp"

namespace bravindle {
namespace {

using fenra::crypto::test::hex;
using test::LinkPair;
using test::open_frame;
using test::seal;
using Kind = ResourceError::Kind;
using P = PartOutcome::Kind;

// The size limit given to create. The check is on the advertised transfer size, so kMaxSize + 1 is
// refused as ResourceTooLarge before any part arrives.
constexpr std::uint64_t kMaxSize = 16 * 1024 * 1024;

// Random bytes do not shrink under compression, so the number of parts follows from n alone and
// the tests can state it exactly.
std::vector<std::uint8_t> noise(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  secure_random(v);
  return v;
}

// A sender's resource and the receiver created from its advertisement, on links of MTU 100
// (64-byte parts).
struct Transfer {
  // Must stay declared before `out`: members are initialised in declaration order, and building
  // `out` uses links.sender.
  LinkPair links;
  OutgoingResource out;
  IncomingResource in;
  std::vector<std::uint8_t> first_request;

  // Parts of MTU - 36 bytes: 64 unless another MTU is given.
  explicit Transfer(std::size_t data_bytes, std::uint8_t window_mode = 0, std::uint64_t now = 0,
                    std::uint32_t mtu = 100)
      : links(mtu),
        out(build_resource_segment(links.sender, noise(data_bytes), std::nullopt, false, {},
                                   std::nullopt, false, now, secure_random)
                .value()) {
    // The advertisement goes through decode_advertisement, so the receiver knows just what the
    // encoded bytes carry and shares nothing with `out`.
    auto created = IncomingResource::create(decode_advertisement(out.advertisement).value(),
                                            mtu - 37, mtu - 36, now, kMaxSize, window_mode);
    EXPECT_TRUE(created.ok());
    in = std::move(created.value().first);
    // create already counts this first request as sent at `now`, so a test answers it directly and
    // need not call build_request first.
    first_request = std::move(created.value().second);
  }
  // The parts a request names, as the sender would send them.
  std::vector<std::size_t> asked(const std::vector<std::uint8_t>& request) const {
    const auto r = decode_request(request).value();
    std::vector<std::size_t> idx;
    // The result keeps the request's order, which lets tests look at front() and back(). A hash
    // that matches no part is skipped, so the result can be shorter than the request.
    for (const MapHash& h : r.map_hashes) {
      for (std::size_t j = 0; j < out.map_hashes.size(); ++j) {
        if (out.map_hashes[j] == h) {
          // Stops at the first match, so each requested hash gives at most one index even if two
          // parts shared a map hash.
          idx.push_back(j);
          break;
        }
      }
    }
    return idx;
  }
};

// Builds an advertisement by hand, with no sender behind it, so that its numbers can contradict
// each other. The last argument sets how many map hashes it carries, independently of the part
// count n.
ResourceAdvertisement advertisement(std::uint64_t t, std::uint32_t n, std::uint64_t d,
                                    std::uint32_t l, std::size_t map_hashes) {
  ResourceAdvertisement a;
  a.transfer_size = t;
  a.num_parts = n;
  a.data_size = d;
  a.total_segments = l;
  a.resource_hash.fill(0x31);
  a.first_segment_hash = a.resource_hash;
  for (std::size_t j = 0; j < map_hashes; ++j) {
    // Map hash j is four consecutive bytes starting at 0x10 * (j + 1): j = 0 gives 10111213 and j
    // = 1 gives 20212223, which is how they read in the expected requests.
    for (int b = 0; b < 4; ++b) a.hashmap.push_back(static_cast<std::uint8_t>(0x10 * (j + 1) + b));
  }
  return a;
}

// The receiver works out its own count c as the transfer size over the part size, rounded up: 1000
// / 464 gives 3. An advertised n above c is refused, while a smaller n is accepted and replaced by
// c.
TEST(ResourceReceiverCreate, ChecksTheAdvertisementAndAsksForTheFirstWindow) {
  struct Case {
    const char* name;
    ResourceAdvertisement adv;
    std::uint64_t sdu;
    std::optional<Kind> refused;
    std::uint32_t parts;
    std::string request;  // hex of the first request when accepted
  };
  const std::string rh(64, '3');
  // Hex of the 32 bytes of 0x31 that advertisement() uses as resource hash. An ordinary request is
  // 00, this hash, then the wanted map hashes; an exhausted one is ff, the last known map hash,
  // this hash, then whatever can still be asked for.
  const std::string rh31 = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "31";
    return s;
  }();
  for (const Case& c : std::vector<Case>{
           {"n equal to c", advertisement(1000, 3, 900, 1, 3), 464, std::nullopt, 3,
            "00" + rh31 +
                "10111213"
                "20212223"
                "30313233"},
           {"n above c", advertisement(1000, 4, 900, 1, 4), 464, Kind::InvalidAdvertisement, 0, ""},
           {"n below c, one map hash: exhausted after part 0", advertisement(1000, 1, 900, 1, 1),
            464, std::nullopt, 3, "ff10111213" + rh31 + "10111213"},
           {"no map hashes", advertisement(1000, 3, 900, 1, 0), 464, std::nullopt, 3,
            "ff00000000" + rh31},
           {"d above one segment", advertisement(1000, 3, 1'048'576, 1, 3), 464,
            Kind::InvalidAdvertisement, 0, ""},
           {"d within two segments", advertisement(1000, 3, 1'048'576, 2, 3), 464, std::nullopt, 3,
            "00" + rh31 +
                "10111213"
                "20212223"
                "30313233"},
           {"over the size limit", advertisement(kMaxSize + 1, 3, 900, 1, 3), 464,
            Kind::ResourceTooLarge, 0, ""},
           {"no part size", advertisement(1000, 3, 900, 1, 3), 0, Kind::InvalidRequest, 0, ""},
       }) {
    SCOPED_TRACE(c.name);
    // The clock reads 50 here so that the req_sent_ms check below shows the time was taken from
    // the argument and not left at zero.
    const auto created = IncomingResource::create(c.adv, 431, c.sdu, 50, kMaxSize, 0);
    if (c.refused) {
      ASSERT_FALSE(created.ok());
      EXPECT_EQ(created.error().kind, *c.refused);
      continue;
    }
    ASSERT_TRUE(created.ok());
    const auto& [in, request] = created.value();
    EXPECT_EQ(in.num_parts, c.parts);
    EXPECT_EQ(in.status, ResourceStatus::Transferring);
    EXPECT_EQ(in.req_sent_ms, 50u);
    EXPECT_EQ(hex(request), c.request);
    // The receiver keeps a copy of what it asked for, and it must be byte for byte the request
    // handed to the caller.
    EXPECT_EQ(in.last_request, request);
  }
  // More parts than 32 bits can count.
  EXPECT_EQ(IncomingResource::create(advertisement(std::uint64_t{1} << 33, 1, 900, 1, 1), 431, 1, 0,
                                     std::uint64_t{1} << 40, 0)
                .error()
                .kind,
            Kind::InvalidAdvertisement);
}

// The smallest transfer: its only part is both the first and the last, so receive_part answers
// Complete at once, with no Accepted or Request before it.
TEST(ResourceReceiverParts, AOnePartResourceCompletesOnItsPart) {
  Transfer t(0);  // a 64-byte transfer body: one part
  ASSERT_EQ(t.in.num_parts, 1u);
  EXPECT_EQ(t.asked(t.first_request), std::vector<std::size_t>{0});
  EXPECT_EQ(receive_part(t.in, t.out.parts[0], 5).kind, P::Complete);
  EXPECT_EQ(t.in.status, ResourceStatus::Assembling);
  // Nothing more is taken once assembling.
  EXPECT_EQ(receive_part(t.in, t.out.parts[0], 6).kind, P::Ignored);
}

// With the 4-byte prefix the data is 6336 bytes, padding makes it 6352, and 48 bytes of IV and tag
// bring it to 6400: exactly 100 parts of 64. The advertisement has room for 74 map hashes, so the
// last 26 parts cannot be asked for until an update arrives.
TEST(ResourceReceiverParts, RunsOutOfMapHashesAtPart74AndResumesOnTheUpdate) {
  // 100 parts, 74 advertised map hashes.
  Transfer t(6332);
  ASSERT_EQ(t.in.num_parts, 100u);
  EXPECT_EQ(t.in.hashmap_height, 74u);
  std::vector<std::uint8_t> request = t.first_request;
  std::uint64_t now = 0;
  for (;;) {
    const auto r = decode_request(request).value();
    // Leaves the loop with the exhausted request still unanswered; the code below examines it and
    // then delivers its parts.
    if (r.exhausted) break;
    const auto idx = t.asked(request);
    ASSERT_FALSE(idx.empty());
    // A duplicate of a stored part is ignored.
    std::optional<PartOutcome> last;
    for (std::size_t i = 0; i < idx.size(); ++i) {
      // The clock moves 1 ms for each new part, while the duplicate below reuses the same time.
      last = receive_part(t.in, t.out.parts[idx[i]], ++now);
      if (i == 0 && idx.size() > 1) {
        EXPECT_EQ(receive_part(t.in, t.out.parts[idx[0]], now).kind, P::Ignored);
      }
      // Only the part that closes the window yields a new request; the ones before it are merely
      // stored.
      if (i + 1 < idx.size()) EXPECT_EQ(last->kind, P::Accepted);
    }
    ASSERT_EQ(last->kind, P::Request);
    request = last->request;
  }
  // The exhausted request: flag 0xFF, the last known map hash, then what the window still holds.
  const auto r = decode_request(request).value();
  // Index 73 is the last of the 74 known hashes. Sending it tells the sender where the receiver's
  // map ends, and so which hashes to send next.
  EXPECT_EQ(r.last_map_hash, t.out.map_hashes[73]);
  EXPECT_TRUE(t.in.waiting_for_hmu);
  const auto idx = t.asked(request);
  ASSERT_FALSE(idx.empty());
  EXPECT_EQ(idx.back(), 73u);
  // Even the last of these parts gives Accepted and not Request: while waiting_for_hmu is set, a
  // completed window does not ask for more. The next request comes from handle_hashmap_update
  // instead.
  for (const std::size_t j : idx)
    EXPECT_EQ(receive_part(t.in, t.out.parts[j], ++now).kind, P::Accepted);

  // The sender answers with the parts and segment 1 of the hashmap.
  std::optional<OutgoingResource> slot = t.out;
  // handle_request expects the sealed body of a request. Both links hold the same key, so sealing
  // with the sender's link gives what the receiver would have produced.
  const auto served =
      handle_request(slot, t.links.sender, seal(t.links.sender, request), now, 0, secure_random);
  ASSERT_FALSE(served.packets.empty());
  // The hashmap update is the last packet served, after the requested parts.
  const auto hmu = open_frame(t.links.receiver, served.packets.back());
  ASSERT_EQ(hmu.context, 0x04);
  const auto next = handle_hashmap_update(t.in, ++now, hmu.payload);
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(t.in.waiting_for_hmu);
  // The update carried the remaining 26 hashes, 74 + 26 = 100, so the map is whole and the next
  // request is an ordinary one.
  EXPECT_EQ(t.in.hashmap_height, 100u);
  EXPECT_FALSE(decode_request(next.value()).value().exhausted);
  // Parts 0 to 73 are already stored, so the new window must begin at the first part whose hash
  // has only just become known.
  EXPECT_EQ(t.asked(next.value()).front(), 74u);
}

TEST(ResourceReceiverHashmap, UpdatesThatChangeNothingOrAreRefused) {
  Transfer t(6332);
  // Sets the wait by hand instead of running the transfer up to part 74, so that the clearing of
  // it can be observed.
  t.in.waiting_for_hmu = true;
  // A segment beyond the parts changes nothing but still clears the wait and asks again.
  const auto beyond = encode_hashmap_update(t.in.resource_hash, 5, std::vector<std::uint8_t>(8, 1));
  // Segment 5 would begin at map hash 5 x 74 = 370, past the 100 parts, so neither of its two
  // entries is stored and the height stays at 74.
  const auto again = handle_hashmap_update(t.in, 10, beyond);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(t.in.hashmap_height, 74u);
  EXPECT_FALSE(t.in.waiting_for_hmu);
  EXPECT_EQ(t.in.req_sent_ms, 10u);

  // One flipped bit makes it another resource's update. The other two refused inputs are a segment
  // number whose product with 74 does not fit in 64 bits, and a bare resource hash with nothing
  // after it.
  Hash32 other = t.in.resource_hash;
  other[0] ^= 1;
  for (const auto& bad :
       {encode_hashmap_update(other, 1, std::vector<std::uint8_t>(8, 1)),
        encode_hashmap_update(t.in.resource_hash, std::uint64_t{1} << 62,
                              std::vector<std::uint8_t>(8, 1)),
        std::vector<std::uint8_t>(t.in.resource_hash.begin(), t.in.resource_hash.end())}) {
    const auto refused = handle_hashmap_update(t.in, 11, bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::InvalidHashmap);
  }
  // A refused update must leave the request time alone. It still reads 10 from the accepted update
  // and not 11, so bad updates cannot hold off the timeout.
  EXPECT_EQ(t.in.req_sent_ms, 10u);
  // The status outranks the content: the same update that was accepted above is answered with
  // Cancelled once the resource has failed.
  t.in.status = ResourceStatus::Failed;
  EXPECT_EQ(handle_hashmap_update(t.in, 12, beyond).error().kind, Kind::Cancelled);
}

// Delivers every part the current request names at `step` ms after it and returns the next.
std::vector<std::uint8_t> complete_cycle(Transfer& t, const std::vector<std::uint8_t>& request,
                                         std::uint64_t& now, std::uint64_t step) {
  // The clock jumps once and then stands still, so the whole window arrives in the same
  // millisecond. The rate of the first part is therefore 64 bytes over `step`, and the next
  // request is stamped with this same `now`.
  now += step;
  PartOutcome last;
  // Only the outcome of the final part is kept, since that is the one that closes the window and
  // carries the next request.
  for (const std::size_t j : t.asked(request)) last = receive_part(t.in, t.out.parts[j], now);
  EXPECT_EQ(last.kind, P::Request);
  return last.request;
}

// 19,132 bytes become 19,200 once prefixed, padded and sealed, which is 300 parts. That is enough
// for no case to run out of parts or map hashes while the window is being watched.
TEST(ResourceReceiverWindow, GrowsAndShrinksByMode) {
  {
    // Mode 1: four fast cycles open the ceiling to 75.
    Transfer t(19'132, 1);
    std::uint64_t now = 0;
    auto request = t.first_request;
    for (int cycle = 1; cycle <= 4; ++cycle) {
      request = complete_cycle(t, request, now, 10);
      // The ceiling does not creep up: it holds at 10 for three fast cycles and jumps to 75 on the
      // fourth.
      EXPECT_EQ(t.in.window_max, cycle < 4 ? 10u : 75u) << cycle;
    }
    // The window itself grows by one for each completed cycle, 4 + 4 = 8, however far the ceiling
    // has moved.
    EXPECT_EQ(t.in.window, 8u);
  }
  {
    // Mode 1: two very slow cycles with no fast one lower the ceiling to 4.
    Transfer t(19'132, 1);
    std::uint64_t now = 0;
    auto request = complete_cycle(t, t.first_request, now, 5000);
    // One slow cycle is not enough to lower the ceiling; it takes the second.
    EXPECT_EQ(t.in.window_max, 10u);
    request = complete_cycle(t, request, now, 5000);
    EXPECT_EQ(t.in.window_max, 4u);
  }
  {
    // Mode 0: a first-part rate of 800 B/s caps the window at 4.
    Transfer t(19'132, 0);
    std::uint64_t now = 0;
    // Raises the window above the coming cap of 4 and rebuilds the request to match, so that the
    // test sees the window being cut and not merely kept from growing.
    t.in.window = 6;
    const auto request = build_request(t.in);
    // The first 64-byte part arrives 80 ms after the request: 64 x 1000 / 80 = 800 B/s. In the
    // next block 2 ms gives 32,000 B/s.
    complete_cycle(t, request, now, 80);
    EXPECT_EQ(t.in.rtt_rate, 800u);
    EXPECT_EQ(t.in.window_max, 4u);
    EXPECT_EQ(t.in.window, 4u);
  }
  {
    // Mode 0: 32 000 B/s leaves the ceiling alone.
    Transfer t(19'132, 0);
    std::uint64_t now = 0;
    complete_cycle(t, t.first_request, now, 2);
    EXPECT_EQ(t.in.rtt_rate, 32'000u);
    EXPECT_EQ(t.in.window_max, 10u);
  }
}

// Covers how long the receiver waits before asking again, what it gives up on each retry, and what
// resets the retry count. The last two arguments of receiver_tick are the extra allowances, zero
// at first.
TEST(ResourceReceiverTick, RetriesOnSilenceAndFailsAtTheSixteenth) {
  using T = ReceiverTick::Kind;
  Transfer t(19'132, 1);
  // rtt 100, 4 outstanding, no part yet: 100 x 4 x 4 + 250.
  EXPECT_EQ(receiver_tick(t.in, 1849, 100, 0, 0).kind, T::Idle);
  // One millisecond after the Idle above. The wait runs from the last request, sent at time 0, and
  // the limit itself already counts as expired.
  const auto first = receiver_tick(t.in, 1850, 100, 0, 0);
  ASSERT_EQ(first.kind, T::Request);
  // Mode 1 shrinks window and ceiling, 4 -> 3 and 10 -> 9 -> 8, before asking again.
  EXPECT_EQ(first.request,
            std::vector<std::uint8_t>(t.first_request.begin(), t.first_request.end() - 4));
  // The retry asks for three parts instead of four, so the request is the first one less its last
  // 4-byte map hash.
  EXPECT_EQ(t.in.window, 3u);
  EXPECT_EQ(t.in.window_max, 8u);
  // The allowances win when larger: 3 x 1000 + 500 + 100.
  EXPECT_EQ(receiver_tick(t.in, 1850 + 3599, 100, 1000, 500).kind, T::Idle);
  // The wait is now measured from the retry at 1850, and three parts are outstanding. Since 3600
  // is the larger figure, it decides: 3599 ms is still Idle.
  EXPECT_EQ(receiver_tick(t.in, 1850 + 3600, 100, 1000, 500).kind, T::Request);
  EXPECT_EQ(t.in.retries, 2u);
  // A hashmap update restarts the count too.
  ASSERT_TRUE(handle_hashmap_update(t.in, 5500,
                                    encode_hashmap_update(t.in.resource_hash, 5,
                                                          std::vector<std::uint8_t>(8, 1)))
                  .ok());
  // This update stored no hash, yet it counts as a sign of life from the sender and clears the two
  // retries.
  EXPECT_EQ(t.in.retries, 0u);

  // A part restarts the count; then sixteen silent timeouts fail the resource.
  EXPECT_EQ(receive_part(t.in, t.out.parts[0], 6000).kind, P::Accepted);
  EXPECT_EQ(t.in.retries, 0u);
  std::uint64_t now = 6000;
  for (int i = 1; i <= 16; ++i) {
    // A step of 1,000 seconds is beyond the wait at each retry, so every tick finds a timeout and
    // the loop counts retries alone.
    now += 1'000'000;
    const auto tick = receiver_tick(t.in, now, 100, 0, 0);
    // Fifteen timeouts ask again, and the sixteenth fails without sending a request.
    EXPECT_EQ(tick.kind, i < 16 ? T::Request : T::Failed) << i;
  }
  EXPECT_EQ(t.in.status, ResourceStatus::Failed);
  // Failure is final: neither more silence nor a wanted part that arrives late brings the resource
  // back.
  EXPECT_EQ(receiver_tick(t.in, now * 2, 100, 0, 0).kind, T::Idle);
  EXPECT_EQ(receive_part(t.in, t.out.parts[1], now).kind, P::Ignored);
}

// What an operator reads of a transfer: each step of a receiver and the line it leaves.
TEST(ResourceReceiverDiagnostics, EachStepLeavesItsLine) {
  namespace log = fenra::base::log;
  // The log level outlives this test, so it is saved here and put back on the last line.
  const log::Level previous = log::level();
  log::set_level(log::Level::kTrace);
  Transfer t(6332);  // 100 parts, 74 map hashes known
  ASSERT_EQ(t.in.num_parts, 100u);
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> lines;  // each must appear in one captured line
    log::Level level = log::Level::kDebug;
  };
  // Eight bytes make two 4-byte map hashes, hence num_entries=2 in the expected line.
  const std::vector<std::uint8_t> junk(8, 1);
  // The steps share `t` and depend on their order: outstanding falls from 4 to 3 because part 0
  // was stored in the second step, and the timeout reports that 3. Inserting or moving a step
  // changes the numbers expected by the later ones.
  const std::vector<Step> steps = {
      {"a request inside the map", [&] { build_request(t.in); },
       {"REQ: NOT_EXHAUSTED, outstanding=4, consecutive_height=0, hashmap_height=74, window=4"}},
      {"a part stored", [&] { receive_part(t.in, t.out.parts[0], 1); },
       {"RESOURCE_PART_RX", "idx=0", "outstanding=3", "consecutive=0"}},
      {"a duplicate", [&] { receive_part(t.in, t.out.parts[0], 2); },
       {"RESOURCE_PART_REJECT", "reason=no_matching_hash", "win_start=0", "win_end=8"}},
      {"silence", [&] { receiver_tick(t.in, 1'000'000, 100, 0, 0); },
       {"Resource timeout: retry=1/16, waiting_for_hmu=false, consecutive_height=0, "
        "hashmap_height=74, outstanding=3"}},
      {"a window past the map",
       [&] {
         // 80 is more than the 74 hashes known, so build_request must report the map as exhausted
         // and start waiting for an update.
         t.in.window = 80;
         build_request(t.in);
       },
       {"REQ: HASHMAP_EXHAUSTED, hashmap_height=74, last_map_hash=" + hex(t.out.map_hashes[73])}},
      {"an update too far out",
       [&] {
         (void)handle_hashmap_update(
             t.in, 3, encode_hashmap_update(t.in.resource_hash, std::uint64_t{1} << 62, junk));
       },
       {"HMU rejected: segment=4611686018427387904 does not fit the hashmap (seg_len=74)"},
       log::Level::kWarn},
      {"an update beyond the parts",
       [&] {
         (void)handle_hashmap_update(t.in, 4, encode_hashmap_update(t.in.resource_hash, 5, junk));
       },
       {"HMU received: segment=5, seg_len=74, num_entries=2, hashmap_height_before=74",
        "REQ: HASHMAP_EXHAUSTED, hashmap_height=74"}},
      {"the window done before the update",
       [&] {
         // Delivers parts 1 to 73, everything the exhausted request could name. The update in the
         // step before stored nothing and its request was exhausted again, so the window ends with
         // the wait still set.
         for (std::size_t j = 1; j < 74; ++j) receive_part(t.in, t.out.parts[j], 5);
       },
       {"RESOURCE_RW", "round=1", "outst=26",
        "Window complete but waiting_for_hmu=true, consecutive_height=1, hashmap_height=74"}},
      {"no map hash at all",
       [&] {
         (void)IncomingResource::create(advertisement(1000, 3, 900, 1, 0), 431, 464, 0, 1 << 20, 0);
       },
       {"REQ: HASHMAP_EXHAUSTED but hashmap_height=0!",
        "REQ: HASHMAP_EXHAUSTED, hashmap_height=0, last_map_hash=00000000"},
       log::Level::kWarn},
  };
  for (const Step& step : steps) {
    // A fresh capture for each step, so a line left by an earlier step cannot satisfy a later one.
    log::Capture capture;
    step.act();
    const auto lines = capture.lines();
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    for (const std::string& want : step.lines) {
      // Each expected text is a substring searched for on its own; the texts of one step may be
      // found in different lines, in any order.
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(want) != std::string::npos; }))
          << step.name << ": no line with \"" << want << "\" in\n" << all;
    }
    bool level_seen = false;
    for (const auto& e : capture.events()) level_seen |= e.level == step.level;
    // It is enough that one event of the step has the expected level; others may be logged at
    // other levels.
    EXPECT_TRUE(level_seen) << step.name;
  }
  log::set_level(previous);
}

TEST(ResourceAssembly, ChecksTheHashAndTheKey) {
  // Stores the sender's parts straight through, without following requests. Setting the window to
  // 75 and the height back to 0 before each next part keeps the range the receiver searches wide
  // enough for all of them: 6 parts for 300 bytes at MTU 100, 48 for 70,000 bytes at MTU 1500.
  const auto feed_all = [](Transfer& t) {
    for (const auto& p : t.out.parts) {
      t.in.window = 75;
      receive_part(t.in, p, 1);
      t.in.consecutive_height = 0;
    }
    EXPECT_EQ(t.in.status, ResourceStatus::Assembling);
  };
  // A small body is opened in one pass; a long one has its tag checked alongside the
  // decryption, which must not let a body with a bad tag through either.
  struct Case {
    std::size_t bytes;
    std::uint32_t mtu;
  };
  for (const Case c : {Case{300, 100}, Case{70'000, 1500}}) {
    SCOPED_TRACE(c.bytes);
    {
      Transfer t(c.bytes, 0, 0, c.mtu);
      feed_all(t);
      std::array<std::uint8_t, 64> wrong{};
      // A failed tag check is CryptoError and leaves the status at Assembling, unlike the resource
      // hash mismatch further down, which marks the resource Corrupt.
      EXPECT_EQ(assemble(t.in, wrong).error().kind, Kind::CryptoError);
      EXPECT_EQ(t.in.status, ResourceStatus::Assembling);
    }
    {
      // One ciphertext bit flipped after the parts were taken: the tag no longer matches.
      Transfer t(c.bytes, 0, 0, c.mtu);
      feed_all(t);
      (*t.in.parts[t.in.parts.size() / 2])[3] ^= 0x10;
      EXPECT_EQ(assemble(t.in, t.links.receiver.link_key->bytes()).error().kind,
                Kind::CryptoError);
      EXPECT_EQ(t.in.status, ResourceStatus::Assembling);
    }
    Transfer t(c.bytes, 0, 0, c.mtu);
    feed_all(t);
    const auto data = assemble(t.in, t.links.receiver.link_key->bytes());
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(t.in.status, ResourceStatus::Complete);
    // The receiver derives the proof from the data it assembled, and the sender computed its
    // expected value beforehand. Equality here is what later lets the sender accept the transfer.
    EXPECT_EQ(t.in.proof, t.out.expected_proof);
    EXPECT_EQ(data.value().data.size(), c.bytes);
    EXPECT_FALSE(data.value().metadata.has_value());
  }
  {
    // An advertisement whose resource hash is not the data's: Corrupt.
    Transfer t(300);
    auto adv = decode_advertisement(t.out.advertisement).value();
    // Only the resource hash is altered. The map hashes still fit the parts and the tag still
    // verifies, so the error cannot show before assemble compares the hash of the finished data.
    adv.resource_hash[0] ^= 1;
    // 63 and 64 are the MTU - 37 and MTU - 36 that Transfer uses for MTU 100, so the parts are cut
    // as the sender cut them.
    t.in = IncomingResource::create(adv, 63, 64, 0, kMaxSize, 0).value().first;
    feed_all(t);
    EXPECT_EQ(assemble(t.in, t.links.receiver.link_key->bytes()).error().kind, Kind::HashMismatch);
    EXPECT_EQ(t.in.status, ResourceStatus::Corrupt);
  }
  {
    Transfer t(300);
    // No part has been delivered, so the resource is still Transferring and assemble refuses it
    // before any cryptography.
    EXPECT_EQ(assemble(t.in, t.links.receiver.link_key->bytes()).error().kind,
              Kind::InvalidRequest);
  }
}

// Both ends over an in-memory link that loses packets in both directions; the clock advances in
// 250 ms steps and both timeout steps run on each.
struct LossyPipe {
  LinkPair links{100};
  std::uint64_t now = 0;
  // A fixed seed: whether the k-th packet is lost is the same in every run, even though the
  // payloads are random.
  std::uint64_t state = 0x9E3779B97F4A7C15;
  unsigned drop_percent = 0;
  std::deque<std::vector<std::uint8_t>> to_receiver, to_sender;
  std::optional<OutgoingResource> slot;
  std::optional<IncomingResource> incoming;
  // Kept after sending, because the proof itself can be lost and must then be sent again in answer
  // to a cache request.
  std::optional<std::vector<std::uint8_t>> proof_packet;
  std::optional<AssembledResource> assembled;
  std::uint64_t part_packets = 0, hashmap_updates = 0, dropped = 0, cache_queries = 0;
  bool proved = false;

  void send(std::deque<std::vector<std::uint8_t>>& to, std::vector<std::uint8_t> packet) {
    // A linear congruential generator that relies on unsigned wrap-around modulo 2^64. The low
    // bits of such a generator repeat after short periods, so the drop decision uses the bits from
    // 33 up. The state advances for kept and lost packets alike.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // A remainder of 0 to 99 is below drop_percent in about that share of cases; with 0 nothing is
    // ever dropped.
    if ((state >> 33) % 100 < drop_percent) {
      ++dropped;
      return;
    }
    to.push_back(std::move(packet));
  }
  void request(const std::vector<std::uint8_t>& plain) {
    send(to_sender,
         link_encrypt(links.receiver, plain, ContextKind::ResourceReq, secure_random).value());
  }

  void at_receiver(const std::vector<std::uint8_t>& raw) {
    // Handled before open_frame because the query is sent unencrypted, and open_frame would try to
    // decrypt it.
    if (raw[18] == 0x08) {  // a cache request, answered from the proof already sent
      const ByteView wanted = ByteView(raw).subspan(HEADER_1_SIZE);
      if (proof_packet) {
        const Hash32 have = full_packet_hash(*proof_packet);
        // Answers only if the requested hash is that of the stored proof packet. Before the proof
        // exists the query goes unanswered.
        if (std::equal(have.begin(), have.end(), wanted.begin(), wanted.end())) {
          send(to_sender, *proof_packet);
        }
      }
      return;
    }
    const auto f = open_frame(links.receiver, raw);
    switch (f.context) {
      case 0x02: {
        // The sender may resend its advertisement when the first request was lost. Creating the
        // resource again would throw away parts already stored, so the repeat is ignored and
        // receiver_tick repeats the request.
        if (incoming) return;
        auto created = IncomingResource::create(decode_advertisement(f.payload).value(),
                                                link_mdu(links.receiver.mtu),
                                                resource_sdu(links.receiver.mtu), now, kMaxSize, 1);
        ASSERT_TRUE(created.ok());
        incoming = std::move(created.value().first);
        request(created.value().second);
        return;
      }
      case 0x01: {
        if (!incoming) return;
        const auto outcome = receive_part(*incoming, f.payload, now);
        // An Accepted or Ignored part sends nothing back; the sender hears from the receiver only
        // when a window closes, on a hashmap update or on a timeout.
        if (outcome.kind == P::Request) request(outcome.request);
        if (outcome.kind == P::Complete) {
          // Complete means only that the parts are all in. The proof is set by assemble, so the
          // proof packet can be built only after it succeeds.
          auto data = assemble(*incoming, links.receiver.link_key->bytes());
          ASSERT_TRUE(data.ok()) << data.error().display();
          assembled = std::move(data.value());
          proof_packet = resource_proof_packet(
              links.receiver.link_id,
              resource_proof_payload(incoming->resource_hash, *incoming->proof));
          send(to_sender, *proof_packet);
        }
        return;
      }
      case 0x04: {
        ++hashmap_updates;
        // `incoming` needs no check here: the sender produces an update only in answer to a
        // request, and the receiver sends requests only once `incoming` exists.
        const auto next = handle_hashmap_update(*incoming, now, f.payload);
        ASSERT_TRUE(next.ok());
        request(next.value());
        return;
      }
      default:
        FAIL() << "context " << int(f.context);
    }
  }

  void at_sender(const std::vector<std::uint8_t>& raw) {
    // The proof travels unencrypted, so its body goes to validate_proof as it is. Anything else
    // that reaches the sender here is a sealed resource request.
    if (raw[18] == 0x05) {
      const auto v = validate_proof(*slot, ByteView(raw).subspan(HEADER_1_SIZE));
      ASSERT_TRUE(v.ok());
      proved = true;
      return;
    }
    // The two times are the same clock in milliseconds and in whole seconds.
    const auto served = handle_request(slot, links.sender, ByteView(raw).subspan(HEADER_1_SIZE),
                                       now, now / 1000, secure_random);
    ASSERT_FALSE(served.error.has_value()) << served.error->display();
    for (const auto& p : served.packets) {
      // Counted before send() decides on a loss, so the total includes parts that never arrive. On
      // a clean link it must equal the number of parts.
      if (p[18] == 0x01) ++part_packets;
      send(to_receiver, p);
    }
  }

  void run(ByteView payload, std::optional<ByteView> metadata) {
    const auto plan = SegmentPlan::create(
        std::vector<std::uint8_t>(payload.begin(), payload.end()),
        metadata ? std::optional<std::vector<std::uint8_t>>(
                       std::vector<std::uint8_t>(metadata->begin(), metadata->end()))
                 : std::nullopt,
        true);
    // The pipe has one slot and one incoming resource, so the payload and metadata together must
    // fit a single segment.
    ASSERT_EQ(plan.total_segments, 1u);
    slot = build_plan_segment(plan, 1, links.sender, now, secure_random).value();
    send(to_receiver,
         link_encrypt(links.sender, slot->advertisement, ContextKind::ResourceAdv, secure_random)
             .value());
    // At most 4000 steps of 250 ms, or 1000 simulated seconds. If the transfer stalls, the loop
    // ends with `proved` false and the caller's assertion fails instead of the test hanging.
    for (int step = 0; step < 4000 && !proved; ++step) {
      // Delivers everything in flight, including the replies it causes, before the clock moves.
      // Packets thus take no time, and only losses can lead to a timeout.
      while (!to_receiver.empty() || !to_sender.empty()) {
        if (!to_receiver.empty()) {
          auto p = std::move(to_receiver.front());
          to_receiver.pop_front();
          at_receiver(p);
        }
        if (!to_sender.empty()) {
          auto p = std::move(to_sender.front());
          to_sender.pop_front();
          at_sender(p);
        }
        // A failed ASSERT returns only from the helper it stands in, so at_receiver or at_sender
        // would otherwise let this loop go on with broken state.
        if (::testing::Test::HasFatalFailure()) return;
      }
      now += 250;
      const auto action = resource_tick(*slot, now, 50);
      ASSERT_NE(action.kind, ResourceTickAction::Kind::Failed);
      if (action.kind == ResourceTickAction::Kind::ResendAdvertisement) {
        send(to_receiver,
             link_encrypt(links.sender, action.bytes, ContextKind::ResourceAdv, secure_random)
                 .value());
      }
      if (action.kind == ResourceTickAction::Kind::QueryProofCache) {
        // The cache request names the hash of the proof packet the sender expects.
        ASSERT_EQ(action.bytes.size(), kResourceProofBytes);
        const auto expected = resource_proof_packet(
            links.sender.link_id, std::span<const std::uint8_t, 64>(action.bytes.data(), 64));
        // The sender never sees the lost packet but can rebuild it from the link id and the 64
        // proof bytes, so both ends arrive at the same packet hash.
        const Hash32 wanted = full_packet_hash(expected);
        // A header of zeros with just the context byte set is enough, since at_receiver reads
        // nothing else of it.
        std::vector<std::uint8_t> query(HEADER_1_SIZE, 0);
        query[18] = 0x08;
        query.insert(query.end(), wanted.begin(), wanted.end());
        ++cache_queries;
        send(to_receiver, std::move(query));
      }
      if (incoming) {
        const auto tick = receiver_tick(*incoming, now, 50, 0, 0);
        ASSERT_NE(tick.kind, ReceiverTick::Kind::Failed);
        if (tick.kind == ReceiverTick::Kind::Request) request(tick.request);
      }
    }
  }
};

TEST(ResourceTransfer, SeveralWindowsAcrossALossyLinkArriveWholeAndProved) {
  // Text of a small alphabet compresses to about a quarter: still some 300 parts.
  std::vector<std::uint8_t> text(80'000);
  secure_random(text);
  // Four possible letters carry 2 bits in each 8-bit byte, so 80,000 bytes cannot go much below
  // 20,000, or about 313 parts of 64.
  for (auto& b : text) b = static_cast<std::uint8_t>('a' + b % 4);
  const auto meta = std::vector<std::uint8_t>{0x81, 0xA1, 0x6E, 0x2A};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::optional<std::vector<std::uint8_t>> metadata;
    unsigned drop_percent;
  };
  for (const Case& c : std::vector<Case>{
           {"clean link, incompressible", noise(19'132), std::nullopt, 0},
           {"a fifth lost, with metadata", noise(19'132), meta, 20},
           {"a fifth lost, compressed", text, std::nullopt, 20},
           {"a third lost, compressed with metadata", text, meta, 33},
       }) {
    SCOPED_TRACE(c.name);
    LossyPipe pipe;
    pipe.drop_percent = c.drop_percent;
    pipe.run(c.payload, c.metadata ? std::optional<ByteView>(ByteView(*c.metadata)) : std::nullopt);
    // The assertions inside run() leave only run(); without this check the test would go on to
    // read results that may not exist.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(pipe.proved);
    EXPECT_EQ(pipe.slot->status, ResourceStatus::Complete);
    ASSERT_TRUE(pipe.assembled.has_value());
    EXPECT_EQ(pipe.assembled->data, c.payload);
    EXPECT_EQ(pipe.assembled->metadata, c.metadata);
    const std::uint64_t n = pipe.slot->parts.size();
    // More than two full hashmap segments of 74, so the 74 hashes in the advertisement can never
    // be enough for these payloads.
    EXPECT_GT(n, 2 * kHashmapSegmentLength);
    // The size tells the payloads apart: 80,000 bytes is the compressible text and 19,132 is
    // noise, which must be sent as it is.
    EXPECT_EQ(pipe.slot->flags.compressed, c.payload.size() == text.size());
    // Beyond the first hashmap segment the receiver needed updates.
    EXPECT_GE(pipe.hashmap_updates, 1u);
    if (c.drop_percent == 0) {
      EXPECT_EQ(pipe.part_packets, n);
      EXPECT_EQ(pipe.dropped, 0u);
    } else {
      // Lost parts were asked for again.
      EXPECT_GT(pipe.dropped, 0u);
      EXPECT_GT(pipe.part_packets, n);
    }
  }
}


// An incoming resource whose parts are already all in: `body` (after the 4-byte random prefix)
// sealed under the link key, in 64-byte parts; the hash is taken over `data`.
IncomingResource received(const LinkPair& lp, const std::vector<std::uint8_t>& body,
                          const std::vector<std::uint8_t>& data, bool compressed,
                          std::uint64_t data_size, bool has_metadata = false,
                          std::uint32_t segment = 1) {
  // These four bytes stand where the sender's random prefix would be; assemble removes them before
  // it decompresses or hashes the body. They are separate from random_hash below.
  std::vector<std::uint8_t> plain{1, 2, 3, 4};
  plain.insert(plain.end(), body.begin(), body.end());
  const auto packet =
      link_encrypt(lp.sender, plain, PacketContext(ContextKind::None), secure_random).value();
  // link_encrypt returns a whole packet, but a resource is cut from the sealed body alone, so the
  // packet header is removed first.
  const ByteView token = ByteView(packet).subspan(HEADER_1_SIZE);
  IncomingResource r;
  r.status = ResourceStatus::Assembling;
  r.random_hash = {9, 8, 7, 6};
  // Taken over `data` and not over `body`: for a compressed resource the hash covers the
  // decompressed bytes, so the caller passes both forms.
  r.resource_hash = resource_digests_of(data, r.random_hash).resource_hash;
  r.data_size = data_size;
  r.transfer_size = token.size();
  r.flags.compressed = compressed;
  r.flags.has_metadata = has_metadata;
  r.segment_index = segment;
  for (std::size_t at = 0; at < token.size(); at += 64) {
    // The last part is shorter when the sealed length is not a multiple of 64.
    const auto part = token.subspan(at, std::min<std::size_t>(64, token.size() - at));
    r.parts.emplace_back(std::vector<std::uint8_t>(part.begin(), part.end()));
  }
  r.num_parts = static_cast<std::uint32_t>(r.parts.size());
  return r;
}

// bzip2 streams of n zero bytes, made by an independent compressor.
const std::map<std::size_t, std::string> kZeros{
    {8192,
     "425a683931415926535929992f1b0000106000c00000040008200030cc05536a40a383c5dc914e14240a664bc6c"
     "0"},
    {8193,
     "425a683931415926535992321da40000106000c00000020008200030cc05536a40a383c5dc914e1424248c87690"
     "0"},
    {8800,
     "425a6839314159265359377a28e10000114080c00000010008200030cc0529a64362878bb9229c28481bbd14708"
     "0"},
    {8801,
     "425a683931415926535901aa9cde0000114080c00000008008200030cc0529a64362878bb9229c284800d54e6f0"
     "0"},
    {9227456,
     "425a68393141592653590497f5970046ad6000c00001000008200030cc0529a64a4943629492878bb9229c2848024"
     "bfacb80"},
    {9227457,
     "425a68393141592653593506a1970046ad6000c00000800008200030cc0529a64a4943629492878bb9229c28481a8"
     "350cb80"},
};

// The first output buffer is the larger of 1024 and the advertised size (capped at 1048575)
// plus a tenth; the retries reach eight times it and no further.
TEST(ResourceAssembly, DecompressionStopsAtEightTimesTheFirstBuffer) {
  struct Case {
    std::uint64_t advertised;
    std::size_t zeros;
    bool fits;
  };
  // Advertised 100 or 0 gives a first buffer of 1024 and a limit of 8192; 1000 gives 1100 and
  // 8800. For 2,000,000 the cap gives 1,048,575 + 104,857 = 1,153,432, and eight times that is
  // 9,227,456. Each limit is tried exactly and with one byte more.
  for (const Case c :
       {Case{100, 8192, true}, Case{100, 8193, false}, Case{0, 8193, false}, Case{1000, 8800, true},
        Case{1000, 8801, false}, Case{2'000'000, 9227456, true}, Case{2'000'000, 9227457, false}}) {
    SCOPED_TRACE(std::to_string(c.advertised) + "/" + std::to_string(c.zeros));
    LinkPair lp(100);
    const std::vector<std::uint8_t> data(c.zeros, 0);
    IncomingResource r =
        received(lp, fenra::crypto::test::unhex(kZeros.at(c.zeros)), data, true, c.advertised);
    const auto got = assemble(r, lp.receiver.link_key->bytes());
    if (c.fits) {
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(got.value().data.size(), c.zeros);
      EXPECT_EQ(r.status, ResourceStatus::Complete);
    } else {
      ASSERT_FALSE(got.ok());
      // Too much output is a decompression error and leaves the status at Assembling; the hash is
      // never reached, although it would have matched.
      EXPECT_EQ(got.error().kind, Kind::DecompressionFailed);
      EXPECT_EQ(r.status, ResourceStatus::Assembling);
    }
  }
}

TEST(ResourceAssembly, MetadataEmptySlotsAndPartsTakenOut) {
  using fenra::crypto::test::unhex;
  struct Case {
    const char* body;
    bool has_metadata;
    std::uint32_t segment;
    std::optional<std::string> metadata;  // hex; absent when none is split off
    std::string data;                     // hex, or the error's kind name
    bool ok;
  };
  // Metadata is preceded by a 3-byte big-endian length: 000002 4142 43 splits into metadata 4142
  // and data 43. A length of 0 gives metadata that is present but empty, and a length of 5 with
  // one byte left is an error. Segment 2 is not split even with the flag set, since only the first
  // segment carries the metadata.
  for (const Case c :
       {Case{"000002414243", true, 1, "4142", "43", true}, Case{"000000", true, 1, "", "", true},
        Case{"00000541", true, 1, {}, "", false},
        Case{"000002414243", true, 2, {}, "000002414243", true},
        Case{"000002414243", false, 1, {}, "000002414243", true},
        Case{"", false, 1, {}, "", true}}) {
    SCOPED_TRACE(std::string(c.body) + "/" + std::to_string(c.segment));
    LinkPair lp(100);
    const auto body = unhex(c.body);
    IncomingResource r = received(lp, body, body, false, body.size(), c.has_metadata, c.segment);
    const auto got = assemble(r, lp.receiver.link_key->bytes());
    // Holds for the bad length as well: the hash covers the metadata block, so it matches and the
    // proof is stored before the split is tried.
    ASSERT_TRUE(r.proof.has_value()) << "the proof is stored once the hash matched";
    for (const auto& slot : r.parts) EXPECT_FALSE(slot.has_value()) << "every part taken out";
    if (!c.ok) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().kind, Kind::HashMismatch);
      EXPECT_EQ(r.status, ResourceStatus::Assembling);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(hex(got.value().data), c.data);
    EXPECT_EQ(got.value().metadata.has_value(), c.metadata.has_value());
    if (c.metadata) EXPECT_EQ(hex(*got.value().metadata), *c.metadata);
  }

  // One empty slot: HashMismatch, and nothing is taken; a transfer still running: InvalidRequest.
  LinkPair lp(100);
  const std::vector<std::uint8_t> body(200, 0x61);
  IncomingResource r = received(lp, body, body, false, body.size());
  // 200 bytes of body make 204 with the prefix, 208 padded and 256 sealed, which is four parts;
  // the checks below need at least three.
  ASSERT_GE(r.parts.size(), 3u);
  r.parts[1].reset();
  EXPECT_EQ(assemble(r, lp.receiver.link_key->bytes()).error().kind, Kind::HashMismatch);
  // The empty slot must be noticed before any part is moved out, or the parts around the gap would
  // be lost.
  EXPECT_TRUE(r.parts[0].has_value() && r.parts[2].has_value());
  r.status = ResourceStatus::Transferring;
  // Slot 1 is still empty, yet the error is now InvalidRequest: the status is checked before the
  // slots.
  EXPECT_EQ(assemble(r, lp.receiver.link_key->bytes()).error().kind, Kind::InvalidRequest);
}

}  // namespace
}  // namespace bravindle
