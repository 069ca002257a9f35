#include "shell/app/app_config.h"

#include <system_error>

#include "common/sys/files.h"
#include "shell/json/reader.h"

namespace vm::shell {
namespace {

using nlohmann::ordered_json;

template <typename T>
ordered_json orNull(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\n\r\f\v");
  return std::string(text.substr(begin, end - begin + 1));
}

using json::TextReader;

std::optional<std::uint32_t> readMaxTurns(TextReader& reader) {
  const json::Value value = reader.readValue();
  if (value.isNull()) return std::nullopt;
  if (value.isNumber() && value.asNumber().kind == json::Number::Kind::U64 &&
      value.asNumber().u <= 0xFFFFFFFFull) {
    return static_cast<std::uint32_t>(value.asNumber().u);
  }
  TextReader::fail(json::invalidType(json::unexpected(value), "u32"));
}

// Field i of the record, in the order of the positional form.
void readField(TextReader& reader, AppConfig& c, int field) {
  switch (field) {
    case 0:
      c.panel_url = reader.readOptionalString();
      break;
    case 1:
      c.device_id = reader.readOptionalString();
      break;
    case 2:
      c.token = reader.readOptionalString();
      break;
    case 3:
      c.token_in_keyring = reader.readOptionalBool();
      break;
    case 4:
      c.open_at_login = reader.readOptionalBool();
      break;
    case 5:
      c.allow_terminal = reader.readOptionalBool();
      break;
    case 6:
      c.work_root = reader.readOptionalString();
      break;
    default:
      c.max_turns = readMaxTurns(reader);
      break;
  }
}

constexpr std::string_view kFieldNames[] = {"panel_url",        "device_id",     "token",
                                            "token_in_keyring", "open_at_login", "allow_terminal",
                                            "work_root",        "max_turns"};

AppConfig readObject(TextReader& reader, TextReader::MemberCursor& members) {
  AppConfig config;
  bool seen[8] = {};
  while (auto key = members.nextKey()) {
    members.colon();
    int field = -1;
    for (int i = 0; i < 8; ++i) {
      if (*key == kFieldNames[i]) field = i;
    }
    if (field < 0) {
      reader.skipValue();
      continue;
    }
    if (seen[field]) TextReader::fail(json::duplicateField(*key));
    seen[field] = true;
    readField(reader, config, field);
  }
  return config;
}

AppConfig readArray(TextReader& reader, TextReader::ElementCursor& elements) {
  AppConfig config;
  for (int i = 0; i < 8; ++i) {
    if (!elements.next())
      TextReader::fail(json::invalidLength(i, "struct AppConfig with 8 elements"));
    readField(reader, config, i);
  }
  if (elements.next()) TextReader::fail(json::invalidLength(9, "fewer elements in array"));
  return config;
}

}  // namespace

std::string serializeAppConfig(const AppConfig& c) {
  ordered_json doc = ordered_json::object();
  doc["panel_url"] = orNull(c.panel_url);
  doc["device_id"] = orNull(c.device_id);
  doc["token_in_keyring"] = orNull(c.token_in_keyring);
  doc["open_at_login"] = orNull(c.open_at_login);
  doc["allow_terminal"] = orNull(c.allow_terminal);
  doc["work_root"] = orNull(c.work_root);
  doc["max_turns"] = orNull(c.max_turns);
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<AppConfig> deserializeAppConfig(std::string_view text) {
  auto result = json::readText<AppConfig>(text, [](TextReader& reader) {
    return reader.readStruct<AppConfig>(
        "struct AppConfig",
        [&](TextReader::MemberCursor& members) { return readObject(reader, members); },
        [&](TextReader::ElementCursor& elements) { return readArray(reader, elements); });
  });
  if (!result) return std::nullopt;
  return std::move(*result);
}

std::filesystem::path settingsFolder(const std::filesystem::path& settingsPath) {
  const auto parent = settingsPath.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Status saveToken(Platform& platform, const std::filesystem::path& folder,
                 const std::string& token) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Status::failure(ec.message());
  const auto failure = platform.protectSecret(folder / kTokenFile, token);
  if (!failure) return Status::success();
  if (failure->notStarted) return Status::failure("DPAPI çalıştırılamadı: " + failure->message);
  return Status::failure("DPAPI şifreleme hatası: " + trim(failure->message));
}

Status writeConfig(Platform& platform, const std::filesystem::path& settingsPath,
                   const AppConfig& config) {
  return platform.writeFileAtomic(settingsPath, serializeAppConfig(config), false);
}

Status saveConfig(Platform& platform, const std::filesystem::path& settingsPath,
                  const AppConfig& config) {
  AppConfig copy = config;
  if (!copy.token || isBlank(*copy.token)) return writeConfig(platform, settingsPath, copy);
  Status saved = saveToken(platform, settingsFolder(settingsPath), *copy.token);
  if (!saved) return saved;
  copy.token_in_keyring = true;
  return writeConfig(platform, settingsPath, copy);
}

AppConfig loadConfig(Platform& platform, const std::filesystem::path& settingsPath) {
  const auto folder = settingsFolder(settingsPath);
  AppConfig config;
  try {
    if (auto parsed = deserializeAppConfig(files::readFile(settingsPath))) {
      config = std::move(*parsed);
    }
  } catch (const std::system_error&) {
    // Missing or unreadable: all fields absent, nothing reported.
  }
  if (config.token && !isBlank(*config.token)) {
    if (saveToken(platform, folder, *config.token)) {
      config.token_in_keyring = true;
      (void)writeConfig(platform, settingsPath, config);
    }
    return config;
  }
  if (config.token_in_keyring == true) {
    config.token.reset();
    const auto file = folder / kTokenFile;
    std::error_code ec;
    (void)std::filesystem::status(file, ec);
    if (!ec && std::filesystem::exists(file, ec)) {
      if (auto secret = platform.unprotectSecret(file)) {
        std::string token = trim(*secret);
        if (!token.empty()) config.token = std::move(token);
      }
    }
  }
  return config;
}

}  // namespace vm::shell
