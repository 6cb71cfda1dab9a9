-- wrk: signed delivery status callbacks read from LW_BENCH_CALLBACKS, one
-- "form body<TAB>signature" per line, signed before the run; each thread
-- walks the list from its own offset.
package.path = os.getenv("LW_BENCH_DIR") .. "/?.lua;" .. package.path
local report = require("report")

local callbacks = {}
for line in io.lines(os.getenv("LW_BENCH_CALLBACKS")) do
  local body, signature = line:match("^([^\t]+)\t(.+)$")
  if body then callbacks[#callbacks + 1] = { body = body, signature = signature } end
end
local state = { done = 0, max = report.budget() }
local next_index = 1

function init(args)
  math.randomseed(os.time() + math.floor(os.clock() * 1e6) + tonumber(tostring({}):sub(8), 16))
  next_index = math.random(1, #callbacks)
end

function request()
  local c = callbacks[next_index]
  next_index = next_index % #callbacks + 1
  return wrk.format("POST", "/webhooks/twilio/status", {
    ["Content-Type"] = "application/x-www-form-urlencoded",
    ["X-Twilio-Signature"] = c.signature,
  }, c.body)
end

function response(status, headers, body)
  report.count(state)
end

done = report.done
