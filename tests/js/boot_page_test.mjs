// Runs the boot page's script against a small stand-in document, a scripted
// fetch and a manual clock, and checks what it shows and which commands it
// sends to the shell.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const SOURCE = fs.readFileSync(path.join(here, "../../dist/boot.js"), "utf8");
const UA = "Mozilla/5.0 (X11; Linux) Test/1";
const NOW = 1700000000000;

class FakeElement {
  constructor(id) {
    this.id = id;
    this.textContent = "\u00a0";
    this.hidden = false;
    this.handlers = {};
    const classes = new Set();
    this.classList = {
      add: (c) => classes.add(c),
      remove: (c) => classes.delete(c),
      contains: (c) => classes.has(c),
    };
  }
  addEventListener(type, fn) {
    (this.handlers[type] ||= []).push(fn);
  }
  fire(type, props = {}) {
    const event = { type, defaultPrevented: false, preventDefault() { this.defaultPrevented = true; }, ...props };
    for (const fn of this.handlers[type] || []) fn(event);
    return event;
  }
}

// One page load: the document, the shell's view of it, and the network.
function load(cfg) {
  const ids = ["bar", "status", "fail", "fail-title", "fail-msg", "version", "host", "btn-retry", "btn-browser",
               "btn-quit", "btn-close", "btn-min"];
  const el = Object.fromEntries(ids.map((id) => [id, new FakeElement(id)]));
  el.fail.hidden = true;
  const drag = new FakeElement("drag");
  const body = new FakeElement("body");
  const doc = new FakeElement("document");
  doc.body = body;
  doc.getElementById = (id) => el[id] || null;
  doc.querySelector = (sel) => (sel === ".titlebar-drag" ? drag : null);

  const timers = [];
  let clock = 0;
  const requests = [];
  const commands = [];
  const win = {
    document: doc,
    navigator: { userAgent: UA },
    location: {},
    setTimeout: (fn, ms) => { timers.push({ at: clock + ms, fn }); return timers.length; },
    clearTimeout: (id) => { if (timers[id - 1]) timers[id - 1].fn = null; },
    fetch: (url, opts) => new Promise((resolve, reject) => {
      const req = { url, opts, resolve, reject };
      opts.signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
      requests.push(req);
    }),
    AbortController, DOMException, URL, Error, String, Number, Math, JSON, Object,
    Date: { now: () => NOW },
  };
  Object.defineProperty(win.location, "href", { set: (v) => commands.push(v), get: () => "" });
  if (cfg !== undefined) win.__BOOT_CFG__ = cfg;
  win.window = win;
  vm.runInNewContext(SOURCE, win);

  const page = {
    el, body, doc, drag, requests, commands, win,
    get last() { return requests[requests.length - 1]; },
    async settle() { for (let i = 0; i < 10; i++) await new Promise((r) => setImmediate(r)); },
    async advance(ms) {
      clock += ms;
      for (const t of timers) if (t.fn && t.at <= clock) { const fn = t.fn; t.fn = null; fn(); }
      await page.settle();
    },
    async answer(status, json) {
      page.last.resolve({ ok: status >= 200 && status < 300, status,
        json: () => (json instanceof Error ? Promise.reject(json) : Promise.resolve(json)) });
      await page.settle();
    },
    async fail() { page.last.reject(new TypeError("Failed to fetch")); await page.settle(); },
    shown() { return { status: el.status.textContent, version: el.version.textContent, host: el.host.textContent }; },
  };
  return page;
}

const CFG = { origin: "http://127.0.0.1:9000", scheme: "mavocmd", timeoutMs: 12000, version: "1.38.0+1" };
const READY = "mavocmd://boot/ready?ua=" + encodeURIComponent(UA);

const tests = {
  async "live version from items differs from the build"() {
    const p = load(CFG);
    assert.deepEqual(p.shown(), { status: "Connecting\u2026", version: "v1.38.0+1", host: "127.0.0.1:9000" });
    assert.equal(p.last.url, "http://127.0.0.1:9000/api/changelog");
    const { method, mode, cache, redirect } = p.last.opts;
    assert.deepEqual({ method, mode, cache, redirect }, { method: "GET", mode: "cors", cache: "no-store", redirect: "follow" });
    await p.answer(200, { items: [{ version: "1.39.0" }, { version: "1.0.0" }] });
    assert.equal(p.shown().version, "v1.39.0 \u00b7 build 1.38.0+1");
    assert.equal(p.shown().status, "Loading Quenmar\u2026");
    assert.ok(p.el.bar.classList.contains("is-done"));
    assert.deepEqual(p.commands, [READY + "&sitever=1.39.0"]);
    assert.equal(p.requests.length, 1);
  },

  async "entries are used when items is missing or null, an empty items list is still taken"() {
    let p = load(CFG);
    await p.answer(200, { items: null, entries: [{ version: "1.38.0+1" }] });
    assert.equal(p.shown().version, "v1.38.0+1");
    assert.deepEqual(p.commands, [READY + "&sitever=1.38.0%2B1"]);
    p = load(CFG);
    await p.answer(200, { items: [], entries: [{ version: "9.9.9" }] });
    assert.deepEqual(p.commands, [READY]);
    p = load(CFG);
    await p.answer(200, { items: [{ version: 0 }] });
    assert.deepEqual(p.commands, [READY]);
    p = load(CFG);
    await p.answer(200, { items: [{ version: 140 }] });
    assert.deepEqual(p.commands, [READY + "&sitever=140"]);
  },

  async "error status or a body that is not JSON falls back to the site root"() {
    for (const [status, body] of [[500, {}], [200, new SyntaxError("bad json")], [304, {}]]) {
      const p = load(CFG);
      await p.answer(status, body);
      assert.equal(p.requests.length, 2);
      assert.equal(p.last.url, "http://127.0.0.1:9000/?_boot=" + NOW);
      const { method, mode, cache, redirect } = p.last.opts;
      assert.deepEqual({ method, mode, cache, redirect }, { method: "HEAD", mode: "no-cors", cache: "no-store", redirect: "follow" });
      assert.deepEqual(p.commands, []);
      await p.answer(0, null);
      assert.deepEqual(p.commands, [READY]);
      assert.equal(p.shown().version, "v1.38.0+1");
    }
  },

  async "two time-outs show that the servers are not responding"() {
    const p = load(CFG);
    await p.advance(11999);
    assert.equal(p.requests.length, 1);
    await p.advance(1);
    assert.equal(p.requests.length, 2);
    await p.advance(12000);
    assert.ok(p.body.classList.contains("is-failed"));
    assert.equal(p.el.fail.hidden, false);
    assert.equal(p.el["fail-title"].textContent, "The servers aren\u2019t responding");
    assert.equal(p.el["fail-msg"].textContent,
      "quenmar.net didn\u2019t answer within 12 seconds. It may be under load, or something on your network is blocking it.");
    assert.deepEqual(p.commands, []);
  },

  async "network errors show that the servers cannot be reached"() {
    const p = load(CFG);
    await p.fail();
    await p.fail();
    assert.equal(p.el["fail-title"].textContent, "Can\u2019t reach the servers");
    assert.equal(p.el["fail-msg"].textContent,
      "Check your internet connection, then try again. If you use a VPN, a proxy or strict DNS filtering, that can block the connection too.");
  },

  async "retry probes again and reports ready only once"() {
    const p = load(CFG);
    await p.fail();
    await p.fail();
    p.el["btn-retry"].fire("click");
    assert.equal(p.shown().status, "Reconnecting\u2026");
    assert.ok(!p.body.classList.contains("is-failed"));
    assert.equal(p.el.fail.hidden, true);
    const first = p.last;
    p.doc.fire("keydown", { key: "Enter" });  // not failed: does nothing
    assert.equal(p.requests.length, 3);
    await p.answer(200, { items: [{ version: "1.38.0+1" }] });
    assert.deepEqual(p.commands, [READY + "&sitever=1.38.0%2B1"]);
    first.reject(new TypeError("late"));
    await p.settle();
    assert.equal(p.requests.length, 3);
    assert.deepEqual(p.commands.length, 1);
  },

  async "a request of an abandoned probe that succeeds late sends nothing more"() {
    const p = load(CFG);
    const abandoned = p.last;
    p.win.__boot.error("Could not create the game window: x");
    p.doc.fire("keydown", { key: "Enter" });
    assert.equal(p.requests.length, 2);
    await p.answer(200, { items: [{ version: "1.38.0+1" }] });
    assert.equal(p.commands.length, 1);
    abandoned.resolve({ ok: true, status: 200, json: () => Promise.resolve({ items: [{ version: "1.39.0" }] }) });
    await p.settle();
    assert.equal(p.commands.length, 1);
  },

  async "the shell's pushes set the status line and the failure panel"() {
    const p = load(CFG);
    p.win.__boot.status("Checking for updates\u2026");
    assert.equal(p.shown().status, "Checking for updates\u2026");
    await p.answer(200, { items: [] });
    assert.equal(p.shown().status, "Loading Quenmar\u2026");
    p.win.__boot.status("Starting\u2026");
    assert.equal(p.shown().status, "Starting\u2026");
    for (const [message, detail] of [["", "Unknown error"], [undefined, "Unknown error"], ["boom", "boom"], [42, "42"]]) {
      p.win.__boot.error(message);
      assert.equal(p.el["fail-title"].textContent, "Something went wrong");
      assert.equal(p.el["fail-msg"].textContent, detail);
      assert.ok(p.body.classList.contains("is-failed"));
    }
    p.doc.fire("keydown", { key: "Enter" });
    assert.equal(p.shown().status, "Reconnecting\u2026");
  },

  async "buttons, keys and the drag area send their commands"() {
    const p = load(CFG);
    p.el["btn-browser"].fire("click");
    p.el["btn-quit"].fire("click");
    p.el["btn-close"].fire("click");
    p.el["btn-min"].fire("click");
    p.drag.fire("mousedown", { button: 2 });
    p.drag.fire("mousedown", { button: 0 });
    p.doc.fire("keydown", { key: "Escape" });
    assert.deepEqual(p.commands, ["mavocmd://boot/browser", "mavocmd://boot/quit", "mavocmd://boot/quit",
      "mavocmd://boot/minimize", "mavocmd://boot/drag", "mavocmd://boot/quit"]);
    for (const type of ["contextmenu", "dragover", "drop"]) assert.ok(p.doc.fire(type).defaultPrevented, type);
  },

  async "an empty origin or a missing configuration uses the page's own defaults"() {
    let p = load({ ...CFG, origin: "", timeoutMs: 0 });
    assert.equal(p.last.url, "https://quenmar.net/api/changelog");
    assert.equal(p.shown().host, "quenmar.net");
    await p.advance(12000);
    assert.equal(p.requests.length, 2);
    p = load(undefined);
    assert.deepEqual(p.shown(), { status: "Connecting\u2026", version: "", host: "quenmar.net" });
    await p.answer(200, { items: [{ version: "2.0.0" }] });
    assert.equal(p.shown().version, "v2.0.0");
    assert.ok(p.commands[0].startsWith("mavocmd://boot/ready?ua="));
    p = load({ ...CFG, origin: "not an address", timeoutMs: 3000 });
    assert.equal(p.shown().host, "not an address");
    await p.advance(3000);
    await p.advance(3000);
    assert.ok(p.el["fail-msg"].textContent.includes(" within 3 seconds."));
  },
};

let failed = 0;
for (const [name, run] of Object.entries(tests)) {
  try {
    await run();
    console.log("ok   " + name);
  } catch (e) {
    failed++;
    console.log("FAIL " + name + "\n" + (e.stack || e));
  }
}
process.exit(failed ? 1 : 0);
