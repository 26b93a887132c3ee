// Accessibility, markup and layout checks shared by the browser tests of the
// explorer and the desktop wallet. Offline only:
//   - axe-core runs inside the page (injected through the driver, so the
//     pages' content security policy stays as it is); serious and critical
//     violations fail;
//   - the Nu Html Checker (vnu.jar of the npm package vnu-jar) runs once at
//     the end with the system's Java over every document kept along the way,
//     the documents as served and as the pages' scripts made them; every
//     error fails;
//   - the layout at a width: no horizontal scrolling, nothing wider than the
//     window.
"use strict";
const fs = require("fs");
const path = require("path");
const { spawnSync } = require("child_process");

const axeSource = fs.readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const vnuJar = path.join(path.dirname(require.resolve("vnu-jar/package.json")), "build", "dist", "vnu.jar");

// The widths every screen is checked at (a desktop and a phone), and the ones
// screenshots are taken at.
const checkWidths = [1280, 390];
const shotWidths = [1280, 800, 390, 360];

class Checks {
  // dir: where the kept documents are written.
  constructor(dir) {
    this.dir = dir;
    this.failures = [];
    this.docs = [];
    this.axeRuns = 0;
    this.spent = { axe: 0, layout: 0, shots: 0 };
    fs.mkdirSync(dir, { recursive: true });
  }

  fail(what) { this.failures.push(what); }

  // axe over the document as it is now.
  async axe(page, name) {
    if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
    const found = await page.evaluate(async () => {
      const r = await window.axe.run(document, { resultTypes: ["violations"] });
      return r.violations.map((v) => ({
        id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.slice(0, 4).map((n) => n.target.join(" ")),
      }));
    });
    this.axeRuns++;
    for (const v of found) {
      if (v.impact !== "serious" && v.impact !== "critical") continue;
      this.fail(name + ": axe " + v.impact + " " + v.id + " (" + v.help + ") at " + v.nodes.join(", "));
    }
  }

  // Nothing sticks out of the window: no horizontal scrolling, and no
  // visible element ends right of the window's edge.
  async layout(page, name) {
    const out = await page.evaluate(() => {
      const w = document.documentElement.clientWidth, bad = [];
      if (document.documentElement.scrollWidth > w + 1) bad.push("page scrolls sideways (" + document.documentElement.scrollWidth + " px)");
      for (const e of document.body.querySelectorAll("*")) {
        const r = e.getBoundingClientRect();
        if (!r.width || !r.height) continue;
        if (r.right > w + 1 && getComputedStyle(e).position !== "fixed") {
          // Inside a box that scrolls by itself it is not cut off; inside
          // one hidden from view on purpose (a 1 px clipped box that only
          // assistive technology reads) it is not shown at all.
          let p = e, exempt = false;
          for (; p && p !== document.body; p = p.parentElement) {
            const cs = getComputedStyle(p), pr = p.getBoundingClientRect();
            if (p !== e && (cs.overflowX === "auto" || cs.overflowX === "scroll")) { exempt = true; break; }
            if (cs.overflow === "hidden" && pr.width <= 1 && pr.height <= 1) { exempt = true; break; }
          }
          if (!exempt) bad.push((e.id ? "#" + e.id : e.tagName.toLowerCase() + (e.className && typeof e.className === "string" ? "." + e.className.split(" ")[0] : "")) + " ends at " + Math.round(r.right));
        }
        if (bad.length > 5) break;
      }
      return bad;
    });
    for (const b of out) this.fail(name + ": layout: " + b);
  }

  // Keeps a document for the markup check: `html` as it was served.
  keep(name, html) {
    const file = path.join(this.dir, name.replace(/[^A-Za-z0-9_.-]/g, "_") + ".html");
    fs.writeFileSync(file, html);
    this.docs.push({ name, file });
  }

  // Keeps the document as the page's scripts have made it.
  async keepDOM(page, name) {
    const html = await page.evaluate(() => "<!DOCTYPE html>\n" + document.documentElement.outerHTML);
    this.keep(name + ".dom", html);
  }

  // axe at each check width, the layout at each and at the narrowest
  // screenshot width, screenshots at the screenshot widths (with `shots`),
  // and the document as it stands. The viewport is left at 1280.
  async everything(page, name, shots) {
    const height = page.viewportSize() ? page.viewportSize().height : 900;
    await this.keepDOM(page, name);
    const widths = [...new Set([...checkWidths, ...(shots ? shotWidths : [360])])].sort((a, b) => b - a);
    for (const w of widths) {
      await page.setViewportSize({ width: w, height });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      let t = Date.now();
      if (checkWidths.includes(w)) await this.axe(page, name + " @" + w);
      this.spent.axe += Date.now() - t; t = Date.now();
      await this.layout(page, name + " @" + w);
      this.spent.layout += Date.now() - t; t = Date.now();
      if (shots && shotWidths.includes(w)) await page.screenshot({ path: path.join(shots, name + "-" + w + ".png"), fullPage: true });
      this.spent.shots += Date.now() - t;
    }
    await page.setViewportSize({ width: 1280, height });
  }

  // The Nu Html Checker over every kept document; its errors fail.
  validate() {
    if (!this.docs.length) return;
    const r = spawnSync("java", ["-jar", vnuJar, "--format", "json", "--stdout", "--exit-zero-always", ...this.docs.map((d) => d.file)],
      { encoding: "utf8", maxBuffer: 64 << 20 });
    if (r.error || r.status !== 0) {
      this.fail("vnu did not run: " + (r.error ? r.error.message : r.stderr));
      return;
    }
    let out;
    try { out = JSON.parse(r.stdout); } catch (e) { this.fail("vnu output unreadable: " + r.stdout.slice(0, 400)); return; }
    const byFile = new Map(this.docs.map((d) => ["file:" + d.file, d.name]));
    for (const m of out.messages || []) {
      if (m.type !== "error" && m.type !== "non-document-error") continue;
      const doc = byFile.get(m.url) || m.url;
      this.fail(doc + ": html line " + m.lastLine + ": " + m.message + (m.extract ? " [" + m.extract.replace(/\s+/g, " ") + "]" : ""));
    }
    console.log("markup: " + this.docs.length + " documents checked; axe: " + this.axeRuns + " runs; ms spent: " + JSON.stringify(this.spent));
  }
}

module.exports = { Checks, checkWidths, shotWidths };
