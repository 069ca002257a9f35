#include "shell/app/timer_thread.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vm::shell {

struct TimerThread::Context {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
      boost::asio::make_work_guard(io)};
  std::shared_ptr<Scheduler> scheduler = makeAsioScheduler(io);  // destroyed before `io`
};

TimerThread::TimerThread()
    : context_(std::make_shared<Context>()),
      scheduler_(context_, context_->scheduler.get()),
      thread_([context = context_] { context->io.run(); }) {}

TimerThread::~TimerThread() {
  context_->io.stop();
  thread_.join();
}

}  // namespace vm::shell
