#pragma once

#include <chrono>
#include <string>

namespace bravindle::interfaces {

// A duration in the debugging form the stack's log lines use: the largest unit among s, ms, µs
// and ns in which it is at least 1. debug_duration rounds to one decimal (12.5s, 250.0ms);
// debug_duration_exact keeps every significant digit (1.5s, 199.98321ms, 0ns).
std::string debug_duration(std::chrono::nanoseconds d);
std::string debug_duration_exact(std::chrono::nanoseconds d);

}  // namespace bravindle::interfaces
