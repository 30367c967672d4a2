// The packet-radio transport between two stations whose radios are joined by a pseudo-terminal
// pair (the serial line a radio sits on), and its frame codec and replay window on their own.

#include "fenra/edge/transport/packet_radio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/channels.hpp"
#include "fenra/edge/error.hpp"

namespace fenra::edge::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A radio on one end of a serial line: each frame goes over the line as a u32 big-endian length
// and the frame bytes. Errors queued with `fail_next_recv` are answered before the line is read;
// a line whose other end is gone reads as a hardware failure.
class SerialRadio final : public RadioLink {
 public:
  // The default limit of 1 << 20 is 1,048,576 bytes, above the largest encoded frame of 262,180,
  // so it stays out of the way unless a test passes a smaller one.
  explicit SerialRadio(int fd, std::size_t mtu = 1 << 20) : fd_(fd), mtu_(mtu) {}
  ~SerialRadio() override { hang_up(); }

  std::string link_name() const override { return "serial-double"; }

  // The size check comes before the forced failure, and both come before the first write, so a
  // refused frame leaves no partial bytes on the line to upset the reader's framing.
  void send_frame(std::span<const std::uint8_t> frame) override {
    if (frame.size() > mtu_) throw PacketRadioError::frame_too_large(frame.size(), mtu_);
    if (send_failure_) throw *send_failure_;
    Bytes wire(4 + frame.size());
    // The shift runs 24, 16, 8, 0, most significant byte first: a 300-byte frame is announced as
    // 00 00 01 2C.
    for (int i = 0; i < 4; ++i) wire[i] = static_cast<std::uint8_t>(frame.size() >> (24 - 8 * i));
    std::copy(frame.begin(), frame.end(), wire.begin() + 4);
    std::size_t done = 0;
    // A write may take only part of the buffer, so the loop goes on from where the last one
    // stopped.
    while (done < wire.size()) {
      const ssize_t n = ::write(fd_, wire.data() + done, wire.size() - done);
      if (n <= 0) throw PacketRadioError::hardware("serial write failed");
      done += static_cast<std::size_t>(n);
    }
  }

  std::vector<std::uint8_t> recv_frame() override {
    // The exchange claims the receive half in one step. A second caller throws before the guard
    // below exists, so it can't clear the flag that belongs to the first.
    if (pending_.exchange(true)) throw PacketRadioError::concurrent_recv();
    // Resets the flag on each way out, whether a frame is returned, a scripted error is thrown or
    // the line fails. Without it one failed receive would make later ones look concurrent.
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag = false; }
    } clear{pending_};
    {
      // The lock covers only the look at the queue and is released before the blocking read, so a
      // test thread can still queue errors while a receive waits.
      std::lock_guard lock(mutex_);
      if (!scripted_.empty()) {
        // Copied before the pop, because the reference from front() dies with the element.
        const PacketRadioError e = scripted_.front();
        scripted_.pop_front();
        throw e;
      }
    }
    std::uint8_t head[4];
    read_exact(head, 4);
    const std::size_t n = std::size_t{head[0]} << 24 | std::size_t{head[1]} << 16 |
                          std::size_t{head[2]} << 8 | head[3];
    // A declared length of zero gives an empty frame, and read_exact then returns without touching
    // the line.
    Bytes frame(n);
    read_exact(frame.data(), n);
    return frame;
  }

  // Each queued error is used once, in order. The queue is looked at only on entry to recv_frame,
  // so a receive already waiting on the line doesn't see a new entry until the next call.
  void fail_next_recv(PacketRadioError e) {
    std::lock_guard lock(mutex_);
    scripted_.push_back(std::move(e));
  }
  // Unlike the scripted receive errors, this one stays in force for each send until it is set to
  // nullopt. It is not under the mutex, so change it only while no send is running.
  void fail_sends(std::optional<PacketRadioError> e) { send_failure_ = std::move(e); }
  bool receiving() const { return pending_; }
  // Setting the descriptor to -1 makes a second call do nothing, which matters because tests,
  // TearDown and the destructor can each call it on the same radio.
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Gathers exactly n bytes, since a serial read can return fewer. End of file and a read error
  // both count as a closed line, even in the middle of a frame.
  void read_exact(std::uint8_t* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::read(fd_, out + done, n - done);
      if (got <= 0) throw PacketRadioError::hardware("serial line closed");
      done += static_cast<std::size_t>(got);
    }
  }

  int fd_;
  std::size_t mtu_;
  std::atomic<bool> pending_{false};
  std::mutex mutex_;
  std::deque<PacketRadioError> scripted_;
  std::optional<PacketRadioError> send_failure_;
};

class Keys final : public RadioKeyDirectory {
 public:
  // The transparent comparator lets find() take the string_view directly, without building a
  // std::string.
  std::map<std::string, Bytes, std::less<>> keys;
  std::optional<Bytes> radio_public_key(std::string_view key_id) const override {
    const auto it = keys.find(key_id);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
};

// Two raw-mode ends of one pseudo-terminal.
std::pair<int, int> serial_pair() {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  EXPECT_GE(master, 0);
  // The slave end can be opened only after it has been granted and unlocked, so these two calls
  // come before the open.
  EXPECT_EQ(::grantpt(master), 0);
  EXPECT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  EXPECT_GE(slave, 0);
  // Raw mode is needed because frames are binary: the default line discipline would echo input,
  // translate line endings, act on control bytes and hold data back until a newline.
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  return {master, slave};
}

const Bytes kKeyB = bytes_of("radio-key-B");
const Bytes kKeyC = bytes_of("radio-key-C");

// The CRC-32 that Python's zlib computes over the given bytes.
std::uint32_t zlib_crc32(std::span<const std::uint8_t> bytes) {
  // Hex keeps arbitrary bytes out of the shell's reach. For no bytes a quoted empty argument is
  // added, since otherwise sys.argv[1] would not exist.
  const std::string cmd = "/usr/bin/python3 -c 'import sys,zlib; print(zlib.crc32(bytes.fromhex(sys.argv[1])))' " +
                          base::hex_encode(bytes) + (bytes.empty() ? "''" : "");
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  // The longest answer, 4294967295 with its newline, takes 11 characters.
  char line[32] = {};
  EXPECT_NE(std::fgets(line, sizeof line, p), nullptr);
  ::pclose(p);
  return static_cast<std::uint32_t>(std::strtoul(line, nullptr, 10));
}

// Reads the last four bytes as a big-endian number. The frame must hold at least four bytes.
std::uint32_t trailer(const Bytes& frame) {
  const std::size_t at = frame.size() - 4;
  return std::uint32_t{frame[at]} << 24 | std::uint32_t{frame[at + 1]} << 16 |
         std::uint32_t{frame[at + 2]} << 8 | frame[at + 3];
}

// The sequence number fills bytes 20 to 27, after 4 bytes of magic and 16 of address, most
// significant byte first.
std::uint64_t seq_of(const Bytes& frame) {
  std::uint64_t v = 0;
  for (int i = 20; i < 28; ++i) v = v << 8 | frame[i];
  return v;
}

TEST(PacketRadioFrames, LayoutAndTrailerAgreeWithZlib) {
  const RadioAddress address = radio_address(kKeyB);
  EXPECT_EQ(base::hex_encode(address), "7185ce9fdb49ab0988400e2e363d8b5b");  // sha256("radio-key-B")[:16]
  Bytes all_bytes(256);
  for (int i = 0; i < 256; ++i) all_bytes[i] = static_cast<std::uint8_t>(i);
  for (const Bytes& payload : {Bytes{}, bytes_of("hello radio"), all_bytes}) {
    const Bytes frame = encode_radio_frame(address, 7, payload);
    // The 36 bytes of overhead are magic 4, address 16, sequence 8, length 4 and trailer 4.
    ASSERT_EQ(frame.size(), payload.size() + 36);
    EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "FNRP");
    EXPECT_TRUE(std::equal(address.begin(), address.end(), frame.begin() + 4));
    EXPECT_EQ(seq_of(frame), 7u);
    // The checksum covers everything ahead of the trailer, header included, and is compared with
    // an independent implementation.
    EXPECT_EQ(trailer(frame), zlib_crc32(std::span(frame).first(frame.size() - 4)));
    const auto decoded = decode_radio_frame(frame);
    EXPECT_EQ(decoded.address, address);
    EXPECT_EQ(decoded.seq, 7u);
    EXPECT_EQ(decoded.payload, payload);
  }
  const Bytes empty = encode_radio_frame(address, 0, {});
  // Bytes 28 to 31 are the length field, which is zero for an empty payload.
  EXPECT_EQ(Bytes(empty.begin() + 28, empty.begin() + 32), Bytes(4, 0));

  const Bytes largest(kRadioMaxPayload, 0x5A);
  EXPECT_EQ(encode_radio_frame(address, 0, largest).size(), 262'180u);
  try {
    (void)encode_radio_frame(address, 0, Bytes(kRadioMaxPayload + 1));
    FAIL() << "an oversize payload was encoded";
  } catch (const RadioFrameError& e) {
    EXPECT_EQ(e.kind(), RadioFrameError::Kind::PayloadTooLarge);
    EXPECT_STREQ(e.what(), "payload length 262145 exceeds maximum 262144");
  }
}

TEST(PacketRadioFrames, DecodeRefusalsInCheckOrder) {
  const RadioAddress address = radio_address(kKeyB);
  // Three payload bytes make a 39-byte frame, which the cases below alter one way each.
  const Bytes good = encode_radio_frame(address, 3, bytes_of("abc"));
  Bytes bad_magic = good;
  bad_magic[0] = 'X';
  // A zero byte in the magic shows that the error text prints byte values, not characters.
  bad_magic[3] = 0;
  // A declared length of 262,145 in a frame of exactly that size plus the overhead.
  Bytes too_long(262'145 + 36, 0);
  // The first 28 bytes are kept valid so that the magic passes. The size agrees with the declared
  // length and the trailer is left zero, so the maximum must be checked ahead of the checksum to
  // get the expected kind.
  std::copy_n(good.begin(), 28, too_long.begin());
  // Big-endian 00 04 00 01 is 262,145, one over the maximum.
  too_long[28] = 0x00, too_long[29] = 0x04, too_long[30] = 0x00, too_long[31] = 0x01;
  Bytes one_more = good;
  // The frame grows to 40 bytes, leaving 40 - 36 = 4 for the payload while the length field still
  // says 3.
  one_more.push_back(0);
  Bytes crc_off = good;
  crc_off.back() ^= 0x01;

  using K = RadioFrameError::Kind;
  const struct {
    const char* name;
    Bytes frame;
    K kind;
    std::string text;
  } cases[] = {
      {"35 bytes", Bytes(good.begin(), good.begin() + 35), K::TooShort,
       "frame too short: got 35 bytes, need at least 36"},
      {"foreign magic", bad_magic, K::BadMagic,
       "magic mismatch: got [88, 78, 82, 0], expected [70, 78, 82, 80]"},
      {"length field over the maximum", too_long, K::PayloadTooLarge,
       "payload length 262145 exceeds maximum 262144"},
      {"one byte more than declared", one_more, K::LengthMismatch,
       "payload length 3 doesn't match frame size (frame has 4 payload bytes)"},
      {"trailer bit flipped", crc_off, K::CrcMismatch,
       "crc mismatch: got 0x" + base::hex_encode(std::span(crc_off).last(4)) + ", computed 0x" +
           base::hex_encode(std::span(good).last(4))},
  };
  for (const auto& c : cases) {
    try {
      (void)decode_radio_frame(c.frame);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const RadioFrameError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name;
      EXPECT_EQ(e.what(), c.text) << c.name;
    }
  }
  // Every single-bit flip from the magic through the trailer is caught by the CRC (flips inside
  // the magic or the length field are caught earlier, by their own checks).
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    Bytes flipped = good;
    // Bit 39, for example, is mask 0x80 in byte 4, the first byte of the address.
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_THROW((void)decode_radio_frame(flipped), RadioFrameError) << "bit " << bit;
  }
}

TEST(PacketRadioFrames, ReplayWindowAcceptsOnceAndDropsBelowTheWindow) {
  using V = ReplayVerdict;
  // The steps share one window and depend on their order. With 2000 highest, 977 is 1023 behind
  // and still fits, while 976 is 1024 behind and is stale. Going to 3500 leaves 2000 behind by
  // 1500. Going on to 3564 moves the window by 64, and 3500 and 3499 must still be remembered at
  // ages 64 and 65.
  ReplayWindow w;
  const std::pair<std::uint64_t, V> steps[] = {
      {2000, V::Fresh},     {2000, V::Duplicate}, {977, V::Fresh},  {977, V::Duplicate},
      {976, V::Stale},      {1999, V::Fresh},     {3500, V::Fresh}, {2000, V::Stale},
      {3499, V::Fresh},     {3564, V::Fresh},     {3500, V::Duplicate}, {3499, V::Duplicate},
      {3563, V::Fresh},     {3563, V::Duplicate}, {3565, V::Fresh},
  };
  for (const auto& [seq, verdict] : steps) EXPECT_EQ(replay_check(w, seq), verdict) << seq;

  ReplayWindow first;  // the first number is taken whatever it is
  EXPECT_EQ(replay_check(first, 5), V::Fresh);
  // An older number within the window is fresh even after a first number above it.
  EXPECT_EQ(replay_check(first, 0), V::Fresh);
  ReplayWindow top;
  EXPECT_EQ(replay_check(top, UINT64_MAX), V::Fresh);
  EXPECT_EQ(replay_check(top, UINT64_MAX), V::Duplicate);
  // A shift that crosses word boundaries keeps every earlier number at its new age.
  ReplayWindow spread;
  for (std::uint64_t s : {100u, 163u, 164u, 165u}) ASSERT_EQ(replay_check(spread, s), V::Fresh);
  // The highest goes from 165 to 1100, a move of 935, which puts 100 at age 1000, still inside the
  // window.
  ASSERT_EQ(replay_check(spread, 100 + 1000), V::Fresh);
  for (std::uint64_t s : {100u, 163u, 164u, 165u}) EXPECT_EQ(replay_check(spread, s), V::Duplicate);
  // 1100 - 76 = 1024, the first age outside the window.
  EXPECT_EQ(replay_check(spread, 76), V::Stale);
}

PacketRadioError copy_of(const PacketRadioError& e) { return e; }

TEST(PacketRadioFrames, RadioErrorTexts) {
  EXPECT_STREQ(PacketRadioError::hardware("no carrier").what(),
               "packet-radio driver hardware error: no carrier");
  EXPECT_STREQ(PacketRadioError::frame_too_large(300, 255).what(),
               "frame exceeds medium MTU: got 300 bytes, limit 255");
  EXPECT_STREQ(PacketRadioError::concurrent_recv().what(),
               "concurrent recv_frame: only one listener may consume the receive half");
  // Goes through a copy, so the text has to survive copying the error object.
  EXPECT_STREQ(copy_of(PacketRadioError::rx_overflow(4)).what(),
               "rx queue overflow: dropped 4 frames");
}

// Station A sends to station B, whose transport listens on its own thread.
class PacketRadioStations : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto [a, b] = serial_pair();
    radio_a_ = std::make_shared<SerialRadio>(a);
    radio_b_ = std::make_shared<SerialRadio>(b);
    keys_->keys = {{"key-b", kKeyB}, {"key-c", kKeyC}};
    a_ = std::make_unique<PacketRadioTransport>(radio_a_, keys_, "lora");
    b_ = std::make_unique<PacketRadioTransport>(radio_b_, keys_, "lora");
    // The dropped-duplicate line is logged at DEBUG and would not be captured at the Info level
    // that TearDown restores.
    base::log::set_level(base::log::Level::kDebug);
  }
  // Hanging up A's end makes B's blocked read fail, which ends the listener. The join must come
  // after it or it could wait forever. A test that already joined, or never listened, skips the
  // join.
  void TearDown() override {
    radio_a_->hang_up();
    if (listener_.joinable()) listener_.join();
    base::log::set_level(base::log::Level::kInfo);
  }

  void start_listening() {
    // The sender is made here: a channel without one counts as closed.
    listener_ = std::thread([this, sender = channel_.sender()] {
      // An exception leaving the thread function would end the whole process, so a transport error
      // is turned into text for the test to compare.
      try {
        b_->listen(sender, {});
        listen_end_ = "ok";
      } catch (const TransportError& e) {
        listen_end_ = std::string(e.class_word()) + ": " + e.what();
      }
    });
  }
  // The join makes it safe to read the text the thread wrote. Call it once, and only after
  // something has made listening end.
  std::string end_of_listening() {
    listener_.join();
    return listen_end_;
  }
  Bytes next_envelope() {
    auto frame = channel_.receive();
    EXPECT_TRUE(frame.has_value());
    if (!frame) return {};
    EXPECT_EQ(frame->transport_id, "lora");
    // A received frame names no sender: the source, identity and scope fields are all expected to
    // be unset.
    EXPECT_FALSE(frame->source_key_id || frame->source_address ||
                 frame->transport_identity_key_id || frame->scope);
    return frame->envelope_bytes;
  }

  base::log::Capture capture_;
  std::shared_ptr<SerialRadio> radio_a_, radio_b_;
  std::shared_ptr<Keys> keys_ = std::make_shared<Keys>();
  std::unique_ptr<PacketRadioTransport> a_, b_;
  InboundChannel channel_{16};
  // It must be joined before the fixture is destroyed, because destroying a joinable std::thread
  // terminates the process.
  std::thread listener_;
  std::string listen_end_;
};

std::vector<std::string> lines_with(const base::log::Capture& capture, std::string_view message) {
  std::vector<std::string> out;
  for (const auto& line : capture.lines())
    if (line.find(message) != std::string::npos) out.push_back(line);
  return out;
}

TEST_F(PacketRadioStations, EnvelopesArriveOnceAndDamageOrReplayIsDropped) {
  // Queued before listening starts, so the first receive meets it. The listener has to log it and
  // carry on for "first" to arrive.
  radio_b_->fail_next_recv(PacketRadioError::rx_overflow(3));  // the radio lost frames first
  start_listening();
  a_->send("key-b", bytes_of("first"));
  EXPECT_EQ(next_envelope(), bytes_of("first"));
  // An empty envelope is still a frame, of 36 bytes, and takes number 1.
  a_->send("key-b", {});
  EXPECT_EQ(next_envelope(), Bytes{});

  // A replay of seq 0, a damaged copy of a fresh frame, a foreign frame, then a good one: only
  // the last reaches the edge, in order behind the dropped ones.
  const RadioAddress b = radio_address(kKeyB);
  // Written straight to the radio to choose the number. Its checksum is good, so only the replay
  // check can drop it.
  radio_a_->send_frame(encode_radio_frame(b, 0, bytes_of("replayed")));
  // Number 9 has not been used, so the drop can only come from the damage.
  Bytes damaged = encode_radio_frame(b, 9, bytes_of("damaged"));
  // The payload starts at byte 32, so this flips a bit in its second byte and leaves the header
  // intact.
  damaged[33] ^= 0x40;
  radio_a_->send_frame(damaged);
  // The text is exactly 36 bytes long, so it passes the minimum size and is refused for its magic.
  radio_a_->send_frame(bytes_of("not a radio frame at all, just noise"));
  a_->send("key-b", bytes_of("after"));
  EXPECT_EQ(next_envelope(), bytes_of("after"));

  // The frames are handled in order on one thread, so once "after" has been received the lines for
  // those ahead of it are already in the capture.
  EXPECT_EQ(lines_with(capture_, "packet-radio dropped duplicate frame"),
            std::vector<std::string>{"DEBUG fenra_edge::transport::packet_radio: packet-radio "
                                     "dropped duplicate frame transport=\"TransportId(\\\"lora\\\")\" seq=0"});
  const auto rejected = lines_with(capture_, "packet-radio frame decode rejected");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_NE(rejected[0].find("error=\"crc mismatch: got 0x"), std::string::npos) << rejected[0];
  EXPECT_NE(rejected[1].find("error=\"magic mismatch: got [110, 111, 116, 32]"), std::string::npos)
      << rejected[1];
  const auto overflow = lines_with(capture_, "packet-radio rx queue overflow");
  ASSERT_EQ(overflow.size(), 1u);
  EXPECT_NE(overflow[0].find("WARN"), std::string::npos);
  EXPECT_NE(overflow[0].find("dropped=3"), std::string::npos);

  // The far end going away is a hardware failure that ends listening.
  radio_a_->hang_up();
  EXPECT_EQ(end_of_listening(), "io: transport-level i/o error: packet-radio: serial line closed");
}

TEST_F(PacketRadioStations, SendNumbersPerAddressAndMapsRadioErrors) {
  // Frames to B and C come off A's radio on the same line; B reads them raw.
  const auto raw_seq = [&] { return seq_of(radio_b_->recv_frame()); };
  // No listener runs in this test, so reading B's radio directly doesn't collide with another
  // receive. Each address has its own counter, hence 0 and 1 for B, then 0 for C.
  a_->send("key-b", bytes_of("1"));
  a_->send("key-b", bytes_of("2"));
  a_->send("key-c", bytes_of("3"));
  EXPECT_EQ(raw_seq(), 0u);
  EXPECT_EQ(raw_seq(), 1u);
  EXPECT_EQ(raw_seq(), 0u);

  try {
    a_->send("key-unknown", bytes_of("x"));
    ADD_FAILURE() << "sent to an unknown key";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Unreachable);
    EXPECT_STREQ(e.what(), "destination unreachable: no packet-radio pubkey for key_id=key-unknown");
  }
  try {
    a_->send("key-b", Bytes(kRadioMaxPayload + 1));
    ADD_FAILURE() << "sent an oversize payload";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.debug_text(), "BodyTooLarge { actual: 262145, limit: 262144 }");
  }
  // The oversize send used number 2: the next frame to B carries 3.
  a_->send("key-b", bytes_of("4"));
  EXPECT_EQ(raw_seq(), 3u);

  // The last two failures belong to receiving, but are forced on a send here to check how each
  // kind of radio error is translated.
  const struct {
    PacketRadioError failure;
    std::string text;
  } sends[] = {
      {PacketRadioError::frame_too_large(300, 255), "envelope too large: 300 bytes > 255"},
      {PacketRadioError::hardware("tx stuck"), "transport-level i/o error: packet-radio: tx stuck"},
      {PacketRadioError::rx_overflow(2), "transport-level i/o error: packet-radio rx overflow (2 dropped)"},
      {PacketRadioError::concurrent_recv(),
       "transport configuration error: packet-radio: concurrent recv_frame \xE2\x80\x94 only one "
       "listen() loop is supported"},
  };
  for (const auto& c : sends) {
    radio_a_->fail_sends(c.failure);
    try {
      a_->send("key-b", bytes_of("x"));
      ADD_FAILURE() << c.text;
    } catch (const TransportError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
  radio_a_->fail_sends(std::nullopt);
  // Number 3 went out above and the failed sends took 4 to 7, so this frame carries 8.
  a_->send("key-b", bytes_of("5"));
  EXPECT_EQ(raw_seq(), 8u);  // four failed sends each used a number
  EXPECT_EQ(a_->transport_id(), "lora");
}

TEST_F(PacketRadioStations, SecondListenerIsRefusedAndAClosedInboxEndsListening) {
  start_listening();
  while (!radio_b_->receiving()) std::this_thread::yield();
  // The wait above makes sure the listener thread already holds the receive half. Otherwise this
  // call could take it and block the test.
  try {
    InboundChannel other;
    b_->listen(other.sender(), {});
    ADD_FAILURE() << "a second listener ran";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::Config);
  }
  // Shows that the refused attempt left the first listener running.
  a_->send("key-b", bytes_of("still heard"));
  EXPECT_EQ(next_envelope(), bytes_of("still heard"));

  channel_.close_receiver();
  // The listener is waiting on the radio, so it takes one more frame for it to find the inbox
  // closed. That envelope is not delivered, and listening returns normally, without an error.
  a_->send("key-b", bytes_of("lost"));
  EXPECT_EQ(end_of_listening(), "ok");
  // The transport still sends once its listener is gone.
  a_->send("key-b", bytes_of("after"));
  // The listener has been joined and had already taken "lost" off the line, so the test can read
  // the radio itself and finds "after" next.
  EXPECT_EQ(decode_radio_frame(radio_b_->recv_frame()).payload, bytes_of("after"));
}

}  // namespace
}  // namespace fenra::edge::transport
