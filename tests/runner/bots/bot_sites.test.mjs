// The child program's copy of the site rules against the case table the runner's copy passes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

const sites = await import(new URL("../../../dist/bot/bot-sites.ts", import.meta.url));
const cases = JSON.parse(readFileSync(new URL("./site_cases.json", import.meta.url), "utf8"));

test("normalizeBotSite", () => {
  for (const [entry, expected] of cases.normalize) {
    assert.equal(sites.normalizeBotSite(entry), expected, entry);
  }
});

test("isAllowedBotUrl", () => {
  for (const [list, url, expected] of cases.url) {
    assert.equal(sites.isAllowedBotUrl(url, list), expected, `${list} ${url}`);
  }
});

test("isAllowedBotHostPort", () => {
  for (const [list, host, port, expected] of cases.hostPort) {
    assert.equal(sites.isAllowedBotHostPort(host, port, list), expected, `${list} ${host}:${port}`);
  }
});
