#pragma once
#include <exception>
#include <stdexcept>
#include <string>

namespace vm {

// The runner's own refusal and failure texts (Turkish, addressed to the office). The message is
// sent as the result's error unchanged (the office link cuts it).
class ExecError : public std::runtime_error {
 public:
  explicit ExecError(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  std::exception_ptr cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The message of a caught failure: what() of a std::exception, else `fallback`.
inline std::string errorText(const std::exception_ptr& error,
                             const std::string& fallback = "bilinmeyen hata") {
  if (!error) return fallback;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return fallback;
}

}  // namespace vm
