#pragma once
// The office's messages as typed records, read once from the frame where it arrives. A reader
// takes what it needs out of the frame (the frame is the dispatcher's and dies after it) and
// returns nullopt for a message this node does not answer (no id, say): such a frame is ignored,
// as the office expects.
#include <optional>
#include <string>

#include "common/text/json.h"
#include "runner/office/turn_contract.h"
#include "runner/office/wire.h"

namespace vm::office::inbound {

// welcome / config.
struct Settings {
  wire::LinkSettings settings;
  bool welcome = false;
};
std::optional<Settings> readSettings(Json& message);

// run_cancel (`id`) and bot_cancel (`runId`).
struct Cancel {
  std::string id;
};
std::optional<Cancel> readRunCancel(Json& message);
std::optional<Cancel> readBotCancel(Json& message);

// run: the body read against the turn record (`record`, with the turn engine's hooks) into the
// turn contract's RunBody.
struct Run {
  std::string id;
  std::optional<RunBody> body;  // nullopt when the body failed its record
  std::string problem;          // then its first problem
};
std::optional<Run> readRun(Json& message, const schema::Schema& record);

// bot_run: the engine checks the whole message (its own record names `t` and `runId`).
struct BotRun {
  std::string runId;
  const Json* message = nullptr;  // the frame; lives as long as the dispatch
};
std::optional<BotRun> readBotRun(Json& message);

// mirror / keys / verify: the engine's own record reads the message without its envelope.
struct Service {
  std::string id;
  const Json* call = nullptr;  // the frame without `t` and `id`; lives as long as the dispatch
};
std::optional<Service> readService(Json& message);

// call: one device action.
struct Call {
  std::string id;
  Json action;
  Json params;  // an object; absent or null counts as {}
  std::optional<std::string> approvalId;
};
std::optional<Call> readCall(Json& message);

// term_*: the terminal record chosen by `t`; an invalid one is ignored.
struct Terminal {
  std::string t;
  std::string id;
  std::optional<std::string> cwd;   // term_open
  std::optional<std::string> repo;  // term_dirs
  std::string data;                 // term_in
  int cols = 0;                     // term_open, term_resize
  int rows = 0;
};
std::optional<Terminal> readTerminal(Json& message);

}  // namespace vm::office::inbound
