// The strict JSON reader: one pass, one position, the first fault wins.
//
// Recursion is bounded by the nesting limit (64 levels below the top value), so a hostile
// document cannot exhaust the stack. Every fault carries a fixed French message; callers
// show and log them as they are.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "json/json.h"
#include "json/text_hash.h"
#include "json/utf8.h"

namespace qm {

namespace {

constexpr std::size_t kMaxDepth = 64;

constexpr std::string_view kInvalidUtf8 = "UTF-8 invalide";
constexpr std::string_view kTrailing = "contenu après la valeur";
constexpr std::string_view kTooDeep = "imbrication trop profonde";
constexpr std::string_view kUnexpectedEnd = "fin inattendue";
constexpr std::string_view kUnexpectedChar = "caractère inattendu";
constexpr std::string_view kUnknownLiteral = "littéral inconnu";
constexpr std::string_view kArrayDelimiter = "« , » ou « ] » attendu";
constexpr std::string_view kKeyExpected = "clé attendue";
constexpr std::string_view kDuplicateKey = "clé dupliquée";
constexpr std::string_view kColonExpected = "« : » attendu";
constexpr std::string_view kObjectDelimiter = "« , » ou « } » attendu";
constexpr std::string_view kBadNumber = "nombre invalide";
constexpr std::string_view kLeadingZero = "zéro initial interdit";
constexpr std::string_view kBadFraction = "fraction invalide";
constexpr std::string_view kBadExponent = "exposant invalide";
constexpr std::string_view kOutOfRange = "nombre hors de portée";
constexpr std::string_view kUnterminated = "chaîne non terminée";
constexpr std::string_view kControlInString = "caractère de contrôle dans une chaîne";
constexpr std::string_view kEscapeIncomplete = "échappement incomplet";
constexpr std::string_view kEscapeUnknown = "échappement inconnu";
constexpr std::string_view kUEscapeIncomplete = "échappement \\u incomplet";
constexpr std::string_view kUEscapeInvalid = "échappement \\u invalide";
constexpr std::string_view kLoneSurrogate = "substitut UTF-16 isolé";
constexpr std::string_view kBadSurrogate = "substitut UTF-16 invalide";

inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Word-at-a-time scanning of string content. Each test below sets the high bit of every
// byte that matches, and possibly of bytes after a match (a borrow runs upwards), never of a
// byte before the first match: the lowest set bit is exact, which is all a scan needs.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

inline std::uint64_t load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}
inline std::uint64_t zero_bytes(std::uint64_t word) { return (word - kOnes) & ~word & kHighs; }
inline std::uint64_t bytes_equal(std::uint64_t word, unsigned char c) {
  return zero_bytes(word ^ (kOnes * c));
}
// Bytes below 0x20 (controls); bytes from 0x80 never match because ~word clears their bit.
inline std::uint64_t control_bytes(std::uint64_t word) {
  return (word - kOnes * 0x20) & ~word & kHighs;
}
inline std::size_t first_match(std::uint64_t mask) {
  static_assert(std::endian::native == std::endian::little, "the scan reads bytes in order");
  return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

inline bool ends_plain_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// First byte at or after `p` that ends a run of plain string content (the closing quote, a
// backslash, a control), or `end`.
const char* skip_plain(const char* p, const char* end) {
  while (end - p >= 8) {
    const std::uint64_t word = load8(p);
    const std::uint64_t mask = bytes_equal(word, '"') | bytes_equal(word, '\\') | control_bytes(word);
    if (mask != 0) return p + first_match(mask);
    p += 8;
  }
  while (p < end && !ends_plain_run(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// First quote or backslash at or after `p`, or `end`.
const char* skip_to_quote_or_backslash(const char* p, const char* end) {
  while (end - p >= 8) {
    const std::uint64_t word = load8(p);
    const std::uint64_t mask = bytes_equal(word, '"') | bytes_equal(word, '\\');
    if (mask != 0) return p + first_match(mask);
    p += 8;
  }
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

// The bytes the element count looks at: everything else (numbers, literals, blanks, colons)
// is skipped without a second look.
struct CountStops {
  bool stop[256] = {};
  constexpr CountStops() {
    for (unsigned char c : {'"', '[', ']', '{', '}', ','}) stop[c] = true;
  }
};
constexpr CountStops kCountStops;

// The number of elements (or members) of every array and object, in the order they open.
// With them the reader sizes each container once, exactly, instead of growing it by
// doubling: a document of many small values then costs its values and no slack. Only a
// hint: on a faulty document the counts may be wrong, and the reader stops at the fault
// anyway; containers nested deeper than the reader goes, and anything after them, are not
// counted. One pass that skips string contents a word at a time.
std::vector<std::uint32_t> count_elements(std::string_view text) {
  struct Open {
    std::size_t index;      // into the counts
    std::uint32_t commas;   // at this level
  };
  Open open[kMaxDepth + 1];
  std::size_t depth = 0;
  std::vector<std::uint32_t> counts;
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    while (p < end && !kCountStops.stop[static_cast<unsigned char>(*p)]) ++p;
    if (p >= end) return counts;
    switch (*p) {
      case '"':
        for (++p;;) {
          p = skip_to_quote_or_backslash(p, end);
          if (p >= end) return counts;
          if (*p == '"') break;
          p += 2;  // an escape: the next byte never closes the string
        }
        break;
      case '[':
      case '{': {
        if (depth == kMaxDepth + 1) return counts;  // the reader refuses this one
        const char close = *p == '[' ? ']' : '}';
        do {
          ++p;
        } while (p < end && is_blank(static_cast<unsigned char>(*p)));
        if (p < end && *p == close) {
          counts.push_back(0);  // empty: nothing to remember
          break;
        }
        open[depth++] = Open{counts.size(), 0};
        counts.push_back(0);
        continue;  // `p` is at the first element
      }
      case ']':
      case '}':
        if (depth == 0) return counts;
        --depth;
        counts[open[depth].index] = open[depth].commas + 1;
        break;
      default: {  // ','
        // Only a comma after a value counts: a run of commas ("[,,,]") must not claim
        // room for elements that are not there.
        const char* before = p;
        while (before > text.data() && is_blank(static_cast<unsigned char>(before[-1]))) --before;
        const char last = before > text.data() ? before[-1] : ',';
        const bool after_value = last != ',' && last != '[' && last != '{' && last != ':';
        if (depth > 0 && after_value &&
            open[depth - 1].commas < std::numeric_limits<std::uint32_t>::max() - 1) {
          ++open[depth - 1].commas;
        }
        break;
      }
    }
    ++p;
  }
}

// Decides which way a conversion left the double range, from the decimal magnitude of the
// number text (already checked against the grammar): the value lies in [10^(m-1), 10^m).
// Only called on the rare out-of-range path.
bool magnitude_overflows(std::string_view number) {
  std::size_t i = number[0] == '-' ? 1 : 0;
  std::int64_t digits = 0;            // mantissa digits seen, integer part then fraction
  std::int64_t point = -1;            // digits before the decimal point
  std::int64_t first_nonzero = -1;    // index of the first non-zero mantissa digit
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') {
      point = digits;
      continue;
    }
    if (number[i] != '0' && first_nonzero < 0) first_nonzero = digits;
    ++digits;
  }
  if (point < 0) point = digits;
  if (first_nonzero < 0) return false;  // zero never overflows
  std::int64_t exponent = 0;
  if (i < number.size()) {
    ++i;  // 'e' or 'E'
    bool negative = false;
    if (number[i] == '+' || number[i] == '-') negative = number[i++] == '-';
    constexpr std::int64_t kSaturate = std::int64_t{1} << 50;  // far beyond any double
    for (; i < number.size(); ++i) {
      if (exponent < kSaturate) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return point - first_nonzero + exponent > 0;
}

// Duplicate-key detection for one object. Small objects (the common case) compare keys
// directly; past a handful of members an open-addressing table of member indices takes over
// so that large objects stay linear. The keys are the document's: keyed hashing (TextHash)
// keeps a document from choosing keys that all land in one run of the table.
class KeySet {
 public:
  // `expected`: the member count the object is thought to have (a hint).
  KeySet(const JsonObject& members, std::size_t expected)
      : members_(members), expected_(expected) {}

  // Must be followed by added() when the key is then appended (the hash is kept for it).
  bool contains(std::string_view key) {
    if (slots_.empty()) {
      for (const JsonMember& member : members_) {
        if (member.first == key) return true;
      }
      return false;
    }
    last_hash_ = TextHash{}(key);
    for (std::size_t at = last_hash_ & mask_; slots_[at] != 0; at = (at + 1) & mask_) {
      if (members_[slots_[at] - 1].first == key) return true;
    }
    return false;
  }

  // Records the member just appended.
  void added() {
    constexpr std::size_t kLinearLimit = 8;
    const std::size_t count = members_.size();
    if (slots_.empty()) {
      if (count > kLinearLimit) rebuild(std::max(count, expected_));
      return;
    }
    if (count * 2 > slots_.size()) {
      rebuild(count * 2);
      return;
    }
    insert(last_hash_, count - 1);
  }

 private:
  // A table with room for `room` members at most half full, holding every member so far.
  void rebuild(std::size_t room) {
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(room * 2, 32));
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (std::size_t i = 0; i < members_.size(); ++i) insert(TextHash{}(members_[i].first), i);
  }

  void insert(std::size_t hash, std::size_t index) {
    std::size_t at = hash & mask_;
    while (slots_[at] != 0) at = (at + 1) & mask_;
    slots_[at] = static_cast<std::uint32_t>(index + 1);
  }

  const JsonObject& members_;
  std::size_t expected_;
  std::vector<std::uint32_t> slots_;  // member index + 1; 0 is a free slot
  std::size_t mask_ = 0;
  std::size_t last_hash_ = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text)
      : data_(text.data()), size_(text.size()), counts_(count_elements(text)) {}

  JsonParseResult run() {
    JsonValue top;
    skip_blanks();
    if (!value(top, 0)) return std::move(error_);
    skip_blanks();
    if (pos_ != size_) return JsonParseError{std::string(kTrailing), pos_};
    return top;
  }

 private:
  bool fail(std::string_view message, std::size_t at) {
    error_.message = std::string(message);
    error_.offset = at;
    return false;
  }

  unsigned char byte(std::size_t at) const { return static_cast<unsigned char>(data_[at]); }
  bool at_end() const { return pos_ == size_; }

  void skip_blanks() {
    while (pos_ < size_ && is_blank(byte(pos_))) ++pos_;
  }

  // The element count of the container opening now (see count_elements), never more than
  // the rest of the text can hold: an element takes at least two bytes with its comma, a
  // member six (the one empty key aside). On a faulty document the room reserved is then
  // never more than a valid one of that length could fill.
  std::size_t next_count(std::size_t bytes_per_element) {
    const std::size_t at = opened_++;
    const std::size_t count = at < counts_.size() ? counts_[at] : 0;
    return std::min(count, (size_ - pos_) / bytes_per_element + 1);
  }

  bool value(JsonValue& out, std::size_t depth) {
    if (depth > kMaxDepth) return fail(kTooDeep, pos_);
    if (at_end()) return fail(kUnexpectedEnd, pos_);
    const unsigned char c = byte(pos_);
    switch (c) {
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = JsonValue::string(std::move(text));
        return true;
      }
      case '[':
        return array(out, depth);
      case '{':
        return object(out, depth);
      case 't':
        return literal(out, "true", JsonValue::boolean(true));
      case 'f':
        return literal(out, "false", JsonValue::boolean(false));
      case 'n':
        return literal(out, "null", JsonValue());
      default:
        if (c == '-' || is_digit(c)) return number(out);
        return fail(kUnexpectedChar, pos_);
    }
  }

  // What follows the literal is left to the enclosing rule: "truex" is trailing content.
  bool literal(JsonValue& out, std::string_view word, JsonValue result) {
    if (std::string_view(data_ + pos_, size_ - pos_).substr(0, word.size()) != word) {
      return fail(kUnknownLiteral, pos_);
    }
    pos_ += word.size();
    out = std::move(result);
    return true;
  }

  bool array(JsonValue& out, std::size_t depth) {
    ++pos_;  // '['
    JsonArray items;
    items.reserve(next_count(2));
    skip_blanks();
    if (!at_end() && byte(pos_) == ']') {
      ++pos_;
      out = JsonValue::array(std::move(items));
      return true;
    }
    for (;;) {
      skip_blanks();
      items.emplace_back();
      if (!value(items.back(), depth + 1)) return false;
      skip_blanks();
      if (at_end()) return fail(kArrayDelimiter, pos_);
      const unsigned char c = byte(pos_);
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == ']') {
        ++pos_;
        break;
      }
      return fail(kArrayDelimiter, pos_);
    }
    out = JsonValue::array(std::move(items));
    return true;
  }

  bool object(JsonValue& out, std::size_t depth) {
    ++pos_;  // '{'
    JsonObject members;
    const std::size_t expected = next_count(6);
    members.reserve(expected);
    skip_blanks();
    if (!at_end() && byte(pos_) == '}') {
      ++pos_;
      out = JsonValue::object(std::move(members));
      return true;
    }
    KeySet keys(members, expected);
    for (;;) {
      skip_blanks();
      if (at_end() || byte(pos_) != '"') return fail(kKeyExpected, pos_);
      const std::size_t key_at = pos_;
      std::string key;
      if (!string(key)) return false;
      if (keys.contains(key)) return fail(kDuplicateKey, key_at);
      skip_blanks();
      if (at_end() || byte(pos_) != ':') return fail(kColonExpected, pos_);
      ++pos_;
      skip_blanks();
      members.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                           std::forward_as_tuple());
      keys.added();
      if (!value(members.back().second, depth + 1)) return false;
      skip_blanks();
      if (at_end()) return fail(kObjectDelimiter, pos_);
      const unsigned char c = byte(pos_);
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c == '}') {
        ++pos_;
        break;
      }
      return fail(kObjectDelimiter, pos_);
    }
    out = JsonValue::object(std::move(members));
    return true;
  }

  bool number(JsonValue& out) {
    const std::size_t start = pos_;
    const bool negative = byte(pos_) == '-';
    if (negative) ++pos_;
    if (at_end() || !is_digit(byte(pos_))) return fail(kBadNumber, pos_);

    std::uint64_t magnitude = 0;
    bool fits = true;
    if (byte(pos_) == '0') {
      ++pos_;
      if (!at_end() && is_digit(byte(pos_))) return fail(kLeadingZero, pos_);
    } else {
      for (; !at_end() && is_digit(byte(pos_)); ++pos_) {
        const unsigned digit = byte(pos_) - '0';
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
        if (fits) magnitude = magnitude * 10 + digit;
      }
    }
    bool integral = true;
    if (!at_end() && byte(pos_) == '.') {
      ++pos_;
      if (at_end() || !is_digit(byte(pos_))) return fail(kBadFraction, pos_);
      while (!at_end() && is_digit(byte(pos_))) ++pos_;
      integral = false;
    }
    if (!at_end() && (byte(pos_) == 'e' || byte(pos_) == 'E')) {
      ++pos_;
      if (!at_end() && (byte(pos_) == '+' || byte(pos_) == '-')) ++pos_;
      if (at_end() || !is_digit(byte(pos_))) return fail(kBadExponent, pos_);
      while (!at_end() && is_digit(byte(pos_))) ++pos_;
      integral = false;
    }

    if (integral && fits) {
      constexpr std::uint64_t kMinNegativeMagnitude = std::uint64_t{1} << 63;
      if (!negative || magnitude == 0) {
        out = JsonValue::unsigned_int(magnitude);
        return true;
      }
      if (magnitude <= kMinNegativeMagnitude) {
        // Modular conversion (C++20): 2^63 maps to INT64_MIN without overflow.
        out = JsonValue::negative_int(static_cast<std::int64_t>(0 - magnitude));
        return true;
      }
    }

    // from_chars is locale-independent and correctly rounded, and it accepts exactly the
    // grammar checked above (a leading '-', no '+').
    const std::string_view text(data_ + start, pos_ - start);
    double d = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
      if (magnitude_overflows(text)) return fail(kOutOfRange, start);
      d = negative ? -0.0 : 0.0;  // underflow reads as zero
    } else if (ec != std::errc() || end != text.data() + text.size()) {
      return fail(kBadNumber, start);  // not reachable with the grammar above
    }
    if (!std::isfinite(d)) return fail(kOutOfRange, start);
    out = JsonValue::floating(d);
    return true;
  }

  // Reads four hex digits at pos_ into `unit` and moves past them.
  bool hex4(std::uint32_t& unit) {
    if (size_ - pos_ < 4) return fail(kUEscapeIncomplete, pos_);
    unit = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int v = hex_value(byte(pos_ + k));
      if (v < 0) return fail(kUEscapeInvalid, pos_);
      unit = (unit << 4) | static_cast<std::uint32_t>(v);
    }
    pos_ += 4;
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      const std::size_t run = pos_;
      pos_ = static_cast<std::size_t>(skip_plain(data_ + pos_, data_ + size_) - data_);
      out.append(data_ + run, pos_ - run);
      if (at_end()) return fail(kUnterminated, pos_);
      const unsigned char c = byte(pos_);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail(kControlInString, pos_);
      // Backslash.
      const std::size_t escape_at = pos_;
      if (pos_ + 1 == size_) return fail(kEscapeIncomplete, size_);
      const unsigned char e = byte(pos_ + 1);
      pos_ += 2;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!hex4(unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(kLoneSurrogate, pos_);
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (size_ - pos_ < 2 || byte(pos_) != '\\' || byte(pos_ + 1) != 'u') {
              return fail(kLoneSurrogate, pos_);
            }
            pos_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(kBadSurrogate, pos_);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::append(out, static_cast<char32_t>(unit));
          break;
        }
        default:
          return fail(kEscapeUnknown, escape_at + 2);
      }
    }
  }

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::vector<std::uint32_t> counts_;
  std::size_t opened_ = 0;  // containers opened so far
  JsonParseError error_;
};

}  // namespace

JsonParseResult parse_json(std::string_view text) { return Reader(text).run(); }

JsonParseResult parse_json_bytes(std::string_view bytes) {
  const std::size_t valid = utf8::valid_prefix(bytes);
  if (valid != bytes.size()) return JsonParseError{std::string(kInvalidUtf8), valid};
  return parse_json(bytes);
}

}  // namespace qm
