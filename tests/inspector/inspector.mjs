// Drives the page of `qz listen --ui` in Debian's chromium: webhooks sent to devservice show
// up live and in full, markup in them stays text, replays come back linked to their
// originals, copied commands send the same bytes, and the stored history pages back and
// searches. The guards (Host, token and cookie, cross-origin POSTs) are checked over plain
// HTTP by the server's own end-to-end tests.
// Prints one JSON summary line; exits non-zero on the first failure.
//
// Usage: node inspector.mjs <inspector URL with token> <devservice URL> <screenshot file>

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [pageURL, service, shot] = process.argv.slice(2);
if (!pageURL || !service || !shot) {
  console.error('usage: node inspector.mjs <inspector URL> <devservice URL> <screenshot file>');
  process.exit(2);
}
const started = Date.now();
const origin = new URL(pageURL);
const host = origin.host;

// A webhook sent to the endpoint's public address; it answers once qz has delivered it.
async function webhook(pathAndQuery, body, headers = {}, status = 200) {
  const res = await fetch(`${service}/h/default${pathAndQuery}`, { method: 'POST', body, headers });
  assert.equal(res.status, status, pathAndQuery);
  return Buffer.from(await res.arrayBuffer());
}

const markup = '<img src=x onerror=alert(1)>';
// Its total is beyond a double's exact range: the page must show it digit for digit.
const order = `{"type":"order.created","total":12345678901234567890,"note":"it's ${markup}",` +
  '"items":[{"sku":"A-1","qty":2},{"sku":"B-7","qty":1}]}';
const binary = Buffer.from(Array.from({ length: 256 }, (_, i) => i));

// A fresh profile each run.
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qz-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  viewport: { width: 1440, height: 900 },
  colorScheme: 'dark',
});
const summary = {};
try {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://${host}` });
  const page = context.pages()[0] ?? await context.newPage();
  const problems = [];
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss(); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error' && !/favicon/.test(m.location().url)) problems.push(`console: ${m.text()}`); });
  await page.goto(pageURL);
  assert.equal(page.url(), `http://${host}/`, 'the token left the address bar');
  await page.waitForSelector('#state[data-state="connected"]');

  // Live: each webhook shows up within a second of being answered.
  const rows = page.locator('#live-list .row');
  const arrive = async (n, send) => {
    await send();
    const t = Date.now();
    await rows.nth(n - 1).waitFor({ timeout: 1000 });
    return Date.now() - t;
  };
  const waits = [];
  waits.push(await arrive(1, () => webhook('/orders?shop=7&page=2', order,
    { 'Content-Type': 'application/json', 'X-Event-Type': 'order.created', Authorization: 'Bearer hook-secret-42' })));
  waits.push(await arrive(2, () => webhook('/form', 'a=1&b=%3Cscript%3Ewindow.pwned%3D1%3C%2Fscript%3E',
    { 'Content-Type': 'application/x-www-form-urlencoded' })));
  waits.push(await arrive(3, () => webhook('/blob', binary, { 'Content-Type': 'application/octet-stream' })));
  waits.push(await arrive(4, () => webhook(`/x?q=${encodeURIComponent(markup)}`, `<script>window.pwned=1</script>${markup}`,
    { 'Content-Type': 'text/html', 'X-Event-Type': `<b onmouseover=alert(1)>evt</b>`, 'X-Note': markup })));
  summary.arrivalMs = Math.max(...waits);
  await page.waitForSelector('#live-count:text("4")');
  assert.equal(await page.locator('#timeline rect').count(), 4);

  // Markup anywhere stays text and runs nothing.
  await rows.first().click();
  await page.waitForSelector('.detail pre.text');
  assert.equal(await page.locator('.detail pre.text').first().textContent(), `<script>window.pwned=1</script>${markup}`);
  assert.equal(await page.locator('.detail .event').textContent(), '<b onmouseover=alert(1)>evt</b>');
  await page.getByText(markup, { exact: true }).first().waitFor();
  const injected = await page.evaluate(() => ({
    pwned: window.pwned, imgs: document.querySelectorAll('img').length, scripts: document.scripts.length,
    bold: document.querySelectorAll('#detail b, #live-list b').length,
  }));
  assert.deepEqual(injected, { pwned: undefined, imgs: 0, scripts: 1, bold: 0 });

  // The form as a table, the binary body as a hex dump.
  await rows.nth(2).click();
  await page.waitForSelector('.detail td:text-is("<script>window.pwned=1</script>")');
  await rows.nth(1).click();
  await page.waitForSelector('.detail pre.hex');
  assert.match(await page.locator('.detail pre.hex').first().textContent(), /^00000000  00 01 02 03/);
  assert.match(await page.locator('.detail .about').first().textContent(), /^256 B/);

  // The JSON delivery in full: pretty, collapsible, exact numbers, its secret masked until
  // revealed, and the local server's answer.
  await rows.nth(3).click();
  const detail = page.locator('#detail');
  await detail.locator('.json').first().waitFor();
  await detail.locator('.json .j-num:text-is("12345678901234567890")').first().waitFor();
  await detail.locator('tr.masked:has(th:text-is("Authorization")) td:text-is("••••••")').waitFor();
  assert.equal(await detail.getByText('hook-secret-42').count(), 0);
  const items = detail.locator('.json summary', { hasText: '"items"' }).first();
  await items.click();
  await detail.locator('.folded:visible', { hasText: '2 items ]' }).waitFor();
  await items.click();
  const answer = detail.locator('.part:has(h3:text-is("Answer"))');
  await answer.locator('.status:text-is("200")').waitFor();
  await answer.locator('td:text-is("<b>local answer</b>")').waitFor();
  await detail.getByRole('button', { name: 'Reveal secrets' }).click();
  await detail.locator('tr:has(th:text-is("Authorization")) td:text-is("Bearer hook-secret-42")').waitFor();

  // Copied commands send the very same bytes (the local server echoes the body).
  await detail.getByRole('button', { name: 'Copy as curl' }).click();
  const curl = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(execFileSync('sh', ['-c', `${curl} -s`]).toString(), order);
  await detail.getByRole('button', { name: 'Copy as PowerShell' }).click();
  const pwsh = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(pwsh, /^Invoke-WebRequest -UseBasicParsing -Method 'POST' -Uri 'http:\/\/[^/]+\/orders\?shop=7&page=2'/);
  assert.ok(pwsh.includes(`'Authorization' = 'Bearer hook-secret-42'`) && pwsh.includes(`it''s `), pwsh);
  await rows.nth(1).click();
  await page.waitForSelector('.detail pre.hex');
  await page.getByRole('button', { name: 'Copy as curl' }).click();
  const curlBinary = await page.evaluate(() => navigator.clipboard.readText());
  assert.deepEqual(execFileSync('sh', ['-c', `${curlBinary} -s`]), binary);
  summary.curl = 'sent the same bytes';

  // Replay as it was, then edited: each comes back as a new delivery linked to #1.
  await rows.nth(3).click();
  await detail.getByRole('button', { name: 'Replay', exact: true }).click();
  await page.waitForSelector('#live-list .row:first-child .mark:text-is("↻ #1")');
  await detail.getByRole('button', { name: 'Edit and replay…' }).click();
  await page.fill('#edit-body', '{"edited":true}');
  await page.fill('#edit-headers', 'X-Edited: yes');
  await page.click('#edit-send');
  await page.waitForSelector('#live-count:text("6")');
  await page.waitForSelector('#live-list .row:first-child .mark:text-is("↻ #1")');
  await rows.first().click();
  await detail.locator('.head .mark', { hasText: 'of #1' }).waitFor();
  await detail.locator('.json .k:text-is("\\"edited\\"")').first().waitFor();
  await detail.getByRole('button', { name: 'Compare with original #1' }).click();
  await detail.locator('h3', { hasText: 'Body' }).locator('.differ').waitFor();
  assert.ok(await detail.locator('table.diff tr.add, table.diff tr.chg').count() > 0);

  // The stored history pages back and searches.
  for (let i = 0; i < 20; i++) {
    const status = [200, 200, 201, 404, 200, 500, 302][i % 7];
    await webhook(`/bulk/${i}?status=${status}`, `{"n":${i}}`, { 'Content-Type': 'application/json' }, status);
  }
  for (const [status, cls] of [[201, 's2'], [302, 's3'], [404, 's4'], [500, 'fail']]) {
    const row = page.locator('#live-list .row', { hasText: `status=${status}` }).first();
    await row.locator(`.status.${cls}:text-is("${status}")`).waitFor();
  }
  await page.click('#tab-history');
  const stored = page.locator('#history-list .row');
  await stored.nth(19).waitFor();
  assert.equal(await stored.count(), 20);
  await page.click('#older');
  await stored.nth(20).waitFor();
  await page.locator('#history-list .path:text-is("/orders")').waitFor();
  await page.fill('#q', 'order.created');
  await page.click('#history-filter button[type=submit]');
  await page.waitForFunction(() => document.querySelectorAll('#history-list .row').length === 1);
  await stored.first().click();
  await detail.locator('.json .j-str:text-is("\\"A-1\\"")').waitFor();

  // The README's picture: the whole run, and the first delivery in full.
  await page.click('#tab-live');
  await page.click('#live-list [data-seq="1"]');
  await detail.locator('.head .muted:text-is("#1")').waitFor();
  await page.screenshot({ path: shot });

  assert.deepEqual(problems, []);
  summary.deliveries = await rows.count();
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
summary.seconds = (Date.now() - started) / 1000;
console.log(JSON.stringify(summary));
