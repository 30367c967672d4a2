// Auto-connect's job on a clock the test turns: which discovered records it joins, how it treats
// interfaces that do not come up, the backoff of their endpoints, the access code each new
// interface carries, and the bootstrap-only sections it detaches and re-attaches.

#include "../src/autoconnect.hpp"

#include <gtest/gtest.h>

#include "fenra/base/log.hpp"
#include "fixtures.hpp"

namespace bravindle::driver::test {
namespace {

using detail::AutoConnectRequest;
using detail::BootstrapOnlySection;
using detail::Teardown;

// Drives auto_connect_job through a fixture that passes the time as an argument, so seconds and
// minutes of waiting cost nothing. The job's state persists between runs of a test, while FakeHost
// records what the job opens and hands out predictable ids. An opened interface counts as down
// until the test puts its id into host.up. What the job wants removed comes back as a list of
// teardowns, which the tests compare with the expected ids and labels.
constexpr double kT0 = 1'700'000'000.0;

// Builds a record the job accepts as it stands. The tag goes into the name, the host and the
// discovery hash, so records with different tags are different endpoints; a test then spoils one
// field to get a record that is passed over.
DiscoveredInterface joinable(std::uint8_t tag, std::uint32_t value = 0) {
  DiscoveredInterface r;
  r.type = "TCPServerInterface";
  r.name = "peer " + std::to_string(tag);
  r.transport_id = std::string(32, 'a');
  r.network_id = std::string(32, 'b');
  r.reachable_on = "10.0.0." + std::to_string(tag);
  r.port = 4242;
  r.received = r.discovered = r.last_heard = kT0;
  r.discovery_hash.fill(tag);
  r.value = value;
  r.transport = true;
  return r;
}

// Stands in for the driver. Clients and re-attached sections draw their ids from the same counter,
// which starts at 100, so a test can tell from the order of events which id belongs to what.
class FakeHost : public detail::AutoConnectHost {
 public:
  bool interface_up(InterfaceId id) override { return up.count(id) > 0; }
  std::optional<InterfaceId> open_client(const AutoConnectRequest& request) override {
    // A refusal returns before anything is recorded, so it uses no id and leaves no trace in
    // opened.
    if (refuse) return std::nullopt;
    opened.push_back(request);
    return next_id++;
  }
  void reattach_bootstrap_only(std::vector<BootstrapOnlySection>& sections) override {
    // Counts the call even when no section needs an id, so a test can see whether the job asked at
    // all.
    ++reattached;
    for (auto& s : sections)
      if (s.attached.empty()) s.attached.push_back(next_id++);
  }
  std::set<InterfaceId> up;
  std::vector<AutoConnectRequest> opened;
  InterfaceId next_id = 100;
  int reattached = 0;
  bool refuse = false;
};

// Holds everything one job reads or changes. Each test gets a fresh fixture; inside a test the
// state carries over from run to run, so the times passed in should not go backwards.
class AutoConnect : public ::testing::Test {
 protected:
  // Runs a single job at the given time and returns the interfaces it wants torn down.
  std::vector<Teardown> run(double at, const std::vector<DiscoveredInterface>& records) {
    return detail::auto_connect_job(state, records, at, runs_ifac, hearing, bootstrap, host);
  }
  std::vector<std::string> hosts_opened() const {
    std::vector<std::string> out;
    for (const auto& r : host.opened) out.push_back(r.host);
    return out;
  }
  detail::AutoConnectState state;
  FakeHost host;
  HearingIfacTable hearing;
  std::vector<BootstrapOnlySection> bootstrap;
  bool runs_ifac = false;
};

// Covers the limit, the choice of records and the refilling of a free place.
TEST_F(AutoConnect, JoinsTheBestRecordsUpToItsLimitAndTheNextOnlyWhenOneGoes) {
  state.limit = 2;
  fenra::base::log::Capture log;
  std::vector<DiscoveredInterface> records = {joinable(1), joinable(2), joinable(3)};
  DiscoveredInterface not_transport = joinable(4);
  not_transport.transport = false;
  // The two unsuitable records go to the front of the list, so a job that merely took the first
  // two would open the wrong ones.
  records.insert(records.begin(), not_transport);
  DiscoveredInterface high_port = joinable(5);
  // One above 65535, the highest port a 16-bit number can hold.
  high_port.port = 65536;
  records.insert(records.begin(), high_port);
  EXPECT_TRUE(run(kT0, records).empty());
  EXPECT_EQ(hosts_opened(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(host.opened[0].name, "autoconnect/peer 1");
  EXPECT_EQ(host.opened[0].port, 4242);
  EXPECT_FALSE(host.opened[0].ifac);
  EXPECT_EQ(state.auto_connected, (std::set<InterfaceId>{100, 101}));
  bool line = false;
  for (const auto& e : log.events())
    line |=
        e.message == "discovery: auto-connecting TCPServerInterface \"peer 1\" at 10.0.0.1:4242";
  EXPECT_TRUE(line);

  // Full: nothing more. The record of 100 vanishes: torn down, and 3 takes its place.
  host.up = {100, 101};
  EXPECT_TRUE(run(kT0 + 1, records).empty());
  EXPECT_EQ(host.opened.size(), 2u);
  EXPECT_EQ(state.online_count, 2u);
  // The list is now high port, not transport, 1, 2, 3, so index 2 is the first joinable record.
  records.erase(records.begin() + 2);  // joinable(1)
  // The interface is torn down although it is up, because its record is gone, and the free place
  // is filled in the same job.
  const auto torn = run(kT0 + 2, records);
  ASSERT_EQ(torn.size(), 1u);
  EXPECT_EQ(torn[0].id, 100u);
  EXPECT_STREQ(torn[0].label, "auto-connected");
  EXPECT_EQ(hosts_opened().back(), "10.0.0.3");

  // A record that cannot be queued leaves no entry and is tried at the next job.
  detail::AutoConnectState fresh;
  fresh.limit = 1;
  host.refuse = true;
  // Swapping in a new state gives the job an empty table with limit 1, while the host and its ids
  // carry on.
  std::swap(state, fresh);
  (void)run(kT0, {joinable(9)});
  EXPECT_TRUE(state.entries.empty());
  host.refuse = false;
  (void)run(kT0 + 1, {joinable(9)});
  EXPECT_EQ(state.entries.size(), 1u);
}

// Follows one endpoint through a failure, its wait, a success and a later loss.
TEST_F(AutoConnect, AnInterfaceThatNeverComesUpIsTornDownAndItsEndpointBacksOff) {
  state.limit = 1;
  const std::vector<DiscoveredInterface> records = {joinable(1)};
  (void)run(kT0, records);  // opened
  ASSERT_EQ(host.opened.size(), 1u);
  // The 12 s count from the job that first sees the interface down, at +1, and not from its
  // opening. At +12.9 it has been down for 11.9 s and stays; at +13 the limit is reached.
  EXPECT_TRUE(run(kT0 + 1, records).empty());  // first seen down
  EXPECT_TRUE(run(kT0 + 12.9, records).empty());
  auto torn = run(kT0 + 13, records);  // 12 s down
  ASSERT_EQ(torn.size(), 1u);
  EXPECT_EQ(host.opened.size(), 1u);  // not again in the job that tore it down
  // The backoff is kept under a digest of host and port, so it outlives the interface and applies
  // to the next attempt at the same endpoint.
  const Hash32 key = detail::endpoint_digest("10.0.0.1", 4242);
  ASSERT_EQ(state.backoff.count(key), 1u);
  EXPECT_EQ(state.backoff.at(key).failures, 1u);
  (void)run(kT0 + 24.9, records);
  EXPECT_EQ(host.opened.size(), 1u);
  (void)run(kT0 + 25, records);  // 12 s after the teardown
  // Torn down at +13 plus a first wait of 12 s makes +25 the earliest new attempt; the run at
  // +24.9 shows that it is not made sooner.
  EXPECT_EQ(host.opened.size(), 2u);

  // Once up, the endpoint's backoff is cleared and a later loss charges nothing.
  host.up = {101};
  (void)run(kT0 + 26, records);
  EXPECT_EQ(state.backoff.count(key), 0u);
  host.up.clear();
  (void)run(kT0 + 27, records);
  // First seen down at +27, so the 12 s are over at +39. The teardown is the same as before, but
  // the interface had been up, so no failure is charged and the run at +40 may open it again.
  torn = run(kT0 + 39, records);
  ASSERT_EQ(torn.size(), 1u);
  EXPECT_EQ(state.backoff.count(key), 0u);
  (void)run(kT0 + 40, records);
  EXPECT_EQ(host.opened.size(), 3u);
}

// Each failure doubles the wait: 12 times 2 to the 4th is 192 for the fifth, and the sixth would
// be 384 but is held at 300.
TEST(AutoConnectBackoff, WaitsDoubleFromTwelveSecondsUpToFiveMinutes) {
  std::map<Hash32, detail::EndpointBackoff> backoff;
  Hash32 key{};
  const double waits[] = {12, 24, 48, 96, 192, 300, 300};
  for (const double wait : waits) {
    detail::charge_endpoint_failure(backoff, key, kT0);
    EXPECT_EQ(backoff.at(key).next_attempt_at, kT0 + wait);
  }
  EXPECT_EQ(backoff.at(key).failures, 7u);
  // The largest 32-bit count must stay where it is. Wrapping to 0 would make an endpoint that
  // keeps failing look like one that never failed.
  backoff.at(key).failures = ~std::uint32_t{0};
  detail::charge_endpoint_failure(backoff, key, kT0);
  EXPECT_EQ(backoff.at(key).failures, ~std::uint32_t{0});
  EXPECT_EQ(backoff.at(key).next_attempt_at, kT0 + 300);
}

// Covers where a new interface's access code comes from when this node uses one itself: the
// interface that heard the announce, or else the passphrase in the record. With neither, the
// record is not joined.
TEST_F(AutoConnect, TheAccessCodeIsInheritedAdvertisedOrTheRecordIsRefusedOnce) {
  state.limit = 4;
  fenra::base::log::Capture log;
  auto heard_code =
      IfacConfig::create(std::nullopt, ByteView(reinterpret_cast<const std::uint8_t*>("x"), 1), 8);
  ASSERT_TRUE(heard_code.ok());
  DiscoveredInterface inherited = joinable(1);
  // The hearing table is keyed by discovery hash, which is how the job finds the code for this
  // record.
  hearing.emplace(inherited.discovery_hash, heard_code.value());
  DiscoveredInterface passphrase_only = joinable(2);
  passphrase_only.ifac_netkey = "secret";
  DiscoveredInterface bare = joinable(3);
  runs_ifac = true;
  // The limit of 4 leaves places free, so the bare record is considered in each of the three jobs,
  // yet only one warning is expected.
  for (int job = 0; job < 3; ++job) (void)run(kT0 + job, {inherited, passphrase_only, bare});

  ASSERT_EQ(host.opened.size(), 2u);
  ASSERT_TRUE(host.opened[0].ifac);
  EXPECT_EQ(host.opened[0].ifac->primary.key, heard_code.value().primary.key);
  EXPECT_EQ(host.opened[0].ifac_source, "inherited from the hearing interface");
  auto from_passphrase = IfacConfig::create(
      std::nullopt, ByteView(reinterpret_cast<const std::uint8_t*>("secret"), 6), 16);
  ASSERT_TRUE(host.opened[1].ifac);
  EXPECT_EQ(host.opened[1].ifac->primary.key, from_passphrase.value().primary.key);
  // The record gives a passphrase but sets no size, and the size used is then 16. The inherited
  // code was made with size 8.
  EXPECT_EQ(host.opened[1].ifac->primary.size, 16u);
  EXPECT_EQ(host.opened[1].ifac_source, "advertised by the discovered peer");
  std::vector<std::string> refusals;
  for (const auto& e : log.events())
    if (e.level == fenra::base::log::Level::kWarn) refusals.push_back(e.message);
  EXPECT_EQ(refusals, std::vector<std::string>{
                          "discovery: NOT auto-connecting TCPServerInterface \"peer 3\" at "
                          "10.0.0.3:4242: this node runs IFAC, but the record advertises none and "
                          "the announce was not heard on an IFAC-protected interface (fail "
                          "closed)"});
  // Without IFAC of its own, the node joins the bare record without a code.
  runs_ifac = false;
  (void)run(kT0 + 4, {bare});
  ASSERT_EQ(host.opened.size(), 3u);
  EXPECT_FALSE(host.opened[2].ifac);
}

// A bootstrap-only section is detached once the number of discovered interfaces that are up
// reaches the limit, and comes back when none is up.
TEST_F(AutoConnect, BootstrapOnlySectionsStepAsideWhileEnoughIsUpAndComeBackWhenNothingIs) {
  state.limit = 1;
  interfaces::InterfaceConfig section;
  section.name = "seed";
  section.type = "TCPClientInterface";
  // The section starts out attached under id 7, which lies below the host's counter and so cannot
  // be confused with an id it hands out.
  bootstrap.push_back({section, "seed", {7}});
  const std::vector<DiscoveredInterface> records = {joinable(1)};
  EXPECT_TRUE(run(kT0, records).empty());  // opened, not up yet: the seed stays
  EXPECT_EQ(bootstrap[0].attached, std::vector<InterfaceId>{7});
  host.up = {100};
  auto torn = run(kT0 + 1, records);
  // One interface up meets the limit of 1, so the seed is torn down and its list of attached ids
  // is emptied by the job itself.
  ASSERT_EQ(torn.size(), 1u);
  EXPECT_EQ(torn[0].id, 7u);
  EXPECT_STREQ(torn[0].label, "bootstrap-only");
  EXPECT_TRUE(bootstrap[0].attached.empty());
  EXPECT_EQ(host.reattached, 0);
  // The discovered interface goes down; after 12 s it is torn down and the seed comes back.
  host.up.clear();
  EXPECT_TRUE(run(kT0 + 2, records).empty());
  // The seed returns in the first job that finds the interface down, at +2, without waiting for
  // the teardown, which follows 12 s later at +14.
  EXPECT_EQ(host.reattached, 1);  // nothing up and nothing attached: re-attached at once
  EXPECT_EQ(bootstrap[0].attached.size(), 1u);
  torn = run(kT0 + 14, records);
  ASSERT_EQ(torn.size(), 1u);
  EXPECT_STREQ(torn[0].label, "auto-connected");
  EXPECT_EQ(host.reattached, 1);  // still attached: nothing to do
  // One up below the limit changes nothing.
  state.limit = 2;
  // The id the next opened client will get, read before the run that opens two of them. Marking
  // only that one as up gives 1 of 2, which is not enough to detach the seed.
  const InterfaceId first = host.next_id;
  (void)run(kT0 + 15, {joinable(1), joinable(2)});
  host.up = {first};
  EXPECT_TRUE(run(kT0 + 16, {joinable(1), joinable(2)}).empty());
  EXPECT_EQ(state.online_count, 1u);
  EXPECT_EQ(bootstrap[0].attached.size(), 1u);
}

// Three jobs see the same two records. The single captured event shows that the I2P record is
// reported once and not per job, and that the other type is passed over without a message.
TEST_F(AutoConnect, I2PRecordsAreWarnedAboutOnceAndOtherTypesPassedOver) {
  state.limit = 3;
  fenra::base::log::Capture log;
  DiscoveredInterface i2p = joinable(1);
  i2p.type = "I2PInterface";
  DiscoveredInterface radio = joinable(2);
  radio.type = "RNodeInterface";
  for (int job = 0; job < 3; ++job) (void)run(kT0 + job, {i2p, radio});
  EXPECT_TRUE(host.opened.empty());
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.events()[0].target, "bravindle_std::autoconnect");
}

}  // namespace
}  // namespace bravindle::driver::test
