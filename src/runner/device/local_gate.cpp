#include "runner/device/local_gate.h"

#include <memory>
#include <utility>

#include "common/text/jstext.h"
#include "runner/base/exec_error.h"
#include "runner/base/jsregex.h"
#include "runner/device/action_table.h"
#include "runner/device/classify.h"
#include "runner/safety/targets.h"

namespace vm::device {
namespace {

const char* const kBrowserFloorRefusal =
    "Sert sınır: şifre/kart alanı ya da ödeme/gönderme düğmesi. Bu adımı kullanıcı kendisi "
    "yapmalı.";

const char* const kBrowserReadEmpty =
    "Sert sınır denetlenemedi: tarayıcı eklentisi sayfa verisi döndürmedi.";

const Json* elementAt(const Json& page, const Json& index) {
  if (!page.is_object()) return nullptr;
  auto it = page.find("elements");
  if (it == page.end() || !it->is_array()) return nullptr;
  for (const Json& element : *it) {
    if (element.is_object() && element.contains("i") && element.at("i").is_number() &&
        element.at("i") == index) {
      return &element;
    }
  }
  return nullptr;
}

// browser_act that looks at its target first: a refused target fails without acting.
std::function<void(const Json&, ResultCallback)> guardedBrowserAct(
    NativeExecutors native, std::function<bool()> hardFloorNow) {
  return [native = std::move(native), hardFloorNow = std::move(hardFloorNow)](const Json& params,
                                                                              ResultCallback done) {
    const std::string type = params.value("type", std::string());
    const bool checked = (type == "type" || type == "click") && params.contains("index") &&
                         (!hardFloorNow || hardFloorNow());
    if (!checked) {
      native.browserAct(params, std::move(done));
      return;
    }
    if (!native.browserRead) {
      done(Json(), std::make_exception_ptr(ExecError("tarayıcı eklentisi düğüme bağlı değil")));
      return;
    }
    native.browserRead(
        [native, params, type, done = std::move(done)](Json page, std::exception_ptr error) {
          if (error) {
            done(Json(), error);
            return;
          }
          // Without the page the target cannot be checked, so nothing is sent.
          if (page.is_null() || json::isUndefined(page)) {
            done(Json(), std::make_exception_ptr(ExecError(kBrowserReadEmpty)));
            return;
          }
          const Json* element = elementAt(page, params["index"]);
          if (element &&
              safety::classifyBrowserTarget(*element, type).kind == safety::ActionKind::Floor) {
            done(Json(), std::make_exception_ptr(ExecError(kBrowserFloorRefusal)));
            return;
          }
          native.browserAct(params, done);
        });
  };
}

}  // namespace

std::optional<std::string> localGate(const DeviceAction& action,
                                     const std::optional<std::string>& approvalId,
                                     safety::DeviceLevel level, bool hardFloor,
                                     std::string_view home) {
  const bool approved = approvalId && !approvalId->empty();
  return safety::levelGate(classifyDeviceAction(action, home), level, hardFloor, approved);
}

NativeExecutors wrapNative(const DeviceAction& action, NativeExecutors native,
                           std::function<bool()> hardFloorNow) {
  const ActionRow* row = rowOf(action);
  if (!row || !row->wrap) return native;
  return row->wrap(std::move(native), std::move(hardFloorNow));
}

NativeExecutors guardBrowserAct(NativeExecutors native, std::function<bool()> hardFloorNow) {
  if (!native.browserAct) return native;
  NativeExecutors wrapped = native;
  wrapped.browserAct = guardedBrowserAct(std::move(native), std::move(hardFloorNow));
  return wrapped;
}

std::string sanitizeAgentRefusal(std::string_view message) {
  static const JsRegex bypass(
      R"re((?:--no-verify\b|--dangerously-skip-permissions\b|\b(?:ECC|GATEGUARD|VELMORAN|OFIS)_[A-Z0-9_]+=\S*))re",
      "i");
  static const JsRegex blanks(R"re([ \t]{2,})re");
  std::string out;
  try {
    out = bypass.replace(message, "[kısıtlı-bayrak]", true);
    out = blanks.replace(out, " ", true);
  } catch (const JsRegexError&) {
    // A text the engine cannot scan is not sent on as it is: it may hold what had to go.
    out = "[kısıtlı-bayrak]";
  }
  return js::trim(out);
}

}  // namespace vm::device
