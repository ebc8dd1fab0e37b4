// Saved projects are listed and loaded for their owner only; an ISO image
// is burned as it is.
"use strict";

const fs = require("fs");
const path = require("path");
const {execFileSync} = require("child_process");
const t = require("./lib");
const {assert} = t;

const PROJECT_LINES = ["add /home/alice/holiday/a.txt", "add /home/alice/holiday/sub/b.bin"];

async function projects(browser) {
  const dir = path.join(process.env.VD_PROJECTS, "alice");
  fs.mkdirSync(dir, {recursive: true});
  fs.writeFileSync(path.join(dir, "holiday"), PROJECT_LINES.join("\n") + "\n");
  const OWNERS = [
    {user: "alice", password: "wonder", listed: (l) => assert.deepStrictEqual(l, ["holiday Load"])},
    // Bob has saved nothing; alice's project is not his.
    {user: "bob", password: "builder",
     listed: (l) => assert.ok(l.length === 1 && /^No saved projects\./.test(l[0]), l.join(" | "))},
  ];
  for (const o of OWNERS) {
    const page = await t.openPage(browser);
    await t.loginOk(page, o.user, o.password);
    await page.click("#listProjects");
    await page.waitForFunction(() => document.querySelectorAll("#projects li").length > 0);
    const listed = await page.$$eval("#projects li", (lis) => lis.map((li) => li.textContent.trim()));
    o.listed(listed);
  }
  const page = await t.openPage(browser, {viewport: t.PHONE});
  await t.loginOk(page);
  await page.click("#listProjects");
  await page.waitForSelector("#projects li button");
  await page.click("#projects li button");
  await t.waitVisible(page, "#project");
  assert.strictEqual(await t.text(page, "#projectName"), "holiday");
  assert.deepStrictEqual((await t.text(page, "#projectLines")).split("\n"), PROJECT_LINES);
  await t.checkConventions(page, "en");
  await t.screenshot(page, "projects-phone");
}

async function isoImage(browser) {
  const root = t.makeTree({"src/readme.txt": "an image made beforehand\n",
                           "src/data.bin": Buffer.alloc(2 * 1024 * 1024, 3)});
  const iso = path.join(root, "disc.iso");
  execFileSync("genisoimage", ["-quiet", "-R", "-V", "MADEBEFORE", "-o", iso, path.join(root, "src")]);
  const page = await t.openPage(browser);
  await t.loginOk(page);
  await page.click("input[name=kind][value=image]");
  await t.waitVisible(page, "#filesInput", 5000).catch(() => {});
  const input = await page.$("#filesInput");
  await input.uploadFile(iso);
  await page.waitForFunction(() => /disc\.iso/.test(document.getElementById("files").textContent));
  const size = fs.statSync(iso).size;
  assert.match(await t.text(page, "#size"), new RegExp("^" + (size / 1048576).toFixed(1) + " MB of "));
  await page.select("#medium", "CD-R");
  await page.click("#burn");
  await t.waitPhase(page, "waitMedium");
  t.simdrive("insert", "cd0", "CD-R", "--blank");
  assert.match(await t.waitResult(page), /^Done/);
  const written = fs.readFileSync(t.simdrive("image", "cd0").trim());
  assert.ok(written.subarray(0, size).equals(fs.readFileSync(iso)), "the disc differs from the image");
}

t.runCases([
  {name: "saved projects are listed and loaded for their owner", run: projects},
  {name: "an ISO image is burned as it is", run: isoImage},
]);
