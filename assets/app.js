'use strict';

// The administrator's console. Everything the service sends is text: it reaches markup only
// through esc(), and the page never carries inline script or style (the service's CSP forbids both).
(() => {
  const $ = (id) => document.getElementById(id);

  let current = 'overview';
  let status = {};
  let usersOffset = 0;
  let eventsOffset = 0;
  let userQuery = '';
  // Set while a backup that this page started has not been seen finishing.
  let backupStarted = false;
  // The backup that the operator picked in the restore select, while the backups screen is open.
  let restorePicked = '';

  const USERS_PAGE = 50;
  const EVENTS_PAGE = 100;
  const RESTORE_DIR = '/var/lib/korvel-sync-restored';

  const ACTIONS = {
    upload: '上传',
    download: '下载',
    conflict: '版本冲突',
    login: '登录',
    'key-update': '密钥更新',
    backup: '备份',
    'user-create': '新建用户',
    'user-update': '修改用户',
    'user-delete': '删除用户',
    'vault-reset': '重置保险箱密钥',
    'settings-update': '设置更新',
    'tls-import': '导入受信任证书',
    'tls-self-signed': '生成自签名证书',
    'service-restart': '重启服务',
    'revoke-sessions': '设备下线',
    'delete-bundle': '删除同步包',
  };

  const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  const esc = (s) => (s === null || s === undefined ? '' : String(s)).replace(/[&<>"']/g, (c) => ENTITIES[c]);
  const date = (v) => (!v ? '—' : new Date(Number(v) * 1000).toLocaleString());
  const size = (v) => {
    const n = Number(v) || 0;
    return n < 1048576 ? `${(n / 1024).toFixed(1)} KiB` : `${(n / 1048576).toFixed(1)} MiB`;
  };
  const config = () => status.config || {};

  function notice(text, bad) {
    const line = $('notice');
    line.textContent = text;
    line.className = bad ? 'error' : '';
    line.hidden = false;
  }

  // An old result, above all a red one, must not stand over work it has nothing to do with.
  function clearNotice() {
    $('notice').hidden = true;
    backupStarted = false;
  }

  const sections = () => document.querySelectorAll('main > section');
  const navButtons = () => document.querySelectorAll('#nav button[data-tab]');

  function showLogin() {
    $('nav').hidden = true;
    $('logout').hidden = true;
    $('identity').hidden = true;
    for (const section of sections()) section.hidden = true;
    $('login').hidden = false;
    $('title').textContent = '管理登录';
  }

  async function api(path, method = 'GET', body) {
    const init = {
      method,
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-Korvel-Admin': '1' },
    };
    if (body !== undefined) init.body = JSON.stringify(body);
    const response = await fetch(path, init);
    const reply = await response.json().catch(() => null);
    if (!response.ok) {
      if (response.status === 401) showLogin();
      const message = reply && typeof reply.error === 'string' && reply.error !== '' ? reply.error : `请求失败 ${response.status}`;
      throw Object.assign(new Error(message), { status: response.status });
    }
    if (reply === null) throw new Error(`请求失败 ${response.status}`);
    return reply;
  }

  // Each list shows the reply of its latest load only. Loads overlap (a search still on its way
  // when a pager is clicked, a poll beside a click), and a slower earlier reply would otherwise
  // replace the newer page and leave the pager at an offset that the list no longer shows.
  const loads = { users: 0, events: 0, backups: 0 };
  async function latest(list, path) {
    loads[list] += 1;
    const ticket = loads[list];
    const reply = await api(path);
    return ticket === loads[list] ? reply : null;
  }

  // A handler for a form or an action button: no default action, the last result cleared, any
  // failure as an error notice.
  const run = (fn) => async (event) => {
    if (event) event.preventDefault();
    clearNotice();
    try {
      await fn(event);
    } catch (error) {
      notice(error && error.message ? error.message : String(error), true);
    }
  };

  async function refresh() {
    status = await api('/admin/api/status');
    $('identity').textContent = status.user ? status.user.name : '';
    $('identity').hidden = false;
    $('nav').hidden = false;
    $('logout').hidden = false;
    $('login').hidden = true;
  }

  async function tab(name) {
    current = name;
    // Opened anew, the backups screen offers the newest backup again.
    if (name === 'backups') restorePicked = '';
    await refresh();
    for (const section of sections()) section.hidden = section.id !== name;
    for (const button of navButtons()) {
      const active = button.dataset.tab === name;
      button.classList.toggle('active', active);
      if (active) $('title').textContent = button.textContent;
    }
    if (name === 'overview') fillOverview();
    else if (name === 'users') await loadUsers();
    else if (name === 'events') await loadEvents();
    else if (name === 'backups') await loadBackups();
    else if (name === 'settings') fillSettings();
  }

  function fillOverview() {
    const stats = [
      ['用户', status.users],
      ['同步包', status.bundles],
      ['已用空间', size(status.bytes)],
      ['服务状态', '运行中'],
    ];
    $('stats').innerHTML = stats
      .map(([label, value]) => `<div class="card stat"><span>${esc(label)}</span><strong>${esc(value)}</strong></div>`)
      .join('');
    $('api-address').textContent = `${String(config().public_url || '').replace(/\/$/, '')}/api/v1`;
  }

  // These routes answer 409 with the restart step after the change has been made: the change is
  // a success that waits for a restart, so the view is reloaded to show what is now in force and
  // the notice says what took effect with the service's restart step beneath it. Any other
  // refusal is an error and leaves the operator's input.
  async function changing(call, done, pending = done) {
    let step = '';
    try {
      await call();
    } catch (error) {
      if (error.status !== 409) throw error;
      step = error.message;
    }
    await reloadSettings();
    notice(step ? `${pending}\n${step}` : done);
  }

  async function reloadSettings() {
    await refresh();
    if (current === 'settings') fillSettings();
  }

  function fillSettings() {
    const cfg = config();
    for (const field of $('settings-form').elements) {
      if (!field.name || !Object.hasOwn(cfg, field.name)) continue;
      if (field.type === 'checkbox') field.checked = cfg[field.name] === true;
      else field.value = cfg[field.name];
    }
    $('database-info').textContent = `数据库：${cfg.database === 'sqlite' ? 'SQLite（内置）' : 'PostgreSQL'} · 监听 ${cfg.listen}`;
    $('tls-info').textContent = cfg.tls_configured === true ? '已导入 TLS 证书；重启后以 HTTPS 提供服务。' : '未配置 TLS；服务当前使用 HTTP。';
  }

  // Rows go in whole; each cell is also given its column's heading, which names it where the
  // narrow layout shows a row as a card of label and value lines instead of a table row.
  function fillRows(id, html) {
    const body = $(id);
    body.innerHTML = html;
    const labels = [...body.closest('table').tHead.rows[0].cells].map((th) => th.dataset.label || th.textContent);
    for (const row of body.rows) {
      for (const cell of row.cells) if (cell.colSpan === 1) cell.dataset.label = labels[cell.cellIndex] ?? '';
    }
  }

  // A new page is read from its top: after a pager click far down the list, the view goes back
  // to the top of the table instead of staying at the end of the new page.
  function toListTop(id) {
    const card = $(id).closest('.card');
    if (card.getBoundingClientRect().top < 0) card.scrollIntoView({ block: 'start' });
  }

  // A card opened by a button far up the page (the devices card below a long list, on a phone
  // below many cards) is brought into the window, whole where it fits, else from its top.
  function inView(card) {
    const box = card.getBoundingClientRect();
    if (box.top >= 0 && box.bottom <= window.innerHeight) return;
    card.scrollIntoView({ block: box.height > window.innerHeight ? 'start' : 'nearest' });
  }

  // Users and devices.

  const userPath = (id, action) => `/admin/api/users/${encodeURIComponent(id)}${action ? `/${action}` : ''}`;

  function userRow(user) {
    const admin = user.role === 'admin';
    const active = user.status === 'active';
    const buttons = (list) =>
      list.map(([action, kind, label]) => `<button type="button" class="${kind}" data-action="${action}">${esc(label)}</button>`).join('');
    // The destructive buttons come last, set apart from the harmless ones.
    const harmless = buttons([
      ['devices', 'secondary', '设备'],
      ['toggle', 'secondary', active ? '停用' : '启用'],
      ['password', 'secondary', '改密'],
      ['role', 'secondary', admin ? '降为用户' : '设为管理员'],
    ]);
    const destructive = buttons([
      ['vault', 'danger', '重置保险箱'],
      ['delete', 'danger', '删除'],
    ]);
    return (
      `<tr><td><strong>${esc(user.name)}</strong><br><small class="oneline">${esc(user.email || '未填写邮箱')}</small></td>` +
      `<td><span class="pill">${admin ? '管理员' : '普通用户'}</span>` +
      `<span class="pill${user.status === 'locked' ? ' locked' : ''}">${active ? '启用' : '停用'}</span></td>` +
      `<td class="oneline">${esc(size(user.bytes))}<br><small>密钥版本 ${esc(user.key_generation)}</small></td>` +
      `<td data-id="${esc(user.id)}" data-name="${esc(user.name)}" data-status="${esc(user.status)}" data-role="${esc(user.role)}">` +
      `<div class="manage"><div class="actions">${harmless}</div><div class="actions">${destructive}</div></div></td></tr>`
    );
  }

  async function loadUsers() {
    const reply = await latest('users', `/admin/api/users?offset=${usersOffset}&q=${encodeURIComponent(userQuery)}`);
    if (!reply) return false;
    const users = Array.isArray(reply.users) ? reply.users : [];
    fillRows('user-rows', users.length ? users.map(userRow).join('') : '<tr><td colspan="4" class="empty">暂无用户</td></tr>');
    $('users-prev').disabled = usersOffset === 0;
    $('users-next').disabled = users.length < USERS_PAGE;
    return true;
  }

  async function showDevices(id, name) {
    const reply = await api(userPath(id, 'devices'));
    const devices = Array.isArray(reply.devices) ? reply.devices : [];
    const card = $('devices');
    const lines = devices.length
      ? devices
          .map(
            (d) =>
              `<p><strong>${esc(d.device_name || '未知设备')}</strong> · ${esc(d.client_kind)}` +
              `<br><small>最近活动 ${esc(date(d.last_seen))}</small></p>`,
          )
          .join('')
      : '<p class="muted">暂无已登录设备</p>';
    card.innerHTML = `<h2>${esc(name)} 的设备</h2>${lines}<button type="button" class="danger" id="revoke-devices">下线此用户全部设备</button>`;
    card.hidden = false;
    inView(card);
    $('revoke-devices').addEventListener(
      'click',
      run(async () => {
        if (!window.confirm('确认下线全部设备？')) return;
        await api(userPath(id, 'revoke'), 'POST', {});
        notice('全部设备已下线');
        card.hidden = true;
      }),
    );
  }

  function askPassword(title, name) {
    const dialog = $('password-dialog');
    const field = $('new-password');
    dialog.querySelector('form').reset();
    $('password-title').textContent = title;
    // Tells a password manager whose password this is.
    $('password-user').value = name;
    dialog.returnValue = '';
    return new Promise((resolve) => {
      dialog.addEventListener(
        'close',
        () => {
          const typed = dialog.returnValue === 'save' ? field.value : '';
          field.value = '';
          resolve(typed || undefined);
        },
        { once: true },
      );
      dialog.showModal();
    });
  }

  async function userAction(button) {
    const cell = button.closest('td');
    const { id, name, role } = cell.dataset;
    const active = cell.dataset.status === 'active';
    switch (button.dataset.action) {
      case 'devices':
        await showDevices(id, name);
        return;
      case 'toggle':
        if (!window.confirm(`${button.textContent} ${name}？`)) return;
        await api(userPath(id), 'PATCH', { status: active ? 'locked' : 'active' });
        break;
      case 'password': {
        const password = await askPassword(`重置 ${name} 的密码`, name);
        if (!password) return;
        await api(userPath(id), 'PATCH', { password });
        break;
      }
      case 'vault': {
        const typed = window.prompt(`这会删除 ${name} 的旧保险箱密钥与全部同步密文，并下线所有设备，无法撤销。请输入用户名「${name}」确认：`);
        if (typed !== name) return;
        const reply = await api(userPath(id, 'reset-vault'), 'POST', { confirm_name: typed });
        notice(`保险箱已重置，删除 ${reply.removed_bundles} 个同步包；用户需重新登录并建立新密钥。`);
        await loadUsers();
        return;
      }
      case 'role':
        if (!window.confirm(`调整 ${name} 的管理权限？`)) return;
        await api(userPath(id), 'PATCH', { role: role === 'admin' ? 'user' : 'admin' });
        break;
      case 'delete': {
        const typed = window.prompt(`将删除账号及其全部云端密文，无法撤销。请输入用户名「${name}」确认：`);
        if (typed !== name) return;
        await api(userPath(id), 'DELETE', { confirm_name: typed });
        break;
      }
      default:
        return;
    }
    notice('用户信息已更新');
    await loadUsers();
  }

  // Audit records.

  function eventRow(e) {
    const userId = e.user_id ? String(e.user_id).slice(0, 8) : '—';
    const device = e.device_name || (e.device_id ? String(e.device_id).slice(0, 8) : '—');
    const label = Object.hasOwn(ACTIONS, e.action) ? ACTIONS[e.action] : e.action;
    return (
      `<tr><td class="oneline">${esc(date(e.at))}</td>` +
      `<td class="who"><strong>${esc(e.user_name || '系统')}</strong><br><small>${esc(device)} · <span class="oneline">ID ${esc(userId)}</span></small></td>` +
      `<td class="oneline addr">${esc(e.source_ip || '历史记录未保存')}</td>` +
      `<td class="oneline">${esc(label)}<br><small>${esc(e.namespace)}</small></td>` +
      `<td><span class="pill${Number(e.status) >= 400 ? ' locked' : ''}">${esc(e.status)}</span></td>` +
      `<td class="oneline">${esc(e.generation ? e.generation : '—')} / ${esc(size(e.bytes))}</td></tr>`
    );
  }

  async function loadEvents() {
    const reply = await latest('events', `/admin/api/events?offset=${eventsOffset}`);
    if (!reply) return false;
    const events = Array.isArray(reply.events) ? reply.events : [];
    fillRows('event-rows', events.length ? events.map(eventRow).join('') : '<tr><td colspan="6" class="empty">还没有同步记录</td></tr>');
    for (const id of ['events-prev', 'events-prev-top']) $(id).disabled = eventsOffset === 0;
    for (const id of ['events-next', 'events-next-top']) $(id).disabled = events.length < EVENTS_PAGE;
    return true;
  }

  // Backups and restore.

  function restoreCommand() {
    const file = $('restore-backup').value;
    if (!file) return '暂无完整备份可选';
    const dir = $('restore-data-dir').value.trim() || RESTORE_DIR;
    return ['korvel-sync-server', '--data-dir', `"${dir}"`, 'restore', `"<数据目录>/backups/${file}"`].join(' ');
  }

  function updateRestore() {
    $('restore-command').textContent = restoreCommand();
    $('copy-restore-command').disabled = !$('restore-backup').value;
  }

  // The file of the last finished backup is the newest; the list, newest first by whole
  // seconds, decides only when this process has made none yet.
  function newestBackup(backups, state) {
    const last = state.success === true && typeof state.file === 'string' ? state.file : '';
    if (backups.some((b) => b.name === last)) return last;
    return backups.length ? backups[0].name : '';
  }

  async function loadBackups() {
    const reply = await latest('backups', '/admin/api/backups');
    if (!reply) return;
    const state = reply.state || {};
    const backups = Array.isArray(reply.backups) ? reply.backups : [];
    const cfg = config();
    const failed = state.running !== true && state.success === false;
    $('backup-status').textContent =
      state.running === true ? '正在备份…' : failed ? '最近备份失败，请查看日志' : `每 ${cfg.backup_hours} 小时 · 保留 ${cfg.backup_days} 天`;
    $('backup-status').classList.toggle('failed', failed);
    $('backup-now').disabled = state.running === true;
    // The start was only accepted; how the backup ended replaces "备份已启动" when it failed.
    if (backupStarted && state.running !== true) {
      backupStarted = false;
      if (failed) notice(typeof state.error === 'string' && state.error !== '' ? state.error : '最近备份失败，请查看日志', true);
    }
    const backupRow = (b) =>
      `<tr><td class="file">${esc(b.name)}</td><td class="oneline">${esc(date(b.created))}</td>` +
      `<td class="oneline">${esc(size(b.bytes))}</td></tr>`;
    fillRows('backup-rows', backups.length ? backups.map(backupRow).join('') : '<tr><td colspan="3" class="empty">尚无完整备份</td></tr>');
    const select = $('restore-backup');
    select.innerHTML = backups
      .map((b) => `<option value="${esc(b.name)}">${esc(b.name)} · ${esc(date(b.created))} · ${esc(size(b.bytes))}</option>`)
      .join('');
    // Only a backup the operator picked stays chosen; otherwise the newest is offered, so that
    // the command never names an older backup just because it was listed first at some point.
    if (!backups.some((b) => b.name === restorePicked)) restorePicked = '';
    select.value = restorePicked || newestBackup(backups, state);
    updateRestore();
  }

  // Settings and TLS.

  function settingsBody() {
    const body = {};
    for (const field of $('settings-form').elements) {
      if (!field.name) continue;
      if (field.type === 'checkbox') body[field.name] = field.checked;
      else if (field.type === 'number') body[field.name] = Number(field.value);
      else body[field.name] = field.value.trim();
    }
    const cfg = config();
    body.restart = body.listen !== cfg.listen || body.public_url !== cfg.public_url;
    return body;
  }

  // The base64 content of a chosen file: the text after the first comma of its data URL.
  function to64(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.addEventListener('load', () => {
        const url = String(reader.result);
        resolve(url.slice(url.indexOf(',') + 1));
      });
      reader.addEventListener('error', () => reject(new Error('读取证书文件失败')));
      reader.readAsDataURL(file);
    });
  }

  // Wiring.

  for (const button of navButtons()) button.addEventListener('click', run(() => tab(button.dataset.tab)));

  $('login-form').addEventListener(
    'submit',
    run(async () => {
      const form = $('login-form');
      await api('/admin/api/login', 'POST', { identifier: form.elements.identifier.value, password: form.elements.password.value });
      form.reset();
      $('notice').hidden = true;
      await tab('overview');
    }),
  );

  $('logout').addEventListener(
    'click',
    run(async () => {
      await api('/api/v1/auth/logout', 'POST', {});
      showLogin();
    }),
  );

  $('search-users').addEventListener(
    'submit',
    run(async () => {
      userQuery = $('search-users').elements.q.value;
      usersOffset = 0;
      await loadUsers();
    }),
  );
  $('users-prev').addEventListener(
    'click',
    run(async () => {
      usersOffset = Math.max(0, usersOffset - USERS_PAGE);
      if (await loadUsers()) toListTop('user-rows');
    }),
  );
  $('users-next').addEventListener(
    'click',
    run(async () => {
      usersOffset += USERS_PAGE;
      if (await loadUsers()) toListTop('user-rows');
    }),
  );
  $('show-create').addEventListener('click', () => {
    $('create-user').hidden = !$('create-user').hidden;
  });
  $('user-form').addEventListener(
    'submit',
    run(async () => {
      const form = $('user-form');
      const f = form.elements;
      await api('/admin/api/users', 'POST', { name: f.name.value, email: f.email.value, password: f.password.value, role: f.role.value });
      form.reset();
      $('create-user').hidden = true;
      notice('用户已创建');
      await loadUsers();
    }),
  );
  // Only a click on a button is an action; a click elsewhere in the table leaves the notice.
  $('user-rows').addEventListener('click', (event) => {
    const button = event.target.closest('button[data-action]');
    if (button) run(() => userAction(button))(event);
  });

  $('refresh-events').addEventListener('click', run(() => loadEvents()));
  const pageEvents = (step) =>
    run(async () => {
      eventsOffset = Math.max(0, eventsOffset + step * EVENTS_PAGE);
      if (await loadEvents()) toListTop('event-rows');
    });
  for (const id of ['events-prev', 'events-prev-top']) $(id).addEventListener('click', pageEvents(-1));
  for (const id of ['events-next', 'events-next-top']) $(id).addEventListener('click', pageEvents(1));

  $('backup-now').addEventListener(
    'click',
    run(async () => {
      await api('/admin/api/backups', 'POST', {});
      notice('备份已启动');
      backupStarted = true;
      await loadBackups();
    }),
  );
  $('restore-backup').addEventListener('change', () => {
    restorePicked = $('restore-backup').value;
    updateRestore();
  });
  $('restore-data-dir').addEventListener('input', updateRestore);
  $('copy-restore-command').addEventListener(
    'click',
    run(async () => {
      if (!$('restore-backup').value) return;
      if (!navigator.clipboard || typeof navigator.clipboard.writeText !== 'function') {
        notice('当前浏览器不支持复制，请手动复制下方命令', true);
        return;
      }
      await navigator.clipboard.writeText(restoreCommand());
      notice('已复制所选备份的恢复命令；请在新的数据目录执行。');
    }),
  );

  $('settings-form').addEventListener(
    'submit',
    run(async () => {
      await changing(() => api('/admin/api/settings', 'PUT', settingsBody()), '设置已保存并生效', '设置已保存；新的地址在重启服务后启用。');
    }),
  );
  $('tls-form').addEventListener(
    'submit',
    run(async () => {
      const certificate = $('tls-certificate').files[0];
      const key = $('tls-private-key').files[0];
      if (!certificate || !key) {
        notice('请选择证书和私钥文件', true);
        return;
      }
      const [certificateText, keyText] = await Promise.all([to64(certificate), to64(key)]);
      await changing(() => api('/admin/api/tls', 'POST', { certificate: certificateText, private_key: keyText }), '证书已导入；重启服务后以 HTTPS 提供服务。');
    }),
  );
  $('generate-self-signed').addEventListener(
    'click',
    run(async () => {
      if (!window.confirm('生成自签名证书仅适合局域网测试；标准浏览器会提示未受信任。继续吗？')) return;
      await changing(() => api('/admin/api/tls/self-signed', 'POST', {}), '自签名证书已生成；重启服务后以 HTTPS 提供服务。');
    }),
  );
  $('restart-service').addEventListener(
    'click',
    run(async () => {
      if (!window.confirm('确认重启同步服务？同步请求会短暂中断。')) return;
      await changing(() => api('/admin/api/service/restart', 'POST', {}), '已保存的设置与证书在重启服务后生效。');
    }),
  );

  // The backup list follows a running backup while its screen is open; a failed poll stays quiet.
  setInterval(() => {
    if (current !== 'backups' || $('backups').hidden || document.hidden) return;
    loadBackups().catch(() => {});
  }, 4000);

  tab(current).catch(() => showLogin());
})();
