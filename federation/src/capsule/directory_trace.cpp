// The trace switch of directory operations: one process-wide byte (0 not yet read, 1 off, 2 on).
// Racing first readers each consult the environment and store the same answer.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fenra/federation/capsule/capsule_abi.hpp"

namespace fenra::federation::capsule {

namespace {

std::atomic<unsigned char> g_trace_state{0};

constexpr std::size_t kPreviewBytes = 90;

// The longest prefix of at most kPreviewBytes that does not end inside a UTF-8 sequence.
std::string_view preview_of(std::string_view text) {
  if (text.size() <= kPreviewBytes) return text;
  std::size_t cut = kPreviewBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

bool directory_trace_on() noexcept {
  unsigned char state = g_trace_state.load(std::memory_order_relaxed);
  if (state == 0) {
    state = std::getenv("FENRA_PERSIST_TRACE") != nullptr ? 2 : 1;
    g_trace_state.store(state, std::memory_order_relaxed);
  }
  return state == 2;
}

void write_directory_trace(std::string_view stage, std::string_view op_text) noexcept {
  if (!directory_trace_on()) return;
  try {
    const std::string_view preview = preview_of(op_text);
    std::string line = "[fenra_persist directory_op] ";
    line.append(stage).append(" ").append(preview).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    // A diagnostic line that cannot be formatted is dropped; the operation goes on.
  }
}

}  // namespace fenra::federation::capsule
