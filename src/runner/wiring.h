#pragma once
// The real engines behind run's seams: the office link, the browser-extension bridge and the
// desktop shell's bridge client.
#include "runner/run.h"

namespace vm::runner {

RunSeams productionSeams(boost::asio::io_context& io);

}  // namespace vm::runner
