// The console's layout in chromium over long, many-line data: no page is
// wider than the window at a laptop's width or at the width where the
// sidebar folds, wide tables scroll inside their own box, preformatted texts
// keep their lines, the dashboard's cards stand in rows and its sparklines
// are lines.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const driver = require("./driver");

// The map's tiles are asked for (and aborted); nothing else may be.
const b = driver.useBrowser(["tile.openstreetmap.org"]);

const q = (s) => "'" + s.replace(/'/g, "''") + "'";
const now = "datetime('now','localtime')";

// Forty access-log lines of a scanner, each a long path without a space.
const evidence = Array.from({ length: 40 }, (_, i) =>
  `203.0.113.7 - - [10/Jan/2026:10:00:${String(i).padStart(2, "0")} +0000] "GET /` +
  "wp-content/plugins/revslider/".repeat(10) + `x.php?id=${i} HTTP/1.1" 404 512 "-" "Mozilla/5.0 (compatible)"`).join("\n");
const body = "Host: web-1\n\n" + Array.from({ length: 12 }, (_, i) => `line ${i}: ` + "x".repeat(240)).join("\n");
const vhost = (i) => "shop-" + "subdomainwithoutanybreak".repeat(4) + i + ".example.com";

const rows = [];
for (let i = 1; i <= 12; i++) {
  const ip = `203.0.113.${i}`;
  rows.push(
    `INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at, blocked_at, expires_at, evidence, source, matched_rules) ` +
      `VALUES ('${ip}', 'R${1 + (i % 15)}', 'high', ${now}, ${now}, ${now}, ${q(evidence)}, 'nginx,apache,sshd', 'R1,R2,R3,R4,R5,R6')`,
    `INSERT INTO ip_profile (client_ip, category, rdns, total_requests, sources, first_seen, last_seen, country, city, latitude, longitude) ` +
      `VALUES ('${ip}', 'attacker', '${"crawl" + "x".repeat(120)}.example', 30000, 'web,sshd', ${now}, ${now}, 'US', 'Dallas', 32.8, -96.8)`,
    `INSERT INTO access_log (vhost, client_ip, req_time, status, path, user_agent, source) ` +
      `VALUES (${q(vhost(i))}, '${ip}', ${now}, 502, '/${"p".repeat(300)}', 'Mozilla', 'nginx')`,
    `INSERT INTO stats_hourly (vhost, stat_hour, requests, unique_ips, err_4xx, err_5xx) ` +
      `VALUES (${q(vhost(i))}, datetime('now','localtime','start of day','+${i} hours'), ${i * 100}, ${i}, ${i}, 1)`,
    `INSERT INTO stats_vhost_daily (vhost, stat_date, requests, unique_ips, attacker_ips) VALUES (${q(vhost(i))}, DATE(${now}), ${i * 100}, 5, 1)`,
    `INSERT INTO source_site_daily (stat_date, source, vhost, requests, unique_ips, err_5xx, err_502, last_5xx) ` +
      `VALUES (DATE(${now}), 'nginx', ${q(vhost(i))}, 100, 5, 3, 3, ${now})`,
    `INSERT INTO notify_log (kind, channel, target, subject, body, ok, error) VALUES ('test', 'email', ` +
      `'${"ops" + "o".repeat(80)}@example.com', 'Quorvane test notice ${i}', ${q(body)}, ${i % 2}, '${"smtp:" + "refused".repeat(30)}')`,
    `INSERT INTO log_files (inode, file_path, read_offset) VALUES (${i}, '/var/log/nginx/${"a".repeat(200)}-${i}.log', 7)`,
    `INSERT INTO whitelist_ip (ip_cidr, note) VALUES ('198.51.100.${i}', '${"n".repeat(300)}')`,
  );
}
rows.push(
  `INSERT INTO source_daily (stat_date, source, unique_ips) VALUES (DATE(${now}), 'nginx', 12)`,
  `INSERT INTO rule_hit_log (rule_code, pass_time, hits, blocked) VALUES ('R1', ${now}, 9, 4), ('R1', datetime('now','localtime','-2 days'), 3, 2)`,
);

const withConsole = (fn) => driver.withConsole(["--lang", "en", ...rows.flatMap((s) => ["--sql", s])], fn);
const signedIn = (c, width) => driver.signedIn(b, c, { viewport: { width, height: 900 } });

const pages = ["/dashboard", "/blocklist", "/ips", "/analysis", "/rules", "/whitelist", "/scandirs", "/seed", "/resource",
  "/weblog", "/settings", "/notifylog", "/sysupdate"];

test("no page is wider than the window at 1280 and 860 px; wide tables scroll in their own box", async () => {
  await withConsole(async (c) => {
    for (const width of [1280, 860]) {
      const page = await signedIn(c, width);
      try {
        for (const path of pages) {
          await page.goto(c.href(path));
          const got = await page.evaluate(() => {
            const main = document.querySelector("main").getBoundingClientRect();
            // A table wider than the main area must sit in a box that scrolls
            // sideways and itself ends inside the main area.
            const unreachable = [...document.querySelectorAll("main table")].filter((t) => {
              if (t.getBoundingClientRect().right <= main.right + 0.5) return false;
              for (let e = t.parentElement; e && e.tagName !== "MAIN"; e = e.parentElement) {
                if (/auto|scroll/.test(getComputedStyle(e).overflowX)) return e.getBoundingClientRect().right > main.right + 0.5;
              }
              return true;
            }).map((t) => t.id || t.className);
            return { page: document.documentElement.scrollWidth, main: main.width, unreachable };
          });
          const where = `${path} at ${width} px`;
          assert.ok(got.page <= width, `${where}: the page is ${got.page} px wide`);
          assert.ok(got.main <= 1100, `${where}: the main area is ${got.main} px wide`);
          assert.deepEqual(got.unreachable, [], `${where}: tables past the main area`);
        }
        // The block list's rule column keeps room for the rule's name.
        await page.goto(c.href("/blocklist"));
        const rule = await page.$eval("tr.fm-block", (tr) => tr.cells[2].getBoundingClientRect().width);
        assert.ok(rule >= 120, `the rule column at ${width} px is ${rule} px wide`);
      } finally {
        await page.context().close();
      }
    }
  });
});

test("evidence and notification bodies keep their line breaks", async () => {
  await withConsole(async (c) => {
    const page = await signedIn(c, 1280);
    try {
      await page.goto(c.href("/blocklist"));
      const ev = await page.$eval("tr.fm-block pre.fm-evidence", (e) => ({
        text: e.textContent, box: e.getBoundingClientRect().height, lines: e.scrollHeight / parseFloat(getComputedStyle(e).lineHeight),
      }));
      assert.ok(ev.text === evidence, `the evidence reads ${ev.text.split("\n").length} lines of the stored 40`);
      assert.ok(ev.lines >= 40, `the evidence shows ${ev.lines} lines`);
      assert.ok(ev.box <= 400, `the evidence box is ${ev.box} px high`);

      await page.goto(c.href("/notifylog"));
      await page.click("#notifylog tr.fm-notify summary");
      const pre = await page.$eval("#notifylog tr.fm-notify pre", (e) => ({
        text: e.textContent, lines: e.scrollHeight / parseFloat(getComputedStyle(e).lineHeight),
      }));
      assert.ok(pre.text === body, `the body reads ${JSON.stringify(pre.text.slice(0, 20))}`);
      assert.ok(pre.lines >= 14, `the body shows ${pre.lines} lines`);
      assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= 1280, "an open body stays in the page");
    } finally {
      await page.context().close();
    }
  });
});

test("the dashboard: cards in rows, sparklines as lines in the accent and warning colours", async () => {
  await withConsole(async (c) => {
    const page = await signedIn(c, 1280);
    try {
      await page.goto(c.href("/dashboard"));
      const tops = await page.$$eval(".fm-cards", (rows) =>
        rows.map((r) => [...r.querySelectorAll(":scope > .fm-card")].map((card) => Math.round(card.getBoundingClientRect().top))));
      assert.equal(tops.length, 2, "the headline cards and one source panel");
      for (const row of tops) {
        assert.ok(row.length >= 3, JSON.stringify(tops));
        assert.deepEqual(new Set(row).size, 1, `cards stand in one row: ${JSON.stringify(tops)}`);
      }
      const sparks = await page.$$eval(".fm-spark", (svgs) => {
        const colour = (v) => {
          const probe = document.createElement("span");
          probe.style.color = `var(${v})`;
          document.body.appendChild(probe);
          const c = getComputedStyle(probe).color;
          probe.remove();
          return c;
        };
        const accent = colour("--fm-accent"), warn = colour("--fm-warn");
        return svgs.map((svg) => {
          const s = getComputedStyle(svg.querySelector("polyline"));
          return { fill: s.fill, stroke: s.stroke === warn ? "warn" : s.stroke === accent ? "accent" : s.stroke, width: s.strokeWidth };
        });
      });
      assert.deepEqual(sparks.map((s) => [s.fill, s.stroke]), [["none", "warn"], ["none", "accent"], ["none", "accent"]]);
      assert.ok(sparks.every((s) => parseFloat(s.width) > 0), JSON.stringify(sparks));
    } finally {
      await page.context().close();
    }
  });
});
