// The dashboard map, the analysis page's script and hostile log data in
// chromium. Map tiles are the one outside host these pages ask for; every
// such request is aborted like any other.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { startConsole, useBrowser } = require("./driver");

// The map's tiles are asked for (and aborted); nothing else may be.
const b = useBrowser(["tile.openstreetmap.org"]);

async function open(args, path) {
  const c = await startConsole(["--lang", "zh-Hant", ...args]);
  const page = await b.newPage(c);
  await page.context().addCookies([c.cookie()]);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(c.href(path));
  return { c, page, errors };
}

// count blocked addresses in one place: country, city and position.
function blocks(prefix, n, country, city, lat, lon) {
  return [
    `WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ${n}) ` +
      `INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at) SELECT '${prefix}.' || i, 'R1', 'high', '2026-01-10 10:00:00' FROM k`,
    `WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ${n}) ` +
      `INSERT INTO ip_profile (client_ip, country, city, latitude, longitude) SELECT '${prefix}.' || i, '${country}', '${city}', ${lat}, ${lon} FROM k`,
  ];
}

test("the attack map: colours and sizes by total, layers by zoom, home fallbacks", async () => {
  const sql = [...blocks("198.51.100", 50, "US", "Dallas", 32.78, -96.8), ...blocks("203.0.113", 2, "TW", "Taipei", 25.05, 121.5)];
  const args = sql.flatMap((s) => ["--sql", s]);
  const { c, page, errors } = await open([...args, "--setting", "map.home_auto=91,0", "--setting", "map.home=10,20"], "/dashboard");
  try {
    assert.deepEqual(errors, []);
    assert.deepEqual(JSON.parse(await page.getAttribute("#fm-osmmap", "data-home")), { lat: 10, lon: 20 });
    assert.equal(await page.getAttribute("#fm-osmmap", "data-layer"), "country");
    const dots = await page.$$eval(".fm-attack-dot", (els) =>
      els.map((e) => ({ total: e.getAttribute("data-total"), bg: getComputedStyle(e).backgroundColor, w: e.style.width })));
    assert.deepEqual(dots.sort((x, y) => Number(x.total) - Number(y.total)), [
      { total: "2", bg: "rgb(234, 179, 8)", w: "29px" },
      { total: "50", bg: "rgb(220, 38, 38)", w: "46px" },
    ]);
    assert.equal(await page.locator(".fm-map-toplist tbody tr").count(), 2);
    assert.equal(await page.getAttribute(".fm-map-toplist img.fm-flagimg >> nth=0", "src"), c.base + "/assets/flags/us.svg");
    for (let i = 0; i < 3; i++) {
      await page.click(".leaflet-control-zoom-in");
      await page.waitForTimeout(400);
    }
    assert.equal(await page.getAttribute("#fm-osmmap", "data-layer"), "city");
    await page.click(".fm-map-homebtn");
    await page.waitForTimeout(400);
    assert.equal(await page.getAttribute("#fm-osmmap", "data-layer"), "country");
  } finally {
    await page.context().close();
    await c.stop();
  }
  const fallback = await open(blocks("192.0.2", 1, "JP", "", 0, 0).flatMap((s) => ["--sql", s]), "/dashboard");
  try {
    assert.deepEqual(JSON.parse(await fallback.page.getAttribute("#fm-osmmap", "data-home")), { lat: 23.7, lon: 121.0 });
  } finally {
    await fallback.page.context().close();
    await fallback.c.stop();
  }
});

test("analysis: tabs, ranking sort and a single day's point", async () => {
  const sql = [
    "INSERT INTO stats_hourly (vhost, stat_hour, requests, unique_ips) VALUES ('a.example', '2026-01-05 03:00:00', 1200, 5), " +
      "('b.example', '2026-01-05 03:00:00', 30, 9), ('c.example', '2026-01-05 03:00:00', 400, 1)",
    "INSERT INTO stats_vhost_daily (vhost, stat_date, requests, unique_ips, attacker_ips) VALUES ('a.example', '2026-01-05', 1200, 5, 1)",
  ];
  const { c, page, errors } = await open(sql.flatMap((s) => ["--sql", s]), "/analysis?vhost=https%3A%2F%2Fa.example%2F");
  try {
    assert.deepEqual(errors, []);
    const hits = () => page.$$eval(".fm-rank-table tbody tr", (rows) => rows.map((r) => r.cells[0].textContent + ":" + r.cells[2].textContent));
    assert.deepEqual(await hits(), ["1:1,200", "2:400", "3:30"]);
    const head = page.locator(".fm-rank-table th", { hasText: "總點擊" });
    await head.click();
    assert.deepEqual(await hits(), ["1:30", "2:400", "3:1,200"]);
    assert.match(await head.textContent(), / ▲$/);
    await head.click();
    assert.deepEqual(await hits(), ["1:1,200", "2:400", "3:30"]);
    assert.match(await head.textContent(), / ▼$/);
    await page.locator(".fm-rank-table th", { hasText: "網站網址" }).click();
    assert.match(await head.textContent(), /總點擊$/);
    assert.equal(await page.getAttribute(".fm-rank-table a[target=_blank] >> nth=0", "rel"), "noopener noreferrer");

    // One day: the points sit in the middle of the plot, not at NaN.
    const single = await page.$$eval("circle.fm-trend-single", (cs) => cs.map((e) => e.getAttribute("cx")));
    assert.equal(single.length, 6);
    assert.ok(single.every((x) => x === "417.5"), single.join(","));
    assert.match(await page.textContent(".fm-trend-legend"), /^● 總 IP/);
    assert.match(await page.textContent(".fm-trend-info"), /2026-01-05.*總 IP 5.*攻擊者 IP 1/);
    await page.click(".fm-tab[data-metric=hits]");
    assert.match(await page.textContent(".fm-trend-legend"), /^● 總點擊.*受攻擊/);
    assert.equal(await page.getAttribute(".fm-tab[data-metric=hits]", "class"), "fm-tab fm-tab-active");
    assert.match(await page.textContent(".fm-trend-info"), /總點擊 1,200/);
  } finally {
    await page.context().close();
    await c.stop();
  }
});

test("hostile log data shows as text on every page", async () => {
  const evil = `<img id=pwn src=x onerror="window.__pwned=1"></script><script>window.__pwned=2</script>'"`;
  const q = (s) => "'" + s.replace(/'/g, "''") + "'";
  const now = "datetime('now','localtime')";
  const sql = [
    `INSERT INTO access_log (vhost, client_ip, req_time, status, path, user_agent, source) VALUES (${q(evil)}, '198.51.100.1', ${now}, 502, ${q(evil)}, ${q(evil)}, 'nginx')`,
    // The dashboard's day figures of that row, as aggregation keeps them.
    `INSERT INTO source_site_daily (stat_date, source, vhost, requests, unique_ips, err_5xx, err_502, last_5xx) VALUES (DATE(${now}), 'nginx', ${q(evil)}, 1, 1, 1, 1, ${now})`,
    `INSERT INTO source_daily (stat_date, source, unique_ips) VALUES (DATE(${now}), 'nginx', 1)`,
    `INSERT INTO auth_fail_log (client_ip, req_time, user, source) VALUES ('198.51.100.2', ${now}, ${q(evil)}, 'sshd')`,
    `INSERT INTO log_files (inode, file_path, read_offset) VALUES (1, ${q(evil)}, 7)`,
    `INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at) VALUES ('198.51.100.3', 'R1', 'high', ${now})`,
    `INSERT INTO ip_profile (client_ip, country, city, latitude, longitude) VALUES ('198.51.100.3', 'TW', ${q(evil)}, 25, 121)`,
    `INSERT INTO stats_hourly (vhost, stat_hour, requests) VALUES (${q(evil)}, '2026-01-05 03:00:00', 5)`,
    `INSERT INTO vhost_source (vhost, source) VALUES (${q(evil)}, ${q(evil)})`,
    `INSERT INTO stats_vhost_daily (vhost, stat_date, requests) VALUES (${q(evil)}, '2026-01-05', 5)`,
  ];
  const args = [...sql.flatMap((s) => ["--sql", s]), "--setting", "weblog.checked_at=" + evil];
  const c = await startConsole(["--lang", "zh-Hant", ...args]);
  try {
    for (const path of ["/dashboard", "/analysis", "/weblog"]) {
      const page = await b.newPage(c);
      await page.context().addCookies([c.cookie()]);
      await page.goto(c.href(path));
      if (path === "/dashboard") {
        for (let i = 0; i < 3; i++) {
          await page.click(".leaflet-control-zoom-in");
          await page.waitForTimeout(400);
        }
        await page.locator(".fm-attack-dot").first().dispatchEvent("click");
        await page.waitForSelector(".leaflet-popup-content");
        assert.ok((await page.textContent(".leaflet-popup-content")).includes("<img id=pwn"), "the city as text");
      }
      await page.waitForTimeout(200);
      assert.equal(await page.evaluate(() => window.__pwned), undefined, path);
      assert.equal(await page.locator("#pwn").count(), 0, path);
      assert.ok((await page.textContent("main")).includes("<img id=pwn"), path + ": shown as text");
      await page.context().close();
    }
  } finally {
    await c.stop();
  }
});
