-- Shared by the wrk scripts: a per-thread request budget and one summary
-- line in the form lw_bench prints, so scripts/bench reads both alike.
local report = {}

function report.budget()
  return tonumber(os.getenv("LW_BENCH_MAX_PER_THREAD") or "100000")
end

-- Call from response(): stops the thread once its budget is spent.
function report.count(state)
  state.done = state.done + 1
  if state.done >= state.max then wrk.thread:stop() end
end

function report.done(summary, latency)
  local e = summary.errors
  local errors = e.connect + e.read + e.write + e.timeout + e.status
  local seconds = summary.duration / 1e6
  io.write(string.format("rps=%.1f p50_ms=%.3f p99_ms=%.3f ok=%d errors=%d seconds=%.2f\n",
    (summary.requests - errors) / seconds, latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, summary.requests - errors, errors, seconds))
end

return report
