// Which web origins a bot may reach. The node's runner holds the same rules; the case table in
// tests/runner/bots/site_cases.json keeps the two copies in step. Imports nothing: the bot child
// program loads this file directly, types stripped.

const LOOPBACK_HOSTS = ["localhost", "127.0.0.1", "[::1]"];
const WILDCARD = "https://*.";

export function isLoopbackHost(host: string): boolean {
  return LOOPBACK_HOSTS.includes(host.toLowerCase());
}

export function defaultPort(protocol: string): string {
  return protocol === "https:" || protocol === "wss:" ? "443" : "80";
}

function parse(text: string): URL | null {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

export function normalizeBotSite(entry: string): string | null {
  let text = String(entry).trim();
  const wildcard = text.toLowerCase().startsWith(WILDCARD);
  if (wildcard) text = "https://joker." + text.slice(WILDCARD.length);
  const url = parse(text);
  if (!url) return null;
  if (url.username || url.password || url.search || url.hash) return null;
  if (url.pathname !== "/" && url.pathname !== "") return null;
  // A host may hold "*" ("https:/*.com" is the origin https://*.com), but such an origin would
  // read back as a wildcard over a whole domain: only the wildcard form may write one.
  if (url.hostname.includes("*")) return null;
  if (url.protocol === "http:") {
    if (wildcard || !isLoopbackHost(url.hostname)) return null;
  } else if (url.protocol !== "https:") {
    return null;
  }
  if (wildcard) {
    let rest = url.host;
    if (rest.startsWith("joker.")) rest = rest.slice("joker.".length);
    if (!rest.includes(".") || rest.startsWith("[")) return null;
    return WILDCARD + rest;
  }
  return url.origin;
}

function splitHostPort(text: string): [string, string] {
  const match = /^(.*):(\d+)$/.exec(text);
  return match ? [match[1], match[2]] : [text, "443"];
}

function matchSite(site: string, protocol: string, host: string, port: string): boolean {
  if (site.toLowerCase().startsWith(WILDCARD)) {
    const [domain, sitePort] = splitHostPort(site.slice(WILDCARD.length).toLowerCase());
    return protocol === "https:" && sitePort === port && host.endsWith("." + domain);
  }
  const url = parse(site);
  if (!url) return false;
  const sitePort = url.port || defaultPort(url.protocol);
  return url.protocol === protocol && url.hostname.toLowerCase() === host && sitePort === port;
}

export function isAllowedBotUrl(address: string, sites: readonly string[]): boolean {
  const url = parse(address);
  if (!url) return false;
  let protocol = url.protocol;
  if (protocol === "wss:") protocol = "https:";
  if (protocol === "ws:") protocol = "http:";
  if (protocol !== "https:" && protocol !== "http:") return false;
  const host = url.hostname.toLowerCase();
  const port = url.port || defaultPort(protocol);
  return sites.some((site) => matchSite(site, protocol, host, port));
}

export function isAllowedBotHostPort(host: string, port: string,
                                     sites: readonly string[]): boolean {
  const name = host.toLowerCase();
  return sites.some((site) => matchSite(site, "https:", name, port) ||
                              matchSite(site, "http:", name, port));
}
