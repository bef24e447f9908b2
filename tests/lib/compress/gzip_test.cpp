// The streaming gzip decoder against streams made by the real gzip: one and
// several members, and the bound; truncated and malformed streams fail.

#include <gtest/gtest.h>

#include "compress/gzip.hpp"
#include "support/support.hpp"

namespace compress = nw::compress;

namespace {

struct Gunzipped {
  nw::Result<uint64_t> n;
  std::string out;
};

// Decodes `in`, handed over `piece` bytes at a time.
Gunzipped Gunzip(const std::string& in, uint64_t max = uint64_t{1} << 32, size_t piece = 1000) {
  size_t at = 0;
  Gunzipped g{0, {}};
  g.n = compress::GunzipStream(
      [&](char* buf, size_t n) -> nw::Result<size_t> {
        size_t take = std::min({n, piece, in.size() - at});
        std::copy_n(in.data() + at, take, buf);
        at += take;
        return take;
      },
      [&](std::string_view d) -> nw::Result<void> {
        g.out.append(d);
        return {};
      },
      max);
  return g;
}

std::string Gzip(const std::string& data) {
  nwtest::TempDir dir;
  {
    FILE* f = std::fopen(dir.File("in").c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  return nwtest::Run("gzip -c " + nwtest::ShellQuote(dir.File("in")));
}

TEST(GunzipStream, DecodesWhatGzipMakes) {
  if (!nwtest::HaveTool("gzip")) NW_PEER_MISSING("gzip is not installed");
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string gz = Gzip(data);
  auto g = Gunzip(gz);
  ASSERT_TRUE(g.n) << g.n.error().Message();
  EXPECT_EQ(*g.n, data.size());
  EXPECT_EQ(g.out, data);

  // Two members read as one stream, as gzip -d does.
  auto two = Gunzip(gz + Gzip("tail"));
  ASSERT_TRUE(two.n) << two.n.error().Message();
  EXPECT_EQ(two.out, data + "tail");

  // The bound: exactly the size passes, one byte less stops.
  EXPECT_TRUE(Gunzip(gz, data.size()).n);
  auto over = Gunzip(gz, data.size() - 1);
  ASSERT_FALSE(over.n);
  EXPECT_TRUE(over.n.error().Is(compress::ErrGunzipLimit));

  const std::string broken[] = {"", gz.substr(0, gz.size() / 2), gz.substr(0, gz.size() - 4), "not gzip at all",
                                gz + "trailing garbage"};
  for (const auto& b : broken) EXPECT_FALSE(Gunzip(b).n) << b.size();
}

}  // namespace
