// Two edges in two processes, joined over HTTPS on 127.0.0.1 with development self-signed
// certificates. This process runs edge A; it starts this test binary again, filtered to this
// one test, to run edge B, and the two talk over a socket pair of lines of tab-separated fields:
// A hands B its key id, URL and certificate; B answers with its own once both of its listeners
// are bound; later A asks B for its counters, and closing A's end tells B to stop.
//
// B listens twice: an open listener, where a sender it has never heard of can make first
// contact, and a bearer-checked one, whose tokens are verified with keys from B's directory and
// which alone attributes frames to a peer (the transport's own sends carry no token). So A's
// token is refused until B's Key door has admitted A's key from A's first-contact request; after
// that, A's replication frames on the checked listener reach B's frame router as A's, and are
// routed to a responder, into the round inbox of an initiator, or dropped as replies to no
// round, each counted by B; one whose token names B's own key is refused. The same kind of frame
// sent through A's transport arrives with no attribution and is dropped uncounted.

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/codecs/opaque_bodies.hpp"
#include "fenra/edge/directory_verifier.hpp"
#include "fenra/edge/frame_router/router.hpp"
#include "fenra/edge/inbound.hpp"
#include "fenra/edge/replication/bridge_codecs.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/transport/http/http_transport.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/testing/eventually.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "edge/tests/transport_http_test_support.hpp"

extern char** environ;

namespace fenra::edge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::string>;
using frame_router::BoundedInbox;
using replication::EnvelopeKind;

// Set only in B's process: the number of its end of the socket pair.
constexpr const char* kPeerLinkVariable = "FENRA_TEST_HTTPS_PEER_LINK";

constexpr std::uint8_t kSeedA = 61;
constexpr std::uint8_t kSeedB = 63;
constexpr std::uint16_t kEchoKind = 7;

// One end of the line link between the two processes. Sends never raise SIGPIPE: a peer that
// has gone is seen as the end of the stream.
class LineLink {
 public:
  explicit LineLink(int fd) : fd_(fd) {}
  ~LineLink() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineLink(const LineLink&) = delete;
  LineLink& operator=(const LineLink&) = delete;

  bool send(const Fields& fields) {
    std::string line;
    for (const std::string& field : fields) line += (line.empty() ? "" : "\t") + field;
    line += '\n';
    for (std::size_t sent = 0; sent < line.size();) {
      const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += std::size_t(n);
    }
    return true;
  }

  // The next line's fields; none at the end of the stream or once `deadline` has passed.
  std::optional<Fields> receive(Clock::time_point deadline) {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        Fields fields;
        std::size_t start = 0;
        for (std::size_t tab; (tab = buffer_.find('\t', start)) < end; start = tab + 1) {
          fields.push_back(buffer_.substr(start, tab - start));
        }
        fields.push_back(buffer_.substr(start, end - start));
        buffer_.erase(0, end + 1);
        return fields;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd ready{fd_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, int(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return std::nullopt;
      char chunk[512];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, std::size_t(n));
    }
  }

  // Tells the other end that nothing more comes; it reads the end of the stream.
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
  std::string buffer_;
};

// B's process: this binary again, running only the current test, with its end of a socket pair
// in kPeerLinkVariable. The gtest variables of this run (output file, sharding, repeats) are not
// passed on. Whatever happens to the test, the destructor ends the child: the link is closed,
// and a child still running after the grace period is killed; it is always reaped.
class PeerProcess {
 public:
  PeerProcess() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    ::fcntl(ends[1], F_SETFD, 0);  // the child's end alone survives the exec
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string exe = "/proc/self/exe";
    std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    char* argv[] = {exe.data(), filter.data(), nullptr};
    std::vector<std::string> env_text{std::string(kPeerLinkVariable) + "=" +
                                      std::to_string(ends[1])};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("GTEST_") && !entry.starts_with(kPeerLinkVariable)) {
        env_text.emplace_back(entry);
      }
    }
    std::vector<char*> envp;
    for (std::string& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp.data());
    ::close(ends[1]);
    link_.emplace(ends[0]);
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("posix_spawn failed: " + std::to_string(spawned));
    }
  }
  ~PeerProcess() {
    if (pid_ > 0) finish(5s);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  LineLink& link() { return *link_; }

  // Closes the link and waits up to `grace` for the child to exit: its wait status, or none
  // when it had to be killed.
  std::optional<int> finish(std::chrono::milliseconds grace) {
    link_->finish_sending();
    int status = 0;
    const bool exited = fenra::test_support::eventually(
        [&] {
          const pid_t done = ::waitpid(pid_, &status, WNOHANG);
          return done == pid_ || (done < 0 && errno != EINTR);
        },
        grace);
    if (!exited) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
      return std::nullopt;
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  std::optional<LineLink> link_;
};

// A folder of this run's own for the certificates of both processes, removed at the end.
std::size_t count_logged(const base::log::Capture& capture, std::string_view starts) {
  const auto events = capture.events();
  return std::size_t(std::count_if(events.begin(), events.end(), [&](const base::log::Event& e) {
    return e.message.starts_with(starts);
  }));
}

// Waits until `count` events beginning with `starts` have been logged; false after 10 seconds.
bool wait_logged(const base::log::Capture& capture, std::string_view starts, std::size_t count) {
  return fenra::test_support::eventually([&] { return count_logged(capture, starts) >= count; },
                                         10s);
}

std::string inbound_url(const std::string& addr) {
  return "https://" + addr + std::string(http::EDGE_INBOUND_PATH);
}

std::string frpl_body(std::string_view type, std::string_view kind) {
  return R"({"type":")" + std::string(type) + R"(","kind":")" + std::string(kind) + R"("})";
}

struct PostAnswer {
  long status = 0;  // 0: no answer came
  std::string body;
  bool operator==(const PostAnswer&) const = default;
};
void PrintTo(const PostAnswer& answer, std::ostream* out) {
  *out << answer.status << " \"" << answer.body << "\"";
}

// POSTs `body` to an inbound route over TLS trusting only `ca_path`, with the given
// Authorization header value.
PostAnswer post_authorized(const std::string& url, const std::string& ca_path,
                           const std::string& authorization,
                           const std::vector<std::uint8_t>& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  const std::string header = "Authorization: " + authorization;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, header.c_str()), curl_slist_free_all);
  PostAnswer answer;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_path.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10'000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  if (curl_easy_perform(h) == CURLE_OK)
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// B's replication side, as small as routing needs: responders with bounded inboxes that no
// driver drains (so what reached them stays countable), and the initiators a test registers.
class HeldRoutes final : public ReplicationRegistry {
 public:
  HeldRoutes() {
    routes_.set_responder_factory([](const std::string&, EnvelopeKind) {
      auto responder = std::make_shared<frame_router::ResponderHandler>();
      responder->inbox = std::make_shared<BoundedInbox<frame_router::ResponderItem>>();
      return responder;
    });
  }
  frame_router::FrameRoutes& frame_routes() override { return routes_; }
  std::size_t responder_inbox(const std::string& peer, EnvelopeKind kind) const {
    const auto responder = routes_.responder(peer, kind);
    return responder ? responder->inbox->size() : 0;
  }

 private:
  frame_router::FrameRoutes routes_;
};

class HeldRuntime final : public ReplicationRuntime {
 public:
  std::shared_ptr<ReplicationRegistry> registry() const override { return routes; }
  const std::shared_ptr<HeldRoutes> routes = std::make_shared<HeldRoutes>();
};

// An edge's run loop on a thread of its own; the shutdown signal goes out before the join, also
// when a failed assertion leaves the test early.
class Serving {
 public:
  Serving(const Edge& edge, engine::Runtime& runtime)
      : thread_([&edge, &runtime, receiver = shutdown_.subscribe()] {
          run_edge(edge, receiver, runtime);
        }) {}
  ~Serving() { stop(); }
  void stop() {
    shutdown_.send();
    if (thread_.joinable()) thread_.join();
  }

 private:
  ShutdownSender shutdown_;
  std::jthread thread_;
};

// Edge B, in the child process: serves until A closes the link.
void serve_as_b(int link_fd, const base::log::Capture& capture) {
  LineLink link(link_fd);
  const std::optional<Fields> hello = link.receive(Clock::now() + 20s);
  ASSERT_TRUE(hello && hello->size() == 5 && (*hello)[0] == "peer") << "no greeting from A";
  const std::string folder = (*hello)[1];
  const std::string a_key = (*hello)[2];
  const std::string a_url = (*hello)[3];
  const std::string a_cert = (*hello)[4];

  const auto store = testing::open_store(testing::Backend::Sqlite);
  const testing::Node b = testing::make_node(kSeedB, *store->directory);
  const http::DevCertPaths cert = http::generate_dev_self_signed(
      folder, "b", "127.0.0.1", http::testing::seed_of(std::uint8_t(kSeedB + 100)));
  const std::string open_addr = http::testing::free_addr();
  std::string checked_addr = http::testing::free_addr();
  while (checked_addr == open_addr) checked_addr = http::testing::free_addr();

  const auto listener = [&](const std::string& addr, bool bearer) {
    http::HttpServerConfig server{addr, cert.cert_path, cert.key_path};
    server.dev_self_signed = true;
    if (bearer) {
      server.bearer = http::BearerSettings{
          std::nullopt, std::make_shared<StoreDirectoryVerifier>(store->directory)};
    }
    return std::make_shared<http::HttpsTransport>(
        server, http::HttpsClientSettings{.ca_pool_path = a_cert}, http::UrlMap{{a_key, a_url}});
  };
  const Edge edge = EdgeBuilder()
                        .transport(listener(open_addr, false))
                        .transport(listener(checked_addr, true))
                        .directory(store->directory)
                        .outbound_queue(store->queue)
                        .local_signer(b.signer)
                        .own_key_record(b.record)
                        .build();
  std::mutex asked_mutex;
  std::string asked_by;  // guarded by asked_mutex
  edge.register_opaque_handler(
      kEchoKind, [&](const records::OpaqueRequestWire& request, std::string_view sender) {
        std::lock_guard lock(asked_mutex);
        asked_by = sender;
        OpaqueAnswer answer{200, request.payload};
        std::reverse(answer.payload.begin(), answer.payload.end());
        return answer;
      });

  HeldRuntime replication;
  HeldRoutes& held = *replication.routes;
  frame_router::FrameRoutes& routes = held.frame_routes();
  routes.set_local_key_id(b.key_id);
  // B drives round 7 of the family plane with A; no key-plane round.
  auto initiator = std::make_shared<frame_router::InitiatorHandler>();
  initiator->standing_inbox = std::make_shared<BoundedInbox<frame_router::ReplyItem>>();
  auto round_inbox = std::make_shared<BoundedInbox<frame_router::ReplyItem>>();
  initiator->begin_round(7, round_inbox);
  routes.register_initiator(a_key, EnvelopeKind::family, initiator);
  edge.install_replication_registry(replication);

  engine::Runtime runtime({.worker_threads = 2});
  Serving serving(edge, runtime);
  ASSERT_TRUE(wait_logged(capture, "HTTPS transport listening", 2));
  link.send({"ready", b.key_id, inbound_url(open_addr), inbound_url(checked_addr), cert.cert_path});

  while (const std::optional<Fields> command = link.receive(Clock::now() + 60s)) {
    if (command->empty() || (*command)[0] != "report") continue;
    // A's last frame is a community-plane request; frames are routed in the order the
    // listeners queued them, so once it sits in its responder's inbox every earlier one has
    // been routed.
    fenra::test_support::eventually(
        [&] { return held.responder_inbox(a_key, EnvelopeKind::community) != 0; }, 10s);
    std::string drop_reasons;
    for (const base::log::Event& event : capture.events()) {
      if (!event.message.starts_with("FRPL reply DROPPED")) continue;
      for (const base::log::EventField& field : event.fields) {
        if (field.name == "reason")
          drop_reasons += (drop_reasons.empty() ? "" : ",") + field.value.value_or("");
      }
    }
    const EdgeMetrics& metrics = edge.metrics();
    const auto number = [](std::uint64_t n) { return std::to_string(n); };
    link.send({
        "report",
        "first_contact_admitted=" +
            number(metrics.first_contact_outcomes.get("first_contact_admitted")),
        "a_key_held=" + number(store->directory->lookup_public_key(a_key) ? 1 : 0),
        "asked_by=" +
            [&] {
              std::lock_guard lock(asked_mutex);
              return asked_by;
            }(),
        "routed_to_responder=" + number(metrics.replication_routed_to_responder_total.load()),
        "routed_to_initiator=" + number(metrics.replication_routed_to_initiator_total.load()),
        "reply_dropped=" + number(metrics.replication_reply_dropped_total.load()),
        "reply_drop_reasons=" + drop_reasons,
        "backpressure_drops=" + number(metrics.replication_inbound_backpressure_drops.load()),
        "unattributed_drops=" +
            number(count_logged(capture, "inbound FRPL replication frame with source_key_id=None")),
        "own_key_refusals=" + number(count_logged(capture, "FRPL frame REFUSED")),
        "own_key_responder=" +
            number(held.frame_routes().responder(b.key_id, EnvelopeKind::key) ? 1 : 0),
        "key_responder_inbox=" + number(held.responder_inbox(a_key, EnvelopeKind::key)),
        "community_responder_inbox=" + number(held.responder_inbox(a_key, EnvelopeKind::community)),
        "family_round_inbox=" + number(round_inbox->size()),
    });
  }
}

TEST(TwoEdgeProcessesOverHttps, AnUnknownSendersFramesAreRoutedOnlyOnceTheKeyDoorAdmittedIt) {
  base::log::Capture capture;
  if (const char* link = std::getenv(kPeerLinkVariable)) {
    int fd = -1;
    std::from_chars(link, link + std::strlen(link), fd);
    serve_as_b(fd, capture);
    return;
  }

  test_support::TempDir folder("fenra-https-processes-");
  const auto store = testing::open_store(testing::Backend::Memory);
  const testing::Node a = testing::make_node(kSeedA, *store->directory);
  const std::string a_addr = http::testing::free_addr();
  const http::DevCertPaths a_cert = http::generate_dev_self_signed(
      folder.path().string(), "a", "127.0.0.1", http::testing::seed_of(std::uint8_t(kSeedA + 100)));

  PeerProcess b;
  ASSERT_TRUE(b.link().send(
      {"peer", folder.path().string(), a.key_id, inbound_url(a_addr), a_cert.cert_path}));
  const std::optional<Fields> ready = b.link().receive(Clock::now() + 20s);
  ASSERT_TRUE(ready && ready->size() == 5 && (*ready)[0] == "ready") << "B never became ready";
  const std::string b_key = (*ready)[1];
  const std::string b_open_url = (*ready)[2];
  const std::string b_checked_url = (*ready)[3];
  const std::string b_cert = (*ready)[4];

  http::HttpServerConfig server{a_addr, a_cert.cert_path, a_cert.key_path};
  server.dev_self_signed = true;
  const auto transport = std::make_shared<http::HttpsTransport>(
      server, http::HttpsClientSettings{.ca_pool_path = b_cert}, http::UrlMap{{b_key, b_open_url}});
  const Edge edge = EdgeBuilder()
                        .transport(transport)
                        .directory(store->directory)
                        .outbound_queue(store->queue)
                        .local_signer(a.signer)
                        .own_key_record(a.record)
                        .build();
  engine::Runtime runtime({.worker_threads = 2});
  Serving serving(edge, runtime);
  ASSERT_TRUE(wait_logged(capture, "HTTPS transport listening", 1));

  // A token signed by the federation key of `seed` for `key_id`.
  const auto bearer_of = [](std::uint8_t seed, const std::string& key_id) {
    return "Bearer " +
           http::testing::token(seed, R"({"alg":"EdDSA","kid":")" + key_id + R"("})",
                                http::testing::claims(key_id, http::testing::now_s() + 300));
  };
  const std::string bearer = bearer_of(kSeedA, a.key_id);
  // B has not met A: its directory holds no key to check A's token with.
  EXPECT_EQ(post_authorized(b_checked_url, b_cert, bearer,
                            frame_router::encode_frame(1, frpl_body("summary", "key"))),
            (PostAnswer{401, "federation_keys row missing for kid=" + a.key_id}));

  // First contact: the request carries A's key record, which B's Key door admits before the
  // request is verified and answered.
  records::OpaqueRequestWire body;
  body.kind = kEchoKind;
  body.payload = {1, 2, 3};
  body.key_record = a.record;
  const auto request =
      build_signed_envelope(edge.signers(),
                            {b_key, records::MessageType::OpaqueRequest,
                             codecs::opaque_request_value(body), std::nullopt, std::nullopt},
                            edge.config().max_body_bytes);
  const auto [sent, digest] = reread_own_envelope(request);
  OneShot<OpaqueReply> answer;
  edge.register_opaque_waiter(digest, {b_key, "http", answer});
  EXPECT_EQ(transport->send(b_key, request).kind, SendOutcome::Kind::Delivered);
  const std::optional<OpaqueReply> reply = answer.wait_for(10s);
  ASSERT_TRUE(reply) << "no answer from B";
  EXPECT_EQ(reply->response.status, 200);
  EXPECT_EQ(reply->response.payload, (std::vector<std::uint8_t>{3, 2, 1}));
  EXPECT_EQ(reply->introductions.keys_admitted, std::vector<std::string>{b_key});

  // A's transport sends without a token: B cannot attribute the frame and drops it.
  EXPECT_EQ(transport->send(b_key, frame_router::encode_frame(1, frpl_body("summary", "key"))).kind,
            SendOutcome::Kind::Delivered);
  // With A's token, now that B knows A's key, each frame reaches B's router as A's.
  // One frame comes with a token of B's own key, which B refuses to build a responder for.
  const std::string own_bearer = bearer_of(kSeedB, b_key);
  const struct {
    const char* name;
    const std::string& bearer;
    std::vector<std::uint8_t> frame;
  } attributed[] = {
      {"a key-plane request: a responder is built", bearer,
       frame_router::encode_frame(1, frpl_body("summary", "key"))},
      {"a reply in B's family round 7", bearer,
       frame_router::encode_frame_v3(1, 7, frpl_body("diff", "family"))},
      {"a reply for round 8, not B's", bearer,
       frame_router::encode_frame_v3(1, 8, frpl_body("diff", "family"))},
      {"a key-plane reply: B drives no key round", bearer,
       frame_router::encode_frame_v3(1, 3, frpl_body("deliver", "key"))},
      {"a request attributed to B itself", own_bearer,
       frame_router::encode_frame(1, frpl_body("summary", "key"))},
      {"a community-plane request, the last frame", bearer,
       frame_router::encode_frame_v3(0, 4, frpl_body("summary", "community"))},
  };
  for (const auto& c : attributed) {
    EXPECT_EQ(post_authorized(b_checked_url, b_cert, c.bearer, c.frame), (PostAnswer{202, ""}))
        << c.name;
  }

  ASSERT_TRUE(b.link().send({"report"}));
  const std::optional<Fields> report = b.link().receive(Clock::now() + 20s);
  ASSERT_TRUE(report && !report->empty() && (*report)[0] == "report") << "no report from B";
  std::map<std::string, std::string> counts;
  for (std::size_t i = 1; i < report->size(); ++i) {
    const std::string& item = (*report)[i];
    const auto eq = item.find('=');
    counts[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
  }
  EXPECT_EQ(counts, (std::map<std::string, std::string>{
                        {"first_contact_admitted", "1"},
                        {"a_key_held", "1"},
                        {"asked_by", a.key_id},
                        {"routed_to_responder", "2"},
                        {"routed_to_initiator", "1"},
                        {"reply_dropped", "2"},
                        {"reply_drop_reasons", "round_mismatch,no_initiator"},
                        {"backpressure_drops", "0"},
                        {"unattributed_drops", "1"},
                        {"own_key_refusals", "1"},
                        {"own_key_responder", "0"},
                        {"key_responder_inbox", "1"},
                        {"community_responder_inbox", "1"},
                        {"family_round_inbox", "1"},
                    }));

  serving.stop();
  const std::optional<int> status = b.finish(10s);
  ASSERT_TRUE(status) << "B did not exit once its link closed; it was killed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "B's process failed (its output is above), wait status " << *status;
}

}  // namespace
}  // namespace fenra::edge
