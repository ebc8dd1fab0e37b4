// A disc too big for the medium or over the station's limit per job is
// refused in the page before anything is sent: no job, nothing spooled.
"use strict";

const fs = require("fs");
const path = require("path");
const t = require("./lib");
const {assert} = t;

const MB = 1024 * 1024;
// run.py sets the station's limit to 40 MB per job.
const CASES = [
  {name: "bigger than a CD", files: {"big.bin": 800 * MB}, medium: "CD-R",
   message: /^Too big: the disc needs 800\.\d MB, a CD-R holds \d+\.\d MB\. Nothing was sent\.$/},
  {name: "over the limit per job", files: {"a.bin": 30 * MB, "b.bin": 11 * MB}, medium: "CD-R",
   message: /^Too big: 41\.0 MB to upload, the station takes at most 40 MB per job\. Nothing was sent\.$/},
  {name: "an audio CD longer than a CD", audio: true, files: {"long.wav": 900 * MB}, medium: "CD-R",
   message: /^Too big: the disc needs \d+\.\d MB, a CD-R holds \d+\.\d MB\. Nothing was sent\.$/},
];

function spoolEntries() {
  return fs.readdirSync(process.env.VD_SPOOL).sort();
}

async function refusedBeforeUpload(browser) {
  for (const c of CASES) {
    const page = await t.openPage(browser);
    await t.loginOk(page);
    const spoolBefore = spoolEntries();
    if (c.audio) await page.click("input[name=kind][value=audio]");
    await page.select("#medium", c.medium);
    const root = t.makeTree(c.files);
    const input = await page.$("#filesInput");
    await input.uploadFile(...Object.keys(c.files).map((f) => path.join(root, f)));
    await t.waitVisible(page, "#tooBig");
    assert.match(await t.text(page, "#tooBig"), c.message, c.name);
    await page.click("#burn");
    await new Promise((r) => setTimeout(r, 1000));
    assert.strictEqual(await t.visible(page, "#job"), false, c.name + ": the job started");
    assert.match(await t.text(page, "#tooBig"), c.message, c.name);
    const jobs = await t.apiFromPage(page, "GET", "/api/jobs");
    assert.deepStrictEqual(jobs.data.jobs, [], c.name + ": a job was made");
    assert.deepStrictEqual(spoolEntries(), spoolBefore, c.name + ": something reached the spool");
    if (c === CASES[0]) await t.screenshot(page, "too-big-desktop");
    fs.rmSync(root, {recursive: true, force: true});
  }
}

// The same files on a medium that takes them are not refused.
async function fitsOnADvd(browser) {
  const page = await t.openPage(browser);
  await t.loginOk(page);
  const root = t.makeTree({"big.bin": 800 * MB});
  const media = await page.$$eval("#medium option", (os) => os.map((o) => o.value));
  const dvd = media.find((m) => /^DVD/.test(m));
  assert.ok(dvd, "no DVD medium offered: " + media.join(", "));
  await page.select("#medium", dvd);
  const input = await page.$("#filesInput");
  await input.uploadFile(path.join(root, "big.bin"));
  await page.waitForFunction(() => /800\.0 MB/.test(document.getElementById("files").textContent));
  // Within the DVD, but over the station's 40 MB per job.
  assert.match(await t.text(page, "#tooBig"), /40 MB per job/);
  await page.select("#medium", "CD-R");
  assert.match(await t.text(page, "#tooBig"), /a CD-R holds/);
  fs.rmSync(root, {recursive: true, force: true});
}

t.runCases([
  {name: "too big discs are refused before any upload", run: refusedBeforeUpload},
  {name: "the refusal follows the medium", run: fitsOnADvd},
]);
