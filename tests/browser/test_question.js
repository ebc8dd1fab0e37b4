// The station's questions are answered in the page: a written disc in the
// writer is refused until the user says to write on it anyway.
"use strict";

const fs = require("fs");
const path = require("path");
const {execFileSync} = require("child_process");
const t = require("./lib");
const {assert} = t;

async function dropOneFile(page, name, text) {
  await page.evaluate((name, text) => {
    const dt = new DataTransfer();
    dt.items.add(new File([text], name));
    document.getElementById("drop").dispatchEvent(new DragEvent("drop", {dataTransfer: dt, bubbles: true, cancelable: true}));
  }, name, text);
  await page.waitForFunction(() => document.querySelectorAll("#files tbody tr").length === 1);
}

async function notEmptyAnswered(browser) {
  const page = await t.openPage(browser, {viewport: t.PHONE});
  await t.loginOk(page);
  await dropOneFile(page, "note.txt", "written over the old disc\n");
  await page.select("#medium", "CD-RW");
  await page.click("#burn");
  await t.waitPhase(page, "waitMedium");
  // A disc with an open session of someone else's that carries no key.
  const root = t.makeTree({"old/old.txt": "the old session\n"});
  const iso = path.join(root, "old.iso");
  execFileSync("genisoimage", ["-quiet", "-R", "-o", iso, path.join(root, "old")]);
  t.simdrive("insert", "cd0", "CD-RW", "--image", iso, "--appendable");
  await t.waitVisible(page, "#question", 60000);
  const asked = await t.text(page, "#questionText");
  assert.match(asked, /not empty/i);
  await t.checkConventions(page, "en");
  await t.screenshot(page, "question-phone");
  const sent = (await page.evaluate(() => window.streamEvents)).filter((e) => e[0] === "question");
  assert.strictEqual(sent.length, 1, JSON.stringify(sent));
  // The station ejects the disc with its question. The user puts the same
  // disc back once it is out and then says yes; a disc changed under the
  // station while it reads or writes it would be no test of the answer.
  for (let i = 0; i < 300 && t.driveState("cd0").tray !== "open"; ++i)
    await new Promise((r) => setTimeout(r, 100));
  assert.strictEqual(t.driveState("cd0").tray, "open", "the station did not eject the disc");
  t.simdrive("insert", "cd0", "CD-RW", "--image", iso, "--appendable");
  await page.click("#answerYes");
  assert.match(await t.waitResult(page), /^Done/);
  const state = t.driveState("cd0");
  const image = fs.readFileSync(t.simdrive("image", "cd0").trim());
  assert.ok(image.includes(Buffer.from("written over the old disc")), JSON.stringify(state));
  assert.ok(image.includes(Buffer.from("the old session")), "the old session is gone");
}

t.runCases([{name: "a written disc is used after a yes", run: notEmptyAnswered}]);
