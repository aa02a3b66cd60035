// Prints, for every input of the case file, one JSON line of what the platform's URL class makes of it.
import { readFileSync } from 'node:fs';

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
for (const input of cases) {
  let line;
  try {
    const u = new URL(input);
    const switched = new URL(u.href);
    switched.protocol = 'https';
    line = {
      input,
      href: u.href,
      scheme: u.protocol.slice(0, -1),
      username: u.username,
      password: u.password,
      hostname: u.hostname,
      port: u.port,
      pathname: u.pathname,
      origin: u.origin,
      https_href: switched.href,
    };
  } catch {
    line = { input, error: true };
  }
  console.log(JSON.stringify(line));
}
