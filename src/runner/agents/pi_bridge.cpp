#include "runner/agents/pi_bridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

namespace vm::agents {

namespace fs = std::filesystem;

namespace {

const char* const kSource =
    R"js(// Velmoran: the office's tools for pi, through the office tool endpoint (JSON-RPC over HTTP).
import { Type } from "typebox";

const MCP_URL = process.env.VELMORAN_OFFICE_MCP_URL;
const MCP_TOKEN = process.env.VELMORAN_OFFICE_MCP_TOKEN;
let sessionId = undefined;
let counter = 0;

async function request(method, params, notification) {
  const id = notification ? undefined : ++counter;
  const headers = {
    authorization: "Bearer " + MCP_TOKEN,
    "content-type": "application/json",
    accept: "application/json, text/event-stream",
  };
  if (sessionId) headers["mcp-session-id"] = sessionId;
  const body = { jsonrpc: "2.0", method };
  if (params !== undefined) body.params = params;
  if (!notification) body.id = id;
  // The token goes to the endpoint alone: a redirect is a failure, never followed.
  const res = await fetch(MCP_URL, {
    method: "POST",
    headers,
    body: JSON.stringify(body),
    redirect: "error",
  });
  const session = res.headers.get("mcp-session-id");
  if (session) sessionId = session;
  if (notification) {
    try {
      await res.arrayBuffer();
    } catch {}
    return undefined;
  }
  if (res.status < 200 || res.status > 299) throw new Error("ofis MCP " + res.status);
  const type = res.headers.get("content-type") || "";
  const text = await res.text();
  const messages = type.includes("event-stream")
    ? text
        .split(/\r?\n/)
        .filter((line) => line.startsWith("data:"))
        .map((line) => line.slice(5).trim())
    : [text];
  for (const message of messages) {
    let parsed;
    try {
      parsed = JSON.parse(message);
    } catch {
      continue;
    }
    if (parsed && parsed.id === id) {
      if (parsed.error) throw new Error(parsed.error.message || "ofis MCP hatası");
      return parsed.result;
    }
  }
  throw new Error("ofis MCP yanıtı okunamadı");
}

function textOf(result) {
  const content = result && Array.isArray(result.content) ? result.content : [];
  return content
    .map((item) => (item && item.type === "text" ? item.text : "[" + (item && item.type) + "]"))
    .join("\n");
}

export default async function ofisKopru(pi) {
  if (!MCP_URL || !MCP_TOKEN) return;
  await request("initialize", {
    protocolVersion: "2025-06-18",
    capabilities: {},
    clientInfo: { name: "velmoran-pi", version: "1" },
  });
  await request("notifications/initialized", undefined, true);
  const listed = await request("tools/list", {});
  const tools = listed && Array.isArray(listed.tools) ? listed.tools : [];
  for (const tool of tools) {
    pi.registerTool({
      name: tool.name,
      label: tool.name,
      description: String(tool.description || "").slice(0, 1000),
      parameters: Type.Unsafe(tool.inputSchema || { type: "object", properties: {} }),
      async execute(_toolCallId, params) {
        const result = await request("tools/call", { name: tool.name, arguments: params || {} });
        const text = textOf(result);
        return {
          content: [{ type: "text", text: result && result.isError ? "HATA: " + text : text }],
          details: {},
        };
      },
    });
  }
}
)js";

void ensurePrivateFolder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(),
                            "klasör oluşturulamadı: " + path.string());
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    throw std::runtime_error("pi köprüsü için klasör kullanılamıyor: " + path.string());
  }
  ::chmod(path.c_str(), 0700);
}

}  // namespace

std::string piBridgeSource() { return kSource; }

std::optional<std::string> worldWritableAncestor(const std::string& folder) {
  fs::path at = fs::absolute(folder).lexically_normal();
  while (true) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) return at.string();
    if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
}

std::string makePiBridgeFolder(const std::string& userHome) {
  if (userHome.empty()) throw std::runtime_error("pi köprüsü için ev klasörü bilinmiyor");
  const fs::path base = fs::path(userHome) / ".velmoran";
  ensurePrivateFolder(base);
  ensurePrivateFolder(base / "pi-kopru");
  std::string pattern = (base / "pi-kopru" / "velmoran-pi-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(),
                            "pi köprüsü klasörü açılamadı: " + pattern);
  }
  if (auto open = worldWritableAncestor(pattern)) {
    std::error_code ignored;
    fs::remove(pattern, ignored);
    throw std::runtime_error("pi köprüsü güvenli bir klasöre yazılamıyor: " + *open +
                             " başka kullanıcılara da yazılabilir (typebox oraya konabilir)");
  }
  return pattern;
}

bool piSupportsExcludeTools(std::string_view version) {
  int major = 0, minor = 0;
  const char* p = version.data();
  const char* end = version.data() + version.size();
  auto r = std::from_chars(p, end, major);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != '.') return false;
  r = std::from_chars(r.ptr + 1, end, minor);
  if (r.ec != std::errc()) return false;
  return major > 0 || minor >= 77;
}

}  // namespace vm::agents
