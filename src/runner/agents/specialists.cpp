#include "runner/agents/specialists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/text/jstext.h"
#include "runner/agents/agy_home.h"
#include "runner/agents/cards.h"

namespace vm::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMetadataBytes = 1u << 20;
constexpr std::size_t kMaxTranscriptBytes = 64u << 20;
constexpr std::size_t kDetailUnits = 120;

const char* const kOfficeRule =
    "Ofis kuralı: yalnız sana verilen alt işi yap, sonucu kısa ve kanıtlı raporla; şef "
    "istemedikçe dışarıya bir şey gönderme.";

bool isOwnProfile(const std::string& name) {
  return name == "karar.md" || name == "is.md" || name == "is_uzman.md";
}

// A regular file's first `cap` bytes; nullopt for anything else (a FIFO must not hold the turn).
std::optional<std::string> readRegular(const fs::path& path, std::size_t cap,
                                       bool* complete = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  ssize_t n = 0;
  while (data.size() < cap && (n = ::read(fd, buf, std::min(sizeof buf, cap - data.size()))) > 0) {
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  if (complete) *complete = data.size() < cap;
  return data;
}

std::string textMember(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json detailOf(const Json& call) {
  auto args = call.find("args");
  if (args == call.end() || !args->is_object()) return nullptr;
  std::string detail;
  if (textMember(call, "name") == "call_mcp_tool") {
    detail = textMember(*args, "ToolName");
  } else {
    for (const char* key : {"CommandLine", "AbsolutePath", "DirectoryPath", "TargetFile"}) {
      auto it = args->find(key);
      if (it != args->end() && it->is_string()) {
        detail = it->get<std::string>();
        break;
      }
    }
  }
  detail = vm::js::cutUtf16(detail, kDetailUnits);
  return detail.empty() ? Json(nullptr) : Json(detail);
}

bool isPlainSegment(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

void writeAgySpecialists(const std::string& gemini, const std::optional<std::string>& cardsDir,
                         const std::vector<std::string>& references, const std::string& cwd) {
  const fs::path agents = fs::path(gemini) / "config" / "agents";
  fs::create_directories(agents);
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(agents)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".md") && !isOwnProfile(name)) stale.push_back(entry.path());
  }
  for (const auto& path : stale) fs::remove_all(path);
  if (!cardsDir) return;
  for (const auto& card : loadCards(*cardsDir, references)) {
    replaceFile((agents / (card.id + ".md")).string(), cardProfileText(card, cwd), 0644);
  }
}

std::optional<std::string> claudeAgentsJson(const std::optional<std::string>& cardsDir,
                                            const std::vector<std::string>& references) {
  if (!cardsDir || references.empty()) return std::nullopt;
  Json agents = Json::object();
  for (const auto& card : loadCards(*cardsDir, references)) {
    std::string description = card.name;
    if (!card.description.empty()) description += " — " + card.description;
    agents[card.id] = {{"description", vm::js::cutUtf16(description, 500)},
                       {"prompt", card.body + "\n\n" + kOfficeRule + "\n"}};
  }
  if (agents.empty()) return std::nullopt;
  return vm::json::dump(agents);
}

Json traceFromTranscript(std::string_view transcript) {
  std::size_t context = 0;
  std::int64_t tokens = 0;
  std::int64_t steps = 0;
  Json tools = Json::array();
  Json first = nullptr, last = nullptr;
  bool any = false;
  std::size_t start = 0;
  while (start < transcript.size()) {
    auto end = transcript.find('\n', start);
    if (end == std::string_view::npos) end = transcript.size();
    const std::string_view line = transcript.substr(start, end - start);
    start = end + 1;
    if (vm::js::trim(line).empty()) continue;
    const auto step = vm::json::parse(line);
    if (!step) continue;
    const Json created =
        step->is_object() && step->contains("created_at") ? (*step)["created_at"] : Json(nullptr);
    const Json createdText = created.is_string() ? created : Json(nullptr);
    if (!any) first = createdText;
    last = createdText;
    any = true;
    std::size_t own = vm::js::utf16Length(textMember(*step, "content"));
    const Json calls =
        step->is_object() && step->contains("tool_calls") ? (*step)["tool_calls"] : Json();
    const bool hasCalls = step->is_object() && step->contains("tool_calls");
    own += hasCalls ? vm::js::utf16Length(vm::json::dump(calls)) : 2;
    if (textMember(*step, "source") == "MODEL" && textMember(*step, "type") == "PLANNER_RESPONSE") {
      ++steps;
      tokens += static_cast<std::int64_t>((context + own + 3) / 4);
      if (calls.is_array()) {
        for (const auto& call : calls) {
          const std::string name = textMember(call, "name");
          if (name.empty()) continue;
          tools.push_back({{"name", name}, {"detail", detailOf(call)}, {"at", createdText}});
        }
      }
    }
    context += own;
  }
  Json trace = Json::object();
  trace["startedAt"] = first;
  trace["endedAt"] = last;
  trace["state"] = any ? "done" : "unknown";
  trace["steps"] = steps;
  trace["tools"] = std::move(tools);
  trace["tokens"] = tokens;
  trace["tokensEstimated"] = true;
  return trace;
}

std::vector<Json> collectSpecialists(const std::string& gemini,
                                     std::chrono::system_clock::time_point since) {
  const fs::path brain = fs::path(gemini) / "antigravity-cli" / "brain";
  std::vector<Json> traces;
  std::error_code ec;
  for (fs::directory_iterator conv(brain, ec), end; !ec && conv != end; conv.increment(ec)) {
    std::error_code inner;
    const fs::path subagents = conv->path() / ".system_generated" / "subagents";
    for (fs::directory_iterator it(subagents, inner), stop; !inner && it != stop;
         it.increment(inner)) {
      try {
        const fs::path file = it->path();
        if (file.extension() != ".json") continue;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (modified < since) continue;
        const auto text = readRegular(file, kMaxMetadataBytes);
        if (!text) continue;
        const auto meta = vm::json::parse(*text);
        if (!meta) continue;
        std::string conversation = textMember(*meta, "conversationId");
        if (conversation.empty()) conversation = file.stem().string();
        std::string transcript;
        if (isPlainSegment(conversation)) {
          transcript = readRegular(brain / conversation / ".system_generated" / "logs" /
                                       "transcript_full.jsonl",
                                   kMaxTranscriptBytes)
                           .value_or("");
        }
        const Json descriptor = meta->is_object() && meta->contains("subagentDescriptor")
                                    ? (*meta)["subagentDescriptor"]
                                    : Json();
        std::string card = textMember(descriptor, "typeName");
        Json trace = Json::object();
        trace["card"] = card.empty() ? "bilinmiyor" : card;
        trace["role"] = textMember(descriptor, "role");
        trace["cli"] = "agy";
        trace["conversationId"] = conversation;
        const Json counted = traceFromTranscript(transcript);
        for (const auto& [key, value] : counted.items()) trace[key] = value;
        traces.push_back(std::move(trace));
      } catch (const std::exception&) {
        // One unreadable sub-agent does not hide the others.
      }
    }
  }
  auto startedAt = [](const Json& trace) {
    const Json& value = trace["startedAt"];
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  std::stable_sort(traces.begin(), traces.end(),
                   [&](const Json& a, const Json& b) { return startedAt(a) < startedAt(b); });
  if (traces.size() > kMaxSpecialistTraces) traces.resize(kMaxSpecialistTraces);
  return traces;
}

}  // namespace vm::agents
