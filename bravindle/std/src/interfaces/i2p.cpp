/*
 * Carries interface traffic over I2P by speaking the SAM bridge's line protocol on plain TCP
 * sockets. Startup spawns one coroutine per outgoing peer, whose handles are returned at once, and
 * for a connectable interface a server coroutine, whose accepted peers reach the node later
 * through the registrations channel. Both sides open a session on one socket and each stream on
 * another, and the session socket has to stay open as long as its streams are in use. Protocol
 * failures travel as SamError values up to the two run loops, which log them, wait and start over.
 */
#include "bravindle/std/i2p.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "ascii_text.hpp"
#include "async_wait.hpp"
#include "bravindle/std/duration_text.hpp"
#include "bravindle/std/tcp.hpp"
#include "fenra/base/json/utf8.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "i2p_sam.hpp"
#include "socket_hook.hpp"
#include "stream_loop.hpp"

namespace bravindle::interfaces {

namespace {

namespace asio = boost::asio;
namespace flog = fenra::base::log;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

constexpr std::string_view kTarget = "bravindle_std::interfaces::i2p";
constexpr std::string_view kDefaultSamAddress = "127.0.0.1:7656";

using detail::trim_ascii_white;

// The line as a quoted, escaped literal, as the protocol errors show it.
std::string quoted(std::string_view line) {
  return fenra::base::quoted_debug(line, fenra::base::DebugEscapes::kAsciiControls);
}

SamError sam_io(const boost::system::error_code& ec) {
  return SamError{SamError::Kind::Io, ec.message(), {}};
}
SamError sam_protocol(std::string text) {
  return SamError{SamError::Kind::Protocol, std::move(text), {}};
}

}  // namespace

std::string SamError::text() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("SAM I/O error: {}", detail);
    case Kind::Timeout:
      return fmt::format("SAM bridge did not reply within {}", debug_duration_exact(timeout));
    case Kind::Result:
      return fmt::format("SAM returned RESULT={}", detail);
    case Kind::Protocol:
      return fmt::format("SAM protocol error: {}", detail);
    case Kind::Encoding:
      return fmt::format("SAM encoding error: {}", detail);
  }
  // Reached only if kind holds a value outside the enumerators above; it gives the function a
  // result on that path too.
  return detail;
}

// The first two words become topic and action, the others options. Each option is cut at its first
// '=' only, so "VALUE=abc==" gives the key VALUE with the value "abc==", and base64 padding
// survives. A word without '=' is stored with an empty value. A line with fewer than two words is
// a protocol error.
std::variant<SamLine, SamError> parse_sam_reply(std::string_view line) {
  // Words part at runs of Unicode white space.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (const std::size_t n = fenra::base::leading_unicode_white(line.substr(i))) i += n;
    const std::size_t start = i;
    while (i < line.size() && fenra::base::leading_unicode_white(line.substr(i)) == 0) ++i;
    // White space at the end of the line leaves i equal to start, and without this check an empty
    // word would be added.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.empty()) return sam_protocol(fmt::format("empty SAM reply: {}", quoted(line)));
  if (words.size() == 1) {
    return sam_protocol(fmt::format("SAM reply missing action: {}", quoted(line)));
  }
  SamLine out;
  out.topic = std::string(words[0]);
  out.action = std::string(words[1]);
  for (std::size_t w = 2; w < words.size(); ++w) {
    const auto eq = words[w].find('=');
    if (eq == std::string_view::npos) {
      out.options[std::string(words[w])] = "";
    } else {
      out.options[std::string(words[w].substr(0, eq))] = std::string(words[w].substr(eq + 1));
    }
  }
  return out;
}

std::string reply_result(const SamReply& reply) {
  return sam_reply_value(reply, "RESULT").value_or("UNKNOWN");
}

// A missing or unreadable file, invalid UTF-8 and a blank file all give nullopt. server_session
// takes that as "no key yet": it asks the bridge for a new destination, which changes the address
// peers must use, and writes the new key to this path.
std::optional<std::string> load_i2p_key(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = buffer.str();
  if (!fenra::base::json::is_valid_utf8(text)) return std::nullopt;
  std::string key(fenra::base::trim_unicode_white(text));
  if (key.empty()) return std::nullopt;
  return key;
}

// Failures are logged and not returned: the running session goes on with the key it holds in
// memory, but a later start may not find it on disk.
void persist_i2p_key(const std::filesystem::path& path, std::string_view key) {
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      flog::warn(kTarget, fmt::format("could not create I2P key directory {}: {}", dir.string(),
                                      ec.message()));
      return;
    }
  }
  // Created owner-only; an existing file is narrowed to owner-only before it is rewritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto fail = [&](int err) {
    flog::warn(kTarget, fmt::format("could not persist I2P key {}: {}", path.string(),
                                    std::generic_category().message(err)));
  };
  if (fd < 0) {
    fail(errno);
    return;
  }
  (void)::fchmod(fd, 0600);
  std::size_t done = 0;
  // write() may take fewer bytes than offered, so the loop continues from what was taken. An
  // interrupted call is repeated; a result of zero sets no errno and is reported as EIO, which
  // also keeps the loop from spinning.
  while (done < key.size()) {
    const ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(n < 0 ? errno : EIO);
      ::close(fd);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  // close() can report a write error that was delayed until now, so its result counts as part of
  // the save.
  if (::close(fd) != 0) fail(errno);
}

// Appends six lower-case letters to a fixed prefix, one per random byte: 27 % 26 is 1, which gives
// 'b'. A failed or short getrandom call makes all six bytes come from std::rand instead.
std::string make_sam_session_id() {
  std::array<std::uint8_t, 6> bytes{};
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    for (auto& b : bytes) b = static_cast<std::uint8_t>(std::rand());
  }
  std::string id = "reticulum-";
  for (const auto b : bytes) id += static_cast<char>('a' + b % 26);
  return id;
}

namespace detail {

// Reads one byte per call on purpose. After STREAM CONNECT or STREAM ACCEPT the same socket
// carries the peer's data, and a larger read could swallow bytes that follow the newline and
// belong to the next reader. The newline is dropped, as are carriage returns before it, and a
// connection closed in mid-line discards the partial text.
asio::awaitable<std::variant<std::string, SamError>> read_sam_line(tcp::socket& socket) {
  std::string line;
  for (;;) {
    char byte = 0;
    boost::system::error_code ec;
    const std::size_t n = co_await socket.async_read_some(
        asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return sam_protocol("SAM bridge closed the connection");
    }
    if (ec) co_return sam_io(ec);
    if (byte == '\n') break;
    // The check comes after the newline test, so a line of exactly kSamMaxLine bytes still passes
    // and only one more byte makes it an error.
    if (line.size() >= kSamMaxLine) co_return sam_protocol("SAM reply line too long");
    line += byte;
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  co_return fenra::base::utf8_lossy(line);
}

// Sends one command and waits for one reply line, with a single time limit over both steps. After
// an error the socket may be in the middle of an exchange, with a late reply still to come, so
// callers give it up instead of sending another command on it.
asio::awaitable<std::variant<SamLine, SamError>> sam_command(tcp::socket& socket, std::string line,
                                                             std::chrono::nanoseconds timeout) {
  // Boxed: the race operator would flatten a variant result into its own alternatives.
  struct Boxed {
    std::variant<SamLine, SamError> value;
  };
  auto exchange = [&]() -> asio::awaitable<Boxed> {
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(line),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Boxed{sam_io(ec)};
    auto reply = co_await read_sam_line(socket);
    if (auto* err = std::get_if<SamError>(&reply)) co_return Boxed{*err};
    co_return Boxed{parse_sam_reply(std::get<std::string>(reply))};
  };
  // The side that finishes first cancels the other, and the operator resumes only when both have
  // ended, so the references held by the exchange stay valid. I/O errors are returned as values,
  // not thrown, and so they count as a finished exchange and win the race as a reply would.
  auto outcome = co_await (exchange() || sleep_for(timeout));
  if (outcome.index() == 1) co_return SamError{SamError::Kind::Timeout, {}, timeout};
  co_return std::move(std::get<0>(outcome).value);
}

asio::awaitable<std::optional<SamError>> sam_hello(tcp::socket& socket,
                                                   std::chrono::nanoseconds timeout) {
  // MIN and MAX are equal, so the bridge either agrees to exactly this protocol version or answers
  // with a RESULT other than OK. This has to be the first command on every socket; open_sam sees
  // to that.
  auto reply = co_await sam_command(
      socket, fmt::format("HELLO VERSION MIN={} MAX={}\n", "3.1", "3.1"), timeout);
  if (auto* err = std::get_if<SamError>(&reply)) co_return *err;
  const auto& options = std::get<SamLine>(reply).options;
  if (sam_reply_ok(options)) co_return std::nullopt;
  co_return SamError{SamError::Kind::Result, reply_result(options), {}};
}

}  // namespace detail

namespace {

using detail::sam_command;
using detail::sam_hello;

// Settings common to the client and server loops, copied into each. The delay is the pause before
// a new attempt, after a failed setup as well as after a lost stream or session.
struct I2pShared {
  std::string sam_address;
  std::chrono::nanoseconds reply_timeout = kSamReplyTimeout;
  std::chrono::nanoseconds idle_timeout = kI2pIdleTimeout;
  std::chrono::nanoseconds delay = std::chrono::seconds(15);
  SocketHook socket_hook;
};

// Owned by the client coroutine for its whole life. status and connected are shared with the
// InterfaceHandle given to the node, which is how the loop's changes become visible there;
// incoming and outgoing are the opposite ends of that handle's channels.
struct I2pClientParams {
  I2pShared shared;
  std::string name;
  std::string peer;
  IncomingSender incoming;
  OutgoingReceiver outgoing;
  std::shared_ptr<InterfaceStatus> status;
  std::shared_ptr<ConnectedSignal> connected;
  InterfaceId id = 0;
  std::optional<NotifySender> reconnect;
};

// Owned by the server coroutine. server_id becomes the parent of each accepted peer's record,
// while the peers take their own ids from the shared counter.
struct I2pServerParams {
  I2pShared shared;
  std::filesystem::path key_file;
  std::string name;
  std::shared_ptr<InterfaceIdCounter> ids;
  std::size_t capacity = 256;
  std::optional<std::string> mode;
  InterfaceId server_id = 0;
  std::shared_ptr<NodeCore> core;
  Sender<InterfaceHandle> registrations;
};

template <class T>
using Result = std::variant<T, SamError>;

// Resolves "host:port" and connects a socket through the hook; then the HELLO.
asio::awaitable<Result<tcp::socket>> open_sam(const I2pShared& s) {
  // Any failure here drops the socket with the coroutine frame, so a caller that receives a socket
  // can rely on the greeting having succeeded.
  auto connected = co_await detail::connect_host_with_socket_hook(s.sam_address, s.socket_hook);
  if (auto* failed = std::get_if<IoFailure>(&connected)) {
    co_return SamError{SamError::Kind::Io, std::move(failed->text), {}};
  }
  tcp::socket socket = std::move(std::get<tcp::socket>(connected));
  if (auto err = co_await sam_hello(socket, s.reply_timeout)) co_return *err;
  co_return std::move(socket);
}

// One command whose reply must carry RESULT=OK.
asio::awaitable<Result<SamLine>> sam_ok(tcp::socket& socket, std::string line,
                                        std::chrono::nanoseconds timeout) {
  auto reply = co_await sam_command(socket, std::move(line), timeout);
  if (auto* err = std::get_if<SamError>(&reply)) co_return *err;
  auto& parsed = std::get<SamLine>(reply);
  if (!sam_reply_ok(parsed.options)) {
    co_return SamError{SamError::Kind::Result, reply_result(parsed.options), {}};
  }
  co_return std::move(parsed);
}

// The destination is either the word TRANSIENT, which asks the bridge to generate one, or the
// private key from the key file; in the second case the finished line holds secret material.
std::string session_line(std::string_view id, std::string_view destination) {
  return fmt::format("SESSION CREATE STYLE={} ID={} DESTINATION={} {}\n", "STREAM", id, destination,
                     "");
}

// SAM ties a session to the socket that created it, so the session socket is kept beside the
// stream even though nothing more is sent on it. Closing it early would take the stream down with
// it.
struct Tunnel {
  tcp::socket session;
  tcp::socket stream;
};

// Works in a fixed order: session, optional name lookup, stream. The stream command names the
// session by id, so the session must exist first and its socket must stay open through the later
// steps. On an early return the sockets opened so far are closed by their destructors.
asio::awaitable<Result<Tunnel>> build_tunnel(const I2pClientParams& p, const std::string& id) {
  auto session = co_await open_sam(p.shared);
  if (auto* err = std::get_if<SamError>(&session)) co_return *err;
  auto& session_socket = std::get<tcp::socket>(session);
  auto created =
      co_await sam_ok(session_socket, session_line(id, "TRANSIENT"), p.shared.reply_timeout);
  if (auto* err = std::get_if<SamError>(&created)) co_return *err;

  std::string destination = p.peer;
  // Only names ending in ".i2p" are looked up, on a socket of their own that closes at the end of
  // this block. Any other peer text is passed on unchanged as the destination.
  if (p.peer.size() > 3 && p.peer.ends_with(".i2p")) {
    auto naming = co_await open_sam(p.shared);
    if (auto* err = std::get_if<SamError>(&naming)) co_return *err;
    auto looked =
        co_await sam_ok(std::get<tcp::socket>(naming),
                        fmt::format("NAMING LOOKUP NAME={}\n", p.peer), p.shared.reply_timeout);
    if (auto* err = std::get_if<SamError>(&looked)) co_return *err;
    auto value = sam_reply_value(std::get<SamLine>(looked).options, "VALUE");
    if (!value) co_return sam_protocol("NAMING REPLY missing VALUE");
    destination = *value;
  }

  auto stream = co_await open_sam(p.shared);
  if (auto* err = std::get_if<SamError>(&stream)) co_return *err;
  // SILENT=false makes the bridge answer with a status line. sam_ok depends on it: without that
  // line it would wait for its timeout or take the peer's first data for a reply.
  auto connected = co_await sam_ok(
      std::get<tcp::socket>(stream),
      fmt::format("STREAM CONNECT ID={} DESTINATION={} SILENT={}\n", id, destination, "false"),
      p.shared.reply_timeout);
  if (auto* err = std::get_if<SamError>(&connected)) co_return *err;
  co_return Tunnel{std::move(session_socket), std::move(std::get<tcp::socket>(stream))};
}

// Builds the tunnel, runs the stream until it ends, then pauses and builds again, with no limit on
// attempts. The loop ends only when the node's side of the channels is gone, and this is looked at
// after each attempt, whether it succeeded or not.
asio::awaitable<void> run_i2p_client(I2pClientParams p) {
  const std::string id = make_sam_session_id();  // kept for every rebuild
  bool established_before = false;
  for (;;) {
    auto built = co_await build_tunnel(p, id);
    if (auto* err = std::get_if<SamError>(&built)) {
      flog::warn(kTarget,
                 fmt::format("{}: I2P tunnel setup to {} failed: {}", p.name, p.peer, err->text()));
    } else {
      auto& tunnel = std::get<Tunnel>(built);
      flog::info(kTarget, fmt::format("{}: I2P stream established to {}", p.name, p.peer));
      p.connected->fire();
      p.status->online.store(true, std::memory_order_release);
      // The first success is announced by the connected signal alone; a reconnect notice goes out
      // from the second one on. A failed attempt leaves established_before as it was, so failures
      // before the first stream do not turn it into a reconnect.
      if (established_before && p.reconnect) offer_id(&*p.reconnect, p.id);
      established_before = true;
      // The receiver is moved into the stream loop and handed back when the stream ends. Storing
      // it again is what lets the next tunnel serve the same handle; without this the following
      // round would use a moved-from receiver.
      p.outgoing =
          co_await detail::run_i2p_stream(std::move(tunnel.stream), p.name, p.incoming,
                                          std::move(p.outgoing), p.status, p.shared.idle_timeout);
      boost::system::error_code ignored;
      // The stream is over, so the session can go. The error_code overload keeps a failing close
      // from throwing out of the loop and ending the rebuilds.
      tunnel.session.close(ignored);
      p.status->online.store(false, std::memory_order_release);
      flog::warn(kTarget, fmt::format("{}: I2P stream lost, rebuilding tunnel", p.name));
    }
    if (detail::node_side_gone(p.incoming, p.outgoing)) {
      flog::debug(kTarget, fmt::format("{}: event loop shut down, stopping I2P client", p.name));
      co_return;
    }
    co_await detail::sleep_for(p.shared.delay);
  }
}

// Registers one accepted stream as an interface of its own and starts its loop.
asio::awaitable<bool> register_accepted_i2p(I2pServerParams& p, tcp::socket socket,
                                            std::string peer_b32) {
  // The record is registered with the core before the stream loop starts and before the handle is
  // sent, so the id is already known there when the node receives the interface.
  const InterfaceId id = p.ids->take();
  const std::string name = fmt::format("{}/{}.b32.i2p", p.name, peer_b32);
  flog::info(kTarget, fmt::format("{}: accepted I2P connection ({})", p.name, id));

  InterfaceRecord entry;
  entry.parent = p.server_id;
  entry.name = name;
  entry.display_name = fmt::format("I2PInterface[{}]", name);
  entry.kind = "I2PInterfacePeer";
  entry.hw_mtu = kI2pHwMtu;
  entry.mode = p.mode;
  p.core->register_interface(id, std::move(entry));

  auto channels = make_channel_pair(p.capacity);
  auto status = std::make_shared<InterfaceStatus>(true);
  // The connection's interface ends with its stream; it is never rebuilt.
  asio::co_spawn(
      asio::make_strand(co_await asio::this_coro::executor),
      [](tcp::socket s, std::string n, IncomingSender in, OutgoingReceiver out,
         std::shared_ptr<InterfaceStatus> st,
         std::chrono::nanoseconds idle) -> asio::awaitable<void> {
        (void)co_await detail::run_i2p_stream(std::move(s), n, std::move(in), std::move(out), st,
                                              idle);
        // The stream loop has returned and nothing will restart it, so the status the handle
        // shares is set offline for good. The coroutine outlives the temporary lambda it was made
        // from, which is why its data comes in as parameters, kept in the coroutine frame, and not
        // as captures.
        st->online.store(false, std::memory_order_release);
      }(std::move(socket), name, std::move(channels.incoming_tx), std::move(channels.outgoing_rx),
                                        status, p.shared.idle_timeout),
      [](std::exception_ptr) {});

  InterfaceHandle handle;
  handle.id = id;
  handle.name = name;
  handle.kind = kKindTcpClient;
  handle.hw_mtu = kI2pHwMtu;
  handle.mode = p.mode;
  handle.outgoing = std::move(channels.outgoing_tx);
  handle.incoming = std::move(channels.incoming_rx);
  handle.status = std::move(status);
  // The stream is already up, so the signal starts out fired, just as the status above starts
  // online; a client built from the peers list starts with both false.
  handle.connected = std::make_shared<ConnectedSignal>(true);
  // Waits until the channel has room or its receiver is gone, so a busy node delays the next
  // accept instead of losing this peer. Any send result other than Sent gives false, which ends
  // the session.
  co_await detail::wait_for_channel(p.registrations,
                                    [](bool gone, bool room) { return gone || room; });
  co_return p.registrations.try_send(handle) == SendStatus::Sent;
}

// One session: the destination published, then accepts one at a time until a step fails (an
// error) or the node goes (none).
asio::awaitable<std::optional<SamError>> server_session(I2pServerParams& p) {
  // Unlike the client, the server takes a new id for every session; the address peers use comes
  // from the key, not from this id.
  const std::string id = make_sam_session_id();
  auto session = co_await open_sam(p.shared);
  if (auto* err = std::get_if<SamError>(&session)) co_return *err;
  auto& session_socket = std::get<tcp::socket>(session);
  const auto stored = load_i2p_key(p.key_file);
  auto created = co_await sam_ok(session_socket, session_line(id, stored.value_or("TRANSIENT")),
                                 p.shared.reply_timeout);
  if (auto* err = std::get_if<SamError>(&created)) co_return *err;
  std::string key;
  // Only a generated key is taken from the reply and saved. With a stored key the file is left
  // untouched, so the address stays the same across restarts.
  if (stored) {
    key = *stored;
  } else {
    auto generated = sam_reply_value(std::get<SamLine>(created).options, "DESTINATION");
    if (!generated) co_return sam_protocol("SESSION STATUS missing generated DESTINATION");
    key = *generated;
    persist_i2p_key(p.key_file, key);
  }
  // The result holds either the public destination's bytes or, as a string, the reason why the key
  // was refused. The bytes are what the logged .b32.i2p name is made from.
  auto destination = check_i2p_private_key(key);
  if (auto* text = std::get_if<std::string>(&destination)) {
    co_return SamError{SamError::Kind::Encoding, *text, {}};
  }
  flog::info(kTarget, fmt::format("{}: I2P endpoint reachable at {}.b32.i2p", p.name,
                                  i2p_b32_name(std::get<std::vector<std::uint8_t>>(destination))));

  // Every round opens a new socket, because an accepted socket turns into that peer's data stream
  // and is moved away. The session socket above stays in scope, and so open, for the whole loop.
  for (;;) {
    auto opened = co_await open_sam(p.shared);
    if (auto* err = std::get_if<SamError>(&opened)) co_return *err;
    auto& socket = std::get<tcp::socket>(opened);
    auto accepted =
        co_await sam_ok(socket, fmt::format("STREAM ACCEPT ID={} SILENT={}\n", id, "false"),
                        p.shared.reply_timeout);
    if (auto* err = std::get_if<SamError>(&accepted)) co_return *err;
    // The peer's line arrives when a peer connects: no time limit, but the node's end is watched.
    struct Boxed {
      std::variant<std::string, SamError> value;
    };
    auto read_peer = [&]() -> asio::awaitable<Boxed> {
      // Awaited into a local first: a co_await inside a braced initialiser is miscompiled.
      auto read = co_await detail::read_sam_line(socket);
      co_return Boxed{std::move(read)};
    };
    auto which = co_await (read_peer() || detail::node_gone(p.registrations));
    if (which.index() == 1) co_return std::nullopt;
    auto& line = std::get<0>(which).value;
    if (auto* err = std::get_if<SamError>(&line)) co_return *err;
    std::string peer = "unknown";
    // With SILENT=false the bridge first sends a line with the peer's destination. It only serves
    // to name the interface, so text that does not decode is no error: the peer is accepted as
    // "unknown", and its id still tells it apart.
    auto decoded = decode_i2p_base64(fenra::base::trim_unicode_white(std::get<std::string>(line)));
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&decoded)) {
      if (!bytes->empty()) peer = i2p_b32_name(*bytes);
    }
    if (!co_await register_accepted_i2p(p, std::move(socket), peer)) co_return std::nullopt;
  }
}

asio::awaitable<void> run_i2p_server(I2pServerParams p) {
  for (;;) {
    struct Boxed {
      std::optional<SamError> error;
    };
    auto session = [&]() -> asio::awaitable<Boxed> {
      auto error = co_await server_session(p);
      co_return Boxed{std::move(error)};
    };
    // Racing the session against the node's end lets a shutdown cancel it at whatever step it is
    // waiting on, the open-ended wait for a peer included.
    auto outcome = co_await (session() || detail::node_gone(p.registrations));
    if (outcome.index() == 0) {
      if (const auto& err = std::get<0>(outcome).error) {
        flog::warn(kTarget, fmt::format("{}: I2P server session error: {} (check that i2pd is "
                                        "running with SAM enabled)",
                                        p.name, err->text()));
      } else {
        flog::debug(kTarget, fmt::format("{}: I2P server session ended, restarting", p.name));
      }
    }
    if (p.registrations.receiver_gone()) co_return;
    // The pause races against the node's end too, so a long reconnect interval does not hold up
    // shutdown. The check that follows tells which of the two ended it.
    co_await (detail::sleep_for(p.shared.delay) || detail::node_gone(p.registrations));
    if (p.registrations.receiver_gone()) co_return;
  }
}

// Completion handler of the spawned loops. A normal end passes a null pointer and a cancelled
// operation is part of shutdown, so neither is logged as a failure.
void report_task_end(std::string name, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return;
    flog::error(kTarget, fmt::format("{}: task failed: {}", name, err.what()));
  } catch (const std::exception& err) {
    flog::error(kTarget, fmt::format("{}: task failed: {}", name, err.what()));
  }
}

}  // namespace

std::vector<InterfaceHandle> build_i2p_interface(std::size_t index, const InterfaceConfig& s,
                                                 InterfaceBuildContext& ctx) {
  I2pShared shared;
  const char* env = std::getenv("I2P_SAM_ADDRESS");
  shared.sam_address = env != nullptr ? std::string(env) : std::string(kDefaultSamAddress);
  shared.delay = std::chrono::seconds(s.reconnect_interval_secs.value_or(15));
  // A configured size of 0 is raised to 1, so that the channels can hold at least one item.
  const std::size_t capacity = std::max<std::size_t>(s.buffer_size.value_or(256), 1);

  std::vector<InterfaceHandle> out;
  if (s.connectable.value_or(false)) {
    if (!ctx.storage_dir) {
      throw NodeStartError::config(fmt::format(
          "interface '{}': a connectable I2PInterface needs the node's storage directory for "
          "its key file",
          s.name));
    }
    InterfaceRecord record;
    record.name = fmt::format("I2PInterface[{}]", s.name);
    record.display_name = record.name;
    record.kind = "I2PInterface";
    record.hw_mtu = kI2pHwMtu;
    record.mode = s.mode;
    // The listening side gets a record under the configured index but no handle in the returned
    // vector; only its accepted peers carry traffic.
    ctx.core->register_interface(index, std::move(record));

    I2pServerParams p;
    p.shared = shared;
    p.key_file = *ctx.storage_dir / "i2p" / fmt::format("i2p_iface_{}.i2p", index);
    p.name = fmt::format("i2p_{}", index);
    p.ids = ctx.ids;
    p.capacity = capacity;
    p.mode = s.mode;
    p.server_id = index;
    p.core = ctx.core;
    p.registrations = ctx.registrations;
    // Copied out first because p is moved into the coroutine in the next statement, while the
    // completion handler still needs the name.
    std::string name = p.name;
    asio::co_spawn(asio::make_strand(*ctx.runtime), run_i2p_server(std::move(p)),
                   [name](std::exception_ptr e) { report_task_end(name, e); });
    flog::info(kTarget, fmt::format("I2P connectable endpoint (interface {})", index));
  }
  if (!s.peers && !s.connectable.value_or(false)) {
    flog::warn(kTarget,
               fmt::format("I2PInterface {} has neither `connectable = yes` nor `peers`; nothing "
                           "to do",
                           index));
  }

  // Decides who gets the configured index. With index 4 and peers a and b, a takes 4 and b a new
  // id; if the interface is also connectable, the server already holds 4 and both peers take new
  // ids. Blank entries are skipped before this choice and use up no id.
  bool first = !s.connectable.value_or(false);
  for (const auto& peer : s.peers.value_or(std::vector<std::string>{})) {
    const std::string text(trim_ascii_white(peer));
    if (text.empty()) continue;
    const InterfaceId id = first ? index : ctx.ids->take();
    first = false;
    // Each channel is split between the two sides: the coroutine keeps the sending end of incoming
    // and the receiving end of outgoing, and the handle gets the other two.
    auto channels = make_channel_pair(capacity);
    auto status = std::make_shared<InterfaceStatus>(false);
    auto connected = std::make_shared<ConnectedSignal>(false);
    I2pClientParams p;
    p.shared = shared;
    p.name = fmt::format("i2p_{}_to_{}", index, text);
    p.peer = text;
    p.incoming = std::move(channels.incoming_tx);
    p.outgoing = std::move(channels.outgoing_rx);
    p.status = status;
    p.connected = connected;
    p.id = id;
    p.reconnect = ctx.reconnects;
    InterfaceHandle h;
    h.id = id;
    h.name = p.name;
    h.kind = kKindTcpClient;
    h.hw_mtu = kI2pHwMtu;
    h.mode = s.mode;
    h.outgoing = std::move(channels.outgoing_tx);
    h.incoming = std::move(channels.incoming_rx);
    h.status = std::move(status);
    h.connected = std::move(connected);
    std::string name = p.name;
    asio::co_spawn(asio::make_strand(*ctx.runtime), run_i2p_client(std::move(p)),
                   [name](std::exception_ptr e) { report_task_end(name, e); });
    flog::info(kTarget, fmt::format("I2P client peer {} -> {}", index, text));
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace bravindle::interfaces
