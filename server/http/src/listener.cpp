#include "fenra/server/http/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <tuple>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/server/http/store_unavailable.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/lens_service_error.hpp"

namespace fenra::server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "fenra_server::compose";

class Connection;

}  // namespace

struct Listener::State : std::enable_shared_from_this<Listener::State> {
  engine::Runtime* runtime = nullptr;
  asio::io_context* io = nullptr;
  std::shared_ptr<const Router> router;
  std::optional<tcp::acceptor> acceptor;
  std::string listen_text;
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<bool> stopping{false};

  std::mutex mutex;  // guards connections, accept_running
  std::condition_variable changed;
  std::set<std::shared_ptr<Connection>> connections;
  bool accept_running = true;

  asio::awaitable<void> accept_loop();
};

namespace {

std::string decode_path(std::string_view target, std::string& query) {
  const auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() + 0 && hex(path[i + 1]) >= 0 &&
        hex(path[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2])));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

// One request handed to the blocking pool. `done` and the timer's cancel are touched only on
// the connection's strand, so the coroutine either sees `done` before it waits or is woken by
// the cancel.
struct BlockingJob {
  explicit BlockingJob(const asio::any_io_executor& executor)
      : wake(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  Request request;
  Response response;
  bool done = false;
};

// One pull of a produced body, handed to the blocking pool; same strand discipline as
// BlockingJob.
struct PieceJob {
  explicit PieceJob(const asio::any_io_executor& executor)
      : wake(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  std::optional<std::string> piece;
  bool failed = false;
  bool done = false;
};

// The body of a streamed request between the connection (which pushes frames as the socket
// yields them) and the handler on the blocking pool (which pulls). At most kFrames wait; a pull
// that makes room wakes the connection through `wake`, posted to the connection's strand, so
// the coroutine either sees the room before it waits or is woken by the cancel.
class StreamedBody final : public RequestBodyStream {
 public:
  static constexpr std::size_t kFrames = 4;

  explicit StreamedBody(std::function<void()> wake) : wake_(std::move(wake)) {}

  std::optional<std::string> next() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !frames_.empty() || ended_; });
    if (!frames_.empty()) {
      std::string frame = std::move(frames_.front());
      frames_.pop_front();
      lock.unlock();
      wake_();
      return frame;
    }
    if (!failure_.empty()) throw base::Error(failure_);
    return std::nullopt;
  }

  bool full() const {
    std::lock_guard lock(mutex_);
    return frames_.size() >= kFrames;
  }
  void push(std::string frame) {
    {
      std::lock_guard lock(mutex_);
      frames_.push_back(std::move(frame));
    }
    changed_.notify_all();
  }
  // The body is complete, or broke off with `failure`.
  void end(std::string failure = {}) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
      failure_ = std::move(failure);
    }
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> frames_;
  bool ended_ = false;
  std::string failure_;
  std::function<void()> wake_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Listener::State> state)
      : stream_(std::move(socket)), state_(std::move(state)) {}

  void close() {
    // A produced body may be waiting on its source (a key grant, say) rather than on the
    // socket: tell it to stop, or the connection would outlive the drain.
    {
      std::lock_guard lock(producer_mutex_);
      if (producer_) producer_->cancel();
    }
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.socket().close(ec);
    });
  }
  bool busy() const { return busy_.load(); }

  static constexpr std::uint64_t kBodyLimit = 2'097'152;
  auto executor() { return stream_.get_executor(); }

  // Reads a streamed body into `body` while the handler keeps up, until the body is complete,
  // it breaks off, or the handler has answered without it.
  asio::awaitable<void> stream_body(bhttp::request_parser<bhttp::buffer_body>& parser,
                                    beast::flat_buffer& buffer, StreamedBody& body,
                                    BlockingJob& job) {
    std::string frame(65'536, '\0');
    while (!parser.is_done() && !job.done) {
      if (body.full()) {
        co_await job.wake.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      parser.get().body().data = frame.data();
      parser.get().body().size = frame.size();
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec == bhttp::error::need_buffer) ec = {};
      const std::size_t got = frame.size() - parser.get().body().size;
      if (got > 0) body.push(frame.substr(0, got));
      if (ec) {
        body.end(ec == bhttp::error::body_limit
                     ? "the request body is longer than this route takes"
                     : "the request body broke off: " + ec.message());
        co_return;
      }
    }
    if (parser.is_done()) body.end();
    else body.end("the request body was left unread");
  }

  // Answers 413 and closes; what the client still sends is read and dropped (up to a bound)
  // so that the close does not reset the connection before the client has read the answer.
  asio::awaitable<void> refuse_too_large(beast::flat_buffer& buffer) {
    bhttp::response<bhttp::string_body> out{bhttp::status::payload_too_large, 11};
    out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    out.body() = "Failed to buffer the request body: length limit exceeded";
    out.prepare_payload();
    out.keep_alive(false);
    auto [wec, wn] =
        co_await bhttp::async_write(stream_, out, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::size_t drained = 0;
    buffer.consume(buffer.size());
    stream_.expires_after(std::chrono::seconds(5));
    while (drained < 4 * kBodyLimit) {
      auto [rec, rn] = co_await stream_.async_read_some(buffer.prepare(65536),
                                                        asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      buffer.commit(rn);
      buffer.consume(rn);
      drained += rn;
    }
    stream_.expires_never();
  }

  // Runs the router for `job` on the blocking pool; the answer is posted back to the strand.
  void dispatch_on_pool(const std::shared_ptr<BlockingJob>& job) {
    state_->runtime->spawn_blocking([job, router = state_->router] {
      Response answer = http::answer(*router, std::move(job->request));
      asio::post(job->wake.get_executor(), [job, answer = std::move(answer)]() mutable {
        job->response = std::move(answer);
        job->done = true;
        job->wake.cancel();
      });
    });
  }

  // Returns once the pool has posted the job's answer back.
  static asio::awaitable<void> until_done(BlockingJob& job) {
    while (!job.done) co_await job.wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> run() {
    std::string peer;
    {
      beast::error_code ec;
      const auto remote = stream_.socket().remote_endpoint(ec);
      if (!ec) peer = remote.address().to_string();
    }
    beast::flat_buffer buffer;
    for (;;) {
      // The head first: it names the route, and the route decides how its body is read.
      bhttp::request_parser<bhttp::empty_body> head_parser;
      head_parser.body_limit(boost::none);
      auto [hec, hn] = co_await bhttp::async_read_header(stream_, buffer, head_parser,
                                                         asio::as_tuple(asio::use_awaitable));
      if (hec) break;
      Request request;
      request.method = std::string(head_parser.get().method_string());
      request.target = std::string(head_parser.get().target());
      request.path = decode_path(request.target, request.query);
      const bool streamed =
          streams_request_body(request.method, request.path) &&
          state_->router->run_of(request.path, request.method) == Run::kBlocking;
      const boost::optional<std::uint64_t> declared = head_parser.content_length();
      const std::uint64_t limit = streamed ? kStreamedBodyLimit : kBodyLimit;
      // A body longer than the route takes is refused 413 from its header on, before any route
      // (or gate) sees the request.
      if (declared && *declared > limit) {
        co_await refuse_too_large(buffer);
        break;
      }
      std::optional<bhttp::request_parser<bhttp::string_body>> whole;
      std::optional<bhttp::request_parser<bhttp::buffer_body>> pieces;
      if (streamed) {
        pieces.emplace(std::move(head_parser));
        pieces->body_limit(limit);
      } else {
        // Bodies up to 2,097,152 bytes, read whole.
        whole.emplace(std::move(head_parser));
        whole->body_limit(limit);
        auto [ec, n] = co_await bhttp::async_read(stream_, buffer, *whole,
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec == bhttp::error::body_limit) {
          co_await refuse_too_large(buffer);
          break;
        }
        if (ec) break;
      }
      const auto& wire_head = streamed ? pieces->get().base() : whole->get().base();
      busy_ = true;
      for (const auto& field : wire_head) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        request.headers.emplace_back(std::move(name), std::string(field.value()));
      }
      if (whole) request.body = std::move(whole->get().body());
      request.peer_address = peer;
      const bool keep_alive = streamed ? pieces->get().keep_alive() : whole->get().keep_alive();
      const unsigned version = wire_head.version();
      const bool head = request.method == "HEAD";

      Response response;
      state_->in_flight.fetch_add(1);
      bool body_unread = false;
      if (streamed) {
        auto job = std::make_shared<BlockingJob>(stream_.get_executor());
        auto body = std::make_shared<StreamedBody>([job] {
          asio::post(job->wake.get_executor(), [job] { job->wake.cancel(); });
        });
        request.body_stream = body;
        job->request = std::move(request);
        dispatch_on_pool(job);
        co_await stream_body(*pieces, buffer, *body, *job);
        body_unread = !pieces->is_done();
        co_await until_done(*job);
        response = std::move(job->response);
      } else if (state_->router->run_of(request.path, request.method) == Run::kBlocking) {
        // The handler runs on the blocking pool; the strand is free for other work meanwhile
        // and resumes here once the pool has posted the answer back.
        auto job = std::make_shared<BlockingJob>(stream_.get_executor());
        job->request = std::move(request);
        dispatch_on_pool(job);
        co_await until_done(*job);
        response = std::move(job->response);
      } else {
        response = answer(*state_->router, std::move(request));
      }
      // A body the handler left unread cannot be skipped: the connection ends with the answer.
      bool close_after = !keep_alive || state_->stopping.load() || body_unread;
      beast::error_code wec;
      if (response.producer) {
        const bool whole = co_await write_produced(response, version, head, close_after, wec);
        if (!whole) close_after = true;
      } else if (head) {
        bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(response.status),
                                               version};
        for (const auto& [name, value] : response.headers) out.set(name, value);
        out.keep_alive(!close_after);
        std::tie(wec, std::ignore) =
            co_await bhttp::async_write(stream_, out, asio::as_tuple(asio::use_awaitable));
      } else {
        bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status),
                                                version};
        for (const auto& [name, value] : response.headers) out.set(name, value);
        out.body() = std::move(response.body);
        out.prepare_payload();
        out.keep_alive(!close_after);
        std::tie(wec, std::ignore) =
            co_await bhttp::async_write(stream_, out, asio::as_tuple(asio::use_awaitable));
      }
      state_->in_flight.fetch_sub(1);
      busy_ = false;
      if (wec || close_after) break;
    }
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

 private:
  // Sends a produced answer: the head, then each piece as the producer gives it, pulled from the
  // blocking pool one at a time, at most one piece ahead of the socket. Answers false
  // when the body was not sent whole (the producer failed, came up short of its declared
  // length, or the client went away); the connection must then close.
  asio::awaitable<bool> write_produced(Response& response, unsigned version, bool head,
                                       bool close_after, beast::error_code& wec) {
    auto producer = response.producer;
    {
      std::lock_guard lock(producer_mutex_);
      producer_ = producer;
    }
    struct Release {
      Connection* self;
      ~Release() {
        std::lock_guard lock(self->producer_mutex_);
        self->producer_.reset();
      }
    } release{this};
    bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(response.status), version};
    std::optional<std::uint64_t> declared;
    for (const auto& [name, value] : response.headers) {
      out.set(name, value);
      if (beast::iequals(name, "content-length")) {
        std::uint64_t n = 0;
        const auto* end = value.data() + value.size();
        if (std::from_chars(value.data(), end, n).ptr == end && !value.empty()) declared = n;
      }
    }
    if (!declared && !head) out.chunked(true);
    out.keep_alive(!close_after);
    // A HEAD answer never pulls: the producer is released before the head goes out.
    if (head) producer->cancel();
    bhttp::response_serializer<bhttp::empty_body> serializer{out};
    std::tie(wec, std::ignore) = co_await bhttp::async_write_header(
        stream_, serializer, asio::as_tuple(asio::use_awaitable));
    if (head) co_return !wec;
    if (wec) {
      producer->cancel();
      co_return false;
    }
    // The next piece is asked for as soon as the current one is taken, so the producer's work
    // overlaps the socket write; with the one being written, at most two pieces are held here.
    auto pull = [this, &producer] {
      auto job = std::make_shared<PieceJob>(stream_.get_executor());
      state_->runtime->spawn_blocking([job, producer] {
        std::optional<std::string> piece;
        bool failed = false;
        try {
          piece = producer->next();
        } catch (const std::exception& e) {
          failed = true;
          base::log::warn(kTarget, "streamed body failed", {{"error", e.what()}});
        } catch (...) {
          failed = true;
          base::log::warn(kTarget, "streamed body failed", {{"error", "unknown exception"}});
        }
        asio::post(job->wake.get_executor(), [job, piece = std::move(piece), failed]() mutable {
          job->piece = std::move(piece);
          job->failed = failed;
          job->done = true;
          job->wake.cancel();
        });
      });
      return job;
    };
    std::uint64_t sent = 0;
    std::shared_ptr<PieceJob> job = pull();
    for (;;) {
      while (!job->done) {
        co_await job->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (job->failed) co_return false;  // nothing left to cancel: the producer gave up itself
      if (!job->piece) break;
      std::string piece = std::move(*job->piece);
      if (declared && sent + piece.size() > *declared) {
        producer->cancel();
        co_return false;
      }
      job = pull();
      if (piece.empty()) continue;
      sent += piece.size();
      if (declared) {
        std::tie(wec, std::ignore) = co_await asio::async_write(
            stream_, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      } else {
        std::tie(wec, std::ignore) =
            co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(piece)),
                                       asio::as_tuple(asio::use_awaitable));
      }
      if (wec) {
        // The cancel wakes the pull under way; it is waited for, so no piece job outlives
        // the connection.
        producer->cancel();
        while (!job->done) {
          co_await job->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return false;
      }
    }
    if (declared) co_return sent == *declared;
    std::tie(wec, std::ignore) = co_await asio::async_write(
        stream_, bhttp::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
    co_return !wec;
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Listener::State> state_;
  std::mutex producer_mutex_;  // guards producer_: close() runs on the draining thread
  std::shared_ptr<BodyProducer> producer_;  // the body being produced, if any
  std::atomic<bool> busy_{false};
};

}  // namespace

asio::awaitable<void> Listener::State::accept_loop() {
  auto self = shared_from_this();
  base::log::info(kTarget, "lens read API listening", {{"listen_addr", listen_text}});
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(*io),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec || stopping.load()) break;
    auto connection = std::make_shared<Connection>(std::move(socket), self);
    {
      std::lock_guard lock(mutex);
      connections.insert(connection);
    }
    asio::co_spawn(
        connection->executor(),
        [self, connection]() -> asio::awaitable<void> {
          co_await connection->run();
          {
            std::lock_guard lock(self->mutex);
            self->connections.erase(connection);
          }
          self->changed.notify_all();
        },
        asio::detached);
  }
  base::log::debug(kTarget, "lens read API accept loop returned");
  {
    std::lock_guard lock(mutex);
    accept_running = false;
  }
  changed.notify_all();
}

std::unique_ptr<Listener> Listener::start(engine::Runtime& runtime,
                                          std::shared_ptr<const Router> router,
                                          const SocketAddress& addr,
                                          const std::function<void()>& on_bound) {
  auto state = std::make_shared<State>();
  state->runtime = &runtime;
  state->io = &io_context(runtime);
  state->router = std::move(router);
  state->listen_text = addr.to_string();
  const tcp::endpoint endpoint(asio::ip::make_address(addr.ip), addr.port);
  tcp::acceptor acceptor(*state->io);
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::system_error(std::error_code(ec.value(), std::system_category()), "bind");
  state->acceptor.emplace(std::move(acceptor));
  if (on_bound) on_bound();
  asio::co_spawn(state->acceptor->get_executor(), state->accept_loop(), asio::detached);
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

Listener::~Listener() {
  if (!state_->stopping.load()) drain(std::chrono::milliseconds(0));
}

std::uint64_t Listener::in_flight() const { return state_->in_flight.load(); }

void Listener::drain(std::chrono::milliseconds bound) {
  State& s = *state_;
  s.stopping.store(true);
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(s.acceptor->get_executor(), [&s, &closed] {
    beast::error_code ec;
    s.acceptor->close(ec);
    closed.set_value();
  });
  done.wait();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock lock(s.mutex);
  for (;;) {
    // Idle keep-alive connections would wait for a next request forever: close them; busy ones
    // close themselves once their response is written.
    for (const auto& c : s.connections) {
      if (!c->busy()) c->close();
    }
    if (!s.accept_running && s.connections.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      for (const auto& c : s.connections) c->close();
      s.changed.wait_for(lock, std::chrono::milliseconds(200));
      return;
    }
    s.changed.wait_for(lock, std::chrono::milliseconds(20));
  }
}

std::optional<std::string> fetch_health_body(std::uint16_t port) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  std::optional<std::string> body;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        stream.expires_after(std::chrono::seconds(2));
        const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
        auto [cec] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (cec) co_return;
        bhttp::request<bhttp::empty_body> request{bhttp::verb::get, "/health", 11};
        request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
        auto [wec, wn] =
            co_await bhttp::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
        beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> response;
        auto [rec, rn] = co_await bhttp::async_read(stream, buffer, response,
                                                    asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
        body = std::move(response.body());
      },
      asio::detached);
  io.run();
  return body;
}

Response answer(const Router& router, Request request) {
  const auto unavailable = [](const std::exception& e) {
    base::log::error(kTarget, "read API handler could not reach its store", {{"error", e.what()}});
    return Response::json(503, base::json::write_compact(base::json::Value(base::json::Object{
                                   {"error", "store: " + std::string(e.what())}})));
  };
  try {
    return router.handle(std::move(request));
  } catch (const StoreUnavailable& e) {
    return unavailable(e);
  } catch (const store::StoreError& e) {
    if (e.kind() == store::StoreError::Kind::kBackend) return unavailable(e);
    base::log::error(kTarget, "read API handler failed", {{"error", e.what()}});
  } catch (const records::FederationError& e) {
    if (e.kind() == records::FederationError::Kind::Backend) return unavailable(e);
    base::log::error(kTarget, "read API handler failed", {{"error", e.what()}});
  } catch (const store::lens::LensServiceError& e) {
    if (e.kind() == store::lens::LensServiceError::Kind::Backend) return unavailable(e);
    base::log::error(kTarget, "read API handler failed", {{"error", e.what()}});
  } catch (const std::exception& e) {
    base::log::error(kTarget, "read API handler failed", {{"error", e.what()}});
  } catch (...) {
    // Caught here too: on the blocking pool an escaping exception would leave the connection
    // waiting for an answer that never comes.
    base::log::error(kTarget, "read API handler failed", {{"error", "unknown exception"}});
  }
  return Response::json(500, R"({"error":"internal error"})");
}

}  // namespace fenra::server::http
