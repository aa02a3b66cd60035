-- wrk script of the authenticated load benchmarks: GET of one path with a bearer token that
-- changes with every request, so that the load spreads over many accounts and no account's own
-- request limit answers in place of the route. Thread i of n takes tokens i, i + n, i + 2n, ...
-- of the token file and goes round them in turn; each request is formatted once, in init, so
-- that the rotation costs the client no more than a fixed request.
-- Environment: KORVEL_TOKENS (one token a line), KORVEL_PATH, KORVEL_THREADS (wrk's -t).
local counter = 0

function setup(thread)
  thread:set("index", counter)
  counter = counter + 1
end

function init(args)
  local stride = tonumber(os.getenv("KORVEL_THREADS"))
  local path = os.getenv("KORVEL_PATH")
  requests = {}
  local k = 0
  for line in io.lines(os.getenv("KORVEL_TOKENS")) do
    if #line > 0 then
      if k % stride == index then
        table.insert(requests, wrk.format("GET", path, {["Authorization"] = "Bearer " .. line}))
      end
      k = k + 1
    end
  end
  if #requests == 0 then error("fewer tokens than threads") end
  current = 0
end

function request()
  current = current % #requests + 1
  return requests[current]
end
