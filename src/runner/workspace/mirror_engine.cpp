#include "runner/workspace/mirror_engine.h"

#include <boost/asio/io_context.hpp>
#include <exception>

#include "common/async/worker_pool.h"
#include "common/sys/files.h"
#include "runner/base/exec_error.h"
#include "runner/workspace/mirror_ops.h"
#include "runner/workspace/mirror_paths.h"

namespace vm::workspace {
namespace {

schema::Schema text(std::size_t max) {
  return schema::string().minCodePoints(1).maxCodePoints(max);
}

schema::Schema texts(std::size_t maxItems) {
  return schema::array(text(MIRROR_PATH_MAX)).min(1).max(static_cast<double>(maxItems));
}

class Engine : public office::MirrorEngine {
 public:
  Engine(boost::asio::io_context& io, MirrorEngineOptions options)
      : io_(io), pool_(options.pool ? options.pool : &defaultPool()), schema_(mirrorCallSchema()) {
    context_.secretFiles = std::move(options.secretFiles);
    context_.env = options.env ? std::move(*options.env) : proc::currentEnv();
    context_.home = options.home ? *options.home : files::homeDir();
  }

  schema::Result validate(const Json& call) override {
    return schema_.parse(call, schema::Texts::Standard);
  }

  void execute(const Json& call, std::function<void(office::Outcome)> done) override {
    auto context = context_;
    runAsync<Json>(
        *pool_, io_, [call, context] { return executeMirror(call, context); },
        [done = std::move(done)](Json data, std::exception_ptr error) {
          if (!error) return done(office::Outcome::success(std::move(data)));
          done(office::Outcome::failure(errorText(error, "ayna işlemi başarısız")));
        });
  }

 private:
  boost::asio::io_context& io_;
  WorkerPool* pool_;
  schema::Schema schema_;
  MirrorContext context_;
};

}  // namespace

schema::Schema mirrorCallSchema() {
  using namespace schema;
  const Schema root = text(MIRROR_PATH_MAX);
  const Schema noteFile =
      object({{"path", root}, {"content", string().maxCodePoints(MIRROR_MAX_FILE_BYTES)}});
  const Schema binFile =
      object({{"path", root}, {"base64", string().maxCodePoints(MIRROR_BIN_BASE64)}});
  return discriminated(
      "op",
      {
          {"mirror_list",
           object({{"op", string()}, {"root", root}, {"attachments", boolean().optional()}})},
          {"mirror_read_bin",
           object({{"op", string()}, {"root", root}, {"paths", texts(MIRROR_BIN_BATCH)}})},
          {"mirror_write_bin", object({{"op", string()},
                                       {"root", root},
                                       {"files", array(binFile).min(1).max(MIRROR_BIN_BATCH)}})},
          {"mirror_vaults", object({{"op", string()}})},
          {"mirror_read",
           object({{"op", string()}, {"root", root}, {"paths", texts(MIRROR_BATCH)}})},
          {"mirror_write", object({{"op", string()},
                                   {"root", root},
                                   {"files", array(noteFile).min(1).max(MIRROR_BATCH)}})},
          {"mirror_delete",
           object({{"op", string()}, {"root", root}, {"paths", texts(MIRROR_BATCH)}})},
      });
}

std::shared_ptr<office::MirrorEngine> makeMirrorEngine(boost::asio::io_context& io,
                                                       MirrorEngineOptions options) {
  return std::make_shared<Engine>(io, std::move(options));
}

}  // namespace vm::workspace
