#pragma once
// Specialist cards: Markdown files with a YAML front matter in the cards folder, each one a
// sub-agent an office chief may open. Read anew for every turn; blocking.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/text/json.h"

namespace vm::agents {

struct SpecialistCard {
  std::string id;
  std::string name;
  std::optional<std::string> original;
  std::string description;
  Json definition;   // the whole validated front matter
  std::string body;  // trimmed
};

class CardDefinitionError : public std::runtime_error {
 public:
  CardDefinitionError(std::string file, std::vector<std::string> issues);
  const std::string& file() const { return file_; }
  const std::vector<std::string>& issues() const { return issues_; }

 private:
  std::string file_;
  std::vector<std::string> issues_;
};

// The department ids a card may name.
const std::vector<std::string>& cardDepartments();

// Whether `reference` is "<department>/<card id>" in the allowed spelling.
bool isSpecialistPath(const std::string& reference);

// `file` is the path relative to the cards folder ("<department>/<id>.md"); throws
// CardDefinitionError.
SpecialistCard parseCardFile(const std::string& file, const std::string& text);

// The cards of the references, in their order; invalid references and cards that cannot be read
// or parsed are skipped. Card files must be regular files inside the cards folder (links that
// lead out of it are skipped) and at most 1 MiB.
std::vector<SpecialistCard> loadCards(const std::string& cardsDir,
                                      const std::vector<std::string>& references);

// The agy sub-agent profile of one card.
std::string cardProfileText(const SpecialistCard& card, const std::string& cwd);

}  // namespace vm::agents
