/*
 * Compiles the fixture header and registers one test that checks nothing.
 */
#include "devicesim/devicesim_fixture.hpp"
#include <gtest/gtest.h>
TEST(Placeholder, X) {}
