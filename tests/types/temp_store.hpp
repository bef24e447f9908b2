#pragma once
// An event store on a new database of version 40 in a temporary folder.

#include <memory>
#include <string>

#include "database/open.hpp"
#include "database/testutil.hpp"
#include "eventsource/store.hpp"

namespace nwtest {

struct TempStore {
  TempStore() {
    nw::database::detail::ResetProgramDBVersion();
    nw::database::SetCurrentProgramDBVersion(40);
    // The first open lays down the tables, the second stores the version.
    nw::database::MustOpenCreateDB(dir.path);
    nw::eventsource::HandlerOptions opts;
    opts.statisticsThread = false;
    store = nw::eventsource::Handler::New(nw::database::MustOpenCreateDB(dir.path), opts);
  }
  ~TempStore() { nw::database::detail::ResetProgramDBVersion(); }
  std::string File() const { return dir.File(nw::database::kDBFileName); }

  TempDir dir;
  std::shared_ptr<nw::eventsource::Handler> store;
};

}  // namespace nwtest
