#pragma once

// The equivocation detector's long-lived task: it resolves the node's federation key id once,
// then runs one pass every 900 seconds in the "equivocation" slot of the loop grid, its first
// pass at least one period after start. It has no stop signal of its own: the node's teardown
// stops it by destroying it, which wakes a waiting task and joins it after the pass under way.
//
// Threads: one thread of its own ("fenra-equivoc"), which owns the detector's state; the
// engine services must outlive the detector.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "loops/equivocation/equivocation_pass.hpp"
#include "fenra/engine/engine_services.hpp"

namespace fenra::server::loops::equivocation {

class EquivocationDetector {
 public:
  // Starts the task and returns at once. The node's key id is that of `local_signer` when the
  // engine has one (its key-store signer may be of another algorithm), else the one derived
  // from the services' classical signer.
  static std::unique_ptr<EquivocationDetector> spawn(
      engine::EngineServices services, std::shared_ptr<const records::LocalSigner> local_signer,
      DetectorSettings settings = {});
  ~EquivocationDetector();
  EquivocationDetector(const EquivocationDetector&) = delete;
  EquivocationDetector& operator=(const EquivocationDetector&) = delete;

 private:
  EquivocationDetector(engine::EngineServices services,
                       std::shared_ptr<const records::LocalSigner> local_signer,
                       DetectorSettings settings);
  void run();

  engine::EngineServices services_;
  std::shared_ptr<const records::LocalSigner> local_signer_;
  DetectorSettings settings_;
  std::mutex mutex_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace fenra::server::loops::equivocation
