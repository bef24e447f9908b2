#pragma once
// Close-and-log and rollback-and-log: the entry names the code that called
// the helper.

#include <source_location>

#include "log/log.hpp"

namespace nw::log {

// The database layer's "transaction already committed or rolled back" error;
// RollbackLogError stays silent on it. Set by the database component.
const nw::Error* TxDoneError();
void SetTxDoneError(const nw::Error* e);

template <class C>
void CloseIgnoreError(C& c) {
  (void)c.Close();
}

template <class C>
void CloseLogError(C& c, LogLevel level, std::source_location loc = std::source_location::current()) {
  auto r = c.Close();
  if (!r) LogAt(level, loc, "%s", r.error().Message());
}

template <class R>
void RollbackIgnoreError(R& r) {
  (void)r.Rollback();
}

template <class R>
void RollbackLogError(R& r, LogLevel level, std::source_location loc = std::source_location::current()) {
  auto res = r.Rollback();
  if (res) return;
  if (const nw::Error* done = TxDoneError(); done && res.error().Is(*done)) return;
  LogAt(level, loc, "%s", res.error().Message());
}

}  // namespace nw::log
