#pragma once

// A radio's byte stream: a serial device opened by path, or any already open duplex stream
// descriptor handed over by the host program (a host-bridged channel, a socket pair, a pty).
// The coroutine reads, writes and flushes live in src/interfaces/device_port_io.hpp, so that
// this header stays free of Asio.

#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace bravindle::interfaces {

struct SerialLineSettings {
  enum class Parity : std::uint8_t { None, Odd, Even };
  std::uint32_t baud = 115'200;
  std::uint8_t data_bits = 8;  // 5 to 8
  Parity parity = Parity::None;
  std::uint8_t stop_bits = 1;  // 1 or 2
};

class DevicePort {
 public:
  // Opens the device exclusively, raw, with the line settings and no flow control. Throws
  // std::system_error.
  static DevicePort open_serial(boost::asio::io_context& io, const std::string& path,
                                const SerialLineSettings& settings);
  // Takes ownership of an open descriptor of a duplex byte stream.
  static DevicePort adopt(boost::asio::io_context& io, int fd);

  DevicePort(DevicePort&&) noexcept;
  DevicePort& operator=(DevicePort&&) noexcept;
  ~DevicePort();

  bool is_open() const;
  void close();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit DevicePort(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bravindle::interfaces
