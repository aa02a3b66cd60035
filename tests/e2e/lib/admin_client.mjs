// An administrator of a running service for the admin API suites.
//
//   const admin = await seedAdmin(svc, {name?})   an active administrator with a live session
//   admin.user, admin.session                     the seeded rows (session.token, device_id)
//   await admin.get(path, options?)               GET with the session's bearer token
//   await admin.send(method, path, json?, options?)  any method with `X-Korvel-Admin: 1`; json
//                                                 undefined sends no body
//   The replies are those of call() in api_client.mjs.
export async function seedAdmin(svc, { name, status = 'active' } = {}) {
  const user = await svc.db.seedUser({ name, role: 'admin', status });
  const session = await svc.db.seedSession({ userId: user.id, clientKind: 'admin-web', deviceName: 'console' });
  return {
    user,
    session,
    get: (path, options = {}) => svc.call('GET', path, { token: session.token, ...options }),
    send: (method, path, json, options = {}) =>
      svc.call(method, path, {
        token: session.token,
        json,
        ...options,
        headers: { 'x-korvel-admin': '1', ...(options.headers ?? {}) },
      }),
  };
}

// JSON with the keys of every object in byte order, as the server writes objects it builds.
export function sortedJson(value) {
  if (Array.isArray(value)) return `[${value.map(sortedJson).join(',')}]`;
  if (value && typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    return `{${keys.map((k) => `${JSON.stringify(k)}:${sortedJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}
