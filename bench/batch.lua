-- wrk: POST /api/internal/messages/batch with LW_BENCH_BATCH_SIZE messages a
-- request to random seeded opted-in numbers (+1415 2000000 ..
-- +1415 2000000+LW_BENCH_PHONES-1), each with an idempotency key of its own
-- (none when LW_BENCH_BATCH_KEYS=0). Prints the summary line of report.lua
-- followed by the messages accepted (items answered 202) per second.
package.path = os.getenv("LW_BENCH_DIR") .. "/?.lua;" .. package.path
local report = require("report")

local phones = tonumber(os.getenv("LW_BENCH_PHONES") or "10000")
local size = tonumber(os.getenv("LW_BENCH_BATCH_SIZE") or "1000")
local keys = os.getenv("LW_BENCH_BATCH_KEYS") ~= "0"
local headers = {
  ["Authorization"] = "Bearer " .. os.getenv("LW_BENCH_TOKEN"),
  ["Content-Type"] = "application/json",
}
local text = "Your order has shipped and arrives tomorrow. Reply STOP to opt out."
local state = { done = 0, max = report.budget() }
local threads = {}

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  math.randomseed(os.time() + math.floor(os.clock() * 1e6) + tonumber(tostring({}):sub(8), 16))
  -- Keys unique to this thread of this run.
  prefix = string.format("bk-%d-%d-%d", os.time(), id, math.random(0, 1e9))
  sent = 0
  accepted = 0
end

function request()
  local items = {}
  for i = 1, size do
    local to = 2000000 + math.random(0, phones - 1)
    if keys then
      items[i] = string.format('{"to":"+1415%d","body":"%s","idempotency_key":"%s-%d"}',
        to, text, prefix, sent + i)
    else
      items[i] = string.format('{"to":"+1415%d","body":"%s"}', to, text)
    end
  end
  sent = sent + size
  return wrk.format("POST", "/api/internal/messages/batch", headers,
    '{"messages":[' .. table.concat(items, ",") .. "]}")
end

function response(status, headers, body)
  if status == 200 then
    local _, n = body:gsub('"status":202', "")
    accepted = accepted + n
  end
  report.count(state)
end

function done(summary, latency, requests)
  report.done(summary, latency)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("accepted") end
  io.write(string.format("accepted=%d mps=%.1f\n", total, total / (summary.duration / 1e6)))
end
