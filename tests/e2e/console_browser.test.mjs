// The administrator's console in a real browser against the real service on SQLite. The tests
// run in order on one service and one browser page, as an administrator would go through the
// screens; after each one the page must have said nothing on its own (no console message, no
// error, no blocked load) and must have opened exactly the dialogs the test expected.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';

import { nextAddress } from './lib/api_client.mjs';
import { browserSupport, launchBrowser, watchPage } from './lib/browser.mjs';
import { BIN, startService, tempDirsForSuite } from './lib/harness.mjs';
import { SECURITY_HEADERS } from './lib/http_client.mjs';

const { driver, missing, skip } = await browserSupport();

const PASSWORD = 'console-pass-1';
const MARKUP = '<img src=x onerror=alert(1)>';
const EXPIRED = '登录已失效，请重新登录';
// Written by the run under the build tree, beside the binary; looked at, never committed.
const SHOTS = BIN ? path.join(path.dirname(BIN), 'screenshots', 'console') : null;

let svc;
let context;
let page;
let watch;
let base;
const ids = {};

async function register(name) {
  const reply = await svc.post('/api/v1/auth/register', { name, password: PASSWORD }, { from: nextAddress() });
  assert.equal(reply.status, 200, reply.text);
  return reply.json.user.id;
}

before(async () => {
  if (skip) return;
  assert.equal(missing, null, missing ?? '');
  // No scheduled backup may run on its own: the backups screen starts the first one.
  svc = await startService('sqlite', { registration: true, backup_enabled: false });
  base = `http://127.0.0.1:${svc.port}`;
  ids.root = await register('root');
  await svc.db.sql("UPDATE kr_users SET role='admin' WHERE id=$1", [ids.root]);
  ids.alice = await register('alice');
  // A device that chose markup for its name and kind, as any client may at login.
  const login = await svc.post(
    '/api/v1/auth/login',
    { identifier: 'alice', password: PASSWORD, device_name: MARKUP, client_kind: '<b>kind</b>' },
    { from: nextAddress() },
  );
  assert.equal(login.status, 200, login.text);
  ids.aliceDevice = login.json.device_id ?? (await svc.db.sql('SELECT device_id FROM kr_sessions WHERE user_id=$1', [ids.alice]))[0].device_id;
  // One stored bundle of 2 KiB, and a user whose stored name holds markup (a row that came in
  // some other way than the name rules, say an older build's restore).
  await svc.db.sql(
    'INSERT INTO kr_bundles(user_id,namespace,generation,body,byte_size,device_id,updated) VALUES($1,$2,$3,$4,$5,$6,$7)',
    [ids.alice, 'skins', 3, '{}', 2048, ids.aliceDevice, Math.floor(Date.now() / 1000)],
  );
  const odd = await svc.db.seedUser({ name: MARKUP, email: 'odd@example.com' });
  ids.odd = odd.id;
  await svc.db.seedSession({ userId: odd.id, deviceName: MARKUP, clientKind: MARKUP });

  const profile = await tempDir('korvel-chromium-');
  context = await launchBrowser(driver, profile, { viewport: { width: 1280, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  page = context.pages()[0] ?? (await context.newPage());
  watch = await watchPage(context, page);
});

after(async () => {
  await context?.close();
  if (svc) assert.deepEqual(await svc.stop(), { status: 0, signal: null });
});
// Registered after the hook above, so the browser has closed before its profile is removed.
const tempDir = tempDirsForSuite();

afterEach(() => {
  if (skip || !watch) return;
  assert.deepEqual(watch.problems.splice(0), [], 'the page reported problems');
  assert.deepEqual(watch.refused.splice(0), [], 'refused requests the test did not expect');
  assert.deepEqual(watch.pendingDialogs(), [], 'expected dialogs that never opened');
});

const text = (selector) => page.locator(selector).innerText();
const notice = () => page.locator('#notice');

async function waitNotice(expected, bad) {
  const line = notice();
  await line.filter({ hasText: expected }).waitFor();
  assert.equal(await line.innerText(), expected);
  assert.equal(await line.getAttribute('class'), bad ? 'error' : '');
}

// The replies that the browser logged as refused since the last call, which the test expected.
async function refusals(expected) {
  await page.waitForTimeout(100);
  assert.deepEqual(watch.refused.splice(0), expected);
}

// Full-page screenshots at the wide and the narrow width. At each width nothing may stick out
// to the right of the window, and no two visible leaf boxes of the page may cover each other.
async function shoot(name) {
  mkdirSync(SHOTS, { recursive: true });
  for (const width of [1280, 500]) {
    await page.setViewportSize({ width, height: 900 });
    const layout = await page.evaluate(() => {
      const visible = (el) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
      };
      const leaves = [...document.querySelectorAll('body *')].filter(
        (el) => visible(el) && ![...el.children].some(visible) && !el.closest('dialog:not([open])'),
      );
      const boxes = leaves.map((el) => ({ el, r: el.getBoundingClientRect() }));
      const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''} "${el.textContent.trim().slice(0, 20)}"`;
      const overflow = boxes.filter(({ r }) => r.right > window.innerWidth + 0.5).map(({ el }) => name(el));
      const overlaps = [];
      for (let i = 0; i < boxes.length; i += 1) {
        for (let j = i + 1; j < boxes.length; j += 1) {
          const a = boxes[i].r;
          const b = boxes[j].r;
          const x = Math.min(a.right, b.right) - Math.max(a.left, b.left);
          const y = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
          if (x > 1 && y > 1) overlaps.push(`${name(boxes[i].el)} / ${name(boxes[j].el)}`);
        }
      }
      return { overflow, overlaps, scroll: document.documentElement.scrollWidth };
    });
    await page.screenshot({ path: path.join(SHOTS, `${name}-${width}.png`), fullPage: true });
    assert.deepEqual(layout.overflow, [], `${name} at ${width} px: boxes beyond the right edge`);
    assert.deepEqual(layout.overlaps, [], `${name} at ${width} px: overlapping boxes`);
    assert.ok(layout.scroll <= width, `${name} at ${width} px scrolls sideways (${layout.scroll} px)`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

test('the page, its stylesheet and its script are served under the security headers', { skip }, async () => {
  const page1 = await svc.call('GET', '/');
  for (const target of ['/', '/admin', '/admin/']) {
    const reply = target === '/' ? page1 : await svc.call('GET', target);
    assert.equal(reply.status, 200, target);
    assert.equal(reply.headers['content-type'], 'text/html; charset=utf-8', target);
    assert.equal(reply.text, page1.text, target);
    for (const [name, value] of Object.entries(SECURITY_HEADERS)) assert.equal(reply.headers[name], value, `${target} ${name}`);
  }
  const script = await svc.call('GET', '/app.js');
  assert.equal(script.status, 200);
  assert.equal(script.headers['content-type'], 'text/javascript; charset=utf-8');
  assert.equal(script.headers['content-security-policy'], SECURITY_HEADERS['content-security-policy']);
  assert.match(page1.text, /<script src="\/app\.js"><\/script>/);
});

test('a first visit shows the login card; a wrong password is refused with the service message', { skip }, async () => {
  await page.goto(`${base}/admin`);
  await page.locator('#login').waitFor();
  assert.equal(await page.title(), 'Korvel · 同步服务管理');
  assert.equal(await text('#title'), '管理登录');
  for (const hidden of ['#nav', '#logout', '#notice', '#overview']) assert.equal(await page.locator(hidden).isVisible(), false, hidden);

  await page.fill('#login-form [name=identifier]', 'root');
  await page.fill('#login-form [name=password]', 'wrong-password-1');
  await page.click('#login-form button');
  await waitNotice(EXPIRED, true);
  assert.equal(await page.locator('#login').isVisible(), true);
  assert.equal(await page.locator('#nav').isVisible(), false);
  await refusals(['401 /admin/api/status', '401 /admin/api/login']);
  await shoot('login');
});
