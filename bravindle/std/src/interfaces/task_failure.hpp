#pragma once

// What an interface task's completion handler logs when the task ended by an exception: nothing
// for a stop (operation_aborted), else "{name}: task failed: {what}" at error level.

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <string>
#include <string_view>

#include "fenra/base/log.hpp"

namespace bravindle::interfaces::detail {

inline void log_task_failure(std::string_view target, const std::string& name,
                             std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == boost::asio::error::operation_aborted) return;
    fenra::base::log::error(target, fmt::format("{}: task failed: {}", name, err.what()));
  } catch (const std::exception& err) {
    fenra::base::log::error(target, fmt::format("{}: task failed: {}", name, err.what()));
  }
}

}  // namespace bravindle::interfaces::detail
