// Intake::queueBatch: many requests, their accepted messages stored a chunk
// to a transaction.
#include <algorithm>
#include <optional>

#include "absl/container/flat_hash_set.h"
#include "intake/intake.h"

namespace lw {

std::vector<StatusOr<Json>> Intake::queueBatch(const std::vector<OutboundRequest>& requests,
                                               const ChunkHook& alsoInChunk) {
  std::vector<StatusOr<Json>> results(requests.size(),
                                      StatusOr<Json>(absl::InternalError("not decided")));
  const CarrierMap carriers = knownCarriersOf(requests);
  std::vector<Prepared> prepared(requests.size());
  std::vector<size_t> chunk;
  auto flush = [&] {
    if (!chunk.empty()) storeChunk(requests, prepared, chunk, alsoInChunk, results);
    chunk.clear();
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    StatusOr<Prepared> p = prepare(requests[i], &carriers);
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

Intake::CarrierMap Intake::knownCarriersOf(const std::vector<OutboundRequest>& requests) {
  absl::flat_hash_set<std::string> seen;
  std::vector<std::string> phones;
  for (const OutboundRequest& r : requests) {
    if (seen.insert(r.to).second) phones.push_back(r.to);
  }
  return carrier_.lastKnownCarriers(phones);
}

void Intake::storeChunk(const std::vector<OutboundRequest>& requests,
                        std::vector<Prepared>& prepared, const std::vector<size_t>& indexes,
                        const ChunkHook& alsoInChunk, std::vector<StatusOr<Json>>& results) {
  std::vector<GateVerdict> verdicts(indexes.size());
  // Allowed by the gate but over its application's daily limit.
  std::vector<std::optional<Status>> overQuota(indexes.size());
  Status stored = db_.withTx([&](Conn& c) -> Status {
    return storeChunkIn(c, requests, prepared, indexes, alsoInChunk, verdicts, overQuota);
  });
  if (!stored.ok()) {
    // Nothing of the chunk was stored: each message gets its own
    // transaction and its own answer, so one bad write fails only itself.
    for (size_t i : indexes) {
      OutboundRequest alone = requests[i];
      if (alsoInChunk) {
        alone.alsoInTx = [&, i](Conn& c, const Json& answer) -> Status {
          if (requests[i].alsoInTx) {
            if (Status s = requests[i].alsoInTx(c, answer); !s.ok()) return s;
          }
          return alsoInChunk(c, {StoredItem{i, &answer}});
        };
      }
      results[i] = queueOutbound(alone);
    }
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

Status Intake::storeChunkIn(Conn& c, const std::vector<OutboundRequest>& requests,
                            std::vector<Prepared>& prepared, const std::vector<size_t>& indexes,
                            const ChunkHook& alsoInChunk, std::vector<GateVerdict>& verdicts,
                            std::vector<std::optional<Status>>& overQuota) {
  std::vector<std::string> phones;
  for (size_t i : indexes) phones.push_back(prepared[i].rows.to);
  StatusOr<GateReads> reads = gate_.readManyIn(c, std::move(phones));
  if (!reads.ok()) return reads.status();
  // Each message is decided in turn, as a single send is, inside the
  // transaction that stores it; a refusal stores nothing for that message
  // only. A read or write the database failed ends the transaction for all.
  std::vector<const NewOutbound*> rows;
  std::vector<StoredItem> stored;
  for (size_t k = 0; k < indexes.size(); ++k) {
    const OutboundRequest& r = requests[indexes[k]];
    Prepared& p = prepared[indexes[k]];
    verdicts[k] = gate_.decideWithIn(c, *reads, p.candidate);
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
    // The next message to the number finds this one's opt-out pending.
    if (p.rows.consentFinalizeStatus == "out") reads->pendingOptOut.insert(p.rows.to);
    rows.push_back(&p.rows);
    stored.push_back({indexes[k], &p.answer});
  }
  if (Status s = queue_.insertOutboundManyIn(c, rows); !s.ok()) return s;
  for (const StoredItem& item : stored) {
    const OutboundRequest& r = requests[item.request];
    if (!r.alsoInTx) continue;
    if (Status s = r.alsoInTx(c, *item.answer); !s.ok()) return s;
  }
  if (alsoInChunk && !stored.empty()) return alsoInChunk(c, stored);
  return absl::OkStatus();
}

}  // namespace lw
