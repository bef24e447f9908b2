#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "deviceapi/quira/factorydefault.hpp"
#include "deviceapi/quira/fake.hpp"
#include "deviceapi/quira/image.hpp"
#include "deviceapi/quira/restart.hpp"
#include "deviceapi/quira/snapshot.hpp"

using namespace quiratest;
using nw::quira::AsError;
namespace snapshot = nw::quira::snapshot;

namespace {

// A smooth test picture with some detail.
nw::quira::Image Picture(int w, int h, int channels = 3) {
  nw::quira::Image img{w, h, channels, {}};
  img.Pixels.resize(static_cast<size_t>(w) * h * channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        double v = 128 + 60 * std::sin(x / 23.0 + c) + 50 * std::cos(y / 17.0 - c);
        img.Pixels[(static_cast<size_t>(y) * w + x) * channels + c] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
  return img;
}

std::string JPEG(int w, int h, int quality = 90, int channels = 3) {
  return *nw::quira::EncodeJPEG(Picture(w, h, channels), quality);
}

// `data` in a file of a temporary folder.
struct TempFile {
  explicit TempFile(const std::string& data, const std::string& name = "image.jpg") : path(dir.File(name)) {
    std::ofstream(path, std::ios::binary) << data;
  }
  nwtest::TempDir dir;
  std::string path;
};

// "W H Q" as identify reads the file (Q: the estimated JPEG quality).
std::string Identify(const std::string& jpeg) {
  TempFile f(jpeg);
  return nwtest::Run("identify -format '%w %h %Q' " + f.path + " 2>&1");
}

// The size djpeg decodes, from the header of its PPM/PGM output.
std::string DjpegSize(const std::string& jpeg) {
  TempFile f(jpeg);
  std::string ppm = nwtest::Run("djpeg -pnm " + f.path + " 2>/dev/null");
  // "P6\n80 60\n255\n..."
  size_t a = ppm.find('\n');
  size_t b = ppm.find('\n', a + 1);
  if (a == std::string::npos || b == std::string::npos) return "djpeg failed";
  return ppm.substr(a + 1, b - a - 1);
}

FakeAccessor::Answerer ImageAnswer(std::string jpeg) {
  return [jpeg](const Recorded&) { return Reply(200, jpeg); };
}
}  // namespace

TEST(Snapshot, FitsTheBoxesAndReencodesAtQuality25) {
  struct Case {
    int w, h;
    std::string thumb, normal;
  } cases[] = {
      {640, 480, "80 60", "352 264"},
      {1920, 1080, "80 45", "352 198"},
      {480, 640, "48 64", "264 352"},
      {300, 300, "64 64", "300 300"},
  };
  FakeDevice d;
  snapshot::Handler h(d.cgi);
  for (const auto& c : cases) {
    d.Answer(ImageAnswer(JPEG(c.w, c.h)));
    auto thumb = h.GetThumbnailSnapshot(ctx, d.device);
    auto normal = h.GetSnapshot(ctx, d.device);
    ASSERT_TRUE(thumb && normal);
    EXPECT_EQ(Identify(*thumb), c.thumb + " 25") << c.w << "x" << c.h;
    EXPECT_EQ(Identify(*normal), c.normal + " 25") << c.w << "x" << c.h;
    EXPECT_EQ(DjpegSize(*normal), c.normal);
  }
  EXPECT_EQ(d.Paths().back(), "vexo-cgi/jpg/image.cgi?resolution=CIF");
}

TEST(Snapshot, FitSizeRules) {
  using nw::quira::FitSize;
  EXPECT_EQ(FitSize(300, 300, 80, 64), std::make_pair(64, 64));
  EXPECT_EQ(FitSize(80, 64, 80, 64), std::make_pair(80, 64));
  EXPECT_EQ(FitSize(60, 200, 80, 64), std::make_pair(19, 64));  // narrow enough, too high
  EXPECT_EQ(FitSize(5000, 1, 80, 64), std::make_pair(80, 1));   // never below 1
  EXPECT_EQ(FitSize(1, 5000, 80, 64), std::make_pair(1, 64));
}

TEST(Snapshot, BigSnapshotIsTheDevicesImage) {
  FakeDevice d;
  std::string jpeg = JPEG(704, 576);
  d.Answer(ImageAnswer(jpeg));
  snapshot::Handler h(d.cgi);
  auto big = h.GetBigSnapshot(ctx, d.device);
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, jpeg);
  EXPECT_EQ(d.Paths(), std::vector<std::string>{"vexo-cgi/jpg/image.cgi?resolution=4CIF"});
  EXPECT_EQ(d.accessor->Last().Timeout, 10s);
}

TEST(Snapshot, BadRequestIsAskedAgainWithoutQuery) {
  FakeDevice d;
  std::string jpeg = JPEG(640, 480);
  d.Answer([&](const Recorded& r) {
    return r.URL.find('?') != std::string::npos ? Reply(400, "bad resolution")
                                                 : Reply(200, jpeg);
  });
  snapshot::Handler h(d.cgi);
  auto s = h.GetSnapshot(ctx, d.device);
  ASSERT_TRUE(s);
  EXPECT_EQ(Identify(*s), "352 264 25");
  EXPECT_EQ(d.Paths(), (std::vector<std::string>{"vexo-cgi/jpg/image.cgi?resolution=CIF", "vexo-cgi/jpg/image.cgi"}));

  // Other failures are not asked again.
  d.AnswerAll(503, "");
  auto f = h.GetBigSnapshot(ctx, d.device);
  ASSERT_FALSE(f);
  EXPECT_EQ(AsError(f.error())->StatusCode(), 503);
  EXPECT_EQ(d.Requests().size(), 3u);
}

TEST(Snapshot, AnswerThatIsNoJPEGIsAnError) {
  FakeDevice d;
  d.AnswerAll(200, "<html>login page</html>");
  snapshot::Handler h(d.cgi);
  for (auto r : {h.GetThumbnailSnapshot(ctx, d.device), h.GetSnapshot(ctx, d.device), h.GetBigSnapshot(ctx, d.device)}) {
    ASSERT_FALSE(r);
    ASSERT_NE(AsError(r.error()), nullptr);
    EXPECT_EQ(r.error().Message(), "status 200, the answer is not a JPEG image, http://192.0.2.10/");
  }
}

TEST(Snapshot, ImagesThatCannotBeProcessedAreReturnedAsTheyCame) {
  for (std::string bad : {std::string("\xFF\xD8\xFF\xE0 not really"), JPEG(640, 480).substr(0, 100)})
    EXPECT_EQ(snapshot::resizeToThumbnail(bad, 80, 64), bad);
  // An image whose data ends early still decodes (the rest is grey).
  std::string jpeg = JPEG(640, 480);
  EXPECT_EQ(Identify(snapshot::resizeToThumbnail(jpeg.substr(0, jpeg.size() / 2), 80, 64)), "80 60 25");
  // Grey images stay grey.
  auto grey = snapshot::resizeToThumbnail(JPEG(640, 480, 90, 1), 80, 64);
  EXPECT_EQ(Identify(grey), "80 60 25");
  EXPECT_EQ(nw::quira::DecodeJPEG(grey)->Channels, 1);
}

TEST(Snapshot, LanczosMatchesImageMagick) {
  // The same picture resized by ImageMagick's three-lobe Lanczos filter.
  auto src = Picture(640, 480);
  std::string ppm = "P6\n640 480\n255\n" + std::string(src.Pixels.begin(), src.Pixels.end());
  TempFile in(ppm, "picture.ppm");
  std::string out = nwtest::Run("convert " + in.path + " -filter Lanczos -define filter:lobes=3 -resize 80x60! ppm:- 2>/dev/null");
  ASSERT_GT(out.size(), 80u * 60 * 3);
  std::string want = out.substr(out.size() - 80 * 60 * 3);
  auto got = nw::quira::ResizeLanczos3(src, 80, 60);
  ASSERT_EQ(got.Pixels.size(), want.size());
  double sum = 0;
  int worst = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    int diff = std::abs(int(got.Pixels[i]) - int(static_cast<uint8_t>(want[i])));
    sum += diff;
    worst = std::max(worst, diff);
  }
  EXPECT_LT(sum / want.size(), 1.0);
  EXPECT_LE(worst, 6);
}

TEST(Restart, GetsTheRestartCGIAndDropsTheDeviceErrorType) {
  FakeDevice d;
  nw::quira::restart::Handler h(d.cgi);
  d.AnswerAll(200, "Restarting");
  ASSERT_TRUE(h.RestartDevice(ctx, d.device));
  EXPECT_EQ(d.Paths(), std::vector<std::string>{"vexo-cgi/restart.cgi"});
  EXPECT_EQ(d.accessor->Last().Timeout, 10s);

  d.AnswerAll(401, "");
  auto r = h.RestartDevice(ctx, d.device);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "could not restart device: status 401 unauthorized, failed to GET: "
            "http://192.0.2.10/vexo-cgi/restart.cgi\"401 Unauthorized\"\n\"\", http://192.0.2.10/");
  EXPECT_EQ(AsError(r.error()), nullptr);
}

TEST(FactoryDefault, StatusDecides) {
  FakeDevice d;
  nw::quira::factorydefault::Handler h(d.cgi);
  d.AnswerAll(200, "");
  ASSERT_TRUE(h.HardFactoryDefault(d.device));
  EXPECT_EQ(d.Paths(), std::vector<std::string>{"vexo-cgi/hardfactorydefault.cgi"});
  EXPECT_EQ(d.accessor->Last().Method, "GET");
  EXPECT_EQ(d.accessor->Last().Header.Get("Vexo-Orig-sw"), "true");

  d.AnswerAll(500, "");
  EXPECT_EQ(h.HardFactoryDefault(d.device).error().Message(), "incorrect status code 500");

  d.Answer([](const Recorded&) -> nw::Result<http::Response> { return nw::Err("connection refused"); });
  auto r = h.HardFactoryDefault(d.device);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to send request: status 0, connection refused, http://192.0.2.10/");
  ASSERT_NE(AsError(r.error()), nullptr);
  EXPECT_EQ(AsError(r.error())->StatusCode(), 0);
}
