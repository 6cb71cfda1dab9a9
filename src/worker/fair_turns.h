// FairTurns: whose turn it is among the applications with due messages.
// The turns go round in a fixed order (by application id): after an
// application is served, the next one in that order with something due
// goes, so one application's backlog holds another's message back by at
// most one claim per application with messages due.
//
// Owns: the last application served. Not thread-safe: the worker uses it
// under its claim lock.
#ifndef LARK_WIRE_WORKER_FAIR_TURNS_H_
#define LARK_WIRE_WORKER_FAIR_TURNS_H_

#include <string>
#include <vector>

namespace lw {

class FairTurns {
 public:
  // The application to serve next among `due` (sorted, distinct, not
  // empty): the first one after the last served, wrapping round.
  const std::string& next(const std::vector<std::string>& due) const;
  void served(const std::string& appId) { last_ = appId; }

 private:
  std::string last_;
};

}  // namespace lw

#endif  // LARK_WIRE_WORKER_FAIR_TURNS_H_
