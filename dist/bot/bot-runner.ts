// The bot child program: runs one bot's code against the run's protocol relay. The node starts
// it in a sandbox of namespaces (no network but the relay's Unix socket, no other processes, a
// file view of only what it needs) and, inside that, under Node.js's permission model (reads: the
// package, this file, the site matcher and playwright-core; writes: its temporary folder), with
// only PATH in its environment and the job on standard input. Everything it writes is checked
// again by the node.
import { builtinModules, registerHooks } from "node:module";
import { inspect } from "node:util";

type Secrets = Record<string, Record<string, string>>;
interface Job {
  endpoint: string;
  playwright: string;
  sitesModule: string;
  entry: string;
  pkgDir: string;
  trusted: string[];
  sites: string[];
  input: Record<string, unknown>;
  secrets: Secrets;
  limits: { output: number; artifact: number; artifacts: number; logLine: number; maskMin: number };
}

const SAFE_BUILTINS = new Set([
  "assert", "assert/strict", "buffer", "events", "path", "path/posix", "path/win32",
  "querystring", "string_decoder", "timers", "timers/promises", "url", "util", "util/types",
  "crypto",
]);
const ARTIFACT_NAME = /^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/;
const MIME: Record<string, string> = {
  png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", webp: "image/webp", gif: "image/gif",
  pdf: "application/pdf", json: "application/json", txt: "text/plain", csv: "text/csv",
  html: "text/html", md: "text/markdown", xml: "application/xml",
};
const MASK = "\u2022\u2022\u2022\u2022";
const MAX_BLOCKED = 50;

function write(event: Record<string, unknown>): void {
  process.stdout.write(JSON.stringify(event) + "\n");
}

async function readJob(): Promise<Job> {
  const chunks: Buffer[] = [];
  for await (const chunk of process.stdin) chunks.push(chunk as Buffer);
  return JSON.parse(Buffer.concat(chunks).toString("utf8"));
}

function sandboxError(message: string, code?: string): Error {
  const error = new Error("Bot korumalı alanı: " + message);
  if (code) (error as Error & { code?: string }).code = code;
  return error;
}

function importDenied(specifier: string): Error {
  return sandboxError(JSON.stringify(specifier) +
      " içe aktarılamaz (yalnız paket dosyaları ve güvenli yerleşik modüller)",
      "ERR_BOT_IMPORT_DENIED");
}

function installImportGuard(job: Job): void {
  const builtins = new Set(builtinModules);
  registerHooks({
    resolve(specifier, context, nextResolve) {
      const parent = context.parentURL;
      if (!parent || job.trusted.some((prefix) => parent.startsWith(prefix))) {
        return nextResolve(specifier, context);
      }
      const bare = specifier.startsWith("node:") ? specifier.slice(5) : specifier;
      if (builtins.has(bare) || specifier.startsWith("node:")) {
        if (SAFE_BUILTINS.has(bare)) return nextResolve(specifier, context);
        throw importDenied(specifier);
      }
      if (!/^(\.\/|\.\.\/|\/|file:)/.test(specifier)) throw importDenied(specifier);
      const resolved = nextResolve(specifier, context);
      if (!resolved.url.startsWith(job.pkgDir)) throw importDenied(specifier);
      return resolved;
    },
  });
}

function secretValues(secrets: Secrets, min: number): string[] {
  const values: string[] = [];
  for (const fields of Object.values(secrets ?? {})) {
    for (const value of Object.values(fields ?? {})) {
      if (typeof value === "string" && value.length >= min && !values.includes(value)) {
        values.push(value);
      }
    }
  }
  return values.sort((a, b) => b.length - a.length);
}

function maskWith(values: string[]): (text: string) => string {
  return (text) => values.reduce((out, value) => out.split(value).join(MASK), text);
}

function lockDownGlobals(): void {
  for (const name of ["fetch", "WebSocket", "EventSource", "Request", "Response", "Headers",
                      "FormData"]) {
    if (!delete (globalThis as any)[name]) (globalThis as any)[name] = undefined;
  }
  const original = process.getBuiltinModule.bind(process);
  (process as any).getBuiltinModule = (id: string) => {
    const bare = String(id).startsWith("node:") ? String(id).slice(5) : String(id);
    if (!SAFE_BUILTINS.has(bare)) throw importDenied(String(id));
    return original(id);
  };
  // Signalling and debugging entry points: the sandbox shows no other process, but none of them
  // is the bot's to call.
  for (const name of ["kill", "_kill", "_debugProcess", "_debugEnd", "_startProfilerIdleNotifier",
                      "_stopProfilerIdleNotifier", "binding", "_linkedBinding", "dlopen",
                      "setuid", "setgid", "seteuid", "setegid", "setgroups", "initgroups"]) {
    if (!(name in process)) continue;
    const closed = () => {
      throw new Error("Bot korumalı alanı: process." + name + " kapalı");
    };
    try {
      Object.defineProperty(process, name, { value: closed, writable: false, configurable: false });
    } catch {
      (process as any)[name] = closed;
    }
  }
}

// The bot's own console.* as log events (the page's console is the page's affair).
function captureConsole(log: (level: string, parts: unknown[]) => void): void {
  const levels: Record<string, string> = { log: "info", info: "info", debug: "info", dir: "info",
                                            trace: "info", warn: "warn", error: "error" };
  for (const [name, level] of Object.entries(levels)) {
    (console as any)[name] = (...parts: unknown[]) => log(level, parts);
  }
}

async function main(): Promise<number> {
  let job: Job;
  let sites: any;
  let chromium: any;
  let playwright: any;
  let browser: any;
  try {
    job = await readJob();
    installImportGuard(job);
  } catch (error) {
    write({ type: "error", message: ("çalıştırıcı başlatılamadı: " + messageOf(error)).slice(0, 4000) });
    return 1;
  }
  const values = secretValues(job.secrets, job.limits.maskMin);
  const mask = maskWith(values);
  const jsonValues = values.map((value) => JSON.stringify(value).slice(1, -1));
  const maskJson = maskWith(jsonValues);
  const log = (level: string, parts: unknown[]) => {
    const text = parts.map((part) => typeof part === "string" ? part
        : inspect(part, { depth: 4, breakLength: 120 })).join(" ");
    write({ type: "log", level, text: mask(text).slice(0, job.limits.logLine) });
  };
  const fail = (error: unknown) => {
    let text = error instanceof Error ? error.name + ": " + error.message : String(error);
    if (error instanceof RangeError && /allocation failed/i.test(error.message)) {
      text = "bot sürecinin bellek sınırı aşıldı (" + text + ")";
    }
    write({ type: "error", message: mask(text).slice(0, 4000) });
  };
  process.on("unhandledRejection", (reason) => fail(reason));

  try {
    sites = await import(job.sitesModule);
    playwright = await import(job.playwright);
    chromium = playwright.chromium ?? playwright.default?.chromium;
    browser = await chromium.connect(job.endpoint, { timeout: 30000 });
  } catch (error) {
    write({ type: "error", message: ("çalıştırıcı başlatılamadı: " + messageOf(error)).slice(0, 4000) });
    return 1;
  }

  let code = 1;
  try {
    const blocked = new Set<string>();
    const filter = (route: any) => {
      const url: string = route.request().url();
      if (/^(data:|blob:|about:)/i.test(url) || sites.isAllowedBotUrl(url, job.sites)) {
        return route.continue();
      }
      let origin: string;
      try {
        origin = new URL(url).origin;
      } catch {
        origin = url.slice(0, 120);
      }
      if (!blocked.has(origin) && blocked.size < MAX_BLOCKED) {
        blocked.add(origin);
        write({ type: "log", level: "warn", text: "engellendi (izinsiz site): " + origin });
      }
      return route.abort("blockedbyclient");
    };
    // Every context the bot opens (browser.newContext / newPage included) gets the same settings
    // and filter; the proxy and the relay hold the line whatever a context says.
    const newContext = browser.newContext.bind(browser);
    browser.newContext = async (options: Record<string, unknown> = {}) => {
      const created = await newContext({ ...options, serviceWorkers: "block",
                                         acceptDownloads: false });
      await created.route("**/*", filter);
      return created;
    };
    const context = await browser.newContext();
    const page = await context.newPage();
    let artifactBytes = 0;
    const botContext = {
      page,
      context,
      input: job.input,
      secrets: {
        get(name: string) {
          const fields = job.secrets?.[name];
          if (!fields) throw new Error("giriş bilgisi tanımlı değil: " + name);
          return Object.freeze({ ...fields });
        },
      },
      log: (...parts: unknown[]) => log("info", parts),
      artifact(name: string, data: string | ArrayBuffer | ArrayBufferView, mime?: string) {
        if (typeof name !== "string" || !ARTIFACT_NAME.test(name)) {
          throw new Error("artifact: geçersiz dosya adı: " + String(name).slice(0, 80));
        }
        const bytes = typeof data === "string" ? Buffer.from(data, "utf8")
            : ArrayBuffer.isView(data) ? Buffer.from(data.buffer, data.byteOffset, data.byteLength)
            : Buffer.from(data as ArrayBuffer);
        if (bytes.length > job.limits.artifact) {
          throw new Error(`artifact: ${name} çok büyük (en çok ${job.limits.artifact / 1048576} MB)`);
        }
        if (artifactBytes + bytes.length > job.limits.artifacts) {
          throw new Error(`artifact: çalışma başına toplam ${job.limits.artifacts / 1048576} MB aşıldı`);
        }
        artifactBytes += bytes.length;
        const dot = name.lastIndexOf(".");
        const extension = (dot >= 0 ? name.slice(dot + 1) : name).toLowerCase();
        write({ type: "artifact", name, mime: mime ?? MIME[extension] ?? "application/octet-stream",
                size: bytes.length, data: bytes.toString("base64") });
      },
    };
    captureConsole(log);
    lockDownGlobals();
    const entry = await import(job.entry);
    if (typeof entry.default !== "function") {
      throw new Error("bot dosyası varsayılan olarak bir run() işlevi dışa aktarmalı (export default async function run…)");
    }
    const value = await entry.default(botContext);
    let text: string | undefined;
    try {
      text = JSON.stringify(value === undefined ? null : value);
    } catch (error) {
      throw new Error("çıktı JSON'a çevrilemedi: " + messageOf(error));
    }
    if (text === undefined) throw new Error("çıktı JSON'a çevrilemedi: JSON karşılığı yok");
    const masked = maskJson(text);
    if (Buffer.byteLength(masked, "utf8") > job.limits.output) {
      throw new Error("çıktı çok büyük (en çok 64 KB JSON)");
    }
    let output: unknown;
    try {
      output = JSON.parse(masked);
    } catch {
      throw new Error("maskelenen çıktı JSON olarak okunamadı");
    }
    write({ type: "result", output });
    code = 0;
  } catch (error) {
    fail(error);
    code = 1;
  } finally {
    try {
      await browser.close();
    } catch {
      // The connection may be gone already.
    }
  }
  return code;
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

const code = await main();
process.stdout.write("", () => process.exit(code));
