// Long texts written by clients and operators in chromium: a DNS-valid
// 253-character PTR name, long source and rule lists, long notes and long
// notification results wrap or are cut (the full text in a tooltip), so that
// every row's action stays in the window at a laptop's width and where the
// sidebar folds; a direction override in a PTR name shows as an escape; the
// inputs take the dark theme.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { useBrowser, withConsole, signedIn } = require("./driver");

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

// Runs fn(page, c) on a page signed in to a console over the rows above,
// width pixels wide; closes both afterwards.
const onPage = (width, fn) =>
  withConsole(["--lang", "en", ...rows.flatMap((s) => ["--sql", s])], async (c) => {
    const page = await signedIn(b, c, { viewport: { width, height: 900 } });
    try {
      await fn(page, c);
    } finally {
      await page.context().close();
    }
  });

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
  for (const width of [1280, 860]) {
    await onPage(width, async (page, c) => {
      for (const { path, sel, rows: n } of actions) {
        await page.goto(c.href(path));
        const got = await reachable(page, sel);
        const where = `${path} at ${width} px`;
        assert.ok(got.length >= n, `${where}: ${got.length} of ${sel}`);
        const lost = got.filter((g) => !g.shown || g.right > width);
        assert.deepEqual(lost, [], `${where}: out of reach (${got.length - lost.length} of ${got.length} shown)`);
        const wide = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(wide <= width, `${where}: the page is ${wide} px wide`);
      }
    });
  }
});

// The PTR names as the address list shows them: cut with the whole text in
// the tooltip, and a direction override as its escape.
test("a cut name keeps its whole text in its tooltip; an override shows escaped", async () => {
  await onPage(1280, async (page, c) => {
    await page.goto(c.href("/ips"));
    const cut = (ip) => page.locator(`tr.fm-ip[data-ip="${ip}"] .fm-cut`);
    for (const [ip, want] of [["203.0.113.2", ptr], ["203.0.113.1", "%E2%80%AEelpmaxe.gnp.exe"]]) {
      assert.equal(await cut(ip).getAttribute("title"), want);
      assert.equal(await cut(ip).textContent(), want);
    }
    const box = await cut("203.0.113.2").boundingBox();
    assert.ok(box.width < 400, `the PTR name takes ${box.width} px`);
  });
});

test("number, password and select inputs take the dark theme", async () => {
  await onPage(1280, async (page, c) => {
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
  });
});
