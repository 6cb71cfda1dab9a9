-- wrk: POST /api/internal/messages/send to a random one of the seeded
-- opted-in numbers (+1415 2000000 .. +1415 2000000+LW_BENCH_PHONES-1).
package.path = os.getenv("LW_BENCH_DIR") .. "/?.lua;" .. package.path
local report = require("report")

local phones = tonumber(os.getenv("LW_BENCH_PHONES") or "10000")
local headers = {
  ["Authorization"] = "Bearer " .. os.getenv("LW_BENCH_TOKEN"),
  ["Content-Type"] = "application/json",
}
local text = "Your order has shipped and arrives tomorrow. Reply STOP to opt out."
local state = { done = 0, max = report.budget() }

function init(args)
  math.randomseed(os.time() + math.floor(os.clock() * 1e6) + tonumber(tostring({}):sub(8), 16))
end

function request()
  local body = string.format('{"to":"+1415%d","body":"%s"}', 2000000 + math.random(0, phones - 1), text)
  return wrk.format("POST", "/api/internal/messages/send", headers, body)
end

function response(status, headers, body)
  report.count(state)
end

done = report.done
