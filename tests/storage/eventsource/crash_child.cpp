// Writes devices from several threads until it is killed. After each commit
// it prints "done <DeviceID> <Version>". Every write sets HTTPPort to the
// version it will have and the password to "pw-<version>", so a reader can
// check each stored record against itself.
//
//   eventstore_crash_child <data folder> <threads> <seed>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/record/test_records.hpp"
#include "storage/database/open.hpp"
#include "storage/eventsource/store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string folder = argv[1];
  int threads = std::atoi(argv[2]);
  unsigned seed = static_cast<unsigned>(std::atoi(argv[3]));
  nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Error, {}));
  nw::database::SetCurrentProgramDBVersion(40);
  auto db = nw::database::MustOpenCreateDB(folder);
  auto store = nw::eventsource::Handler::New(db);
  store->MustAddEntityType<nwtest::Device>();
  std::mutex outMu;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(seed * 100 + static_cast<unsigned>(t));
      for (;;) {
        std::string id = "T" + std::to_string(t) + "-" + std::to_string(rng() % 5);
        auto tx = store->MustBegin(true);
        nwtest::Device d;
        uint64_t next = 1;
        if (tx.TryGet(id, &d)) next = d.Version + 1;
        d.DeviceID = id;
        d.IP = "10.0.0." + std::to_string(t);
        d.PresentationURL = "http://" + *d.IP;
        d.HTTPPort = static_cast<int>(next);
        d.Password = "pw-" + std::to_string(next);
        d.InstalledApplications = std::vector<nwtest::App>(rng() % 4);
        tx.MustPut(d);
        tx.MustCommit();
        std::string line = "done " + id + " " + std::to_string(next) + "\n";
        std::lock_guard l(outMu);
        if (::write(1, line.data(), line.size()) < 0) std::_Exit(3);
      }
    });
  }
  for (auto& t : ts) t.join();
}
