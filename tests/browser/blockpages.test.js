// The block list, the address list and the whitelist in chromium: markup
// stored in the database or put into /ips's query string shows as text, no
// script runs and no element is injected.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { startConsole, useBrowser, watchDialogs } = require("./driver");

const b = useBrowser();

const evil = (n) => `<img src=x class=injected onerror=alert(${n})>`;

test("hostile rows and query strings stay text", async () => {
  const c = await startConsole([
    "--sql", `INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at, evidence, source) VALUES ` +
      `('198.51.100.9', 'R2', 'high', '2026-01-01 00:00:00', 'GET /${evil(1)} UA: <script>alert(2)</script>', 'nginx')`,
    "--sql", `INSERT INTO ip_profile (client_ip, category, rdns, total_requests) VALUES ('198.51.100.9', 'attacker', '${evil(3)}', 3)`,
    "--sql", `INSERT INTO access_log (vhost, client_ip, req_time, status) VALUES ('${evil(4)}', '198.51.100.9', '2026-01-01 00:00:00', 404)`,
    "--sql", `INSERT INTO whitelist_ip (ip_cidr, note) VALUES ('203.0.113.0/24', '${evil(5)}')`,
  ]);
  try {
    const page = await b.newPage(c);
    await page.context().addCookies([c.cookie()]);
    const dialogs = watchDialogs(page);
    await page.goto(c.href("/blocklist"));
    assert.match(await page.textContent("pre.fm-evidence"), /<script>alert\(2\)<\/script>/);
    await page.goto(c.href("/ips"));
    const row = page.locator("tr.fm-ip");
    assert.match(await row.textContent(), /<img src=x class=injected onerror=alert\(3\)>/);
    assert.match(await row.textContent(), /onerror=alert\(4\)/);
    await page.goto(c.href("/whitelist"));
    assert.match(await page.textContent("#whitelist"), /onerror=alert\(5\)/);
    await page.goto(c.href('/ips?"><img src=x class=injected onerror=alert(6)>&cat="><script>alert(7)</script>&q=198.51'));
    assert.equal(await page.inputValue("input[name=cat]"), '"><script>alert(7)</script>');
    await page.goto(c.href("/ips?q=198.51"));
    const action = await page.getAttribute("tr.fm-ip form", "action");
    assert.equal(action, c.base + "/ip_unblock?dir=desc&p=1&q=198.51&sort=requests");
    assert.equal(await page.locator(".injected").count(), 0, "no element injected");
    assert.deepEqual(dialogs, []);
    await page.context().close();
  } finally {
    await c.stop();
  }
});
