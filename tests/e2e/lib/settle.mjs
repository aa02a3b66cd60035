// Promise helpers for suites that watch requests while the server is under load.

// A request whose settled reply can be looked at without waiting: `state()` is null while the
// server has not answered.
export function tracked(promise) {
  let settled = null;
  const done = promise.then((reply) => {
    settled = reply;
    return reply;
  });
  return { done, state: () => settled };
}

// Rejects when `promise` takes longer than `ms`.
export function within(ms, promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no reply within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}
