#pragma once
// ECMAScript regular expressions (the subset the program's tables and rule files use) on PCRE2.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vm {

class JsRegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A match gave up on its limits (steps or time); the outcome is unknown.
class JsRegexLimitError : public JsRegexError {
 public:
  using JsRegexError::JsRegexError;
};

class JsRegex {
 public:
  // Bounds of one match beyond the engine's defaults, for callers that must answer in time
  // whatever the pattern and subject. `cpuTime` counts the calling thread's processor time, so a
  // busy machine does not make a match give up; zero means no bound of that kind.
  struct Budget {
    std::chrono::microseconds cpuTime{0};
    std::uint32_t matchLimit = 0;
  };

  struct Match {
    std::size_t begin = 0;  // byte offsets into the subject
    std::size_t end = 0;
    std::vector<std::optional<std::string>> groups;  // groups[0] is the whole match
  };

  // flags: any of "i", "g", "m", "s", "u" (others refused). Throws JsRegexError on a pattern
  // JavaScript would refuse or this engine cannot run with JavaScript's meaning.
  JsRegex(std::string_view pattern, std::string_view flags = "");
  ~JsRegex();
  JsRegex(JsRegex&&) noexcept;
  JsRegex& operator=(JsRegex&&) noexcept;
  JsRegex(const JsRegex&);
  JsRegex& operator=(const JsRegex&);

  // RegExp.prototype.test (searches anywhere unless anchored). Throws JsRegexError when the
  // match limit is hit.
  bool test(std::string_view subject) const;
  std::optional<Match> exec(std::string_view subject, std::size_t startByte = 0) const;
  // test() and exec() where the caller has decided what a subject the engine gives up on means:
  // `onGiveUp` for test, no match for exec. They throw nothing.
  bool testOr(std::string_view subject, bool onGiveUp) const noexcept;
  std::optional<Match> execOrNone(std::string_view subject, std::size_t startByte = 0) const;
  // test() within `budget`; throws JsRegexLimitError when a bound is hit.
  bool test(std::string_view subject, const Budget& budget) const;
  // String.prototype.replace with a "g" semantics choice by the caller; `$&` and `$1`.. expand.
  std::string replace(std::string_view subject, std::string_view replacement, bool all) const;

  const std::string& source() const { return source_; }
  const std::string& flags() const { return flags_; }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
  std::string source_;
  std::string flags_;
};

}  // namespace vm
