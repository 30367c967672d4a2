#pragma once

// An io_context run by one background thread for the life of the fixture, and log capture at
// trace level with helpers that wait for a line to appear.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "fenra/base/log.hpp"

namespace bravindle::interfaces::testing {

class IoFixture : public ::testing::Test {
 protected:
  IoFixture() : work_(io_.get_executor()) {
    fenra::base::log::set_level(fenra::base::log::Level::kTrace);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~IoFixture() override {
    work_.reset();
    io_.stop();
    thread_.join();
    fenra::base::log::set_level(fenra::base::log::Level::kInfo);
  }

  // Lines that contain the text, in order.
  std::vector<std::string> lines_with(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events()) {
      if (e.message.find(text) != std::string::npos) out.push_back(e.message);
    }
    return out;
  }
  bool wait_for_line(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!lines_with(text).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  fenra::base::log::Capture capture_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace bravindle::interfaces::testing
