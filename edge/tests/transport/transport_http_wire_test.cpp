// The HTTP transports on 127.0.0.1: the inbound route's answers and what it queues, the bearer
// and client-certificate checks over real TLS, and how sends tell a peer's refusals from
// failures. Every listener takes a free port of its own.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/channels.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/transport/http/http_transport.hpp"
#include "fenra/testing/temp_dir.hpp"
#include "edge/tests/transport_http_test_support.hpp"

namespace fenra::edge::http {
namespace {

using namespace http::testing;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void wait_listening(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_to(port);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "nothing listens on " << port;
}

// One raw HTTP/1.1 exchange; the status code of the answer (0 when none came).
int raw_status(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return 0;
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close early (413) while we still write
    sent += std::size_t(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, std::size_t(n));
  ::close(fd);
  if (answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// A listener run on its own thread until the fixture ends.
struct Listening {
  std::jthread thread;
  std::optional<std::string> error;
  template <class T>
  void start(T& transport, InboundSender sender) {
    thread = std::jthread([this, &transport, sender](std::stop_token stop) {
      try {
        transport.listen(sender, stop);
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
  }
};

std::string next_bytes(InboundChannel& channel) {
  auto frame = channel.receive();
  if (!frame) return "<closed>";
  return std::string(frame->envelope_bytes.begin(), frame->envelope_bytes.end());
}

TEST(HttpInbound, TheRouteQueuesBodiesAndAnswersEveryOtherRequestByItsStatus) {
  const std::uint16_t port = free_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string url = "http://" + addr + "/edge/inbound";
  HttpTransport transport(addr, {{"fk_peer", url}, {"fk_query", url + "?via=relay"}},
                          std::chrono::seconds(10));
  InboundChannel channel;
  Listening listening;
  listening.start(transport, channel.sender());
  wait_listening(port);

  // The route is the path: a query after it reaches the same route.
  EXPECT_EQ(transport.send("fk_query", bytes("with a query")).kind, SendOutcome::Kind::Delivered);
  EXPECT_EQ(next_bytes(channel), "with a query");

  // Empty and exactly-at-the-limit bodies are queued unchanged.
  EXPECT_EQ(transport.send("fk_peer", {}).kind, SendOutcome::Kind::Delivered);
  auto empty = channel.receive();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->envelope_bytes.empty());
  EXPECT_EQ(empty->transport_id, "http");
  EXPECT_FALSE(empty->source_key_id);
  EXPECT_FALSE(empty->source_address);
  const std::string full(MAX_HTTP_BODY_BYTES, 'e');
  EXPECT_EQ(transport.send("fk_peer", bytes(full)).kind, SendOutcome::Kind::Delivered);
  EXPECT_EQ(next_bytes(channel).size(), MAX_HTTP_BODY_BYTES);

  // Nothing below is queued: the marker is the next frame.
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "GET /edge/inbound HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405},
      {"trailing slash", post("/edge/inbound/", "x"), 404},
      {"prefix only", post("/edge", "x"), 404},
      {"declared over the limit",
       "POST /edge/inbound HTTP/1.1\r\nHost: x\r\nContent-Length: 8388609\r\n\r\nabc", 413},
      {"sent over the limit", post("/edge/inbound", std::string(MAX_HTTP_BODY_BYTES + 1, 'o')), 413},
      {"chunked over the limit",
       "POST /edge/inbound HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800001\r\n" +
           std::string(0x800001, 'c') + "\r\n0\r\n\r\n",
       413},
      {"malformed chunk", "POST /edge/inbound HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"malformed request line", "POST\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw_status(port, c.request), c.status);
  }
  EXPECT_EQ(raw_status(port, post("/edge/inbound", "marker")), 202);
  EXPECT_EQ(next_bytes(channel), "marker");

  // A second plain listener on the same port is a configuration error.
  HttpTransport twin(addr, {}, std::chrono::seconds(1));
  try {
    twin.listen(channel.sender(), {});
    ADD_FAILURE() << "the second listener bound";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Config);
    EXPECT_TRUE(std::string(e.what()).starts_with("transport configuration error: bind " + addr + ": "))
        << e.what();
  }

  // With the receiver gone every POST is answered 503, which the sender reports as a failure.
  base::log::Capture capture;
  channel.close_receiver();
  try {
    transport.send("fk_peer", bytes("late"));
    ADD_FAILURE() << "a 503 was taken as delivered";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Io);
    EXPECT_STREQ(e.what(), "transport-level i/o error: HTTP 503 Service Unavailable");
  }
  bool logged = false;
  for (const auto& ev : capture.events()) logged |= ev.message == "inbound channel send failed";
  EXPECT_TRUE(logged);
  listening.thread.request_stop();
  listening.thread.join();
  EXPECT_FALSE(listening.error) << *listening.error;
}

// A peer that answers every request with one canned response, or never answers.
class CannedPeer {
 public:
  explicit CannedPeer(std::string response) : response_(std::move(response)), port_(free_port()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { run(); });
  }
  ~CannedPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/edge/inbound"; }
  int requests() const { return requests_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      std::string in;
      char buf[65536];
      // Read the head and the declared body, then answer (or hold the connection open).
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) {
          if (stop_) break;
          continue;
        }
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, std::size_t(n));
        const std::size_t head = in.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        const std::size_t cl = in.find("ontent-Length: ");
        const std::size_t length = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 15));
        if (in.size() >= head + 4 + length) break;
      }
      ++requests_;
      if (response_.empty()) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        ::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  std::string response_;
  std::uint16_t port_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

std::string canned(int status, const std::string& phrase, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// What one send gave: "delivered", "refused {code} / {message}" or the error's kind and text.
template <class T>
std::string outcome(T& transport, std::string_view dest, std::span<const std::uint8_t> body) {
  try {
    const SendOutcome out = transport.send(dest, body);
    if (out.kind == SendOutcome::Kind::Delivered) return "delivered";
    if (out.kind == SendOutcome::Kind::Refused) return "refused " + out.reason + " / " + out.detail;
    return "queued";
  } catch (const TransportError& e) {
    return std::string(e.class_word()) + ": " + e.what();
  }
}

TEST(HttpSend, PeerRefusalsAreOutcomesAndEverythingElseIsAFailure) {
  struct Case {
    const char* name;
    std::string response;
    std::string https;  // the HTTPS transport's outcome
    std::string http;   // the plain twin's
  };
  const std::vector<Case> cases = {
      {"202", canned(202, "Accepted", ""), "delivered", "delivered"},
      {"204", canned(204, "No Content", ""), "delivered", "delivered"},
      {"429", canned(429, "Slow Down", "ignored"),
       "refused rate_limited / HTTP 429 Too Many Requests",
       "refused rate_limited / HTTP 429 Too Many Requests"},
      {"401", canned(401, "Unauthorized", "missing Authorization header"),
       "refused unauthorized / HTTP 401: missing Authorization header",
       "refused client_error / HTTP 401 Unauthorized: missing Authorization header"},
      {"413", canned(413, "Payload Too Large", "big"),
       "refused client_error / HTTP 413 Payload Too Large: big",
       "refused client_error / HTTP 413 Payload Too Large: big"},
      {"460 without a phrase", canned(460, "X", ""), "refused client_error / HTTP 460 <unknown status>: ",
       "refused client_error / HTTP 460 <unknown status>: "},
      {"500", canned(500, "Oops", "detail"),
       "io: transport-level i/o error: HTTP 500 Internal Server Error",
       "io: transport-level i/o error: HTTP 500 Internal Server Error"},
      {"never answers", "", "timeout: transport timeout after 300ms",
       "timeout: transport timeout after 300ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedPeer peer(c.response);
    HttpsTransport https(std::nullopt, {.request_timeout = std::chrono::milliseconds(300)},
                         {{"fk_peer", peer.url()}});
    HttpTransport http("127.0.0.1:1", {{"fk_peer", peer.url()}}, std::chrono::milliseconds(300));
    EXPECT_EQ(outcome(https, "fk_peer", bytes("{}")), c.https);
    EXPECT_EQ(outcome(http, "fk_peer", bytes("{}")), c.http);
  }

  CannedPeer peer(canned(202, "Accepted", ""));
  HttpsTransport https(std::nullopt, {}, {{"fk_peer", peer.url()}});
  HttpTransport http("127.0.0.1:1", {{"fk_peer", peer.url()}}, std::chrono::seconds(1));
  const std::vector<std::uint8_t> over(MAX_HTTP_BODY_BYTES + 1);
  EXPECT_EQ(outcome(https, "FK_PEER", bytes("{}")),
            "unreachable: destination unreachable: no HTTPS URL configured for "
            "destination_key_id=FK_PEER");
  EXPECT_EQ(outcome(http, "fk_other", over),
            "unreachable: destination unreachable: no HTTP URL configured for "
            "destination_key_id=fk_other");
  EXPECT_EQ(outcome(https, "fk_peer", over),
            "body_too_large: envelope too large: 8388609 bytes > 8388608");
  EXPECT_EQ(peer.requests(), 0);  // neither check contacted the peer

  HttpsTransport closed(std::nullopt, {},
                        {{"fk_peer", "http://127.0.0.1:" + std::to_string(free_port()) + "/edge/inbound"},
                         {"fk_bad", "not a url"}});
  EXPECT_TRUE(outcome(closed, "fk_peer", bytes("{}")).starts_with("unreachable: ")) ;
  EXPECT_TRUE(outcome(closed, "fk_bad", bytes("{}")).starts_with("io: "));
}

using test_support::TempDir;

// A bearer-token POST over TLS; the status and the answer's body.
std::pair<long, std::string> curl_post(const std::string& url, const std::string& ca,
                                       const std::optional<std::string>& authorization,
                                       const std::string& body) {
  CURL* h = curl_easy_init();
  std::string answer;
  curl_slist* headers = nullptr;
  if (authorization) headers = curl_slist_append(headers, ("Authorization: " + *authorization).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION,
                   +[](char* d, std::size_t s, std::size_t n, void* out) {
                     static_cast<std::string*>(out)->append(d, s * n);
                     return s * n;
                   });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return {status, answer};
}

struct HttpsPeers : ::testing::Test {
  void SetUp() override {
    store = edge::testing::open_store(edge::testing::Backend::Memory);
    a = edge::testing::make_node(7, *store->directory);
    directory = std::make_shared<StoreDirectoryVerifier>(store->directory);
    port = free_port();
    addr = "127.0.0.1:" + std::to_string(port);
    url = "https://" + addr + "/edge/inbound";
    dev = generate_dev_self_signed(dir.path().string(), "b", "127.0.0.1", seed_of(11));
  }
  HttpServerConfig server(bool mtls, bool bearer) const {
    HttpServerConfig c{addr, dev.cert_path, dev.key_path};
    if (bearer) c.bearer = BearerSettings{std::nullopt, directory};
    if (mtls) c.directory = directory;
    c.mtls_required = mtls;
    c.dev_self_signed = true;
    return c;
  }
  TempDir dir;
  std::unique_ptr<edge::testing::Store> store;
  edge::testing::Node a;
  std::shared_ptr<const DirectoryVerifier> directory;
  std::uint16_t port = 0;
  std::string addr;
  std::string url;
  DevCertPaths dev;
};

TEST_F(HttpsPeers, ABearerListenerAttributesGoodTokensAndRefusesTheRest) {
  base::log::Capture capture;
  HttpsTransport listener(server(false, true), {}, {});
  InboundChannel channel;
  Listening listening;
  listening.start(listener, channel.sender());
  wait_listening(port);

  const std::string good = token(7, R"({"alg":"EdDSA","kid":")" + a.key_id + R"("})",
                                 claims(a.key_id, now_s() + 120));
  EXPECT_EQ(curl_post(url, dev.cert_path, "Bearer " + good, "signed").first, 202);
  auto frame = channel.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->source_key_id, a.key_id);
  EXPECT_EQ(frame->transport_id, "http");

  const std::string forged = token(8, R"({"alg":"EdDSA","kid":")" + a.key_id + R"("})",
                                   claims(a.key_id, now_s() + 120));
  EXPECT_EQ(curl_post(url, dev.cert_path, "Bearer " + forged, "forged"),
            (std::pair<long, std::string>{401, "jwt decode: invalid signature"}));
  // The transport's own sends carry no token: a refusal, not a failure.
  HttpsTransport sender(std::nullopt, {.ca_pool_path = dev.cert_path}, {{"fk_b", url}});
  EXPECT_EQ(outcome(sender, "fk_b", bytes("bare")),
            "refused unauthorized / HTTP 401: missing Authorization header");
  // Without the listener's certificate among its roots the client cannot reach it.
  HttpsTransport untrusting(std::nullopt, {}, {{"fk_b", url}});
  EXPECT_TRUE(outcome(untrusting, "fk_b", bytes("x")).starts_with("unreachable: "));

  EXPECT_EQ(curl_post(url, dev.cert_path, "Bearer " + good, "second").first, 202);
  EXPECT_EQ(next_bytes(channel), "second");  // nothing refused was queued

  std::vector<std::string> seen;
  for (const auto& ev : capture.events()) seen.push_back(ev.message);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "HTTPS bearer-token rejected"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "DEV_ONLY: HTTPS transport configured with self-signed certificate \u2014 "
                      "MUST NOT be used in production (FenraEdge#23 \u00a71.0)"),
            seen.end());

  // A second TLS listener on the port fails from its serving side.
  HttpsTransport twin(server(false, false), {}, {});
  try {
    twin.listen(channel.sender(), {});
    ADD_FAILURE() << "the second listener bound";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Io) << e.what();
  }
  listening.thread.request_stop();
}

TEST_F(HttpsPeers, MutualTlsAdmitsOnlyACertificateWhoseKeyTheDirectoryHoldsForItsName) {
  HttpsTransport listener(server(true, true), {}, {});
  InboundChannel channel;
  Listening listening;
  listening.start(listener, channel.sender());
  wait_listening(port);

  auto client = [&](std::uint8_t seed, const std::string& cn, const std::string& tag) {
    X509Ptr cert = make_cert(seed, {{NID_commonName, V_ASN1_UTF8STRING, cn}});
    return std::make_unique<HttpsTransport>(
        std::nullopt,
        HttpsClientSettings{
            .ca_pool_path = dev.cert_path,
            .client_cert_path = dir.write_text(tag + "-cert.pem", cert_pem(cert.get())).string(),
            .client_key_path = dir.write_text(tag + "-key.pem", key_pem(seed)).string()},
        UrlMap{{"fk_b", url}});
  };
  // Bearer settings are configured too, yet the certificate is the only check and attributes
  // nothing.
  auto known = client(7, a.key_id, "known");
  EXPECT_EQ(outcome(*known, "fk_b", bytes("with cert")), "delivered");
  auto frame = channel.receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::string(frame->envelope_bytes.begin(), frame->envelope_bytes.end()), "with cert");
  EXPECT_FALSE(frame->source_key_id);

  auto stranger = client(12, "fk_stranger", "stranger");
  auto impostor = client(12, a.key_id, "impostor");
  HttpsTransport certless(std::nullopt, {.ca_pool_path = dev.cert_path}, {{"fk_b", url}});
  for (EdgeTransport* t : {static_cast<EdgeTransport*>(stranger.get()),
                           static_cast<EdgeTransport*>(impostor.get()),
                           static_cast<EdgeTransport*>(&certless)}) {
    const std::string got = outcome(*t, "fk_b", bytes("refused"));
    EXPECT_TRUE(got.starts_with("unreachable: ") || got.starts_with("io: ")) << got;
  }
  EXPECT_EQ(outcome(*known, "fk_b", bytes("again")), "delivered");
  EXPECT_EQ(next_bytes(channel), "again");
  listening.thread.request_stop();
}

TEST_F(HttpsPeers, AStalledHandshakeHoldsOnlyItsOwnConnectionAndIsDroppedAfterTenSeconds) {
  EXPECT_EQ(HttpServerConfig{}.handshake_timeout, std::chrono::seconds(10)) << "what hosts run";
  // The listener drops a handshake sooner than the hosts' ten seconds; the drop is timed
  // against that wait from both sides.
  HttpServerConfig config = server(false, false);
  config.handshake_timeout = std::chrono::seconds(2);
  HttpsTransport listener(config, {}, {});
  InboundChannel channel;
  Listening listening;
  listening.start(listener, channel.sender());
  wait_listening(port);
  const auto connecting = std::chrono::steady_clock::now();  // the listener's wait starts later
  const int stalled = connect_to(port);  // connects and never says hello
  ASSERT_GE(stalled, 0);
  HttpsTransport sender(std::nullopt, {.ca_pool_path = dev.cert_path}, {{"fk_b", url}});
  EXPECT_EQ(outcome(sender, "fk_b", bytes("meanwhile")), "delivered");
  EXPECT_EQ(next_bytes(channel), "meanwhile");
  pollfd p{stalled, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the stalled connection was still held meanwhile";
  ASSERT_EQ(::poll(&p, 1, 15'000), 1) << "the stalled connection was kept";
  const auto dropped = std::chrono::steady_clock::now() - connecting;
  char byte;
  EXPECT_LE(::recv(stalled, &byte, 1, 0), 0);  // closed by the listener, nothing sent
  EXPECT_GE(dropped, config.handshake_timeout);
  EXPECT_LT(dropped, config.handshake_timeout + std::chrono::seconds(1));
  ::close(stalled);
  listening.thread.request_stop();
}

TEST(HttpsClientOnly, ListenParksUntilStoppedAndBindsNothing) {
  HttpsTransport transport(std::nullopt, {}, {});
  InboundChannel channel;
  std::atomic<bool> returned{false};
  std::jthread t([&](std::stop_token stop) {
    transport.listen(channel.sender(), stop);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned);
  t.request_stop();
  t.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace fenra::edge::http
