// The engine's disk-pressure set-up: the FENRA_PERSIST_DISK_ variables read into the
// configuration (sizes, the interval, unreadable values), when a monitor is installed at all,
// the poll loop and its shutdown, and the hold decision over a real SQLite directory while the
// variables put the node's data path under pressure.

#include "fenra/engine/disk_pressure.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/audience/holding.hpp"
#include "fenra/federation/audience/self_collective.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/testing/scoped_env.hpp"

namespace fenra::engine {
namespace {

using namespace std::chrono_literals;
using federation::audience::DiskPressureConfig;
using test_support::eventually;

using Vars = std::map<std::string, std::string>;

// Sets the named variables for the test's lifetime and unsets all the others it knows of,
// restoring every one afterwards (the last guard made is the first put back).
class Environment {
 public:
  // A name in values gets two guards: the one from the fixed list unsets it and the later one sets
  // it. A test therefore starts from the same state whatever the shell exported, and a name
  // outside the list is still set and put back.
  explicit Environment(Vars values) : values_(std::move(values)) {
    for (const char* name :
         {"FENRA_PERSIST_DISK_WARN_BYTES", "FENRA_PERSIST_DISK_CRIT_BYTES",
          "FENRA_PERSIST_DISK_STOP_BYTES", "FENRA_PERSIST_DISK_HOST_AT_RISK_BYTES",
          "FENRA_PERSIST_DISK_POLL_INTERVAL", "FENRA_DATA_DIR"}) {
      guards_.emplace_back(name, nullptr);
    }
    for (const auto& [name, value] : values_) guards_.emplace_back(name.c_str(), value);
  }
  // Pops from the back because a name may have two guards. With FENRA_DATA_DIR set to /tmp, the
  // later guard saw the variable unset and the earlier one saw the shell's value; undone in the
  // other order, the shell's value would be lost. The list's own destructor promises no such
  // order.
  ~Environment() {
    while (!guards_.empty()) guards_.pop_back();
  }

 private:
  const Vars values_;  // holds the names the guards point at
  // Members are destroyed in reverse order of declaration, so the guards are gone before the
  // strings in values_ they point at.
  std::list<test_support::ScopedEnv> guards_;
};

TEST(DiskPressureSetup, TheVariablesOverrideTheDefaultsAndUnreadableOnesAreIgnored) {
  // Expected sizes come from a default-constructed config, so a changed default size does not
  // break the table. The default interval is written out as 30s and is pinned by it.
  const DiskPressureConfig defaults;
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::uint64_t warn, crit, stop, host_at_risk;
    std::chrono::seconds interval;
  };
  // A suffix may be binary or decimal, in upper or lower case and after a blank: 1GiB is 2^30 =
  // 1073741824 and 1.5 gb is 1.5 * 10^9 = 1500000000. 99999999 pib is about 1.1e23, beyond the
  // 64-bit limit of about 1.8e19, and is clamped to the maximum instead of wrapping. The word lots
  // leaves the default. The interval takes whole seconds with an optional plus sign and
  // surrounding whitespace, so 1.5 falls back to 30s.
  const std::vector<Case> cases = {
      {"nothing set",
       {},
       defaults.warn_free_bytes,
       defaults.crit_free_bytes,
       defaults.stop_free_bytes,
       defaults.host_at_risk_bytes,
       30s},
      {"binary and decimal units",
       {{"FENRA_PERSIST_DISK_STOP_BYTES", "1GiB"}, {"FENRA_PERSIST_DISK_WARN_BYTES", "1.5 gb"}},
       1500000000ULL,
       defaults.crit_free_bytes,
       1073741824ULL,
       defaults.host_at_risk_bytes,
       30s},
      {"plain bytes, a huge size and a word",
       {{"FENRA_PERSIST_DISK_CRIT_BYTES", "12345"},
        {"FENRA_PERSIST_DISK_HOST_AT_RISK_BYTES", "99999999 pib"},
        {"FENRA_PERSIST_DISK_STOP_BYTES", "lots"}},
       defaults.warn_free_bytes,
       12345,
       defaults.stop_free_bytes,
       std::numeric_limits<std::uint64_t>::max(),
       30s},
      {"an interval",
       {{"FENRA_PERSIST_DISK_POLL_INTERVAL", "+60"}},
       defaults.warn_free_bytes,
       defaults.crit_free_bytes,
       defaults.stop_free_bytes,
       defaults.host_at_risk_bytes,
       60s},
      {"an interval between blanks",
       {{"FENRA_PERSIST_DISK_POLL_INTERVAL", " \t+45 \n"}},
       defaults.warn_free_bytes,
       defaults.crit_free_bytes,
       defaults.stop_free_bytes,
       defaults.host_at_risk_bytes,
       45s},
      {"an interval that is no whole number",
       {{"FENRA_PERSIST_DISK_POLL_INTERVAL", "1.5"}},
       defaults.warn_free_bytes,
       defaults.crit_free_bytes,
       defaults.stop_free_bytes,
       defaults.host_at_risk_bytes,
       30s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Environment environment(c.variables);
    const DiskPressureConfig config = disk_pressure_config();
    EXPECT_EQ(config.warn_free_bytes, c.warn);
    EXPECT_EQ(config.crit_free_bytes, c.crit);
    EXPECT_EQ(config.stop_free_bytes, c.stop);
    EXPECT_EQ(config.host_at_risk_bytes, c.host_at_risk);
    EXPECT_EQ(config.poll_interval, c.interval);
  }
  // The environment is applied after the construction overrides.
  Environment environment(Vars{{"FENRA_PERSIST_DISK_CRIT_BYTES", "1kb"}});
  DiskPressureOverrides overrides;
  overrides.crit_free_bytes = 5;
  overrides.stop_free_bytes = 6;
  overrides.monitor_path = "/elsewhere";
  const DiskPressureConfig config = disk_pressure_config(overrides);
  // 1kb is 1000 and beats the override of 5. The stop variable is unset here, so its override of 6
  // stands, as does the path.
  EXPECT_EQ(config.crit_free_bytes, 1000u);
  EXPECT_EQ(config.stop_free_bytes, 6u);
  EXPECT_EQ(config.monitor_path, "/elsewhere");
}

TEST(DiskPressureSetup, AMonitorIsInstalledOnlyWhenAskedForAndWatchesTheDataDirectory) {
  {
    // The data directory alone does not count as asking for a monitor; with no overrides either,
    // the installer returns null.
    Environment environment(Vars{{"FENRA_DATA_DIR", "/tmp"}});
    EXPECT_FALSE(disk_pressure_variables_set());
    EXPECT_EQ(install_disk_pressure_monitor(std::nullopt), nullptr);
  }
  {
    Environment environment(
        Vars{{"FENRA_PERSIST_DISK_POLL_INTERVAL", "60"}, {"FENRA_DATA_DIR", "/tmp"}});
    EXPECT_TRUE(disk_pressure_variables_set());
    const auto monitor = install_disk_pressure_monitor(std::nullopt);
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->config().monitor_path, "/tmp");
    EXPECT_EQ(monitor->version(), 1u);  // polled once at installation
  }
  {
    // A blank data directory falls back to the current directory.
    Environment environment(Vars{{"FENRA_DATA_DIR", "  "}});
    // No FENRA_PERSIST_DISK_ variable is set here. The overrides object is what asks for the
    // monitor, though none of its fields is filled in.
    const auto monitor = install_disk_pressure_monitor(DiskPressureOverrides{});
    ASSERT_NE(monitor, nullptr);
    EXPECT_EQ(monitor->config().monitor_path, std::filesystem::current_path().string());
  }
}

TEST(DiskPressureSetup, ThePollLoopPollsAtOnceAndEndsOnShutdown) {
  Environment environment(
      Vars{{"FENRA_PERSIST_DISK_POLL_INTERVAL", "3600"}, {"FENRA_DATA_DIR", "/tmp"}});
  const auto monitor = install_disk_pressure_monitor(std::nullopt);
  ASSERT_NE(monitor, nullptr);
  base::log::Capture capture;
  Runtime runtime(RuntimeOptions{.worker_threads = 1});
  const DiskPressurePollLoop loop = spawn_poll_loop(runtime, monitor);
  // Installation left the version at 1 and the loop's first poll makes it 2. The loop runs apart
  // from this thread, hence the wait before the exact check.
  eventually([&] { return monitor->version() >= 2; });
  EXPECT_EQ(monitor->version(), 2u);  // the immediate poll; the next is an hour away
  loop.shutdown();
  loop.shutdown();  // a second signal changes nothing
  // Shutdown is only a signal and the loop ends some time later. Version and log are read once it
  // has finished, when no further poll or message can come from it.
  ASSERT_TRUE(eventually([&] { return loop.finished(); }));
  EXPECT_EQ(monitor->version(), 2u);
  std::vector<std::string> messages;
  for (const base::log::Event& event : capture.events()) messages.push_back(event.message);
  // The whole list is compared, so two shutdown calls must have logged one line between them.
  EXPECT_EQ(messages, std::vector<std::string>{
                          "fenra-persist v6.8.0 disk-pressure: poll loop shutdown received"});
}

// Builds a key record that names itself throughout: the id also goes into the envelope, the
// classical signature text and scrub_key_id. Apart from identity_type the other fields are the
// same for every id, the public key included. The envelope is JSON joined from strings, so the id
// must hold no quote or backslash.
records::KeyRecord key(std::string key_id, std::string identity_type) {
  records::KeyRecord record;
  record.key_id = key_id;
  record.pubkey_ed25519_base64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  record.algorithm = "hybrid";
  record.identity_type = std::move(identity_type);
  record.identity_ref = "ref-1";
  record.valid_from = base::parse_rfc3339("2026-01-02T03:04:05Z");
  record.registration_envelope = base::json::parse(R"({"key_id":")" + key_id + R"("})");
  record.original_content_hash = "00ff10ab";
  record.scrub_signature_classical = "sig-" + key_id;
  record.scrub_key_id = key_id;
  record.scrub_timestamp = base::parse_rfc3339("2026-01-02T03:04:06.5Z");
  return record;
}

// The node "amy-laptop" is the laptop of the user "amy", who sits in the family "fam" and
// founded the community "c1"; the content comes from "bob".
TEST(DiskPressureSetup, UnderPressureTheHoldDecisionRefusesOnlyProxiedContent) {
  std::shared_ptr<store::sqlite::SqliteBackend> backend;
  {
    base::log::Capture quiet;
    backend = store::sqlite::open("sqlite::memory:", true);
  }
  const auto directory = store::sqlite::SqliteDirectory::create(backend);
  for (auto [id, type] : std::vector<std::pair<const char*, const char*>>{
           {"amy", "user"}, {"bob", "user"}, {"amy-laptop", "agent"}}) {
    directory->put_public_key(records::SignedKeyRecord{key(id, type)});
  }
  // The family and the community below list amy and not amy-laptop. This occurrence is the link
  // through which the laptop counts as a party to their content.
  records::IdentityOccurrence laptop;
  laptop.identity_key_id = "amy";
  laptop.occurrence_key_id = "amy-laptop";
  laptop.device_class = "laptop";
  laptop.asserted_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
  directory->put_identity_occurrence_local(laptop);
  records::Family family;
  family.family_key_id = "fam";
  family.family_name = "fam";
  family.members = {{"amy", base::parse_rfc3339("2026-01-01T00:00:00Z"), "founder"},
                    {"bob", base::parse_rfc3339("2026-01-01T00:00:00Z"), "member"}};
  family.founded_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
  family.consensus_protocol = "founder_only";
  directory->put_family_local(family);
  // The members column is a JSON array with amy alone, so bob's content for c1 is judged by the
  // node's membership and not by his.
  backend->run_writer_task([](store::sqlite::Connection& connection) {
    connection
        .prepare_uncached(
            "INSERT INTO federation_communities (community_key_id, community_name, members, "
            "founded_at, consensus_protocol, persist_row_hash, admitted_at) VALUES ('c1', 'c1', "
            "'[{\"key_id\":\"amy\",\"joined_at\":\"2026-01-01T00:00:00Z\",\"role\":\"founder\"}]', "
            "'2026-01-01T00:00:00+00:00', 'founder_only', 'h', '2026-01-01T00:00:00+00:00')")
        .step();
  });

  // Installs a new monitor on each call, so the Environment in scope at that moment sets the
  // thresholds, and the snapshot is the one polled at installation. An empty string means the
  // content would be held, otherwise it is the refusal's text. An exception other than BlobError
  // leaves the lambda and fails the test.
  const auto decide = [&](std::string author, std::string scope,
                          std::optional<std::string> group) -> std::string {
    const auto monitor = install_disk_pressure_monitor(std::nullopt);
    federation::audience::HoldContext context;
    context.self_key_id = "amy-laptop";
    context.node_key_id = "amy-laptop";
    if (monitor) context.disk_pressure = monitor->current_snapshot();
    try {
      federation::audience::would_hold(federation::audience::DirectoryAudience(*directory), context,
                                       {std::move(author), std::move(scope), std::move(group)});
    } catch (const federation::BlobError& refusal) {
      return refusal.what();
    }
    return "";
  };

  const std::string data_dir = std::filesystem::temp_directory_path().string();
  const std::string kRefused =
      "disk pressure (stop): refusing to accept federation-proxied content; local + family "
      "content is unaffected \u2014 fetch from another holder";
  {
    // Every real disk has less than a pebibyte free, and more than the 200 MiB of host_at_risk
    // this test needs to stay at stop.
    Environment environment(
        Vars{{"FENRA_PERSIST_DISK_STOP_BYTES", "1 PiB"}, {"FENRA_DATA_DIR", data_dir}});
    // Amy belongs to c1, so this content passes the party check and pressure alone refuses it.
    EXPECT_EQ(decide("bob", "community", "c1"), kRefused);
    EXPECT_EQ(decide("bob", "federation", std::nullopt), kRefused);
    // Family and self content stay acceptable at stop. The community line after them passes
    // because of its author, the same group being refused for bob above.
    EXPECT_EQ(decide("bob", "family", "fam"), "");
    EXPECT_EQ(decide("amy", "self", std::nullopt), "");
    EXPECT_EQ(decide("amy-laptop", "community", "c1"), "");  // its own content
    // The walk still decides first: what the node is not party to is refused as such.
    EXPECT_EQ(decide("bob", "community", "c2"),
              "not party to community content of community \"c2\": this node holds nothing it "
              "cannot access (BLOB_REPLICATION.md \u00a74)");
  }
  {
    Environment environment(
        Vars{{"FENRA_PERSIST_DISK_STOP_BYTES", "0"}, {"FENRA_DATA_DIR", data_dir}});
    // Free space cannot fall below 0 bytes, so stop is never reached. The two calls refused above
    // now pass, which ties those refusals to pressure and not to scope or membership.
    EXPECT_EQ(decide("bob", "community", "c1"), "");
    EXPECT_EQ(decide("bob", "federation", std::nullopt), "");
  }
}

}  // namespace
}  // namespace fenra::engine
