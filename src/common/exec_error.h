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

}  // namespace vm
