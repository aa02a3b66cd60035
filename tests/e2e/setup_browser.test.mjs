// The setup page in a real browser: the token from the address's fragment, the PostgreSQL field,
// a refused submission, and a successful one that lands on the running service. The page says
// nothing on its own on the way: no console message, no error, no blocked load, and no request
// refused but the submissions the test expects to be refused.
// Last, the way there: `make run` on a data directory without settings names the page first.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { browserSupport, launchBrowser, watchPage } from './lib/browser.mjs';
import { freePort, startServer, tempDirsForSuite } from './lib/harness.mjs';

const SETUP = 'http://127.0.0.1:8788';
// Chromium's form lint, drawn by the form's two password fields (the PostgreSQL connection string
// is one, so that it is not shown): a hint for the developer, not a fault of the page.
const FORM_LINT = 'console.verbose: [DOM] Multiple forms should be contained in their own form elements';
const problemsOf = (watch) => watch.problems.filter((p) => !p.startsWith(FORM_LINT));

const { driver, missing, skip } = await browserSupport();

const tempDir = tempDirsForSuite();
const SOURCE = process.env.KORVEL_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');

test('the setup page creates the instance and takes the browser to the service', { skip }, async () => {
  assert.equal(missing, null, missing ?? '');
  const dataDir = await tempDir();
  const profile = await tempDir('korvel-chromium-');
  const port = await freePort();
  const server = await startServer(['--data-dir', dataDir, 'run'], { port: 8788 });
  const context = await launchBrowser(driver, profile);
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    const watch = await watchPage(context, page);
    const token = page.locator('input[name=token]');
    const replies = [];
    const onReply = (reply) => replies.push([reply.status(), new URL(reply.url()).pathname]);
    page.on('response', onReply);

    await page.goto(`${SETUP}/#abc%2Ddef`);
    // The page asks the setup server only for what it has: the browser's own request for an
    // icon would be refused. The icon is fetched after the page has loaded.
    await page.waitForTimeout(1000);
    page.off('response', onReply);
    assert.deepEqual(replies.filter(([status]) => status !== 200), []);
    assert.equal(replies.some(([, pathname]) => pathname === '/favicon.ico'), false);
    assert.deepEqual(watch.refused, []);
    assert.equal(await token.inputValue(), 'abc-def');
    assert.equal(page.url(), `${SETUP}/`);
    assert.equal(await page.title(), 'Korvel同步服务 · 初次配置');

    const pg = page.locator('#pg');
    assert.equal(await pg.isVisible(), false);
    await page.selectOption('select[name=database]', 'postgres');
    assert.equal(await pg.isVisible(), true);
    await page.selectOption('select[name=database]', 'sqlite');
    assert.equal(await pg.isVisible(), false);

    await page.fill('input[name=listen]', `127.0.0.1:${port}`);
    await page.fill('input[name=public_url]', `http://127.0.0.1:${port}/`);
    await page.fill('input[name=name]', 'admin');
    await page.fill('input[name=password]', 'secret-pass');

    // The fragment's text is no token of this start: refused, shown, and the button comes back.
    await page.click('#submit');
    const notice = page.locator('#notice');
    await notice.filter({ hasText: '初始化口令不正确' }).waitFor();
    assert.equal(await notice.getAttribute('class'), 'error');
    assert.equal(await page.locator('#submit').isEnabled(), true);

    // The success that follows is no longer shown in the refusal's red.
    await token.fill(readFileSync(path.join(dataDir, 'setup-token.txt'), 'utf8'));
    await page.click('#submit');
    await notice.filter({ hasText: '配置成功，正在打开管理后台…' }).waitFor();
    assert.equal(await notice.getAttribute('class'), '');
    assert.equal(await page.locator('#submit').isDisabled(), true);

    await page.waitForURL(`http://127.0.0.1:${port}/admin`, { timeout: 15_000 });
    const health = await page.evaluate(() => fetch('/healthz').then((r) => r.json()));
    assert.deepEqual(health, { status: 'ok', version: '0.1.0' });
    assert.ok(existsSync(path.join(dataDir, 'config.json')));
    // The console asks for the status, which is refused before a login.
    await page.locator('#login').waitFor();
    await page.waitForTimeout(500);
    assert.deepEqual(problemsOf(watch), []);
    assert.deepEqual(watch.refused, ['401 /setup', '401 /admin/api/status']);
  } finally {
    await context.close();
    assert.deepEqual(await server.stop('SIGTERM'), { status: 0, signal: null });
  }
});

// The script against scripted replies: the page's own files come from assets/, and every
// POST /setup is recorded and answered from `replies` in turn.
test('the setup script sends the fields in their order and shows each kind of reply', { skip }, async () => {
  assert.equal(missing, null, missing ?? '');
  const profile = await tempDir('korvel-chromium-');
  const context = await launchBrowser(driver, profile);
  const files = {
    '/': ['setup.html', 'text/html; charset=utf-8'],
    '/setup.js': ['setup.js', 'text/javascript; charset=utf-8'],
    '/app.css': ['app.css', 'text/css; charset=utf-8'],
  };
  const sent = [];
  const replies = [
    { status: 400, contentType: 'application/json', body: '{}' },
    { status: 413, contentType: 'text/plain; charset=utf-8', body: 'Failed to buffer the request body: length limit exceeded' },
    { status: 200, contentType: 'application/json', body: '{"ok":true,"url":"http://127.0.0.1:9/svc"}' },
  ];
  await context.route('**/*', async (route) => {
    const request = route.request();
    const url = new URL(request.url());
    if (url.origin === SETUP && request.method() === 'POST' && url.pathname === '/setup') {
      sent.push({ body: request.postData(), type: (await request.allHeaders())['content-type'] });
      return route.fulfill(replies.shift());
    }
    if (url.origin === SETUP && files[url.pathname]) {
      const [name, type] = files[url.pathname];
      return route.fulfill({ status: 200, contentType: type, body: readFileSync(path.join(SOURCE, 'assets', name)) });
    }
    if (url.href === 'http://127.0.0.1:9/svc/admin') return route.fulfill({ status: 200, contentType: 'text/html', body: '<p>console</p>' });
    return route.fulfill({ status: 404, body: '' });
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    const watch = await watchPage(context, page);
    await page.goto(`${SETUP}/`);
    assert.equal(await page.locator('input[name=token]').inputValue(), '');
    assert.equal(page.url(), `${SETUP}/`);

    // A name of one character keeps the browser from submitting at all.
    await page.fill('input[name=token]', 'tok');
    await page.fill('input[name=name]', 'a');
    await page.fill('input[name=password]', 'secret-pass');
    assert.equal(await page.$eval('#setup-form', (form) => form.checkValidity()), false);
    await page.fill('input[name=name]', 'admin');

    // Typed while shown, then hidden again: still sent. An emptied number field sends 0.
    await page.selectOption('select[name=database]', 'postgres');
    await page.fill('input[name=database_url]', 'postgres://u:p@h/db');
    await page.selectOption('select[name=database]', 'sqlite');
    await page.fill('input[name=backup_hours]', '');

    const notice = page.locator('#notice');
    const button = page.locator('#submit');
    await page.click('#submit');
    await page.waitForFunction(() => !document.querySelector('#submit').disabled && !document.querySelector('#notice').hidden);
    assert.equal(sent.length, 1);
    assert.equal(sent[0].type, 'application/json');
    assert.equal(
      sent[0].body,
      JSON.stringify({
        token: 'tok',
        name: 'admin',
        password: 'secret-pass',
        config: { database: 'sqlite', database_url: 'postgres://u:p@h/db', listen: '127.0.0.1:8787', public_url: 'http://127.0.0.1:8787', backup_hours: 0, backup_days: 60 },
      }),
    );
    // A failure without an error member: an empty notice in the error style.
    assert.equal(await notice.textContent(), '');
    assert.equal(await notice.getAttribute('class'), 'error');

    // A reply that is not JSON shows the parser's message.
    const parserMessage = await page.evaluate((text) => {
      try {
        JSON.parse(text);
        return null;
      } catch (error) {
        return error.message;
      }
    }, replies[0].body);
    await page.click('#submit');
    await notice.filter({ hasText: parserMessage }).waitFor();
    assert.equal(await notice.getAttribute('class'), 'error');
    assert.equal(await button.isEnabled(), true);

    // A success after the refusals takes the success style.
    await page.click('#submit');
    await notice.filter({ hasText: '配置成功，正在打开管理后台…' }).waitFor();
    assert.equal(await notice.getAttribute('class'), '');
    assert.equal(await button.isDisabled(), true);
    await page.waitForURL('http://127.0.0.1:9/svc/admin', { timeout: 15_000 });
    assert.equal(sent.length, 3);
    assert.deepEqual(problemsOf(watch), []);
    assert.deepEqual(watch.refused, ['400 /setup', '413 /setup']);
  } finally {
    await context.close();
  }
});

// The program itself is stood in for by a script that says how it was called; the build step
// is taken as done.
test('make run names the setup page and its token file before a first run, and the service address after', async () => {
  const dir = await tempDir();
  const bin = path.join(dir, 'bin');
  mkdirSync(bin);
  writeFileSync(path.join(bin, 'korvel-sync-server'), '#!/bin/sh\necho "started: $*"\n');
  chmodSync(path.join(bin, 'korvel-sync-server'), 0o755);
  const dataDir = path.join(dir, 'data');
  const run = () =>
    execFileSync('make', ['--no-print-directory', '-s', '-o', 'build', 'run', `RELEASE_DIR=${bin}`, `DATA_DIR=${dataDir}`], { cwd: SOURCE, encoding: 'utf8' });
  const started = `started: --data-dir ${dataDir} run\n`;

  assert.equal(run(), `first run: open http://127.0.0.1:8788 — the one-time token is in ${dataDir}/setup-token.txt\n${started}`);
  mkdirSync(dataDir);
  writeFileSync(path.join(dataDir, 'config.json'), '{}');
  assert.equal(run(), `service: listening on http://127.0.0.1:8787 — the console is http://127.0.0.1:8787/admin\n${started}`);
});
