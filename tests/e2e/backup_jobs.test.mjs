// Backups of the running service: the admin routes and the job's state and audit event, the
// maintenance loop's schedule (shortened through the test builds' variables), retention of audit
// events and sessions, and a stop request while a backup runs.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, readdirSync } from 'node:fs';
import { truncate, utimes, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';

import { assertEvent } from './lib/api_client.mjs';
import { backupLines, makeInstance, patchSettings } from './lib/backup_instance.mjs';
import { pgSkipReason } from './lib/db.mjs';
import { readLogLines, runBinary, tempDirsForSuite } from './lib/harness.mjs';
import { eventually } from './lib/http_client.mjs';

const tempDir = tempDirsForSuite();
const NAME = /^krsync-[0-9a-f-]{36}\.jsonl\.gz$/;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Passes every 150 ms and scheduled attempts 2 s apart instead of 60 s and 3600 s.
const FAST = { KORVEL_TEST_MAINTENANCE_MS: 150, KORVEL_TEST_BACKUP_SPACING_S: 2 };

const backupFiles = (dir) => (existsSync(path.join(dir, 'backups')) ? readdirSync(path.join(dir, 'backups')).sort() : []);

const until = (what, check, timeoutMs = 30_000) => eventually(check, { what, timeoutMs });

async function backupEvents(inst) {
  const rows = await inst.db.sql("SELECT * FROM kr_events WHERE action='backup' ORDER BY at, id");
  return rows.map((r) => ({ ...r, at: Number(r.at), status: Number(r.status), generation: Number(r.generation), bytes: Number(r.bytes) }));
}

for (const { engine, skip } of [
  { engine: 'sqlite', skip: false },
  { engine: 'postgres', skip: pgSkipReason() ?? false },
]) {
  describe(`backup jobs on ${engine}`, { skip }, () => {
    test('admin routes: list, 202 and 409, the published outcome and the audit event', async (t) => {
      const inst = await makeInstance(engine, await tempDir());
      t.after(() => inst.db.close());
      // Each backup waits a moment half-way, so that it is still running for the second request.
      await inst.start({ KORVEL_TEST_BACKUP_PAUSE_MS: 1500 });
      const cookie = await inst.adminCookie();
      const admin = { cookie, headers: { 'x-korvel-admin': '1' } };

      const fresh = await inst.call('GET', '/admin/api/backups', { cookie });
      assert.equal(fresh.status, 200);
      assert.equal(fresh.text, '{"backups":[],"state":{"running":false}}');

      const started = await inst.call('POST', '/admin/api/backups', admin);
      assert.equal(started.status, 202);
      assert.equal(started.text, '{"ok":true}');
      const busy = await inst.call('POST', '/admin/api/backups', admin);
      assert.equal(busy.status, 409);
      assert.equal(busy.text, '{"error":"已有备份正在运行"}');
      const running = (await inst.call('GET', '/admin/api/backups', { cookie })).json;
      assert.deepEqual(Object.keys(running.state), ['running', 'started']);
      assert.equal(running.state.running, true);

      const done = await until('the job to end', async () => {
        const s = (await inst.call('GET', '/admin/api/backups', { cookie })).json;
        return s.state.running ? null : s;
      });
      const [file] = backupFiles(inst.dir);
      assert.match(file, NAME);
      assert.equal(backupFiles(inst.dir).length, 1, 'one file for the two requests');
      assert.deepEqual(Object.keys(done.state), ['file', 'finished', 'running', 'success']);
      assert.equal(done.state.file, file);
      assert.equal(done.state.success, true);
      assert.equal(done.backups.length, 1);
      assert.deepEqual(Object.keys(done.backups[0]), ['bytes', 'created', 'name']);
      assert.equal(done.backups[0].name, file);
      const status = await inst.call('GET', '/admin/api/status', { cookie });
      assert.deepEqual(status.json.backup, done.state);
      const events = await until('the audit event', async () => {
        const rows = await backupEvents(inst);
        return rows.length ? rows : null;
      });
      assert.equal(events.length, 1);
      assertEvent(events[0], { user_id: '', device_id: '', action: 'backup', status: 200 }, 'backup event');

      // A backup that fails: the failed shape, the event and the log line; a new one is accepted.
      const backupsDir = path.join(inst.dir, 'backups');
      const { rm } = await import('node:fs/promises');
      await rm(backupsDir, { recursive: true });
      await writeFile(backupsDir, 'a file where the directory belongs');
      assert.equal((await inst.call('POST', '/admin/api/backups', admin)).status, 202);
      const failed = await until('the failed job', async () => {
        const s = (await inst.call('GET', '/admin/api/status', { cookie })).json.backup;
        return s.running ? null : s.success === false ? s : null;
      });
      assert.deepEqual(Object.keys(failed), ['error', 'finished', 'running', 'success']);
      assert.equal(failed.error, '备份失败，请查看服务日志');
      const listing = await inst.call('GET', '/admin/api/backups', { cookie });
      assert.equal(listing.status, 500, 'the listing of a regular file fails');
      const failedEvent = await until('the failed event', async () => {
        const rows = await backupEvents(inst);
        return rows.length === 2 ? rows.find((r) => r.status === 500) : null;
      });
      assertEvent(failedEvent, { user_id: '', device_id: '', action: 'backup', status: 500, detail: '备份失败' }, 'failed backup event');
      assert.equal((await inst.call('POST', '/admin/api/backups', admin)).status, 202);
      const ended = await inst.stop();
      assert.equal(ended.status, 0);
      const lines = await readLogLines(inst.dir);
      const failures = lines.filter((l) => l.fields?.message === 'backup failed');
      assert.ok(failures.length >= 1, 'a "backup failed" log line');
      assert.equal(failures[0].level, 'ERROR');
      assert.equal(failures[0].target, 'korvel_sync_server::backup');
      assert.equal(typeof failures[0].fields.error, 'string');
    });
  });
}

describe('the maintenance loop', () => {
  test('first pass at once; attempts 2 s apart while backups fail; a future-dated newest file holds them back', async (t) => {
    const inst = await makeInstance('sqlite', await tempDir(), { settings: { backup_enabled: true } });
    t.after(() => inst.db.close());
    await inst.start(FAST);
    await until('the first scheduled backup', () => backupFiles(inst.dir).length === 1);
    // Newest file younger than backup_hours: no second backup although passes keep coming.
    await sleep(2500);
    assert.equal(backupFiles(inst.dir).length, 1);
    await inst.stop();

    // Backups that fail (the backups path is a file, so the listing fails too and counts as
    // none): one attempt per spacing, not one per pass.
    const { rm } = await import('node:fs/promises');
    await rm(path.join(inst.dir, 'backups'), { recursive: true });
    await writeFile(path.join(inst.dir, 'backups'), '');
    const startedAt = Date.now();
    await inst.start(FAST);
    await sleep(5000);
    await inst.stop();
    const seconds = (Date.now() - startedAt) / 1000;
    const failed = (await backupEvents(inst)).filter((e) => e.status === 500);
    assert.ok(failed.length >= 2 && failed.length <= Math.ceil(seconds / 2) + 1, `${failed.length} attempts in ${seconds} s`);

    // The clock was set back: the newest file lies in the future, so nothing is due.
    await rm(path.join(inst.dir, 'backups'));
    const future = path.join(inst.dir, 'backups', `krsync-${randomUUID()}.jsonl.gz`);
    const { mkdir } = await import('node:fs/promises');
    await mkdir(path.dirname(future));
    await writeFile(future, '');
    const later = Date.now() / 1000 + 3600;
    await utimes(future, later, later);
    await patchSettings(inst.dir, { backup_hours: 1 });
    await inst.start(FAST);
    await sleep(2500);
    await inst.stop();
    assert.deepEqual(backupFiles(inst.dir), [path.basename(future)]);
  });

  test('audit events past audit_days and expired sessions go in every pass, also with backups off', async (t) => {
    const inst = await makeInstance('sqlite', await tempDir(), { settings: { backup_enabled: false, audit_days: 90 } });
    t.after(() => inst.db.close());
    const now = Math.floor(Date.now() / 1000);
    const limit = now - 90 * 86400;
    const [user] = await inst.db.sql('SELECT id FROM kr_users');
    for (const [id, at] of [['old', limit - 100], ['kept', limit + 300]]) {
      await inst.db.sql(
        "INSERT INTO kr_events(id,at,user_id,device_id,action,namespace,status,generation,bytes,detail,source_ip) VALUES($1,$2,'','','login','',200,0,0,'','')",
        [id, at],
      );
    }
    await inst.db.seedSession({ userId: user.id, id: 'expired', expires: now - 10 });
    await inst.db.seedSession({ userId: user.id, id: 'live', expires: now + 3600 });
    await inst.start(FAST);
    await until('retention', async () => (await inst.db.sql("SELECT id FROM kr_events WHERE id='old'")).length === 0);
    await until('session retention', async () => (await inst.db.sql("SELECT id FROM kr_sessions WHERE id='expired'")).length === 0);
    await inst.stop();
    assert.equal((await inst.db.sql("SELECT id FROM kr_events WHERE id='kept'")).length, 1);
    assert.equal((await inst.db.sql("SELECT id FROM kr_sessions WHERE id='live'")).length, 1);
    assert.deepEqual(backupFiles(inst.dir), []);
  });

  test('SIGTERM while a backup runs: the file is finished and whole before the process ends', async (t) => {
    const inst = await makeInstance('sqlite', await tempDir());
    t.after(() => inst.db.close());
    await inst.start({ KORVEL_TEST_BACKUP_PAUSE_MS: 2500 });
    const cookie = await inst.adminCookie();
    assert.equal((await inst.call('POST', '/admin/api/backups', { cookie, headers: { 'x-korvel-admin': '1' } })).status, 202);
    await sleep(500);
    assert.ok(backupFiles(inst.dir).some((n) => n.endsWith('.jsonl.partial')), 'the backup is under way');
    const ended = await inst.stop('SIGTERM');
    assert.equal(ended.status, 0);
    const files = backupFiles(inst.dir);
    assert.equal(files.length, 1);
    assert.match(files[0], NAME);
    const { lines } = backupLines(path.join(inst.dir, 'backups', files[0]));
    assert.equal(lines.at(-1).type, 'End');
    // The job's event was stored before the pool closed.
    assert.equal((await backupEvents(inst)).filter((e) => e.status === 200).length, 1);
  });

  test('SIGTERM just after the loop spawned a job that has not taken its lock yet: the stop waits for it', async (t) => {
    const inst = await makeInstance('sqlite', await tempDir(), { settings: { backup_enabled: true } });
    t.after(() => inst.db.close());
    // The first pass spawns the scheduled job at once; the job then waits 5 s before its lock.
    await inst.start({ KORVEL_TEST_JOB_LOCK_DELAY_MS: 5000, KORVEL_TEST_BACKUP_PAUSE_MS: 300 });
    const cookie = await inst.adminCookie();
    await until('the scheduled job', async () => {
      const reply = await inst.call('GET', '/admin/api/backups', { cookie });
      return reply.json.state.running === true;
    });
    assert.deepEqual(backupFiles(inst.dir), [], 'the job has not begun writing');
    const ended = await inst.stop('SIGTERM');
    assert.equal(ended.status, 0);
    const files = backupFiles(inst.dir);
    assert.equal(files.length, 1, files.join(' '));
    assert.match(files[0], NAME);
    const { lines } = backupLines(path.join(inst.dir, 'backups', files[0]));
    assert.equal(lines.at(-1).type, 'End');
    // The job ran against an open pool: its event is stored, and nothing failed on the way.
    assert.equal((await backupEvents(inst)).filter((e) => e.status === 200).length, 1);
    const failures = (await readLogLines(inst.dir)).filter((l) => ['request failed', 'backup failed'].includes(l.fields?.message));
    assert.deepEqual(failures, []);
  });
});

describe('pruning around the backup command', () => {
  test('by age and size; the file just written stays though a clock set back makes it look old', async () => {
    const inst = await makeInstance('sqlite', await tempDir(), { settings: { backup_days: 1, backup_max_mb: 32 } });
    const dir = path.join(inst.dir, 'backups');
    const { mkdir } = await import('node:fs/promises');
    await mkdir(dir);
    const make = async (ageSeconds, bytes) => {
      const file = path.join(dir, `krsync-${randomUUID()}.jsonl.gz`);
      await writeFile(file, '');
      if (bytes) await truncate(file, bytes);
      const when = Date.now() / 1000 - ageSeconds;
      await utimes(file, when, when);
      return path.basename(file);
    };
    const old = await make(3 * 86400, 0);
    const recent = await make(60, 0);
    // From before the clock went back: dated tomorrow, and alone over the size limit.
    const future = await make(-86400, 40 * 1024 * 1024);
    const r = await runBinary(['--data-dir', inst.dir, 'backup']);
    assert.equal(r.status, 0, r.stderr);
    const written = path.basename(r.stdout.trim());
    const left = backupFiles(inst.dir);
    assert.ok(left.includes(written), 'the new file survives');
    assert.ok(left.includes(future), 'the newest listed survives');
    assert.ok(!left.includes(old), 'too old');
    assert.ok(!left.includes(recent), 'over the size limit');
  });
});
