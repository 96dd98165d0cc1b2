// Drives the update centre of a running console in chromium for
// tests/seedupdate_e2e_test.cc: node updatecover.js <origin> <session cookie
// value>. Opens /sysupdate signed in, presses "Update program" (accepting its
// confirmation) and waits for the cover to settle; prints one JSON line
// { phase, versions, probes, blocked } and exits 0, or exits 1 with the
// reason on stderr.
"use strict";

const path = require("node:path");
const { launch } = require(path.join(__dirname, "browser", "driver.js"));

const [origin, session] = process.argv.slice(2);

(async () => {
  const b = await launch();
  try {
    const page = await b.newPage();
    await page.context().addCookies([{ name: "session_id", value: session, url: origin }]);
    page.on("dialog", (d) => d.accept());
    const probes = [];
    page.on("response", (r) => {
      if (r.url().includes("/sysupdate_probe")) probes.push(r.status());
    });
    await page.goto(origin + "/sysupdate");
    await page.locator("#update-binary").click();
    // The answer to the POST is the page with its cover raised, which then
    // polls the probe until the service answers again.
    await page.locator(".fm-alert-success", { hasText: "started" }).waitFor({ timeout: 120000 });
    await page.waitForFunction(() => document.getElementById("fm-update-cover").className.includes("fm-update-cover-"),
      null, { timeout: 400000, polling: 200 });
    const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
    console.log(JSON.stringify({
      phase: await text("fm-update-phase"),
      versions: await text("fm-update-versions"),
      probes: probes.length,
      blocked: b.blocked,
    }));
  } finally {
    await b.close();
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
