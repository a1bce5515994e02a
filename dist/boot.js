// Boot page of the Quenmar client. It proves that the site answers from
// inside a web view (same engine, proxy and certificates as the game page),
// reads the live version, and reports to the shell by navigating to the
// command scheme; the shell talks back through window.__boot.
(function () {
  "use strict";

  // The page's own defaults, used when the shell hands over no origin.
  var DEFAULT_SITE = "https://quenmar.net";
  var DEFAULT_DOMAIN = "quenmar.net";

  var given = window.__BOOT_CFG__;
  var CFG = given && typeof given === "object" ? given : {};
  var ORIGIN = CFG.origin ? String(CFG.origin) : DEFAULT_SITE;
  var SCHEME = CFG.scheme ? String(CFG.scheme) : "mavocmd";
  var TIMEOUT = Number(CFG.timeoutMs) || 12000;

  var attempts = 0;
  var settled = false;
  var liveVersion = null;

  var body = document.body;
  var bar = document.getElementById("bar");
  var statusLine = document.getElementById("status");
  var failPanel = document.getElementById("fail");
  var failTitle = document.getElementById("fail-title");
  var failMsg = document.getElementById("fail-msg");

  function send(path) {
    try {
      window.location.href = SCHEME + "://" + path;
    } catch (e) {
      // The shell cancels these navigations; nothing to recover here.
    }
  }

  function setStatus(text) {
    statusLine.textContent = text;
  }

  function showVersion() {
    var built = CFG.version ? String(CFG.version) : "";
    var line = "";
    if (liveVersion && built && liveVersion !== built) {
      line = "v" + liveVersion + " \u00b7 build " + built;
    } else if (liveVersion || built) {
      line = "v" + (liveVersion || built);
    }
    document.getElementById("version").textContent = line;
  }

  function showHost() {
    var host;
    try {
      host = new URL(ORIGIN).host;
    } catch (e) {
      host = ORIGIN;
    }
    document.getElementById("host").textContent = host;
  }

  function showFailure(title, detail) {
    settled = true;
    body.classList.add("is-failed");
    failTitle.textContent = title;
    failMsg.textContent = detail;
    failPanel.hidden = false;
  }

  function ok() {
    if (settled) return;
    settled = true;
    bar.classList.add("is-done");
    setStatus("Loading Quenmar\u2026");
    var command = "boot/ready?ua=" + encodeURIComponent(navigator.userAgent || "");
    if (liveVersion !== null) command += "&sitever=" + encodeURIComponent(liveVersion);
    send(command);
  }

  function abortAfter(controller) {
    return setTimeout(function () {
      controller.abort();
    }, TIMEOUT);
  }

  // The changelog answer carries its entries under "items" or, in older
  // answers, under "entries"; the newest one comes first.
  function readLiveVersion(data) {
    if (data === null || typeof data !== "object") return;
    var list = data.items || data.entries;
    if (!list || !(list.length > 0)) return;
    var first = list[0];
    if (first && first.version) {
      liveVersion = String(first.version);
      showVersion();
    }
  }

  function probe() {
    attempts += 1;
    body.classList.remove("is-failed");
    failPanel.hidden = true;
    bar.classList.remove("is-done");
    setStatus(attempts === 1 ? "Connecting\u2026" : "Reconnecting\u2026");
    var controller = new AbortController();
    var timer = abortAfter(controller);
    fetch(ORIGIN + "/api/changelog", {
      method: "GET",
      mode: "cors",
      cache: "no-store",
      redirect: "follow",
      signal: controller.signal,
    })
      .then(function (res) {
        if (!res.ok) throw new Error("changelog HTTP " + res.status);
        return res.json();
      })
      .then(function (data) {
        clearTimeout(timer);
        readLiveVersion(data);
        ok();
      })
      .catch(function () {
        clearTimeout(timer);
        if (settled) return;
        fallbackProbe();
      });
  }

  // The site root answers even when the changelog does not; an opaque
  // answer is enough to know that the site is reachable.
  function fallbackProbe() {
    var controller = new AbortController();
    var timer = abortAfter(controller);
    fetch(ORIGIN + "/?_boot=" + Date.now(), {
      method: "HEAD",
      mode: "no-cors",
      cache: "no-store",
      redirect: "follow",
      signal: controller.signal,
    })
      .then(function () {
        clearTimeout(timer);
        ok();
      })
      .catch(function (e) {
        clearTimeout(timer);
        if (settled) return;
        if (e && e.name === "AbortError") {
          showFailure(
            "The servers aren\u2019t responding",
            DEFAULT_DOMAIN +
              " didn\u2019t answer within " +
              Math.round(TIMEOUT / 1000) +
              " seconds. It may be under load, or something on your network is blocking it."
          );
        } else {
          showFailure(
            "Can\u2019t reach the servers",
            "Check your internet connection, then try again. If you use a VPN, a proxy or strict DNS filtering, that can block the connection too."
          );
        }
      });
  }

  function retry() {
    settled = false;
    probe();
  }

  function on(id, type, handler) {
    document.getElementById(id).addEventListener(type, handler);
  }

  window.__boot = {
    status: function (text) {
      setStatus(String(text));
    },
    error: function (message) {
      var detail = message === undefined || message === null ? "" : String(message);
      showFailure("Something went wrong", detail || "Unknown error");
    },
  };

  on("btn-retry", "click", retry);
  on("btn-browser", "click", function () {
    send("boot/browser");
  });
  on("btn-quit", "click", function () {
    send("boot/quit");
  });
  on("btn-close", "click", function () {
    send("boot/quit");
  });
  on("btn-min", "click", function () {
    send("boot/minimize");
  });
  document.querySelector(".titlebar-drag").addEventListener("mousedown", function (e) {
    if (e.button === 0) send("boot/drag");
  });
  document.addEventListener("keydown", function (e) {
    if (e.key === "Escape") {
      send("boot/quit");
    } else if (e.key === "Enter" && body.classList.contains("is-failed")) {
      // Without this a focused panel button would also act on the same key.
      e.preventDefault();
      retry();
    }
  });
  ["contextmenu", "dragover", "drop"].forEach(function (type) {
    document.addEventListener(type, function (e) {
      e.preventDefault();
    });
  });

  showVersion();
  showHost();
  probe();
})();
