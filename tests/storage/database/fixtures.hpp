#pragma once
// A test with a temporary data folder and the program's schema version 40,
// forgotten again afterwards so that every test sets it afresh.

#include <gtest/gtest.h>

#include "storage/database/open.hpp"
#include "storage/database/testutil.hpp"

namespace nwtest {

class ProgramVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nw::database::detail::ResetProgramDBVersion();
    nw::database::SetCurrentProgramDBVersion(40);
  }
  void TearDown() override { nw::database::detail::ResetProgramDBVersion(); }
  std::string File() const { return dir.File(nw::database::kDBFileName); }
  TempDir dir;
};

}  // namespace nwtest
