// IdempotencyKeys: the answers given to requests that carried an
// Idempotency-Key header, so that a client's retry is answered again instead
// of being carried out twice.
//
// A key is reserved before its request runs (insert first: the primary key
// lets one of two concurrent repeats through), and its answer is stored when
// the request ends. For a request that queues a message the answer is stored
// in the transaction that queues it (recordInTx), so the message and the
// answer commit together or not at all. A key lives 24 hours from its
// reservation; expired keys are swept on use.
//
// Owns: the sms_idempotency_keys rows. Thread-safe.
#ifndef LARK_WIRE_STORAGE_IDEMPOTENCY_KEYS_H_
#define LARK_WIRE_STORAGE_IDEMPOTENCY_KEYS_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/time/time.h"
#include "core/errors.h"
#include "storage/db.h"

namespace lw {

// The statement the start-up step runs; safe to run at every start.
extern const char kCreateIdempotencyKeysTable[];

// An answer as it was written: status and body (JSON text).
struct StoredAnswer {
  int status = 0;
  std::string body;
};

// The reservation a request holds while it runs.
struct IdempotencyClaim {
  std::string key;
  std::string token;  // this reservation's own; a takeover replaces it
};

class IdempotencyKeys {
 public:
  static constexpr size_t kMaxKeyLength = 255;
  static constexpr absl::Duration kLifetime = absl::Hours(24);
  // A reservation without an answer for this long belongs to a request that
  // died; a repeat may take it over (the dead request stored nothing: its
  // message and its answer would have committed together).
  static constexpr absl::Duration kAbandonedAfter = absl::Minutes(1);

  explicit IdempotencyKeys(Pool& db) : db_(db) {}
  IdempotencyKeys(const IdempotencyKeys&) = delete;
  IdempotencyKeys& operator=(const IdempotencyKeys&) = delete;

  // OK for 1 to kMaxKeyLength visible ASCII characters; otherwise a
  // kInvalidInput error saying so.
  static Status checkKey(std::string_view key);

  // What identifies a request under its key: the method, the path and the
  // body (a JSON body in a canonical form, so the order of its keys and its
  // white space do not matter), as SHA-256 in hexadecimal.
  static std::string fingerprint(std::string_view method, std::string_view path,
                                 std::string_view body);

  enum class Outcome {
    kReserved,  // run the request; `claim` holds the key
    kReplay,    // answer `answer` again
    kMismatch,  // the key was used for another request
    kInFlight,  // a request with this key is running now
  };
  struct Reservation {
    Outcome outcome = Outcome::kReserved;
    IdempotencyClaim claim;
    StoredAnswer answer;
  };
  StatusOr<Reservation> reserve(std::string_view key, std::string_view fingerprint);
  // reserve() for many requests (each with its key and fingerprint), in the
  // same order. Keys new to the table are reserved in one statement; a key
  // already there, or named twice in `requests`, goes through reserve()
  // alone, so each answer is what reserve() would have given in turn.
  struct KeyedRequest {
    std::string key;
    std::string fingerprint;
  };
  std::vector<StatusOr<Reservation>> reserveMany(const std::vector<KeyedRequest>& requests);

  // Stores the answer on `c`, inside the caller's transaction. A kConflict
  // error when the reservation is no longer the claim's (taken over).
  static Status recordInTx(Conn& c, const IdempotencyClaim& claim, const StoredAnswer& answer);
  // The same for many claims (distinct keys) in one statement; kConflict
  // when any of them was taken over, and then none is stored once the
  // caller rolls back.
  struct ClaimAnswer {
    IdempotencyClaim claim;
    StoredAnswer answer;
  };
  static Status recordManyInTx(Conn& c, const std::vector<ClaimAnswer>& answers);
  // The same on a connection of its own.
  Status record(const IdempotencyClaim& claim, const StoredAnswer& answer);
  // Gives the key up, for a request whose answer must not be repeated (a
  // server error): the next request with the key runs afresh.
  void release(const IdempotencyClaim& claim);

  // Deletes expired keys; answers how many.
  StatusOr<uint64_t> sweepExpired();

  // Moves the key's reservation and expiry back by `age`, as if it had been
  // made that long ago.
  Status ageForTest(std::string_view key, absl::Duration age);

 private:
  // At most one sweep a minute, run by whichever request comes first.
  void maybeSweep();
  // Which of `keys` have a row.
  StatusOr<absl::flat_hash_set<std::string>> existingKeys(
      const std::vector<std::string_view>& keys);
  // Reserves the keys of requests[which] in one insert, answers in `out`.
  Status reserveAllIn(const std::vector<KeyedRequest>& requests, const std::vector<size_t>& which,
                      std::vector<StatusOr<Reservation>>& out);

  Pool& db_;
  std::atomic<int64_t> nextSweepUnixSeconds_{0};
};

}  // namespace lw

#endif  // LARK_WIRE_STORAGE_IDEMPOTENCY_KEYS_H_
