// The login form tells how to burn without an account (both fields empty),
// in English and German; on this station anonymous use is off, so an empty
// login is refused with the station's own text and opens no session.
"use strict";

const t = require("./lib");
const {assert} = t;

const HINTS = [
  {accept: "en", hint: /leave both fields empty/},
  {accept: "de-DE,de;q=0.8", hint: /beide Felder leer/},
];

async function hint(browser) {
  for (const h of HINTS) {
    const page = await t.openPage(browser, {lang: h.accept});
    await t.waitVisible(page, "#login");
    assert.strictEqual(await t.visible(page, "#anonymousHint"), true, h.accept);
    assert.match(await t.text(page, "#anonymousHint"), h.hint);
  }
}

async function emptyLoginRefused(browser) {
  const page = await t.openPage(browser);
  await t.login(page, "", "");
  await t.waitVisible(page, "#loginError", 30000);
  assert.match(await t.text(page, "#loginError"), /Anonymous use is not permitted/);
  assert.strictEqual(await t.visible(page, "#work"), false);
  const s = await t.apiFromPage(page, "GET", "/api/session");
  assert.strictEqual(s.status, 401);
}

t.runCases([
  {name: "the login form names anonymous use", run: hint},
  {name: "an empty login where anonymous use is off", run: emptyLoginRefused},
]);
