// The administrator's console in a real browser against the real service on SQLite. The tests
// run in order on one service and one browser page, as an administrator would go through the
// screens; after each one the page must have said nothing on its own (no console message, no
// error, no blocked load) and must have opened exactly the dialogs the test expected.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';

import { nextAddress } from './lib/api_client.mjs';
import { browserSupport, launchBrowser, watchPage } from './lib/browser.mjs';
import { BIN, startService, tempDirsForSuite } from './lib/harness.mjs';
import { eventually, makeCertificate, SECURITY_HEADERS } from './lib/http_client.mjs';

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
  // The console's own language: dates then read as an operator sees them ("2026/12/17 15:50:45").
  context = await launchBrowser(driver, profile, { viewport: { width: 1280, height: 900 }, locale: 'zh-CN' });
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

// The notice must be seen where the operator acted: inside the window and covered by nothing,
// here after the page had to be scrolled down to reach the button.
async function noticeInView() {
  const seen = await notice().evaluate((line) => {
    const r = line.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return { top: r.top, bottom: r.bottom, window: window.innerHeight, scrolled: window.scrollY, onTop: line.contains(hit) };
  });
  assert.ok(seen.scrolled > 0, `the action was taken at the top of the page (${JSON.stringify(seen)})`);
  assert.ok(seen.top >= 0 && seen.bottom <= seen.window, `the notice is out of view (${JSON.stringify(seen)})`);
  assert.ok(seen.onTop, 'something covers the notice');
}

// A list screen is shown before its list arrives; these appear once it has been filled.
const FILLED = { overview: '#stats .stat', users: '#user-rows tr', events: '#event-rows tr', backups: '#backup-rows tr', settings: '#database-info' };

async function openTab(name, title) {
  await page.click(`#nav button[data-tab=${name}]`);
  await page.locator(`#${name}`).waitFor();
  await page.locator(FILLED[name]).first().waitFor();
  assert.equal(await text('#title'), title);
  const shown = await page.$$eval('main > section', (all) => all.filter((s) => !s.hidden).map((s) => s.id));
  assert.deepEqual(shown, [name]);
}

// After a pager click at the end of a long list, the top of the list's table is in the window.
async function listTopInView(body) {
  const seen = await page.locator(body).evaluate((rows) => ({ top: rows.closest('table').getBoundingClientRect().top, window: window.innerHeight }));
  assert.ok(seen.top >= 0 && seen.top < seen.window, `the top of ${body} is out of view (${JSON.stringify(seen)})`);
}

// The replies that the browser logged as refused since the last call, which the test expected.
async function refusals(expected) {
  await page.waitForTimeout(100);
  assert.deepEqual(watch.refused.splice(0), expected);
}

// The columns of each table whose texts (dates, numbers, sizes, addresses, fixed labels) must
// each stay on one line; so must the e-mail under a user's name and the user ID under an
// event's device. Names and device names may wrap.
const ONE_LINE = { 'event-rows': [0, 2, 3, 4, 5], 'user-rows': [1, 2], 'backup-rows': [1, 2] };

// The cells that hold a date: each stays one line high, at every width.
const DATES = { 'event-rows': 0, 'backup-rows': 1 };

// Full-page screenshots at the wide and the narrow width. At each width nothing may stick out
// to the right of the window, no table may need scrolling sideways inside its card (so every
// row's buttons and result pill lie inside the window), no two visible leaf boxes of the page
// may cover each other, and no text that must stay on one line may wrap.
async function shoot(name) {
  mkdirSync(SHOTS, { recursive: true });
  for (const width of [1280, 500]) {
    await page.setViewportSize({ width, height: 900 });
    const layout = await page.evaluate(([oneLine, dates]) => {
      // The notice stays in view while the page scrolls: measured where the page starts.
      window.scrollTo(0, 0);
      const visible = (el) => {
        const r = el.getBoundingClientRect();
        return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
      };
      // The part of an element's box that its scrolling ancestors let through.
      const shown = (el) => {
        const r = el.getBoundingClientRect();
        const box = { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
        for (let up = el.parentElement; up; up = up.parentElement) {
          if (getComputedStyle(up).overflowX === 'visible') continue;
          const c = up.getBoundingClientRect();
          Object.assign(box, {
            left: Math.max(box.left, c.left),
            right: Math.min(box.right, c.right),
            top: Math.max(box.top, c.top),
            bottom: Math.min(box.bottom, c.bottom),
          });
        }
        return box.right > box.left && box.bottom > box.top ? box : null;
      };
      // An open modal dialog covers the page by design: then only its own boxes count.
      const scope = document.querySelector('dialog[open]') ?? document.body;
      const leaves = [...scope.querySelectorAll('*')].filter(
        (el) => visible(el) && ![...el.children].some(visible) && !el.closest('dialog:not([open])'),
      );
      const boxes = leaves.map((el) => ({ el, r: shown(el) })).filter(({ r }) => r);
      const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''} "${el.textContent.trim().slice(0, 20)}"`;
      const overflow = boxes.filter(({ r }) => r.right > window.innerWidth + 0.5).map(({ el }) => name(el));
      // A text node laid out on more than one line has line boxes at more than one height.
      const lines = (node) => {
        const range = document.createRange();
        range.selectNodeContents(node);
        return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
      };
      const cells = [];
      for (const [body, columns] of Object.entries(oneLine)) {
        for (const row of document.getElementById(body).rows) {
          for (const column of columns) if (row.cells[column] && !row.cells[column].classList.contains('empty')) cells.push(row.cells[column]);
        }
      }
      cells.push(...document.querySelectorAll('#user-rows td:first-child small, #event-rows td:nth-child(2) small span'));
      const wrapped = [];
      for (const cell of cells) {
        const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          if (node.textContent.trim() && lines(node) > 1) wrapped.push(`${cell.closest('tbody')?.id ?? ''} "${node.textContent.trim()}"`);
        }
      }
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
      const sideways = [...document.querySelectorAll('.scroll')]
        .filter((box) => box.scrollWidth > box.clientWidth + 1)
        .map((box) => {
          const columns = [...box.querySelectorAll('th')].map((th) => Math.round(th.getBoundingClientRect().width));
          return `${box.querySelector('tbody').id}: ${box.scrollWidth} px in ${box.clientWidth} px (columns ${columns.join(', ')})`;
        });
      const cut = [...document.querySelectorAll('tbody button, tbody .pill')]
        .filter(visible)
        .filter((el) => {
          const r = el.getBoundingClientRect();
          return r.left < -0.5 || r.right > window.innerWidth + 0.5;
        })
        .map(name);
      const tall = [];
      for (const [body, column] of Object.entries(dates)) {
        for (const row of document.getElementById(body).rows) {
          const cell = row.cells[column];
          if (!cell || cell.classList.contains('empty') || !visible(cell)) continue;
          const range = document.createRange();
          range.selectNodeContents(cell);
          const height = range.getBoundingClientRect().height;
          if (height > parseFloat(getComputedStyle(cell).lineHeight) + 1) tall.push(`${body} "${cell.textContent}" ${height} px`);
        }
      }
      return { overflow, overlaps, wrapped, sideways, cut, tall, scroll: document.documentElement.scrollWidth };
    }, [ONE_LINE, DATES]);
    await page.screenshot({ path: path.join(SHOTS, `${name}-${width}.png`), fullPage: true });
    assert.deepEqual(layout.overflow, [], `${name} at ${width} px: boxes beyond the right edge`);
    assert.deepEqual(layout.overlaps, [], `${name} at ${width} px: overlapping boxes`);
    assert.deepEqual(layout.wrapped, [], `${name} at ${width} px: texts that must stay on one line wrap`);
    assert.deepEqual(layout.sideways, [], `${name} at ${width} px: tables that scroll sideways`);
    assert.deepEqual(layout.cut, [], `${name} at ${width} px: buttons or results outside the window`);
    assert.deepEqual(layout.tall, [], `${name} at ${width} px: dates on more than one line`);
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

test('the right password opens the overview with the instance figures', { skip }, async () => {
  await page.fill('#login-form [name=identifier]', 'ROOT');
  await page.fill('#login-form [name=password]', PASSWORD);
  await page.click('#login-form button');
  await page.locator('#overview').waitFor();
  assert.equal(await text('#title'), '服务概览');
  assert.equal(await text('#identity'), 'root');
  assert.equal(await page.locator('#notice').isVisible(), false, 'a successful login hides the notice');
  assert.equal(await page.inputValue('#login-form [name=password]'), '', 'the login form is cleared');
  assert.equal(await page.locator('#logout').isVisible(), true);
  assert.equal(await page.getAttribute('#nav button[data-tab=overview]', 'class'), 'active');

  const stats = await page.$$eval('#stats .stat', (cards) => cards.map((c) => [c.querySelector('span').textContent, c.querySelector('strong').textContent]));
  assert.deepEqual(stats, [
    ['用户', '3'],
    ['同步包', '1'],
    ['已用空间', '2.0 KiB'],
    ['服务状态', '运行中'],
  ]);
  assert.equal(await text('#api-address'), `${base}/api/v1`);
  await shoot('overview');
});

test('a reload of the console asks only for what the service has, and gets it', { skip }, async () => {
  const replies = [];
  const onReply = (reply) => replies.push([reply.status(), new URL(reply.url()).pathname]);
  page.on('response', onReply);
  try {
    await page.reload();
    await page.locator('#stats .stat').first().waitFor();
    // The icon is fetched after the page has loaded.
    await page.waitForTimeout(1000);
  } finally {
    page.off('response', onReply);
  }
  assert.deepEqual(
    replies.filter(([status]) => status < 200 || status >= 300),
    [],
    'replies that were not 2xx',
  );
  const asked = new Set(replies.map(([, pathname]) => pathname));
  for (const pathname of ['/admin', '/app.css', '/app.js', '/admin/api/status']) assert.ok(asked.has(pathname), pathname);
  assert.equal(asked.has('/favicon.ico'), false);
  // No notice and no refusal (checked after each test) on a reload of a logged-in page.
  assert.equal(await notice().isVisible(), false);
});

const rowsOf = (body) =>
  page.$$eval(`${body} tr`, (rows) => rows.map((row) => [...row.cells].map((cell) => cell.innerText.trim())));

test('the audit list shows every kind of row as text and pages by 100', { skip }, async () => {
  const now = Math.floor(Date.now() / 1000);
  const seeded = [
    // [at, user_id, device_id, action, namespace, status, generation, bytes, source_ip]
    [now - 5, ids.alice, ids.aliceDevice, 'upload', 'skins', 200, 3, 2048, '127.0.0.1'],
    [now - 6, '', '', 'backup', '', 500, 0, 0, ''],
    [now - 7, ids.alice, 'a1b2c3d4-0000-4000-8000-000000000000', 'mystery', 'lexicon', 409, 0, 0, ''],
    // A long address and a large bundle: the widest texts of a row, which must not wrap.
    [now - 8, ids.alice, ids.aliceDevice, 'conflict', 'lexicon', 409, 123456, 52_428_800, '2001:db8:85a3:1200:4d2f:8a2e:370:7334'],
  ];
  // Enough older rows for a second page.
  for (let i = 0; i < 110; i += 1) seeded.push([now - 86_400 - i, ids.alice, ids.aliceDevice, 'download', 'config', 200, 1, 10, '::1']);
  const values = seeded.map((_, i) => `($${i * 11 + 1},$${i * 11 + 2},$${i * 11 + 3},$${i * 11 + 4},$${i * 11 + 5},$${i * 11 + 6},$${i * 11 + 7},$${i * 11 + 8},$${i * 11 + 9},$${i * 11 + 10},$${i * 11 + 11})`);
  await svc.db.sql(
    `INSERT INTO kr_events(id,at,user_id,device_id,action,namespace,status,generation,bytes,detail,source_ip) VALUES ${values.join(',')}`,
    seeded.flatMap(([at, user, device, action, ns, status, generation, bytes, ip]) => [crypto.randomUUID(), at, user, device, action, ns, status, generation, bytes, '', ip]),
  );
  const total = Number((await svc.db.sql('SELECT COUNT(*) AS n FROM kr_events'))[0].n);
  assert.ok(total > 100 && total < 200, `${total} events`);

  await openTab('events', '同步记录');
  let rows = await rowsOf('#event-rows');
  assert.equal(rows.length, 100);
  const find = (action) => rows.filter((r) => r[3].split('\n')[0] === action);
  const short = (id) => id.slice(0, 8);
  const [upload] = find('上传');
  assert.deepEqual(upload.slice(1), [`alice\n${MARKUP} · ID ${short(ids.alice)}`, '127.0.0.1', '上传\nskins', '200', '3 / 2.0 KiB']);
  const [backup] = find('备份');
  assert.deepEqual(backup.slice(1), ['系统\n— · ID —', '历史记录未保存', '备份', '500', '— / 0.0 KiB']);
  const [mystery] = find('mystery');
  assert.deepEqual(mystery.slice(1, 4), [`alice\na1b2c3d4 · ID ${short(ids.alice)}`, '历史记录未保存', 'mystery\nlexicon']);
  const [conflict] = find('版本冲突');
  assert.deepEqual(conflict.slice(2), ['2001:db8:85a3:1200:4d2f:8a2e:370:7334', '版本冲突\nlexicon', '409', '123456 / 50.0 MiB']);
  assert.match(upload[0], /^\d{4}\/\d{1,2}\/\d{1,2} \d{1,2}:\d{2}:\d{2}$/, 'the date as the console\'s language writes it');
  // The refused login of the earlier test: no user, no device, no address.
  const refused = find('登录').filter((r) => r[4] === '401');
  assert.equal(refused.length, 1);
  assert.deepEqual(refused[0].slice(1), ['系统\n— · ID —', '历史记录未保存', '登录', '401', '— / 0.0 KiB']);
  assert.equal(await page.locator('#event-rows .pill.locked').count(), rows.filter((r) => Number(r[4]) >= 400).length);
  assert.equal(await page.locator('#event-rows img').count(), 0);
  assert.equal(await page.isDisabled('#events-prev'), true);
  assert.equal(await page.isDisabled('#events-next'), false);
  await shoot('events');

  // A pager stands above the rows as well, in the window where the list starts, at each width
  // (on a phone the one below them follows 100 cards); it pages as the one below does.
  for (const width of [1280, 500]) {
    await page.setViewportSize({ width, height: 900 });
    await page.evaluate(() => window.scrollTo(0, 0));
    const seen = await page.$$eval('#events .pager button', (buttons) =>
      buttons.filter((b) => {
        const r = b.getBoundingClientRect();
        return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
      }).map((b) => [b.textContent, b.disabled]),
    );
    assert.deepEqual(seen, [['上一页', true], ['下一页', false]], `the pagers in the window at ${width} px`);
    const top = (label) => page.locator('#events .pager').first().locator('button', { hasText: label });
    await top('下一页').click();
    await page.waitForFunction(() => document.querySelectorAll('#event-rows tr').length !== 100);
    await listTopInView('#event-rows');
    assert.equal(await top('上一页').isDisabled(), false);
    assert.equal(await top('下一页').isDisabled(), true);
    await top('上一页').click();
    await page.waitForFunction(() => document.querySelectorAll('#event-rows tr').length === 100);
    assert.equal(await top('上一页').isDisabled(), true);
  }

  // The pager sits below the rows: a click there leaves the window at the end of the list,
  // and the new page is shown from its top. On the narrow layout both pages are long.
  for (const width of [1280, 500]) {
    await page.setViewportSize({ width, height: 900 });
    await page.click('#events-next');
    await page.waitForFunction(() => document.querySelectorAll('#event-rows tr').length !== 100);
    await listTopInView('#event-rows');
    rows = await rowsOf('#event-rows');
    assert.equal(rows.length, total - 100);
    assert.ok(rows.every((r) => r[3] === '下载\nconfig' && r[2] === '::1'), 'the second page holds the oldest rows');
    assert.equal(await page.isDisabled('#events-prev'), false);
    assert.equal(await page.isDisabled('#events-next'), true);

    await page.click('#events-prev');
    await page.waitForFunction(() => document.querySelectorAll('#event-rows tr').length === 100);
    await listTopInView('#event-rows');
    assert.equal(await page.isDisabled('#events-prev'), true);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
});

// The cells, pills and buttons of the user list's row of `name`.
async function userRow(name) {
  return page.$$eval(
    '#user-rows tr',
    (rows, wanted) => {
      const row = rows.find((r) => r.cells[0].querySelector('strong')?.textContent === wanted);
      if (!row) return null;
      return {
        cells: [...row.cells].map((c) => c.innerText.trim()),
        pills: [...row.querySelectorAll('.pill')].map((p) => [p.textContent, p.className]),
        buttons: [...row.querySelectorAll('button')].map((b) => b.textContent),
      };
    },
    name,
  );
}
const rowButton = (name, label) =>
  page.locator('#user-rows tr').filter({ has: page.locator('strong', { hasText: name }) }).locator('button', { hasText: label });
const userField = async (name, column) => (await svc.db.sql(`SELECT ${column} AS v FROM kr_users WHERE name_key=$1`, [name]))[0]?.v;

async function userAction(name, label) {
  await rowButton(name, label).click();
}

// The list is reloaded after the notice: waits until the row of `name` passes `check`.
const settles = (name, check) => eventually(async () => check(await userRow(name)), { what: `the row of ${name}` });

async function changed() {
  await waitNotice('用户信息已更新', false);
  await page.evaluate(() => {
    document.getElementById('notice').hidden = true;
  });
}

// The destructive buttons of a row stand last, clearly apart from the harmless ones (on a line
// of their own, or after a gap much wider than those between the others); hovering a secondary
// button darkens it, so it keeps its outline against the white card.
async function buttonsOf(name) {
  const row = page.locator('#user-rows tr').filter({ has: page.locator('strong', { hasText: name }) });
  const boxes = await row.locator('button').evaluateAll((all) =>
    all.map((b) => {
      const r = b.getBoundingClientRect();
      return { kind: b.className, left: r.left, right: r.right, top: r.top };
    }),
  );
  assert.deepEqual(
    boxes.map((b) => b.kind),
    ['secondary', 'secondary', 'secondary', 'secondary', 'danger', 'danger'],
  );
  const gap = (i) => (boxes[i].top === boxes[i - 1].top ? boxes[i].left - boxes[i - 1].right : Infinity);
  assert.ok(gap(4) >= 16, `the destructive buttons follow at ${gap(4)} px`);
  for (const i of [1, 2, 3, 5]) assert.ok(gap(i) < 10 || gap(i) === Infinity, `gap ${i}: ${gap(i)} px`);

  const button = row.locator('button.secondary').first();
  const shade = () =>
    button.evaluate((b) => {
      const style = getComputedStyle(b);
      const [r, g, bl] = style.backgroundColor.match(/\d+/g).map(Number);
      return { light: 0.2126 * r + 0.7152 * g + 0.0722 * bl, filter: style.filter };
    });
  await page.mouse.move(0, 0);
  const plain = await shade();
  await button.hover();
  const hovered = await shade();
  await page.mouse.move(0, 0);
  assert.ok(hovered.light < plain.light, `hovered ${JSON.stringify(hovered)}, plain ${JSON.stringify(plain)}`);
  assert.equal(hovered.filter, 'none');
}

test('the users screen lists, searches and creates accounts', { skip }, async () => {
  await openTab('users', '用户与设备');
  assert.equal(await page.locator('#user-rows tr').count(), 3);
  const root = await userRow('root');
  assert.deepEqual(root.cells.slice(0, 3), ['root\n未填写邮箱', '管理员启用', '0.0 KiB\n密钥版本 0']);
  assert.deepEqual(root.pills, [['管理员', 'pill'], ['启用', 'pill']]);
  assert.deepEqual(root.buttons, ['设备', '停用', '改密', '降为用户', '重置保险箱', '删除']);
  const alice = await userRow('alice');
  assert.equal(alice.cells[2], '2.0 KiB\n密钥版本 0');
  assert.deepEqual(alice.buttons, ['设备', '停用', '改密', '设为管理员', '重置保险箱', '删除']);
  await buttonsOf('root');
  const odd = await userRow(MARKUP);
  assert.equal(odd.cells[0], `${MARKUP}\nodd@example.com`);
  assert.equal(await page.locator('#user-rows img').count(), 0);
  assert.equal(await page.isDisabled('#users-prev'), true);
  assert.equal(await page.isDisabled('#users-next'), true, 'a short page is the last');

  await page.fill('#search-users [name=q]', 'ALI');
  await page.click('#search-users button');
  await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 1);
  assert.notEqual(await userRow('alice'), null);
  await page.fill('#search-users [name=q]', 'nobody-here');
  await page.click('#search-users button');
  await page.locator('#user-rows td.empty', { hasText: '暂无用户' }).waitFor();
  await page.fill('#search-users [name=q]', '');
  await page.click('#search-users button');
  await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 3);

  assert.equal(await page.locator('#create-user').isVisible(), false);
  await page.click('#show-create');
  await page.fill('#user-form [name=name]', 'bob');
  await page.fill('#user-form [name=email]', 'Bob@Example.com');
  await page.fill('#user-form [name=password]', PASSWORD);
  await page.selectOption('#user-form [name=role]', 'user');
  await shoot('users-create');
  await page.click('#user-form button');
  await waitNotice('用户已创建', false);
  assert.equal(await page.locator('#create-user').isVisible(), false);
  assert.equal(await page.inputValue('#user-form [name=name]'), '', 'the form is cleared');
  await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 4);
  assert.equal((await userRow('bob')).cells[0], 'bob\nbob@example.com');
  assert.equal(await userField('bob', 'role'), 'user');
});

test('role change, lock, password dialog and deletion act on the account after their confirmations', { skip }, async () => {
  watch.expectDialog('调整 bob 的管理权限？', true);
  await userAction('bob', '设为管理员');
  await changed();
  await settles('bob', (row) => row.pills[0][0] === '管理员');
  assert.deepEqual((await userRow('bob')).pills[0], ['管理员', 'pill']);
  assert.equal(await userField('bob', 'role'), 'admin');
  watch.expectDialog('调整 bob 的管理权限？', true);
  await userAction('bob', '降为用户');
  await changed();
  await settles('bob', (row) => row.pills[0][0] === '普通用户');
  assert.equal(await userField('bob', 'role'), 'user');

  // A cancelled confirmation sends nothing and says nothing.
  const revision = await userField('bob', 'revision');
  watch.expectDialog('停用 bob？', false);
  await userAction('bob', '停用');
  await page.waitForTimeout(300);
  assert.equal(await page.locator('#notice').isVisible(), false);
  assert.equal(await userField('bob', 'revision'), revision);
  watch.expectDialog('停用 bob？', true);
  await userAction('bob', '停用');
  await changed();
  await settles('bob', (row) => row.pills[1][0] === '停用');
  assert.deepEqual((await userRow('bob')).pills[1], ['停用', 'pill locked']);
  assert.equal(await userField('bob', 'status'), 'locked');
  watch.expectDialog('启用 bob？', true);
  await userAction('bob', '启用');
  await changed();
  await settles('bob', (row) => row.pills[1][0] === '启用');
  assert.deepEqual((await userRow('bob')).pills[1], ['启用', 'pill']);

  const pass = await userField('bob', 'pass');
  await userAction('bob', '改密');
  const dialog = page.locator('#password-dialog');
  await dialog.waitFor();
  assert.equal(await text('#password-title'), '重置 bob 的密码');
  await page.fill('#new-password', 'typed-then-cancelled');
  await shoot('password-dialog');
  await page.click('#password-dialog button[value=cancel]');
  await dialog.waitFor({ state: 'hidden' });
  assert.equal(await userField('bob', 'pass'), pass);
  await userAction('bob', '改密');
  await dialog.waitFor();
  assert.equal(await page.inputValue('#new-password'), '', 'the field starts empty');
  await page.fill('#new-password', 'bob-new-pass-2');
  await page.click('#password-dialog button[value=save]');
  await changed();
  assert.equal(await page.inputValue('#new-password'), '');
  const relogin = await svc.post('/api/v1/auth/login', { identifier: 'bob', password: 'bob-new-pass-2' }, { from: nextAddress() });
  assert.equal(relogin.status, 200, relogin.text);

  const prompt = '将删除账号及其全部云端密文，无法撤销。请输入用户名「bob」确认：';
  watch.expectDialog(prompt, 'Bob');
  await userAction('bob', '删除');
  await page.waitForTimeout(300);
  assert.notEqual(await userField('bob', 'id'), undefined, 'a name that differs in letter case deletes nothing');
  watch.expectDialog(prompt, 'bob');
  await userAction('bob', '删除');
  await changed();
  await settles('bob', (row) => row === null);
  assert.equal(await userField('bob', 'id'), undefined);
});

test('the devices card shows device texts literally and signs all devices out', { skip }, async () => {
  await userAction(MARKUP, '设备');
  await page.locator('#devices h2', { hasText: `${MARKUP} 的设备` }).waitFor();
  assert.equal(await page.locator('#devices img').count(), 0);

  await userAction('alice', '设备');
  await page.locator('#devices h2', { hasText: 'alice 的设备' }).waitFor();
  const lines = await page.$$eval('#devices p', (ps) => ps.map((p) => p.innerText));
  // The session of the registration has no device name; that of the later login chose markup.
  assert.deepEqual(lines.map((l) => l.split('\n')[0]).sort(), [`${MARKUP} · <b>kind</b>`, '未知设备 ·'].sort());
  for (const line of lines) assert.match(line, /\n最近活动 \S/);
  assert.equal(await page.locator('#devices img, #devices b').count(), 0);
  await shoot('users-devices');

  watch.expectDialog('确认下线全部设备？', true);
  await page.click('#devices button.danger');
  await waitNotice('全部设备已下线', false);
  assert.equal(await page.locator('#devices').isVisible(), false);
  assert.deepEqual(await svc.db.sql('SELECT id FROM kr_sessions WHERE user_id=$1', [ids.alice]), []);
});

test('a vault reset needs the exact name and reports the removed bundles', { skip }, async () => {
  const prompt = '这会删除 alice 的旧保险箱密钥与全部同步密文，并下线所有设备，无法撤销。请输入用户名「alice」确认：';
  watch.expectDialog(prompt, false);
  await userAction('alice', '重置保险箱');
  await page.waitForTimeout(300);
  assert.equal(Number((await svc.db.sql('SELECT COUNT(*) AS n FROM kr_bundles'))[0].n), 1);
  watch.expectDialog(prompt, 'alice');
  await userAction('alice', '重置保险箱');
  await waitNotice('保险箱已重置，删除 1 个同步包；用户需重新登录并建立新密钥。', false);
  assert.equal(Number((await svc.db.sql('SELECT COUNT(*) AS n FROM kr_bundles'))[0].n), 0);
});

// Operators' accounts as they come: Chinese names, some long, long company addresses, and
// bundles from 30 KiB to 50 MiB.
const SURNAMES = '王李张刘陈杨黄赵吴周徐孙马朱胡郭何高林罗';
const GIVEN = ['伟', '芳', '秀英', '敏', '静怡', '磊', '洋', '艳', '子轩', '雨桐', '浩然', '欣怡'];

async function seedAccounts(count) {
  const now = Math.floor(Date.now() / 1000);
  for (let i = 0; i < count; i += 1) {
    const name = i % 10 === 3 ? `${SURNAMES[i % 20]}${GIVEN[i % 12]}的家庭词库备份账号${i}` : `${SURNAMES[i % 20]}${GIVEN[(i * 7) % 12]}${i}`;
    const user = await svc.db.seedUser({ name, email: `${['zhang', 'li', 'wang'][i % 3]}.family-sync-${i}@mail.example-company.com.cn`, created: now - i });
    if (i % 3 === 0) {
      const bytes = Math.round(30 * 1024 + ((50 * 1048576 - 30 * 1024) * (i % 7)) / 6);
      await svc.db.sql('INSERT INTO kr_bundles(user_id,namespace,generation,body,byte_size,device_id,updated) VALUES($1,$2,$3,$4,$5,$6,$7)', [
        user.id,
        'lexicon',
        i + 1,
        '{}',
        bytes,
        'seeded-device',
        now,
      ]);
    }
  }
}

test('on a long list the result of an action at its end is seen at the top of the window, and goes with the next action or screen', { skip }, async () => {
  await seedAccounts(61);
  await openTab('users', '用户与设备');
  // The screen was open already: its rows are those of before until the new page arrives.
  await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 50);
  assert.equal(await page.isDisabled('#users-next'), false);
  assert.ok((await rowsOf('#user-rows')).some((cells) => cells[2].startsWith('50.0 MiB')), 'the largest bundle is listed');
  const last = await page.locator('#user-rows tr:last-child strong').innerText();

  for (const width of [1280, 500]) {
    await page.setViewportSize({ width, height: 900 });
    const active = (await userRow(last)).pills[1][0] === '启用';
    const label = active ? '停用' : '启用';
    watch.expectDialog(`${label} ${last}？`, true);
    await userAction(last, label);
    await waitNotice('用户信息已更新', false);
    await settles(last, (row) => row.pills[1][0] === (active ? '停用' : '启用'));
    await noticeInView();
    // The window as the operator sees it right after the click, the notice over the list.
    mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, `users-acted-${width}.png`) });
  }
  await page.setViewportSize({ width: 1280, height: 900 });
  await shoot('users');

  // A click beside the buttons is no action; searching is one, and clears the old result.
  await page.click('#user-rows tr:first-child td:first-child');
  assert.equal(await notice().isVisible(), true);
  const searched = page.waitForResponse((r) => new URL(r.url()).pathname === '/admin/api/users');
  await page.click('#search-users button');
  await page.waitForFunction(() => document.getElementById('notice').hidden);
  // The rows of before are 50 as well: the search's own reply is waited for, so that it does not
  // come in during the pager steps below.
  await searched;
  await page.locator('#user-rows tr:nth-child(50)').waitFor();

  // The user list's pager, too, shows the new page from its top.
  for (const width of [1280, 500]) {
    await page.setViewportSize({ width, height: 900 });
    await page.click('#users-next');
    await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length < 50);
    await listTopInView('#user-rows');
    await page.click('#users-prev');
    await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 50);
    await listTopInView('#user-rows');
  }

  // Replies may come in out of order: a search overtaken by a pager click must not put its older
  // page over the newer one, which would leave the pager at an offset the list no longer shows.
  await page.setViewportSize({ width: 1280, height: 900 });
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  const firstPage = (url) => url.pathname === '/admin/api/users' && url.searchParams.get('offset') === '0';
  await page.route(firstPage, async (route) => {
    await held;
    await route.continue();
  }, { times: 1 });
  try {
    const late = page.waitForResponse((r) => firstPage(new URL(r.url())));
    await page.click('#search-users button');
    await page.click('#users-next');
    await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length < 50);
    release();
    await (await late).finished();
    // Whatever the page does with the late reply it does at once; two frames later it is done.
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    assert.ok((await page.locator('#user-rows tr').count()) < 50, 'the late reply of the search replaced the next page');
    assert.equal(await page.isDisabled('#users-next'), true);
  } finally {
    release();
    await page.unroute(firstPage);
  }
  await page.click('#users-prev');
  await page.waitForFunction(() => document.querySelectorAll('#user-rows tr').length === 50);

  // The devices card opens below the list: it is brought into the window, whole. Each width
  // opens another row's card, so that the heading waited for is that of the new card.
  for (const [row, width] of [[1, 1280], [2, 500]]) {
    await page.setViewportSize({ width, height: 900 });
    await page.evaluate(() => window.scrollTo(0, 0));
    const name = await page.locator(`#user-rows tr:nth-child(${row}) strong`).innerText();
    await page.locator(`#user-rows tr:nth-child(${row}) button`, { hasText: '设备' }).click();
    await page.locator('#devices h2', { hasText: `${name} 的设备` }).waitFor();
    const seen = await page.locator('#devices').evaluate((card) => {
      const r = card.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, window: window.innerHeight };
    });
    assert.ok(seen.top >= 0 && seen.bottom <= seen.window, `the devices card is out of view at ${width} px (${JSON.stringify(seen)})`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });

  // A refusal is shown in red, and goes as soon as another screen opens.
  await page.click('#show-create');
  await page.fill('#user-form [name=name]', 'alice');
  await page.fill('#user-form [name=password]', PASSWORD);
  await page.click('#user-form button');
  await waitNotice('用户名或邮箱已经使用', true);
  await refusals(['409 /admin/api/users']);
  await page.click('#nav button[data-tab=events]');
  assert.equal(await notice().isVisible(), false, 'the notice is cleared when the screen changes');
  await page.locator('#event-rows tr').first().waitFor();
  assert.equal(await notice().isVisible(), false);
  await shoot('events-long');
});

test('a backup started from the page is shown finished by the poll; the restore command names it', { skip }, async () => {
  await openTab('backups', '备份与恢复');
  assert.equal(await text('#backup-status'), '每 12 小时 · 保留 60 天');
  assert.deepEqual(await rowsOf('#backup-rows'), [['尚无完整备份']]);
  assert.equal(await page.locator('#restore-backup option').count(), 0);
  assert.equal(await text('#restore-command'), '暂无完整备份可选');
  assert.equal(await page.isDisabled('#copy-restore-command'), true);

  await page.click('#backup-now');
  await waitNotice('备份已启动', false);
  // The next reload comes from the poll, not from a click.
  await page.waitForRequest((r) => r.url() === `${base}/admin/api/backups` && r.method() === 'GET', { timeout: 10_000 });
  await page.locator('#backup-rows td', { hasText: /^krsync-/ }).waitFor({ timeout: 20_000 });
  await page.waitForFunction(() => !document.getElementById('backup-now').disabled);
  assert.equal(await text('#backup-status'), '每 12 小时 · 保留 60 天');
  const [row] = await rowsOf('#backup-rows');
  const name = row[0];
  assert.match(name, /^krsync-[0-9a-f-]{36}\.jsonl\.gz$/);
  assert.match(row[2], /^\d+\.\d KiB$/);
  assert.equal(readFileSync(path.join(svc.dataDir, 'backups', name)).length > 0, true);

  assert.equal(await page.inputValue('#restore-backup'), name);
  assert.equal(await page.isDisabled('#copy-restore-command'), false);
  const command = (dir) => `korvel-sync-server --data-dir "${dir}" restore "<数据目录>/backups/${name}"`;
  assert.equal(await text('#restore-command'), command('/var/lib/korvel-sync-restored'));
  await page.fill('#restore-data-dir', '  /srv/korvel restored  ');
  assert.equal(await text('#restore-command'), command('/srv/korvel restored'));
  await page.fill('#restore-data-dir', '');
  assert.equal(await text('#restore-command'), command('/var/lib/korvel-sync-restored'));
  await page.click('#copy-restore-command');
  await waitNotice('已复制所选备份的恢复命令；请在新的数据目录执行。', false);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command('/var/lib/korvel-sync-restored'));
  await shoot('backups');
});

// Starts a backup from the page and waits until the poll lists it; returns the new file's name.
async function backUpNow() {
  const before = new Set((await rowsOf('#backup-rows')).map((row) => row[0]));
  await page.click('#backup-now');
  await waitNotice('备份已启动', false);
  await page.waitForFunction((count) => document.querySelectorAll('#backup-rows td.file').length > count, before.size, { timeout: 20_000 });
  await page.waitForFunction(() => !document.getElementById('backup-now').disabled);
  const added = (await rowsOf('#backup-rows')).map((row) => row[0]).filter((name) => !before.has(name));
  assert.equal(added.length, 1, `new backups: ${added}`);
  return added[0];
}

test('after a new backup the restore helper offers the newest, unless the operator picked one', { skip }, async () => {
  const first = await page.inputValue('#restore-backup');
  const command = (file) => `korvel-sync-server --data-dir "/var/lib/korvel-sync-restored" restore "<数据目录>/backups/${file}"`;
  // Backups made within one second are listed in no telling order: the newest is the one just made.
  const second = await backUpNow();
  assert.equal(await page.inputValue('#restore-backup'), second, `the earlier backup ${first} is still offered`);
  assert.equal(await text('#restore-command'), command(second));
  await page.click('#copy-restore-command');
  await waitNotice('已复制所选备份的恢复命令；请在新的数据目录执行。', false);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command(second));

  // A backup picked by hand stays chosen through later backups and polls.
  await page.selectOption('#restore-backup', first);
  assert.equal(await text('#restore-command'), command(first));
  const third = await backUpNow();
  assert.equal(await page.inputValue('#restore-backup'), first);
  assert.equal(await text('#restore-command'), command(first));
  // Opened anew, the screen offers the newest again.
  await openTab('overview', '服务概览');
  await openTab('backups', '备份与恢复');
  // The rows shown are those of before until the list is read again.
  await eventually(async () => (await page.inputValue('#restore-backup')) === third, { what: 'the newest backup offered again' });
  assert.equal(await text('#restore-command'), command(third));
});

test('a backup that fails after its start is reported as an error, and the status line recovers', { skip }, async () => {
  // A failure the service cannot be made to have on demand: its replies are changed on the way.
  const FAILED = { running: false, started: 1, finished: 2, success: false, error: '备份失败，请查看服务日志' };
  await page.route(`${base}/admin/api/backups`, async (route) => {
    if (route.request().method() === 'POST') {
      await route.fulfill({ status: 202, contentType: 'application/json', body: '{"ok":true}' });
      return;
    }
    const reply = await route.fetch();
    await route.fulfill({ response: reply, json: { ...(await reply.json()), state: FAILED } });
  });
  try {
    await page.click('#backup-now');
    await waitNotice('备份失败，请查看服务日志', true);
    assert.equal(await text('#backup-status'), '最近备份失败，请查看日志');
    assert.equal(await page.getAttribute('#backup-status', 'class'), 'failed');
    await shoot('backups-failed');
  } finally {
    await page.unroute(`${base}/admin/api/backups`);
  }
  await page.locator('#backup-status', { hasText: '每 12 小时 · 保留 60 天' }).waitFor({ timeout: 10_000 });
  assert.equal(await page.getAttribute('#backup-status', 'class'), '');
});

test('an expired session returns the page to the login card with the service message', { skip }, async () => {
  await svc.db.sql("DELETE FROM kr_sessions WHERE client_kind='admin-web'");
  await page.click('#nav button[data-tab=overview]');
  await waitNotice(EXPIRED, true);
  assert.equal(await page.locator('#login').isVisible(), true);
  assert.equal(await page.locator('#nav').isVisible(), false);
  assert.equal(await text('#title'), '管理登录');
  await refusals(['401 /admin/api/status']);

  await page.fill('#login-form [name=identifier]', 'root');
  await page.fill('#login-form [name=password]', PASSWORD);
  await page.click('#login-form button');
  await page.locator('#overview').waitFor();
  assert.equal(await page.locator('#notice').isVisible(), false);
});

const RESTART_HINT = 'Linux 请在服务器执行 systemctl restart korvel-sync';
// A change that waits for a restart has been made: a success, with the service's restart step
// as its second line.
const pending = (done) => `${done}\n${RESTART_HINT}`;
const savedSettings = () => JSON.parse(readFileSync(path.join(svc.dataDir, 'config.json'), 'utf8'));

async function saveSettings() {
  const sent = page.waitForRequest((r) => r.url() === `${base}/admin/api/settings` && r.method() === 'PUT');
  await page.click('#settings-form > button');
  return (await sent).postDataJSON();
}

test('settings are filled from the service, saved with the restart flag, and a TLS pair is imported; what waits for a restart is a success', { skip }, async () => {
  await openTab('settings', '服务设置');
  const listen = `127.0.0.1:${svc.port}`;
  const fields = await page.$$eval('#settings-form [name]', (all) => all.map((f) => [f.name, f.type === 'checkbox' ? f.checked : f.value]));
  assert.deepEqual(Object.fromEntries(fields), {
    listen,
    public_url: base,
    registration: true,
    backup_enabled: false,
    backup_hours: '12',
    backup_days: '60',
    backup_max_mb: '2048',
    audit_days: '90',
    quota_mb: '75',
  });
  assert.equal(await text('#database-info'), `数据库：SQLite（内置） · 监听 ${listen}`);
  assert.equal(await text('#tls-info'), '未配置 TLS；服务当前使用 HTTP。');
  await shoot('settings');

  await page.fill('#settings-form [name=quota_mb]', '80');
  await page.check('#settings-form [name=backup_enabled]');
  await page.fill('#settings-form [name=listen]', `  ${listen} `);
  const body = await saveSettings();
  assert.deepEqual(body, {
    listen,
    public_url: base,
    registration: true,
    backup_enabled: true,
    backup_hours: 12,
    backup_days: 60,
    backup_max_mb: 2048,
    audit_days: 90,
    quota_mb: 80,
    restart: false,
  });
  await waitNotice('设置已保存并生效', false);
  assert.equal(savedSettings().quota_mb, 80);
  assert.equal(savedSettings().backup_enabled, true);

  // A new public address is saved and needs a restart, which the service only hints at.
  await page.fill('#settings-form [name=public_url]', `http://localhost:${svc.port}`);
  assert.equal((await saveSettings()).restart, true);
  await waitNotice(pending('设置已保存；新的地址在重启服务后启用。'), false);
  assert.equal(savedSettings().public_url, `http://localhost:${svc.port}`);

  const dir = await tempDir();
  const pair = await makeCertificate(dir);
  await page.setInputFiles('#tls-certificate', pair.cert);
  await page.setInputFiles('#tls-private-key', pair.key);
  await page.evaluate(() => {
    document.getElementById('notice').hidden = true;
  });
  await page.click('#tls-form button:not([type=button])');
  await waitNotice(pending('证书已导入；重启服务后以 HTTPS 提供服务。'), false);
  await noticeInView();
  assert.deepEqual(readFileSync(path.join(svc.dataDir, 'tls', 'certificate.pem')), readFileSync(pair.cert));
  assert.deepEqual(readFileSync(path.join(svc.dataDir, 'tls', 'private-key.pem')), readFileSync(pair.key));
  // The screen shows the new state at once, without being opened again.
  assert.equal(await text('#tls-info'), '已导入 TLS 证书；重启后以 HTTPS 提供服务。');
  assert.equal(await page.inputValue('#settings-form [name=public_url]'), `https://localhost:${svc.port}`);
  await refusals(['409 /admin/api/settings', '409 /admin/api/tls']);
  await shoot('settings-tls');

  // Any action clears the old notice first, a cancelled one too.
  watch.expectDialog('生成自签名证书仅适合局域网测试；标准浏览器会提示未受信任。继续吗？', false);
  await page.click('#generate-self-signed');
  assert.equal(await notice().isVisible(), false);
  assert.deepEqual(readFileSync(path.join(svc.dataDir, 'tls', 'certificate.pem')), readFileSync(pair.cert), 'a cancelled generation changes nothing');
  watch.expectDialog('生成自签名证书仅适合局域网测试；标准浏览器会提示未受信任。继续吗？', true);
  await page.click('#generate-self-signed');
  await waitNotice(pending('自签名证书已生成；重启服务后以 HTTPS 提供服务。'), false);
  await noticeInView();
  assert.notDeepEqual(readFileSync(path.join(svc.dataDir, 'tls', 'certificate.pem')), readFileSync(pair.cert));
  assert.equal(await text('#tls-info'), '已导入 TLS 证书；重启后以 HTTPS 提供服务。');
  watch.expectDialog('确认重启同步服务？同步请求会短暂中断。', true);
  // The click clears the notice of the generation at once; the restart step then comes back.
  const answered = page.waitForResponse(`${base}/admin/api/service/restart`);
  await page.click('#restart-service');
  await answered;
  await waitNotice(pending('已保存的设置与证书在重启服务后生效。'), false);
  await noticeInView();
  await refusals(['409 /admin/api/tls/self-signed', '409 /admin/api/service/restart']);
});

test('logging out ends the console session and shows the login card', { skip }, async () => {
  await page.click('#logout');
  await page.locator('#login').waitFor();
  assert.equal(await page.locator('#nav').isVisible(), false);
  assert.equal(await page.locator('#logout').isVisible(), false);
  assert.equal(await text('#title'), '管理登录');
  assert.deepEqual(await svc.db.sql("SELECT id FROM kr_sessions WHERE client_kind='admin-web'"), []);
  assert.deepEqual((await context.cookies(base)).filter((c) => c.name === 'kradmin'), []);
});
