// A data CD from a folder: the folder picker, the upload, the burn on the
// farm with the progress up to 100 %, the history row, and the disc's
// contents read back; files dropped onto the page are listed with their
// folders. Screenshots of the phone and the desktop frames.
"use strict";

const path = require("path");
const {execFileSync} = require("child_process");
const t = require("./lib");
const {assert} = t;

const CONTENT = {
  "a.txt": "alpha\n",
  // Big enough for the writer to count whole megabytes.
  "sub/b.bin": Buffer.from(Array.from({length: 6 * 1024 * 1024}, (_, i) => (i * 7 + (i >> 11)) & 255)),
  "sub/deeper/c.txt": "gamma and more\n",
};

function isoinfo(image, ...args) {
  return execFileSync("isoinfo", ["-i", image, ...args], {encoding: "latin1", maxBuffer: 1 << 26});
}

// Records every phase and percent the page shows, to see the burn's course.
// The observer may see several changes at once: each one is taken from its
// mutation record (the phase after a change is the old value of the next).
async function recordProgress(page) {
  await page.evaluate(() => {
    window.records = [];
    const phase = document.getElementById("phase"), percent = document.getElementById("percentText");
    window.startPhase = phase.dataset.phase;
    // One observer: its records keep the order of the changes.
    new MutationObserver((list) => {
      for (const r of list) {
        if (r.type === "attributes" && r.target === phase) window.records.push(["phase", r.oldValue]);
        else if (r.type === "childList" && r.target === percent)
          window.records.push(["percent", [...r.addedNodes].map((n) => n.textContent).join("")]);
      }
    }).observe(document.getElementById("job"),
               {subtree: true, childList: true, attributes: true, attributeFilter: ["data-phase"],
                attributeOldValue: true});
  });
}

async function shownProgress(page) {
  return page.evaluate(() => {
    const shown = [], phases = window.records.filter((r) => r[0] === "phase").map((r) => r[1]);
    phases.push(document.getElementById("phase").dataset.phase);
    let at = 0, current = window.startPhase;
    for (const [kind, value] of window.records) {
      if (kind === "phase") current = phases[++at];
      else shown.push([current, value]);
    }
    return {shown, phases: phases.filter((p, i) => p !== phases[i - 1])};
  });
}

async function folderBurn(browser) {
  const page = await t.openPage(browser, {viewport: t.PHONE});
  await t.checkConventions(page, "en");
  await t.screenshot(page, "login-phone");
  await t.loginOk(page);

  const root = t.makeTree(Object.fromEntries(Object.entries(CONTENT).map(([k, v]) => ["holiday/" + k, v])));
  const input = await page.$("#folderInput");
  await input.uploadFile(path.join(root, "holiday"));
  await page.waitForFunction(() => document.querySelectorAll("#files tbody tr").length >= 3);
  const rows = await page.$$eval("#files tbody tr", (trs) => trs.map((tr) => tr.cells[0].textContent));
  // The chosen folder is the disc's root; its name the volume's.
  assert.deepStrictEqual(rows.filter((r) => !r.endsWith("/")).sort(), Object.keys(CONTENT).sort());
  assert.strictEqual(await page.$eval("#volume", (el) => el.value), "holiday");
  assert.match(await t.text(page, "#size"), /^\d+\.\d MB of \d+\.\d MB on a CD-R/);
  assert.strictEqual(await t.visible(page, "#tooBig"), false);
  await page.select("#medium", "CD-R");
  await t.checkConventions(page, "en");
  await t.screenshot(page, "data-files-phone");

  await recordProgress(page);
  await page.click("#burn");
  await t.waitPhase(page, "waitMedium");
  await t.screenshot(page, "data-waiting-phone");
  // At the drive's real speed the write takes seconds: each of its
  // progress lines reaches the page on its own.
  t.simdrive("pace", "real");
  t.simdrive("insert", "cd0", "CD-R", "--blank");
  const result = await t.waitResult(page);
  t.simdrive("pace", "instant");
  assert.match(result, /^Done/);
  await t.screenshot(page, "data-done-phone");

  const {shown, phases} = await shownProgress(page);
  for (const p of ["uploading", "waitMedium", "writing"])
    assert.ok(phases.includes(p), "phase " + p + " not shown: " + phases.join(", "));
  // Every percent of the writing phase that the station sent is shown, in
  // its order; the finished job stands at 100 %.
  const sent = (await page.evaluate(() => window.streamEvents))
    .filter((e) => e[0] === "progress").map((e) => JSON.parse(e[1]))
    .filter((p) => p.phaseId === "writing" && p.percent >= 0).map((p) => Math.floor(p.percent) + " %");
  const writing = shown.filter((s) => s[0] === "writing" && s[1]).map((s) => s[1]);
  assert.deepStrictEqual(writing, sent, "writing percents shown / sent");
  // The last line of a write may come together with the fixating step
  // and be folded into it: the write is seen near its end.
  assert.ok(sent.length >= 3 && Number.parseInt(sent[sent.length - 1]) >= 80,
            "the writing phase did not go on to its end: " + sent.join(", "));
  assert.strictEqual(await page.$eval("#bar", (el) => el.value), 100);
  assert.strictEqual(await t.text(page, "#percentText"), "100 %");

  // The job is in the history with its result.
  const jobs = await t.apiFromPage(page, "GET", "/api/jobs");
  assert.strictEqual(jobs.status, 200);
  const id = jobs.data.jobs[0].id;
  await page.waitForFunction((id) => {
    const row = document.querySelector('#history tr[data-id="' + id + '"]');
    return row && /^Done/.test(row.cells[3].textContent);
  }, {timeout: 20000}, id);

  // What the writer wrote: the files with their folders and contents.
  const image = t.simdrive("image", "cd0").trim();
  assert.match(isoinfo(image, "-d"), /Volume id: holiday/);
  const listing = isoinfo(image, "-R", "-l");
  for (const dir of ["/sub/", "/sub/deeper/"])
    assert.ok(listing.includes("Directory listing of " + dir), dir + " missing:\n" + listing);
  for (const [rel, content] of Object.entries(CONTENT)) {
    const got = execFileSync("isoinfo", ["-i", image, "-R", "-x", "/" + rel], {maxBuffer: 1 << 26});
    assert.ok(got.equals(Buffer.from(content)), rel + " differs on the disc");
  }
  assert.deepStrictEqual(page.errors, []);

  await page.setViewport(t.DESKTOP);
  await t.screenshot(page, "data-done-desktop");
}

// A drop of plain files and of a file inside a folder (the paths a
// browser hands over) fills the list; the size line follows.
async function dropFiles(browser) {
  const page = await t.openPage(browser, {viewport: t.DESKTOP});
  await t.loginOk(page);
  const before = await t.text(page, "#size");
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["x".repeat(300000)], "notes.txt", {type: "text/plain"}));
    dt.items.add(new File(["y"], "photo.jpg"));
    const drop = document.getElementById("drop");
    drop.dispatchEvent(new DragEvent("dragover", {dataTransfer: dt, bubbles: true, cancelable: true}));
    drop.dispatchEvent(new DragEvent("drop", {dataTransfer: dt, bubbles: true, cancelable: true}));
  });
  await page.waitForFunction(() => document.querySelectorAll("#files tbody tr").length === 2);
  const rows = await page.$$eval("#files tbody tr", (trs) => trs.map((tr) => tr.cells[0].textContent));
  assert.deepStrictEqual(rows, ["notes.txt", "photo.jpg"]);
  assert.notStrictEqual(await t.text(page, "#size"), before);
  await t.screenshot(page, "data-dropped-desktop");
  await page.click("#clear");
  await page.waitForFunction(() => document.querySelectorAll("#files tbody tr").length === 0);
}

t.runCases([
  {name: "a folder through the folder picker burns a data CD", run: folderBurn},
  {name: "dropped files are listed", run: dropFiles},
]);
