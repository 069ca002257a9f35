// Specialist cards: YAML front matter, its record and the body, read as loadCards reads a file
// (made well-formed first); then the sub-agent profile written from a card that passed.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "common/text/jstext.h"
#include "runner/agents/cards.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  vm::agents::SpecialistCard card;
  try {
    card = vm::agents::parseCardFile("muhendislik/kod-inceleme.md", vm::js::toWellFormed(raw));
  } catch (const std::exception&) {
    return 0;  // loadCards leaves such a card out
  }
  check(card.id == "kod-inceleme");
  const std::string profile = vm::agents::cardProfileText(card, "/w");
  // The card's texts stay values of the profile's front matter; they never add keys to it.
  check(profile.rfind("---\n", 0) == 0);
  const std::size_t close = profile.find("\n---\n", 4);
  check(close != std::string::npos);
  const YAML::Node front = YAML::Load(profile.substr(4, close - 4));
  check(front.IsMap() && front.size() == 6);
  check(front["name"].as<std::string>() == card.id);
  return 0;
}
