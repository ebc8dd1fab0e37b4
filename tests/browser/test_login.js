// Logging in and out, in English and German: a wrong login is refused in
// the page and gives no session; the right one opens the work area.
"use strict";

const t = require("./lib");
const {assert} = t;

const LANGUAGES = [
  {lang: "en", accept: "en", heading: "Burn a disc", button: "Log in"},
  {lang: "de", accept: "de-DE,de;q=0.8", heading: "Eine Scheibe brennen", button: "Anmelden"},
];

const REFUSED = [
  {name: "a wrong password", user: "alice", password: "wrong"},
  {name: "an unknown user", user: "mallory", password: "wonder"},
  {name: "another user's password", user: "alice", password: "builder"},
];

async function languages(browser) {
  for (const l of LANGUAGES) {
    const page = await t.openPage(browser, {lang: l.accept, viewport: t.PHONE});
    await t.waitVisible(page, "#login");
    assert.strictEqual(await t.text(page, "h1"), l.heading);
    assert.strictEqual(await t.text(page, "#loginButton"), l.button);
    await t.checkConventions(page, l.lang);
    await t.screenshot(page, "login-" + l.lang + "-phone");
    await t.loginOk(page);
    await t.checkConventions(page, l.lang);
    await t.screenshot(page, "work-" + l.lang + "-phone");
    await page.setViewport(t.DESKTOP);
    await t.screenshot(page, "work-" + l.lang + "-desktop");
  }
}

async function refused(browser) {
  for (const c of REFUSED) {
    const page = await t.openPage(browser);
    await t.login(page, c.user, c.password);
    await t.waitVisible(page, "#loginError", 30000);
    const error = await t.text(page, "#loginError");
    assert.ok(error.length > 0, c.name);
    assert.strictEqual(await t.visible(page, "#work"), false, c.name);
    assert.strictEqual(await page.$eval("#password", (el) => el.value), "", c.name + ": password kept");
    const s = await t.apiFromPage(page, "GET", "/api/session");
    assert.strictEqual(s.status, 401, c.name);
  }
}

async function inAndOut(browser) {
  const page = await t.openPage(browser);
  await t.loginOk(page, "bob", "builder");
  assert.match(await t.text(page, "#who"), /bob/);
  // A reload keeps the session (the cookie), a logout ends it.
  await page.reload({waitUntil: "load"});
  await t.waitVisible(page, "#work");
  await page.click("#logout");
  await t.waitVisible(page, "#login");
  const s = await t.apiFromPage(page, "GET", "/api/session");
  assert.strictEqual(s.status, 401);
  assert.deepStrictEqual(page.errors.filter((e) => !/401/.test(e)), []);
}

t.runCases([
  {name: "the page in English and German", run: languages},
  {name: "wrong logins are refused", run: refused},
  {name: "log in, reload, log out", run: inAndOut},
]);
