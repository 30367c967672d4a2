#include "bravindle/std/lora.hpp"

#include <algorithm>
#include <array>

namespace bravindle::interfaces {

namespace {

constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

bool rate_computable(std::uint32_t bw, std::uint8_t sf, std::uint8_t cr, std::uint8_t max_sf) {
  return bw != 0 && cr != 0 && sf >= 1 && sf <= max_sf;
}

std::uint64_t symbol_time_us(std::uint32_t bw, std::uint8_t sf) {
  return (std::uint64_t{1'000'000} << sf) / bw;
}

struct NarrowBand {
  std::uint64_t start;
  std::uint64_t end;
  std::string_view name;
};

constexpr std::array<NarrowBand, 5> EU868_NARROW_BANDS = {{
    {868'600'000, 868'700'000, "868.6-868.7 MHz"},
    {869'200'000, 869'250'000, "869.2-869.25 MHz"},
    {869'250'000, 869'300'000, "869.25-869.3 MHz"},
    {869'300'000, 869'400'000, "869.3-869.4 MHz"},
    {869'650'000, 869'700'000, "869.65-869.7 MHz"},
}};

}  // namespace

std::uint64_t lora_bitrate_bps(std::uint32_t bw, std::uint8_t sf, std::uint8_t cr) {
  if (!rate_computable(bw, sf, cr, 63)) return 0;
  // (cr << sf) can pass 64 bits only beyond any real radio; 128-bit keeps the rule exact.
  const unsigned __int128 divisor = static_cast<unsigned __int128>(cr) << sf;
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(bw) * 4 * sf) / divisor);
}

std::uint16_t lora_preamble_symbols(std::uint8_t sf, std::uint8_t cr, std::uint32_t bw) {
  if (!rate_computable(bw, sf, cr, 12)) return 18;
  const std::uint64_t target_ms = lora_bitrate_bps(bw, sf, cr) <= 30'000 ? 24 : 6;
  const std::uint64_t n = ceil_div(target_ms * bw, std::uint64_t{1000} << sf);
  return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(n, 18, 65'535));
}

std::uint64_t lora_airtime_ms(std::uint32_t payload_bytes, std::uint32_t bw, std::uint8_t sf,
                              std::uint8_t cr, std::uint16_t preamble_symbols) {
  if (bw == 0 || sf < 1 || sf > 63) return 0;
  const unsigned __int128 tsym =
      (static_cast<unsigned __int128>(1'000'000) << sf) / bw;  // whole microseconds
  const unsigned __int128 preamble_us = tsym * (4 * std::uint64_t{preamble_symbols} + 17) / 4;
  const std::int64_t de = sf > 10 ? 1 : 0;
  const std::int64_t s = std::int64_t{sf} - 2 * de;
  const std::int64_t x = 8 * std::int64_t{payload_bytes} - 4 * std::int64_t{sf} + 44;
  std::uint64_t payload_symbols = 8;
  if (s >= 1 && x > 0) {
    const std::uint64_t cre = std::max<std::uint8_t>(cr, 5);
    payload_symbols +=
        ceil_div(static_cast<std::uint64_t>(x), 4 * static_cast<std::uint64_t>(s)) * cre;
  }
  const unsigned __int128 total_us = payload_symbols * tsym + preamble_us;
  return static_cast<std::uint64_t>((total_us + 999) / 1000);
}

std::uint64_t lora_link_speed_bps(std::uint32_t bw, std::uint8_t sf, std::uint8_t cr,
                                  std::uint16_t preamble_symbols) {
  const auto airtime = lora_airtime_ms(184, bw, sf, cr, preamble_symbols);
  return airtime == 0 ? 0 : 1'464'000 / airtime;
}

std::uint64_t csma_slot_ms(std::uint32_t bw, std::uint8_t sf, std::uint8_t cr) {
  if (!rate_computable(bw, sf, cr, 31)) return 100;
  const std::uint64_t floor_ms = lora_bitrate_bps(bw, sf, cr) <= 30'000 ? 24 : 6;
  const std::uint64_t twelve_symbols = (symbol_time_us(bw, sf) * 3 / 2) / 125;
  return std::min<std::uint64_t>(std::max(floor_ms, twelve_symbols), 100);
}

std::uint64_t tx_hold_mtu_ms(std::uint32_t bw, std::uint8_t sf, std::uint8_t cr,
                             std::uint16_t preamble_symbols) {
  return lora_airtime_ms(kLoraHwMtu, bw, sf, cr, preamble_symbols) + 15 * csma_slot_ms(bw, sf, cr);
}

TxJitterWindow tx_jitter_window(std::uint8_t jitter_arm, std::uint8_t sf, std::uint8_t cr,
                                std::uint32_t bw) {
  TxJitterWindow w;
  w.tx_jitter_max = 15 * csma_slot_ms(bw, sf, cr);
  w.tx_acquisition_max = w.tx_jitter_max;
  if (jitter_arm < 2) return w;
  const std::uint64_t frames = jitter_arm == 2 ? 15 : 8;
  w.tx_acquisition_frame_slots = frames;
  if (bw != 0 && sf >= 1 && sf <= 63) {
    const auto mtu = lora_airtime_ms(kLoraHwMtu, bw, sf, cr, lora_preamble_symbols(sf, cr, bw));
    w.tx_acquisition_max = std::max(w.tx_jitter_max, frames * mtu);
  }
  return w;
}

std::uint64_t draw_tx_jitter(std::uint8_t jitter_arm, TxJitterState& state,
                             std::uint64_t raw_length, std::uint32_t bw, std::uint8_t sf,
                             std::uint8_t cr, std::uint8_t frame_class,
                             std::uint8_t frame_position) {
  if (state.new_frame) {
    state.new_frame = false;
    std::uint32_t x = state.rng;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state.rng = x;
    state.draw_ms = (x % 14 + 2) * state.slot_ms;
    state.fresh = true;
  } else {
    state.fresh = false;
  }
  if (jitter_arm == 0) return state.draw_ms;
  if (jitter_arm == 1) {
    state.draw_ms = 0;
    return 0;
  }
  const std::uint64_t slot = state.slot_ms;
  if (slot == 0) return state.draw_ms;
  const std::uint64_t frames = jitter_arm == 2 ? 15 : 8;
  std::uint64_t v = slot;
  if (bw != 0 && sf >= 1 && sf <= 63) {
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(raw_length, UINT32_MAX));
    v = std::max(slot, lora_airtime_ms(length, bw, sf, cr, lora_preamble_symbols(sf, cr, bw)));
  }
  const std::uint64_t draws = state.draw_ms / slot;
  const std::uint64_t w = draws >= 2 ? draws - 2 : 0;
  const std::uint64_t b = frames - 1 >= frame_class ? frames - 1 - frame_class : 0;
  const std::uint64_t c = std::max<std::uint64_t>(b - b / 2, 1);
  const std::uint64_t base = v * (frame_class + 2 * (w % c) + 2);
  const std::uint64_t offset = std::min(frame_position * ceil_div(v, 4), v - 1);
  const std::uint64_t delay = std::max(base >= offset ? base - offset : 0, 2 * slot);
  return std::min(delay, frames * v);
}

std::optional<std::string_view> eu868_narrow_band(std::uint64_t frequency,
                                                  std::uint32_t bandwidth) {
  const std::uint64_t half = bandwidth / 2;
  const std::uint64_t low = frequency >= half ? frequency - half : 0;
  const std::uint64_t high = frequency > UINT64_MAX - half ? UINT64_MAX : frequency + half;
  for (const auto& band : EU868_NARROW_BANDS) {
    if (low < band.end && high > band.start) return band.name;
  }
  return std::nullopt;
}

std::uint64_t eu868_duty_cycle(std::uint64_t f, std::optional<std::uint64_t> override_limit) {
  if (override_limit) return *override_limit;
  struct Row {
    std::uint64_t low, high, limit;
  };
  constexpr std::array<Row, 6> rows = {{{433'050'000, 434'789'999, 1000},
                                        {863'000'000, 864'999'999, 10},
                                        {865'000'000, 868'599'999, 100},
                                        {868'700'000, 869'199'999, 10},
                                        {869'400'000, 869'649'999, 1000},
                                        {869'700'000, 869'999'999, 100}}};
  for (const auto& r : rows) {
    if (f >= r.low && f <= r.high) return r.limit;
  }
  return 0;
}

}  // namespace bravindle::interfaces
