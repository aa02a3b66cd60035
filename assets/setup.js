'use strict';

(() => {
  const form = document.getElementById('setup-form');
  const notice = document.getElementById('notice');
  const button = document.getElementById('submit');
  const pg = document.getElementById('pg');

  // The tray opens the page with the token as the fragment; it must not stay in the address bar.
  let token = '';
  try {
    token = decodeURIComponent(location.hash.replace(/^#/, ''));
  } catch (error) {
    token = '';
  }
  form.elements.token.value = token;
  history.replaceState(null, '', location.pathname);

  form.elements.database.addEventListener('change', () => {
    pg.hidden = form.elements.database.value !== 'postgres';
  });

  // Each notice takes the style of what it says: a success after a refusal is not shown in red.
  const show = (text, bad) => {
    notice.hidden = false;
    notice.className = bad ? 'error' : '';
    notice.textContent = text;
  };

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const fields = Object.fromEntries(new FormData(form));
    const body = {
      token: fields.token,
      name: fields.name,
      password: fields.password,
      config: {
        database: fields.database,
        database_url: fields.database_url || '',
        listen: fields.listen,
        public_url: fields.public_url,
        backup_hours: Number(fields.backup_hours),
        backup_days: Number(fields.backup_days),
      },
    };
    button.disabled = true;
    try {
      const response = await fetch('/setup', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      const reply = await response.json();
      if (!response.ok) throw new Error(reply.error);
      show('配置成功，正在打开管理后台…', false);
      setTimeout(() => {
        location.href = reply.url + '/admin';
      }, 1800);
    } catch (error) {
      show(error.message, true);
      button.disabled = false;
    }
  });
})();
