// A cancel while the station waits for the medium ends the job as
// cancelled and frees the writer for the next job.
"use strict";

const t = require("./lib");
const {assert} = t;

async function writerActivity() {
  const s = await t.statusJson();
  return s.writers.map((w) => w.activity);
}

async function cancelWhileWaiting(browser) {
  const page = await t.openPage(browser, {viewport: t.PHONE});
  await t.loginOk(page);
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["some text\n"], "note.txt"));
    document.getElementById("drop").dispatchEvent(new DragEvent("drop", {dataTransfer: dt, bubbles: true, cancelable: true}));
  });
  await page.waitForFunction(() => document.querySelectorAll("#files tbody tr").length === 1);
  await page.select("#medium", "CD-R");
  await page.click("#burn");
  await t.waitPhase(page, "waitMedium");
  assert.ok((await writerActivity()).includes("waiting for medium"), "no writer waits");
  await t.screenshot(page, "cancel-waiting-phone");
  await page.click("#cancel");
  const result = await t.waitResult(page, 60000);
  assert.match(result, /^Cancelled/);
  await t.screenshot(page, "cancel-done-phone");

  const deadline = Date.now() + 30000;
  let activity = await writerActivity();
  while (!activity.every((a) => a === "free") && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 250));
    activity = await writerActivity();
  }
  assert.ok(activity.every((a) => a === "free"), "writers after the cancel: " + activity.join(", "));
  const jobs = await t.apiFromPage(page, "GET", "/api/jobs");
  assert.strictEqual(jobs.data.jobs[0].result.code, 130, JSON.stringify(jobs.data.jobs[0]));

  // The freed writer takes the next disc.
  await page.click("#again");
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(["next\n"], "next.txt"));
    document.getElementById("drop").dispatchEvent(new DragEvent("drop", {dataTransfer: dt, bubbles: true, cancelable: true}));
  });
  await page.waitForFunction(() => document.querySelectorAll("#files tbody tr").length === 1);
  await page.select("#medium", "CD-R");
  await page.click("#burn");
  await t.waitPhase(page, "waitMedium");
  t.simdrive("insert", "cd0", "CD-R", "--blank");
  assert.match(await t.waitResult(page), /^Done/);
}

t.runCases([{name: "a cancel during the medium wait frees the writer", run: cancelWhileWaiting}]);
