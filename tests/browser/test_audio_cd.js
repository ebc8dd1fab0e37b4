// An audio CD from three WAV files with titles and performers for CD-TEXT.
"use strict";

const path = require("path");
const t = require("./lib");
const {assert} = t;

const TRACKS = [
  {file: "01 Morning.wav", seconds: 4, pitch: 440, title: "Morning", performer: "The Band"},
  {file: "02 Noon.wav", seconds: 3, pitch: 523, title: "High Noon", performer: "The Band"},
  {file: "03 Night.wav", seconds: 5, pitch: 330, title: "Night Song", performer: "Solo Voice"},
];

async function audioBurn(browser) {
  const page = await t.openPage(browser, {viewport: t.PHONE});
  await t.loginOk(page);
  await page.click("input[name=kind][value=audio]");
  await page.waitForFunction(() => [...document.querySelectorAll("#medium option")].every((o) => /^CD/.test(o.value)));
  const root = t.makeTree(Object.fromEntries(TRACKS.map((x) => [x.file, t.wav(x.seconds, x.pitch)])));
  const input = await page.$("#filesInput");
  await input.uploadFile(...TRACKS.map((x) => path.join(root, x.file)).reverse());
  await page.waitForFunction((n) => document.querySelectorAll("#tracks tbody tr").length === n, {}, TRACKS.length);
  // In the order of the file names, titled after them without the number.
  const shown = await page.$$eval("#tracks tbody tr", (trs) =>
    trs.map((tr) => [tr.cells[1].textContent, tr.cells[2].querySelector("input").value]));
  assert.deepStrictEqual(shown, TRACKS.map((x) => [x.file, x.file.replace(/^\d+ /, "").replace(/\.wav$/, "")]));
  for (const [i, x] of TRACKS.entries()) {
    const title = "#tracks tbody tr:nth-child(" + (i + 1) + ") td:nth-child(3) input";
    const performer = "#tracks tbody tr:nth-child(" + (i + 1) + ") td:nth-child(4) input";
    await page.$eval(title, (el) => { el.value = ""; });
    await page.type(title, x.title);
    await page.type(performer, x.performer);
  }
  await page.type("#album", "Day and Night");
  await page.type("#albumPerformer", "Various");
  // Twelve seconds of sound with their pauses are a sliver of a CD.
  assert.match(await t.text(page, "#size"), /^\d\.\d MB of \d+\.\d MB on a CD-R/);
  await t.checkConventions(page, "en");
  await t.screenshot(page, "audio-tracks-phone");

  await page.click("#burn");
  await t.waitPhase(page, "waitMedium");
  t.simdrive("insert", "cd0", "CD-R", "--blank");
  const result = await t.waitResult(page);
  assert.match(result, /^Done/);
  await t.screenshot(page, "audio-done-phone");

  const state = t.driveState("cd0");
  assert.strictEqual(Number(state.tracks), TRACKS.length, JSON.stringify(state));
  for (const [i, x] of TRACKS.entries()) {
    const [, length, kind] = state["track" + (i + 1)].split(",");
    assert.strictEqual(kind, "audio");
    // 75 sectors a second; the pause before a track may be counted in.
    assert.ok(Math.abs(Number(length) - x.seconds * 75) <= 150, "track " + (i + 1) + " length " + length);
    assert.strictEqual(state["text.title." + (i + 1)], x.title);
    assert.strictEqual(state["text.performer." + (i + 1)], x.performer);
  }
  assert.strictEqual(state["text.title.0"], "Day and Night");
  assert.strictEqual(state["text.performer.0"], "Various");
  assert.deepStrictEqual(page.errors, []);
}

t.runCases([{name: "three WAV files make an audio CD with CD-TEXT", run: audioBurn}]);
