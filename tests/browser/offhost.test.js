// The driver's off-host guard: a request to another host is counted even
// when it is a redirect hop, which no route sees.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { startConsole, launch } = require("./driver");

test("redirect hops to another host are counted", async () => {
  const c = await startConsole();
  const b = await launch();
  try {
    const page = await b.newPage(c);
    const hop = (n) => `http://127.0.0.2:9/elsewhere-${n}`;
    const via = (n) => c.href("/__test/redirect?to=" + encodeURIComponent(hop(n)));
    await page.goto(c.href("/__test/count"));
    await page.evaluate((u) => fetch(u).catch(() => {}), via(1));
    await page.goto(via(2)).catch(() => {});
    // The browser's events reach the driver after the fetch has settled.
    for (const until = Date.now() + 5000; b.blocked.length < 2 && Date.now() < until;) {
      await new Promise((done) => setTimeout(done, 20));
    }
    assert.deepEqual(b.blocked.slice().sort(), [hop(1), hop(2)]);
  } finally {
    await b.close();
    await c.stop();
  }
});
