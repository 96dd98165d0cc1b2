// The settings page, the notification history and one-click linking in
// chromium: the settings form's fields live outside it (form attributes), a
// host links and signs in through the stand-in hub in one click, and stored
// hostile text shows as text.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const { startConsole, startHub, useBrowser, watchDialogs } = require("./driver");

const b = useBrowser();

const evil = (n) => `<img src=x class=injected onerror=alert(${n})>`;

test("the settings form saves the fields that sit outside it", async () => {
  const c = await startConsole(["--lang", "en"]);
  try {
    const page = await b.newPage(c);
    await page.context().addCookies([c.cookie()]);
    await page.goto(c.href("/settings"));
    await page.fill("input[name=host_label]", "  web-7  ");
    await page.selectOption("select[name=min_severity]", "high");
    await page.fill("input[name=batch_hours]", "6");
    await page.check("input[name=email_enabled]");
    await page.fill("input[name=smtp_host]", "mail.test");
    await page.fill("input[name=from]", "qv@x.test");
    await page.fill("input[name=to]", "ops@x.test");
    await page.fill("input[name=password]", "hunter2-secret");
    await Promise.all([page.waitForURL(c.href("/settings")), page.click("section.fm-card >> nth=0 >> button")]);
    assert.match(await page.textContent("body"), /Settings saved/);
    assert.equal(await page.inputValue("input[name=host_label]"), "web-7");
    assert.equal(await page.inputValue("select[name=min_severity]"), "high");
    assert.equal(await page.inputValue("input[name=batch_hours]"), "6");
    assert.equal(await page.isChecked("input[name=email_enabled]"), true);
    assert.equal(await page.inputValue("input[name=password]"), "");
    assert.equal(await page.getAttribute("input[name=password]", "placeholder"), "(set; leave empty to keep it)");
    assert.doesNotMatch(await page.content(), /hunter2/);
    await page.context().close();
  } finally {
    await c.stop();
  }
});

test("one click links the host and signs in through the hub", async () => {
  const dir = fs.mkdtempSync(os.tmpdir() + "/qv-hub-");
  const hub = await startHub(dir, { console_user: { user_id: 8, username: "Lin", lang: "en" } });
  const c = await startConsole(["--base", "/console", "--hub", hub.url, "--setting", "fleet.agent_uid=web-9"]);
  try {
    const page = await b.newPage(c);
    await page.goto(c.href("/login"));
    await Promise.all([page.waitForURL(c.href("/dashboard")), page.click("text=Bind to my account")]);
    assert.equal(await page.textContent(".fm-user"), "Lin");
    await page.goto(c.href("/settings"));
    assert.match(await page.textContent("#hub"), /web-9/);
    // Bound now: a second link is refused.
    const again = await page.request.post(c.href("/hub_link"), { headers: { Origin: c.url }, maxRedirects: 0 });
    assert.match(await again.text(), /already bound to an account/);
    await page.context().close();
  } finally {
    await c.stop();
    await hub.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("hostile notification and settings text stays text", async () => {
  const c = await startConsole([
    "--setting", `notify.host_label="><script>alert(1)</script>`,
    "--setting", "fleet.api_key=k", "--setting", `fleet.agent_uid=${evil(2)}`,
    "--setting", `fleet.last_error=${evil(3)}`, "--setting", "fleet.bound_checked_at=2999-01-01 00:00:00",
    "--sql", `INSERT INTO notify_log (created_at, kind, channel, target, subject, body, ok, error) VALUES ` +
      `('2026-01-01 00:00:00', 'message', 'email', '${evil(4)}', 'blocked <script>alert(5)</script>', ` +
      `'GET /${evil(6)} UA: ${evil(7)}', 0, '${evil(8)}')`,
  ]);
  try {
    const page = await b.newPage(c);
    await page.context().addCookies([c.cookie()]);
    const dialogs = watchDialogs(page);
    await page.goto(c.href("/notifylog"));
    await page.click("#notifylog summary");
    assert.match(await page.textContent("#notifylog pre"), /onerror=alert\(6\)/);
    assert.match(await page.textContent("#notifylog"), /onerror=alert\(8\)/);
    await page.goto(c.href("/settings"));
    assert.equal(await page.inputValue("input[name=host_label]"), `"><script>alert(1)</script>`);
    assert.match(await page.textContent("#hub"), /onerror=alert\(3\)/);
    assert.equal(await page.locator(".injected").count(), 0, "no element injected");
    assert.deepEqual(dialogs, []);
    await page.context().close();
  } finally {
    await c.stop();
  }
});
