/*
 * Feeds form bodies to the streaming multipart parser and checks the parts it reports. Input
 * arrives through Feed in pieces of any size; Complete then tells whether the closing boundary was
 * seen, and Parts or Find give name, kept head, full size and digest. The same two-part form
 * serves most tests, whole, split or cut short.
 */
#include "devicesim/multipart.hpp"

#include <gtest/gtest.h>

namespace nw::devicesim {
namespace {

const std::string kBoundary = "5f2a9c0e";
// The file's content holds a line that lacks just the last character of the boundary, so a partial
// match has to be given back as data.
const std::string kForm =
    "--5f2a9c0e\r\n"
    "Content-Disposition: form-data; name=\"command\"\r\n"
    "Content-Type: application/json\r\n"
    "\r\n"
    "{\"method\":\"upgrade\"}\r\n"
    "--5f2a9c0e\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"fimage\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "line one\r\n--5f2a9c0 not a boundary\r\nend\r\n"
    "--5f2a9c0e--\r\n";

TEST(Multipart, ReadsPartsWhateverTheChunking) {
  // Every split point, so that a boundary cut across two reads is found.
  for (size_t cut = 0; cut <= kForm.size(); ++cut) {
    // A fresh parser for each cut, as it carries state from one Feed to the next. Cuts at 0 and at
    // the full size make one piece empty.
    MultipartParser p(kBoundary, 1024);
    p.Feed(std::string_view(kForm).substr(0, cut));
    p.Feed(std::string_view(kForm).substr(cut));
    ASSERT_TRUE(p.Complete()) << "cut at " << cut << ": " << p.Error();
    ASSERT_EQ(p.Parts().size(), 2u);
    EXPECT_EQ(p.Parts()[0].name, "command");
    EXPECT_EQ(p.Parts()[0].head, "{\"method\":\"upgrade\"}");
    const Part* f = p.Find("file");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->filename, "fimage");
    EXPECT_EQ(f->content_type, "application/octet-stream");
    EXPECT_EQ(f->head, "line one\r\n--5f2a9c0 not a boundary\r\nend");
    EXPECT_EQ(f->size, f->head.size());
    // sha256sum of the file's content.
    EXPECT_EQ(f->sha256, "9427e031991765cc789fe23500f55efe6331b1fa6ac5ffed2bdbd1a5d4847e44");
  }
}

TEST(Multipart, KeepsOnlyTheHeadButCountsTheSize) {
  MultipartParser p(kBoundary, 4);
  p.Feed(kForm);
  ASSERT_TRUE(p.Complete());
  EXPECT_EQ(p.Find("file")->head, "line");
  // 10 + 26 + 3 bytes: two lines with their CRLF, then "end" without the CRLF that belongs to the
  // boundary.
  EXPECT_EQ(p.Find("file")->size, 39u);
}

TEST(Multipart, ABodyThatEndsEarlyIsIncomplete) {
  MultipartParser p(kBoundary, 1024);
  // The last 20 bytes include the closing boundary and "end", so the file part is open.
  p.Feed(kForm.substr(0, kForm.size() - 20));
  EXPECT_FALSE(p.Complete());
  EXPECT_EQ(p.Parts().back().sha256, "") << "a part that never ended has no digest";
  MultipartParser q(kBoundary, 1024);
  q.Feed("no boundary here at all");
  EXPECT_FALSE(q.Complete());
}

TEST(Multipart, FindsTheBoundaryOfAContentType) {
  EXPECT_EQ(MultipartParser::BoundaryOf("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(MultipartParser::BoundaryOf("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_FALSE(MultipartParser::BoundaryOf("application/json").has_value());
  EXPECT_FALSE(MultipartParser::BoundaryOf("multipart/form-data").has_value());
}

}  // namespace
}  // namespace nw::devicesim
