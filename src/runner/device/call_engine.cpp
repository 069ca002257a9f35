#include "runner/device/call_engine.h"

#include <boost/asio/io_context.hpp>

#include "runner/base/exec_error.h"
#include "runner/device/action_table.h"
#include "runner/device/local_gate.h"

namespace vm::device {
namespace {

using office::CallEngine;
using office::Outcome;

class DeviceCallEngine final : public CallEngine {
 public:
  DeviceCallEngine(boost::asio::io_context& io, DeviceCallSetup setup)
      : io_(io),
        secretFiles_(std::make_shared<const std::vector<std::string>>(setup.secretFiles)),
        setup_(std::move(setup)) {}

  Checked validate(Json action, Json params) override {
    DeviceActionParse parsed = parseDeviceAction(std::move(action), std::move(params));
    if (!parsed.action) return {nullptr, std::move(parsed.problem)};
    return {std::make_shared<const DeviceAction>(std::move(*parsed.action)), {}};
  }

  std::optional<std::string> gate(const Action& action,
                                  const std::optional<std::string>& approvalId,
                                  const GateState& state) override {
    return localGate(action, approvalId, state.level, state.hardFloor, setup_.home);
  }

  void execute(std::shared_ptr<const Action> action, Run run,
               std::function<void(Outcome)> done) override {
    const ActionRow* row = rowOf(*action);
    ExecContext ctx;
    ctx.home = setup_.home;
    ctx.approved = run.approved;
    // Only what the row uses is copied: a small read is the common call.
    if (row && row->runs == Runs::Native) {
      ctx.native = wrapNative(*action, setup_.native, run.hardFloorNow);
    }
    if (row && row->runs == Runs::File) ctx.secretFiles = secretFiles_;
    ctx.cancel = run.cancel;
    ctx.pool = setup_.pool;
    ctx.scheduler = setup_.scheduler;
    ctx.prewrite = true;  // the answer's data is only written into the result frame
    device::execute(io_, *action, ctx,
                    [action, done = std::move(done)](Json data, std::exception_ptr error) {
                      if (error) return done(Outcome::failure(errorText(error)));
                      done(Outcome::success(std::move(data)));
                    });
  }

  std::string sanitize(std::string_view message) override { return sanitizeAgentRefusal(message); }

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<const std::vector<std::string>> secretFiles_;
  DeviceCallSetup setup_;
};

}  // namespace

std::shared_ptr<office::CallEngine> makeDeviceCallEngine(boost::asio::io_context& io,
                                                         DeviceCallSetup setup) {
  return std::make_shared<DeviceCallEngine>(io, std::move(setup));
}

}  // namespace vm::device
