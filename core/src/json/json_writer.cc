// The JSON writer: appends to one growing buffer, compact or pretty (two spaces per level).
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json.h"

namespace qm {

namespace {

// Bytes a string cannot carry raw: controls, DEL, the quote, the backslash, and 0xE2, which
// leads U+2028 and U+2029 (line and paragraph separators that break JavaScript string
// literals when a document is pasted into a script).
struct EscapeStops {
  bool stop[256] = {};
  constexpr EscapeStops() {
    for (int c = 0; c < 0x20; ++c) stop[c] = true;
    stop[0x7F] = true;
    stop[static_cast<unsigned char>('"')] = true;
    stop[static_cast<unsigned char>('\\')] = true;
    stop[0xE2] = true;
  }
};
constexpr EscapeStops kEscapeStops;

void append_u_escape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char text[6] = {
      '\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF], kHex[code & 0xF]};
  out.append(text, sizeof text);
}

void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (!kEscapeStops.stop[c]) continue;
    if (c == 0xE2) {
      // Only E2 80 A8 and E2 80 A9 are escaped; any other E2 sequence is copied raw.
      if (i + 2 >= n || p[i + 1] != 0x80 || (p[i + 2] != 0xA8 && p[i + 2] != 0xA9)) continue;
      out.append(s.data() + run, i - run);
      append_u_escape(out, p[i + 2] == 0xA8 ? 0x2028 : 0x2029);
      i += 2;
      run = i + 1;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: append_u_escape(out, c); break;
    }
    run = i + 1;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

// Plain positional notation, never an exponent: readers of our files (and people) get the
// digits as they are, and the text of an integral value of any size has no decimal point.
void write_float(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[64];
  if (d == std::trunc(d) && std::fabs(d) < 1e15) {
    // Exact below 1e15; one decimal marks the value as a float ("2.0", "-0.0").
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 1);
    out.append(buf, r.ptr);
    return;
  }
  // The shortest digits that read back to the same double, as "d.ddde±x", then laid out
  // positionally. (Fixed format alone would print every digit of the exact binary value
  // for large numbers: 1e23 as 99999999999999991611392.)
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<std::size_t>(end - p)));
  char digits[32];
  std::size_t count = 0;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[count++] = *q;
  }
  int exponent = 0;
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
  const auto n = static_cast<int>(count);
  if (exponent >= n - 1) {
    out.append(digits, count);
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    out.append(digits, static_cast<std::size_t>(exponent) + 1);
    out.push_back('.');
    out.append(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, count);
  }
}

void new_line(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(depth * 2, ' ');
}

void write_value(const JsonValue& v, std::string& out, bool pretty, std::size_t depth) {
  char buf[24];
  switch (v.kind()) {
    case JsonValue::Kind::Null: out.append("null"); return;
    case JsonValue::Kind::Bool: out.append(v.as_bool() ? "true" : "false"); return;
    case JsonValue::Kind::Unsigned: {
      const auto r = std::to_chars(buf, buf + sizeof buf, v.as_unsigned());
      out.append(buf, r.ptr);
      return;
    }
    case JsonValue::Kind::Negative: {
      const auto r = std::to_chars(buf, buf + sizeof buf, v.as_negative());
      out.append(buf, r.ptr);
      return;
    }
    case JsonValue::Kind::Float: write_float(v.as_float(), out); return;
    case JsonValue::Kind::String: write_string(v.as_string(), out); return;
    case JsonValue::Kind::Array: {
      const JsonArray& items = v.as_array();
      if (items.empty()) {
        out.append("[]");
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const JsonValue& item : items) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) new_line(out, depth + 1);
        write_value(item, out, pretty, depth + 1);
      }
      if (pretty) new_line(out, depth);
      out.push_back(']');
      return;
    }
    case JsonValue::Kind::Object: {
      const JsonObject& members = v.as_object();
      if (members.empty()) {
        out.append("{}");
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) new_line(out, depth + 1);
        write_string(key, out);
        out.append(pretty ? ": " : ":");
        write_value(value, out, pretty, depth + 1);
      }
      if (pretty) new_line(out, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void json_write(const JsonValue& value, std::string& out, bool pretty, std::size_t depth) {
  write_value(value, out, pretty, depth);
}

std::string json_to_string(const JsonValue& value, bool pretty) {
  std::string out;
  json_write(value, out, pretty, 0);
  return out;
}

}  // namespace qm
