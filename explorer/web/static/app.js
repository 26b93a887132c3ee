// Relative ages, copy buttons and the live home page. Every page works
// without this script; it only refreshes what the server already wrote.
(function () {
  "use strict";

  function ago(ts, now) {
    var d = now - ts;
    if (d < 0) return "just now";
    if (d < 60) return Math.floor(d) + "s ago";
    if (d < 3600) return Math.floor(d / 60) + " min ago";
    if (d < 172800) return Math.floor(d / 3600) + " h ago";
    return Math.floor(d / 86400) + " d ago";
  }

  function refreshAges() {
    var now = Math.floor(Date.now() / 1000);
    var els = document.querySelectorAll("[data-ts]");
    for (var i = 0; i < els.length; i++) {
      var v = els[i].getAttribute("data-ts");
      if (!/^[0-9]+$/.test(v)) continue;
      var ts = parseInt(v, 10);
      if (ts > 0) els[i].textContent = ago(ts, now);
    }
  }

  function setupCopy() {
    document.addEventListener("click", function (ev) {
      var b = ev.target.closest ? ev.target.closest("button.copy") : null;
      if (!b || !navigator.clipboard || !navigator.clipboard.writeText) return;
      navigator.clipboard.writeText(b.getAttribute("data-copy") || "").then(function () {
        b.classList.add("done");
        b.textContent = "copied";
        setTimeout(function () {
          b.classList.remove("done");
          b.textContent = "copy";
        }, 1500);
      }, function () {});
    });
  }

  function setupLive() {
    var tip = document.getElementById("tip");
    if (document.body.getAttribute("data-page") !== "home" || !tip || !window.fetch) return;
    var shown = parseInt(tip.getAttribute("data-tip"), 10);
    setInterval(function () {
      if (document.hidden) return;
      fetch("/api/status", { headers: { Accept: "application/json" } })
        .then(function (r) { return r.ok ? r.json() : null; })
        .then(function (s) {
          if (s && s.sync && typeof s.sync.indexheight === "number" && s.sync.indexheight > shown) location.reload();
        })
        .catch(function () {});
    }, 15000);
  }

  function start() {
    refreshAges();
    setInterval(refreshAges, 10000);
    setupCopy();
    setupLive();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
