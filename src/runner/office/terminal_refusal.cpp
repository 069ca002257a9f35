// A node without a terminal engine still answers `term_*` messages: every shell is refused with
// the texts a real host would use, and nothing pretends to have started.
#include "common/text/json.h"
#include "runner/office/client_impl.h"

namespace vm::office {

std::optional<std::string> terminalRefusal(bool allowed, DeviceLevel level) {
  if (!allowed) {
    return std::string(
        "Bu düğümde terminal kapalı. Masaüstünde tepsi menüsünden \"Terminale izin ver\"i aç "
        "(başsızda: velmoran-node run --allow-terminal).");
  }
  if (level == DeviceLevel::Read)
    return std::string("Bu cihaz yalnız okumaya açık; terminal kapalı.");
  return std::nullopt;
}

namespace {

class RefusingTerminal : public TerminalEngine {
 public:
  void attach(TerminalContext context) override { ctx_ = std::move(context); }
  bool hasPty() const override { return false; }

  void open(const std::string& id, const std::optional<std::string>&, int, int) override {
    auto reason = terminalRefusal(ctx_.allowed && ctx_.allowed(),
                                  ctx_.level ? ctx_.level() : DeviceLevel::Read);
    std::string text = reason ? *reason : "kabuk başlatılamadı: bu düğümde terminal desteği yok";
    if (ctx_.send) ctx_.send(wire::termExit(id, std::nullopt, text));
  }
  // No shell is ever open, so there is nothing to feed, resize or close.
  void input(const std::string&, const std::string&) override {}
  void resize(const std::string&, int, int) override {}
  void close(const std::string&, const std::optional<std::string>&) override {}
  void closeAll(const std::string&) override {}
  void enforce() override {}
  void dirs(const std::optional<std::string>&, std::function<void(Outcome)> done) override {
    done(Outcome::failure("bu düğümde terminal desteği yok"));
  }

 private:
  TerminalContext ctx_;
};

}  // namespace

std::shared_ptr<TerminalEngine> makeRefusingTerminal() {
  return std::make_shared<RefusingTerminal>();
}

}  // namespace vm::office
