// The management connection over a socket pair on a runtime the test runs to completion: the
// framing's ceilings, both halves of the handshake, and whole cycles with their answers and
// their logged failures.

#include "../src/management_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "../src/management_dispatch.hpp"
#include "../src/node_shared.hpp"
#include "bravindle/core/keyed_mac.hpp"
#include "fenra/base/log.hpp"

namespace bravindle::driver {
namespace {

namespace asio = boost::asio;
namespace log = fenra::base::log;
using Bytes = std::vector<std::uint8_t>;

// An iterator-pair copy, so text holding zero bytes or non-ASCII characters keeps its length;
// nothing is terminated or converted.
Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Thirty-two consecutive values starting at `seed`, wrapping past 255 through the cast. Two
// different seeds give keys that differ at each position: seed 1 gives 1 to 32, seed 2 gives 2 to
// 33.
std::array<std::uint8_t, 32> test_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}

// Takes the keyed MAC by value, so the caller's state is not advanced and one helper serves both
// digests. The result has the digest's own length: 16 bytes for HMAC-MD5, 32 for HMAC-SHA256.
template <class Mac>
Bytes mac_of(Mac mac, std::span<const std::uint8_t> message) {
  mac.update(message);
  const auto tag = mac.finish();
  return {tag.begin(), tag.end()};
}

// Two connected ends on one runtime; `run` drives the runtime until every task is done.
struct Pair {
  // Declared before the two streams because members are built in declaration order and destroyed
  // in reverse: the sockets need a living context at both ends of their life.
  asio::io_context io;
  RpcStream server{io};
  RpcStream client{io};
  // The overload without an error code throws when the pair cannot be made, so a test never goes
  // on with unconnected ends.
  Pair() { asio::local::connect_pair(server, client); }

  // Runs both coroutines on the calling thread and returns what the server side produced. The
  // client side returns nothing, so the tests pass what it saw out through captured variables and
  // assert on them afterwards.
  template <class T>
  T run(asio::awaitable<T> server_side, asio::awaitable<void> client_side) {
    // Empty until the server side finishes, which also spares `T` a default constructor. A server
    // side stuck on a read keeps the context busy, so the test would hang in `io.run()` rather
    // than reach the dereference below with nothing stored.
    std::optional<T> out;
    // Captures nothing on purpose: the awaitable is moved into the coroutine frame as a parameter,
    // and `into` refers to `out`, which outlives `io.run()`.
    auto keep = [](asio::awaitable<T> a, std::optional<T>& into) -> asio::awaitable<void> {
      into.emplace(co_await std::move(a));
    };
    // Rethrowing in the completion handler carries an exception out of `io.run()` and into the
    // test. With `asio::detached` it would be dropped, and the test would see only its
    // consequences.
    asio::co_spawn(io, keep(std::move(server_side), out), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    asio::co_spawn(io, std::move(client_side), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
    return std::move(*out);
  }
};

// `raw` is taken by value so that the bytes live in the coroutine frame for as long as the write
// needs them; `s` is only a reference and must outlive the coroutine.
asio::awaitable<void> send_raw(RpcStream& s, Bytes raw, bool close_after) {
  co_await asio::async_write(s, asio::buffer(raw), asio::use_awaitable);
  // Shuts down one direction only. The peer reads what was sent and then end of stream, while this
  // end could still receive.
  if (close_after) s.shutdown(asio::socket_base::shutdown_send);
}

// Stands in for the other side where a test needs one end to act alone, since `Pair::run` expects
// two coroutines.
asio::awaitable<void> nothing() { co_return; }

TEST(ManagementFraming, ReadRefusesWhatItMustBeforeReadingThePayload) {
  // The header is a big-endian length: 0x00010000 is 65536, the largest payload `read_message`
  // takes. The resize keeps those four bytes and appends exactly that many payload bytes.
  Bytes full = {0x00, 0x01, 0x00, 0x00};
  full.resize(4 + 65536, 0x5a);
  // The refused lengths come with no payload at all, so their errors can only arise from the
  // header. The ceiling is inclusive: 65536 is read, while 0x00010001, or 65537, is refused.
  const struct {
    const char* name;
    Bytes raw;
    std::optional<std::size_t> length;  // the message read, or the error below
    std::string error;
  } cases[] = {
      {"empty message", {0, 0, 0, 0}, 0, ""},
      {"large-message marker", {0xff, 0xff, 0xff, 0xff}, {},
       "invalid message format: large message format not supported"},
      {"top bit alone", {0x80, 0, 0, 0}, {},
       "invalid message format: large message format not supported"},
      {"one past the ceiling", {0x00, 0x01, 0x00, 0x01}, {},
       "invalid message format: message length 65537 exceeds ceiling 65536"},
      {"the ceiling itself", full, 65536, ""},
      {"end inside the header", {0, 0}, {}, "I/O error: early eof"},
      {"end inside the payload", {0, 0, 0, 5, 1, 2}, {}, "I/O error: early eof"},
  };
  for (const auto& c : cases) {
    // A fresh pair for each case, because the previous sender has shut down its direction and a
    // stream cannot be reopened for sending.
    Pair p;
    // The sender closes after its bytes: a reader that waited for a payload it was told to
    // refuse would read end of stream and report that instead.
    auto got = p.run(read_message(p.server), send_raw(p.client, c.raw, true));
    if (c.length) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().display();
      EXPECT_EQ(got.value().size(), *c.length) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().display(), c.error) << c.name;
    }
  }
}

TEST(ManagementFraming, WriteFramesAndRefusesAboveItsCeiling) {
  Pair p;
  Bytes echoed;
  // The coroutine reaches `p` and `echoed` through the closure, so the lambda is kept in a named
  // variable that lives until `run` returns. Calling a temporary lambda here would leave the
  // suspended coroutine with a dangling closure.
  auto reader = [&]() -> asio::awaitable<void> {
    // Reads exactly seven bytes, header and payload together and without `read_message`, so the
    // wire layout is checked independently of the project's own reader.
    Bytes all(4 + 3);
    co_await asio::async_read(p.client, asio::buffer(all), asio::use_awaitable);
    echoed = all;
  };
  auto e = p.run(write_message(p.server, bytes_of("abc")), reader());
  EXPECT_FALSE(e.has_value());
  EXPECT_EQ(echoed, (Bytes{0, 0, 0, 3, 'a', 'b', 'c'}));

  Pair q;
  // One byte past the write ceiling of 134217728, so this allocates about 128 MiB. The ceiling for
  // writing is far above the 65536 that `read_message` accepts: an answer may be much longer than
  // a message the same code would take in.
  const Bytes too_large(kRpcWriteCeiling + 1);
  auto refused = q.run(write_message(q.server, too_large), nothing());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->display(),
            "invalid message format: message too large: 134217729 bytes exceeds ceiling "
            "134217728");
  // Nothing went out: the peer's first read after the close finds end of stream.
  q.server.close();
  // The first `run` ended for lack of work and left the context stopped. Without `restart()` the
  // second one would return at once, with no result to hand back.
  q.io.restart();
  auto after = q.run(read_message(q.client), nothing());
  ASSERT_FALSE(after.ok());
  // `text` is the bare message; `display()` would put "I/O error: " in front of it, as the framing
  // cases above expect.
  EXPECT_EQ(after.error().text, "early eof");
}

// The peer's answers to the node's challenge: a bare 16-byte HMAC-MD5, or "{sha256}" and the
// HMAC-SHA256; anything else is a mismatch answered "#FAILURE#".
TEST(ManagementHandshake, ChallengeAnswersAreCheckedByTheirForm) {
  // The client in each case signs with this key unless its form says otherwise, so a refusal comes
  // from the answer's shape or key and not from a differing setup.
  const auto key = test_key(1);
  enum class Form { Md5, Sha256Tagged, Sha256Bare, OtherTag40, Md5WrongKey };
  const struct {
    const char* name;
    Form form;
    bool welcome;
  } cases[] = {
      {"HMAC-MD5", Form::Md5, true},
      {"tagged HMAC-SHA256", Form::Sha256Tagged, true},
      {"HMAC-SHA256 without its tag", Form::Sha256Bare, false},
      {"40 bytes under another tag", Form::OtherTag40, false},
      {"HMAC-MD5 under another key", Form::Md5WrongKey, false},
  };
  for (const auto& c : cases) {
    Pair p;
    // Declared outside the coroutine and checked after the run. GoogleTest's ASSERT macros contain
    // a plain `return`, which a coroutine body does not allow.
    Bytes reply, challenge;
    auto client = [&]() -> asio::awaitable<void> {
      auto m = co_await read_message(p.client);
      challenge = m.value();
      // "#CHALLENGE#" is 11 characters long. What follows it is signed whole, with the "{sha256}"
      // tag included; signing only the random bytes after the tag would not match.
      const auto signed_part = std::span<const std::uint8_t>(challenge).subspan(11);
      Bytes answer;
      switch (c.form) {
        case Form::Md5:
          answer = mac_of(hmac_md5_keyed(key), signed_part);
          break;
        case Form::Sha256Tagged:
        case Form::OtherTag40:
          // Both tags have 8 characters, so both answers are 8 + 32 = 40 bytes and carry a correct
          // digest. The tag's text is the one difference, which shows that length alone does not
          // pass.
          answer = bytes_of(c.form == Form::Sha256Tagged ? "{sha256}" : "{sha999}");
          for (auto b : mac_of(hmac_sha256_keyed(key), signed_part)) answer.push_back(b);
          break;
        case Form::Sha256Bare:
          // A correct digest of 32 bytes, which is neither the 16 of a bare HMAC-MD5 nor the 40 of
          // a tagged answer.
          answer = mac_of(hmac_sha256_keyed(key), signed_part);
          break;
        case Form::Md5WrongKey:
          // Right length and right digest under a key shifted by one, so this case gets past the
          // check of the form and fails on the comparison.
          answer = mac_of(hmac_md5_keyed(test_key(2)), signed_part);
          break;
      }
      co_await write_message(p.client, answer);
      reply = (co_await read_message(p.client)).value();
    };
    auto result = p.run(issue_challenge(p.server, key), client());
    // 11 bytes of prefix, 8 of tag and 40 after them. The length is asserted first because the
    // next check takes the first 19 bytes.
    ASSERT_EQ(challenge.size(), 59u) << c.name;
    EXPECT_EQ(std::string(challenge.begin(), challenge.begin() + 19), "#CHALLENGE#{sha256}");
    EXPECT_EQ(std::string(reply.begin(), reply.end()), c.welcome ? "#WELCOME#" : "#FAILURE#")
        << c.name;
    // The result is an optional error, so a welcomed peer leaves it empty. The refused peer still
    // reads "#FAILURE#" before the node's side reports the failure.
    EXPECT_EQ(result.has_value(), !c.welcome) << c.name;
    if (result) EXPECT_EQ(result->display(), "authentication failed") << c.name;
  }
}

// The node's answers to the peer's challenge: tagged HMAC-SHA256 when the challenge names it,
// else the bare HMAC-MD5 of everything after the prefix, whatever tag it carries.
TEST(ManagementHandshake, PeerChallengesAreAnsweredByTheirTag) {
  const auto key = test_key(9);
  // Signs the text it is given, which must already include the tag, and puts an unsigned
  // "{sha256}" in front as the marker of the answer's form.
  auto tagged = [&](std::string_view signed_part) {
    Bytes a = bytes_of("{sha256}");
    for (auto b : mac_of(hmac_sha256_keyed(key), bytes_of(signed_part))) a.push_back(b);
    return a;
  };
  // The verdict has to match "#WELCOME#" as a whole: the row with one more character after it
  // fails just as "#FAILURE#" does, although the node's own answer was right both times.
  const struct {
    const char* name;
    std::string challenge;
    std::string verdict;  // what the peer answers the node's reply with
    Bytes answer;         // the node's reply
    std::string error;    // none when the handshake succeeds
  } cases[] = {
      {"sha256 tag", "#CHALLENGE#{sha256}0123456789", "#WELCOME#", tagged("{sha256}0123456789"),
       ""},
      {"another digest's tag", "#CHALLENGE#{md5}abc", "#WELCOME#",
       mac_of(hmac_md5_keyed(key), bytes_of("{md5}abc")), ""},
      {"the bare prefix", "#CHALLENGE#", "#WELCOME#", mac_of(hmac_md5_keyed(key), Bytes{}), ""},
      {"refused by the peer", "#CHALLENGE#{sha256}x", "#FAILURE#", tagged("{sha256}x"),
       "authentication failed"},
      {"welcome with more after it", "#CHALLENGE#{sha256}x", "#WELCOME#!", tagged("{sha256}x"),
       "authentication failed"},
      {"no prefix", "#CHALLENGX", "", {}, "invalid message format: missing #CHALLENGE# prefix"},
  };
  for (const auto& c : cases) {
    Pair p;
    Bytes answer;
    auto client = [&]() -> asio::awaitable<void> {
      co_await write_message(p.client, bytes_of(c.challenge));
      // An empty verdict marks the row whose challenge is refused without a reply. The server
      // stream stays open inside `Pair`, so reading here would wait forever and keep the context
      // from running out of work.
      if (c.verdict.empty()) co_return;
      answer = (co_await read_message(p.client)).value();
      co_await write_message(p.client, bytes_of(c.verdict));
    };
    auto result = p.run(answer_challenge(p.server, key), client());
    // In the row without the prefix `answer` was never assigned, so this also checks that the node
    // sent nothing the client would have had to read.
    EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(result ? result->display() : "", c.error) << c.name;
  }
}

// A node core and the handles a connection is given, for whole cycles.
struct Served {
  std::shared_ptr<NodeDriver> node = std::make_shared<NodeDriver>();
  RpcShared shared;
  Served() {
    shared.key = test_key(40);
    shared.node = node;
    shared.live = std::make_shared<detail::TrafficRegistry>();
    shared.registry = std::make_shared<interfaces::NodeCore>();
    shared.auto_peers = std::make_shared<interfaces::AutoInterfaceRegistry>();
    // Taken from the node's own transport clock, so that the connection and the engine count time
    // from the same start.
    shared.clock_origin = node->core.transport.clock.start;
    shared.known = std::make_shared<KnownDestinations>();
  }
};

// The client's half of the handshake, as a stock Python client runs it.
asio::awaitable<bool> client_handshake(RpcStream& s, std::span<const std::uint8_t, 32> key) {
  // The node challenges first and the client second. Both ends must keep this order, or each would
  // wait for the other's message.
  auto challenge = (co_await read_message(s)).value();
  Bytes answer = bytes_of("{sha256}");
  for (auto b : mac_of(hmac_sha256_keyed(key), std::span(challenge).subspan(11))) {
    answer.push_back(b);
  }
  co_await write_message(s, answer);
  // With a wrong key the node has answered "#FAILURE#" and is finished, so the client stops here
  // and never sends a challenge of its own.
  if ((co_await read_message(s)).value() != bytes_of("#WELCOME#")) co_return false;
  Bytes mine = bytes_of("#CHALLENGE#{sha256}");
  // Brings the client's challenge to the node's layout of 11 + 8 + 40 = 59 bytes. A fixed filler
  // is enough, as nothing here depends on the bytes being unpredictable.
  mine.resize(mine.size() + 40, 0x42);
  co_await write_message(s, mine);
  auto reply = (co_await read_message(s)).value();
  Bytes expected = bytes_of("{sha256}");
  for (auto b : mac_of(hmac_sha256_keyed(key), std::span(mine).subspan(11))) expected.push_back(b);
  if (reply != expected) co_return false;
  co_await write_message(s, bytes_of("#WELCOME#"));
  co_return true;
}

// What the client saw and what was logged, gathered so that tests can assert once both coroutines
// are done.
struct Cycle {
  bool authenticated = false;
  std::optional<Bytes> answer;  // none: the stream ended without one
  std::vector<std::string> lines;
};

// One whole connection: the handshake, then `request` (none: the client closes instead).
Cycle run_cycle(Served& served, std::optional<Bytes> request,
                std::optional<std::array<std::uint8_t, 32>> client_key = std::nullopt) {
  // The level is set outside the capture, so it is saved here and put back before returning;
  // otherwise later tests would run at debug level. An early return added in between would skip
  // that.
  const auto level_was = log::level();
  log::set_level(log::Level::kDebug);
  // Must exist before the coroutines run, since it holds the events that the check of `lines` is
  // built from.
  log::Capture capture;
  Pair p;
  Cycle out;
  const auto key = client_key.value_or(served.shared.key);
  auto client = [&]() -> asio::awaitable<void> {
    out.authenticated = co_await client_handshake(p.client, key);
    if (!out.authenticated) co_return;
    if (!request) {
      // Only the sending direction closes: the node finds end of stream where it expects a
      // request, and the client can still read whatever the node does next.
      p.client.shutdown(asio::socket_base::shutdown_send);
    } else {
      co_await write_message(p.client, *request);
    }
    // Ends with either an answer or a failed read. The failed read is not an error of the helper;
    // it leaves `answer` empty, which is what the failure cases look for.
    auto reply = co_await read_message(p.client);
    if (reply.ok()) out.answer = reply.value();
  };
  // The stream is handed over, not lent: in the failure cases the client's last read ends only
  // once the connection has let go of its end. `p.server` must not be used after this line.
  asio::co_spawn(p.io, handle_connection(std::move(p.server), served.shared), asio::detached);
  asio::co_spawn(p.io, client(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  p.io.run();
  // Keeps the connection's own lines, in order, and drops those other parts of the driver log at
  // the same level.
  for (const auto& e : capture.events()) {
    if (e.target == kRpcTarget) out.lines.push_back(e.message);
  }
  log::set_level(level_was);
  return out;
}

TEST(ManagementConnection, ACycleAnswersInTheRequestsFormAndLogsIt) {
  Served served;
  // {"get": "link_count"} as MessagePack, then as a protocol 2 pickle from Python.
  const Bytes msgpack = {0x81, 0xa3, 'g', 'e', 't', 0xaa, 'l', 'i', 'n', 'k',
                         '_',  'c',  'o', 'u', 'n', 't'};
  auto m = run_cycle(served, msgpack);
  ASSERT_TRUE(m.authenticated);
  ASSERT_TRUE(m.answer.has_value());
  // The count 0 as a MessagePack small integer, a single byte.
  EXPECT_EQ(*m.answer, Bytes{0x00});
  EXPECT_EQ(m.lines, std::vector<std::string>{"RPC request: GetLinkCount (Msgpack)"});

  const Bytes pickle = {0x80, 0x02, 0x7d, 0x71, 0x00, 0x58, 0x03, 0x00, 0x00, 0x00, 'g',
                        'e',  't',  0x71, 0x01, 0x58, 0x0a, 0x00, 0x00, 0x00, 'l',  'i',
                        'n',  'k',  '_',  'c',  'o',  'u',  'n',  't',  0x71, 0x02, 0x73, 0x2e};
  auto q = run_cycle(served, pickle);
  ASSERT_TRUE(q.answer.has_value());
  // Protocol 3 although the request came in protocol 2: the answer follows the request's encoding,
  // not its pickle version. The bytes are the protocol header, a one-byte integer 0 and STOP.
  EXPECT_EQ(*q.answer, (Bytes{0x80, 0x03, 0x4b, 0x00, 0x2e}));
  EXPECT_EQ(q.lines, std::vector<std::string>{"RPC request: GetLinkCount (Pickle)"});
}

TEST(ManagementConnection, FailuresCloseWithoutAnAnswerAndLogOneLine) {
  // Shared by the whole table, so each case also shows that the failed connection before it left
  // the node able to serve the next one.
  Served served;
  // The rows fail at successive stages: reading the request, decoding it, and the handshake. An
  // empty request passes the framing, which allows length 0, and is refused by the decoder. The
  // request in the wrong-key row is never sent.
  const struct {
    const char* name;
    std::optional<Bytes> request;
    bool wrong_key;
    std::vector<std::string> lines;
  } cases[] = {
      {"no request after the handshake", std::nullopt, false,
       {"RPC connection error: I/O error: early eof"}},
      {"a request that does not decode", Bytes{0x81, 0xa4, 'd', 'r', 'o', 'p', 0xa1, 'x'}, false,
       {"RPC connection error: invalid message format: unknown drop command: x"}},
      {"an empty request", Bytes{}, false,
       {"RPC connection error: invalid message format: msgpack decode: I/O error while reading "
        "marker byte: failed to fill whole buffer"}},
      {"the wrong key", Bytes{0xc0}, true, {"RPC connection error: authentication failed"}},
  };
  for (const auto& c : cases) {
    auto got = run_cycle(served, c.request,
                         c.wrong_key ? std::optional(test_key(77)) : std::nullopt);
    // A request that fails later still counts as authenticated, because the handshake was complete
    // by then.
    EXPECT_EQ(got.authenticated, !c.wrong_key) << c.name;
    EXPECT_FALSE(got.answer.has_value()) << c.name;
    EXPECT_EQ(got.lines, c.lines) << c.name;
  }
}

TEST(ManagementConnection, PeerCountsAreSummedOverTheList) {
  interfaces::AutoInterfaceRegistry peers;
  EXPECT_EQ(sum_entry_counters(peers), 0u);
  // The list holds shared atomic counters, and the sum reads their present values: 3 + 0 + 4 = 7,
  // with an empty list giving 0 above.
  for (std::size_t n : {3u, 0u, 4u}) {
    peers.watches.push_back(std::make_shared<std::atomic<std::size_t>>(n));
  }
  EXPECT_EQ(sum_entry_counters(peers), 7u);
}

}  // namespace
}  // namespace bravindle::driver
