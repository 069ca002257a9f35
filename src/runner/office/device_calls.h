#pragma once
// The device layer (validation, local gate, executors) as the office link's CallEngine.
#include <memory>
#include <string>
#include <vector>

#include "runner/device/executors.h"
#include "runner/office/engines.h"

namespace boost::asio {
class io_context;
}

namespace vm::office {

struct DeviceCallSetup {
  std::string home;
  vm::device::NativeExecutors native;
  std::vector<std::string> secretFiles;      // the node's own secret files, never read out
  vm::WorkerPool* pool = nullptr;            // nullptr: vm::defaultPool()
  std::shared_ptr<vm::Scheduler> scheduler;  // command time-outs; nullptr: the io's timers
};

std::shared_ptr<CallEngine> makeDeviceCallEngine(boost::asio::io_context& io,
                                                 DeviceCallSetup setup);

}  // namespace vm::office
