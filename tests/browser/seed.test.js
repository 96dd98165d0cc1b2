// The historical-scan page in chromium: the progress screen follows a scan
// held at the fixture's gate (the test opens it), polls under the base path
// and reloads into the report; a hostile skip message stays text; a cancel
// ends in the cancelled warning.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startConsole, useBrowser } = require("./driver");

const b = useBrowser();

function accessLine(ip, ua) {
  const t = new Date(Date.now() - 3600 * 1000);
  const mon = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"][t.getUTCMonth()];
  const p = (n) => String(n).padStart(2, "0");
  const when = `${p(t.getUTCDate())}/${mon}/${t.getUTCFullYear()}:${p(t.getUTCHours())}:${p(t.getUTCMinutes())}:${p(t.getUTCSeconds())} +0000`;
  return `${ip} - - [${when}] "GET / HTTP/1.1" 200 153 "-" "${ua}"\n`;
}

// A log folder with one attacker and one visitor, and the gate file's path.
function attackLogs() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qv-seed-"));
  const logs = path.join(dir, "logs");
  fs.mkdirSync(logs);
  fs.writeFileSync(path.join(logs, "access.log"),
    accessLine("198.51.100.20", "Mozilla/5.0") + accessLine("203.0.113.61", "sqlmap/1.7.2"));
  return { dir, logs, gate: path.join(dir, "open") };
}

async function signedIn(c) {
  const page = await b.newPage(c);
  await page.context().addCookies([c.cookie()]);
  page.on("dialog", (d) => d.accept());
  return page;
}

test("progress follows the scan under the base path and reloads into the report", async () => {
  const { dir, logs, gate } = attackLogs();
  const hostile = "<img src=x class=injected onerror=window.__pwned=1>access.log";
  fs.writeFileSync(path.join(logs, hostile), "");
  fs.truncateSync(path.join(logs, hostile), 600 * 1024 * 1024); // sparse, over the per-file limit
  const c = await startConsole(["--base", "/qv", "--logs", logs, "--seed-gate", gate]);
  try {
    const page = await signedIn(c);
    const polled = [];
    page.on("request", (r) => {
      if (r.url().includes("/seed/status")) polled.push(r.url());
    });
    await page.goto(c.href("/seed"));
    assert.equal(await page.locator("#seed-intro").isVisible(), true);
    await Promise.all([page.waitForURL(c.href("/seed")), page.locator("#seed-preview").click()]);

    await page.locator("#seed-progress").waitFor();
    assert.equal(await page.locator("#seed-intro").count(), 0);
    await page.waitForFunction(() => document.getElementById("seed-file").textContent.includes("access.log"));
    await page.waitForFunction(() => /^\d+s$/.test(document.getElementById("seed-elapsed").textContent));
    assert.ok(await page.locator("#seed-bar-box.fm-seed-bar-indet").count(), "indeterminate while reading");
    assert.ok(polled.length > 0);

    fs.writeFileSync(gate, "");
    await page.locator("#seed-report").waitFor({ timeout: 60000 });
    assert.equal(await page.locator("#seed-result-head").textContent(), "Preview (nothing written)");
    assert.equal(await page.locator("tr.fm-finding").getAttribute("data-ip"), "203.0.113.61");
    assert.equal(await page.locator("#seed-apply-form").count(), 1);
    const skip = await page.locator(".fm-seed-skip").textContent();
    assert.ok(skip.startsWith("skipped " + logs + "/" + hostile + ": 600 MB"), skip);
    assert.equal(await page.locator("img.injected").count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    for (const u of polled) assert.ok(u.startsWith(c.url + "/qv/seed/status"), u);
    await page.context().close();
  } finally {
    await c.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("cancelling reloads into the cancelled warning", async () => {
  const { dir, logs, gate } = attackLogs();
  const c = await startConsole(["--logs", logs, "--seed-gate", gate]);
  try {
    const page = await signedIn(c);
    await page.goto(c.href("/seed"));
    await Promise.all([page.waitForURL(c.href("/seed")), page.locator("#seed-apply-scan").click()]);
    await page.locator("#seed-progress").waitFor();
    await Promise.all([page.waitForURL(c.href("/seed")), page.locator("#seed-cancel").click()]);
    assert.match(await page.locator(".fm-alert-success").textContent(), /Stop requested/);
    fs.writeFileSync(gate, "");
    await page.locator("#seed-cancelled").waitFor({ timeout: 60000 });
    assert.equal(await page.locator("#seed-cancelled").textContent(), "The scan was cancelled; no blocks were written.");
    assert.equal(await page.locator("#seed-clear-form").count(), 0, "nothing was written");
    await page.context().close();
  } finally {
    await c.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
