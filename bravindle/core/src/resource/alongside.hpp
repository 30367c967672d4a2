#pragma once

// Two independent halves of one segment's work (building or opening it) run at once: the side
// half on a thread of its own, the main half on the caller's. Only for segments long enough to
// pay for the thread; a node thread that cannot start one does both halves itself.
//
// The side half must read nothing the main half writes; the caller waits for it before it uses
// either result, so a failure of one half is seen only after both are done.

#include <cstddef>
#include <future>
#include <system_error>
#include <utility>

namespace bravindle::resource_alongside {

// Below this many bytes a segment's halves run one after the other: starting a thread costs
// about as much as hashing this much.
inline constexpr std::size_t kMinBytes = 64 * 1024;

// {side(), main()}: side on another thread when `bytes` reaches kMinBytes and a thread starts.
template <class Side, class Main>
auto run(std::size_t bytes, Side side, Main main) {
  using SideResult = decltype(side());
  using MainResult = decltype(main());
  if (bytes >= kMinBytes) {
    std::future<SideResult> pending;
    try {
      pending = std::async(std::launch::async, side);
    } catch (const std::system_error&) {
    }
    if (pending.valid()) {
      MainResult here = main();
      return std::pair<SideResult, MainResult>(pending.get(), std::move(here));
    }
  }
  SideResult there = side();
  return std::pair<SideResult, MainResult>(std::move(there), main());
}

}  // namespace bravindle::resource_alongside
