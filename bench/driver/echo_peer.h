#pragma once
#include <string>

namespace vm::bench {

// Runs until the driver closes the link. `repliesFile`: one line per action,
// `<action>\t<answer before the id>\t<answer after the id>`.
int runEcho(int port, const std::string& token, const std::string& repliesFile);

}  // namespace vm::bench
