/*
 * Expands a format string that is known only at run time against a list of typed arguments.
 * Sprintf walks the format once, reading after each '%' the flags, an optional index, width,
 * precision, a second place for an index and the verb; it then turns the chosen argument into a
 * piece, pads it and appends it. A mismatch between format and arguments becomes a marker in the
 * output instead of an error. FormatVerbs reads the same syntax without any arguments, so a change
 * to the syntax in one function has to be made in the other.
 */
#include "internal/base/printf.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/base/strings.h"

namespace qv {

namespace {

// Shared by the verbs and by the markers for bad verbs and extra arguments. The bool branch has to
// come before the last one, because std::to_string would print a bool as 1 or 0.
std::string plainText(const FmtArg::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // Shortest text that reads back as the same value, like %v of a float.
          if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
          if (std::isnan(x)) return "NaN";
          std::string s = fmt::format("{}", x);
          return s;
        } else {
          return std::to_string(x);
        }
      },
      v);
}

// Width counts code points, not bytes. Left alignment wins over zero filling, and zeros go in
// after a sign: "-5" at width 4 has n 2, fill 2 and signPos 1, which gives "-005".
std::string pad(std::string s, int width, bool left, bool zero) {
  if (width <= 0) return s;
  size_t n = RuneCount(s);
  // This return also keeps the unsigned subtraction below from wrapping around when the text is
  // longer than the width.
  if (n >= static_cast<size_t>(width)) return s;
  size_t fill = static_cast<size_t>(width) - n;
  if (left) return s + std::string(fill, ' ');
  if (zero) {
    size_t signPos = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, signPos) + std::string(fill, '0') + s.substr(signPos);
  }
  return std::string(fill, ' ') + s;
}

}  // namespace

std::string_view FmtArg::KindName() const {
  switch (v_.index()) {
    // The numbers follow the order of the alternatives in FmtArg::Value, so reordering the variant
    // means reordering these cases.
    case 0: return "int";
    case 1: return "uint";
    case 2: return "float64";
    case 3: return "bool";
    default: return "string";
  }
}

std::string Sprintf(std::string_view f, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(f.size() + 16);
  size_t argi = 0;
  std::vector<bool> used(args.size(), false);
  bool reordered = false;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false, zero = false, plus = false;
    // A blank and '#' are accepted but have no effect. Leading zeros are taken here as the flag,
    // so "%08d" leaves 8 for the width.
    while (i < f.size() && (f[i] == '-' || f[i] == '0' || f[i] == '+' || f[i] == ' ' || f[i] == '#')) {
      if (f[i] == '-') left = true;
      if (f[i] == '0') zero = true;
      if (f[i] == '+') plus = true;
      ++i;
    }
    // Explicit argument index before width.
    auto readIndex = [&]() {
      // "[2]" sets argi to 1, and later verbs count on from there. Brackets that do not hold a
      // number from 1 up put argi 1000 past the end, which tells BADINDEX from MISSING below; it
      // stays there until another index is read. Without a ']' nothing is consumed and '[' ends up
      // as the verb.
      if (i < f.size() && f[i] == '[') {
        size_t close = f.find(']', i);
        if (close != std::string_view::npos) {
          int n = 0;
          bool ok = close > i + 1;
          for (size_t k = i + 1; k < close; ++k) {
            if (f[k] < '0' || f[k] > '9') ok = false;
            else n = n * 10 + (f[k] - '0');
          }
          i = close + 1;
          reordered = true;
          argi = ok && n >= 1 ? static_cast<size_t>(n - 1) : args.size() + 1000;
        }
      }
    };
    readIndex();
    int width = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') width = width * 10 + (f[i++] - '0');
    int prec = -1;
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A dot without digits means precision 0, while -1 means that no precision was given.
      prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') prec = prec * 10 + (f[i++] - '0');
    }
    readIndex();
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    // "%%" takes no argument, and any flags or width read before it are dropped.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      if (argi >= args.size() + 1000) out += fmt::format("%!{}(BADINDEX)", verb);
      else out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const FmtArg& a = args[argi];
    used[argi] = true;
    ++argi;
    const auto& v = a.value();
    auto badVerb = [&] { return fmt::format("%!{}({}={})", verb, a.KindName(), plainText(v)); };
    std::string piece;
    switch (verb) {
      case 'v':
      case 's':
        if (verb == 's' && !std::holds_alternative<std::string>(v) && !std::holds_alternative<bool>(v)) {
          piece = badVerb();
        } else {
          piece = plainText(v);
          // The cut counts code points: "%.2s" of "héllo" gives "hé".
          if (prec >= 0 && verb == 's') piece = TruncateRunes(piece, static_cast<size_t>(prec));
        }
        break;
      case 'q':
        if (std::holds_alternative<std::string>(v)) piece = Quote(std::get<std::string>(v));
        else if (std::holds_alternative<int64_t>(v)) piece = "'" + plainText(v) + "'";
        else piece = badVerb();
        break;
      case 'd':
        if (std::holds_alternative<int64_t>(v)) {
          int64_t n = std::get<int64_t>(v);
          piece = (plus && n >= 0 ? "+" : "") + std::to_string(n);
        } else if (std::holds_alternative<uint64_t>(v)) {
          piece = (plus ? "+" : "") + std::to_string(std::get<uint64_t>(v));
        } else {
          piece = badVerb();
        }
        break;
      case 't':
        piece = std::holds_alternative<bool>(v) ? plainText(v) : badVerb();
        break;
      case 'x':
      case 'X': {
        std::string s;
        if (std::holds_alternative<int64_t>(v)) {
          int64_t n = std::get<int64_t>(v);
          // The magnitude is taken in unsigned arithmetic, where negating the lowest int64_t is
          // well defined. -255 prints as "-ff".
          s = n < 0 ? "-" + fmt::format("{:x}", -static_cast<uint64_t>(n)) : fmt::format("{:x}", n);
        } else if (std::holds_alternative<uint64_t>(v)) {
          s = fmt::format("{:x}", std::get<uint64_t>(v));
        } else if (std::holds_alternative<std::string>(v)) {
          for (unsigned char ch : std::get<std::string>(v)) s += fmt::format("{:02x}", ch);
        } else {
          piece = badVerb();
          // Leaves the switch, so the marker skips the upper-casing below but is still padded.
          break;
        }
        if (verb == 'X') std::transform(s.begin(), s.end(), s.begin(), ::toupper);
        piece = s;
        break;
      }
      case 'f':
      case 'F': {
        double d;
        // Integers are not converted for this verb: %f with the int 3 gives "%!f(int=3)".
        if (std::holds_alternative<double>(v)) d = std::get<double>(v);
        else if (std::holds_alternative<int64_t>(v) || std::holds_alternative<uint64_t>(v)) {
          piece = badVerb();
          break;
        } else {
          piece = badVerb();
          break;
        }
        piece = fmt::format("{:.{}f}", d, prec < 0 ? 6 : prec);
        if (plus && d >= 0) piece = "+" + piece;
        break;
      }
      default:
        piece = badVerb();
    }
    out += pad(std::move(piece), width, left, zero && !left && verb != 's' && verb != 'q');
  }
  // A format with explicit indexes may leave arguments out, so leftovers are reported only for
  // formats read in order. There argi equals the number of arguments taken, and the list starts at
  // it: "%d" with 1 and "x" gives "1%!(EXTRA string=x)".
  if (!reordered) {
    size_t extraFrom = args.size();
    for (size_t k = 0; k < args.size(); ++k) {
      if (!used[k]) {
        extraFrom = k;
        break;
      }
    }
    if (extraFrom < args.size() && argi < args.size()) {
      out += "%!(EXTRA ";
      for (size_t k = argi; k < args.size(); ++k) {
        if (k > argi) out += ", ";
        out += fmt::format("{}={}", args[k].KindName(), plainText(args[k].value()));
      }
      out += ")";
    }
  }
  return out;
}

std::vector<std::string> FormatVerbs(std::string_view f) {
  std::vector<std::string> out;
  for (size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      ++i;
      continue;
    }
    ++i;
    std::string index;
    while (i < f.size() && std::string_view("-0+ #").find(f[i]) != std::string_view::npos) ++i;
    auto takeIndex = [&] {
      if (i < f.size() && f[i] == '[') {
        size_t close = f.find(']', i);
        if (close != std::string_view::npos) {
          index = std::string(f.substr(i, close - i + 1));
          i = close + 1;
        }
      }
    };
    takeIndex();
    while (i < f.size() && ((f[i] >= '0' && f[i] <= '9') || f[i] == '.')) ++i;
    // An index may stand before or after the width; if both are present, the later one replaces
    // the earlier, as in Sprintf.
    takeIndex();
    // A format that ends in the middle of a verb adds nothing to the list, where Sprintf would
    // print NOVERB.
    if (i >= f.size()) break;
    char verb = f[i++];
    if (verb == '%') continue;
    out.push_back(index + verb);
  }
  return out;
}

}  // namespace qv
