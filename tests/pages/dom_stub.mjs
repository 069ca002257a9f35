// A tiny stand-in for the few DOM pieces the local pages' scripts touch, so their logic runs
// under Node.js without a browser: elements by id, events, a stub page API that records calls.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = path.dirname(fileURLToPath(import.meta.url));
export const distDir = path.resolve(here, '../../dist');

export function readPage(file) {
  return readFileSync(path.join(distDir, file), 'utf8');
}

class StubElement {
  constructor(id, attrs) {
    this.id = id;
    this.value = attrs.value ?? '';
    this.textContent = '';
    this.disabled = false;
    this.hidden = 'hidden' in attrs;
    this.scrollTop = 0;
    this.scrollHeight = 100;
    this.listeners = {};
  }

  addEventListener(type, fn) {
    (this.listeners[type] ??= []).push(fn);
  }

  // Fires an event; resolves with the event object (so tests can see preventDefault).
  fire(type) {
    const event = { type, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; } };
    for (const fn of this.listeners[type] ?? []) fn(event);
    return event;
  }
}

// Elements for every id in the page's HTML, with `value` and `hidden` from their attributes.
function elementsOf(html) {
  const elements = {};
  for (const match of html.matchAll(/<([a-z]+)\b([^>]*)>/g)) {
    const attrs = {};
    for (const a of match[2].matchAll(/([a-z-]+)(?:="([^"]*)")?/g)) attrs[a[1]] = a[2] ?? '';
    if (attrs.id) elements[attrs.id] = new StubElement(attrs.id, attrs);
  }
  return elements;
}

// A deferred answer the test settles by hand.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Loads `page` (its HTML for the elements, its script for the logic). `answer(cmd, args)`
// returns what the stub page API's invoke answers (a value, or a promise).
export function loadPage(page, { answer = () => ({ ok: true, error: null }), hash = '', hostApi } = {}) {
  const html = readPage(page);
  const script = html.match(/<script src="([^"]+)"><\/script>/)[1];
  const elements = elementsOf(html);
  const calls = [];
  const window = {
    location: { hash },
    __VELMORAN_SHELL__: {
      invoke(cmd, args) {
        calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
        return Promise.resolve(answer(cmd, args));
      },
    },
  };
  if (hostApi) window.vaveDuruzuz = hostApi;
  const document = { getElementById: (id) => elements[id] ?? null };
  vm.runInNewContext(readPage(script), { window, document }, { filename: script });
  return { $: (id) => elements[id], calls, window };
}

// Lets pending promise callbacks run.
export async function settle() {
  for (let i = 0; i < 5; i += 1) await new Promise((resolve) => setImmediate(resolve));
}
