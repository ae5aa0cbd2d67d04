/*
 * Validates access-rule restrictions and converts them between JSON and the Conditions record,
 * using only local ASCII character tests and no zone database. ParseConditions lays the members
 * present in the object over the caller's record in a fixed order: days, the window texts, zone,
 * countries, end time, then the three use flags. It stops at the first bad member and leaves one
 * message in `err`. The window check runs after all three texts are read, so a `from` given in
 * this object is paired with a `to` already in the record. ConditionsToJson writes every field
 * back whatever its value.
 */
#include "cloud/state/conditions.h"

#include <algorithm>

namespace kx::cloud {

namespace {

// The weekday numbering of `days`; any item outside 1..7 is refused.
constexpr int32_t kFirstDay = 1;  // Monday
constexpr int32_t kLastDay = 7;   // Sunday
// Upper bound on a zone name's length in bytes, checked before the character scan.
constexpr size_t kMaxZoneLen = 64;
constexpr std::string_view kDefaultZone = "UTC";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsAsciiLetter(char c) { return IsUpper(c) || (c >= 'a' && c <= 'z'); }

// A zone name such as Region/City: letters, digits, '+', '-', '_' and single
// '/' separators that neither start nor end the name. No lookup in a zone
// database is made; the gate interprets the name.
bool IsZoneName(std::string_view tz) {
  // For example, "America/New_York" passes, "Etc//UTC" fails on the second slash and "/UTC" on the
  // leading one.
  if (tz.empty() || tz.size() > kMaxZoneLen) return false;
  if (tz.front() == '/' || tz.back() == '/') return false;
  char prev = 0;
  for (char c : tz) {
    if (c == '/') {
      if (prev == '/') return false;
    } else if (!IsAsciiLetter(c) && !IsDigit(c) && c != '+' && c != '-' && c != '_') {
      return false;
    }
    prev = c;
  }
  return true;
}

// A text the integer reading would only partly understand ("soon", "12abc",
// "") must not turn into 0 (no end) or a prefix of itself.
bool IsDecimalIntegerText(std::string_view text) {
  // An optional sign must be followed by at least one digit: "-5" passes, while "+", "" and " 5"
  // do not.
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
  }
  return true;
}

bool Fail(std::string& err, const char* message) {
  err = message;
  return false;
}

}  // namespace

bool IsClockTime(std::string_view text) {
  // "09:30" passes; "9:30" fails on length, "24:00" on the hour and "12:60" on the minutes.
  if (text.size() != 5 || text[2] != ':') return false;
  for (size_t i : {0u, 1u, 3u, 4u}) {
    if (!IsDigit(text[i])) return false;
  }
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  return hours <= 23 && minutes <= 59;
}

bool IsCredentialRole(std::string_view text) { return text == "lead" || text == "watch"; }

bool IsLeaderLeftPolicy(std::string_view text) { return text == "host" || text == "next"; }

bool ParseConditions(Conditions& out, const kx::json::Value& value, int64_t now, std::string& err) {
  using Type = kx::json::Value::Type;
  // A null leaves the record at whatever it held, which with the defaults means no restriction.
  if (value.type == Type::Null) return true;
  if (value.type != Type::Object) return Fail(err, "conditions must be an object");

  if (value.has("days")) {
    const kx::json::Value& days = value.get("days");
    if (days.type != Type::Array) return Fail(err, "days must be an array of 1..7");
    // A given array replaces the old list entirely; an empty array clears it, which means every
    // day.
    out.days.clear();
    for (const kx::json::Value& item : days.items) {
      // A non-numeric item reads as the fallback -1, which the range check refuses.
      const int64_t day = item.asInt(-1);
      if (day < kFirstDay || day > kLastDay) return Fail(err, "days must be 1 (Monday) .. 7 (Sunday)");
      // Duplicates are dropped before sorting, so [7,1,7] becomes [1,7].
      if (std::find(out.days.begin(), out.days.end(), day) == out.days.end()) {
        out.days.push_back(static_cast<int32_t>(day));
      }
    }
    std::sort(out.days.begin(), out.days.end());
  }

  if (value.has("from")) out.from = value.get("from").asString("");
  if (value.has("to")) out.to = value.get("to").asString("");
  if (value.has("tz")) out.tz = value.get("tz").asString("");

  // Either bound demands both, so {"from":"08:00"} alone fails; "from":"" with "to":"" removes the
  // window and leaves tz as it was.
  if (!out.from.empty() || !out.to.empty()) {
    if (!IsClockTime(out.from) || !IsClockTime(out.to)) return Fail(err, "from/to must both be HH:MM");
    if (out.tz.empty()) out.tz = kDefaultZone;
  }
  // The zone is validated even without a window, so a bad tz is refused on its own.
  if (!out.tz.empty() && !IsZoneName(out.tz)) {
    return Fail(err, "tz must be an IANA zone name such as Europe/Moscow");
  }

  if (value.has("countries")) {
    const kx::json::Value& countries = value.get("countries");
    if (countries.type != Type::Array) return Fail(err, "countries must be an array of ISO codes");
    out.countries.clear();
    for (const kx::json::Value& item : countries.items) {
      std::string code = item.asString("");
      // Lower-case codes are accepted and stored upper-case, so "de" becomes "DE"; only ASCII
      // letters are folded.
      for (char& c : code) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      if (code.size() != 2 || !IsUpper(code[0]) || !IsUpper(code[1])) {
        return Fail(err, "countries must be two-letter ISO 3166-1 codes");
      }
      if (std::find(out.countries.begin(), out.countries.end(), code) == out.countries.end()) {
        out.countries.push_back(std::move(code));
      }
    }
  }

  if (value.has("until")) {
    const kx::json::Value& until = value.get("until");
    static constexpr const char* kUntilMessage = "until must be 0 or a unix time in the future";
    if (until.type == Type::String && !IsDecimalIntegerText(until.text)) return Fail(err, kUntilMessage);
    out.until = until.asInt(0);
    // 0 always passes as no end; with now = 1000, until 1000 fails and 1001 passes, and with now =
    // 0 any non-negative value passes.
    if (out.until < 0 || (now > 0 && out.until != 0 && out.until <= now)) return Fail(err, kUntilMessage);
  }

  // A flag given as text ("false") or a container must not quietly grant
  // the use it names; only booleans and numbers are understood.
  for (auto [key, field] : {std::pair{"rdp", &out.rdp}, std::pair{"stream", &out.stream},
                            std::pair{"files", &out.files}}) {
    if (!value.has(key)) continue;
    const kx::json::Value& flag = value.get(key);
    if (flag.type != Type::Bool && flag.type != Type::Number) {
      return Fail(err, "rdp, stream and files must be true or false");
    }
    *field = flag.asBool(true);
  }
  return true;
}

kx::json::Value ConditionsToJson(const Conditions& conditions) {
  using Value = kx::json::Value;
  Value days(Value::Type::Array);
  for (int32_t day : conditions.days) days.push(Value(day));
  Value countries(Value::Type::Array);
  for (const std::string& code : conditions.countries) countries.push(Value(code));

  Value out(Value::Type::Object);
  out.set("days", std::move(days));
  out.set("from", Value(conditions.from));
  out.set("to", Value(conditions.to));
  out.set("tz", Value(conditions.tz));
  out.set("countries", std::move(countries));
  out.set("until", Value(conditions.until));
  out.set("rdp", Value(conditions.rdp));
  out.set("stream", Value(conditions.stream));
  out.set("files", Value(conditions.files));
  return out;
}

}  // namespace kx::cloud
