#pragma once
// Specialist cards as sub-agents: agy profiles in the overlay, claude's `--agents` text, and the
// traces of the sub-agents an agy turn opened, read back from agy's brain folder. Blocking.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text/json.h"

namespace vm::agents {

inline constexpr std::size_t kMaxSpecialistTraces = 200;

// Clears earlier specialist profiles of `<gemini>/config/agents` (the node's own profiles stay)
// and, with a cards folder, writes one profile per loaded card.
void writeAgySpecialists(const std::string& gemini, const std::optional<std::string>& cardsDir,
                         const std::vector<std::string>& references, const std::string& cwd);

// The agents JSON for claude's `--agents`, or nullopt when no card loads.
std::optional<std::string> claudeAgentsJson(const std::optional<std::string>& cardsDir,
                                            const std::vector<std::string>& references);

// One trace (`SpecialistTrace` without card, role, cli and conversationId filled in by the
// caller) from a transcript's JSON lines.
Json traceFromTranscript(std::string_view transcript);

// The traces of sub-agents whose metadata changed at or after `since`, ordered by start, at most
// 200. A missing brain folder gives none; unreadable files are skipped.
std::vector<Json> collectSpecialists(const std::string& gemini,
                                     std::chrono::system_clock::time_point since);

}  // namespace vm::agents
