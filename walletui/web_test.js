// Checks of the page's files that need no browser: both string tables have
// the same keys and placeholders, every key the document names exists, both
// scripts parse, and the formatting helpers give the expected texts.
"use strict";
const fs = require("fs");
const path = require("path");
const vm = require("vm");
const { execFileSync } = require("child_process");

const web = path.join(__dirname, "web");
let failures = 0;
function check(cond, what) {
  if (!cond) { failures++; console.error("FAIL: " + what); }
}
function eq(got, want, what) { check(got === want, what + ": got " + JSON.stringify(got) + ", want " + JSON.stringify(want)); }

for (const f of ["static/i18n.js", "static/app.js"]) {
  try { execFileSync(process.execPath, ["--check", path.join(web, f)], { stdio: "pipe" }); }
  catch (e) { check(false, "node --check " + f + ": " + e.stderr); }
}

const ctx = { console, Intl, Date, Math, Number, String, Object, JSON, encodeURIComponent, setTimeout, clearTimeout };
vm.createContext(ctx);
vm.runInContext(fs.readFileSync(path.join(web, "static/i18n.js"), "utf8") + "\nthis.QW_I18N = QW_I18N;", ctx);
vm.runInContext(fs.readFileSync(path.join(web, "static/app.js"), "utf8") + "\nthis.QW = QW;", ctx);
const { en, fr } = ctx.QW_I18N;

const ph = (s) => (s.match(/\{[a-z]+\}/g) || []).sort().filter((v, i, a) => a.indexOf(v) === i).join(",");
for (const k of Object.keys(en)) {
  check(k in fr, "fr lacks " + k);
  if (k in fr) eq(ph(fr[k]), ph(en[k]), "placeholders of " + k);
}
for (const k of Object.keys(fr)) check(k in en, "en lacks " + k);

const html = fs.readFileSync(path.join(web, "index.html"), "utf8");
for (const m of html.matchAll(/data-i18n(?:-ph|-title|-aria)?="([^"]+)"/g)) check(m[1] in en, "index.html names unknown key " + m[1]);
check(!/<script(?![^>]*\bsrc=)/i.test(html), "inline script in index.html");
check(!/\sstyle=/i.test(html), "style attribute in index.html");
check(!/<style/i.test(html), "style element in index.html");
eq((html.match(/<symbol /g) || []).length, 17, "icons in the sprite");
eq((html.match(/<section /g) || []).length, 7, "sections");

const QW = ctx.QW;
const cases = [
  ["en", "0.00000000", { sign: true }, "0.00"],
  ["en", "-0.50000000", {}, "\u22120.50"],
  ["en", "1234567.12345678", {}, "1,234,567.12345678"],
  ["fr", "1234567.12345678", {}, "1\u202f234\u202f567,12345678"],
  ["en", "12.00000000", { sign: true }, "+12.00"],
  ["en", "0.00001000", { min: 5 }, "0.00001"],
  ["en", "", {}, "\u2013"],
];
for (const [lang, v, o, want] of cases) { QW.setLang(lang); eq(QW.fmtAmt(v, o), want, "fmtAmt " + lang + " " + v); }
QW.setLang("en");
eq(QW.fmtHash(999), "999 H/s", "hash 999");
eq(QW.fmtHash(1500), "1.5 kH/s", "hash 1500");
eq(QW.fmtHash(12345678), "12.3 MH/s", "hash 12345678");
eq(QW.fmtDiff(2500000), "2.5 M", "difficulty 2.5 M");
check(/E/.test(QW.fmtDiff(0.0005)), "difficulty 0.0005 in scientific notation: " + QW.fmtDiff(0.0005));
eq(QW.fmtDiff(0), "0", "difficulty 0");
eq(QW.shortMid("abcdefghijklmnopqrstuvwxyz", 3), "abc\u2026xyz", "shortMid");
eq(QW.shortMid("abcdefg", 3), "abcdefg", "shortMid short");
eq(QW.ago(1000, 1005), en["time.now"], "ago now");
eq(QW.ago(1000, 1030), "30 s ago", "ago s");
eq(QW.ago(1000, 1000 + 7200), "2 h ago", "ago h");
eq(QW.until(1000 + 61, 1000), "in 2 min", "until min");
eq(QW.until(1000 + 3700, 1000), "in 1 h 1 min", "until h");
eq(QW.strength("short"), 0, "strength 0");
eq(QW.strength("abcdefgh"), 1, "strength 1");
eq(QW.strength("Abcdefgh1"), 2, "strength 2");
eq(QW.strength("correct horse battery staple"), 3, "strength words");
eq(QW.strength("Correct horse battery 9"), 4, "strength 4");
ctx.QW_I18N.fr["only.en"] = undefined;
ctx.QW_I18N.en["only.en"] = "English";
QW.setLang("fr");
eq(QW.t("only.en"), "English", "French falls back to English");
eq(QW.t("no.such.key"), "no.such.key", "unknown key");
eq(QW.t("tx.page", { n: 3 }), "Page 3", "placeholder");

if (failures) { console.error(failures + " failure(s)"); process.exit(1); }
console.log("web checks passed");
