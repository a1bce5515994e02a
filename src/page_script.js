// Injected into every document of the game window's main frame before the
// site's own scripts. It gives the site the desktop interface object and
// carries the site's commands to the client through the document title.
// The values below are filled in by the client as literals.
(function () {
  "use strict";

  // Documents that already have the interface (a second injection, or a page
  // that set it itself) keep what they have.
  if (window.mavoDesktop !== undefined) return;

  var VERSION = __MAVO_VERSION__;
  var PLATFORM = __MAVO_PLATFORM__;
  var MARK = __MAVO_MARK__;
  // A command too long for one title goes in parts, each title the marker,
  // PART_MARK, "<number>/<count>:" and a piece of the command. The client
  // joins them in order.
  var PART_MARK = __MAVO_PART_MARK__;
  // The web view reports no more of a title than this many UTF-16 code
  // units, and the client acts on no title that long: it may have been cut.
  var TITLE_UNITS = __MAVO_TITLE_UNITS__;
  // The longest command the client joins from parts.
  var LONGEST = __MAVO_LONGEST_COMMAND__;
  // Room for "<number>/<count>:" in a part's title.
  var PART_HEAD_ROOM = 12;

  var q = [];
  var busy = false;
  var reported = false;

  // Commands leave one at a time, each title held for 16 ms: two title
  // writes in the same task reach the client as one change, and a lost write
  // is a lost command.
  function pump() {
    if (busy || q.length === 0) return;
    busy = true;
    var path = q.shift();
    var prev;
    try {
      prev = document.title;
      document.title = MARK + path;
    } catch (e) {
      busy = false;
      return;
    }
    setTimeout(function () {
      try {
        // A title that the page set in the meantime is the page's own.
        if (String(document.title).indexOf(MARK) === 0) document.title = prev;
      } catch (e) {}
      busy = false;
      pump();
    }, 16);
  }

  // The title texts (after the marker) that carry one command: the command
  // itself when its title fits, else its parts. A piece never ends between
  // the two halves of a surrogate pair.
  function titlesOf(path) {
    if (MARK.length + path.length < TITLE_UNITS) return [path];
    if (path.length > LONGEST) return [];
    var room = TITLE_UNITS - 1 - MARK.length - PART_MARK.length - PART_HEAD_ROOM;
    var pieces = [];
    for (var at = 0; at < path.length; ) {
      var end = Math.min(at + room, path.length);
      var last = path.charCodeAt(end - 1);
      if (end < path.length && last >= 0xd800 && last <= 0xdbff) end--;
      pieces.push(path.slice(at, end));
      at = end;
    }
    return pieces.map(function (piece, i) {
      return PART_MARK + (i + 1) + "/" + pieces.length + ":" + piece;
    });
  }

  function send(path) {
    var titles = titlesOf(path);
    for (var i = 0; i < titles.length; i++) q.push(titles[i]);
    pump();
  }

  // The argument rules are a first filter; the client checks every command
  // again. A failing argument makes the call do nothing, and no call throws.
  function sendWith(prefix, value, pattern) {
    if (typeof value !== "string" || !pattern.test(value)) return;
    var encoded;
    try {
      encoded = encodeURIComponent(value);
    } catch (e) {
      return;
    }
    send(prefix + encoded);
  }

  function utf8Base64Url(text) {
    var bytes = new TextEncoder().encode(text);
    var binary = "";
    for (var i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  function setPresence(card) {
    if (typeof card !== "object" || card === null) return;
    var json;
    try {
      json = JSON.stringify(card);
    } catch (e) {
      return;
    }
    if (typeof json !== "string" || json.length > 2048) return;
    var encoded;
    try {
      encoded = utf8Base64Url(json);
    } catch (e) {
      return;
    }
    send("presence/set?p=" + encoded);
  }

  var api = Object.freeze({
    isDesktop: true,
    version: VERSION,
    platform: PLATFORM,
    toggleFullscreen: function () {
      send("app/fullscreen?mode=toggle");
    },
    setFullscreen: function (on) {
      send(on ? "app/fullscreen?mode=on" : "app/fullscreen?mode=off");
    },
    minimize: function () {
      send("app/minimize");
    },
    quit: function () {
      send("app/quit");
    },
    openExternal: function (url) {
      sendWith("app/open?url=", url, /^https?:\/\//i);
    },
    pairSteamBroker: function (token) {
      sendWith("steam/pair?token=", token, /^[A-Za-z0-9_-]{16,3000}$/);
    },
    steamGamedir: function (g) {
      sendWith("steam/gamedir?g=", g, /^[A-Za-z0-9_]{1,32}$/);
    },
    setPresence: setPresence,
    clearPresence: function () {
      send("presence/clear");
    },
    resumePresence: function () {
      send("presence/resume");
    },
  });
  window.mavoDesktop = api;
  window.__MAVO_DESKTOP__ = api;

  function fixed2(n) {
    return Number(n).toFixed(2);
  }

  function hasWorklet() {
    var AC = window.AudioContext;
    // The in operator does not run the member's getter, which would need a
    // live audio context.
    return typeof window.AudioWorkletNode !== "undefined" && typeof AC === "function" &&
      "audioWorklet" in AC.prototype;
  }

  function hasWebgl2() {
    try {
      return !!document.createElement("canvas").getContext("webgl2");
    } catch (e) {
      return false;
    }
  }

  function capabilities(deltas, t0) {
    var n = deltas.length;
    var fps = Math.round((n * 1000) / (performance.now() - t0));
    var sorted = deltas.slice().sort(function (a, b) {
      return a - b;
    });
    var med = sorted[Math.floor(n / 2)];
    var p99 = sorted[Math.min(n - 1, Math.floor((n * 99) / 100))];
    var mx = sorted[n - 1];
    // A delta of one and a half median intervals or more means at least one
    // refresh showed no new frame.
    var hitches = 0;
    for (var i = 0; i < n; i++) if (deltas[i] >= 1.5 * med) hitches++;
    return [
      "wasm=" + (typeof WebAssembly === "object"),
      "sab=" + (typeof SharedArrayBuffer !== "undefined"),
      "isolated=" + (window.crossOriginIsolated === true),
      "worklet=" + hasWorklet(),
      "webgl2=" + hasWebgl2(),
      "raf_fps=" + fps,
      "raf_med_ms=" + fixed2(med),
      "raf_p99_ms=" + fixed2(p99),
      "raf_max_ms=" + fixed2(mx),
      "raf_long=" + hitches + "/" + n,
      "dpr=" + (window.devicePixelRatio || 1),
    ].join("&");
  }

  // Asks for the microphone state without prompting the player.
  function sendWithMic(query) {
    var base = "app/diag?" + query + "&mic=";
    var perms = navigator.permissions;
    if (!perms || typeof perms.query !== "function") {
      send(base + "unsupported");
      return;
    }
    var failed = function () {
      send(base + "unknown");
    };
    try {
      perms.query({ name: "microphone" }).then(function (status) {
        send(base + status.state);
      }, failed);
    } catch (e) {
      failed();
    }
  }

  function sendProbeError(e) {
    try {
      send("app/diag?probe_error=" + encodeURIComponent(e && e.message ? e.message : e));
    } catch (ignored) {}
  }

  // Measures once per document what the web view supports and how evenly
  // it presents frames: every delta of a 300-frame window, not an average.
  function report() {
    if (reported) return;
    reported = true;
    try {
      var SAMPLES = 300;
      var deltas = [];
      var last = -1;
      var t0 = performance.now();
      var frame = function (ts) {
        try {
          if (last >= 0) deltas.push(ts - last);
          last = ts;
          if (deltas.length < SAMPLES) {
            requestAnimationFrame(frame);
            return;
          }
          sendWithMic(capabilities(deltas, t0));
        } catch (e) {
          sendProbeError(e);
        }
      };
      requestAnimationFrame(frame);
    } catch (e) {}
  }

  if (document.readyState === "complete") {
    report();
  } else {
    window.addEventListener("load", report);
    setTimeout(report, 5000);
  }

  // Page adaptations to a desktop window.
  function markRoot() {
    try {
      var root = document.documentElement;
      var cls = root.getAttribute("class") || "";
      if (cls.indexOf("is-desktop-client") < 0) root.setAttribute("class", cls + " is-desktop-client");
    } catch (e) {}
  }
  markRoot();
  document.addEventListener("DOMContentLoaded", markRoot);

  document.addEventListener(
    "keydown",
    function (e) {
      if (e.defaultPrevented) return;
      if (e.key === "F11" || (e.altKey && (e.key === "Enter" || e.key === "Return"))) {
        e.preventDefault();
        e.stopPropagation();
        api.toggleFullscreen();
      }
    },
    true
  );

  document.addEventListener(
    "contextmenu",
    function (e) {
      var t = e.target;
      if (t && (t.isContentEditable || /^(input|textarea|select)$/i.test(String(t.tagName || "")))) return;
      e.preventDefault();
    },
    false
  );

  document.addEventListener(
    "wheel",
    function (e) {
      if (e.ctrlKey) e.preventDefault();
    },
    { capture: true, passive: false }
  );

  // The client follows no navigation of this window to the command scheme,
  // since it cannot tell one that the site starts from one that a frame
  // makes the page start. A command link of this document that the player
  // activates (a click, or Enter on the link) goes over the title instead.
  // A script's own click on a link is not the player's and sends nothing,
  // and a link whose click the page prevented stays as the page left it.
  var LINK_PREFIX = MARK + "//";
  function linkAddress(node) {
    for (var n = node; n; n = n.parentNode) {
      var tag = String(n.tagName || "").toLowerCase();
      if (tag === "a" || tag === "area") return typeof n.href === "string" ? n.href : null;
    }
    return null;
  }
  window.addEventListener(
    "click",
    function (e) {
      if (!e.isTrusted || e.defaultPrevented || e.button !== 0) return;
      var address = linkAddress(e.target);
      if (address === null || address.slice(0, LINK_PREFIX.length).toLowerCase() !== LINK_PREFIX) return;
      e.preventDefault();
      send(address.slice(LINK_PREFIX.length));
    },
    false
  );

  var refuseDrop = function (e) {
    e.preventDefault();
  };
  window.addEventListener("dragover", refuseDrop, false);
  window.addEventListener("drop", refuseDrop, false);
})();
