# Writes a C++ source that holds a file's bytes, so the program carries the
# file in its binary.
#   cmake -DIN=<file> -DOUT=<source> -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed.cmake
# A byte array rather than a string literal: the text is longer than the
# string length that ISO C++ compilers must accept, which -Wpedantic reports.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Twenty bytes to a line keep the generated file readable (CMake's regular
# expressions have no counted repetition).
string(REPEAT "0x..," 20 line)
string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")
get_filename_component(name "${IN}" NAME)
file(WRITE "${OUT}"
"// Generated from ${name} at build time; edit that file instead.
#include <string_view>

namespace ${NAMESPACE} {
namespace {
const unsigned char kBytes[${size} + 1] = {
  ${bytes}0x00};
}  // namespace

std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kBytes), ${size}}; }

}  // namespace ${NAMESPACE}
")
