// Intake::queueBatch: many requests, their accepted messages stored a chunk
// to a transaction.
#include <optional>

#include "intake/intake.h"

namespace lw {

std::vector<StatusOr<Json>> Intake::queueBatch(const std::vector<OutboundRequest>& requests) {
  std::vector<StatusOr<Json>> results(requests.size(),
                                      StatusOr<Json>(absl::InternalError("not decided")));
  std::vector<Prepared> prepared(requests.size());
  std::vector<size_t> chunk;
  auto flush = [&] {
    if (!chunk.empty()) storeChunk(requests, prepared, chunk, results);
    chunk.clear();
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    StatusOr<Prepared> p = prepare(requests[i]);
    if (!p.ok()) {
      results[i] = p.status();
      continue;
    }
    prepared[i] = *std::move(p);
    chunk.push_back(i);
    if (chunk.size() == kBatchChunk) flush();
  }
  flush();
  return results;
}

void Intake::storeChunk(const std::vector<OutboundRequest>& requests,
                        std::vector<Prepared>& prepared, const std::vector<size_t>& indexes,
                        std::vector<StatusOr<Json>>& results) {
  std::vector<GateVerdict> verdicts(indexes.size());
  // Allowed by the gate but over its application's daily limit.
  std::vector<std::optional<Status>> overQuota(indexes.size());
  // Each message is decided inside the transaction that stores it, as a
  // single send is; a refusal stores nothing for that message only. A
  // read or write the database failed ends the transaction for all.
  Status stored = db_.withTx([&](Conn& c) -> Status {
    for (size_t k = 0; k < indexes.size(); ++k) {
      const OutboundRequest& r = requests[indexes[k]];
      Prepared& p = prepared[indexes[k]];
      verdicts[k] = gate_.decideIn(c, p.candidate);
      if (verdicts[k].refusal == Refusal::kLookupFailed) return refusalError(verdicts[k]);
      if (!verdicts[k].allowed()) continue;
      if (!p.rows.consentFinalizeStatus.empty()) {
        p.rows.consentBasis = verdicts[k].consentLastChange;
      }
      overQuota[k].reset();
      if (Status s = countDaily(c, r); !s.ok()) {
        if (!isKind(s, ErrorKind::kQuotaExceeded)) return s;
        overQuota[k] = s;
        continue;
      }
      if (Status s = queue_.insertOutboundIn(c, p.rows); !s.ok()) return s;
      if (r.alsoInTx) {
        if (Status s = r.alsoInTx(c, p.answer); !s.ok()) return s;
      }
    }
    return absl::OkStatus();
  });
  if (!stored.ok()) {
    // Nothing of the chunk was stored: each message gets its own
    // transaction and its own answer, so one bad write fails only itself.
    for (size_t i : indexes) results[i] = queueOutbound(requests[i]);
    return;
  }
  for (size_t k = 0; k < indexes.size(); ++k) {
    const size_t i = indexes[k];
    if (!verdicts[k].allowed()) {
      noteRefusal(requests[i], prepared[i], verdicts[k]);
      results[i] = refusalError(verdicts[k]);
      continue;
    }
    if (overQuota[k]) {
      results[i] = *overQuota[k];
      continue;
    }
    committed(prepared[i].answer, prepared[i].rows.from);
    results[i] = prepared[i].answer;
  }
}

}  // namespace lw
