// The core's own JSON value, reader and writer.
//
// Every JSON document the core reads or writes (state files, catalog, manifests, request
// bodies, payloads) goes through this module. The reader is strict and reports the first
// fault as a fixed French message with its byte offset; it never returns a partial value.
// Objects keep their members in insertion order, which is also the order of writing.
//
// Thread-safety: a JsonValue is plain data (no sharing between copies); the free functions
// keep no state, so any number of threads may read, write and parse different values at once.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm {

class JsonValue;

// The list behind an array or an object: one allocation holding its length, its capacity
// and its elements, so that a value can carry the list itself (one pointer, null while the
// list has never held anything). The subset of std::vector's interface the core uses, with
// the same meaning; growth by push_back doubles, reserve() sizes exactly.
template <typename T>
class JsonList {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  JsonList() noexcept = default;
  JsonList(std::initializer_list<T> items);
  JsonList(const JsonList& other);
  JsonList(JsonList&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  // One assignment for copies and moves: the argument is built first, so assigning a list
  // from one of its own elements' contents is safe.
  JsonList& operator=(JsonList other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~JsonList() { release(); }

  std::size_t size() const noexcept { return block_ ? block_->size : 0; }
  std::size_t capacity() const noexcept { return block_ ? block_->capacity : 0; }
  bool empty() const noexcept { return size() == 0; }
  T* data() noexcept { return block_ ? elements(block_) : nullptr; }
  const T* data() const noexcept { return block_ ? elements(block_) : nullptr; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size(); }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size(); }
  const T* cbegin() const noexcept { return begin(); }
  const T* cend() const noexcept { return end(); }
  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  T& at(std::size_t i) { return data()[checked(i)]; }
  const T& at(std::size_t i) const { return data()[checked(i)]; }
  T& front() noexcept { return data()[0]; }
  const T& front() const noexcept { return data()[0]; }
  T& back() noexcept { return data()[size() - 1]; }
  const T& back() const noexcept { return data()[size() - 1]; }

  void reserve(std::size_t count);
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }
  template <typename... Args>
  T& emplace_back(Args&&... args);
  void pop_back() noexcept;
  void clear() noexcept;
  T* erase(const T* position) { return erase(position, position + 1); }
  T* erase(const T* first, const T* last);

  // For callers that want the elements as a std::vector (a copy).
  operator std::vector<T>() const { return std::vector<T>(begin(), end()); }

  friend bool operator==(const JsonList& a, const JsonList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  struct Block {
    std::size_t size;
    std::size_t capacity;
  };
  static_assert(sizeof(Block) % 16 == 0, "elements follow the block header, aligned");

  static T* elements(Block* block) noexcept { return reinterpret_cast<T*>(block + 1); }
  static const T* elements(const Block* block) noexcept { return reinterpret_cast<const T*>(block + 1); }
  std::size_t checked(std::size_t i) const;
  // A block with room for `capacity` elements and none yet.
  static Block* allocate(std::size_t capacity);
  // Moves the elements into a block with room for `capacity` (>= size()).
  void regrow(std::size_t capacity);
  void release() noexcept;

  Block* block_ = nullptr;
};

using JsonArray = JsonList<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonObject = JsonList<JsonMember>;

// Removes the elements `pred` holds true for; returns how many went (as std::erase_if).
template <typename T, typename Pred>
std::size_t erase_if(JsonList<T>& list, Pred pred);

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

  JsonValue() noexcept { rep_.box.kind = Kind::Null; }
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept { steal(other); }
  // One assignment for copies and moves: the argument is taken before this value is
  // released, since it may live inside this value (v = v.as_array()[0]).
  JsonValue& operator=(JsonValue other) noexcept {
    destroy();
    steal(other);
    return *this;
  }
  ~JsonValue() { destroy(); }
  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(Kind::Bool, b ? 1 : 0); }
  static JsonValue unsigned_int(std::uint64_t v) { return JsonValue(Kind::Unsigned, v); }
  // Any signed value: non-negative values become unsigned integers.
  static JsonValue integer(std::int64_t v);
  // Kept as the negative kind, v < 0.
  static JsonValue negative_int(std::int64_t v) { return JsonValue(Kind::Negative, static_cast<std::uint64_t>(v)); }
  static JsonValue floating(double v) { return JsonValue(Kind::Float, std::bit_cast<std::uint64_t>(v)); }
  static JsonValue string(const std::string& s) { return from_text(s); }
  static JsonValue array(JsonArray items = {});
  static JsonValue object(JsonObject members = {});

  Kind kind() const { return rep_.box.kind; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_unsigned() const { return kind() == Kind::Unsigned; }
  bool is_negative() const { return kind() == Kind::Negative; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors; calling one on the wrong kind is a programming error: it aborts the process
  // with a message on stderr, in every build type, rather than hand back a made-up value.
  bool as_bool() const;
  std::uint64_t as_unsigned() const;
  std::int64_t as_negative() const;
  double as_float() const;
  // Valid while the value lives and is not assigned to.
  std::string_view as_string() const {
    if (kind() != Kind::String) wrong_kind("as_string");
    if (rep_.in.size != kOutOfLine) return std::string_view(rep_.in.bytes, rep_.in.size);
    return std::string_view(rep_.box.p.text, long_size());
  }
  const JsonArray& as_array() const {
    if (kind() != Kind::Array) wrong_kind("as_array");
    return rep_.box.p.array;
  }
  JsonArray& as_array() {
    if (kind() != Kind::Array) wrong_kind("as_array");
    return rep_.box.p.array;
  }
  const JsonObject& as_object() const {
    if (kind() != Kind::Object) wrong_kind("as_object");
    return rep_.box.p.object;
  }
  JsonObject& as_object() {
    if (kind() != Kind::Object) wrong_kind("as_object");
    return rep_.box.p.object;
  }

  // Appends a member to an object value (no uniqueness check). Aborts on any other kind.
  void push_member(std::string key, JsonValue value);
  // Appends an element to an array value. Aborts on any other kind.
  void push_element(JsonValue value);

  friend bool operator==(const JsonValue& a, const JsonValue& b);
  friend JsonValue json_string(std::string_view text);

 private:
  // Sixteen bytes a value: a kind byte and, by kind, a number, a string of up to fourteen
  // bytes held in place, or one owned pointer: to the bytes of a longer string (its length
  // is kept here, so the allocation is the bytes alone) or to the block of an array's or an
  // object's list. Documents of many small values then cost little more than their values.
  static constexpr std::size_t kInlineText = 14;
  static constexpr std::uint8_t kOutOfLine = 0xFF;  // `size` of a string held by pointer

  union Payload {
    std::uint64_t word;  // every scalar kind, by its bits
    char* text;          // a string longer than kInlineText: exactly its bytes
    JsonArray array;
    JsonObject object;
    Payload() noexcept : word(0) {}
    ~Payload() {}  // the owner destroys the member in use
  };
  // Both views start with the same two bytes (kind, size), which either may read.
  struct Inline {
    Kind kind;
    std::uint8_t size;
    char bytes[kInlineText];
  };
  struct Boxed {
    Kind kind;
    std::uint8_t size;
    std::uint16_t long_size_high;  // the length of a string held by pointer: 48 bits
    std::uint32_t long_size_low;
    Payload p;
  };
  union Rep {
    Inline in;
    Boxed box;
    Rep() noexcept : box() {}
    ~Rep() {}
  };

  JsonValue(Kind kind, std::uint64_t word) noexcept {
    rep_.box.kind = kind;
    rep_.box.p.word = word;
  }
  // A string value holding a copy of `text`.
  static JsonValue from_text(std::string_view text);
  // Makes this (null) value a string holding a copy of `text`.
  void init_text(std::string_view text);
  [[noreturn]] static void wrong_kind(const char* accessor);
  std::size_t long_size() const {
    return (static_cast<std::size_t>(rep_.box.long_size_high) << 32) | rep_.box.long_size_low;
  }
  void destroy() noexcept {
    const Kind k = kind();
    if (k == Kind::String || k == Kind::Array || k == Kind::Object) release();
  }
  void release() noexcept;
  // Takes `other`'s content; `other` keeps its kind and becomes empty (as a moved-from
  // string or vector). The representation holds no pointer into itself, so moving it is
  // copying its bytes.
  void steal(JsonValue& other) noexcept {
    std::memcpy(static_cast<void*>(&rep_), static_cast<const void*>(&other.rep_), sizeof rep_);
    switch (other.kind()) {
      case Kind::String: other.rep_.in.size = 0; break;
      case Kind::Array: ::new (&other.rep_.box.p.array) JsonArray(); break;
      case Kind::Object: ::new (&other.rep_.box.p.object) JsonObject(); break;
      default: break;
    }
  }

  Rep rep_;
};
static_assert(sizeof(JsonValue) == 16, "a value is a kind and one word");

template <typename T>
JsonList<T>::JsonList(std::initializer_list<T> items) {
  reserve(items.size());
  for (const T& item : items) emplace_back(item);
}

template <typename T>
JsonList<T>::JsonList(const JsonList& other) {
  reserve(other.size());
  for (const T& item : other) emplace_back(item);
}

template <typename T>
typename JsonList<T>::Block* JsonList<T>::allocate(std::size_t capacity) {
  if (capacity > (std::numeric_limits<std::size_t>::max() - sizeof(Block)) / sizeof(T)) throw std::bad_alloc();
  auto* block = static_cast<Block*>(::operator new(sizeof(Block) + capacity * sizeof(T)));
  block->size = 0;
  block->capacity = capacity;
  return block;
}

template <typename T>
void JsonList<T>::regrow(std::size_t capacity) {
  Block* fresh = allocate(capacity);
  const std::size_t count = size();
  T* from = data();
  T* to = elements(fresh);
  for (std::size_t i = 0; i < count; ++i) {
    ::new (static_cast<void*>(to + i)) T(std::move(from[i]));
    from[i].~T();
  }
  fresh->size = count;
  ::operator delete(block_);
  block_ = fresh;
}

template <typename T>
void JsonList<T>::reserve(std::size_t count) {
  if (count > capacity()) regrow(count);
}

template <typename T>
template <typename... Args>
T& JsonList<T>::emplace_back(Args&&... args) {
  if (size() == capacity()) {
    // Built before the list moves: an argument may refer to one of its elements.
    T item(std::forward<Args>(args)...);
    regrow(capacity() < 4 ? 4 : capacity() * 2);
    T* slot = ::new (static_cast<void*>(elements(block_) + block_->size)) T(std::move(item));
    ++block_->size;
    return *slot;
  }
  T* slot = ::new (static_cast<void*>(elements(block_) + block_->size)) T(std::forward<Args>(args)...);
  ++block_->size;
  return *slot;
}

template <typename T>
void JsonList<T>::pop_back() noexcept {
  --block_->size;
  elements(block_)[block_->size].~T();
}

template <typename T>
void JsonList<T>::clear() noexcept {
  while (!empty()) pop_back();
}

template <typename T>
T* JsonList<T>::erase(const T* first, const T* last) {
  T* const to = begin() + (first - begin());
  if (first == last) return to;
  T* const from = begin() + (last - begin());
  T* const kept_end = std::move(from, end(), to);
  while (end() != kept_end) pop_back();
  return to;
}

template <typename T>
std::size_t JsonList<T>::checked(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("JsonList::at");
  return i;
}

template <typename T>
void JsonList<T>::release() noexcept {
  if (block_ == nullptr) return;
  T* items = elements(block_);
  for (std::size_t i = block_->size; i > 0; --i) items[i - 1].~T();
  ::operator delete(block_);
  block_ = nullptr;
}

template <typename T, typename Pred>
std::size_t erase_if(JsonList<T>& list, Pred pred) {
  T* kept = std::remove_if(list.begin(), list.end(), pred);
  const auto removed = static_cast<std::size_t>(list.end() - kept);
  list.erase(kept, list.end());
  return removed;
}

struct JsonParseError {
  std::string message;  // one of the fixed French texts
  std::size_t offset = 0;
  friend bool operator==(const JsonParseError&, const JsonParseError&) = default;
};

// Either a value or the first fault found.
using JsonParseResult = std::variant<JsonValue, JsonParseError>;

// Reads exactly one JSON value, with blanks (space, tab, line feed, carriage return) around
// it. Strict: no comments, no trailing commas, no byte-order mark, no repeated key in one
// object, at most 64 levels of nesting below the top value. Integers without fraction or
// exponent are exact (unsigned when >= 0, -0 included; negative below 0); everything else,
// and integers outside 64 bits, become the nearest double. String bytes are copied as they
// are (the text is assumed to be UTF-8; see parse_json_bytes). On failure returns the first
// fault: one of the fixed French messages and the byte offset where it was found.
JsonParseResult parse_json(std::string_view text);
// Checks UTF-8 first ("UTF-8 invalide" at the length of the longest valid prefix: overlong
// forms, surrogates and code points above U+10FFFF are invalid), then parse_json.
JsonParseResult parse_json_bytes(std::string_view bytes);
// The same checks as parse_json_bytes (the same first fault, message and offset; repeated
// keys refused too) without building a value: for a caller that checks a whole document
// before reading it piece by piece. Memory follows the keys of the objects open at once.
std::optional<JsonParseError> validate_json_bytes(std::string_view bytes);

// Appends the JSON text of `value` to `out`. `depth` is the starting level of indentation
// for the pretty form (0 for a whole document; two spaces per level, no final line feed).
// Never fails: non-finite floats are null. Recursion follows the value's nesting (values
// from the reader are at most 65 levels deep). Floats are written without exponent: integral
// values below 1e15 in magnitude with one decimal ("2.0", "-0.0"), others as the shortest
// digits that read back to the same double ("0.1", "1000000000000000").
void json_write(const JsonValue& value, std::string& out, bool pretty, std::size_t depth = 0);
// Convenience: the compact or pretty text of a value.
std::string json_to_string(const JsonValue& value, bool pretty = false);

JsonValue json_object(std::initializer_list<std::pair<std::string_view, JsonValue>> members);
JsonValue json_string(std::string_view text);
// First member whose key has exactly the same bytes; nullptr when absent or not an object.
const JsonValue* json_get(const JsonValue& value, std::string_view key);
// The member's text when it exists and is a string.
std::optional<std::string_view> json_get_str(const JsonValue& value, std::string_view key);
std::optional<std::string> json_get_opt_string(const JsonValue& value, std::string_view key);
// Unsigned-integer elements in order; every other element is dropped.
std::vector<std::uint64_t> json_u64_list(const JsonArray& items);
JsonValue json_clone(const JsonValue& value);

}  // namespace qm
