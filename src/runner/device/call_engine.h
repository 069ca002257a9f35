#pragma once
// The device layer (the action table, the local gate, the executors) as the office link's
// CallEngine.
#include <memory>
#include <string>
#include <vector>

#include "runner/device/executors.h"
#include "runner/office/engines.h"

namespace boost::asio {
class io_context;
}

namespace vm::device {

struct DeviceCallSetup {
  std::string home;
  NativeExecutors native;
  std::vector<std::string> secretFiles;      // the node's own secret files, never read out
  vm::WorkerPool* pool = nullptr;            // nullptr: vm::defaultPool()
  std::shared_ptr<vm::Scheduler> scheduler;  // command time-outs; nullptr: the io's timers
};

std::shared_ptr<office::CallEngine> makeDeviceCallEngine(boost::asio::io_context& io,
                                                         DeviceCallSetup setup);

}  // namespace vm::device
