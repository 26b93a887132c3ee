// The explorer in a real browser: Debian's chromium driven by playwright-core,
// against a running quarlex-explorer that follows a running quarlexd. Reads
// the facts the driver gathered (JSON file given as the first argument) and
// writes screenshots of every page at four widths into the directory given
// as the second. Every page passes axe-core at a desktop and a phone width,
// fits the window down to 360 px, and its document, as served and as its
// script left it, passes the Nu Html Checker (scripts/browser/checks.js).
"use strict";
const fs = require("fs");
const path = require("path");
const { chromium } = require("playwright-core");
const { Checks } = require(path.join(__dirname, "..", "..", "scripts", "browser", "checks.js"));

const facts = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const shots = process.argv[3];
const base = facts.explorer;
fs.mkdirSync(shots, { recursive: true });

const C = new Checks(path.join(path.dirname(process.argv[2]), "documents"));
const failures = C.failures;
function check(cond, what) {
  if (!cond) failures.push(what);
}

async function rpc(method, params) {
  const auth = "Basic " + Buffer.from(facts.cookie).toString("base64");
  const r = await fetch(facts.rpc, {
    method: "POST",
    headers: { Authorization: auth, "Content-Type": "application/json" },
    body: JSON.stringify({ jsonrpc: "1.0", id: 1, method, params }),
  });
  const j = await r.json();
  if (j.error) throw new Error(method + ": " + JSON.stringify(j.error));
  return j.result;
}

let linkIP = 0;
const checkedLinks = new Map();
async function checkLinks(page, name) {
  const hrefs = await page.$$eval("a[href]", (as) => as.map((a) => a.href));
  for (const h of hrefs) {
    const u = new URL(h);
    if (u.origin !== new URL(base).origin) continue;
    const key = u.pathname + u.search;
    if (checkedLinks.has(key)) continue;
    // Each link check comes from a client address of its own (the explorer
    // runs with -trustproxy), so the page rate limit does not interfere.
    linkIP++;
    const ip = "10." + ((linkIP >> 16) & 255) + "." + ((linkIP >> 8) & 255) + "." + (linkIP & 255);
    const r = await page.request.get(u.href, { headers: { "X-Forwarded-For": ip }, maxRedirects: 0 });
    checkedLinks.set(key, r.status());
    check(r.status() === 200, name + ": link " + key + " answered " + r.status());
  }
}

async function visit(page, name, url, want, status = 200) {
  const t0 = Date.now();
  const resp = await page.goto(base + url, { waitUntil: "load" });
  check(resp && resp.status() === status, name + ": status " + (resp && resp.status()));
  const body = await page.innerText("body");
  for (const w of want) check(body.includes(w), name + ": text " + JSON.stringify(w) + " not shown");
  if (resp) C.keep(name + "-served", await resp.text());
  await C.everything(page, name, shots);
  if (status === 200) await checkLinks(page, name);
  console.log(name + ": " + (Date.now() - t0) + " ms");
  return body;
}

(async () => {
  const browser = await chromium.launch({
    executablePath: facts.chromium,
    headless: true,
    args: process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
  const page = await context.newPage();
  const consoleErrors = [];
  let expect404 = false;
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    if (expect404 && /status of 404/.test(m.text())) return;
    consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push("page error: " + e.message));

  await visit(page, "home", "/", ["BLOCK HEIGHT", "algorithms, one chain", "Latest blocks", "Algorithm rotation",
    "Merged mining (AuxPoW)", "indexed height"]);
  for (const b of facts.blocks) {
    await visit(page, "block-" + b.algo + (b.aux ? "-aux" : ""), "/block/" + b.hash,
      ["Block " + b.height, b.algo, b.aux ? "merged-mined (AuxPoW)" : "direct", "Transactions"]);
  }
  await visit(page, "tx", "/tx/" + facts.txid, ["Transaction", "Transfer", facts.txid, "confirmation(s)"]);
  for (const [i, a] of facts.addresses.entries())
    await visit(page, "address-" + i, "/address/" + a, ["Address", a, "Balance", "scan to pay", "History"]);
  await visit(page, "parents", "/parents", ["Parent chains", "REGISTRY ENTRIES", "REORG ALERTS"]);
  await visit(page, "network", "/network", ["Network", "Peers", "Mempool", "Top addresses"]);
  await visit(page, "api", "/api-docs", ["JSON API", "/api/block/<height|hash>", "/api/blocks?limit=20&from=<height>"]);
  expect404 = true;
  await visit(page, "not-found", "/no/such/page", ["Not found", "page not found", "Back to the latest blocks"], 404);
  expect404 = false;

  // The search form: a height, an upper-case txid, an address.
  const searches = [
    [String(facts.blocks[0].height), "/block/" + facts.blocks[0].height],
    [facts.txid.toUpperCase(), "/tx/" + facts.txid],
    [facts.addresses[0], "/address/" + facts.addresses[0]],
  ];
  for (const [q, want] of searches) {
    await page.goto(base + "/");
    await page.fill("input[name=q]", q);
    await Promise.all([page.waitForNavigation(), page.press("input[name=q]", "Enter")]);
    check(new URL(page.url()).pathname === want, "search " + q + " went to " + page.url());
  }

  // A copy button shows "copied".
  await page.goto(base + "/tx/" + facts.txid);
  await page.click("button.copy");
  await page.waitForFunction(() => document.querySelector("button.copy").textContent === "copied", null, { timeout: 3000 })
    .catch(() => check(false, "copy button did not show copied"));
  const copied = await page.evaluate(() => navigator.clipboard.readText()).catch(() => "");
  check(copied === facts.txid, "clipboard holds " + JSON.stringify(copied));

  // The home page reloads once a new block is indexed (the poll runs on a
  // controlled clock).
  await page.clock.install();
  await page.goto(base + "/");
  const tipBefore = Number(await page.getAttribute("#tip", "data-tip"));
  await rpc("generatetoaddress", [1, facts.addresses[0], "scrypt"]);
  for (let i = 0; i < 100; i++) {
    const s = await (await page.request.get(base + "/api/status", { headers: { "X-Forwarded-For": "10.200.0.1" } })).json();
    if (s.sync.indexheight > tipBefore) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  const reloaded = page.waitForEvent("load", { timeout: 10000 }).then(() => true, () => false);
  await page.clock.fastForward(16000);
  check(await reloaded, "home page did not reload after a new block");
  const tipAfter = Number(await page.getAttribute("#tip", "data-tip"));
  check(tipAfter > tipBefore, "tip after reload " + tipAfter + " not above " + tipBefore);

  // Without scripts the server's ages are there.
  const noJs = await browser.newContext({ javaScriptEnabled: false });
  const p2 = await noJs.newPage();
  await p2.goto(base + "/");
  const ages = await p2.$$eval("[data-ts]", (els) => els.map((e) => e.textContent));
  check(ages.length > 0 && ages.every((t) => /ago|just now/.test(t)), "ages without scripts: " + ages.slice(0, 3));
  await p2.screenshot({ path: path.join(shots, "home-noscript.png"), fullPage: true });


  check(consoleErrors.length === 0, "console errors: " + consoleErrors.join(" | "));
  await browser.close();
  C.validate();
  if (failures.length) {
    for (const f of failures) console.log("FAIL " + f);
    process.exit(1);
  }
  console.log("ok: " + checkedLinks.size + " links checked");
})().catch((e) => {
  console.log("FAIL " + (e && e.stack ? e.stack : e));
  process.exit(1);
});
