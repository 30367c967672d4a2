#include "bravindle/std/pipe.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>

#include "async_wait.hpp"
#include "bravindle/std/device_port.hpp"
#include "bravindle/std/framing.hpp"
#include "bravindle/std/process.hpp"
#include "device_port_io.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"

namespace bravindle::interfaces {

namespace {

namespace asio = boost::asio;
namespace flog = fenra::base::log;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "bravindle_std::interfaces::pipe";


asio::awaitable<boost::system::error_code> readable(DevicePort& port) {
  boost::system::error_code ec;
  co_await port.impl().stream.async_wait(asio::posix::stream_descriptor::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<void> outgoing_ready(OutgoingReceiver& rx) {
  co_await detail::wait_for_channel(rx,
                                    [](bool has_item, bool closed) { return has_item || closed; });
}

// One child: frames both ways until its output ends, a stream fails or a channel closes.
asio::awaitable<void> pipe_io_loop(DevicePort& in, DevicePort& out, PipeTaskParams& p) {
  HdlcDecoder decoder(600, kPipeHwMtu);
  std::array<std::uint8_t, 1024> buffer{};
  std::vector<std::uint8_t> encoded;
  encoded.reserve(1000);
  for (;;) {
    auto which = co_await (readable(out) || outgoing_ready(p.outgoing));
    // A detach stops the loop wherever it waits; the supervisor reports it.
    if (detail::was_cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    if (which.index() == 0) {
      boost::system::error_code ec = std::get<0>(which);
      std::size_t n = 0;
      if (!ec) n = out.impl().stream.read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec == asio::error::eof || (!ec && n == 0)) {
        flog::debug(kTarget, fmt::format("Pipe interface {}: stdout EOF", p.name));
        co_return;
      }
      if (ec) {
        flog::debug(kTarget,
                    fmt::format("Pipe interface {}: stdout read error: {}", p.name, ec.message()));
        co_return;
      }
      for (auto& item : decoder.feed(std::span(buffer).first(n))) {
        if (item.kind == HdlcItem::Kind::Oversize) {
          flog::trace(kTarget, fmt::format("Pipe {}: frame exceeds HW_MTU, discarded", p.name));
          continue;
        }
        p.status->rx_bytes.fetch_add(item.frame.size(), std::memory_order_relaxed);
        co_await detail::wait_for_channel(p.incoming,
                                          [](bool gone, bool room) { return gone || room; });
        if (p.incoming.try_send(item.frame) != SendStatus::Sent) co_return;
      }
      continue;
    }
    std::optional<OutgoingFrame> frame;
    if (p.outgoing.try_recv(frame) == OutgoingReceiver::Poll::Closed) {
      flog::debug(kTarget, fmt::format("Pipe interface {}: outgoing channel closed", p.name));
      co_return;
    }
    if (!frame) continue;
    hdlc_encode(frame->bytes, encoded);
    flog::debug(kTarget, fmt::format("Pipe interface {} TX {} bytes", p.name, frame->bytes.size()));
    p.status->tx_bytes.fetch_add(encoded.size(), std::memory_order_relaxed);
    try {
      co_await detail::write_all(in, encoded);
    } catch (const boost::system::system_error& err) {
      flog::debug(kTarget, fmt::format("Pipe interface {}: stdin write error: {}", p.name,
                                       err.code().message()));
      co_return;
    }
  }
}

// Kills the child unless it already exited, then reaps it without blocking the runtime.
asio::awaitable<void> kill_and_reap(int pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) co_return;
  (void)::kill(pid, SIGKILL);
  for (;;) {
    const int r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) co_return;
    co_await detail::sleep_for(5ms);
  }
}

asio::awaitable<void> run_pipe_supervisor(PipeTaskParams p) {
  bool online_before = false;
  auto& io = static_cast<asio::io_context&>((co_await asio::this_coro::executor).context());
  for (;;) {
    auto started = spawn_pipe_command(io, p.command);
    if (const auto* failure = std::get_if<IoFailure>(&started)) {
      flog::warn(kTarget, fmt::format("Pipe interface {}: failed to spawn '{}': {}", p.name,
                                      p.command, failure->text));
    } else {
      const PipeChild child = std::get<PipeChild>(started);
      flog::info(kTarget, fmt::format("Pipe interface {} online (command: {})", p.name, p.command));
      p.status->online.store(true, std::memory_order_release);
      p.connected->fire();
      if (online_before && p.reconnect) offer_id(&*p.reconnect, p.id);
      online_before = true;
      bool detached = false;
      {
        DevicePort in = DevicePort::adopt(io, child.stdin_fd);
        DevicePort out = DevicePort::adopt(io, child.stdout_fd);
        if (p.detach) {
          auto which = co_await (pipe_io_loop(in, out, p) || detail::wait_detach(*p.detach));
          detached = which.index() == 1;
        } else {
          co_await pipe_io_loop(in, out, p);
        }
      }  // both pipes close here
      co_await kill_and_reap(child.pid);
      p.status->online.store(false, std::memory_order_release);
      if (detached) {
        flog::debug(kTarget,
                    fmt::format("Pipe interface {}: detach requested, supervisor stopping", p.name));
        co_return;
      }
      flog::warn(kTarget,
                 fmt::format("Pipe interface {}: subprocess terminated, will respawn", p.name));
    }
    if (detail::node_side_gone(p.incoming, p.outgoing)) {
      flog::debug(kTarget, fmt::format("Pipe interface {}: event loop shut down", p.name));
      co_return;
    }
    if (p.detach) {
      auto which =
          co_await (detail::sleep_for(p.respawn_delay) || detail::wait_detach(*p.detach));
      if (which.index() == 1) {
        flog::debug(kTarget, fmt::format(
                                 "Pipe interface {}: detach requested during backoff, stopping",
                                 p.name));
        co_return;
      }
      if (!std::get<0>(which)) co_return;
    } else if (!co_await detail::sleep_for(p.respawn_delay)) {
      co_return;
    }
    flog::info(
        kTarget,
        fmt::format("Pipe interface {}: respawning after {}s", p.name,
                    std::chrono::duration_cast<std::chrono::seconds>(p.respawn_delay).count()));
  }
}

}  // namespace

std::vector<std::string> split_command(std::string_view text) {
  enum class State : std::uint8_t { Plain, Single, Double };
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  State state = State::Plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case State::Plain:
        if (const std::size_t white = fenra::base::leading_unicode_white(text.substr(i))) {
          if (in_word) words.push_back(std::exchange(word, {}));
          in_word = false;
          i += white - 1;
        } else if (c == '\'') {
          in_word = true;
          state = State::Single;
        } else if (c == '"') {
          in_word = true;
          state = State::Double;
        } else if (c == '\\') {
          in_word = true;
          if (i + 1 < text.size()) word.push_back(text[++i]);
        } else {
          in_word = true;
          word.push_back(c);
        }
        break;
      case State::Single:
        if (c == '\'') {
          state = State::Plain;
        } else {
          word.push_back(c);
        }
        break;
      case State::Double:
        if (c == '"') {
          state = State::Plain;
        } else if (c == '\\') {
          if (i + 1 >= text.size()) {
            word.push_back('\\');
          } else if (text[i + 1] == '"' || text[i + 1] == '\\') {
            word.push_back(text[++i]);
          } else {
            word.push_back('\\');  // the next character is read as usual
          }
        } else {
          word.push_back(c);
        }
        break;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::variant<PipeChild, IoFailure> spawn_pipe_command(asio::io_context& runtime,
                                                      std::string_view command) {
  auto words = split_command(command);
  if (words.empty()) {
    return IoFailure{std::make_error_code(std::errc::invalid_argument),
                     "empty command for PipeInterface"};
  }
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) {
    const std::error_code code(errno, std::system_category());
    return IoFailure{code, code.message()};
  }
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    const std::error_code code(errno, std::system_category());
    ::close(to_child[0]);
    ::close(to_child[1]);
    return IoFailure{code, code.message()};
  }
  auto started = spawn_supervised(runtime, ChildCommand{std::move(words), to_child[0], from_child[1]});
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (auto* failure = std::get_if<IoFailure>(&started)) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    return std::move(*failure);
  }
  return PipeChild{std::get<int>(started), to_child[1], from_child[0]};
}

void spawn_pipe_interface(asio::io_context& io, PipeTaskParams params) {
  // A write to the stdin of a child that has gone must fail as EPIPE rather than end the
  // process; a handler the host installed is left alone.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    (void)::signal(SIGPIPE, SIG_IGN);
  }
  std::string name = params.name;
  asio::co_spawn(asio::make_strand(io), run_pipe_supervisor(std::move(params)),
                 [name = std::move(name)](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& err) {
                     flog::error(kTarget, fmt::format("{}: task failed: {}", name, err.what()));
                   }
                 });
}

}  // namespace bravindle::interfaces
