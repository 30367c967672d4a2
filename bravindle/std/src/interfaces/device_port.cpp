#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <system_error>

#include "async_wait.hpp"
#include "device_port_io.hpp"

namespace bravindle::interfaces {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

speed_t baud_constant(std::uint32_t baud) {
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      throw std::system_error(EINVAL, std::generic_category(), "unsupported baud rate");
  }
}

void apply_line_settings(int fd, const SerialLineSettings& s) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) throw_errno("tcgetattr");
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  tio.c_cflag |= CLOCAL | CREAD;
  switch (s.data_bits) {
    case 5:
      tio.c_cflag |= CS5;
      break;
    case 6:
      tio.c_cflag |= CS6;
      break;
    case 7:
      tio.c_cflag |= CS7;
      break;
    default:
      tio.c_cflag |= CS8;
      break;
  }
  if (s.parity != SerialLineSettings::Parity::None) tio.c_cflag |= PARENB;
  if (s.parity == SerialLineSettings::Parity::Odd) tio.c_cflag |= PARODD;
  if (s.stop_bits == 2) tio.c_cflag |= CSTOPB;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  const speed_t speed = baud_constant(s.baud);
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) throw_errno("tcsetattr");
}

// Readiness, not the read itself, races the timer: a wait that loses is cancelled before any
// byte has been taken off the stream.
asio::awaitable<boost::system::error_code> readable(asio::posix::stream_descriptor& stream) {
  boost::system::error_code ec;
  co_await stream.async_wait(asio::posix::stream_descriptor::wait_read,
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

asio::awaitable<boost::system::error_code> detail::port_readable(DevicePort& port) {
  co_return co_await readable(port.impl().stream);
}

std::optional<std::size_t> detail::read_now(DevicePort& port, std::span<std::uint8_t> buffer) {
  boost::system::error_code ec;
  const auto n = port.impl().stream.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  if (ec == asio::error::eof) return 0;
  if (ec) throw boost::system::system_error(ec);
  return n;
}

DevicePort::DevicePort(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DevicePort::DevicePort(DevicePort&&) noexcept = default;
DevicePort& DevicePort::operator=(DevicePort&&) noexcept = default;
DevicePort::~DevicePort() = default;

DevicePort DevicePort::open_serial(asio::io_context& io, const std::string& path,
                                   const SerialLineSettings& settings) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw_errno(path.c_str());
  auto impl = std::make_unique<Impl>(Impl{asio::posix::stream_descriptor(io, fd), true});
  if (::ioctl(fd, TIOCEXCL) != 0) throw_errno("TIOCEXCL");
  apply_line_settings(fd, settings);
  // Reads after a readiness wait must never block the task's thread.
  impl->stream.non_blocking(true);
  return DevicePort(std::move(impl));
}

DevicePort DevicePort::adopt(asio::io_context& io, int fd) {
  struct stat st {};
  const bool is_socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  auto impl = std::make_unique<Impl>(
      Impl{asio::posix::stream_descriptor(io, fd), ::isatty(fd) == 1, is_socket});
  boost::system::error_code ec;
  impl->stream.non_blocking(true, ec);
  return DevicePort(std::move(impl));
}

bool DevicePort::is_open() const { return impl_ && impl_->stream.is_open(); }

void DevicePort::close() {
  if (!impl_) return;
  boost::system::error_code ec;
  impl_->stream.close(ec);
}

namespace detail {

asio::awaitable<std::optional<std::size_t>> read_some_for(DevicePort& port,
                                                          std::span<std::uint8_t> buf,
                                                          std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::nullopt;
    auto which = co_await (readable(port.impl().stream) || sleep_for(deadline - now));
    if (which.index() == 1) co_return std::nullopt;
    boost::system::error_code ec = std::get<0>(which);
    std::size_t n = 0;
    if (!ec) n = port.impl().stream.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
}

asio::awaitable<void> write_all(DevicePort& port, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  if (port.impl().is_socket) {
    auto& stream = port.impl().stream;
    while (done < bytes.size()) {
      const ssize_t n = ::send(stream.native_handle(), bytes.data() + done, bytes.size() - done,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        boost::system::error_code ec;
        co_await stream.async_wait(asio::posix::stream_descriptor::wait_write,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) throw boost::system::system_error(ec);
        continue;
      }
      if (n == 0)
        throw boost::system::system_error(
            boost::system::errc::make_error_code(boost::system::errc::io_error),
            "failed to write whole buffer");
      throw boost::system::system_error(errno, boost::system::generic_category(), "send");
    }
    co_return;
  }
  while (done < bytes.size()) {
    boost::system::error_code ec;
    const auto n = co_await port.impl().stream.async_write_some(
        asio::buffer(bytes.data() + done, bytes.size() - done),
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw boost::system::system_error(ec);
    if (n == 0)
      throw boost::system::system_error(
          boost::system::errc::make_error_code(boost::system::errc::io_error),
          "failed to write whole buffer");
    done += n;
  }
}

asio::awaitable<void> flush(DevicePort& port) {
  if (!port.impl().is_tty) co_return;
  if (::tcdrain(port.impl().stream.native_handle()) != 0) {
    throw boost::system::system_error(errno, boost::system::generic_category(), "tcdrain");
  }
  co_return;
}

}  // namespace detail
}  // namespace bravindle::interfaces
