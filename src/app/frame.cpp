#include "app/frame.hpp"

#include <filesystem>

#include "log/log.hpp"

namespace nw::app {

std::string DataFolderOf(const database::DB& db) {
  std::filesystem::path p(db.Path());
  return p.extension() == ".sqlite3" ? p.parent_path().string() : p.string();
}

void NotInThisBuild(const std::string& step) { nw::log::Infof("not in this build: %s", step); }

}  // namespace nw::app
