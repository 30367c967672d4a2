// fuzz-links: bravindle_std
// fuzz-includes: bravindle/std/include bravindle/std/src
// Feeds arbitrary bytes, as a radio modem would send them on its host byte channel, through the
// KISS decoder the modem task reads with and hands every frame to the status readers: the
// channel-time reader, the status-frame recorder and the transmit ledger's accounting. The first
// input byte sets up the ledger (how many records, whether they were handed over once already).
// The same frames are read as a multi-radio device's answers to its detection query, and the
// same bytes, cut into HDLC frames, as a serial radio board's answers to the radio query.
// Multi-radio answers: the interface list yields one chip type per pair of payload bytes, the
// firmware is read only from two bytes or more, and a data frame for any vport, decoded again,
// gives back the select and the payload. Board answers: a refusal is a seven-byte typed frame
// for the query, a report's block (when it is one) has its spreading factor and coding rate in
// range, is not longer than its frame allows, and writes back to a block read as the same
// profile.
// What must hold for any input: frames stay within the radio's hardware MTU, a channel-time
// report reads exactly when it has its eight bytes and its levels exactly when it has eleven,
// only the status commands are taken as handled, the radio figures stay in their ranges, the
// ledger only shrinks, a frame handed back is one the ledger held, a frame handed back once is
// never handed back again, and nothing crashes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <vector>

#include "bravindle/std/framing.hpp"
#include "bravindle/std/interface.hpp"
#include "bravindle/std/lora.hpp"
#include "bravindle/std/rnode_gate.hpp"
#include "bravindle/std/rnode_status.hpp"
#include "bravindle/std/serial_line.hpp"
#include "interfaces/rnode_multi.hpp"

namespace {

namespace ifc = bravindle::interfaces;

void require(bool holds) {
  if (!holds) std::abort();
}

bool is_status_command(std::uint8_t command) {
  return command == 0x23 || command == 0x24 || command == 0x25 || command == 0x27 ||
         command == 0x29;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t setup = data[0];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  ifc::InterfaceStatus status(true);
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::deque<ifc::TxAccountEntry> ledger;
  const std::size_t records = setup & 0x07;
  for (std::size_t i = 0; i < records; ++i) {
    ifc::TxAccountEntry r;
    r.frame = {0xC0, 0x00, static_cast<std::uint8_t>(i), 0xC0};
    r.raw_length = 1;
    r.handover_t = i;
    r.hold_ms = (setup & 0x08) ? 0 : 500;
    r.decide_after = start + std::chrono::milliseconds(r.hold_ms);
    r.late_after = start + std::chrono::seconds(5 * (i + 1));
    r.expected_delta = (setup & 0x10) ? 0 : 12;
    r.st_alock = (setup & 0x20) ? 1'000 : 0;
    r.rehanded = (setup & 0x40) != 0;
    ledger.push_back(std::move(r));
  }

  ifc::KissDecoder decoder(ifc::kLoraHwMtu);
  auto now = start;
  std::uint64_t handed_back = 0;
  for (const auto& frame : decoder.feed(stream)) {
    const auto& p = frame.payload;
    require(p.size() <= ifc::kLoraHwMtu);

    const auto report = ifc::parse_chtm(p);
    require(report.has_value() == (p.size() >= 8));
    if (report) {
      require(report->level_first.has_value() == (p.size() >= 11));
      require(report->noise_floor.has_value() == (p.size() >= 11));
      require(report->level_third.has_value() == (p.size() >= 11 && p[10] != 0xFF));
    }

    require(ifc::apply_status_frame("fuzz", status, frame.command, p) ==
            is_status_command(frame.command));
    {
      std::lock_guard lock(status.radio_mutex);
      const auto& s = status.radio;
      if (s.battery_state) require(*s.battery_state <= 3);
      if (s.temperature) require(*s.temperature >= -30 && *s.temperature <= 90);
      if (s.last_rssi) require(*s.last_rssi >= -157 && *s.last_rssi <= 98);
      if (s.last_snr) require(*s.last_snr >= -32.0 && *s.last_snr <= 31.75);
    }

    if (frame.command == 0x25 && report) {
      const auto before = ledger.size();
      const bool all_rehanded = (setup & 0x40) != 0;
      now += std::chrono::milliseconds(p[0] * 40);
      const auto again = ifc::account_chtm("fuzz", status, ledger, *report, now, 0);
      require(ledger.size() <= before);
      if (again) {
        // Records handed over once already are dropped, never handed back a second time.
        require(!all_rehanded);
        require(again->rehanded);
        require(again->encoded.size() == 4 && again->encoded[0] == 0xC0 &&
                again->encoded[2] < records);
        ++handed_back;
      }
    }
  }
  ifc::detail::MultiDeviceInfo multi;
  std::size_t pairs = 0;
  for (const auto& frame : ifc::KissDecoder(ifc::kLoraHwMtu).feed(stream)) {
    const auto before = multi.chip_types.size();
    ifc::detail::read_multi_detect_frame(frame, multi);
    if (frame.command == ifc::detail::CMD_INTERFACES) pairs += frame.payload.size() / 2;
    require(multi.chip_types.size() == pairs);
    if (frame.command != ifc::detail::CMD_INTERFACES) require(multi.chip_types.size() == before);
    if (frame.command == ifc::CMD_FW_VERSION) {
      require(multi.info.firmware.has_value() == (frame.payload.size() >= 2));
    }
    const auto vport = static_cast<std::uint8_t>(frame.payload.empty() ? setup : frame.payload[0]);
    const auto wire = ifc::detail::vport_data_frame(vport, frame.payload);
    const auto back = ifc::KissDecoder(ifc::kLoraHwMtu).feed(wire);
    require(back.size() == 2 && back[0].command == ifc::detail::CMD_SEL_INT &&
            back[0].payload == std::vector<std::uint8_t>{vport});
    require(back[1].command == ifc::CMD_DATA && back[1].payload == frame.payload);
  }

  ifc::HdlcDecoder board(ifc::kSerialHwMtu, ifc::kSerialHwMtu);
  for (const auto& item : board.feed(stream)) {
    if (item.kind != ifc::HdlcItem::Kind::Frame) continue;
    const auto& f = item.frame;
    require(f.size() <= ifc::kSerialHwMtu);
    const auto answer = ifc::board_query_answer(f);
    if (answer.kind == ifc::BoardAnswer::Kind::Refusal) {
      require(f.size() == 7 && f[0] == 0xA4 && f[1] == 0xA5 && f[2] == 0x82 && f[5] == 0x07);
      require(answer.reason == f[6]);
    }
    if (answer.kind == ifc::BoardAnswer::Kind::Report) {
      require(f.size() >= 5 && f[2] == 0x84);
      if (answer.report) {
        const auto& r = *answer.report;
        require(f.size() >= 5 + 13 && f.size() <= 5 + 19);
        require(r.spreading_factor >= 5 && r.spreading_factor <= 12);
        require(r.coding_rate >= 5 && r.coding_rate <= 8);
        require(r.airtime_limit_present == (f.size() == 5 + 19));
        const auto again = ifc::parse_radio_block(ifc::radio_block(r));
        require(again.has_value() && ifc::same_profile(*again, r));
      }
    }
    if (answer.kind == ifc::BoardAnswer::Kind::None) require(!answer.report.has_value());
  }

  require(handed_back <= records);
  require(status.tx_unaccounted.load() <= records);
  require(status.dropped_frames.load() <= records);
  return 0;
}
