// The update centre in chromium: the program update's POST answers with the
// page and its cover, the cover polls the token-guarded probe while the
// service answers "running", waits while it is down and reports "Update
// complete" once a newer build answers. A second console fixture over the
// same database and port plays the restarted service; the stand-in hub's
// /releases folder is the update source. Hub error texts stay text.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startConsole, startHub, useBrowser } = require("./driver");

const b = useBrowser();

async function waitFile(p) {
  for (let i = 0; i < 3000 && !fs.existsSync(p); i++) await new Promise((r) => setTimeout(r, 10));
  return fs.existsSync(p);
}

test("the cover follows the restart through the probe to Update complete", async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qv-update-"));
  const hub = await startHub(dir + "/hub", {
    routes: { "GET /supply/grimlist/manifest": { status: 502, body: "<img src=x class=injected onerror=window.__pwned=1>" } },
  });
  fs.mkdirSync(dir + "/hub/files/releases", { recursive: true });
  fs.writeFileSync(dir + "/hub/files/releases/latest.json", JSON.stringify({ version: "1.2.4" }));
  const db = dir + "/q.db";
  const args = [
    "--hub", hub.url, "--cfg", "fleet.agent_uid=web-1", "--cfg", "update.url=" + hub.url + "/releases",
    "--setting", "fleet.api_key=k-1", "--db", db,
    "--sql", "INSERT OR REPLACE INTO agg_state (name, text_value, updated_at) VALUES ('grimlist_version', '2.0', '2026-12-01 08:00:00')",
  ];
  let c = await startConsole(args);
  const port = new URL(c.url).port;
  try {
    const page = await b.newPage(c);
    await page.context().addCookies([c.cookie()]);
    page.on("dialog", (d) => d.accept());
    const probes = [];
    page.on("request", (r) => {
      if (r.url().includes("/sysupdate_probe")) probes.push(r.url());
    });
    await page.goto(c.href("/sysupdate"));
    assert.match(await page.locator("#row-binary").textContent(), /An update is available/);
    assert.equal(await page.locator("#feed-err").textContent(),
      "/supply/grimlist/manifest HTTP 502: <img src=x class=injected onerror=window.__pwned=1>");
    assert.equal(await page.locator("img.injected").count(), 0);

    await page.locator("#update-binary").click();
    // The answer to the POST is the page itself, its cover raised.
    await page.locator(".fm-alert-success", { hasText: "Update 1.2.3 → 1.2.4 started" }).waitFor();
    assert.equal(await page.locator("#fm-update-cover").isVisible(), true);
    assert.ok(await waitFile(dir + "/spawned"), "the child's spawn was called");
    await page.waitForFunction(() => /Updating to 1\.2\.4/.test(document.getElementById("fm-update-phase").textContent));

    // The service stops; a newer build comes back on the same port.
    await c.stop();
    c = await startConsole([...args, "--version", "1.2.5", "--port", port]);
    await page.waitForFunction(() => document.getElementById("fm-update-phase").textContent === "Update complete",
      null, { timeout: 60000 });
    assert.equal(await page.locator("#fm-update-versions").textContent(), "1.2.3 → 1.2.5");
    assert.ok(probes.length > 0);
    for (const u of probes) assert.match(u, /\/sysupdate_probe\?t=[0-9a-f]{32}$/);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.context().close();
  } finally {
    await c.stop();
    await hub.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
