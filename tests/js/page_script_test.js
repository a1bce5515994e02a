// Runs the injected page script, as the client fills it in, inside a small
// fake browser: a document whose title writes are recorded, a clock and an
// animation-frame queue that the tests drive by hand.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const vm = require("node:vm");

const SCRIPT = execFileSync(process.argv[2], { encoding: "utf8" });
const MARK = "mavocmd:";
// The web view reports at most this many UTF-16 code units of a title.
const TITLE_UNITS = 1000;
// The longest command the client joins from parts.
const LONGEST = 8207;
const PART = /^#([1-9][0-9]*)\/([1-9][0-9]*):([\s\S]+)$/;

// The commands that the title texts (after the marker) carry, joined as
// the client joins them; a part out of place fails the test.
function joinTitles(texts) {
  const out = [];
  let open = null;
  for (const text of texts) {
    const m = PART.exec(text);
    if (!m) {
      assert.equal(open, null, `a whole command between parts: ${text.slice(0, 40)}`);
      out.push(text);
      continue;
    }
    const [number, count] = [Number(m[1]), Number(m[2])];
    if (number === 1) {
      assert.equal(open, null, "a new command before the last part of the one under way");
      assert.ok(count >= 2, "a command in one part");
      open = { count, pieces: [] };
    }
    assert.ok(open && open.count === count && open.pieces.length === number - 1, `part ${number} of ${count} out of place`);
    open.pieces.push(m[3]);
    if (number === count) {
      out.push(open.pieces.join(""));
      open = null;
    }
  }
  assert.equal(open, null, "a command whose last part never came");
  return out;
}

class Clock {
  constructor() {
    this.now = 0;
    this.timers = [];
    this.seq = 0;
  }
  setTimeout(fn, ms) {
    this.timers.push({ due: this.now + (ms || 0), seq: this.seq++, fn });
    return this.seq;
  }
  // Runs every timer due within the next `ms`, in time order.
  advance(ms) {
    const end = this.now + ms;
    for (let guard = 0; guard < 10000; guard++) {
      this.timers.sort((a, b) => a.due - b.due || a.seq - b.seq);
      if (!this.timers.length || this.timers[0].due > end) break;
      const t = this.timers.shift();
      this.now = t.due;
      t.fn();
    }
    this.now = end;
  }
}

function listenerStore() {
  const list = [];
  return {
    list,
    addEventListener(type, fn, options) {
      const capture = options === true || !!(options && options.capture);
      const passive = !!(options && typeof options === "object" && options.passive);
      list.push({ type, fn, capture, passive });
    },
  };
}

function makeEvent(fields) {
  return Object.assign(
    {
      defaultPrevented: false,
      stopped: false,
      preventDefault() {
        this.defaultPrevented = true;
      },
      stopPropagation() {
        this.stopped = true;
      },
    },
    fields
  );
}

// A fresh page: options change what the fake browser offers.
function makePage(opts = {}) {
  const clock = new Clock();
  const titles = [];
  let title = opts.title === undefined ? "Ferrovale" : opts.title;
  let frames = [];
  const docListeners = listenerStore();
  const winListeners = listenerStore();
  const rootAttrs = { class: opts.rootClass };
  const document = {
    readyState: opts.readyState || "loading",
    get title() {
      return title;
    },
    set title(v) {
      title = String(v);
      titles.push({ at: clock.now, title });
    },
    documentElement: {
      getAttribute: (n) => (rootAttrs[n] === undefined ? null : rootAttrs[n]),
      setAttribute: (n, v) => {
        rootAttrs[n] = String(v);
      },
    },
    addEventListener: docListeners.addEventListener,
    createElement: () => ({
      getContext: (kind) => {
        if (opts.webglThrows) throw new Error("no gl");
        return kind === "webgl2" && !opts.noWebgl2 ? {} : null;
      },
    }),
  };
  const sandbox = {
    document,
    navigator: {},
    performance: { now: () => clock.now },
    setTimeout: (fn, ms) => clock.setTimeout(fn, ms),
    requestAnimationFrame: (fn) => {
      frames.push(fn);
      return frames.length;
    },
    TextEncoder,
    btoa,
    addEventListener: winListeners.addEventListener,
  };
  if (opts.permissions) sandbox.navigator.permissions = opts.permissions;
  if (opts.dpr !== undefined) sandbox.devicePixelRatio = opts.dpr;
  if (opts.isolated !== undefined) sandbox.crossOriginIsolated = opts.isolated;
  if (opts.audio !== false) {
    class AudioContext {}
    Object.defineProperty(AudioContext.prototype, "audioWorklet", {
      get() {
        throw new Error("the getter must not run");
      },
    });
    sandbox.AudioContext = AudioContext;
    sandbox.AudioWorkletNode = function AudioWorkletNode() {};
  }
  const context = vm.createContext(sandbox);
  vm.runInContext("window = globalThis;", context);
  for (const name of opts.remove || []) vm.runInContext(`delete globalThis.${name};`, context);
  if (opts.before) vm.runInContext(opts.before, context);

  const page = {
    clock,
    titles,
    context,
    window: sandbox,
    document,
    docListeners: docListeners.list,
    winListeners: winListeners.list,
    rootClass: () => rootAttrs.class,
    inject: () => vm.runInContext(SCRIPT, context),
    run: (code) => vm.runInContext(code, context),
    setTitle: (v) => {
      title = v;
    },
    pendingFrames: () => frames.length,
    // Runs the animation frames that are waiting, with the timestamp.
    frame(ts) {
      clock.now = ts;
      const now = frames;
      frames = [];
      for (const fn of now) fn(ts);
    },
    // Lets queued commands leave, 16 ms apart, until none is left.
    drain() {
      for (let i = 0; i < 1000 && clock.timers.length; i++) clock.advance(16);
    },
    commands: () => titles.filter((t) => t.title.startsWith(MARK)).map((t) => t.title.slice(MARK.length)),
    sent: () => joinTitles(page.commands()),
    fire(store, type, fields) {
      const e = makeEvent(Object.assign({ type }, fields));
      const ordered = store.filter((l) => l.type === type).sort((a, b) => b.capture - a.capture);
      for (const l of ordered) l.fn(e);
      return e;
    },
  };
  page.inject();
  return page;
}

function callAndDrain(call) {
  const page = makePage();
  page.run(call);
  page.drain();
  return page.sent();
}

test("the interface object is frozen, aliased and carries the client's values", () => {
  const page = makePage();
  const api = page.run("window.mavoDesktop");
  assert.equal(page.run("window.__MAVO_DESKTOP__ === window.mavoDesktop"), true);
  assert.equal(Object.isFrozen(api), true);
  assert.equal(api.isDesktop, true);
  assert.equal(api.version, "1.38.0+1");
  assert.equal(api.platform, "linux");
  page.run("window.mavoDesktop.quit = function () {}; window.mavoDesktop.extra = 1;");
  assert.equal(api.extra, undefined);
  page.run("window.mavoDesktop.quit()");
  page.drain();
  assert.deepEqual(page.commands(), ["app/quit"]);
  for (const m of ["toggleFullscreen", "setFullscreen", "minimize", "quit", "openExternal", "pairSteamBroker",
    "steamGamedir", "setPresence", "clearPresence", "resumePresence"]) {
    assert.equal(typeof api[m], "function", m);
  }
});

test("a second injection changes nothing", () => {
  const page = makePage();
  const api = page.run("window.mavoDesktop");
  const listeners = page.docListeners.length + page.winListeners.length;
  page.inject();
  assert.equal(page.run("window.mavoDesktop"), api);
  assert.equal(page.docListeners.length + page.winListeners.length, listeners);
  assert.equal(page.rootClass(), " is-desktop-client");

  const own = makePage({ before: "window.mavoDesktop = { mine: true };" });
  assert.equal(own.run("window.mavoDesktop.mine"), true);
  assert.equal(own.run("window.__MAVO_DESKTOP__"), undefined);
  assert.equal(own.docListeners.length, 0);
});

test("argument rules decide what is sent", () => {
  const token16 = "abcdefghijklmnop";
  const cases = [
    ["toggle", "mavoDesktop.toggleFullscreen()", ["app/fullscreen?mode=toggle"]],
    ["setFullscreen true", "mavoDesktop.setFullscreen(true)", ["app/fullscreen?mode=on"]],
    ["setFullscreen 0", "mavoDesktop.setFullscreen(0)", ["app/fullscreen?mode=off"]],
    ["setFullscreen empty text", "mavoDesktop.setFullscreen('')", ["app/fullscreen?mode=off"]],
    ["setFullscreen no argument", "mavoDesktop.setFullscreen()", ["app/fullscreen?mode=off"]],
    ["setFullscreen 'no' is true-ish", "mavoDesktop.setFullscreen('no')", ["app/fullscreen?mode=on"]],
    ["minimize", "mavoDesktop.minimize()", ["app/minimize"]],
    ["clear", "mavoDesktop.clearPresence()", ["presence/clear"]],
    ["resume", "mavoDesktop.resumePresence()", ["presence/resume"]],
    ["open https in capitals", "mavoDesktop.openExternal('HTTPS://example.org/a b?c=1&d')",
      ["app/open?url=HTTPS%3A%2F%2Fexample.org%2Fa%20b%3Fc%3D1%26d"]],
    ["open http", "mavoDesktop.openExternal('http://x.example')", ["app/open?url=http%3A%2F%2Fx.example"]],
    ["open mailto", "mavoDesktop.openExternal('mailto:a@b.c')", []],
    ["open a number", "mavoDesktop.openExternal(42)", []],
    ["open a lone surrogate", "mavoDesktop.openExternal('https://x/\\ud800')", []],
    ["pair 16 letters", `mavoDesktop.pairSteamBroker('${token16}')`, [`steam/pair?token=${token16}`]],
    ["pair 3000", "mavoDesktop.pairSteamBroker('a'.repeat(3000))", ["steam/pair?token=" + "a".repeat(3000)]],
    ["pair 15 letters", "mavoDesktop.pairSteamBroker('abcdefghijklmno')", []],
    ["pair 3001", "mavoDesktop.pairSteamBroker('a'.repeat(3001))", []],
    ["pair with a dot", "mavoDesktop.pairSteamBroker('abcdefghijklmno.')", []],
    ["pair with dash and underscore", "mavoDesktop.pairSteamBroker('abc-def_ghi-jkl_')",
      ["steam/pair?token=abc-def_ghi-jkl_"]],
    ["gamedir ferro", "mavoDesktop.steamGamedir('ferro')", ["steam/gamedir?g=ferro"]],
    ["gamedir 32", "mavoDesktop.steamGamedir('g'.repeat(32))", ["steam/gamedir?g=" + "g".repeat(32)]],
    ["gamedir with dash", "mavoDesktop.steamGamedir('fer-ro')", []],
    ["gamedir 33", "mavoDesktop.steamGamedir('g'.repeat(33))", []],
    ["gamedir empty", "mavoDesktop.steamGamedir('')", []],
    ["presence null", "mavoDesktop.setPresence(null)", []],
    ["presence text", "mavoDesktop.setPresence('{}')", []],
  ];
  for (const [name, call, expected] of cases) assert.deepEqual(callAndDrain(call), expected, name);
});

function decodeBase64Url(text) {
  return Buffer.from(text.replace(/-/g, "+").replace(/_/g, "/"), "base64").toString("utf8");
}

test("presence cards are sent as base64url of their UTF-8 JSON, up to 2048 code units", () => {
  const emptyLength = JSON.stringify({ v: 1, details: "" }).length;
  const sized = (n) => `mavoDesktop.setPresence({ v: 1, details: 'x'.repeat(${n - emptyLength}) })`;
  const exact = callAndDrain(sized(2048));
  assert.equal(exact.length, 1);
  assert.equal(decodeBase64Url(exact[0].slice("presence/set?p=".length)).length, 2048);
  assert.deepEqual(callAndDrain(sized(2049)), []);
  assert.deepEqual(callAndDrain("var c = { v: 1 }; c.self = c; mavoDesktop.setPresence(c)"), []);
  assert.deepEqual(callAndDrain("mavoDesktop.setPresence({ toJSON: function () { return undefined; } })"), []);

  const card = { v: 1, details: "Über den Wolken ☁ 🚂", state: "ß?>" };
  const [sent] = callAndDrain(`mavoDesktop.setPresence(${JSON.stringify(card)})`);
  const payload = sent.slice("presence/set?p=".length);
  assert.match(payload, /^[A-Za-z0-9_-]+$/);
  assert.deepEqual(JSON.parse(decodeBase64Url(payload)), card);

  // Code units, not bytes, are what the limit counts.
  const wide = callAndDrain(`mavoDesktop.setPresence({ v: 1, details: '€'.repeat(${2048 - emptyLength}) })`);
  assert.equal(wide.length, 1);
});

test("a command goes whole while its title fits, else in parts that each fit", () => {
  const prefix = "steam/pair?token=";
  // The longest token whose title stays below the web view's limit.
  const fits = TITLE_UNITS - 1 - MARK.length - prefix.length;
  const cases = [
    ["a title one unit below the limit", fits, 1],
    ["a title at the limit", fits + 1, 2],
    ["the longest token", 3000, 4],
  ];
  for (const [name, length, titles] of cases) {
    const page = makePage({ title: "Lobby" });
    const token = "T".repeat(length);
    page.run(`mavoDesktop.pairSteamBroker('${token}')`);
    page.drain();
    const marked = page.titles.filter((t) => t.title.startsWith(MARK));
    assert.equal(marked.length, titles, name);
    assert.deepEqual(marked.map((t) => t.at), Array.from({ length: titles }, (_, i) => i * 16), name);
    for (const t of marked) assert.ok(t.title.length < TITLE_UNITS, `${name}: a title of ${t.title.length} units`);
    if (titles === 1) assert.equal(marked[0].title, MARK + prefix + token, name);
    else assert.deepEqual(marked.map((t) => PART.exec(t.title.slice(MARK.length))[1]).map(Number),
      Array.from({ length: titles }, (_, i) => i + 1), name);
    assert.deepEqual(page.sent(), [prefix + token], name);
    assert.equal(page.document.title, "Lobby", name);
  }
});

test("the parts of a long command leave between the short ones, in call order", () => {
  const page = makePage({ title: "Lobby" });
  page.run(`mavoDesktop.minimize(); mavoDesktop.pairSteamBroker('L'.repeat(2500)); mavoDesktop.steamGamedir('ferro');
    mavoDesktop.clearPresence();`);
  page.drain();
  assert.deepEqual(page.sent(), ["app/minimize", "steam/pair?token=" + "L".repeat(2500), "steam/gamedir?g=ferro",
    "presence/clear"]);
  const marked = page.titles.filter((t) => t.title.startsWith(MARK));
  assert.equal(marked.length, 6);
  assert.deepEqual(marked.map((t) => t.at), [0, 16, 32, 48, 64, 80]);
  assert.equal(page.document.title, "Lobby");
});

test("a burst leaves one command per title write, 16 ms apart, and the page's title comes back", () => {
  const page = makePage({ title: "Lobby" });
  page.run("for (var i = 0; i < 10; i++) mavoDesktop.steamGamedir('g' + i);");
  page.drain();
  const marked = page.titles.filter((t) => t.title.startsWith(MARK));
  assert.deepEqual(marked.map((t) => t.title), Array.from({ length: 10 }, (_, i) => `${MARK}steam/gamedir?g=g${i}`));
  assert.deepEqual(marked.map((t) => t.at), Array.from({ length: 10 }, (_, i) => i * 16));
  // Every command title is followed by the restore of the page's own title.
  assert.equal(page.titles.length, 20);
  for (let i = 0; i < 20; i += 2) assert.equal(page.titles[i + 1].title, "Lobby");
  assert.equal(page.document.title, "Lobby");
});

test("a title the page sets while a command shows is left alone", () => {
  const page = makePage({ title: "Lobby" });
  page.run("mavoDesktop.minimize(); mavoDesktop.clearPresence();");
  page.clock.advance(8);
  page.setTitle("Match found");
  page.drain();
  assert.deepEqual(page.commands(), ["app/minimize", "presence/clear"]);
  // The second command restores what was showing when it began.
  assert.equal(page.document.title, "Match found");
  assert.equal(page.titles.filter((t) => t.title === "Lobby").length, 0);
});

test("a title that cannot be set loses its command; the rest wait for the next call", () => {
  const page = makePage();
  page.run(`
    var real = Object.getOwnPropertyDescriptor(document, "title");
    var broken = false;
    Object.defineProperty(document, "title", {
      get: real.get,
      set: function (v) { if (broken && v.indexOf("mavocmd:") === 0) throw new Error("no"); real.set.call(document, v); },
      configurable: true,
    });
    mavoDesktop.minimize();
    mavoDesktop.quit();
    mavoDesktop.clearPresence();
    broken = true;
  `);
  page.drain();
  assert.deepEqual(page.commands(), ["app/minimize"]);
  page.run("broken = false; mavoDesktop.resumePresence();");
  page.drain();
  assert.deepEqual(page.commands(), ["app/minimize", "presence/clear", "presence/resume"]);
});

// 300 deltas, shuffled: 150 of 10 ms, 130 of 16, 17 of 20, then 40, 50, 100.
function frameDeltas() {
  const d = [].concat(Array(150).fill(10), Array(130).fill(16), Array(17).fill(20), [40, 50, 100]);
  const out = [];
  for (let i = 0; i < d.length; i++) out.push(d[(i * 7) % d.length]);
  return out;
}

function runFrames(page, deltas, start = 1000) {
  let ts = start;
  page.frame(ts);
  for (const d of deltas) {
    ts += d;
    page.frame(ts);
  }
}

async function settle(page) {
  await new Promise((r) => setImmediate(r));
  page.drain();
}

const GRANTED = { query: () => Promise.resolve({ state: "granted" }) };
const FULL_REPORT =
  "app/diag?wasm=true&sab=true&isolated=false&worklet=true&webgl2=true&raf_fps=59&raf_med_ms=16.00" +
  "&raf_p99_ms=40.00&raf_max_ms=100.00&raf_long=3/300&dpr=2";

test("the capability report measures 300 frame deltas", async () => {
  const page = makePage({ readyState: "complete", permissions: GRANTED, dpr: 2 });
  const deltas = frameDeltas();
  runFrames(page, deltas.slice(0, 299));
  assert.equal(page.pendingFrames(), 1);
  await settle(page);
  assert.deepEqual(page.commands(), []);
  page.frame(1000 + deltas.reduce((a, b) => a + b, 0));
  assert.equal(page.pendingFrames(), 0);
  await settle(page);
  assert.deepEqual(page.commands(), [FULL_REPORT + "&mic=granted"]);
});

test("the report's capability and microphone variants", async () => {
  const cases = [
    ["no permissions interface", {}, "&mic=unsupported"],
    ["permission prompt", { permissions: { query: () => Promise.resolve({ state: "prompt" }) } }, "&mic=prompt"],
    ["query rejects", { permissions: { query: () => Promise.reject(new Error("x")) } }, "&mic=unknown"],
    ["query throws", { permissions: { query: () => { throw new TypeError("bad name"); } } }, "&mic=unknown"],
  ];
  for (const [name, opts, mic] of cases) {
    const page = makePage(Object.assign({ readyState: "complete", dpr: 2 }, opts));
    runFrames(page, frameDeltas());
    await settle(page);
    assert.deepEqual(page.commands(), [FULL_REPORT + mic], name);
  }
  const bare = makePage({
    readyState: "complete", permissions: GRANTED, audio: false, webglThrows: true, isolated: true, dpr: 0,
    remove: ["WebAssembly", "SharedArrayBuffer"],
  });
  runFrames(bare, Array(300).fill(16));
  await settle(bare);
  const [report] = bare.commands();
  assert.match(report, /^app\/diag\?wasm=false&sab=false&isolated=true&worklet=false&webgl2=false&/);
  assert.match(report, /&raf_med_ms=16\.00&raf_p99_ms=16\.00&raf_max_ms=16\.00&raf_long=0\/300&dpr=1&mic=granted$/);
});

test("the report starts at the load event or after 5 s, once", () => {
  const atLoad = makePage({ permissions: GRANTED });
  assert.equal(atLoad.pendingFrames(), 0);
  atLoad.fire(atLoad.winListeners, "load", {});
  assert.equal(atLoad.pendingFrames(), 1);
  atLoad.clock.advance(5000);
  assert.equal(atLoad.pendingFrames(), 1);

  const late = makePage({ permissions: GRANTED });
  late.clock.advance(4999);
  assert.equal(late.pendingFrames(), 0);
  late.clock.advance(1);
  assert.equal(late.pendingFrames(), 1);
  late.fire(late.winListeners, "load", {});
  assert.equal(late.pendingFrames(), 1);
});

test("an exception while measuring becomes a probe error", async () => {
  const page = makePage({ readyState: "complete", permissions: GRANTED });
  page.run("Object.defineProperty(window, 'devicePixelRatio', { get: function () { throw new Error('dpr broke'); } });");
  runFrames(page, frameDeltas());
  await settle(page);
  assert.deepEqual(page.commands(), ["app/diag?probe_error=dpr%20broke"]);
});

test("the root element gets the marker class once", () => {
  const page = makePage({ rootClass: "dark" });
  assert.equal(page.rootClass(), "dark is-desktop-client");
  page.fire(page.docListeners, "DOMContentLoaded", {});
  assert.equal(page.rootClass(), "dark is-desktop-client");
  const bare = makePage();
  bare.run("document.documentElement.setAttribute('class', 'replaced')");
  bare.fire(bare.docListeners, "DOMContentLoaded", {});
  assert.equal(bare.rootClass(), "replaced is-desktop-client");
});

test("F11 and Alt+Enter toggle the window's fullscreen", () => {
  const cases = [
    ["F11", { key: "F11" }, true],
    ["Alt+Enter", { key: "Enter", altKey: true }, true],
    ["Alt+Return", { key: "Return", altKey: true }, true],
    ["Alt+Enter in a text field", { key: "Enter", altKey: true, target: { tagName: "INPUT" } }, true],
    ["Enter alone", { key: "Enter" }, false],
    ["F10", { key: "F10" }, false],
    ["already prevented", { key: "F11", defaultPrevented: true }, false],
  ];
  for (const [name, fields, toggles] of cases) {
    const page = makePage();
    const listener = page.docListeners.find((l) => l.type === "keydown");
    assert.equal(listener.capture, true, name);
    const e = page.fire(page.docListeners, "keydown", fields);
    page.drain();
    assert.deepEqual(page.commands(), toggles ? ["app/fullscreen?mode=toggle"] : [], name);
    if (toggles) assert.equal(e.defaultPrevented && e.stopped, true, name);
  }
});

test("context menu, Ctrl+wheel and dropped files", () => {
  const page = makePage();
  const menu = [
    ["text input", { tagName: "INPUT" }, false],
    ["textarea in capitals", { tagName: "TEXTAREA" }, false],
    ["select in lower case", { tagName: "select" }, false],
    ["content-editable", { tagName: "DIV", isContentEditable: true }, false],
    ["canvas", { tagName: "CANVAS" }, true],
    ["no target", undefined, true],
  ];
  for (const [name, target, prevented] of menu) {
    assert.equal(page.fire(page.docListeners, "contextmenu", { target }).defaultPrevented, prevented, name);
  }
  const wheel = page.docListeners.find((l) => l.type === "wheel");
  assert.equal(wheel.capture && !wheel.passive, true);
  assert.equal(page.fire(page.docListeners, "wheel", { ctrlKey: true }).defaultPrevented, true);
  assert.equal(page.fire(page.docListeners, "wheel", { ctrlKey: false }).defaultPrevented, false);
  for (const type of ["dragover", "drop"]) {
    assert.equal(page.fire(page.winListeners, type, {}).defaultPrevented, true, type);
  }
});

// The capability report is the one command that can carry text the page
// does not escape: the permission state, which stands in here for any
// command text outside ASCII.
async function reportWithMic(state) {
  const page = makePage({ readyState: "complete", dpr: 2, permissions: { query: () => Promise.resolve({ state }) } });
  runFrames(page, frameDeltas());
  await settle(page);
  return page;
}

test("parts never split a surrogate pair, and no command longer than the client joins is sent", async () => {
  const prefix = FULL_REPORT + "&mic=";
  // Room for a piece in a part's title, as the page script leaves it.
  const room = TITLE_UNITS - 1 - MARK.length - "#".length - 12;
  const cases = [
    ["a pair across the first boundary", "x".repeat(room - prefix.length - 1) + "\u{1F682}".repeat(600)],
    ["two-byte characters and pairs", "\u00e9\u20ac\u{1F600}".repeat(700)],
    ["the longest command", "\u00fc".repeat(LONGEST - prefix.length)],
  ];
  for (const [name, state] of cases) {
    const page = await reportWithMic(state);
    const pieces = page.commands().map((t) => PART.exec(t)[3]);
    assert.ok(pieces.length >= 2, name);
    for (const piece of pieces) {
      assert.doesNotMatch(piece, /^[\udc00-\udfff]/, name);
      assert.doesNotMatch(piece, /[\ud800-\udbff]$/, name);
    }
    assert.deepEqual(page.sent(), [prefix + state], name);
  }
  const first = (await reportWithMic(cases[0][1])).commands()[0];
  assert.equal(PART.exec(first)[3].length, room - 1, "the piece before the pair ends one unit early");

  const over = await reportWithMic("\u00fc".repeat(LONGEST - prefix.length + 1));
  assert.deepEqual(over.commands(), []);
});

// The client refuses every command navigation of the game window, so the
// site's own command links reach it over the title, and only when the
// player activates them.
test("a command link that the player activates goes over the title", () => {
  const link = (href, child) => {
    const a = { tagName: "A", href, parentNode: null };
    return child ? { tagName: "SPAN", parentNode: a } : a;
  };
  const cases = [
    ["a click on the link", { target: link("mavocmd://app/minimize") }, ["app/minimize"]],
    ["a click inside it", { target: link("mavocmd://steam/gamedir?g=ferro", true) }, ["steam/gamedir?g=ferro"]],
    ["an area in capitals", { target: { tagName: "AREA", href: "MAVOCMD://app/quit" } }, ["app/quit"]],
    ["a script's click", { target: link("mavocmd://app/quit"), isTrusted: false }, []],
    ["a prevented click", { target: link("mavocmd://app/quit"), defaultPrevented: true }, []],
    ["another button", { target: link("mavocmd://app/quit"), button: 1 }, []],
    ["a site link", { target: link("https://quenmar.net/play") }, []],
    ["without slashes", { target: link("mavocmd:app/quit") }, []],
    ["an svg link", { target: { tagName: "a", href: { baseVal: "mavocmd://app/quit" } } }, []],
    ["no link", { target: { tagName: "CANVAS", parentNode: null } }, []],
  ];
  for (const [name, fields, sent] of cases) {
    const page = makePage();
    const e = page.fire(page.winListeners, "click", Object.assign({ isTrusted: true, button: 0 }, fields));
    page.drain();
    assert.deepEqual(page.sent(), sent, name);
    if (sent.length) assert.equal(e.defaultPrevented, true, name);
  }
});
