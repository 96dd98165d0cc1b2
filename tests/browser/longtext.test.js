// Long texts written by clients and operators in chromium: a DNS-valid
// 253-character PTR name, long source and rule lists, long notes and long
// notification results wrap or are cut (the full text in a tooltip), so that
// every row's action stays in the window at a laptop's width and where the
// sidebar folds; a direction override in a PTR name shows as an escape; the
// inputs take the dark theme.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { startConsole, useBrowser } = require("./driver");

// The map's tiles are asked for (and aborted); nothing else may be.
const b = useBrowser(["tile.openstreetmap.org"]);

const q = (s) => "'" + s.replace(/'/g, "''") + "'";
const now = "datetime('now','localtime')";

// 253 characters: three labels of 63, one of 61.
const ptr = ["a", "b", "c"].map((c) => c.repeat(63)).join(".") + "." + "d".repeat(61);
const override = "\u202Eelpmaxe.gnp.exe";
const unbroken = (n, c = "x") => c.repeat(n);

const rows = [];
for (let i = 1; i <= 6; i++) {
  const ip = `203.0.113.${i}`;
  rows.push(
    `INSERT INTO ip_profile (client_ip, category, rdns, total_requests, sources, first_seen, last_seen) ` +
      `VALUES ('${ip}', 'attacker', ${q(i === 1 ? override : ptr)}, 30000, 'web,sshd', ${now}, ${now})`,
    `INSERT INTO access_log (vhost, client_ip, req_time, status, source) ` +
      `VALUES (${q("shop-" + unbroken(200, "v") + i + ".example.com")}, '${ip}', ${now}, 404, 'nginx')`,
    `INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at, blocked_at, expires_at, evidence, source, matched_rules) ` +
      `VALUES ('${ip}', 'R1', 'high', ${now}, ${now}, ${now}, ${q(unbroken(3000, "e"))}, ${q("nginx," + unbroken(300, "s"))}, ` +
      `${q(Array.from({ length: 60 }, (_, k) => "R" + (k + 1)).join(","))})`,
    `INSERT INTO whitelist_ip (ip_cidr, note) VALUES ('198.51.100.${i}', ${q(unbroken(2000, "n"))})`,
    `INSERT INTO notify_log (kind, channel, target, subject, body, ok, error) VALUES ('test', 'webhook', ` +
      `${q("https://" + unbroken(300, "t") + ".example/hook")}, ${q("notice " + unbroken(300, "j"))}, 'body', 0, ` +
      `${q("HTTP 500: " + unbroken(2000, "r"))})`,
  );
}

// Each page with the elements that must stay in the window in every row, and
// how many there are at least.
const actions = [
  { path: "/ips", sel: "tr.fm-ip button", rows: 6 },
  { path: "/blocklist", sel: "tr.fm-block button", rows: 6 },
  { path: "/whitelist", sel: "#whitelist button", rows: 8 },
  { path: "/notifylog", sel: "tr.fm-notify td:last-child", rows: 6 },
  { path: "/rules", sel: "table.fm-rules button", rows: 26 },
];

async function withConsole(fn) {
  const c = await startConsole(["--lang", "en", ...rows.flatMap((s) => ["--sql", s])]);
  try {
    await fn(c);
  } finally {
    await c.stop();
  }
}

async function signedIn(c, width) {
  const page = await b.newPage(c, { viewport: { width, height: 900 } });
  await page.context().addCookies([c.cookie()]);
  return page;
}

// Whether each element matching sel can be seen and pressed where it is:
// scrolled to vertically only, its centre is inside the window and the
// element itself is what lies there (not a box that clipped it).
function reachable(page, sel) {
  return page.evaluate((s) => [...document.querySelectorAll(s)].map((el) => {
    window.scrollBy(0, el.getBoundingClientRect().top - window.innerHeight / 2);
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { right: Math.round(r.right), shown: !!hit && el.contains(hit) };
  }), sel);
}

test("every row's action stays in the window at 1280 and 860 px", async () => {
  await withConsole(async (c) => {
    for (const width of [1280, 860]) {
      const page = await signedIn(c, width);
      try {
        for (const { path, sel, rows: n } of actions) {
          await page.goto(c.href(path));
          const got = await reachable(page, sel);
          const where = `${path} at ${width} px`;
          assert.ok(got.length >= n, `${where}: ${got.length} of ${sel}`);
          const lost = got.filter((g) => !g.shown || g.right > width);
          assert.deepEqual(lost, [], `${where}: out of reach (${got.length - lost.length} of ${got.length} shown)`);
          const page_ = await page.evaluate(() => document.documentElement.scrollWidth);
          assert.ok(page_ <= width, `${where}: the page is ${page_} px wide`);
        }
      } finally {
        await page.context().close();
      }
    }
  });
});

test("a cut text keeps its whole text in its tooltip", async () => {
  await withConsole(async (c) => {
    const page = await signedIn(c, 1280);
    try {
      await page.goto(c.href("/ips"));
      const cell = page.locator(`tr.fm-ip[data-ip="203.0.113.2"] .fm-cut`);
      assert.equal(await cell.getAttribute("title"), ptr);
      assert.equal(await cell.textContent(), ptr);
      const box = await cell.boundingBox();
      assert.ok(box.width < 400, `the PTR name takes ${box.width} px`);
    } finally {
      await page.context().close();
    }
  });
});

test("a direction override in a PTR name shows as an escape", async () => {
  await withConsole(async (c) => {
    const page = await signedIn(c, 1280);
    try {
      await page.goto(c.href("/ips"));
      const cell = page.locator(`tr.fm-ip[data-ip="203.0.113.1"] .fm-cut`);
      assert.equal(await cell.textContent(), "%E2%80%AEelpmaxe.gnp.exe");
      assert.equal(await cell.getAttribute("title"), "%E2%80%AEelpmaxe.gnp.exe");
    } finally {
      await page.context().close();
    }
  });
});

test("number, password and select inputs take the dark theme", async () => {
  await withConsole(async (c) => {
    const page = await signedIn(c, 1280);
    try {
      for (const [path, sel] of [["/rules", "input[type=number]"], ["/settings", "input[type=password]"],
        ["/settings", "select[name=min_severity]"], ["/blocklist", "select[name=src]"]]) {
        await page.goto(c.href(path));
        const look = await page.$eval(sel, (el) => {
          const s = getComputedStyle(el), body = getComputedStyle(document.body);
          return { bg: s.backgroundColor, fg: s.color, pageBg: body.backgroundColor, pageFg: body.color };
        });
        assert.equal(look.bg, look.pageBg, `${path} ${sel}: background`);
        assert.equal(look.fg, look.pageFg, `${path} ${sel}: text`);
      }
    } finally {
      await page.context().close();
    }
  });
});
