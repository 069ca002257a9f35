#include "runner/office/device_calls.h"

#include <boost/asio/io_context.hpp>

#include "runner/base/exec_error.h"
#include "runner/device/local_gate.h"

namespace vm::office {
namespace {

class DeviceAction final : public CallEngine::Action {
 public:
  explicit DeviceAction(vm::device::DeviceAction action) : action_(std::move(action)) {}
  std::string name() const override { return action_.action; }
  const vm::device::DeviceAction& get() const { return action_; }

 private:
  vm::device::DeviceAction action_;
};

class DeviceCallEngine final : public CallEngine {
 public:
  DeviceCallEngine(boost::asio::io_context& io, DeviceCallSetup setup)
      : io_(io), setup_(std::move(setup)) {}

  Checked validate(const Json& action, const Json& params) override {
    vm::device::DeviceActionParse parsed = vm::device::parseDeviceAction(action, params);
    if (!parsed.action) return {nullptr, parsed.problem};
    return {std::make_shared<DeviceAction>(std::move(*parsed.action)), {}};
  }

  std::optional<std::string> gate(const Action& action,
                                  const std::optional<std::string>& approvalId,
                                  const GateState& state) override {
    const auto& typed = static_cast<const DeviceAction&>(action).get();
    return vm::device::localGate(typed, approvalId, state.level, state.hardFloor, setup_.home);
  }

  void execute(std::shared_ptr<const Action> action, Run run,
               std::function<void(Outcome)> done) override {
    auto typed = std::static_pointer_cast<const DeviceAction>(action);
    const std::string& name = typed->get().action;
    vm::device::ExecContext ctx;
    ctx.home = setup_.home;
    ctx.approved = run.approved;
    // Only what the action uses is copied: a small read is the common call.
    if (!vm::device::isFileAction(name) && name != "run_command") {
      ctx.native = vm::device::wrapNative(typed->get(), setup_.native, run.hardFloorNow);
    }
    if (name == "read_file") ctx.secretFiles = setup_.secretFiles;
    ctx.cancel = run.cancel;
    ctx.pool = setup_.pool;
    ctx.scheduler = setup_.scheduler;
    ctx.prewrite = true;  // the answer's data is only written into the result frame
    vm::device::execute(io_, typed->get(), ctx,
                        [typed, done = std::move(done)](Json data, std::exception_ptr error) {
                          if (error) return done(Outcome::failure(errorText(error)));
                          done(Outcome::success(std::move(data)));
                        });
  }

  std::string sanitize(std::string_view message) override {
    return vm::device::sanitizeAgentRefusal(message);
  }

 private:
  boost::asio::io_context& io_;
  DeviceCallSetup setup_;
};

}  // namespace

std::shared_ptr<CallEngine> makeDeviceCallEngine(boost::asio::io_context& io,
                                                 DeviceCallSetup setup) {
  return std::make_shared<DeviceCallEngine>(io, std::move(setup));
}

}  // namespace vm::office
