-- wrk: POST /api/internal/messages/send to a random one of the seeded
-- opted-in numbers, each naming LW_BENCH_CALLBACK_URL as its callback_url
-- (intake.lua's load with events for a calling application).
package.path = os.getenv("LW_BENCH_DIR") .. "/?.lua;" .. package.path
local report = require("report")

local phones = tonumber(os.getenv("LW_BENCH_PHONES") or "10000")
local callback_url = os.getenv("LW_BENCH_CALLBACK_URL")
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
  local body = string.format('{"to":"+1415%d","body":"%s","callback_url":"%s"}',
                             2000000 + math.random(0, phones - 1), text, callback_url)
  return wrk.format("POST", "/api/internal/messages/send", headers, body)
end

function response(status, headers, body)
  report.count(state)
end

done = report.done
