// Quarlex Wallet page logic: start and session, the one API function, the
// state poll, the common parts, and the six screens. Content is built with
// text nodes only; nothing is parsed as HTML.
"use strict";

var QW = (function () {
  var S = {
    session: "", lang: "en", state: null, screen: "overview", lastBlocks: null,
    timers: [], stopped: false, pollTurn: 0, polling: false,
    tx: { off: 0, cat: "all", q: "", more: false },
    recv: { addr: "", label: "", uri: "" },
    mineAlgo: "auto", pending: null, lastTxid: "", skew: 0
  };

  // ---- texts and formatting ----

  function t(key, vals) {
    var tbl = QW_I18N[S.lang] || QW_I18N.en;
    var s = tbl[key];
    if (s === undefined) s = QW_I18N.en[key];
    if (s === undefined) s = key;
    if (vals) {
      Object.keys(vals).forEach(function (k) { s = s.split("{" + k + "}").join(String(vals[k])); });
    }
    return s;
  }
  function group(digits) {
    var sep = S.lang === "fr" ? "\u202f" : ",";
    var out = "";
    while (digits.length > 3) { out = sep + digits.slice(-3) + out; digits = digits.slice(0, -3); }
    return digits + out;
  }
  function isZero(txt) { return !txt || /^-?0(\.0*)?$/.test(txt); }
  // An exact decimal text ("-12.34000000") for people; never through a float.
  function fmtAmt(txt, opts) {
    opts = opts || {};
    if (txt === undefined || txt === null || txt === "") return "\u2013";
    txt = String(txt);
    var neg = false;
    if (txt.charAt(0) === "-") { neg = true; txt = txt.slice(1); }
    var p = txt.indexOf("."), whole = p < 0 ? txt : txt.slice(0, p), frac = p < 0 ? "" : txt.slice(p + 1);
    frac = frac.replace(/0+$/, "");
    var min = opts.min === undefined ? 2 : opts.min;
    while (frac.length < min) frac += "0";
    var s = group(whole || "0") + (frac ? (S.lang === "fr" ? "," : ".") + frac : "");
    if (neg && !isZero("-" + txt)) s = "\u2212" + s;
    else if (opts.sign && !isZero(txt)) s = "+" + s;
    return s;
  }
  function fmtRounded(txt) { var n = Number(txt); if (!isFinite(n)) return fmtAmt(txt); return fmtAmt(n.toFixed(4)); }
  function loc() { return S.lang === "fr" ? "fr-FR" : "en-US"; }
  function fmtNum(n, dec) { return Number(n || 0).toLocaleString(loc(), { maximumFractionDigits: dec || 0 }); }
  function fmtHash(h) {
    var units = ["H/s", "kH/s", "MH/s", "GH/s", "TH/s", "PH/s", "EH/s"], i = 0;
    h = Number(h) || 0;
    while (h >= 1000 && i < units.length - 1) { h /= 1000; i++; }
    return fmtNum(h, h < 10 ? 2 : 1) + " " + units[i];
  }
  function fmtDiff(d) {
    d = Number(d) || 0;
    if (!d) return "0";
    if (d < 0.001) return d.toLocaleString(loc(), { notation: "scientific", maximumFractionDigits: 2 });
    if (d >= 1e6) return fmtNum(d / 1e6, 2) + " M";
    if (d >= 1e3) return fmtNum(d / 1e3, 2) + " k";
    return fmtNum(d, d < 1 ? 6 : 3);
  }
  function fmtDate(secs) {
    if (!secs) return "\u2013";
    return new Date(secs * 1000).toLocaleString(S.lang === "fr" ? "fr-FR" : "en-GB", { dateStyle: "medium", timeStyle: "short" });
  }
  function nowSecs() { return Math.floor(Date.now() / 1000); }
  function ago(secs, now) {
    var d = Math.max(0, (now === undefined ? nowSecs() : now) - secs);
    if (d < 10) return t("time.now");
    if (d < 60) return t("time.s", { n: Math.floor(d) });
    if (d < 3600) return t("time.m", { n: Math.floor(d / 60) });
    if (d < 86400) return t("time.h", { n: Math.floor(d / 3600) });
    return t("time.d", { n: Math.floor(d / 86400) });
  }
  function until(secs, now) {
    var d = Math.max(0, secs - (now === undefined ? nowSecs() : now)), s;
    if (d < 60) s = Math.floor(d) + " s";
    else if (d < 3600) s = Math.ceil(d / 60) + " min";
    else s = Math.floor(d / 3600) + " h " + Math.floor((d % 3600) / 60) + " min";
    return t("time.in", { t: s });
  }
  function shortMid(s, n) {
    n = n || 10; s = String(s || "");
    return s.length > 2 * n + 1 ? s.slice(0, n) + "\u2026" + s.slice(-n) : s;
  }
  function strength(p) {
    if (!p || p.length < 8) return 0;
    var s = (p.length >= 20 || p.trim().split(/\s+/).length >= 4) ? 3 : p.length >= 12 ? 2 : 1;
    var cls = [/[a-z]/, /[A-Z]/, /[0-9]/, /[^a-zA-Z0-9]/].filter(function (r) { return r.test(p); }).length;
    if (cls >= 3) s++;
    return Math.min(4, s);
  }
  function algoName(a) { return { sha256d: "SHA-256d", scrypt: "Scrypt", kawpow: "KawPow" }[a] || a; }
  function errText(e) {
    var key = "err." + (e && e.code);
    if (QW_I18N.en[key] !== undefined) return t(key, { m: e.message || "" });
    return t("err.generic", { m: (e && e.message) || "" });
  }

  // ---- DOM helpers ----

  function $(id) { return document.getElementById(id); }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.appendChild(document.createTextNode(String(text)));
    return e;
  }
  function setText(node, text) { if (typeof node === "string") node = $(node); if (node) node.textContent = text; }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }
  function show(node, on) { if (typeof node === "string") node = $(node); if (node) node.classList.toggle("hidden", !on); }
  function iconButton(name, label) {
    var b = el("button", "iconbtn"); b.type = "button"; b.title = label; b.setAttribute("aria-label", label);
    b.appendChild(icon(name)); return b;
  }
  function icon(name) {
    var ns = "http://www.w3.org/2000/svg", svg = document.createElementNS(ns, "svg"), use = document.createElementNS(ns, "use");
    svg.setAttribute("class", "ic"); use.setAttribute("href", "#i-" + name); svg.appendChild(use); return svg;
  }
  // Each cell carries its column's heading, which narrow windows show in
  // front of it when the rows are laid out as stacked cards.
  function labelCells(tbody) {
    var heads = [].map.call(tbody.closest("table").querySelectorAll("thead th"), function (th) { return th.textContent; });
    [].forEach.call(tbody.rows, function (tr) {
      [].forEach.call(tr.cells, function (td, i) { if (heads[i]) td.setAttribute("data-th", heads[i]); });
    });
  }
  function debounce(fn, ms) { var h; return function () { var a = arguments; clearTimeout(h); h = setTimeout(function () { fn.apply(null, a); }, ms); }; }

  function toast(text, isErr) {
    var d = el("div", "toast" + (isErr ? " error" : ""), text);
    $("toasts").appendChild(d);
    setTimeout(function () { d.classList.add("fade"); }, 3600);
    setTimeout(function () { if (d.parentNode) d.parentNode.removeChild(d); }, 4200);
  }
  function copy(text) {
    if (!navigator.clipboard) { toast(t("err.generic", { m: "clipboard" }), true); return; }
    navigator.clipboard.writeText(text).then(function () { toast(t("common.copied")); },
      function () { toast(t("err.generic", { m: "clipboard" }), true); });
  }

  // ---- the API ----

  function api(method, path, body) {
    var opts = { method: method, headers: { "X-Quarlex-Session": S.session }, cache: "no-store", credentials: "omit" };
    if (method === "POST") { opts.headers["Content-Type"] = "application/json"; opts.body = JSON.stringify(body || {}); }
    return fetch(path, opts).then(function (r) {
      return r.text().then(function (txt) {
        var j = null;
        try { j = JSON.parse(txt); } catch (e) { j = null; }
        if (r.status === 401 && path !== "/api/session") { disconnect(); throw { code: "auth", message: "" }; }
        if (!r.ok) {
          var e = (j && j.error) || {};
          throw { code: e.code || "generic", message: e.message || "error", rpccode: e.rpccode, status: r.status, body: j };
        }
        return j;
      });
    }, function () { throw { code: "offline", message: "wallet server stopped" }; });
  }

  // ---- dialogs ----

  function openDialog(build, wide) {
    var body = $("dlgBody");
    clear(body);
    $("dlg").querySelector(".box").classList.toggle("wide", !!wide);
    build(body);
    show("dlg", true);
    var f = body.querySelector("input, button");
    if (f) f.focus();
  }
  function closeDialog() { show("dlg", false); clear($("dlgBody")); S.pending = null; }

  // ---- start ----

  function applyLang() {
    document.documentElement.lang = S.lang;
    document.querySelectorAll("[data-i18n]").forEach(function (e) { e.textContent = t(e.getAttribute("data-i18n")); });
    document.querySelectorAll("[data-i18n-ph]").forEach(function (e) { e.setAttribute("placeholder", t(e.getAttribute("data-i18n-ph"))); });
    document.querySelectorAll("[data-i18n-title]").forEach(function (e) { e.setAttribute("title", t(e.getAttribute("data-i18n-title"))); });
    document.querySelectorAll("[data-i18n-aria]").forEach(function (e) { e.setAttribute("aria-label", t(e.getAttribute("data-i18n-aria"))); });
    document.querySelectorAll(".lang").forEach(function (b) { b.classList.toggle("on", b.getAttribute("data-lang") === S.lang); });
    setText("pageTitle", t("nav." + S.screen));
  }
  function store(k, v) { try { if (v === null) localStorage.removeItem(k); else localStorage.setItem(k, v); } catch (e) { /* private mode */ } }
  function load(k) { try { return localStorage.getItem(k); } catch (e) { return null; } }

  function start() {
    var params = new URLSearchParams(location.search);
    var lang = load("qw.lang") || ((navigator.language || "").toLowerCase().indexOf("fr") === 0 ? "fr" : "en");
    if (params.get("lang") === "en" || params.get("lang") === "fr") lang = params.get("lang");
    S.lang = lang === "fr" ? "fr" : "en";
    var k = params.get("k");
    var exchange = Promise.resolve();
    if (k) {
      history.replaceState(null, "", "/" + location.hash);
      exchange = api("POST", "/api/session", { launch: k }).then(function (j) {
        S.session = j.session; store("qw.session", S.session);
      }, function () {});
    }
    exchange.then(function () {
      if (!S.session) S.session = load("qw.session") || "";
      applyLang();
      if (!S.session) { disconnect(); return; }
      attach();
      route();
      poll().then(function () {
        if (S.stopped) return;
        document.body.classList.remove("booting");
        if (window.performance) console.info("wallet revealed after " + Math.round(performance.now()) + " ms");
      });
      S.timers.push(setInterval(function () {
        S.pollTurn++;
        if (document.hidden && S.pollTurn % 5 !== 0) return;
        poll();
      }, 4000));
      S.timers.push(setInterval(tick, 1000));
      document.addEventListener("visibilitychange", function () { if (!document.hidden) poll(); });
    });
  }

  function disconnect(heading) {
    S.stopped = true;
    S.timers.forEach(function (h) { clearInterval(h); });
    S.timers = [];
    document.querySelectorAll(".screen").forEach(function (s) { show(s, false); });
    show("banner", false);
    show("s-expired", true);
    if (heading) { setText("expTitle", heading); setText("expText", ""); }
    document.body.classList.remove("booting");
  }

  // ---- screens ----

  var screens = ["overview", "send", "receive", "transactions", "security", "mining"];
  function route() {
    if (S.stopped) return;
    var name = location.hash.replace(/^#/, "");
    if (screens.indexOf(name) < 0) name = "overview";
    S.screen = name;
    screens.forEach(function (s) { show("s-" + s, s === name); });
    document.querySelectorAll(".nav").forEach(function (a) { a.classList.toggle("on", a.getAttribute("data-screen") === name); });
    setText("pageTitle", t("nav." + name));
    loadScreen();
    window.scrollTo(0, 0);
  }
  function loadScreen() {
    var f = { overview: loadOverview, send: loadSend, receive: loadReceive, transactions: loadTx, security: drawSecurity, mining: loadMining }[S.screen];
    if (f) f();
  }

  // ---- state poll and common parts ----

  function poll() {
    if (S.polling || S.stopped) return Promise.resolve();
    S.polling = true;
    return api("GET", "/api/state").then(function (st) {
      S.polling = false;
      var old = S.state;
      S.state = st;
      S.skew = (st.server_time || nowSecs()) - nowSecs();
      drawCommon(st);
      var blocks = st.chain ? st.chain.blocks : -1;
      var w = st.wallet || {}, ow = (old && old.wallet) || {};
      if (!old || old.node_up !== st.node_up || blocks !== S.lastBlocks || w.total !== ow.total || w.locked !== ow.locked || w.encrypted !== ow.encrypted) {
        S.lastBlocks = blocks;
        loadScreen();
      } else if (S.screen === "mining" && st.job) {
        drawJob(st.job);
      }
    }, function (e) {
      S.polling = false;
      if (e.code === "offline") { var s = $("sync"); s.className = "pill bad"; setText(s, t("sync.offline")); }
    });
  }

  function drawCommon(st) {
    var net = st.network || "mainnet", badge = $("netBadge");
    badge.className = "badge " + net;
    setText(badge, t("net." + net) !== "net." + net ? t("net." + net) : net.toUpperCase());
    var peers = (st.peers_in || 0) + (st.peers_out || 0);
    setText("footNode", st.node_up ? peers + " " + t("ov.peers").toLowerCase() : t("sync.offline"));
    setText("footHeight", st.chain ? fmtNum(st.chain.blocks) : "\u2013");
    setText("footVersion", "Quarlex Wallet " + (st.version || "") + (st.subversion ? " \u00b7 " + st.subversion.replace(/\//g, "") : ""));
    var sync = $("sync");
    if (!st.node_up) { sync.className = "pill bad"; setText(sync, t("sync.offline")); }
    else {
      var p = Math.min(1, st.chain ? st.chain.progress : 0), synced = p >= 0.9999 && !(st.chain && st.chain.ibd);
      if (synced && (peers > 0 || net === "regtest")) { sync.className = "pill good"; setText(sync, t("sync.synced")); }
      else if (synced) { sync.className = "pill warn"; setText(sync, t("sync.nopeer")); }
      else { sync.className = "pill warn"; setText(sync, t("sync.syncing", { p: fmtNum(p * 100, 1) + " %" })); }
    }
    drawLock(st);
    drawBanner(st);
    setText("sendAvail", st.wallet && st.wallet.enabled ? fmtAmt(st.wallet.balance) + " QLX" : "\u2013");
  }

  function drawLock(st) {
    var b = $("lockBtn"), w = st.wallet || {};
    show(b, st.node_up && w.enabled);
    var span = b.querySelector("span"), use = b.querySelector("use");
    if (!w.encrypted) { b.className = "pill warn"; setText(span, t("lock.open")); use.setAttribute("href", "#i-unlock"); }
    else if (w.locked) { b.className = "pill"; setText(span, t("lock.locked")); use.setAttribute("href", "#i-lock"); }
    else { b.className = "pill good"; setText(span, t("lock.unlocked", { t: until(w.unlocked_until || 0) })); use.setAttribute("href", "#i-unlock"); }
    show(b, st.node_up && w.enabled);
  }

  function drawBanner(st) {
    show("banner", !st.node_up);
    if (st.node_up) return;
    var m = st.managed || {}, text;
    if (st.node_error === "node_auth") text = t("node.down.auth");
    else if (m.running) text = t("node.down.starting");
    else if (m.managed && m.error) text = m.error;
    else if (!st.can_run_node) text = t("node.down.nobin");
    else text = t("node.down.text");
    setText("bannerText", text);
    show("runNode", st.can_run_node && !m.running && st.node_error !== "node_auth");
    show("rememberWrap", st.can_run_node);
    $("remember").checked = !!st.run_node_pref;
  }

  function tick() {
    var st = S.state;
    if (st && st.wallet && st.wallet.encrypted && !st.wallet.locked) {
      if (st.wallet.unlocked_until && st.wallet.unlocked_until <= nowSecs()) poll();
      else drawLock(st);
    }
    if (S.screen === "mining" && st && st.job && st.job.state === "running") drawJob(st.job);
  }

  // ---- overview ----

  function loadOverview() {
    var st = S.state;
    if (!st) return;
    var w = st.wallet || {};
    setText("ovTotal", w.enabled ? fmtAmt(w.total) + " QLX" : "\u2013");
    setText("ovAvail", w.enabled ? fmtAmt(w.balance) : "\u2013");
    setText("ovPending", w.enabled ? fmtAmt(w.unconfirmed) : "\u2013");
    setText("ovImmature", w.enabled ? fmtAmt(w.immature) : "\u2013");
    var c = st.chain, bar = $("ovBar");
    if (c) {
      var p = Math.min(1, c.progress);
      setText("ovSync", p >= 1 ? "100 %" : fmtNum(p * 100, 2) + " %");
      bar.style.width = (p * 100).toFixed(2) + "%";
      bar.classList.toggle("done", p >= 0.9999);
      setText("ovBlocks", t("ov.blocks", { b: fmtNum(c.blocks), t: fmtNum(c.target) }));
      setText("ovTip", c.tiptime ? t("ov.tipage", { age: ago(c.tiptime) }) : "");
      setText("ovHeight", fmtNum(c.blocks));
      setText("ovPeers", t("ov.peers.v", { n: (st.peers_in || 0) + (st.peers_out || 0), i: st.peers_in || 0, o: st.peers_out || 0 }));
      setText("ovFinal", c.lastfinal ? fmtNum(c.lastfinal) : "\u2013");
      setText("ovMempool", t("ov.mempool.v", { n: fmtNum(st.mempool || 0) }));
    } else {
      ["ovSync", "ovHeight", "ovPeers", "ovFinal", "ovMempool"].forEach(function (id) { setText(id, "\u2013"); });
      setText("ovBlocks", ""); setText("ovTip", "");
      bar.style.width = "0";
    }
    if (!st.node_up) return;
    api("GET", "/api/overview").then(function (o) {
      var box = $("ovAlgos"); clear(box);
      (o.algos || []).forEach(function (a) {
        var d = el("div", "algo"), h = el("div");
        h.appendChild(el("span", "mark " + a.name)); h.appendChild(el("b", null, algoName(a.name)));
        h.appendChild(el("span", "muted small", " " + t("fam." + a.family)));
        d.appendChild(h);
        d.appendChild(el("div", "row", null)).appendChild(el("span", "muted", t("ov.diff")));
        d.lastChild.appendChild(el("b", null, fmtDiff(a.difficulty)));
        d.appendChild(el("div", "row")).appendChild(el("span", "muted", t("ov.reward")));
        d.lastChild.appendChild(el("b", null, fmtRounded(a.reward) + " QLX"));
        d.appendChild(el("div", "row")).appendChild(el("span", "muted", t("ov.hash")));
        d.lastChild.appendChild(el("b", null, fmtHash(a.networkhashps)));
        if (!a.direct) d.appendChild(el("div", "muted small", t("algo.merged")));
        box.appendChild(d);
      });
      var rec = $("ovRecent"); clear(rec);
      var rows = (o.recent || []).slice(0, 6);
      if (!rows.length) rec.appendChild(el("div", "muted", t("ov.norecent")));
      rows.forEach(function (r) {
        var d = el("div", "row click");
        var left = el("span");
        left.appendChild(icon(r.category === "send" ? "out" : r.category === "receive" ? "in" : "gem"));
        left.appendChild(el("span", null, " " + t("cat." + r.category) + " "));
        left.appendChild(el("span", "muted", r.label || shortMid(r.address, 8)));
        d.appendChild(left);
        var right = el("span");
        right.appendChild(el("b", r.amount.charAt(0) === "-" ? "neg" : "pos", fmtAmt(r.amount, { sign: true })));
        right.appendChild(el("span", "muted small", " " + (r.confirmations ? ago(r.time) : t("st.unconfirmed"))));
        d.appendChild(right);
        d.tabIndex = 0; d.setAttribute("role", "button");
        d.addEventListener("click", function () { openTx(r.txid); });
        d.addEventListener("keydown", function (ev) { if (ev.key === "Enter") openTx(r.txid); });
        rec.appendChild(d);
      });
    }, function () {});
  }

  // ---- send ----

  var validateSeq = 0;
  function loadSend() { refreshFee(); }
  var checkAddress = debounce(function () {
    var a = $("sendTo").value.trim(), seq = ++validateSeq, hint = $("sendToHint"), f = $("sendTo");
    f.classList.remove("valid", "invalid");
    setText(hint, "");
    if (!a) return;
    api("POST", "/api/validate", { address: a }).then(function (j) {
      if (seq !== validateSeq || $("sendTo").value.trim() !== a) return;
      f.classList.add(j.isvalid ? "valid" : "invalid");
      var s = !j.isvalid ? t("send.addr.invalid") : j.ismine ? t("send.addr.mine") : t("send.addr.valid");
      if (j.label) s += " \u00b7 " + j.label;
      setText(hint, s);
    }, function () {});
  }, 250);
  function localFee(rateTxt) {
    var p = String(rateTxt || "0").split("."), units = Number(p[0]) * 1e8 + Number(((p[1] || "") + "00000000").slice(0, 8));
    var fee = Math.max(1000, Math.floor(units * 227 / 1000));
    return (Math.floor(fee / 1e8)) + "." + String(fee % 1e8).padStart(8, "0");
  }
  var refreshFee = debounce(function () {
    if (!S.state || !S.state.node_up) return;
    var amt = $("sendAmount").value.trim();
    api("GET", "/api/fee" + (amt ? "?amount=" + encodeURIComponent(amt) : "")).then(function (j) {
      var fee = j.estimate || (j.paytxfee ? localFee(j.paytxfee) : "");
      setText("sendFee", fee ? t("send.fee.v", { fee: fmtAmt(fee, { min: 5 }) }) : "\u2013");
      var detail = t("send.fee.detail", { rate: fmtAmt(j.paytxfee, { min: 5 }), net: fmtAmt(j["2"], { min: 5 }) });
      if (j.insufficient) detail = t("err.insufficient_funds", { m: fmtAmt(j.spendable) + " QLX" }) + " \u00b7 " + detail;
      setText("sendFeeDetail", detail);
    }, function () { setText("sendFee", "\u2013"); });
  }, 200);
  function sendMax() {
    api("GET", "/api/send/max").then(function (j) {
      var a = j.amount.replace(/0+$/, "").replace(/\.$/, "");
      if (S.lang === "fr") a = a.replace(".", ",");
      $("sendAmount").value = a;
      setText("sendFee", t("send.fee.v", { fee: fmtAmt(j.fee, { min: 5 }) }));
    }, function (e) { setText("sendErr", errText(e)); });
  }
  function review(ev) {
    ev.preventDefault();
    var btn = $("sendReview");
    btn.disabled = true;
    setText("sendErr", "");
    api("POST", "/api/send/prepare", { address: $("sendTo").value.trim(), amount: $("sendAmount").value.trim() }).then(function (j) {
      btn.disabled = false;
      S.pending = j;
      openConfirm(j);
    }, function (e) { btn.disabled = false; setText("sendErr", errText(e)); });
  }
  function openConfirm(j) {
    openDialog(function (b) {
      b.appendChild(el("h2", null, t("send.confirm.title")));
      var badge = el("span", "badge " + (S.state ? S.state.network : ""), S.state ? t("net." + S.state.network) : "");
      var r0 = el("div", "row"); r0.appendChild(el("span", "muted", t("send.confirm.net"))); r0.appendChild(badge); b.appendChild(r0);
      var r1 = el("div", "row"); r1.appendChild(el("span", "muted", t("send.confirm.to")));
      r1.appendChild(el("b", "mono", j.address + (j.label ? " (" + j.label + ")" : ""))); b.appendChild(r1);
      [["send.confirm.amount", j.amount, 2], ["send.confirm.fee", j.fee, 5], ["send.confirm.total", j.total, 2]].forEach(function (x) {
        var r = el("div", "row"); r.appendChild(el("span", "muted", t(x[0]))); r.appendChild(el("b", null, fmtAmt(x[1], { min: x[2] }) + " QLX")); b.appendChild(r);
      });
      if (j.ismine) b.appendChild(el("div", "warn", t("send.confirm.self")));
      var pass = null;
      if (j.needs_unlock) {
        var pl = el("label", null, t("send.confirm.unlock")); pl.htmlFor = "confirmPass"; b.appendChild(pl);
        pass = el("input"); pass.type = "password"; pass.maxLength = 1024; pass.id = "confirmPass"; pass.autocomplete = "current-password";
        b.appendChild(pass);
      }
      b.appendChild(el("div", "muted small", t("send.expires")));
      var err = el("div", "err"); err.id = "confirmErr"; b.appendChild(err);
      var row = el("div", "inline");
      var ok = el("button", "btn gold", t("send.confirm.btn")); ok.type = "button"; ok.id = "confirmBtn";
      var cancel = el("button", "btn", t("send.confirm.cancel")); cancel.type = "button";
      cancel.addEventListener("click", closeDialog);
      ok.addEventListener("click", function () {
        var p = pass ? pass.value : "";
        if (pass) pass.value = "";
        ok.disabled = true;
        setText(err, "");
        api("POST", "/api/send/confirm", { id: j.id, passphrase: p }).then(function (r) {
          closeDialog();
          S.lastTxid = r.txid;
          setText("sentTxid", r.txid);
          show("sentPanel", true);
          $("sendTo").value = ""; $("sendAmount").value = ""; setText("sendToHint", ""); $("sendTo").classList.remove("valid", "invalid");
          toast(t("send.done"));
          poll();
        }, function (e) {
          setText(err, errText(e));
          if (e.code === "confirmation_expired") setTimeout(closeDialog, 1800);
          else if (e.code === "wrong_passphrase") { ok.disabled = false; if (pass) { pass.focus(); pass.select(); } }
          // "send_unknown" and every other failure: the confirm stays disabled, so
          // nobody is invited to pay twice.
        });
      });
      row.appendChild(ok); row.appendChild(cancel); b.appendChild(row);
    });
  }

  // ---- receive ----

  function loadReceive() {
    api("GET", "/api/addresses").then(function (j) {
      var rows = j.addresses || [], body = $("recvRows");
      clear(body);
      setText("recvCount", t("recv.count", { n: fmtNum(rows.length) }));
      show("recvEmpty", !rows.length);
      rows.forEach(function (a) { body.appendChild(addrRow(a)); });
      labelCells(body);
      if (!S.recv.addr && rows.length) selectAddr(rows[0].address, rows[0].label);
      else refreshQR();
    }, function () {});
  }
  function addrRow(a) {
    var tr = el("tr"), lab = el("td");
    if (a.label) lab.appendChild(el("b", null, a.label)); else lab.appendChild(el("span", "muted", t("recv.nolabel")));
    tr.appendChild(lab);
    tr.appendChild(el("td", "mono", a.address));
    tr.appendChild(el("td", null, fmtAmt(a.received)));
    tr.appendChild(el("td", isZero(a.balance) ? "muted" : "pos", isZero(a.balance) ? "0" : fmtAmt(a.balance)));
    var act = el("td");
    var edit = iconButton("edit", t("recv.edit"));
    edit.addEventListener("click", function () { editLabel(lab, a); });
    var sh = iconButton("qr", t("recv.show"));
    sh.addEventListener("click", function () { selectAddr(a.address, a.label); window.scrollTo(0, 0); });
    var cp = iconButton("copy", t("common.copy"));
    cp.addEventListener("click", function () { copy(a.address); });
    act.appendChild(edit); act.appendChild(sh); act.appendChild(cp);
    tr.appendChild(act);
    return tr;
  }
  function editLabel(cell, a) {
    clear(cell);
    var inp = el("input"); inp.maxLength = 64; inp.value = a.label || ""; inp.className = "label-edit";
    inp.setAttribute("aria-label", t("recv.label")); inp.autocomplete = "off";
    var save = el("button", "btn", t("recv.save")); save.type = "button";
    function doSave() {
      api("POST", "/api/label", { address: a.address, label: inp.value }).then(function () {
        toast(t("recv.labelsaved"));
        if (S.recv.addr === a.address) S.recv.label = inp.value.trim();
        loadReceive();
      }, function (e) { toast(errText(e), true); });
    }
    save.addEventListener("click", doSave);
    inp.addEventListener("keydown", function (ev) {
      if (ev.key === "Enter") { ev.preventDefault(); doSave(); }
      else if (ev.key === "Escape") { ev.preventDefault(); ev.stopPropagation(); loadReceive(); }
    });
    cell.appendChild(inp); cell.appendChild(save);
    inp.focus();
  }
  function selectAddr(addr, label) {
    S.recv.addr = addr; S.recv.label = label || "";
    setText("recvAddr", addr);
    setText("recvLabel", label || t("recv.your"));
    refreshQR();
  }
  var refreshQR = debounce(function () {
    if (!S.recv.addr) return;
    var amt = $("recvAmount").value.trim(), q = "?address=" + encodeURIComponent(S.recv.addr);
    if (amt) q += "&amount=" + encodeURIComponent(amt);
    if (S.recv.label) q += "&label=" + encodeURIComponent(S.recv.label);
    $("recvAmount").classList.remove("invalid");
    api("GET", "/api/qr" + q).then(function (j) {
      var src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(j.svg), img = $("recvQR");
      if (!img) {
        img = el("img", "qr"); img.id = "recvQR"; img.alt = "QR"; img.width = 220; img.height = 220; img.src = src;
        $("recvQRBox").appendChild(img);
      } else img.src = src;
      S.recv.uri = j.uri;
    }, function (e) { if (e.code === "invalid_amount") $("recvAmount").classList.add("invalid"); });
  }, 180);
  function newAddress(ev) {
    ev.preventDefault();
    setText("newAddrErr", "");
    api("POST", "/api/addresses", { label: $("newLabel").value }).then(function (j) {
      $("newLabel").value = "";
      toast(t("recv.created"));
      selectAddr(j.address, j.label);
      loadReceive();
    }, function (e) { setText("newAddrErr", errText(e)); });
  }

  // ---- transactions ----

  function loadTx() {
    var x = S.tx, q = "?count=25&skip=" + x.off + "&category=" + encodeURIComponent(x.cat) + (x.q ? "&q=" + encodeURIComponent(x.q) : "");
    api("GET", "/api/transactions" + q).then(function (j) {
      var body = $("txRows"), items = j.items || [];
      clear(body);
      x.more = !!j.more;
      show("txEmpty", !items.length && x.off === 0);
      items.forEach(function (r) {
        var tr = el("tr", "click"); tr.tabIndex = 0;
        tr.appendChild(el("td", null, fmtDate(r.time)));
        var ty = el("td"); ty.appendChild(icon(r.category === "send" ? "out" : r.category === "receive" ? "in" : "gem"));
        ty.appendChild(el("span", null, " " + t("cat." + r.category))); tr.appendChild(ty);
        var d = el("td"), who = el("div");
        if (r.label) { who.appendChild(el("b", null, r.label)); who.appendChild(el("div", "mono small muted", shortMid(r.address, 12))); }
        else who.appendChild(el("span", "mono", shortMid(r.address, 12)));
        d.appendChild(who); tr.appendChild(d);
        tr.appendChild(el("td", r.amount.charAt(0) === "-" ? "neg" : "pos", fmtAmt(r.amount, { sign: true })));
        var status = r.category === "orphan" ? t("cat.orphan") : r.confirmations === 0 ? t("st.unconfirmed")
          : r.confirmations < 6 ? t("st.conf", { n: r.confirmations }) : t("st.confirmed");
        tr.appendChild(el("td", null, status));
        tr.addEventListener("click", function () { openTx(r.txid); });
        tr.addEventListener("keydown", function (ev) { if (ev.key === "Enter") openTx(r.txid); });
        body.appendChild(tr);
      });
      labelCells(body);
      $("txNewer").disabled = x.off === 0;
      $("txOlder").disabled = !x.more;
      setText("txPage", t("tx.page", { n: Math.floor(x.off / 25) + 1 }));
    }, function () {});
  }
  function openTx(txid) {
    api("GET", "/api/transactions/" + encodeURIComponent(txid)).then(function (j) {
      openDialog(function (b) {
        b.appendChild(el("h2", null, t("tx.detail")));
        b.appendChild(el("div", "big " + (j.amount.charAt(0) === "-" ? "neg" : "pos"), fmtAmt(j.amount, { sign: true }) + " QLX"));
        function row(k, v, cls) { var r = el("div", "row"); r.appendChild(el("span", "muted", t(k))); r.appendChild(el("b", cls, v)); b.appendChild(r); }
        row("tx.d.status", j.confirmations ? t("tx.d.conf", { n: fmtNum(j.confirmations) }) : t("st.unconfirmed"));
        row("tx.d.date", fmtDate(j.time));
        if (j.fee !== undefined) row("tx.d.fee", fmtAmt(j.fee, { min: 5 }) + " QLX");
        if (j.blockhash) row("tx.d.block", fmtNum(j.blockheight) + " \u00b7 " + shortMid(j.blockhash, 8), "mono");
        row("tx.d.size", t("tx.d.bytes", { n: fmtNum(j.size) }));
        var r = el("div", "row"); r.appendChild(el("span", "muted", t("tx.d.txid")));
        var idb = el("b", "mono", j.txid); r.appendChild(idb);
        var c = iconButton("copy", t("common.copy")); c.addEventListener("click", function () { copy(j.txid); });
        r.appendChild(c); b.appendChild(r);
        if (j.generated) b.appendChild(el("div", "muted", t("tx.d.coinbase")));
        b.appendChild(el("h2", null, t("tx.d.outputs")));
        (j.details || []).forEach(function (d) {
          var dr = el("div", "row"); dr.appendChild(el("span", null, t("cat." + d.category)));
          dr.appendChild(el("span", "mono small", d.address + (d.label ? " (" + d.label + ")" : "")));
          dr.appendChild(el("b", d.amount.charAt(0) === "-" ? "neg" : "pos", fmtAmt(d.amount, { sign: true }))); b.appendChild(dr);
        });
        var det = el("details"); det.appendChild(el("summary", null, t("tx.d.raw"))); det.appendChild(el("pre", null, j.hex)); b.appendChild(det);
      }, true);
    }, function (e) { toast(errText(e), true); });
  }

  // ---- security ----

  function drawSecurity() {
    var st = S.state, w = (st && st.wallet) || {};
    if (!w.enabled) return;
    var title, text;
    if (!w.encrypted) { title = t("sec.s.open"); text = t("sec.s.open.d"); }
    else if (w.locked) { title = t("sec.s.locked"); text = t("sec.s.locked.d"); }
    else { title = t("sec.s.unlocked"); text = t("sec.s.unlocked.d", { t: until(w.unlocked_until || 0) }); }
    setText("secTitle", title); setText("secText", text);
    show("encCard", !w.encrypted);
    show("unlockCard", !!w.encrypted);
    show("changeCard", !!w.encrypted);
    var unlocked = w.encrypted && !w.locked;
    show("unlockFields", !unlocked); show("unlockBtn", !unlocked); show("lockNow", unlocked);
    show("browseBtn", !!(st && st.save_dialog));
  }
  function meter() {
    var p = $("encPass").value, s = strength(p), m = $("encMeter");
    m.className = "fill " + (p ? "w" + (s + 1) * 20 : "w0");
    setText("encStrength", p ? t("sec.strength." + s) : "");
  }
  function encrypt(ev) {
    ev.preventDefault();
    var p = $("encPass").value;
    setText("encErr", "");
    if (p !== $("encPass2").value) { setText("encErr", t("sec.mismatch")); return; }
    if (!$("encAck").checked) { setText("encErr", t("sec.ack")); return; }
    api("POST", "/api/security/encrypt", { passphrase: p }).then(function () {
      $("encPass").value = ""; $("encPass2").value = ""; $("encAck").checked = false; meter();
      toast(t("sec.encrypted"));
      poll().then(drawSecurity);
    }, function (e) { setText("encErr", errText(e)); });
  }
  function unlock(ev) {
    ev.preventDefault();
    setText("unlockErr", "");
    var p = $("unlockPass").value;
    $("unlockPass").value = "";
    api("POST", "/api/security/unlock", { passphrase: p, timeout: parseInt($("unlockDur").value, 10) }).then(function () {
      toast(t("sec.unlocked")); poll().then(drawSecurity);
    }, function (e) { setText("unlockErr", errText(e)); });
  }
  function lockNow() {
    api("POST", "/api/security/lock", {}).then(function () { toast(t("sec.locked")); poll().then(drawSecurity); },
      function (e) { setText("unlockErr", errText(e)); });
  }
  function changePass(ev) {
    ev.preventDefault();
    setText("changeErr", "");
    if ($("chNew").value !== $("chNew2").value) { setText("changeErr", t("sec.mismatch")); return; }
    api("POST", "/api/security/change", { old: $("chOld").value, "new": $("chNew").value }).then(function () {
      ["chOld", "chNew", "chNew2"].forEach(function (id) { $(id).value = ""; });
      toast(t("sec.changed"));
    }, function (e) { setText("changeErr", errText(e)); });
  }
  function backup(path, overwrite) {
    setText("backupErr", ""); setText("backupOk", "");
    api("POST", "/api/security/backup", { path: path, overwrite: overwrite }).then(function (j) {
      setText("backupOk", t("sec.backup.ok", { p: j.path }));
    }, function (e) {
      if (e.code === "file_exists") {
        openDialog(function (b) {
          b.appendChild(el("p", null, t("sec.backup.exists", { p: e.message })));
          var row = el("div", "inline"), rep = el("button", "btn gold", t("sec.replace")), can = el("button", "btn", t("common.cancel"));
          rep.type = "button"; can.type = "button"; rep.id = "replaceBtn";
          rep.addEventListener("click", function () { closeDialog(); backup(path, true); });
          can.addEventListener("click", closeDialog);
          row.appendChild(rep); row.appendChild(can); b.appendChild(row);
        });
      } else setText("backupErr", errText(e));
    });
  }
  // The chosen path goes into the field, where the user sees it; the backup
  // is written when the user confirms with the Back up button, and an
  // existing file is replaced only after the question of backup().
  function browse() {
    setText("backupErr", ""); setText("backupOk", "");
    api("POST", "/api/security/browse", {}).then(function (j) {
      if (!j.path) return;
      $("backupPath").value = j.path;
      $("backupBtn").focus();
    }, function (e) { setText("backupErr", errText(e)); });
  }

  // ---- mining ----

  function loadMining() {
    api("GET", "/api/mining").then(function (j) {
      var body = $("mineRows"); clear(body);
      (j.algos || []).forEach(function (a) {
        var tr = el("tr"), n = el("td");
        n.appendChild(el("span", "mark " + a.name)); n.appendChild(el("b", null, algoName(a.name)));
        if (!a.direct) n.appendChild(el("div", "muted small", t("mine.merged")));
        tr.appendChild(n);
        tr.appendChild(el("td", null, t("fam." + a.family)));
        tr.appendChild(el("td", null, fmtDiff(a.difficulty)));
        tr.appendChild(el("td", null, fmtRounded(a.reward) + " QLX"));
        tr.appendChild(el("td", null, fmtHash(a.networkhashps)));
        body.appendChild(tr);
      });
      labelCells(body);
      setText("mineBlocks", t("mine.blocks", { h: fmtNum(j.blocks), c: j.chainid }));
      show("mineControls", j.can_mine); show("mineMainnet", !j.can_mine);
      setText("mineAddr", j.address ? t("mine.addr", { a: j.address }) : "");
      if (j.job) drawJob(j.job); else { clear($("mineJob")); $("mineBtn").disabled = false; }
    }, function () {});
  }
  function drawJob(job) {
    var box = $("mineJob"), btn = $("mineBtn");
    clear(box);
    if (job.state === "running") {
      var secs = Math.max(0, nowSecs() + (S.skew || 0) - job.started);
      box.appendChild(el("span", "spinner"));
      var name = job.algo === "auto" ? "" : algoName(job.algo);
      box.appendChild(el("span", null, t("mine.running", { a: name, s: secs + " s" }).replace(/  +/g, " ")));
      btn.disabled = true;
    } else if (job.state === "done") {
      box.appendChild(el("span", "ok", t("mine.done", { h: fmtNum(job.height) }) + " \u00b7 " + shortMid(job.hash, 12)));
      btn.disabled = false;
    } else {
      box.appendChild(el("span", "err", t("mine.error", { e: job.error || "" })));
      btn.disabled = false;
    }
  }
  function mine() {
    var btn = $("mineBtn");
    btn.disabled = true;
    api("POST", "/api/mining/generate", { algo: S.mineAlgo }).then(function (j) {
      drawJob(j.job);
      waitJob();
    }, function (e) {
      if (e.body && e.body.job) drawJob(e.body.job);
      toast(errText(e), true);
      btn.disabled = false;
    });
  }
  // Polls the mining screen until the job ends.
  function waitJob() {
    setTimeout(function () {
      api("GET", "/api/mining").then(function (j) {
        if (j.job) drawJob(j.job);
        if (j.job && j.job.state === "running") waitJob(); else { loadMining(); poll(); }
      }, function () {});
    }, 500);
  }

  // ---- quit ----

  function quit() {
    var m = S.state && S.state.managed;
    openDialog(function (b) {
      b.appendChild(el("h2", null, t("quit.title")));
      b.appendChild(el("p", null, t("quit.text")));
      if (m && m.running) b.appendChild(el("p", "warn", t("quit.node")));
      var row = el("div", "inline"), q = el("button", "btn gold", t("quit.btn")), c = el("button", "btn", t("common.cancel"));
      q.type = "button"; c.type = "button"; q.id = "quitConfirm";
      q.addEventListener("click", function () {
        api("POST", "/api/quit", {}).catch(function () {}).then(function () {
          closeDialog();
          store("qw.session", null);
          disconnect(t("quit.bye"));
        });
      });
      c.addEventListener("click", closeDialog);
      row.appendChild(q); row.appendChild(c); b.appendChild(row);
    });
  }

  // ---- wiring ----

  function attach() {
    window.addEventListener("hashchange", route);
    document.querySelectorAll(".lang").forEach(function (b) {
      b.addEventListener("click", function () {
        S.lang = b.getAttribute("data-lang") === "fr" ? "fr" : "en";
        store("qw.lang", S.lang);
        applyLang();
        if (S.state) drawCommon(S.state);
        loadScreen();
      });
    });
    $("quitBtn").addEventListener("click", quit);
    $("lockBtn").addEventListener("click", function () { location.hash = "#security"; });
    $("dlg").addEventListener("click", function (ev) { if (ev.target === $("dlg")) closeDialog(); });
    $("dlg").querySelector(".dlg-close").addEventListener("click", closeDialog);
    document.addEventListener("keydown", function (ev) { if (ev.key === "Escape" && !$("dlg").classList.contains("hidden")) closeDialog(); });
    $("runNode").addEventListener("click", function () {
      var b = $("runNode"); b.disabled = true;
      api("POST", "/api/prefs", { runnode: $("remember").checked }).catch(function () {}).then(function () {
        return api("POST", "/api/node/start", {});
      }).then(function () { toast(t("node.started")); }, function (e) { toast(errText(e), true); })
        .then(function () { b.disabled = false; poll(); });
    });
    $("remember").addEventListener("change", function () { api("POST", "/api/prefs", { runnode: $("remember").checked }).catch(function () {}); });
    $("sendTo").addEventListener("input", checkAddress);
    $("sendAmount").addEventListener("input", refreshFee);
    $("sendMax").addEventListener("click", sendMax);
    $("sendForm").addEventListener("submit", review);
    $("sentCopy").addEventListener("click", function () { copy(S.lastTxid); });
    $("sentView").addEventListener("click", function () { openTx(S.lastTxid); });
    $("recvAmount").addEventListener("input", refreshQR);
    $("recvCopy").addEventListener("click", function () { if (S.recv.addr) copy(S.recv.addr); });
    $("recvCopyURI").addEventListener("click", function () { if (S.recv.uri) copy(S.recv.uri); });
    $("newAddrForm").addEventListener("submit", newAddress);
    document.querySelectorAll("[data-cat]").forEach(function (b) {
      b.addEventListener("click", function () {
        document.querySelectorAll("[data-cat]").forEach(function (o) { o.classList.toggle("on", o === b); o.setAttribute("aria-pressed", String(o === b)); });
        S.tx.cat = b.getAttribute("data-cat"); S.tx.off = 0; loadTx();
      });
    });
    $("txSearch").addEventListener("input", debounce(function () { S.tx.q = $("txSearch").value.trim(); S.tx.off = 0; loadTx(); }, 300));
    $("txNewer").addEventListener("click", function () { S.tx.off = Math.max(0, S.tx.off - 25); loadTx(); });
    $("txOlder").addEventListener("click", function () { if (S.tx.more) { S.tx.off += 25; loadTx(); } });
    $("encPass").addEventListener("input", meter);
    $("encForm").addEventListener("submit", encrypt);
    $("unlockForm").addEventListener("submit", unlock);
    $("lockNow").addEventListener("click", lockNow);
    $("changeForm").addEventListener("submit", changePass);
    $("backupForm").addEventListener("submit", function (ev) { ev.preventDefault(); backup($("backupPath").value.trim(), false); });
    $("browseBtn").addEventListener("click", browse);
    document.querySelectorAll("[data-algo]").forEach(function (b) {
      b.addEventListener("click", function () {
        document.querySelectorAll("[data-algo]").forEach(function (o) { o.classList.toggle("on", o === b); o.setAttribute("aria-pressed", String(o === b)); });
        S.mineAlgo = b.getAttribute("data-algo");
      });
    });
    $("mineBtn").addEventListener("click", mine);
  }

  if (typeof document !== "undefined" && document.addEventListener) {
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start); else start();
  }

  return {
    t: t, fmtAmt: fmtAmt, fmtRounded: fmtRounded, fmtNum: fmtNum, fmtHash: fmtHash, fmtDiff: fmtDiff, fmtDate: fmtDate,
    ago: ago, until: until, shortMid: shortMid, strength: strength, algoName: algoName, isZero: isZero,
    setLang: function (l) { S.lang = l === "fr" ? "fr" : "en"; }
  };
})();
