#include "runner/device/executors.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "common/async/worker_pool.h"
#include "common/text/json_text.h"
#include "runner/base/exec_error.h"
#include "runner/device/action_table.h"
#include "runner/device/actions_impl.h"

namespace vm::device {
namespace {

// Native executors may answer from any thread, more than once by mistake: the caller hears
// exactly once, on its own thread. The io_context is kept running until then.
ResultCallback onIo(boost::asio::io_context& io, ResultCallback done) {
  struct Pending {
    ResultCallback done;
    std::atomic<bool> fired{false};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  };
  auto pending = std::make_shared<Pending>();
  pending->done = std::move(done);
  pending->guard.emplace(io.get_executor());
  return [&io, pending](Json data, std::exception_ptr error) {
    if (pending->fired.exchange(true)) return;
    boost::asio::post(io, [pending, data = std::move(data), error]() mutable {
      pending->guard.reset();
      pending->done(std::move(data), error);
    });
  };
}

void fail(const ResultCallback& done, const std::string& message) {
  done(Json(), std::make_exception_ptr(ExecError(message)));
}

void onPool(boost::asio::io_context& io, const ExecContext& context, std::function<Json()> work,
            ResultCallback done) {
  WorkerPool& pool = context.pool ? *context.pool : defaultPool();
  if (context.prewrite) {
    work = [work = std::move(work)] { return json::prewritten(work()); };
  }
  runAsync<Json>(pool, io, std::move(work),
                 [done = std::move(done)](Json data, std::exception_ptr error) {
                   done(std::move(data), error);
                 });
}

}  // namespace

bool isFileAction(const std::string& name) {
  const ActionRow* row = findAction(name);
  return row && row->runs == Runs::File;
}

void execute(boost::asio::io_context& io, const DeviceAction& action, const ExecContext& context,
             ResultCallback done) {
  const ActionRow* row = rowOf(action);
  if (row && row->runs == Runs::File) {
    // The pool's answer already arrives once, on io's thread, with io kept running until then:
    // no second hop through onIo.
    auto once = std::make_shared<ResultCallback>(std::move(done));
    try {
      row->execute(io, action, context, [once](Json data, std::exception_ptr error) {
        (*once)(std::move(data), error);
      });
    } catch (...) {
      onIo(io, std::move(*once))(Json(), std::current_exception());
    }
    return;
  }
  ResultCallback answer = onIo(io, std::move(done));
  if (!row) return fail(answer, "bilinmeyen eylem: " + action.action);
  try {
    row->execute(io, action, context, answer);
  } catch (...) {
    answer(Json(), std::current_exception());
  }
}

}  // namespace vm::device

namespace vm::device::detail {
namespace {

// What the file work needs of the context, taken along to the pool.
struct FileArgs {
  std::string home;
  std::shared_ptr<const std::vector<std::string>> secretFiles;
  bool approved = false;
  bool prewrite = false;
};

void onPoolWith(boost::asio::io_context& io, const DeviceAction& action, const ExecContext& context,
                ResultCallback done, Json (*work)(const Json& params, const FileArgs& args)) {
  FileArgs args{context.home, context.secretFiles, context.approved, context.prewrite};
  onPool(
      io, context,
      [work, params = action.params, args = std::move(args)] { return work(params, args); },
      std::move(done));
}

}  // namespace

void readFileExecutor(boost::asio::io_context& io, const DeviceAction& action,
                      const ExecContext& context, ResultCallback done) {
  onPoolWith(io, action, context, std::move(done), [](const Json& params, const FileArgs& args) {
    static const std::vector<std::string> kNone;
    return readFileAction(params, args.home, args.secretFiles ? *args.secretFiles : kNone);
  });
}

void listDirExecutor(boost::asio::io_context& io, const DeviceAction& action,
                     const ExecContext& context, ResultCallback done) {
  onPoolWith(io, action, context, std::move(done), [](const Json& params, const FileArgs& args) {
    return listDirAction(params, args.home, args.prewrite);
  });
}

void writeFileExecutor(boost::asio::io_context& io, const DeviceAction& action,
                       const ExecContext& context, ResultCallback done) {
  onPoolWith(io, action, context, std::move(done), [](const Json& params, const FileArgs& args) {
    return writeFileAction(params, args.home, args.approved);
  });
}

}  // namespace vm::device::detail
