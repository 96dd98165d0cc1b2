// The shared layout in chromium: sidebar, language picker, busy guard,
// update cover, line chart and hostile text.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { startConsole, startHub, useBrowser, watchDialogs } = require("./driver");

const b = useBrowser();

// Waits (in real time, outside the page's stilled clock) until fn, run in the
// page, is true.
async function until(page, fn, arg) {
  for (let i = 0; i < 500; i++) {
    if (await page.evaluate(fn, arg)) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error("timed out waiting for " + fn.toString());
}

// Page timers stand still until the test moves them (runFor).
async function stillClock(page) {
  await page.clock.install({ time: new Date("2026-01-01T00:00:00Z") });
  await page.clock.pauseAt(new Date("2026-01-01T00:00:01Z"));
}

async function signedIn(c, opts) {
  const page = await b.newPage(c, opts);
  await page.context().addCookies([c.cookie()]);
  return page;
}

test("signed out: no sidebar, the language bar links", async () => {
  const c = await startConsole(["--base", "/console"]);
  try {
    const page = await b.newPage(c);
    await page.goto(c.href("/login"));
    assert.equal(await page.locator(".fm-sidebar").count(), 0);
    await page.locator(".fm-langbar a", { hasText: "繁體中文" }).click();
    await page.waitForURL(c.href("/login"));
    assert.equal(await page.getAttribute("html", "lang"), "zh-Hant");
    await page.context().close();
  } finally {
    await c.stop();
  }
});

test("the language picker applies itself, and works without script", async () => {
  const c = await startConsole(["--base", "/console"]);
  try {
    const page = await signedIn(c);
    await page.goto(c.href("/scandirs"));
    assert.ok(await page.locator(".fm-sidebar").isVisible());
    assert.equal(await page.locator(".fm-langgo").isVisible(), false, "button hidden with script");
    await Promise.all([page.waitForRequest((r) => r.url().endsWith("/console/lang")), page.selectOption(".fm-langpick", "zh-Hant")]);
    await page.waitForFunction(() => document.documentElement.lang === "zh-Hant");
    assert.equal(page.url(), c.href("/scandirs"));
    await page.context().close();

    const plain = await signedIn(c, { javaScriptEnabled: false });
    await plain.goto(c.href("/scandirs"));
    assert.ok(await plain.locator(".fm-langgo").isVisible(), "button shown without script");
    assert.equal(await plain.getAttribute("html", "lang"), "zh-Hant");
    await plain.selectOption(".fm-langpick", "en");
    await Promise.all([plain.waitForRequest((r) => r.url().endsWith("/console/lang")), plain.click(".fm-langgo")]);
    await plain.waitForSelector("html[lang=en]");
    assert.equal(plain.url(), c.href("/scandirs"));
    await plain.context().close();
  } finally {
    await c.stop();
  }
});

test("busy guard: one request per click burst, refused confirmation, release after 15 s", async () => {
  const c = await startConsole([]);
  try {
    const page = await signedIn(c);
    await stillClock(page);
    await page.goto(c.href("/__test/forms"));
    const count = async () => Number(await (await page.request.get(c.href("/__test/count"))).text());
    const sent = [];
    page.on("request", (r) => r.method() === "POST" && sent.push(r.url()));

    await page.dblclick("#plain-go");
    await page.clock.runFor(1);
    await until(page, () => document.querySelector("#plain-go").disabled);
    await page.clock.runFor(100);
    assert.equal(sent.length, 1, "a double click sends once");
    assert.equal(await page.textContent("#plain-go"), "Working…");
    assert.match(await page.getAttribute("#plain-go", "class"), /fm-busy/);
    await page.clock.runFor(15000);
    assert.equal(await page.isDisabled("#plain-go"), false);
    assert.equal(await page.textContent("#plain-go"), "Go");
    await page.click("#plain-go");
    await page.clock.runFor(1);
    await until(page, () => document.querySelector("#plain-go").disabled);
    assert.equal(sent.length, 2);

    page.once("dialog", (d) => d.dismiss());
    await page.click("#confirm-go");
    await page.clock.runFor(100);
    assert.equal(sent.length, 2, "a refused confirmation sends nothing");
    assert.equal(await page.isDisabled("#confirm-go"), false);
    assert.equal(await page.getAttribute("#confirm-go", "class"), null);
    page.once("dialog", (d) => d.accept());
    await page.click("#confirm-go");
    await page.clock.runFor(1);
    await until(page, () => document.querySelector("#confirm-go").disabled);
    assert.equal(sent.length, 3);
    assert.equal(await count(), 3);

    // data-cover raises the cover; an inline one never polls.
    await page.click("#cover-go");
    assert.equal(await page.locator("#fm-update-cover").isVisible(), true);
    await page.context().close();
  } finally {
    await c.stop();
  }
});

// The update cover against scripted probe answers.
async function coverPage(answers) {
  const now = Math.floor(Date.now() / 1000);
  const c = await startConsole(["--setting", `update.in_progress=9.9.9 ${now}`]);
  const page = await signedIn(c);
  const seen = [];
  await page.route("**/sysupdate_probe*", (route) => {
    const a = answers.length > 1 ? answers.shift() : answers[0];
    seen.push(a);
    if (a === "abort") return route.abort();
    if (typeof a === "number") return route.fulfill({ status: a, body: "gone" });
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(a) });
  });
  await stillClock(page);
  await page.goto(c.href("/scandirs"));
  return { c, page, seen };
}

const cover = {
  phase: (p) => p.textContent("#fm-update-phase"),
  cls: (p) => p.getAttribute("#fm-update-cover", "class"),
};

test("cover: phase and percent, then done with both versions", async () => {
  const { c, page } = await coverPage([
    { running: true, phase: "Downloading", percent: 42 },
    { running: true, phase: "Installing" },
    { running: false, version: "9.9.9", build_rev: "r2" },
  ]);
  try {
    assert.equal(new URL(page.url()).pathname, "/sysupdate", "the address bar no longer repeats the action");
    await until(page, () => document.querySelector("#fm-update-phase").textContent === "Downloading");
    assert.equal(await page.textContent("#fm-update-pct"), "42%");
    assert.equal(await page.evaluate(() => document.querySelector("#fm-update-bar").style.width), "42%");
    await page.clock.runFor(1000);
    await until(page, () => document.querySelector("#fm-update-phase").textContent === "Installing");
    assert.equal(await page.textContent("#fm-update-pct"), "");
    await page.clock.runFor(1000);
    await until(page, () => document.querySelector("#fm-update-cover").classList.contains("fm-update-cover-done"));
    assert.equal(await cover.phase(page), "Update complete");
    assert.equal(await page.textContent("#fm-update-versions"), "1.2.3 → 9.9.9");
    assert.ok(await page.locator("#fm-update-relogin").isVisible());
  } finally {
    await page.context().close();
    await c.stop();
  }
});

test("cover: HTTP 404 keeps waiting and polls again after 3 s; same version is failed", async () => {
  const { c, page, seen } = await coverPage([404, { running: false, version: "1.2.3" }]);
  try {
    // The phase line is written in the same turn that sets the next poll.
    await until(page, () => /\(HTTP 404\)$/.test(document.querySelector("#fm-update-phase").textContent));
    assert.equal(await cover.phase(page), "Waiting for the service to come back… (HTTP 404)");
    await page.clock.runFor(2900);
    assert.equal(seen.length, 1);
    await page.clock.runFor(100);
    await until(page, () => document.querySelector("#fm-update-cover").classList.contains("fm-update-cover-failed"));
    assert.equal(seen.length, 2);
    assert.equal(await cover.phase(page), "Update did not take: the version is unchanged");
  } finally {
    await page.context().close();
    await c.stop();
  }
});

test("cover: never an answer settles as timeout after 10 minutes", async () => {
  const { c, page } = await coverPage(["abort"]);
  try {
    await until(page, () => /\(/.test(document.querySelector("#fm-update-phase").textContent));
    await page.clock.runFor(10 * 60 * 1000);
    await until(page, () => document.querySelector("#fm-update-cover").classList.contains("fm-update-cover-timeout"));
    assert.match(await cover.phase(page), /^Stopped waiting after 10 minutes/);
  } finally {
    await page.context().close();
    await c.stop();
  }
});

test("lineChart in a test page: lines, gaps and the hover layer", async () => {
  const c = await startConsole([]);
  try {
    const page = await signedIn(c);
    await page.goto(c.href("/__test/chart"));
    assert.equal(await page.locator("#fm-chart-load polyline").count(), 3, "CPU breaks at its gap");
    assert.equal(await page.locator("#fm-chart-load .fm-legend-off").count(), 0);
    const box = await page.locator("#fm-chart-load svg").boundingBox();
    // The third time (index 2 of 6) has no CPU value.
    await page.mouse.move(box.x + box.width * (38 + (2 * 670) / 5) / 720, box.y + box.height / 2);
    await page.waitForFunction(() => !document.querySelector("#fm-chart-load .fm-chart-tip").hidden);
    const tip = await page.textContent("#fm-chart-load .fm-chart-tip");
    assert.match(tip, /01\/01 02:00/);
    assert.match(tip, /CPU：未回報/);
    assert.match(tip, /<b>mem<\/b>：5\.0%/);
    await page.context().close();
  } finally {
    await c.stop();
  }
});

test("hostile text is shown as text and runs nothing", async () => {
  const c = await startConsole([
    "--user", "<img src=x onerror=alert(1)>",
    "--setting", "collector.scan_dirs=</textarea><script>alert(2)</script>",
    "--setting", "fleet.last_error=<img src=x onerror=alert(3)>",
    "--standing", "<script>alert(4)</script>",
  ]);
  try {
    const page = await signedIn(c);
    const dialogs = watchDialogs(page);
    await page.goto(c.href("/scandirs"));
    assert.equal(await page.textContent(".fm-user"), "<img src=x onerror=alert(1)>");
    assert.equal(await page.inputValue("textarea[name=scan_dirs]"), "</textarea><script>alert(2)</script>");
    assert.match(await page.textContent(".fm-alert-error"), /<script>alert\(4\)<\/script>/);
    const login = await b.newPage(c);
    watchDialogs(login, dialogs);
    await login.goto(c.href("/login"));
    assert.equal(await login.textContent(".fm-last-error"), "<img src=x onerror=alert(3)>");
    assert.deepEqual(dialogs, []);
    await page.context().close();
    await login.context().close();
  } finally {
    await c.stop();
  }
});

test("sign-in through the stand-in hub and sign-out through the sidebar", async () => {
  const os = require("node:os");
  const fs = require("node:fs");
  const dir = fs.mkdtempSync(os.tmpdir() + "/qv-hub-");
  const hub = await startHub(dir, { console_user: { user_id: 7, username: "Mei", lang: "en" } });
  const c = await startConsole([
    "--base", "/console", "--hub", hub.url,
    "--setting", "fleet.agent_uid=agent-1", "--setting", "fleet.api_key=key-agent-1",
    "--setting", "fleet.bound_checked_at=2999-01-01 00:00:00",
  ]);
  try {
    const page = await b.newPage(c);
    await page.goto(c.href("/login"));
    await Promise.all([page.waitForURL(c.href("/dashboard")), page.click("text=Open this host")]);
    await page.goto(c.href("/scandirs"));
    assert.equal(await page.textContent(".fm-user"), "Mei");
    await Promise.all([page.waitForURL(c.href("/login?out=1")), page.click(".fm-logoutform button")]);
    assert.match(await page.textContent(".fm-alert-success"), /signed out of this host's console/);
    await page.goto(c.href("/scandirs"));
    assert.equal(page.url(), c.href("/login"), "the session is gone");
    await page.context().close();
  } finally {
    await c.stop();
    await hub.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
