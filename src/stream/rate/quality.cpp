/*
 * Turns a 0..100 bias, the user's preferences and the display's capabilities into a QualityPlan,
 * and lets a controller move that bias. PlanQuality() derives bit rates from two linear pieces
 * that meet at bias 50, a picture size from a bias-dependent limit, a frame rate, colour and
 * chroma through PickColorDepth() and PickChromaModeIfSupported(), and FEC and playout bounds.
 * QualitySample folds measurements into network and device pressure. QualityController::update()
 * smooths those pressures, moves a target bias, snaps it to a step of 25 and re-plans through
 * PlanQuality(). init() must run first so that prefs, caps and plan agree.
 */
#include "stream/rate/quality.h"

#include <algorithm>
#include <cmath>

namespace kx::stream {

namespace {

constexpr int kMinBias = 0;
constexpr int kMaxBias = 100;
constexpr int kMinEncodeWidth = 640;
constexpr int kMinEncodeHeight = 360;
constexpr int kDefaultRefreshHz = 60;
constexpr int kMaxRefreshHz = 240;
constexpr int kMinFps = 15;
constexpr double kSmoothing = 0.3;  // weight of a new pressure sample
constexpr double kTargetSmoothing = 0.25;
constexpr int kBiasStep = 25;
constexpr int64_t kReplanGapUs = 4999999;  // re-plan only when more than this passed

// Any non-zero byte counts as set.
bool Flag(const DisplayCaps& caps, int i) { return caps.flags[i] != 0; }

double Sat(double x) { return std::clamp(x, 0.0, 1.0); }

struct Size {
  int w, h;
};

// Only biases of 80 and above consult kCapNative. With it the native size is the limit; without
// it, 1920 x 1080 up to 94 and 1280 x 720 above.
Size SizeLimit(int b, const DisplayCaps& caps) {
  if (b <= 34) return {1280, 720};
  if (b <= 79) return {1920, 1080};
  if (Flag(caps, kCapNative)) return {caps.nativeWidth, caps.nativeHeight};
  if (b <= 94) return {1920, 1080};
  return {1280, 720};
}

// Even and at least 2; the double is the scaled size, never NaN.
int32_t EvenSize(double scaled) {
  // The negated test also turns NaN into 2. The upper clamp keeps the cast in range.
  if (!(scaled >= 2)) return 2;
  if (scaled > 2147483646.0) scaled = 2147483646.0;
  // Clearing the low bit rounds down to even, e.g. 1079.5 becomes 1079, then 1078.
  return static_cast<int32_t>(scaled) & ~1;
}

}  // namespace

QualityPlan PlanQuality(int bias, const QualityPrefs& prefs, const DisplayCaps& caps) {
  // Outside 0..100 the bit-rate formulas go negative, which no unsigned
  // rate can hold.
  const int b = std::clamp(bias, kMinBias, kMaxBias);
  // d runs 0..2 for b <= 50 and e runs -1..1 for b > 50, so each piece spans its own half.
  const double d = b / 50.0;
  const double e = (b - 50) / 50.0;
  QualityPlan plan;
  plan.bias = b;

  uint32_t m, n;
  // The pieces meet: b = 50 gives max 20000000 and min 1000000 either way. b = 0 gives 4000000 and
  // 300000; b = 100 gives 50000000 and 2000000.
  if (b <= 50) {
    m = static_cast<uint32_t>((16 * d + 4) * 1000000);
    n = static_cast<uint32_t>(700000 * d + 300000);
  } else {
    m = static_cast<uint32_t>((30 * e + 20) * 1000000);
    n = static_cast<uint32_t>(1000000 * e + 1000000);
  }
  // The user's limit can only lower the maximum, never raise it.
  plan.maxBitrate = (prefs.maxBitrate != 0 && prefs.maxBitrate <= m) ? prefs.maxBitrate : m;
  plan.minBitrate = std::min(n, plan.maxBitrate);
  // Example: max 20000000 starts at 6666666 unless the minimum is higher.
  plan.startBitrate =
      plan.maxBitrate / 3 >= plan.minBitrate ? plan.maxBitrate / 3 : plan.minBitrate;

  const Size limit = SizeLimit(b, caps);
  // The scale never exceeds 1, so the picture is never enlarged. Example: native 3840 x 2160 with
  // max 2560 x 1440 at b = 50 gives 1920 / 3840 = 0.5, so 1920 x 1080. A max of 0 counts as 640 x
  // 360 and gives 640 x 360.
  const double scale =
      std::min({1.0,
                static_cast<double>(std::min(limit.w, std::max(caps.maxWidth, kMinEncodeWidth))) /
                    caps.nativeWidth,
                static_cast<double>(std::min(limit.h, std::max(caps.maxHeight, kMinEncodeHeight))) /
                    caps.nativeHeight});
  plan.width = EvenSize(caps.nativeWidth * scale);
  plan.height = EvenSize(caps.nativeHeight * scale);

  const int r = caps.refreshHz <= 0 ? kDefaultRefreshHz : std::min(caps.refreshHz, kMaxRefreshHz);
  // The user's limit applies only below the refresh rate. The 15 fps floor comes last and wins, so
  // maxFps 10 ends at 15.
  int f = (prefs.maxFps > 0 && prefs.maxFps < r) ? prefs.maxFps : r;
  if (b <= 14) f = std::min(f, 30);
  if (!Flag(caps, kCapNative)) f = std::min(f, b <= 84 ? 60 : 30);
  f = std::max(f, kMinFps);
  plan.fps = f;
  // A 59.94 Hz display keeps its exact rate when the plan runs at its pace.
  const bool exact =
      caps.refreshMilliHz != 0 &&
      static_cast<int64_t>(f) == (static_cast<int64_t>(caps.refreshMilliHz) + 500) / 1000;
  // Example: 59940 mHz gives (59940 + 500) / 1000 = 60, so a 60 fps plan keeps 59940 while 30 fps
  // gives 30000.
  plan.frameRateMilliHz = exact ? caps.refreshMilliHz : static_cast<uint32_t>(f) * 1000;

  plan.colorDepthMode = PickColorDepth(b, prefs, caps);
  plan.chromaMode = PickChromaModeIfSupported(plan.colorDepthMode, prefs, caps);

  // Pacing is 0 up to bias 29, stays 1 from 30 to 69 and is 2 from 70. lowLatency stays true
  // except above 84. The FEC floor, FEC ceiling and playout are 0.2, 0.4 and 150000 at bias 0;
  // 0.1, 0.2 and 80000 at 50; 0.05, 0.1 and 60000 at 100.
  if (b <= 50) {
    if (b <= 29) plan.pacingMode = 0;
    plan.fecFloor = 0.2 - 0.1 * d;
    plan.fecCeiling = 0.4 - 0.2 * d;
    plan.playoutUs = static_cast<int64_t>(150000 - 70000 * d);
  } else {
    if (b >= 70) {
      plan.pacingMode = 2;
      plan.native = Flag(caps, kCapNative);
      plan.lowLatency = b <= 84;
    } else {
      plan.lowLatency = true;
    }
    plan.fecFloor = 0.1 - 0.05 * e;
    plan.fecCeiling = 0.2 - 0.1 * e;
    plan.playoutUs = static_cast<int64_t>(80000 - 20000 * e);
  }
  return plan;
}

uint8_t PickColorDepth(int bias, const QualityPrefs& prefs, const DisplayCaps& caps) {
  const bool tenBit = Flag(caps, kCapTenBitA) && Flag(caps, kCapTenBitB);
  const bool full = Flag(caps, kCap444A) && Flag(caps, kCap444B);
  const uint8_t tenOrEight = tenBit ? 2 : 1;
  // Explicit modes get as much as the flags allow, falling back from 444 to 10-bit to 8-bit. Hdr
  // and Auto take the default: 8-bit from bias 50 up, else the best available.
  switch (prefs.colorMode) {
    case ColorMode::Bit8:
      return 1;
    case ColorMode::Bit10:
      return tenOrEight;
    case ColorMode::Yuv444:
      return full ? 3 : tenOrEight;
    default:
      if (bias >= 50) return 1;
      return full ? 3 : tenOrEight;
  }
}

uint8_t PickChromaMode(uint8_t colorDepthMode, Codec codec, const DisplayCaps& caps) {
  auto both = [&caps](int i, int j) -> uint8_t { return Flag(caps, i) && Flag(caps, j) ? 1 : 0; };
  uint8_t a = 0, b = 0;
  bool pair = false;
  // The depth mode picks which flag pairs apply; mode 1 never sets pair.
  if (colorDepthMode == 1) {
    b = both(11, 12);
  } else if (colorDepthMode == 2) {
    b = both(7, 8);
    pair = both(5, 6);
  } else if (colorDepthMode == 3) {
    pair = both(9, 10);
  }
  // With both hint and value set, the result depends only on the codec; otherwise the hint, or 1,
  // becomes the fallback.
  if (pair) {
    const uint8_t hint = caps.flags[kCapChromaHint];
    const uint8_t value = caps.flags[kCapChromaValue];
    if (hint != 0 && value != 0) {
      switch (codec) {
        case Codec::Hevc:
          return value;
        case Codec::Av1:
          return static_cast<uint8_t>(2 * b);
        case Codec::H264:
          return 0;
        default:
          return 5;
      }
    }
    a = hint != 0 ? hint : 1;
  }
  // Without a pair, `a` stays 0, so HEVC and Auto get 0. AV1 gets 0 or 2.
  switch (codec) {
    case Codec::Av1:
      return static_cast<uint8_t>(2 * b);
    case Codec::H264:
      return 0;
    default:  // hevc, auto and anything else
      return a;
  }
}

uint8_t PickChromaModeIfSupported(uint8_t colorDepthMode, const QualityPrefs& prefs,
                                  const DisplayCaps& caps) {
  return Flag(caps, kCapChroma) ? PickChromaMode(colorDepthMode, prefs.codec, caps) : 0;
}

Codec ParseCodecName(std::string_view name) {
  if (name == "h264" || name == "avc" || name == "h.264") return Codec::H264;
  if (name == "hevc" || name == "h265" || name == "h.265") return Codec::Hevc;
  if (name == "av1") return Codec::Av1;
  return Codec::Auto;
}

const char* CodecName(Codec codec) {
  switch (codec) {
    case Codec::H264:
      return "h264";
    case Codec::Hevc:
      return "hevc";
    case Codec::Av1:
      return "av1";
    default:
      return "auto";
  }
}

ColorMode ParseColorName(std::string_view name) {
  if (name == "8bit" || name == "sdr" || name == "sdr8") return ColorMode::Bit8;
  if (name == "10bit" || name == "sdr10") return ColorMode::Bit10;
  if (name == "444" || name == "4:4:4") return ColorMode::Yuv444;
  if (name == "hdr") return ColorMode::Hdr;
  return ColorMode::Auto;
}

const char* ColorName(ColorMode mode) {
  switch (mode) {
    case ColorMode::Bit8:
      return "8bit";
    case ColorMode::Bit10:
      return "10bit";
    case ColorMode::Yuv444:
      return "444";
    case ColorMode::Hdr:
      return "hdr";
    default:
      return "auto";
  }
}

// Example: floor 0.1 and ceiling 0.2 with loss 0.03 give 0.16; loss 0.08 gives 0.26, capped at
// 0.2. Negative loss gives the floor.
double ClampFecRatio(const QualityPlan& plan, double loss) {
  const double x = 2 * loss + plan.fecFloor;
  if (plan.fecFloor > x) return plan.fecFloor;
  return std::min(plan.fecCeiling, x);
}

double QualitySample::networkPressure() const {
  // Each term saturates, and the largest wins. Example: 5.5 % loss alone gives 0.5.
  double p = std::max({Sat((loss - 0.01) / 0.09), Sat((static_cast<double>(rttUs) - 5000) / 35000),
                       0.5 * Sat((static_cast<double>(jitterUs) - 40000) / 110000)});
  if (offered != 0) {
    const double undelivered = 1 - static_cast<double>(delivered) / offered;
    p = std::max(p, Sat((undelivered - 0.5) / 0.4));
  }
  return p;
}

double QualitySample::devicePressure() const {
  // Depths are averaged per sample. A mean combined depth of 0.5 gives 0 and 1.0 gives 1.
  const double n = samples <= 0 ? 1 : samples;
  // Late frames summed as doubles: as unsigned, none at all would wrap to
  // the highest pressure.
  const double late = static_cast<double>(decodeLate) + static_cast<double>(renderLate);
  return std::max({Sat(2 * ((decodeDepth1 + decodeDepth2) / n - 0.5)),
                   Sat(2 * ((renderDepth1 + renderDepth2) / n - 0.5)),
                   Sat((std::max(decodeLoad, renderLoad) - 0.75) / 0.22), Sat((late - 1) / 9)});
}

void QualityController::init(const QualityPrefs& newPrefs, const DisplayCaps& newCaps) {
  prefs = newPrefs;
  caps = newCaps;
  // The clamped bias is what update() centres its target on.
  prefs.bias = std::clamp(prefs.bias, kMinBias, kMaxBias);
  targetBias = prefs.bias;
  plan = PlanQuality(prefs.bias, prefs, caps);
  // replanned false lets the first automatic change through without waiting for lastPlanUs.
  lastPlanUs = 0;
  replanned = false;
}

bool QualityController::update(const QualitySample& sample, int64_t nowUs) {
  // Smoothing runs even when not automatic, so pressures are warm when automatic mode is switched
  // on.
  smoothedNetwork += (sample.networkPressure() - smoothedNetwork) * kSmoothing;
  smoothedDevice += (sample.devicePressure() - smoothedDevice) * kSmoothing;
  if (!prefs.automatic) return false;
  // Example: bias 50, device 0.1 and network 0.3 give t = 30; targetBias moves a quarter of the
  // way, from 50 to 45, which still snaps to 50.
  const double t = std::clamp(prefs.bias + 100 * (smoothedDevice - smoothedNetwork), 0.0, 100.0);
  targetBias += (t - targetBias) * kTargetSmoothing;
  // Nearest step of 25; on a tie the lower one (strict < keeps it).
  int step = 0;
  // Example of a tie: 37.5 snaps to 25, since 50 is not strictly nearer.
  for (int g = 0; g <= kMaxBias; g += kBiasStep) {
    if (std::fabs(targetBias - g) < std::fabs(targetBias - step)) step = g;
  }
  if (step == plan.bias) return false;
  // Within 5 s of a re-plan the change waits, but targetBias keeps moving meanwhile.
  if (replanned && nowUs - lastPlanUs <= kReplanGapUs) return false;
  // prefs.bias is left unchanged, so later targets stay centred on the user's bias.
  plan = PlanQuality(step, prefs, caps);
  lastPlanUs = nowUs;
  replanned = true;
  return true;
}

}  // namespace kx::stream
