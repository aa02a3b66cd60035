-- wrk script of the upload benchmark: PUT of one 64 KiB bundle with If-Match per user. Run it
-- with as many threads as connections, so each thread's responses are its one connection's and
-- answer its own requests in order. Each thread takes its users from the token file in turn,
-- each user with its own generation chain; a refusal resynchronises from x-sync-generation.
-- Environment: KORVEL_TOKENS (one token a line), KORVEL_BODY (the request body).
local threads = {}
local counter = 0

function setup(thread)
  thread:set("index", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

local function lines(path)
  local out = {}
  for line in io.lines(path) do
    if #line > 0 then table.insert(out, line) end
  end
  return out
end

function init(args)
  local all = lines(os.getenv("KORVEL_TOKENS"))
  local file = io.open(os.getenv("KORVEL_BODY"), "rb")
  body = file:read("*a")
  file:close()
  tokens, generations = {}, {}
  -- Thread i owns tokens i, i + n, i + 2n, ...
  local stride = tonumber(os.getenv("KORVEL_THREADS"))
  for k = index + 1, #all, stride do
    table.insert(tokens, all[k])
    table.insert(generations, 0)
  end
  current = 1
  ok, refused = 0, 0
end

function request()
  return wrk.format("PUT", "/api/v1/sync/bundles/skins", {
    ["Authorization"] = "Bearer " .. tokens[current],
    ["If-Match"] = '"' .. generations[current] .. '"',
    ["Content-Type"] = "application/json",
  }, body)
end

function response(status, headers, _)
  if status == 200 then
    ok = ok + 1
    generations[current] = generations[current] + 1
  else
    refused = refused + 1
    local g = headers["x-sync-generation"]
    if g then generations[current] = tonumber(g) end
  end
  current = current % #tokens + 1
end

function done(summary, latency, requests)
  local ok_total, refused_total = 0, 0
  for _, thread in ipairs(threads) do
    ok_total = ok_total + thread:get("ok")
    refused_total = refused_total + thread:get("refused")
  end
  io.write(string.format("upload answers: %d ok, %d refused\n", ok_total, refused_total))
end
