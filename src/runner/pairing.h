#pragma once
// Headless pairing: trading a pairing code from the office panel for a device id and token.
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vm::runner {

// A pairing failure; the message is the Turkish text shown to the user.
class PairError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The panel's origin (scheme, host, port). A text without "://" is taken as https. Throws
// PairError "Panel adresi geçersiz." or, for plain http off this computer, the https demand.
std::string normalizePanelUrl(std::string_view address);

struct PairRequest {
  std::string panelUrl;
  std::string code;
  std::string name;
  std::string platform;
  std::string arch;
};

struct PairResult {
  std::string origin;
  std::string deviceId;
  std::string token;
  std::string level;  // as the office sent it ("approve" when it sent none)
  bool hardFloor = true;
};

struct PairOptions {
  long timeoutMs = 15000;  // the whole exchange, reply body included
};

// POST <origin>/api/devices/pair. Redirects are not followed: a 3xx fails like any other
// non-2xx status. Throws PairError.
PairResult pairWithPanel(const PairRequest& request, const PairOptions& options = {});

// The label of a device level ("Yalnız oku", "Onay kapısı", "Tam otomatik"); nullopt for a
// level that is none of the three.
std::optional<std::string> levelLabel(std::string_view level);

// The `pair` sub-command after its options were read: pairs, merges the reply into the config
// at `configPath` and logs the outcome. Returns the exit code (0 paired, 1 failed).
int runPair(const PairRequest& request, const std::filesystem::path& configPath, std::ostream& err,
            const PairOptions& options = {});

}  // namespace vm::runner
