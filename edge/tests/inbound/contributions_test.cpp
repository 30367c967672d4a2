// Contributions in dispatch: the lenient read of their routing members, takedown notices (the
// fast path's resource event) and key grants as the receiving edge marks them.

#include <gtest/gtest.h>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/edge/network_events.hpp"

namespace fenra::edge {
namespace {

namespace json = base::json;
namespace log = base::log;
using records::MessageType;
using testing::Backend;

class Contributions : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_level(log::Level::kDebug);
    capture_.emplace();
    store_ = testing::open_store(Backend::Memory);
    peer_store_ = testing::open_store(Backend::Memory);
    node_ = testing::make_node(31, *store_->directory);
    peer_ = testing::make_node(33, *peer_store_->directory);
    store_->directory->put_public_key(peer_.record);
    edge_.emplace(EdgeBuilder()
                      .transport(std::make_shared<testing::InProcessTransport>("inproc"))
                      .config(EdgeConfig::defaults())
                      .directory(store_->directory)
                      .outbound_queue(store_->queue)
                      .local_signer(node_.signer)
                      .build());
  }
  void TearDown() override {
    capture_.reset();
    log::set_level(log::Level::kInfo);
  }

  void deliver(std::string_view body_json) {
    const auto bytes = build_signed_envelope(
        {peer_.signer, nullptr},
        {node_.key_id, MessageType::ContributionSubmit, json::parse(body_json), std::nullopt,
         std::nullopt},
        8'388'608);
    dispatch_inbound(*edge_, {bytes, "inproc", std::nullopt, std::nullopt, base::Instant::now()},
                     configured_dispatch_settings(*edge_));
  }

  // The events of this stage (those whose `event` field names a dispatch mark), rendered.
  std::vector<std::string> marks() const {
    std::vector<std::string> out;
    for (const log::Event& event : capture_->events()) {
      for (const auto& field : event.fields) {
        if (field.name == "event" && field.value &&
            field.value->starts_with("edge.dispatch.")) {
          out.push_back(log::render(event));
        }
      }
    }
    return out;
  }

  std::optional<log::Capture> capture_;
  std::unique_ptr<testing::Store> store_, peer_store_;
  testing::Node node_, peer_;
  std::optional<Edge> edge_;
};

TEST(ContributionPeekRead, ReadsSixMembersLenientlyAndAllOrNothing) {
  ContributionPeek full;
  full.subject_kind = "takedown_notice";
  full.legal_basis = "ncmec";
  full.content_sha256_hex = "ab";
  full.blob_body_kind = "external";
  full.external_uri = "https://x/y";
  full.recipient_key_id = "k";
  const ContributionPeek none;
  ContributionPeek kind_only;
  kind_only.subject_kind = "takedown_notice";
  const struct {
    const char* body;
    ContributionPeek expected;
  } cases[] = {
      {" \t\r\n{\"subject_kind\":\"takedown_notice\",\"legal_basis\":\"ncmec\","
       "\"content_sha256_hex\":\"ab\",\"blob_body_kind\":\"external\","
       "\"external_uri\":\"https://x/y\",\"recipient_key_id\":\"k\"}\n ",
       full},
      // Other members are skipped whatever they hold, repeated ones too.
      {R"({"subject_kind":"takedown_notice","x":[1,{"a":null}],"x":2.5,"legal_basis":null})",
       kind_only},
      {R"({"subject_kind":"takedown_notice","legal_basis":7})", none},
      {R"({"subject_kind":"takedown_notice","subject_kind":"key_grant"})", none},
      {R"({"subject_kind":"takedown_notice"} x)", none},
      {R"({"subject_kind":"takedown_notice")", none},
      {R"("takedown_notice")", none},
      {"12", none},
      {"", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_contribution_peek(c.body), c.expected);
  }
}

TEST(ContributionPeekRead, OnlyTakedownsOnTheThreeNamedBasesTakeTheFastPath) {
  const struct {
    std::optional<std::string> subject_kind;
    std::optional<std::string> legal_basis;
    std::optional<std::string_view> basis;
  } cases[] = {
      {"takedown_notice", "tvec", "tvec"},
      {"takedown_notice", "gifct_cip", "gifct_cip"},
      {"takedown_notice", "ncmec", "ncmec"},
      {"takedown_notice", "NCMEC", std::nullopt},
      {"takedown_notice", "ncmec ", std::nullopt},
      {"takedown_notice", "dmca", std::nullopt},
      {"takedown_notice", std::nullopt, std::nullopt},
      {"key_grant", "ncmec", std::nullopt},
      {std::nullopt, "ncmec", std::nullopt},
  };
  for (const auto& c : cases) {
    ContributionPeek peek;
    peek.subject_kind = c.subject_kind;
    peek.legal_basis = c.legal_basis;
    SCOPED_TRACE(c.legal_basis.value_or("(absent)"));
    EXPECT_EQ(takedown_fast_path_basis(peek), c.basis);
  }
}

TEST_F(Contributions, AFastPathTakedownRaisesOneResourceEventOnBothChannels) {
  const auto& bus = edge_->event_bus();
  auto resource = bus->subscribe(NetworkEventChannel::ResourceEvents);
  auto all = bus->subscribe(NetworkEventChannel::All);
  const auto before = base::Instant::now();
  deliver(R"({"subject_kind":"takedown_notice","legal_basis":"ncmec",)"
          R"("content_sha256_hex":"00ff","extra":{"deep":[true]}})");
  EXPECT_EQ(marks(), std::vector<std::string>{
                         "INFO fenra_edge::edge: takedown_notice fast-path triggered "
                         "(FenraEdge#52) event=edge.dispatch.takedown_fast_path sender_key_id=" +
                         peer_.key_id + " legal_basis=ncmec content_sha256_hex=00ff"});
  for (auto* channel : {&resource, &all}) {
    auto got = channel->try_receive();
    ASSERT_TRUE(got.value);
    const NetworkEvent& event = *got.value;
    EXPECT_EQ(event.kind, NetworkEventKind::ResourcePressure);
    EXPECT_EQ(event.severity, NetworkEventSeverity::Warning);
    EXPECT_EQ(event.message, "ncmec");
    EXPECT_EQ(event.resource_kind, "takedown_fast_path");
    EXPECT_EQ(event.measurement, 1.0);
    EXPECT_EQ(event.unit, "count");
    EXPECT_GE(event.at.seconds, before.seconds);
    EXPECT_FALSE(event.peer_key_id || event.transport_id || event.aspect || event.identity_hash ||
                 event.app_data || event.rssi_dbm || event.snr_db || event.link_id ||
                 event.destination_hash || event.hops || event.lagged_count);
    EXPECT_FALSE(channel->try_receive().value);  // exactly one
  }

  // Without the hash the mark carries empty text and the event still goes out, also when the
  // mark itself is filtered away.
  capture_->clear();
  log::set_level(log::Level::kWarn);
  deliver(R"({"subject_kind":"takedown_notice","legal_basis":"tvec"})");
  log::set_level(log::Level::kDebug);
  EXPECT_TRUE(marks().empty());
  deliver(R"({"subject_kind":"takedown_notice","legal_basis":"gifct_cip"})");
  EXPECT_EQ(marks(), std::vector<std::string>{
                         "INFO fenra_edge::edge: takedown_notice fast-path triggered "
                         "(FenraEdge#52) event=edge.dispatch.takedown_fast_path sender_key_id=" +
                         peer_.key_id + " legal_basis=gifct_cip content_sha256_hex=\"\""});
  for (const char* word : {"tvec", "gifct_cip"}) {
    auto got = resource.try_receive();
    ASSERT_TRUE(got.value);
    EXPECT_EQ(got.value->message, word);
  }
}

TEST_F(Contributions, OtherNoticesAndGrantsAreOnlyLogged) {
  auto all = edge_->event_bus()->subscribe(NetworkEventChannel::All);
  const std::string standard =
      "DEBUG fenra_edge::edge: takedown_notice standard-dispatch (non-fast-path legal_basis) "
      "event=edge.dispatch.takedown_standard sender_key_id=" +
      peer_.key_id + " legal_basis=";
  const std::string grant =
      "INFO fenra_edge::edge: key_grant addressed-delivery (point-to-point; not gossiped) "
      "event=edge.dispatch.key_grant sender_key_id=" +
      peer_.key_id + " recipient_key_id=";
  const struct {
    const char* body;
    std::vector<std::string> marks;
  } cases[] = {
      {R"({"subject_kind":"takedown_notice","legal_basis":"NCMEC"})", {standard + "NCMEC"}},
      {R"({"subject_kind":"takedown_notice","legal_basis":"dmca"})", {standard + "dmca"}},
      {R"({"subject_kind":"takedown_notice"})", {standard + "\"\""}},
      {R"({"subject_kind":"takedown_notice","legal_basis":1})", {}},
      {R"({"subject_kind":"key_grant","recipient_key_id":"r1"})",
       {grant + "r1 destination_key_id=" + node_.key_id}},
      {R"({"subject_kind":"key_grant","blob_body_kind":"external"})",
       {grant + "\"\" destination_key_id=" + node_.key_id}},
      {R"({"subject_kind":"essay","legal_basis":"ncmec"})", {}},
      {R"({"legal_basis":"ncmec"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    capture_->clear();
    deliver(c.body);
    EXPECT_EQ(marks(), c.marks);
    EXPECT_FALSE(all.try_receive().value);
  }
}

}  // namespace
}  // namespace fenra::edge
