// Quality planning: one bias (0 = smooth and light, 100 = sharp and heavy)
// plus the user's preferences and the display's capabilities give the
// stream's bit rates, picture size, frame rate, colour, pacing, FEC bounds
// and playout budget; a controller moves the bias from measured pressure.
// Pure computation: no locks, no I/O.
#pragma once

#include <cstdint>
#include <string_view>

namespace kx::stream {

enum class Codec : uint8_t { Auto = 0, H264 = 1, Hevc = 2, Av1 = 3 };

// The colour-depth mode of a plan uses Bit8, Bit10 and Yuv444 (1 to 3).
enum class ColorMode : uint8_t { Auto = 0, Bit8 = 1, Bit10 = 2, Yuv444 = 3, Hdr = 4 };

struct QualityPrefs {
  int32_t bias = 50;  // 0..100; QualityController::init clamps it
  bool automatic = false;
  int32_t maxFps = 0;       // 0 or less: no cap
  uint32_t maxBitrate = 0;  // bit/s; 0: no cap
  ColorMode colorMode = ColorMode::Auto;
  Codec codec = Codec::Auto;
};

// Indices into DisplayCaps::flags.
inline constexpr int kCapTenBitA = 0;  // with kCapTenBitB: 10-bit colour possible
inline constexpr int kCapTenBitB = 1;
inline constexpr int kCapNative = 2;  // native size and full frame rate allowed
inline constexpr int kCap444A = 3;    // with kCap444B: 4:4:4 colour possible
inline constexpr int kCap444B = 4;
inline constexpr int kCapChroma = 13;       // choose a chroma mode at all
inline constexpr int kCapChromaHint = 14;   // preferred chroma for the pair cases
inline constexpr int kCapChromaValue = 15;  // a chroma mode value, returned as is
inline constexpr int kCapFlagCount = 16;

struct DisplayCaps {
  int32_t nativeWidth = 1920;  // above 0
  int32_t nativeHeight = 1080;
  int32_t maxWidth = 0;  // below 640 x 360 counts as 640 x 360
  int32_t maxHeight = 0;
  int32_t refreshHz = 60;       // 0 or less counts as 60, above 240 as 240
  uint32_t refreshMilliHz = 0;  // exact rate in mHz; 0: none given
  uint8_t flags[kCapFlagCount] = {};
  int32_t reserved = 0;  // carried for the caller, not read by planning
};

struct QualityPlan {
  int32_t bias = 0;
  uint32_t minBitrate = 0;  // bit/s
  uint32_t maxBitrate = 0;
  uint32_t startBitrate = 0;
  int32_t width = 1920;  // even
  int32_t height = 1080;
  int32_t fps = 60;
  uint32_t frameRateMilliHz = 60000;
  uint8_t colorDepthMode = 1;  // ColorMode 1..3
  uint8_t chromaMode = 0;
  int32_t pacingMode = 1;  // 0, 1 or 2
  bool native = false;
  double fecFloor = 0.1;
  double fecCeiling = 0.2;
  bool lowLatency = true;
  int64_t playoutUs = 80000;
};

struct QualitySample {
  double loss = 0;  // fraction 0..1
  int64_t rttUs = 0;
  int64_t jitterUs = 0;
  uint32_t delivered = 0;  // frames delivered out of ...
  uint32_t offered = 0;    // ... frames offered
  double decodeDepth1 = 0;
  double decodeDepth2 = 0;
  double decodeLoad = 0;  // 0..1
  uint32_t decodeLate = 0;
  double renderDepth1 = 0;
  double renderDepth2 = 0;
  double renderLoad = 0;
  uint32_t renderLate = 0;
  int32_t samples = 0;  // 0 or less counts as 1

  // 0..1 from loss (1..10 %), round trip (5..40 ms), jitter (40..150 ms, half
  // weight) and the undelivered share of frames (50..90 %).
  double networkPressure() const;
  // 0..1 from the decode and render queue depths, their load (75..97 %) and
  // late frames (1..10).
  double devicePressure() const;
};

// A bias outside 0..100 is clamped before use.
QualityPlan PlanQuality(int bias, const QualityPrefs& prefs, const DisplayCaps& caps);
uint8_t PickColorDepth(int bias, const QualityPrefs& prefs, const DisplayCaps& caps);
uint8_t PickChromaMode(uint8_t colorDepthMode, Codec codec, const DisplayCaps& caps);
// PickChromaMode() with the preferred codec when the caps ask for a chroma
// choice (kCapChroma), else 0.
uint8_t PickChromaModeIfSupported(uint8_t colorDepthMode, const QualityPrefs& prefs,
                                  const DisplayCaps& caps);

// Exact, case-sensitive names; anything else is Auto.
Codec ParseCodecName(std::string_view name);
const char* CodecName(Codec codec);
ColorMode ParseColorName(std::string_view name);
const char* ColorName(ColorMode mode);

// FEC ratio for a measured loss: 2 x loss above the plan's floor, capped at
// its ceiling, never below the floor.
double ClampFecRatio(const QualityPlan& plan, double loss);

// Moves the bias from smoothed pressure (device pressure raises it, network
// pressure lowers it) in steps of 25, re-planning at most every 5 s. No lock:
// the owner serialises calls.
struct QualityController {
  QualityPrefs prefs;
  DisplayCaps caps;
  QualityPlan plan;
  double targetBias = 0;
  double smoothedNetwork = 0;
  double smoothedDevice = 0;
  int64_t lastPlanUs = 0;
  // Whether update() re-planned since init(). Kept apart from lastPlanUs so
  // that a re-plan at time 0 (the clock's base) still counts.
  bool replanned = false;

  // Copies both, clamps the bias into prefs, plans at that bias and forgets
  // the last re-plan; the smoothed pressures are kept.
  void init(const QualityPrefs& prefs, const DisplayCaps& caps);
  // Smooths both pressures on every call; when automatic, moves the target
  // and re-plans when its 25-step differs from the plan's bias and 5 s have
  // passed. True when a new plan was made.
  bool update(const QualitySample& sample, int64_t nowUs);
};

}  // namespace kx::stream
