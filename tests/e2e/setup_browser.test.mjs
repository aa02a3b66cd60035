// The setup page in a real browser: the token from the address's fragment, the PostgreSQL field,
// a refused submission, and a successful one that lands on the running service.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { freePort, startServer, tempDirsForSuite } from './lib/harness.mjs';

const CHROMIUM = '/usr/bin/chromium';
const SETUP = 'http://127.0.0.1:8788';

async function loadDriver() {
  try {
    return (await import('playwright-core')).chromium;
  } catch {
    return null;
  }
}
const driver = await loadDriver();
const missing = !driver ? 'playwright-core is not installed (npm ci in tests/e2e)' : !existsSync(CHROMIUM) ? `${CHROMIUM} is missing` : null;
// Under CI the browser suite must run: a missing driver or browser fails it instead.
const skip = missing && process.env.CI !== 'true' ? missing : false;

const tempDir = tempDirsForSuite();

test('the setup page creates the instance and takes the browser to the service', { skip }, async () => {
  assert.equal(missing, null, missing ?? '');
  const dataDir = await tempDir();
  const profile = await tempDir('korvel-chromium-');
  const port = await freePort();
  const server = await startServer(['--data-dir', dataDir, 'run'], { port: 8788 });
  const context = await driver.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--disable-quic',
    ],
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    const token = page.locator('input[name=token]');

    await page.goto(`${SETUP}/#abc%2Ddef`);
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

    await token.fill(readFileSync(path.join(dataDir, 'setup-token.txt'), 'utf8'));
    await page.click('#submit');
    await notice.filter({ hasText: '配置成功，正在打开管理后台…' }).waitFor();
    assert.equal(await page.locator('#submit').isDisabled(), true);

    await page.waitForURL(`http://127.0.0.1:${port}/admin`, { timeout: 15_000 });
    const health = await page.evaluate(() => fetch('/healthz').then((r) => r.json()));
    assert.deepEqual(health, { status: 'ok', version: '0.1.0' });
    assert.ok(existsSync(path.join(dataDir, 'config.json')));
  } finally {
    await context.close();
    assert.deepEqual(await server.stop('SIGTERM'), { status: 0, signal: null });
  }
});
