#include "common/async/scheduler.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vm {
namespace {

class AsioScheduler : public Scheduler {
 public:
  explicit AsioScheduler(boost::asio::io_context& io) : io_(io) {}

  Cancel after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
    std::weak_ptr<boost::asio::steady_timer> weak = timer;
    return [weak] {
      if (auto t = weak.lock()) t->cancel();
    };
  }

 private:
  boost::asio::io_context& io_;
};

}  // namespace

std::shared_ptr<Scheduler> makeAsioScheduler(boost::asio::io_context& io) {
  return std::make_shared<AsioScheduler>(io);
}

}  // namespace vm
