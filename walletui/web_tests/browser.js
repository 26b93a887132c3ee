// The desktop wallet in a real browser: Debian's chromium driven by
// playwright-core, against a running quarlex-wallet on a running quarlexd,
// and a second wallet whose node does not answer. Reads the facts the driver
// gathered (JSON file, first argument) and writes screenshots of every
// screen at four widths (and in French at one) into the directory given
// second. Every screen and dialog the walk reaches passes axe-core at a
// desktop and a phone width, fits the window down to 360 px, and its
// document passes the Nu Html Checker (scripts/browser/checks.js).
"use strict";
const fs = require("fs");
const http = require("http");
const path = require("path");
const { chromium } = require("playwright-core");
const { Checks } = require(path.join(__dirname, "..", "..", "scripts", "browser", "checks.js"));

const facts = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const shots = process.argv[3];
fs.mkdirSync(shots, { recursive: true });
const origin = new URL(facts.link).origin;
const C = new Checks(path.join(path.dirname(process.argv[2]), "documents"));
const failures = C.failures;
function check(cond, what) { if (!cond) failures.push(what); }

async function main() {
  const browser = await chromium.launch({
    executablePath: facts.chromium,
    headless: true,
    args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
  });
  const consoleErrors = [];
  function watch(page, name) {
    // The browser logs every API refusal the test provokes on purpose (a
    // wrong passphrase is a 400) as "Failed to load resource"; those are
    // network notes, not faults of the page.
    page.on("console", (m) => {
      if (m.type() !== "error") return;
      if (/^Failed to load resource: the server responded with a status of 400/.test(m.text())) return;
      consoleErrors.push(name + ": " + m.text());
    });
    page.on("pageerror", (e) => consoleErrors.push(name + ": " + e.message));
  }
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await ctx.addInitScript(() => {
    window.__csp = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__csp.push(e.violatedDirective + " " + e.blockedURI));
  });
  const page = await ctx.newPage();
  watch(page, "main");
  const t0 = Date.now();
  await page.goto(facts.link);
  await page.waitForFunction(() => !document.body.classList.contains("booting"));
  console.log("first reveal after " + (Date.now() - t0) + " ms");
  check(!page.url().includes("k="), "the address bar still holds the launch token: " + page.url());
  await page.waitForFunction(() => document.getElementById("ovTotal").textContent.includes("QLX"), null, { timeout: 20000 });
  check(!(await page.textContent("#ovTotal")).startsWith("0.00 "), "the overview shows no balance");
  // The document as served.
  C.keep("index-served", await (await page.request.get(origin + "/")).text());
  await page.waitForFunction(() => document.querySelectorAll("#ovAlgos .algo").length > 0);
  await C.everything(page, "overview", shots);

  // Below 860 px the side bar is a row of icons: each link whole, in the
  // window, and still named.
  for (const w of [800, 390, 360]) {
    await page.setViewportSize({ width: w, height: 800 });
    const nav = await page.$$eval(".nav", (as) => as.map((a) => {
      const r = a.getBoundingClientRect(), ic = a.querySelector(".ic").getBoundingClientRect(), side = a.closest(".side").getBoundingClientRect();
      return { name: a.textContent.trim(), left: r.left, right: r.right, icTop: ic.top, icBottom: ic.bottom, sideTop: side.top, sideBottom: side.bottom, h: ic.height };
    }));
    check(nav.length === 6, "nav links at " + w + ": " + nav.length);
    for (const n of nav) {
      check(n.name !== "", "a nav link without text at " + w);
      check(n.left >= 0 && n.right <= w, "nav link " + n.name + " outside the window at " + w + ": " + n.left + ".." + n.right);
      check(n.h >= 18 && n.icTop >= n.sideTop && n.icBottom <= n.sideBottom, "nav icon " + n.name + " cut off at " + w);
    }
  }
  await page.setViewportSize({ width: 1280, height: 900 });

  // A reload keeps the session; a fresh browser with the used link does not.
  await page.reload();
  await page.waitForFunction(() => !document.body.classList.contains("booting"));
  check(await page.isHidden("#s-expired"), "a reload lost the session");
  const other = await browser.newContext();
  const p2 = await other.newPage();
  await p2.goto(facts.link);
  await p2.waitForSelector("#s-expired", { state: "visible" });
  await C.everything(p2, "disconnected", shots);
  await other.close();

  async function go(screen) {
    await page.evaluate((s) => { location.hash = "#" + s; }, screen);
    await page.waitForSelector("#s-" + screen, { state: "visible" });
  }
  async function toast(text) {
    await page.waitForFunction((t) => [...document.querySelectorAll(".toast")].some((e) => e.textContent.includes(t)), text, { timeout: 30000 });
  }

  // Receive: a new address comes first, a label edit saves, Escape cancels.
  await go("receive");
  await page.fill("#newLabel", "Browser test");
  await page.click("#newAddrForm button[type=submit]");
  await page.waitForFunction(() => { const r = document.querySelector("#recvRows tr"); return r && r.textContent.includes("Browser test"); });
  const newAddr = await page.textContent("#recvRows tr td.mono");
  await page.waitForFunction(() => ((document.getElementById("recvQR") || {}).src || "").startsWith("data:image/svg+xml"));
  await C.everything(page, "receive", shots);
  await page.click("#recvRows tr:first-child td:last-child button:first-child");
  await C.axe(page, "receive, label edit");
  await C.keepDOM(page, "receive-label-edit");
  await page.fill("input.label-edit", "Edited");
  await page.press("input.label-edit", "Enter");
  await toast("Label saved");
  await page.waitForFunction(() => document.querySelector("#recvRows tr").textContent.includes("Edited"));
  await page.click("#recvRows tr:first-child td:last-child button:first-child");
  await page.fill("input.label-edit", "Not saved");
  await page.press("input.label-edit", "Escape");
  await page.waitForFunction(() => !document.querySelector("input.label-edit"));
  check((await page.textContent("#recvRows tr:first-child")).includes("Edited"), "Escape changed the label");

  // Mining: one block from the page, drawn until done.
  await go("mining");
  await page.waitForSelector("#mineRows tr");
  await page.click("#mineBtn");
  await page.waitForFunction(() => /Block .* mined/.test(document.getElementById("mineJob").textContent), null, { timeout: 120000 });
  await C.everything(page, "mining", shots);

  async function pay(amount, passphrases, name) {
    await go("send");
    await page.fill("#sendTo", newAddr);
    await page.waitForFunction(() => document.getElementById("sendToHint").textContent.includes("Valid"));
    await page.fill("#sendAmount", amount);
    await page.waitForFunction(() => /QLX/.test(document.getElementById("sendFee").textContent));
    if (name) await C.everything(page, "send", shots);
    await page.click("#sendReview");
    await page.waitForSelector("#confirmBtn", { state: "visible" });
    if (name) await C.everything(page, name, shots);
    for (const p of passphrases || [""]) {
      if (p) await page.fill("#confirmPass", p);
      await page.click("#confirmBtn");
      if (p === "wrong passphrase") {
        await page.waitForFunction(() => document.getElementById("confirmErr").textContent.includes("Wrong passphrase"));
        check((await page.inputValue("#confirmPass")) === "", "the passphrase field was not cleared");
      }
    }
    await toast("Payment sent");
    const txid = await page.textContent("#sentTxid");
    check(/^[0-9a-f]{64}$/.test(txid), "no txid after a payment: " + txid);
    return txid;
  }

  // Send to the new address: validate, prepare, confirm, toast.
  await pay("1.5", null, "send-confirm");
  await C.everything(page, "send-sent", null);
  await go("transactions");
  await page.waitForFunction(() => document.getElementById("txRows").textContent.includes("Sent"));
  await C.everything(page, "transactions", shots);
  await page.click("#txRows tr:first-child");
  await page.waitForSelector("#dlg .box.wide", { state: "visible" });
  await C.everything(page, "transaction-dialog", shots);
  await page.click("#dlg .dlg-close");
  await page.waitForSelector("#dlg", { state: "hidden" });
  check((await page.textContent("#txPage")) === "Page 1", "pager does not start on page 1");
  check(await page.isDisabled("#txNewer"), "Newer enabled on the first page");
  if (!(await page.isDisabled("#txOlder"))) {
    await page.click("#txOlder");
    await page.waitForFunction(() => document.getElementById("txPage").textContent === "Page 2");
    await page.click("#txNewer");
    await page.waitForFunction(() => document.getElementById("txPage").textContent === "Page 1");
  }
  await page.click("[data-cat=sent]");
  await page.waitForFunction(() => { const rows = [...document.querySelectorAll("#txRows tr")]; return rows.length > 0 && rows.every((r) => r.textContent.includes("Sent")); });

  // Security: encrypt with the meter and the acknowledgement, lock, unlock.
  const pass = "Correct horse battery 9";
  await go("security");
  await page.waitForSelector("#encCard", { state: "visible" });
  await C.everything(page, "security-open", shots);

  // Backups. Browse proposes a path that does not exist yet, in the node's
  // data directory, and only shows it: the file is written by Back up.
  await page.click("#browseBtn");
  await page.waitForFunction(() => document.getElementById("backupPath").value !== "");
  const proposed = await page.inputValue("#backupPath");
  check(path.isAbsolute(proposed) && proposed.startsWith(facts.datadir) && /quarlex-wallet-regtest-\d{4}-\d\d-\d\d\.dat$/.test(proposed),
    "Browse proposed " + proposed);
  await page.waitForTimeout(300);
  check(!fs.existsSync(proposed), "Browse wrote " + proposed + " before Back up");
  await page.click("#backupBtn");
  await page.waitForFunction(() => document.getElementById("backupOk").textContent.includes("Backup written"));
  check(fs.existsSync(proposed), "Back up did not write " + proposed);
  const first = fs.statSync(proposed).mtimeMs;
  // A second Browse never proposes the file just written.
  await page.click("#browseBtn");
  await page.waitForFunction((p) => document.getElementById("backupPath").value !== p, proposed);
  const second = await page.inputValue("#backupPath");
  check(second === proposed.replace(/\.dat$/, "-2.dat"), "second Browse proposed " + second);
  // The first path again: the page asks before replacing it; Cancel keeps it.
  await page.fill("#backupPath", proposed);
  await page.click("#backupBtn");
  await page.waitForSelector("#replaceBtn", { state: "visible" });
  check((await page.textContent("#dlgBody")).includes(proposed + " already exists"), "the replace question does not name the file");
  await C.everything(page, "security-replace", null);
  await page.click("#dlgBody .btn:not(.gold)");
  await page.waitForSelector("#dlg", { state: "hidden" });
  check(fs.statSync(proposed).mtimeMs === first, "Cancel replaced the backup");
  await page.click("#backupBtn");
  await page.click("#replaceBtn");
  await page.waitForFunction(() => document.getElementById("backupOk").textContent.includes("Backup written"));

  await page.fill("#encPass", pass);
  check((await page.getAttribute("#encMeter", "class")).includes("w100"), "strength meter not full for a strong passphrase");
  await page.fill("#encPass2", pass);
  await page.click("#encForm button[type=submit]");
  await page.waitForFunction(() => document.getElementById("encErr").textContent.includes("confirm"));
  await page.check("#encAck");
  await page.click("#encForm button[type=submit]");
  await page.waitForSelector("#unlockCard", { state: "visible", timeout: 30000 });
  await C.everything(page, "security-locked", shots);
  await page.selectOption("#unlockDur", "60");
  await page.fill("#unlockPass", pass);
  await page.click("#unlockBtn");
  await page.waitForSelector("#lockNow", { state: "visible" });
  await C.everything(page, "security-unlocked", shots);
  await page.click("#lockNow");
  await page.waitForSelector("#unlockBtn", { state: "visible" });
  // A payment from the locked wallet: a wrong, then the right passphrase.
  await pay("0.25", ["wrong passphrase", pass], "send-confirm-locked");

  // A page of another loopback server that posts to the wallet API: refused.
  const foreign = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end("<!doctype html><script>fetch(" + JSON.stringify(origin + "/api/quit") +
      ", {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'}, body: '{}'}).catch(() => {});</script>");
  });
  await new Promise((r) => foreign.listen(0, "127.0.0.1", r));
  const fctx = await browser.newContext();
  const fpage = await fctx.newPage();
  // The browser hides the answer from the foreign page (its resource policy
  // is same-origin); the status the server sent is read from the network log.
  const cdp = await fctx.newCDPSession(fpage);
  await cdp.send("Network.enable");
  // The two events may come in either order.
  const seen = new Promise((resolve) => {
    const ids = new Set(), statuses = new Map();
    cdp.on("Network.requestWillBeSent", (e) => {
      if (!e.request.url.includes("/api/quit")) return;
      ids.add(e.requestId);
      if (statuses.has(e.requestId)) resolve(statuses.get(e.requestId));
    });
    cdp.on("Network.responseReceivedExtraInfo", (e) => {
      statuses.set(e.requestId, e.statusCode);
      if (ids.has(e.requestId)) resolve(e.statusCode);
    });
  });
  await fpage.goto("http://127.0.0.1:" + foreign.address().port + "/");
  const status = await Promise.race([seen, new Promise((r) => setTimeout(() => r(0), 20000))]);
  check(status === 403, "the foreign page's post answered " + status);
  await fctx.close();
  foreign.close();
  check(await page.evaluate(() => fetch("/api/state", { headers: { "X-Quarlex-Session": localStorage.getItem("qw.session") } }).then((r) => r.status)) === 200,
    "the wallet stopped answering after the foreign post");

  // Formatting in both languages.
  const fmt = await page.evaluate(() => {
    const out = {};
    for (const l of ["en", "fr"]) {
      QW.setLang(l);
      out[l] = [QW.fmtAmt("1234567.12345678"), QW.fmtAmt("-0.50000000"), QW.fmtAmt("0.00000000", { sign: true }),
        QW.fmtHash(1500), QW.fmtDiff(2500000), QW.t("nav.send")];
    }
    QW.setLang("en");
    return out;
  });
  check(JSON.stringify(fmt.en) === JSON.stringify(["1,234,567.12345678", "\u22120.50", "0.00", "1.5 kH/s", "2.5 M", "Send"]), "en formats: " + JSON.stringify(fmt.en));
  check(fmt.fr[0] === "1\u202f234\u202f567,12345678" && fmt.fr[1] === "\u22120,50" && fmt.fr[5] === "Envoyer", "fr formats: " + JSON.stringify(fmt.fr));

  // Every screen in French: its checks at both widths, a screenshot.
  await page.click(".lang[data-lang=fr]");
  for (const s of ["overview", "send", "receive", "transactions", "security", "mining"]) {
    await go(s);
    await page.waitForTimeout(300);
    await C.axe(page, s + " (fr) @1280");
    await page.screenshot({ path: path.join(shots, s + "-fr.png"), fullPage: true });
    await page.setViewportSize({ width: 390, height: 900 });
    await C.axe(page, s + " (fr) @390");
    await C.layout(page, s + " (fr) @390");
    await page.setViewportSize({ width: 1280, height: 900 });
  }
  await C.keepDOM(page, "mining-fr");
  await page.click(".lang[data-lang=en]");
  const csp = await page.evaluate(() => window.__csp);
  check(csp.length === 0, "policy violations: " + JSON.stringify(csp));

  // A wallet whose node does not answer: the banner.
  const dctx = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const dpage = await dctx.newPage();
  watch(dpage, "node down");
  await dpage.goto(facts.downLink);
  await dpage.waitForFunction(() => !document.body.classList.contains("booting"));
  await dpage.waitForSelector("#banner", { state: "visible" });
  await C.everything(dpage, "node-down", shots);
  await dctx.close();

  // Quit: the question, then the stopped message.
  await page.click("#quitBtn");
  await page.waitForSelector("#quitConfirm", { state: "visible" });
  await C.everything(page, "quit-dialog", null);
  await page.click("#quitConfirm");
  await page.waitForFunction(() => document.getElementById("expTitle").textContent.includes("has stopped"));
  await C.everything(page, "stopped", shots);
  check(consoleErrors.length === 0, "console errors: " + JSON.stringify(consoleErrors));
  await browser.close();
  C.validate();
}

main().then(() => {
  if (failures.length) { console.error("FAILURES:\n" + failures.join("\n")); process.exit(1); }
  console.log("browser checks passed");
}, (e) => { console.error(e && e.stack ? e.stack : e); if (failures.length) console.error(failures.join("\n")); process.exit(1); });
