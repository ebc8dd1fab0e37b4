// Helpers of the browser tests: Debian's chromium driven by puppeteer-core
// through the DevTools protocol, against the daemon that run.py started.
// A test script lists its cases in a table and hands them to runCases.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const assert = require("assert");
const {execFileSync} = require("child_process");
const puppeteer = require("puppeteer-core");

const PORT = Number(process.env.VD_PORT);
const BASE = "http://127.0.0.1:" + PORT;
const ARTIFACTS = process.env.VD_ARTIFACTS || fs.mkdtempSync(path.join(os.tmpdir(), "vd-browser-"));

const PHONE = {width: 360, height: 740, isMobile: true, hasTouch: true, deviceScaleFactor: 1};
const DESKTOP = {width: 1200, height: 900};

async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "vd-chromium-"));
  const args = ["--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-quic"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({executablePath: process.env.VD_CHROMIUM || "/usr/bin/chromium",
                                          headless: true, args, userDataDir: profile,
                                          protocolTimeout: 120000});
  browser.profileDir = profile;
  return browser;
}

async function closeBrowser(browser) {
  await browser.close().catch(() => {});
  fs.rmSync(browser.profileDir, {recursive: true, force: true});
}

// A page of its own (own cookies) in the given language and frame.
async function openPage(browser, {lang = "en", viewport = DESKTOP} = {}) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  // Script errors count; a refused request is the test's business.
  page.on("console", (m) => {
    if (m.type() === "error" && !/^Failed to load resource/.test(m.text())) page.errors.push(m.text());
  });
  // Every event the page's streams deliver, as the station sent it.
  await page.evaluateOnNewDocument(() => {
    window.streamEvents = [];
    const Original = window.EventSource;
    window.EventSource = function (url, options) {
      const source = new Original(url, options);
      for (const name of ["progress", "question", "message", "done"])
        source.addEventListener(name, (e) => window.streamEvents.push([name, e.data]));
      return source;
    };
    window.EventSource.prototype = Original.prototype;
    window.EventSource.CLOSED = Original.CLOSED;
  });
  await page.setViewport(viewport);
  await page.setExtraHTTPHeaders({"Accept-Language": lang});
  await page.goto(BASE + "/burn/", {waitUntil: "load"});
  return page;
}

async function visible(page, selector) {
  return page.$eval(selector, (el) => {
    for (let e = el; e; e = e.parentElement) if (e.hidden) return false;
    return el.getClientRects().length > 0;
  });
}

async function waitVisible(page, selector, timeout = 20000) {
  await page.waitForFunction((s) => {
    const el = document.querySelector(s);
    if (!el) return false;
    for (let e = el; e; e = e.parentElement) if (e.hidden) return false;
    return el.getClientRects().length > 0;
  }, {timeout}, selector);
}

async function text(page, selector) {
  return page.$eval(selector, (el) => el.textContent.trim());
}

async function login(page, user, password) {
  await waitVisible(page, "#login");
  await page.$eval("#user", (el) => { el.value = ""; });
  await page.type("#user", user);
  await page.type("#password", password);
  await page.click("#loginButton");
}

async function loginOk(page, user = "alice", password = "wonder") {
  await login(page, user, password);
  await waitVisible(page, "#work");
  await page.waitForFunction(() => document.querySelectorAll("#medium option").length > 0);
}

// A JSON API call made by the page itself (its cookie and CSRF token).
async function apiFromPage(page, method, target, body) {
  return page.evaluate(async (method, target, body) => {
    const s = await (await fetch("/api/session")).json();
    const r = await fetch(target, {method, headers: {"X-CSRF-Token": s.csrf || "",
                                                     "Content-Type": "application/json"},
                                   body: body === undefined ? undefined : JSON.stringify(body)});
    let data = null;
    try { data = await r.json(); } catch (e) { data = null; }
    return {status: r.status, data};
  }, method, target, body);
}

function simdrive(...args) {
  return execFileSync(process.env.VD_SIMDRIVE, ["--farm", process.env.VD_FARM, ...args], {encoding: "utf8"});
}

function driveState(drive) {
  const out = {};
  for (const line of simdrive("show", drive).split("\n")) {
    const at = line.indexOf("=");
    if (at > 0) out[line.slice(0, at)] = line.slice(at + 1);
  }
  return out;
}

// Waits until the page shows the phase (its data-phase mark, the API's name).
async function waitPhase(page, phase, timeout = 60000) {
  await page.waitForFunction((p) => document.getElementById("phase").dataset.phase === p,
                             {timeout}, phase);
}

async function waitResult(page, timeout = 120000) {
  await page.waitForFunction(() => document.getElementById("result").textContent.trim() !== "",
                             {timeout});
  return text(page, "#result");
}

async function statusJson() {
  const r = await fetch(BASE + "/status.json");
  return r.json();
}

async function screenshot(page, name) {
  const file = path.join(ARTIFACTS, name + ".png");
  await page.screenshot({path: file, fullPage: true});
  return file;
}

// The page's conventions in the state it is in: language, viewport meta,
// every visible control labelled, nothing wider than the frame.
async function checkConventions(page, lang) {
  const r = await page.evaluate(() => {
    const unlabelled = [];
    for (const el of document.querySelectorAll("input, select, textarea, button")) {
      if (el.type === "hidden") continue;
      const byFor = el.id && document.querySelector('label[for="' + el.id + '"]');
      const named = el.closest("label") || byFor || el.getAttribute("aria-label") ||
                    el.getAttribute("aria-labelledby") || (el.tagName === "BUTTON" && el.textContent.trim());
      if (!named) unlabelled.push(el.outerHTML.slice(0, 80));
    }
    const viewport = document.querySelector('meta[name="viewport"]');
    return {lang: document.documentElement.lang, viewport: viewport && viewport.content, unlabelled,
            wide: document.documentElement.scrollWidth, screen: document.documentElement.clientWidth};
  });
  assert.strictEqual(r.lang, lang);
  assert.ok(r.viewport && r.viewport.includes("width=device-width"), "viewport meta: " + r.viewport);
  assert.deepStrictEqual(r.unlabelled, [], "controls without a label");
  assert.ok(r.wide <= r.screen, "page " + r.wide + " px wide in a " + r.screen + " px frame");
}

// Writes files under a new temporary folder: {relative path: Buffer|string|size}
// (a number makes a sparse file of that size).
function makeTree(files) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "vd-browser-files-"));
  for (const [rel, content] of Object.entries(files)) {
    const p = path.join(root, rel);
    fs.mkdirSync(path.dirname(p), {recursive: true});
    if (typeof content === "number") {
      const fd = fs.openSync(p, "w");
      fs.ftruncateSync(fd, content);
      fs.closeSync(fd);
    } else {
      fs.writeFileSync(p, content);
    }
  }
  return root;
}

// A 16-bit stereo 44.1 kHz WAV file of the given seconds (a plain tone).
function wav(seconds, pitch) {
  const frames = Math.round(44100 * seconds), data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; ++i) {
    const v = Math.round(8000 * Math.sin(2 * Math.PI * pitch * i / 44100));
    data.writeInt16LE(v, i * 4);
    data.writeInt16LE(v, i * 4 + 2);
  }
  const head = Buffer.alloc(44);
  head.write("RIFF", 0); head.writeUInt32LE(36 + data.length, 4); head.write("WAVE", 8);
  head.write("fmt ", 12); head.writeUInt32LE(16, 16); head.writeUInt16LE(1, 20); head.writeUInt16LE(2, 22);
  head.writeUInt32LE(44100, 24); head.writeUInt32LE(44100 * 4, 28); head.writeUInt16LE(4, 32);
  head.writeUInt16LE(16, 34); head.write("data", 36); head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

// Runs the cases one after another, each with a fresh browser; prints one
// line per case and the summary, and sets the exit code.
async function runCases(cases) {
  let passed = 0, failed = 0;
  for (const c of cases) {
    const browser = await launch();
    const started = Date.now();
    try {
      await c.run(browser);
      passed += 1;
      console.log("ok   " + c.name + " (" + ((Date.now() - started) / 1000).toFixed(1) + " s)");
    } catch (e) {
      failed += 1;
      console.log("FAIL " + c.name + ": " + (e && e.stack || e));
    } finally {
      await closeBrowser(browser);
    }
  }
  console.log(passed + " passed, " + failed + " failed");
  process.exitCode = failed || !passed ? 1 : 0;
}

module.exports = {assert, BASE, PORT, PHONE, DESKTOP, ARTIFACTS, openPage, visible, waitVisible, text,
                  login, loginOk, apiFromPage, simdrive, driveState, waitPhase, waitResult, statusJson,
                  screenshot, checkConventions, makeTree, wav, runCases};
