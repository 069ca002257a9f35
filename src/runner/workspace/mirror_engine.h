#pragma once
// The notes-vault mirror as the office link reaches it.
#include <memory>
#include <string>
#include <vector>

#include "common/sys/process.h"
#include "runner/base/schema.h"
#include "runner/office/engines.h"

namespace boost::asio {
class io_context;
}
namespace vm {
class WorkerPool;
}

namespace vm::workspace {

// The record of a `mirror` message without `t` and `id`; problems in the standard texts.
schema::Schema mirrorCallSchema();

struct MirrorEngineOptions {
  std::vector<std::string> secretFiles;  // the node's own secret files: never written or removed
  std::optional<proc::Env> env;          // vault discovery; default: the process's environment
  std::optional<std::string> home;       // default: the user's home folder
  WorkerPool* pool = nullptr;            // default: vm::defaultPool()
};

// Every call's file work runs on the pool; answers come back on `io`'s thread.
std::shared_ptr<office::MirrorEngine> makeMirrorEngine(boost::asio::io_context& io,
                                                       MirrorEngineOptions options);

}  // namespace vm::workspace
