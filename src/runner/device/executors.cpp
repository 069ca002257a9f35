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

void runNative(const DeviceAction& action, const ExecContext& context, ResultCallback done) {
  const NativeExecutors& native = context.native;
  const std::string& name = action.action;
  try {
    if (name == "open_url") {
      if (!native.openUrl) return fail(done, "adres açma bu düğümde yok");
      const std::string url = action.params.value("url", std::string());
      native.openUrl(url, [url, done](Json, std::exception_ptr error) {
        Json out = Json::object();
        out["opened"] = url;
        done(error ? Json() : std::move(out), error);
      });
    } else if (name == "screenshot") {
      if (!native.screenshot) return fail(done, "ekran görüntüsü bu düğümde yok");
      native.screenshot(done);
    } else if (name == "desktop_act") {
      if (!native.desktopAct) return fail(done, "masaüstü kontrol sürücüsü bu düğümde yok");
      native.desktopAct(action.params, done);
    } else if (name == "browser_read") {
      if (!native.browserRead) return fail(done, "tarayıcı eklentisi düğüme bağlı değil");
      native.browserRead(done);
    } else if (name == "browser_act") {
      if (!native.browserAct) return fail(done, "tarayıcı eklentisi düğüme bağlı değil");
      native.browserAct(action.params, done);
    } else {
      fail(done, "bilinmeyen eylem: " + name);
    }
  } catch (...) {
    done(Json(), std::current_exception());
  }
}

void dispatchFile(boost::asio::io_context& io, const DeviceAction& action,
                  const ExecContext& context, ResultCallback answer) {
  const std::string& name = action.action;
  const Json& params = action.params;
  const std::string& home = context.home;
  if (name == "read_file") {
    onPool(
        io, context,
        [params, home, secrets = context.secretFiles] {
          return detail::readFileAction(params, home, secrets);
        },
        std::move(answer));
  } else if (name == "list_dir") {
    onPool(
        io, context,
        [params, home, prewrite = context.prewrite] {
          return detail::listDirAction(params, home, prewrite);
        },
        std::move(answer));
  } else {
    const bool approved = context.approved;
    onPool(
        io, context,
        [params, home, approved] { return detail::writeFileAction(params, home, approved); },
        std::move(answer));
  }
}

void dispatch(boost::asio::io_context& io, const DeviceAction& action, const ExecContext& context,
              const ResultCallback& answer) {
  if (action.action == "run_command") {
    detail::runCommandAction(io, action.params, context, answer);
  } else {
    runNative(action, context, answer);
  }
}

}  // namespace

bool isFileAction(const std::string& name) {
  return name == "read_file" || name == "list_dir" || name == "write_file";
}

void execute(boost::asio::io_context& io, const DeviceAction& action, const ExecContext& context,
             ResultCallback done) {
  if (isFileAction(action.action)) {
    // The pool's answer already arrives once, on io's thread, with io kept running until then:
    // no second hop through onIo.
    auto once = std::make_shared<ResultCallback>(std::move(done));
    try {
      dispatchFile(io, action, context, [once](Json data, std::exception_ptr error) {
        (*once)(std::move(data), error);
      });
    } catch (...) {
      onIo(io, std::move(*once))(Json(), std::current_exception());
    }
    return;
  }
  ResultCallback answer = onIo(io, std::move(done));
  try {
    dispatch(io, action, context, answer);
  } catch (...) {
    answer(Json(), std::current_exception());
  }
}

}  // namespace vm::device
