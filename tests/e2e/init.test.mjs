// The init command: piped and terminal passwords, the settings it writes, and its refusals.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, test } from 'node:test';

import { pgSkipReason, pgTestDatabase, pgText, sqliteText } from './lib/db.mjs';
import { BIN, freePort, requireBinary, runBinary, tempDirsForSuite, writtenSettings } from './lib/harness.mjs';

const PROMPT = '请输入管理员密码并回车（非交互安装可使用标准输入）：\n';

const tempDir = tempDirsForSuite();
const pgSkip = pgSkipReason() ?? false;

const sqlite = (dir, sql) => sqliteText(path.join(dir, 'sync.sqlite'), sql);

// config.json's text as the program writes it: two-space indentation.
function configFile(overrides = {}) {
  return JSON.stringify(writtenSettings(overrides), null, 2);
}

const mode = (p) => statSync(p).mode & 0o777;

// No KORVEL_DATABASE_URL from the caller's environment leaks into a case.
const cleanEnv = { KORVEL_DATABASE_URL: undefined };

describe('init with a piped password', () => {
  test('creates the administrator and config.json and prints the console address', async () => {
    const dir = path.join(await tempDir(), 'new', 'data');
    const r = await runBinary(
      ['--data-dir', dir, 'init', '--listen', '0.0.0.0:9000', '--public-url', 'http://192.168.1.10:9000/', '--admin', '  Boss_1  '],
      { stdin: 'pass word \r\n\r\nignored second line\n', env: { ...cleanEnv, KORVEL_DATABASE_URL: 'postgres://kept/as/is' } },
    );
    assert.equal(r.stderr, PROMPT);
    assert.equal(r.stdout, '初始化完成：http://192.168.1.10:9000/admin\n');
    assert.equal(r.status, 0);

    // With "sqlite" the variable is still read and stored; the public address keeps its slash.
    const expected = configFile({
      listen: '0.0.0.0:9000',
      public_url: 'http://192.168.1.10:9000/',
      database_url: 'postgres://kept/as/is',
    });
    assert.equal(readFileSync(path.join(dir, 'config.json'), 'utf8'), expected);
    assert.equal(mode(path.join(dir, 'config.json')), 0o600);
    assert.equal(mode(dir), 0o700);
    assert.ok(!existsSync(path.join(dir, 'initialization.pending')));

    const row = await sqlite(dir, "SELECT name||'|'||name_key||'|'||email||'|'||role||'|'||status||'|'||revision||'|'||key_generation||'|'||envelope FROM kr_users");
    assert.equal(row, 'Boss_1|boss_1||admin|active|0|0|');
    assert.match(await sqlite(dir, 'SELECT pass FROM kr_users'), /^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$/);
    assert.match(await sqlite(dir, "SELECT value FROM kr_meta WHERE key='bootstrap_marker'"), /^[A-Za-z0-9_-]{43}$/);
  });

  test('reads the database URL from the variable that --database-url-env names', async () => {
    const dir = await tempDir();
    const r = await runBinary(['--data-dir', dir, 'init', '--database-url-env', 'OTHER_URL'], {
      stdin: 'secret-pass',
      env: { KORVEL_DATABASE_URL: 'postgres://not/this', OTHER_URL: 'postgres://this/one' },
    });
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, '初始化完成：http://127.0.0.1:8787/admin\n');
    assert.equal(readFileSync(path.join(dir, 'config.json'), 'utf8'), configFile({ database_url: 'postgres://this/one' }));
  });

  test('refusals print their text and leave what they should', async () => {
    const configured = await tempDir();
    await writeFile(path.join(configured, 'config.json'), '{}');
    const cases = [
      { name: 'config.json exists', dir: configured, args: [], prompt: false, error: '已经配置，不覆盖已有实例', leaves: ['config.json'] },
      { name: 'postgres without a URL', args: ['--database', 'postgres'], prompt: false, error: '请填写 PostgreSQL 连接串', leaves: null },
      { name: 'unknown database kind', args: ['--database', 'mysql'], prompt: false, error: '数据库只支持 sqlite / postgres', leaves: null },
      { name: 'input that is not UTF-8', args: [], stdin: Buffer.from([0x70, 0xff, 0x0a]), prompt: true, error: 'stream did not contain valid UTF-8', leaves: null },
      { name: 'empty input', args: [], stdin: '', prompt: true, error: '密码须为 8–128 位', leaves: ['sync.sqlite'] },
      { name: 'seven characters', args: [], stdin: '1234567\n', prompt: true, error: '密码须为 8–128 位', leaves: ['sync.sqlite'] },
      { name: 'a name that breaks the rule', args: ['--admin', 'a b'], stdin: 'secret-pass\n', prompt: true, error: '用户名须为 2–20 位中文、字母、数字或下划线', leaves: ['sync.sqlite'] },
    ];
    for (const c of cases) {
      const dir = c.dir ?? path.join(await tempDir(), 'data');
      const r = await runBinary(['--data-dir', dir, 'init', ...c.args], { stdin: c.stdin, env: cleanEnv });
      assert.equal(r.stderr, `${c.prompt ? PROMPT : ''}Error: ${c.error}\n`, c.name);
      assert.equal(r.stdout, '', c.name);
      assert.equal(r.status, 1, c.name);
      if (c.leaves === null) {
        assert.ok(!existsSync(dir), `${c.name}: nothing created`);
      } else {
        const names = execFileSync('ls', ['-A', dir], { encoding: 'utf8' }).split('\n').filter((n) => n && !n.startsWith('sync.sqlite-'));
        assert.deepEqual(names, c.leaves, c.name);
      }
      if (c.leaves?.includes('sync.sqlite')) assert.equal(await sqlite(dir, 'SELECT COUNT(*) FROM kr_users'), '0', c.name);
    }
  });

  test('a database that already holds an account is refused and left as it was', async () => {
    const dir = await tempDir();
    assert.equal((await runBinary(['--data-dir', dir, 'init'], { stdin: 'secret-pass\n', env: cleanEnv })).status, 0);
    await rm(path.join(dir, 'config.json'));
    const r = await runBinary(['--data-dir', dir, 'init', '--admin', 'second'], { stdin: 'secret-pass\n', env: cleanEnv });
    assert.equal(r.stderr, `${PROMPT}Error: 数据库已有账号，不能重复初始化；已有实例请保留配置后启动\n`);
    assert.equal(r.status, 1);
    assert.equal(await sqlite(dir, 'SELECT name FROM kr_users'), 'admin');
    assert.ok(!existsSync(path.join(dir, 'initialization.pending')));
    assert.ok(!existsSync(path.join(dir, 'config.json')));
  });

  test('a leftover record naming a database that cannot be reached: refused, saying what to do', async () => {
    const dir = await tempDir();
    // Nothing listens there; the record may still stand for a committed instance.
    const url = `postgresql://postgres@127.0.0.1:${await freePort()}/korvel`;
    const record = JSON.stringify({ config: writtenSettings({ database: 'postgres', database_url: url }), marker: 'm'.repeat(43) });
    await writeFile(path.join(dir, 'initialization.pending'), record);
    const r = await runBinary(['--data-dir', dir, 'init'], { stdin: 'secret-pass\n', env: cleanEnv, timeoutMs: 90_000 });
    assert.equal(r.status, 1, r.stderr);
    assert.ok(
      r.stderr.startsWith(
        `${PROMPT}Error: 无法检查上次未完成的初始化（initialization.pending）所用的数据库；` +
          '请启动 run 完成那次初始化，或删除该文件后再试\n\nCaused by:\n    ',
      ),
      r.stderr,
    );
    assert.equal(readFileSync(path.join(dir, 'initialization.pending'), 'utf8'), record);
    assert.ok(!existsSync(path.join(dir, 'config.json')));
  });
});

describe('init on PostgreSQL', () => {
  test('stores the administrator in the database and refuses a second instance on it', { skip: pgSkip }, async (t) => {
    const url = await pgTestDatabase(t);
    const dir = await tempDir();
    const r = await runBinary(['--data-dir', dir, 'init', '--database', 'postgres', '--admin', '管理员'], {
      stdin: 'secret-pass\n',
      env: { KORVEL_DATABASE_URL: url },
    });
    assert.equal(r.stderr, PROMPT);
    assert.equal(r.status, 0);
    assert.equal(readFileSync(path.join(dir, 'config.json'), 'utf8'), configFile({ database: 'postgres', database_url: url }));
    assert.ok(!existsSync(path.join(dir, 'sync.sqlite')));
    assert.equal(await pgText(url, "SELECT name||'|'||role||'|'||status FROM kr_users"), '管理员|admin|active');
    assert.match(await pgText(url, "SELECT value FROM kr_meta WHERE key='bootstrap_marker'"), /^[A-Za-z0-9_-]{43}$/);

    const other = await tempDir();
    const again = await runBinary(['--data-dir', other, 'init', '--database', 'postgres'], {
      stdin: 'secret-pass\n',
      env: { KORVEL_DATABASE_URL: url },
    });
    assert.equal(again.stderr, `${PROMPT}Error: 数据库已有账号，不能重复初始化；已有实例请保留配置后启动\n`);
    assert.equal(again.status, 1);
    assert.ok(!existsSync(path.join(other, 'initialization.pending')));
    assert.equal(await pgText(url, 'SELECT COUNT(*) FROM kr_users'), '1');
  });
});

// Runs `command` under a pseudo-terminal (util-linux `script`); `feed` gets the transcript so far
// and a writer for the keyboard. Resolves {status, transcript}.
function underTerminal(command, feed, { timeoutMs = 60_000 } = {}) {
  requireBinary();
  return new Promise((resolve, reject) => {
    const child = spawn('script', ['-qfec', command, '/dev/null'], { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, KORVEL_DATABASE_URL: '' } });
    let transcript = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`terminal session did not end:\n${transcript}`));
    }, timeoutMs);
    child.stdout.on('data', (chunk) => {
      transcript += chunk.toString('utf8');
      feed(transcript, (keys) => child.stdin.write(keys));
    });
    child.stdin.on('error', () => {});
    child.on('error', reject);
    child.on('close', (status) => {
      clearTimeout(timer);
      resolve({ status, transcript });
    });
  });
}

const quote = (s) => `'${s.replace(/'/g, "'\\''")}'`;

// `init` on a terminal for `dir`, with `keys` typed once the prompt shows; then the shell prints
// the exit status and the terminal's settings.
function initTyping(dir, keys) {
  // The shell's trap keeps it alive for stty; the program itself gets the default disposition.
  const command = `trap 'echo trapped' INT; ${quote(BIN)} --data-dir ${quote(dir)} init; echo "status=$?"; stty -a`;
  let typed = false;
  return underTerminal(command, (transcript, type) => {
    if (!typed && transcript.includes('（非交互安装可使用标准输入）：')) {
      typed = true;
      type(keys);
    }
  });
}

describe('init on a terminal', () => {
  test('reads the password without echo, ends the prompt line and puts the echo back', async () => {
    const dir = await tempDir();
    const r = await initTyping(dir, 'very-secret-1\r');
    assert.equal(r.status, 0, r.transcript);
    assert.ok(!r.transcript.includes('very-secret-1'), r.transcript);
    assert.ok(r.transcript.includes(`${PROMPT.trimEnd()}\r\n\r\n初始化完成：http://127.0.0.1:8787/admin\r\n`), r.transcript);
    assert.ok(r.transcript.includes('status=0'), r.transcript);
    assert.match(r.transcript, /(^|[\s;])echo([\s;]|$)/m);
    assert.doesNotMatch(r.transcript, /-echo\b/);
    assert.ok(existsSync(path.join(dir, 'config.json')));
  });

  test('Ctrl-C at the prompt ends the program as the signal would, with the echo back on', async () => {
    const dir = await tempDir();
    const r = await initTyping(dir, 'half\x03');
    assert.ok(r.transcript.includes('status=130'), r.transcript);
    assert.ok(!r.transcript.includes('half'), r.transcript);
    assert.doesNotMatch(r.transcript, /-echo\b/);
    assert.ok(!existsSync(path.join(dir, 'config.json')));
  });
});
