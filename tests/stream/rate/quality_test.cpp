/*
 * Tests for the quality planner. PlanQuality turns a bias from 0 to 100, the preferences and
 * DisplayCaps into a QualityPlan of bitrates, picture size, frame rate, pacing, FEC bounds and
 * playout delay. PickColorDepth and PickChromaMode choose modes from caps flags, and ClampFecRatio
 * maps loss into the plan's FEC bounds. QualitySample reduces a measurement to network and device
 * pressure. QualityController smooths those pressures, moves a target bias, and re-plans at
 * multiples of 25 at most once per five seconds, and only when automatic is set.
 */
#include "stream/rate/quality.h"

#include <string_view>

#include <gtest/gtest.h>

namespace kx::stream {
namespace {

// A 1080p display that allows up to 4K encodes: no size limit from the caps.
DisplayCaps OpenCaps() {
  DisplayCaps caps;
  caps.nativeWidth = 1920;
  caps.nativeHeight = 1080;
  caps.maxWidth = 3840;
  caps.maxHeight = 2160;
  caps.refreshHz = 60;
  return caps;
}

// The native flag set here lets plans go past 1080p and 60 fps at high enough bias, as the size
// and frame-rate tests show.
DisplayCaps Native(int w, int h, int hz) {
  DisplayCaps caps = OpenCaps();
  caps.nativeWidth = w;
  caps.nativeHeight = h;
  caps.refreshHz = hz;
  caps.flags[kCapNative] = 1;
  return caps;
}

TEST(PlanQuality, BiasAnchors) {
  struct Case {
    int bias;
    DisplayCaps caps;
    uint32_t minRate, maxRate, startRate;
    int w, h, fps, pacing;
    bool native, lowLatency;
    double fecFloor, fecCeiling;
    int64_t playoutUs;
  };
  // The values at biases 0, 50 and 100 are fixed, and biases in between interpolate linearly
  // within their half. At 30, min is 300000 + 0.6 x 700000 = 720000, max is 4000000 + 0.6 x
  // 16000000 = 13600000, and playout is 150000 - 0.6 x 70000 = 108000. The start rate is max / 3,
  // truncated, and the FEC ceiling is always twice the floor.
  const Case cases[] = {
      {0, OpenCaps(), 300000, 4000000, 1333333, 1280, 720, 30, 0, false, true, 0.2, 0.4, 150000},
      {50, OpenCaps(), 1000000, 20000000, 6666666, 1920, 1080, 60, 1, false, true, 0.1, 0.2, 80000},
      {100, OpenCaps(), 2000000, 50000000, 16666666, 1280, 720, 30, 2, false, false, 0.05, 0.1,
       60000},
      {100, Native(2560, 1440, 144), 2000000, 50000000, 16666666, 2560, 1440, 144, 2, true, false,
       0.05, 0.1, 60000},
      {30, OpenCaps(), 720000, 13600000, 4533333, 1280, 720, 60, 1, false, true, 0.14, 0.28,
       108000},
      {29, OpenCaps(), 706000, 13280000, 4426666, 1280, 720, 60, 0, false, true, 0.142, 0.284,
       109400},
      {60, OpenCaps(), 1200000, 26000000, 8666666, 1920, 1080, 60, 1, false, true, 0.09, 0.18,
       76000},
      // native follows the flag from 70, while the size limit lifts only at 80.
      {70, Native(2560, 1440, 60), 1400000, 32000000, 10666666, 1920, 1080, 60, 2, true, true, 0.08,
       0.16, 72000},
      // Truncation, not rounding: the formulas give 10719999.999... and
      // 30799999.999...
      {21, OpenCaps(), 594000, 10719999, 3573333, 1280, 720, 60, 0, false, true, 0.2 - 0.1 * 0.42,
       0.4 - 0.2 * 0.42, 120600},
      {68, OpenCaps(), 1360000, 30799999, 10266666, 1920, 1080, 60, 1, false, true,
       0.1 - 0.05 * 0.36, 0.2 - 0.1 * 0.36, 72800},
  };
  const QualityPrefs prefs;
  for (const Case& c : cases) {
    // Pacing goes from 0 to 1 between bias 29 and 30 and reaches 2 by 70. lowLatency drops only at
    // 100 among these cases, and at 100 OpenCaps gets 720p because the size limit returns there
    // without the native flag.
    const QualityPlan p = PlanQuality(c.bias, prefs, c.caps);
    SCOPED_TRACE("bias " + std::to_string(c.bias));
    EXPECT_EQ(p.bias, c.bias);
    EXPECT_EQ(p.minBitrate, c.minRate);
    EXPECT_EQ(p.maxBitrate, c.maxRate);
    EXPECT_EQ(p.startBitrate, c.startRate);
    EXPECT_EQ(p.width, c.w);
    EXPECT_EQ(p.height, c.h);
    EXPECT_EQ(p.fps, c.fps);
    // OpenCaps does not set refreshMilliHz, and these plans expect fps x 1000.
    EXPECT_EQ(p.frameRateMilliHz, static_cast<uint32_t>(c.fps) * 1000);
    EXPECT_EQ(p.pacingMode, c.pacing);
    EXPECT_EQ(p.native, c.native);
    EXPECT_EQ(p.lowLatency, c.lowLatency);
    EXPECT_DOUBLE_EQ(p.fecFloor, c.fecFloor);
    EXPECT_DOUBLE_EQ(p.fecCeiling, c.fecCeiling);
    EXPECT_EQ(p.playoutUs, c.playoutUs);
  }
}

TEST(PlanQuality, BiasOutsideTheRangeIsClamped) {
  const QualityPrefs prefs;
  // An out-of-range bias is clamped first, so the plan matches bias 0 or 100 exactly.
  const QualityPlan low = PlanQuality(-40, prefs, OpenCaps());
  EXPECT_EQ(low.bias, 0);
  EXPECT_EQ(low.minBitrate, 300000u);
  EXPECT_EQ(low.maxBitrate, 4000000u);
  const QualityPlan high = PlanQuality(400, prefs, OpenCaps());
  EXPECT_EQ(high.bias, 100);
  EXPECT_EQ(high.maxBitrate, 50000000u);
}

TEST(PlanQuality, PreferredBitrateCap) {
  struct Case {
    uint32_t cap;
    uint32_t minRate, maxRate, startRate;
  };
  // A cap below the bias's maximum replaces it. The start rate stays max / 3 but never falls below
  // the minimum, so 2000000 / 3 = 666666 rises to 1000000. A cap under the minimum pulls both the
  // minimum and the start down to it.
  const Case cases[] = {
      {3000000, 1000000, 3000000, 1000000},    // a third equals the minimum
      {2000000, 1000000, 2000000, 1000000},    // a third below it: the minimum
      {500000, 500000, 500000, 500000},        // below the minimum: both follow
      {90000000, 1000000, 20000000, 6666666},  // above the bias's maximum: ignored
      {0, 1000000, 20000000, 6666666},         // 0 is no cap
  };
  for (const Case& c : cases) {
    QualityPrefs prefs;
    prefs.maxBitrate = c.cap;
    const QualityPlan p = PlanQuality(50, prefs, OpenCaps());
    EXPECT_EQ(p.minBitrate, c.minRate) << c.cap;
    EXPECT_EQ(p.maxBitrate, c.maxRate) << c.cap;
    EXPECT_EQ(p.startBitrate, c.startRate) << c.cap;
  }
}

TEST(PlanQuality, PictureSize) {
  struct Case {
    const char* why;
    int bias, nativeW, nativeH, maxW, maxH;
    bool nativeFlag;
    int w, h;
  };
  // The native size is scaled down, keeping its aspect, to fit both the caps maximum and the
  // bias's limit, and is then made even. A 1080 x 1920 display under a 1080-high limit is 607.5
  // wide, which becomes 606. Caps under 640 x 360 are read as 640 x 360, and a zero width ends at
  // 2.
  const Case cases[] = {
      {"1440p under a 1080p cap at 50", 50, 2560, 1440, 1920, 1080, false, 1920, 1080},
      {"1440p at 20: the 720p limit", 20, 2560, 1440, 1920, 1080, false, 1280, 720},
      {"small caps count as 640 x 360", 50, 1920, 1080, 100, 100, false, 640, 360},
      {"never scaled up", 50, 1024, 768, 3840, 2160, false, 1024, 768},
      {"odd native size made even", 50, 1365, 767, 3840, 2160, false, 1364, 766},
      {"height limits a tall display", 50, 1080, 1920, 3840, 2160, false, 606, 1080},
      {"native flag at 80 lifts the limit", 80, 3840, 2160, 3840, 2160, true, 3840, 2160},
      {"native flag below 80 does not", 79, 3840, 2160, 3840, 2160, true, 1920, 1080},
      {"no native flag: 1080p to 94", 94, 3840, 2160, 3840, 2160, false, 1920, 1080},
      {"no native flag: 720p from 95", 95, 3840, 2160, 3840, 2160, false, 1280, 720},
      {"zero native size gives the smallest picture", 50, 0, 1080, 1920, 1080, false, 2, 1080},
  };
  const QualityPrefs prefs;
  for (const Case& c : cases) {
    DisplayCaps caps = OpenCaps();
    caps.nativeWidth = c.nativeW;
    caps.nativeHeight = c.nativeH;
    caps.maxWidth = c.maxW;
    caps.maxHeight = c.maxH;
    caps.flags[kCapNative] = c.nativeFlag;
    const QualityPlan p = PlanQuality(c.bias, prefs, caps);
    EXPECT_EQ(p.width, c.w) << c.why;
    EXPECT_EQ(p.height, c.h) << c.why;
  }
}

TEST(PlanQuality, FrameRate) {
  struct Case {
    const char* why;
    int bias, refreshHz;
    uint32_t refreshMilliHz;
    int maxFps;
    bool nativeFlag;
    int fps;
    uint32_t milliHz;
  };
  // fps is the refresh, with 0 read as 60 and at most 240. Without the native flag it is limited
  // to 60. It drops to 30 below bias 15 and from bias 85, and follows a preferred cap, but never
  // goes under 15. A fractional refreshMilliHz survives while fps stays at the refresh; a lowered
  // fps gets fps x 1000.
  const Case cases[] = {
      {"59.94 Hz kept at 60 fps", 50, 60, 59940, 0, false, 60, 59940},
      {"59.94 Hz at 30 fps is plain", 90, 60, 59940, 0, false, 30, 30000},
      {"refresh 0 counts as 60", 50, 0, 0, 0, false, 60, 60000},
      {"refresh capped at 240", 50, 500, 0, 0, true, 240, 240000},
      {"without native flag at most 60", 50, 144, 0, 0, false, 60, 60000},
      {"native flag keeps 144", 50, 144, 143856, 0, true, 144, 143856},
      {"bias 14 caps at 30 even with native flag", 14, 144, 0, 0, true, 30, 30000},
      {"bias 15 lifts that cap", 15, 144, 0, 0, true, 144, 144000},
      {"preferred cap below refresh", 50, 60, 0, 24, false, 24, 24000},
      {"preferred cap at refresh is no cap", 50, 60, 0, 60, false, 60, 60000},
      {"never below 15", 50, 60, 0, 5, false, 15, 15000},
      {"bias 84 still 60", 84, 60, 0, 0, false, 60, 60000},
      {"bias 85 drops to 30", 85, 60, 0, 0, false, 30, 30000},
  };
  for (const Case& c : cases) {
    DisplayCaps caps = OpenCaps();
    caps.refreshHz = c.refreshHz;
    caps.refreshMilliHz = c.refreshMilliHz;
    caps.flags[kCapNative] = c.nativeFlag;
    QualityPrefs prefs;
    prefs.maxFps = c.maxFps;
    const QualityPlan p = PlanQuality(c.bias, prefs, caps);
    EXPECT_EQ(p.fps, c.fps) << c.why;
    EXPECT_EQ(p.frameRateMilliHz, c.milliHz) << c.why;
  }
}

TEST(PickColorDepth, Table) {
  struct Case {
    ColorMode pref;
    bool tenBit, full;
    int bias;
    uint8_t mode;
  };
  // Mode 1 is where every preference falls back. Bit10 needs the ten-bit pair for mode 2. Yuv444
  // needs the 4:4:4 pair for mode 3 and falls back to 2 with only the ten-bit pair. Auto upgrades
  // at bias 49 but not at 50, and Hdr at 10 but not at 60, while Bit10 and Yuv444 keep their modes
  // at bias 90.
  const Case cases[] = {
      {ColorMode::Bit8, true, true, 0, 1},    {ColorMode::Bit10, true, false, 90, 2},
      {ColorMode::Bit10, false, true, 0, 1},  {ColorMode::Yuv444, false, true, 90, 3},
      {ColorMode::Yuv444, true, false, 0, 2}, {ColorMode::Yuv444, false, false, 0, 1},
      {ColorMode::Auto, false, true, 49, 3},  {ColorMode::Auto, true, true, 50, 1},
      {ColorMode::Auto, true, false, 49, 2},  {ColorMode::Auto, false, false, 49, 1},
      {ColorMode::Hdr, true, false, 10, 2},   {ColorMode::Hdr, true, false, 60, 1},
  };
  for (const Case& c : cases) {
    DisplayCaps caps = OpenCaps();
    // Both flags of each pair are set together; the check after the loop shows that one alone is
    // not enough.
    caps.flags[kCapTenBitA] = caps.flags[kCapTenBitB] = c.tenBit;
    caps.flags[kCap444A] = caps.flags[kCap444B] = c.full;
    QualityPrefs prefs;
    prefs.colorMode = c.pref;
    EXPECT_EQ(PickColorDepth(c.bias, prefs, caps), c.mode)
        << ColorName(c.pref) << " tenBit " << c.tenBit << " full " << c.full << " bias " << c.bias;
  }
  // Only one flag of a pair is not enough.
  DisplayCaps half = OpenCaps();
  half.flags[kCapTenBitA] = 1;
  QualityPrefs tenBit;
  tenBit.colorMode = ColorMode::Bit10;
  EXPECT_EQ(PickColorDepth(0, tenBit, half), 1);
}

TEST(PickChromaMode, Table) {
  struct Case {
    const char* why;
    uint8_t mode;
    Codec codec;
    std::initializer_list<int> set;  // flags set to 1
    uint8_t hint, value;             // flags 14 and 15
    uint8_t result;
  };
  // Each mode needs its own flag pair for a codec: 11+12 for 8-bit AV1, 5+6 for 10-bit HEVC or
  // auto, 7+8 for 10-bit AV1, and 9+10 for 4:4:4 outside AV1. H264, mode 4 and a missing pair give
  // 0. Only the 10-bit cases use the hints here. Hint 3 gives 3. Hint 1 with value 9 gives 9 for
  // HEVC and 5 for auto, while AV1 keeps its 7+8 answer of 2.
  const Case cases[] = {
      {"8-bit av1 with 11+12", 1, Codec::Av1, {11, 12}, 0, 0, 2},
      {"8-bit av1 with 11 only", 1, Codec::Av1, {11}, 0, 0, 0},
      {"8-bit hevc: A is 0", 1, Codec::Hevc, {11, 12}, 0, 0, 0},
      {"10-bit hevc with pair, no hint", 2, Codec::Hevc, {5, 6}, 0, 0, 1},
      {"10-bit hevc with pair, hint 3", 2, Codec::Hevc, {5, 6}, 3, 0, 3},
      {"10-bit hevc without pair", 2, Codec::Hevc, {5, 7, 8}, 3, 0, 0},
      {"10-bit av1 with 7+8", 2, Codec::Av1, {7, 8}, 0, 0, 2},
      {"10-bit both hints: flag 15 for hevc", 2, Codec::Hevc, {5, 6}, 1, 9, 9},
      {"10-bit both hints: 5 for auto", 2, Codec::Auto, {5, 6}, 1, 9, 5},
      {"10-bit both hints: 0 for h264", 2, Codec::H264, {5, 6}, 1, 9, 0},
      {"10-bit both hints: 2B for av1", 2, Codec::Av1, {5, 6, 7, 8}, 1, 9, 2},
      {"4:4:4 auto with 9+10", 3, Codec::Auto, {9, 10}, 0, 0, 1},
      {"4:4:4 av1: B is 0", 3, Codec::Av1, {9, 10, 7, 8, 11, 12}, 0, 0, 0},
      {"h264 never chooses", 3, Codec::H264, {9, 10}, 0, 0, 0},
      {"unknown mode", 4, Codec::Hevc, {5, 6, 9, 10}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    DisplayCaps caps = OpenCaps();
    // Flags are indexed by the raw numbers in each case's text.
    for (int f : c.set) caps.flags[f] = 1;
    caps.flags[kCapChromaHint] = c.hint;
    caps.flags[kCapChromaValue] = c.value;
    EXPECT_EQ(PickChromaMode(c.mode, c.codec, caps), c.result) << c.why;
  }
}

TEST(PickChromaMode, OnlyWhenTheCapsAskForIt) {
  DisplayCaps caps = OpenCaps();
  caps.flags[kCap444A] = caps.flags[kCap444B] = 1;
  caps.flags[9] = caps.flags[10] = 1;
  QualityPrefs prefs;
  prefs.codec = Codec::Hevc;
  // Without kCapChroma the wrapper gives 0, even though these flags would give chroma mode 1 for
  // 4:4:4 HEVC.
  EXPECT_EQ(PickChromaModeIfSupported(3, prefs, caps), 0);
  EXPECT_EQ(PlanQuality(0, prefs, caps).chromaMode, 0);
  caps.flags[kCapChroma] = 1;
  EXPECT_EQ(PickChromaModeIfSupported(3, prefs, caps), 1);
  // At bias 0 the 4:4:4 pair makes the plan choose colour depth 3, and the chroma mode follows
  // from that depth.
  const QualityPlan p = PlanQuality(0, prefs, caps);
  EXPECT_EQ(p.colorDepthMode, 3);
  EXPECT_EQ(p.chromaMode, 1);
}

TEST(QualityNames, CaseSensitiveParseAndNames) {
  // Matching is exact: uppercase spellings, a trailing space, the empty string and the name auto
  // itself all parse as Auto.
  const std::pair<std::string_view, Codec> codecs[] = {
      {"h264", Codec::H264},  {"avc", Codec::H264},   {"h.264", Codec::H264}, {"hevc", Codec::Hevc},
      {"h265", Codec::Hevc},  {"h.265", Codec::Hevc}, {"av1", Codec::Av1},    {"H264", Codec::Auto},
      {"HEVC", Codec::Auto},  {"AV1", Codec::Auto},   {"", Codec::Auto},      {"auto", Codec::Auto},
      {"h264 ", Codec::Auto},
  };
  for (auto [text, codec] : codecs) EXPECT_EQ(ParseCodecName(text), codec) << text;
  const std::pair<std::string_view, ColorMode> colors[] = {
      {"8bit", ColorMode::Bit8},    {"sdr", ColorMode::Bit8},    {"sdr8", ColorMode::Bit8},
      {"10bit", ColorMode::Bit10},  {"sdr10", ColorMode::Bit10}, {"444", ColorMode::Yuv444},
      {"4:4:4", ColorMode::Yuv444}, {"hdr", ColorMode::Hdr},     {"HDR", ColorMode::Auto},
      {"10BIT", ColorMode::Auto},   {"", ColorMode::Auto},
  };
  for (auto [text, mode] : colors) EXPECT_EQ(ParseColorName(text), mode) << text;

  for (Codec c : {Codec::H264, Codec::Hevc, Codec::Av1, Codec::Auto}) {
    EXPECT_EQ(ParseCodecName(CodecName(c)), c);
  }
  // A value outside the enum prints as auto.
  EXPECT_STREQ(CodecName(static_cast<Codec>(77)), "auto");
  for (ColorMode m :
       {ColorMode::Bit8, ColorMode::Bit10, ColorMode::Yuv444, ColorMode::Hdr, ColorMode::Auto}) {
    EXPECT_EQ(ParseColorName(ColorName(m)), m);
  }
  EXPECT_STREQ(ColorName(static_cast<ColorMode>(9)), "auto");
}

TEST(ClampFecRatio, BetweenFloorAndCeiling) {
  QualityPlan plan;
  plan.fecFloor = 0.1;
  plan.fecCeiling = 0.2;
  // The ratio is floor + 2 x loss, held between the floor and the ceiling: 0.02 gives 0.14, 0.05
  // reaches exactly 0.2, and a negative loss stays at the floor.
  const std::pair<double, double> cases[] = {
      {0.0, 0.1}, {0.02, 2 * 0.02 + 0.1}, {0.05, 0.2}, {0.5, 0.2}, {-0.3, 0.1},
  };
  for (auto [loss, want] : cases) EXPECT_DOUBLE_EQ(ClampFecRatio(plan, loss), want) << loss;
}

TEST(QualitySample, NetworkPressure) {
  struct Case {
    const char* why;
    double loss;
    int64_t rttUs, jitterUs;
    uint32_t delivered, offered;
    double want;
  };
  // The largest term decides, so loss 0.1, which is full by itself, hides rtt 22500, which is
  // half. Delivered 30 of 100 offered gives half, and offered 0 adds nothing.
  const Case cases[] = {
      {"calm", 0, 0, 0, 0, 0, 0},
      {"1 % loss is nothing", 0.01, 0, 0, 0, 0, 0},
      {"5.5 % loss is half", 0.055, 0, 0, 0, 0, 0.5},
      {"rtt 40 ms is full", 0, 40000, 0, 0, 0, 1},
      {"rtt 22.5 ms is half", 0, 22500, 0, 0, 0, 0.5},
      {"jitter counts half", 0, 0, 150000, 0, 0, 0.5},
      {"undelivered 70 %", 0, 0, 0, 30, 100, 0.5},
      {"all delivered", 0, 0, 0, 100, 100, 0},
      {"largest term wins", 0.1, 22500, 0, 0, 0, 1},
      {"negative rtt", 0, -100000, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    QualitySample s;
    s.loss = c.loss;
    s.rttUs = c.rttUs;
    s.jitterUs = c.jitterUs;
    s.delivered = c.delivered;
    s.offered = c.offered;
    EXPECT_NEAR(s.networkPressure(), c.want, 1e-12) << c.why;
  }
}

TEST(QualitySample, DevicePressure) {
  struct Case {
    const char* why;
    double decodeDepth, renderDepth, decodeLoad, renderLoad;
    uint32_t decodeLate, renderLate;
    int samples;
    double want;
  };
  // Late frames add the decode and render counts, so 4 + 6 = 10 is full. Depth is taken per
  // sample, and load 0.86 with decode load 0.2 gives half.
  const Case cases[] = {
      {"idle, no late frames", 0, 0, 0, 0, 0, 0, 1, 0},
      {"one late frame is nothing", 0, 0, 0, 0, 1, 0, 1, 0},
      {"ten late frames is full", 0, 0, 0, 0, 4, 6, 1, 1},
      {"depth 0.75 a sample is half", 1.5, 0, 0, 0, 0, 0, 2, 0.5},
      {"samples 0 counts as 1", 0.75, 0, 0, 0, 0, 0, 0, 0.5},
      {"render depth too", 0, 1.0, 0, 0, 0, 0, 1, 1},
      {"load 86 % is half", 0, 0, 0.2, 0.86, 0, 0, 1, 0.5},
  };
  for (const Case& c : cases) {
    QualitySample s;
    // The test splits decode depth across the two decode fields, which the cases show are summed
    // before dividing by samples: 1.5 over 2 samples is 0.75.
    s.decodeDepth1 = c.decodeDepth / 2;
    s.decodeDepth2 = c.decodeDepth / 2;
    s.renderDepth1 = c.renderDepth;
    s.decodeLoad = c.decodeLoad;
    s.renderLoad = c.renderLoad;
    s.decodeLate = c.decodeLate;
    s.renderLate = c.renderLate;
    s.samples = c.samples;
    EXPECT_NEAR(s.devicePressure(), c.want, 1e-12) << c.why;
  }
}

QualitySample Loaded(double networkLoss, double deviceLoad) {
  // Sets only loss and decode load, the two inputs the controller tests vary.
  QualitySample s;
  s.loss = networkLoss;
  s.decodeLoad = deviceLoad;
  return s;
}

TEST(QualityController, InitClampsAndPlans) {
  QualityController q;
  q.smoothedNetwork = 0.4;
  q.replanned = true;
  QualityPrefs prefs;
  prefs.bias = 130;
  // init clamps prefs.bias to 100, copies it into targetBias, plans at it and clears replanned.
  q.init(prefs, OpenCaps());
  EXPECT_EQ(q.prefs.bias, 100);
  EXPECT_EQ(q.targetBias, 100);
  EXPECT_EQ(q.plan.bias, 100);
  EXPECT_EQ(q.plan.maxBitrate, 50000000u);
  EXPECT_FALSE(q.replanned);
  EXPECT_EQ(q.smoothedNetwork, 0.4);  // kept
}

TEST(QualityController, TargetSnapsToStepsOf25TieLower) {
  struct Case {
    double startTarget;  // with no pressure and bias 0 the target moves to 3/4
    int planned;
  };
  // With no pressure the target moves to three quarters of itself. So 50 becomes 37.5, midway
  // between 25 and 50, and the tie goes to 25. 50.2 becomes 37.65, which snaps to 50, and 90
  // becomes 67.5, which snaps to 75.
  const Case cases[] = {{50.0, 25}, {50.2, 50}, {40.0, 25}, {90.0, 75}, {10.0, 0}};
  for (const Case& c : cases) {
    QualityController q;
    QualityPrefs prefs;
    prefs.bias = 0;
    prefs.automatic = true;
    q.init(prefs, OpenCaps());
    // Planning at 100 first means any other snapped bias counts as a re-plan.
    q.plan = PlanQuality(100, prefs, OpenCaps());
    q.targetBias = c.startTarget;
    const bool replanned = q.update(QualitySample(), 1000000);
    EXPECT_EQ(q.plan.bias, c.planned) << c.startTarget;
    EXPECT_EQ(replanned, c.planned != 100) << c.startTarget;
  }
}

TEST(QualityController, ManualModeSmoothsButNeverPlans) {
  QualityController q;
  QualityPrefs prefs;
  prefs.bias = 50;
  q.init(prefs, OpenCaps());
  // automatic keeps its default here, and full loss for 200 s raises the smoothed pressure while
  // the target and the plan stay at 50.
  for (int i = 1; i <= 20; ++i) EXPECT_FALSE(q.update(Loaded(1.0, 0), i * 10000000LL));
  EXPECT_EQ(q.plan.bias, 50);
  EXPECT_GT(q.smoothedNetwork, 0.99);
  EXPECT_EQ(q.targetBias, 50);
}

TEST(QualityController, ReplansAtMostEveryFiveSeconds) {
  QualityController q;
  QualityPrefs prefs;
  prefs.bias = 50;
  prefs.automatic = true;
  q.init(prefs, OpenCaps());
  // Heavy loss pushes the bias down step by step.
  const int64_t start = 10000000;
  int64_t last = 0;
  int previous = 50;
  // One update per second for 60 s. Each re-plan must come at least 5 s after the previous one,
  // lower the bias and land on a multiple of 25.
  for (int64_t now = start; now <= start + 60000000; now += 1000000) {
    if (q.update(Loaded(1.0, 0), now)) {
      if (last != 0) {
        EXPECT_GE(now - last, 5000000);
      }
      EXPECT_LT(q.plan.bias, previous);
      EXPECT_EQ(q.plan.bias % 25, 0);
      previous = q.plan.bias;
      last = now;
    }
  }
  EXPECT_EQ(q.plan.bias, 0);

  // The gap is strict: 4999999 us after a re-plan is too soon, 5000000 is not.
  QualityController r;
  r.init(prefs, OpenCaps());
  // lastPlanUs with replanned set stands for a re-plan at start.
  r.lastPlanUs = start;
  r.replanned = true;
  r.targetBias = 0;
  EXPECT_FALSE(r.update(Loaded(1.0, 0), start + 4999999));
  EXPECT_TRUE(r.update(Loaded(1.0, 0), start + 5000000));

  // A re-plan at time 0, the clock's first reading, still starts the gap.
  QualityController z;
  z.init(prefs, OpenCaps());
  z.targetBias = 0;
  EXPECT_TRUE(z.update(Loaded(1.0, 0), 0));
  z.targetBias = 100;
  // 1 s after a re-plan at time 0 is still inside the gap, even though the recorded plan time is
  // 0.
  EXPECT_FALSE(z.update(QualitySample(), 1000000));
  EXPECT_TRUE(z.update(QualitySample(), 5000000));
}

TEST(QualityController, DevicePressureRaisesTheBias) {
  QualityController q;
  QualityPrefs prefs;
  prefs.bias = 25;
  prefs.automatic = true;
  q.init(prefs, OpenCaps());
  // Full device load for a minute lifts the bias from 25 to 100, the opposite direction to the
  // network-loss test.
  for (int64_t now = 1000000; now <= 60000000; now += 1000000) q.update(Loaded(0, 1.0), now);
  EXPECT_EQ(q.plan.bias, 100);
}

}  // namespace
}  // namespace kx::stream
