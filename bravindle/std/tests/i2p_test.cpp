/*
 * Checks the pieces an I2P interface needs before it has a stream: reading a SAM bridge's reply
 * lines, wording its errors, making session ids, the opening hello exchange and the key file on
 * disk. The parser, error and id tests call plain functions. The hello tests run the real client
 * coroutine on the fixture's io_ against a scripted bridge on a thread of its own, over loopback.
 * The key tests write into a temporary directory that is removed afterwards. Several expected
 * strings are whole messages, so a change of wording fails here too.
 */
#include "bravindle/std/i2p.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "interfaces/i2p_sam.hpp"
#include "io_fixture.hpp"

namespace bravindle::interfaces {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// Gives a line that parsed a marker text instead of throwing, so that a comparison with an
// expected error fails with something readable.
std::string error_text(const std::variant<SamLine, SamError>& r) {
  const auto* e = std::get_if<SamError>(&r);
  return e == nullptr ? std::string("(parsed)") : e->text();
}

// The first two words are topic and action, and each later word is cut at its first '=', so
// DESTINATION=abc=def keeps "abc=def" as its value. A word without '=' becomes a key with an empty
// value, and a repeated key keeps its last value.
TEST(SamReplyParse, SplitsWordsIntoTopicActionAndOptions) {
  struct Case {
    std::string line;
    std::string topic, action;
    SamReply options;
  };
  const std::vector<Case> cases = {
      {"HELLO REPLY RESULT=OK VERSION=3.1",
       "HELLO",
       "REPLY",
       {{"RESULT", "OK"}, {"VERSION", "3.1"}}},
      {"  SESSION\tSTATUS   DESTINATION=abc=def  ",
       "SESSION",
       "STATUS",
       {{"DESTINATION", "abc=def"}}},
      {"STREAM STATUS RESULT=I2P_ERROR RESULT=OK", "STREAM", "STATUS", {{"RESULT", "OK"}}},
      // White space is Unicode's: no-break, ideographic and em spaces part words too.
      {"\u3000SESSION\u00A0STATUS\u2003RESULT=OK\u3000X=1\u0085",
       "SESSION",
       "STATUS",
       {{"RESULT", "OK"}, {"X", "1"}}},
      {"NAMING REPLY FLAG RESULT=", "NAMING", "REPLY", {{"FLAG", ""}, {"RESULT", ""}}},
      // Quotes mean nothing: a quoted value with a space is cut there.
      {"X Y MESSAGE=\"no route\"", "X", "Y", {{"MESSAGE", "\"no"}, {"route\"", ""}}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_sam_reply(c.line);
    ASSERT_TRUE(std::holds_alternative<SamLine>(parsed)) << c.line;
    const auto& r = std::get<SamLine>(parsed);
    EXPECT_EQ(r.topic, c.topic) << c.line;
    EXPECT_EQ(r.action, c.action) << c.line;
    EXPECT_EQ(r.options, c.options) << c.line;
  }
  // The error quotes the line untrimmed: a tab appears as \t, while the wide Unicode spaces below
  // appear as themselves. Trailing white space does not count as a word, so HELLO followed by
  // U+2028 still lacks an action.
  EXPECT_EQ(error_text(parse_sam_reply(" \t ")), "SAM protocol error: empty SAM reply: \" \\t \"");
  EXPECT_EQ(error_text(parse_sam_reply("\u3000\u00A0")),
            "SAM protocol error: empty SAM reply: \"\u3000\u00A0\"");
  EXPECT_EQ(error_text(parse_sam_reply("HELLO\u2028")),
            "SAM protocol error: SAM reply missing action: \"HELLO\u2028\"");
  EXPECT_EQ(error_text(parse_sam_reply("HELLO")),
            "SAM protocol error: SAM reply missing action: \"HELLO\"");
  // UNKNOWN stands for an absent RESULT only; a RESULT that is present but empty stays empty, as
  // the hello cases show.
  EXPECT_EQ(reply_result({}), "UNKNOWN");
}

// The second field carries the detail text and the third the time limit, which only the timeout
// text uses. Limits under a second print in ms, longer ones in seconds with a fraction where
// needed: 1500ms gives 1.5s, and 120s is not turned into minutes.
TEST(SamError, TextsOfEveryVariant) {
  EXPECT_EQ((SamError{SamError::Kind::Timeout, {}, 120s}).text(),
            "SAM bridge did not reply within 120s");
  EXPECT_EQ((SamError{SamError::Kind::Timeout, {}, 500ms}).text(),
            "SAM bridge did not reply within 500ms");
  EXPECT_EQ((SamError{SamError::Kind::Timeout, {}, 1500ms}).text(),
            "SAM bridge did not reply within 1.5s");
  EXPECT_EQ((SamError{SamError::Kind::Result, "NOVERSION", {}}).text(),
            "SAM returned RESULT=NOVERSION");
  EXPECT_EQ((SamError{SamError::Kind::Io, "Connection refused", {}}).text(),
            "SAM I/O error: Connection refused");
  EXPECT_EQ((SamError{SamError::Kind::Encoding, "x", {}}).text(), "SAM encoding error: x");
}

TEST(SamSessionId, IsTheFixedWordAndSixLowercaseLetters) {
  const auto a = make_sam_session_id();
  // Must hold before the substr calls, since substr(10) throws on a shorter string. The prefix
  // takes 10 characters, which leaves 6 letters.
  ASSERT_EQ(a.size(), 16U);
  EXPECT_EQ(a.substr(0, 10), "reticulum-");
  for (const char c : a.substr(10)) EXPECT_TRUE(c >= 'a' && c <= 'z') << a;
}

// A bridge that answers each connection's first line with a scripted reply (or closes, or stays
// silent) and records the line it received.
class SamHello : public testing::IoFixture {
 protected:
  struct Outcome {
    std::string received;
    std::optional<SamError> error;
  };

  // Runs one exchange and returns what the bridge read and how the client ended; error is empty on
  // success. An empty reply means silence unless close_instead is set, which is tested first.
  Outcome hello(const std::string& reply, bool close_instead = false,
                std::chrono::nanoseconds timeout = 2s) {
    // Port 0 lets the system pick a free port. The acceptor already listens here, so a client that
    // connects before the thread reaches accept is simply queued.
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::string received;
    std::thread bridge([&] {
      asio::io_context own;
      tcp::socket s(own);
      acceptor.accept(s);
      asio::streambuf buf;
      // Read and write failures land in ec, because an exception leaving the thread's function
      // would end the process.
      boost::system::error_code ec;
      asio::read_until(s, buf, '\n', ec);
      received.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      if (close_instead) return;
      if (reply.empty()) {
        // A silent bridge outlives the limit: it says nothing until the client hangs up (or,
        // should the client never give up, for five seconds past the limit).
        const auto bound = std::chrono::duration_cast<std::chrono::microseconds>(timeout + 5s);
        // Whole seconds and the remaining microseconds go in separate fields: a 200ms limit gives
        // 5,200,000 us, so 5 s and 200,000 us. The timeout applies to the plain recv below.
        const timeval limit{static_cast<time_t>(bound.count() / 1'000'000),
                            static_cast<suseconds_t>(bound.count() % 1'000'000)};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte = 0;
        (void)::recv(s.native_handle(), &byte, 1, 0);
        return;
      }
      asio::write(s, asio::buffer(reply), ec);
      if (reply.back() != '\n') return;  // a line cut short by the bridge closing
      char byte = 0;
      (void)s.read_some(asio::buffer(&byte, 1), ec);  // until the client is done
    });
    const auto port = acceptor.local_endpoint().port();
    auto future = asio::co_spawn(
        io_,
        [port, timeout]() -> asio::awaitable<std::optional<SamError>> {
          tcp::socket s(co_await asio::this_coro::executor);
          co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                   asio::use_awaitable);
          co_return co_await detail::sam_hello(s, timeout);
        },
        asio::use_future);
    Outcome out;
    // Waits for the coroutine, whose socket closes as it ends; that hang-up releases a bridge
    // still waiting in its last read. The received line is copied only after the join, since the
    // other thread writes it.
    out.error = future.get();
    bridge.join();
    out.received = received;
    return out;
  }
};

TEST_F(SamHello, SendsTheVersionLineAndAcceptsOnlyResultOk) {
  struct Case {
    std::string reply;
    std::optional<std::string> error;
  };
  // The fixed part is 24 characters, so the filler brings the line to exactly 8192; one more 'a'
  // in the next case passes the limit.
  const std::string too_long = "HELLO REPLY RESULT=OK X=" + std::string(8192 - 24, 'a');
  const std::vector<Case> cases = {
      {"HELLO REPLY RESULT=OK VERSION=3.1\n", std::nullopt},
      {"HELLO REPLY RESULT=OK VERSION=3.1\r\r\n", std::nullopt},
      {too_long + "\n", std::nullopt},  // exactly 8192 bytes before the line feed
      {too_long + "a\n", "SAM protocol error: SAM reply line too long"},
      {"HELLO REPLY RESULT=NOVERSION\n", "SAM returned RESULT=NOVERSION"},
      {"HELLO REPLY\n", "SAM returned RESULT=UNKNOWN"},
      {"HELLO REPLY RESULT=\n", "SAM returned RESULT="},
      {"HELLO REPLY RESULT=ok\n", "SAM returned RESULT=ok"},
      {"HELLO\n", "SAM protocol error: SAM reply missing action: \"HELLO\""},
      // A reply that is not UTF-8 is shown as text: each ill-formed piece one U+FFFD.
      {"HELLO\xC0\xAF\x01\xE2\x82\n",
       "SAM protocol error: SAM reply missing action: "
       "\"HELLO\xEF\xBF\xBD\xEF\xBF\xBD\\u{1}\xEF\xBF\xBD\""},
      {"HELLO REPLY RESULT=OK", "SAM protocol error: SAM bridge closed the connection"},
  };
  for (const auto& c : cases) {
    const auto out = hello(c.reply, false, 300ms);
    EXPECT_EQ(out.received, "HELLO VERSION MIN=3.1 MAX=3.1\n");
    if (c.error) {
      // Cutting the reply to 40 characters keeps the 8 KB cases out of the failure output.
      ASSERT_TRUE(out.error.has_value()) << c.reply.substr(0, 40);
      EXPECT_EQ(out.error->text(), *c.error);
    } else {
      // The streamed operands are evaluated only when the expectation fails, so error holds a
      // value whenever it is dereferenced.
      EXPECT_FALSE(out.error.has_value()) << c.reply.substr(0, 40) << " " << out.error->text();
    }
  }
  const auto closed = hello("", true);
  ASSERT_TRUE(closed.error.has_value());
  EXPECT_EQ(closed.error->text(), "SAM protocol error: SAM bridge closed the connection");
  const auto silent = hello("", false, 200ms);
  ASSERT_TRUE(silent.error.has_value());
  EXPECT_EQ(silent.error->text(), "SAM bridge did not reply within 200ms");
}

class I2pKeyFile : public testing::IoFixture {
 protected:
  // Process id and test name keep tests running at the same time out of each other's files. The
  // directory is not created here; a test that needs it beforehand does so itself.
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                               ("i2p_key_" + std::to_string(::getpid()) + "_" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  ~I2pKeyFile() override { std::filesystem::remove_all(dir_); }
};

TEST_F(I2pKeyFile, IsWrittenOwnerOnlyAndReadBackTrimmed) {
  const auto path = dir_ / "i2p" / "i2p_iface_3.i2p";
  EXPECT_EQ(load_i2p_key(path), std::nullopt);  // missing
  // Neither directory above the file exists yet, so this also checks that persisting creates them.
  persist_i2p_key(path, "KEY~-abc=");
  std::ifstream in(path);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(raw, "KEY~-abc=");  // no line end
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(load_i2p_key(path), "KEY~-abc=");

  // Each text is what the file holds, paired with the key expected back. Nothing left after
  // trimming, or bytes that are not UTF-8, reads as no key, the same result as a missing file.
  const std::vector<std::pair<std::string, std::optional<std::string>>> contents = {
      {"KEY\n", "KEY"},
      {"  KEY \r\n", "KEY"},
      {" \n\t", std::nullopt},
      // White space is Unicode's, as everywhere the bridge's texts are read: a no-break space
      // left by an editor is not part of the key, and an ideographic space alone is no key.
      {"KEY\xC2\xA0\n", "KEY"},
      {"\xE3\x80\x80", std::nullopt},
      {"", std::nullopt},
      {std::string("K\xFF", 2), std::nullopt},
      // Overlong forms and surrogates are not UTF-8 either.
      {"K\xC0\xAF", std::nullopt},
      {"K\xED\xA0\x80", std::nullopt}};
  for (const auto& [text, expected] : contents) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // key is loaded.
    std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
    EXPECT_EQ(load_i2p_key(path), expected) << text;
  }
  persist_i2p_key(path, "NEWKEY");  // replaces what was there
  EXPECT_EQ(load_i2p_key(path), "NEWKEY");
}

TEST_F(I2pKeyFile, AnUncreatableDirectoryIsLoggedAndNothingWritten) {
  std::filesystem::create_directories(dir_);
  // A regular file where a directory is needed makes creating the path below it fail, whatever
  // rights the user running the test has.
  std::ofstream(dir_ / "plain") << "a file where the directory should be";
  const auto path = dir_ / "plain" / "i2p" / "key.i2p";
  // The failure must not come out as an exception; the single log line, naming the directory
  // rather than the key file, is how it shows.
  persist_i2p_key(path, "KEY");
  EXPECT_FALSE(std::filesystem::exists(path));
  const auto lines = lines_with("could not create I2P key directory");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find((dir_ / "plain" / "i2p").string()), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace bravindle::interfaces
