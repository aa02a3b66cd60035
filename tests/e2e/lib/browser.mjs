// The browser of the page suites: playwright-core driving Debian's chromium, headless, and a
// watch over everything a page says on its own (console messages, uncaught errors, blocked
// content-security-policy loads, requests that got no reply) and over the dialogs it opens.
//
//   const { driver, missing, skip } = await browserSupport();
//   const context = await launchBrowser(driver, profileDir, options);
//   const watch = await watchPage(context, page);
//     watch.problems          every console message, page error, CSP violation, failed request
//                             and unexpected dialog
//     watch.refused           the browser's log of replies that were not 2xx, as "status path",
//                             the icon it may ask for on its own included
//     watch.expectDialog(message, answer)
//                             the next dialog must show `message`; answer true accepts a
//                             confirmation, false dismisses it, a string is typed into a prompt
//     watch.pendingDialogs()  the expected dialogs that have not appeared yet
import { existsSync } from 'node:fs';

export const CHROMIUM = '/usr/bin/chromium';

export async function browserSupport() {
  let driver = null;
  try {
    driver = (await import('playwright-core')).chromium;
  } catch {
    driver = null;
  }
  const missing = !driver ? 'playwright-core is not installed (npm ci in tests/e2e)' : !existsSync(CHROMIUM) ? `${CHROMIUM} is missing` : null;
  // Under CI the browser suites must run: a missing driver or browser fails them instead.
  const skip = missing && process.env.CI !== 'true' ? missing : false;
  return { driver, missing, skip };
}

export function launchBrowser(driver, profile, options = {}) {
  return driver.launchPersistentContext(profile, {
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
    ...options,
  });
}

export async function watchPage(context, page) {
  const problems = [];
  const refused = [];
  const dialogs = [];
  // The binding is installed by the driver, not by the page, so the page's own CSP does not
  // apply to it; the listener is in place before any of the page's scripts run.
  await context.exposeBinding('__reportViolation', (_source, text) => problems.push(`csp: ${text}`));
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__reportViolation(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  page.on('console', (message) => {
    // The browser's own log line for a reply that is not 2xx: a refusal the test accounts for.
    const refusal = /^Failed to load resource: the server responded with a status of (\d+)/.exec(message.text());
    if (message.type() === 'error' && refusal) {
      const where = message.location().url;
      refused.push(`${refusal[1]} ${where ? new URL(where).pathname : '?'}`);
      return;
    }
    problems.push(`console.${message.type()}: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('requestfailed', (request) => problems.push(`request failed: ${request.method()} ${request.url()} ${request.failure()?.errorText}`));
  page.on('dialog', async (dialog) => {
    const expected = dialogs.shift();
    if (!expected || expected.message !== dialog.message()) {
      problems.push(`unexpected ${dialog.type()}: ${dialog.message()}${expected ? ` (expected: ${expected.message})` : ''}`);
      await dialog.dismiss();
      return;
    }
    if (expected.answer === false) await dialog.dismiss();
    else if (typeof expected.answer === 'string') await dialog.accept(expected.answer);
    else await dialog.accept();
  });
  return {
    problems,
    refused,
    expectDialog(message, answer = true) {
      dialogs.push({ message, answer });
    },
    pendingDialogs: () => dialogs.map((d) => d.message),
  };
}
