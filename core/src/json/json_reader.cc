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
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/json.h"
#include "json/json_blank.h"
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
inline std::uint64_t bytes_equal(std::uint64_t word, unsigned char c) { return zero_bytes(word ^ (kOnes * c)); }
// Bytes below 0x20 (controls); bytes from 0x80 never match because ~word clears their bit.
inline std::uint64_t control_bytes(std::uint64_t word) { return (word - kOnes * 0x20) & ~word & kHighs; }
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

// Decides which way a conversion left the double range, from the decimal magnitude of the
// number text (already checked against the grammar): the value lies in [10^(m-1), 10^m).
// Only called on the rare out-of-range path.
bool magnitude_overflows(std::string_view number) {
  std::size_t i = number[0] == '-' ? 1 : 0;
  std::int64_t digits = 0;          // mantissa digits seen, integer part then fraction
  std::int64_t point = -1;          // digits before the decimal point
  std::int64_t first_nonzero = -1;  // index of the first non-zero mantissa digit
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

// Duplicate-key detection for one object, over the keys read so far (`keys` from `base` on).
// Small objects (the common case) compare keys directly; past a handful of members an
// open-addressing table of key indices takes over so that large objects stay linear. The
// keys are the document's: keyed hashing (TextHash) keeps a document from choosing keys
// that all land in one run of the table.
class KeySet {
 public:
  KeySet(const std::vector<std::string>& keys, std::size_t base) : keys_(keys), base_(base) {}

  // Must be followed by added() when the key is then appended (the hash is kept for it).
  bool contains(std::string_view key) {
    if (slots_.empty()) {
      for (std::size_t i = base_; i < keys_.size(); ++i) {
        if (keys_[i] == key) return true;
      }
      return false;
    }
    last_hash_ = TextHash{}(key);
    for (std::size_t at = last_hash_ & mask_; slots_[at] != 0; at = (at + 1) & mask_) {
      if (keys_[base_ + slots_[at] - 1] == key) return true;
    }
    return false;
  }

  // Records the key just appended.
  void added() {
    constexpr std::size_t kLinearLimit = 16;
    const std::size_t count = keys_.size() - base_;
    if (slots_.empty()) {
      if (count > kLinearLimit) rebuild(count * 2);
      return;
    }
    if (count * 2 > slots_.size()) {
      rebuild(count * 2);
      return;
    }
    insert(last_hash_, count - 1);
  }

 private:
  // A table with room for `room` keys at most half full, holding every key so far.
  void rebuild(std::size_t room) {
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(room * 2, 32));
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (std::size_t i = base_; i < keys_.size(); ++i) insert(TextHash{}(keys_[i]), i - base_);
  }

  void insert(std::size_t hash, std::size_t index) {
    std::size_t at = hash & mask_;
    while (slots_[at] != 0) at = (at + 1) & mask_;
    slots_[at] = static_cast<std::uint32_t>(index + 1);
  }

  const std::vector<std::string>& keys_;
  std::size_t base_;
  std::vector<std::uint32_t> slots_;  // key index + 1; 0 is a free slot
  std::size_t mask_ = 0;
  std::size_t last_hash_ = 0;
};

// One grammar for reading and for checking. With kBuild, every value read is pushed on a
// stack the reader keeps for the whole document; when a container closes, its elements are
// moved off the top of that stack into a container of exactly their number, so no
// container is ever grown by doubling or left with slack. Without kBuild nothing is kept
// but the keys of the objects still open (a repeated key is refused either way).
template <bool kBuild>
class Reader {
 public:
  explicit Reader(std::string_view text) : data_(text.data()), size_(text.size()) {}

  // True when the whole text is one value with blanks around it; else error() is set.
  bool run() {
    skip_blanks();
    if (!value(0)) return false;
    skip_blanks();
    if (pos_ != size_) return fail(kTrailing, pos_);
    return true;
  }

  JsonValue take_value() { return std::move(values_.back()); }
  JsonParseError take_error() { return std::move(error_); }

 private:
  bool fail(std::string_view message, std::size_t at) {
    error_.message = std::string(message);
    error_.offset = at;
    return false;
  }

  unsigned char byte(std::size_t at) const { return static_cast<unsigned char>(data_[at]); }
  bool at_end() const { return pos_ == size_; }

  void skip_blanks() {
    while (pos_ < size_ && is_json_blank(byte(pos_))) ++pos_;
  }

  bool value(std::size_t depth) {
    if (depth > kMaxDepth) return fail(kTooDeep, pos_);
    if (at_end()) return fail(kUnexpectedEnd, pos_);
    const unsigned char c = byte(pos_);
    switch (c) {
      case '"': {
        std::string_view text;
        if (!string<kBuild>(text)) return false;
        if constexpr (kBuild) values_.push_back(json_string(text));
        return true;
      }
      case '[': return array(depth);
      case '{': return object(depth);
      case 't': return literal("true", JsonValue::Kind::Bool, true);
      case 'f': return literal("false", JsonValue::Kind::Bool, false);
      case 'n': return literal("null", JsonValue::Kind::Null, false);
      default:
        if (c == '-' || is_digit(c)) return number();
        return fail(kUnexpectedChar, pos_);
    }
  }

  // What follows the literal is left to the enclosing rule: "truex" is trailing content.
  bool literal(std::string_view word, JsonValue::Kind kind, bool truth) {
    if (std::string_view(data_ + pos_, size_ - pos_).substr(0, word.size()) != word) {
      return fail(kUnknownLiteral, pos_);
    }
    pos_ += word.size();
    if constexpr (kBuild) {
      values_.push_back(kind == JsonValue::Kind::Bool ? JsonValue::boolean(truth) : JsonValue());
    }
    return true;
  }

  bool array(std::size_t depth) {
    ++pos_;  // '['
    const std::size_t base = values_.size();
    skip_blanks();
    if (!at_end() && byte(pos_) == ']') {
      ++pos_;
      if constexpr (kBuild) values_.push_back(JsonValue::array());
      return true;
    }
    for (;;) {
      skip_blanks();
      if (!value(depth + 1)) return false;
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
    if constexpr (kBuild) close_array(base);
    return true;
  }

  bool object(std::size_t depth) {
    ++pos_;  // '{'
    skip_blanks();
    if (!at_end() && byte(pos_) == '}') {
      ++pos_;
      if constexpr (kBuild) values_.push_back(JsonValue::object());
      return true;
    }
    const std::size_t key_base = keys_.size();
    const std::size_t value_base = values_.size();
    KeySet keys(keys_, key_base);
    for (;;) {
      skip_blanks();
      if (at_end() || byte(pos_) != '"') return fail(kKeyExpected, pos_);
      const std::size_t key_at = pos_;
      std::string_view key;
      if (!string<true>(key)) return false;
      if (keys.contains(key)) return fail(kDuplicateKey, key_at);
      skip_blanks();
      if (at_end() || byte(pos_) != ':') return fail(kColonExpected, pos_);
      ++pos_;
      skip_blanks();
      keys_.emplace_back(key);
      keys.added();
      if (!value(depth + 1)) return false;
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
    if constexpr (kBuild) close_object(key_base, value_base);
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(key_base), keys_.end());
    return true;
  }

  // Moves the values from `base` on into one array, which takes their place on the stack.
  void close_array(std::size_t base) {
    if (base == 0) {
      // The stack holds this array's elements and nothing else (a document that is one
      // large array, or whose first member is): the stack becomes the array rather than be
      // copied into it, so the peak is the elements once, not twice. Its spare room is
      // whatever the stack's last growth left, never touched.
      JsonArray items = std::move(values_);
      values_ = JsonArray();
      values_.push_back(JsonValue::array(std::move(items)));
      return;
    }
    JsonArray items;
    items.reserve(values_.size() - base);
    for (std::size_t i = base; i < values_.size(); ++i) items.push_back(std::move(values_[i]));
    values_.erase(values_.begin() + base, values_.end());
    values_.push_back(JsonValue::array(std::move(items)));
  }

  // Pairs the keys from `key_base` on with the values from `value_base` on into one object,
  // which takes the values' place on the stack (the caller drops the keys).
  void close_object(std::size_t key_base, std::size_t value_base) {
    JsonObject members;
    const std::size_t count = values_.size() - value_base;
    members.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      members.emplace_back(std::move(keys_[key_base + i]), std::move(values_[value_base + i]));
    }
    values_.erase(values_.begin() + value_base, values_.end());
    values_.push_back(JsonValue::object(std::move(members)));
  }

  bool number() {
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
        if constexpr (kBuild) values_.push_back(JsonValue::unsigned_int(magnitude));
        return true;
      }
      if (magnitude <= kMinNegativeMagnitude) {
        // Modular conversion (C++20): 2^63 maps to INT64_MIN without overflow.
        if constexpr (kBuild) values_.push_back(JsonValue::negative_int(static_cast<std::int64_t>(0 - magnitude)));
        return true;
      }
    }

    // from_chars is locale-independent and correctly rounded, and it accepts exactly the
    // grammar checked above (a leading '-', no '+'). A check still converts: a number out
    // of the double range is a fault.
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
    if constexpr (kBuild) values_.push_back(JsonValue::floating(d));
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

  // Reads the string whose opening quote is at pos_. With kDecode, `content` is its text: a
  // view into the document when it holds no escape (the common case: nothing is copied),
  // else into the reader's buffer, valid until the next string is read. Without kDecode
  // only the grammar is checked.
  template <bool kDecode>
  bool string(std::string_view& content) {
    const std::size_t start = ++pos_;  // past the opening quote
    pos_ = static_cast<std::size_t>(skip_plain(data_ + pos_, data_ + size_) - data_);
    if (!at_end() && byte(pos_) == '"') {
      content = std::string_view(data_ + start, pos_ - start);
      ++pos_;
      return true;
    }
    if constexpr (kDecode) buffer_.assign(data_ + start, pos_ - start);
    for (;;) {
      // pos_ is at the byte that ended a run of plain content.
      if (at_end()) return fail(kUnterminated, pos_);
      const unsigned char c = byte(pos_);
      if (c == '"') {
        ++pos_;
        if constexpr (kDecode) content = buffer_;
        return true;
      }
      if (c < 0x20) return fail(kControlInString, pos_);
      if (!escape<kDecode>()) return false;
      const std::size_t run = pos_;
      pos_ = static_cast<std::size_t>(skip_plain(data_ + pos_, data_ + size_) - data_);
      if constexpr (kDecode) buffer_.append(data_ + run, pos_ - run);
    }
  }

  // Reads the escape whose backslash is at pos_, appending what it stands for to the buffer.
  template <bool kDecode>
  bool escape() {
    const std::size_t escape_at = pos_;
    if (pos_ + 1 == size_) return fail(kEscapeIncomplete, size_);
    const unsigned char e = byte(pos_ + 1);
    pos_ += 2;
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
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
        if constexpr (kDecode) utf8::append(buffer_, static_cast<char32_t>(unit));
        return true;
      }
      default: return fail(kEscapeUnknown, escape_at + 2);
    }
    if constexpr (kDecode) buffer_.push_back(plain);
    return true;
  }

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  JsonArray values_;               // values read, not yet in their container
  std::vector<std::string> keys_;  // keys of the objects still open, outermost first
  std::string buffer_;             // the text of the last string read with an escape
  JsonParseError error_;
};

std::optional<JsonParseError> invalid_utf8(std::string_view bytes) {
  const std::size_t valid = utf8::valid_prefix(bytes);
  if (valid != bytes.size()) return JsonParseError{std::string(kInvalidUtf8), valid};
  return std::nullopt;
}

}  // namespace

JsonParseResult parse_json(std::string_view text) {
  Reader<true> reader(text);
  if (!reader.run()) return reader.take_error();
  return reader.take_value();
}

JsonParseResult parse_json_bytes(std::string_view bytes) {
  if (std::optional<JsonParseError> error = invalid_utf8(bytes)) return std::move(*error);
  return parse_json(bytes);
}

std::optional<JsonParseError> validate_json_bytes(std::string_view bytes) {
  if (std::optional<JsonParseError> error = invalid_utf8(bytes)) return error;
  Reader<false> reader(bytes);
  if (!reader.run()) return reader.take_error();
  return std::nullopt;
}

}  // namespace qm
