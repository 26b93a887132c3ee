// Compares the markup of pages rendered from a benign and from a hostile
// fixture: both must have the same elements with the same attributes, and the
// hostile strings must show up as text. Usage: node structure.js DIR NAMES...
// where DIR holds NAME.benign.html and NAME.hostile.html, and DIR/expect.json
// lists texts that must appear in the hostile renders' text or attribute
// values.
"use strict";
const fs = require("fs");
const path = require("path");
const parse5 = require("parse5");

function shape(node, out) {
  if (node.tagName) {
    const attrs = (node.attrs || []).map((a) => a.name).sort().join(",");
    out.push(node.tagName + "[" + attrs + "]");
  }
  for (const c of node.childNodes || []) shape(c, out);
  if (node.content) shape(node.content, out);
  return out;
}

function texts(node, out) {
  if (node.nodeName === "#text") out.push(node.value);
  for (const a of node.attrs || []) out.push(a.value);
  for (const c of node.childNodes || []) texts(c, out);
  return out;
}

const dir = process.argv[2];
const names = process.argv.slice(3);
const expect = JSON.parse(fs.readFileSync(path.join(dir, "expect.json"), "utf8"));
let failed = false;
for (const name of names) {
  const benign = parse5.parse(fs.readFileSync(path.join(dir, name + ".benign.html"), "utf8"));
  const hostile = parse5.parse(fs.readFileSync(path.join(dir, name + ".hostile.html"), "utf8"));
  const a = shape(benign, []);
  const b = shape(hostile, []);
  if (a.join("\n") !== b.join("\n")) {
    let i = 0;
    while (i < a.length && a[i] === b[i]) i++;
    console.log(name + ": structure differs at element " + i + ": " + a[i] + " vs " + b[i]);
    failed = true;
  }
  const all = texts(hostile, []).join("\n");
  for (const want of expect[name] || []) {
    if (!all.includes(want)) {
      console.log(name + ": hostile text not shown as text: " + JSON.stringify(want));
      failed = true;
    }
  }
}
if (failed) process.exit(1);
console.log("ok " + names.length);
