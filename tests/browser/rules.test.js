// The rules and resource pages in chromium: attacker-supplied paths stay
// text, the add button sends the stored path, and the resource chart's
// tooltip tells a missing reading from a value.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { startConsole, useBrowser } = require("./driver");

const b = useBrowser();

const quote = (s) => "'" + s.replace(/'/g, "''") + "'";

async function signedIn(c) {
  const page = await b.newPage(c);
  await page.context().addCookies([c.cookie()]);
  return page;
}

test("hostile probed paths are text and Add sends exactly the stored path", async () => {
  const hostile = `/q"><img src=x onerror="window.__pwned=1">'<script>window.__pwned=2</script>`;
  const args = [];
  for (let i = 1; i <= 3; i++) {
    args.push("--sql", `INSERT INTO attack_path_seen (path, client_ip) VALUES (${quote(hostile)}, '203.0.113.${i}')`);
  }
  const c = await startConsole(args);
  try {
    const page = await signedIn(c);
    await page.goto(c.href("/rules"));
    assert.equal(await page.evaluate(() => window.__pwned), undefined, "no script ran");
    assert.equal(await page.locator("code.fm-path").textContent(), hostile);
    const hidden = await page.locator("input[name=path]").evaluateAll((els) => els.map((e) => e.value));
    assert.deepEqual(hidden, [hostile, hostile]);

    let posted = null;
    page.on("request", (r) => {
      if (r.method() === "POST" && r.url().endsWith("/rules_addpath")) posted = new URLSearchParams(r.postData());
    });
    await Promise.all([page.waitForURL(c.href("/rules")), page.locator("button", { hasText: "Add to R10" }).click()]);
    assert.equal(posted.get("path"), hostile);
    assert.equal(posted.get("code"), "R10");
    assert.match(await page.locator(".fm-alert-success").textContent(), /Path added to R10/);
    assert.equal(await page.locator("code.fm-path").count(), 0, "now covered by R10");
    assert.equal(await page.locator("#rule-R10 .fm-params").count(), 1);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.context().close();
  } finally {
    await c.stop();
  }
});

test("the resource tooltip shows each value or the missing mark", async () => {
  const c = await startConsole([
    "--sql",
    "INSERT INTO resource_sample (captured_at, cpu_pct, mem_pct, disk_pct) VALUES " +
      "(datetime(qv_now(), '-20 minutes'), 12.5, NULL, 40), (datetime(qv_now(), '-10 minutes'), 30, 55.5, 41)",
  ]);
  try {
    const page = await signedIn(c);
    await page.goto(c.href("/resource"));
    const svg = page.locator("#fm-chart-res svg");
    const box = await svg.boundingBox();
    const tip = page.locator("#fm-chart-res .fm-chart-tip");
    await page.mouse.move(box.x + 2, box.y + box.height / 2);
    await tip.waitFor({ state: "visible" });
    const first = await tip.textContent();
    assert.match(first, /CPU：12\.5%/);
    assert.match(first, /Memory：未回報/);
    await page.mouse.move(box.x + box.width - 2, box.y + box.height / 2);
    assert.match(await tip.textContent(), /Memory：55\.5%/);
    await page.context().close();
  } finally {
    await c.stop();
  }
});
