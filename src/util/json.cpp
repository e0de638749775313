#include "util/json.h"

#include "util/errors.h"
#include "util/repr.h"
#include "util/text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <iterator>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvalen {
namespace {

// The escapes of one run of code units (UTF-16 units or UTF-8 bytes): the short forms, \uXXXX for
// control characters and for units above `highest_plain`, everything else as it is.
template <class Units>
void escape_units(std::string& out, const Units& units, unsigned highest_plain) {
  for (const auto unit : units) {
    const unsigned c = static_cast<std::make_unsigned_t<std::remove_cv_t<decltype(unit)>>>(unit);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c > highest_plain) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

// UTF-8 kept as it is: the runs between the bytes that need an escape are copied whole.
void escape_utf8(std::string& out, const std::string& s) {
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, plain, i - plain);
    escape_units(out, std::string_view(s).substr(i, 1), 0xFF);
    plain = i + 1;
  }
  out.append(s, plain, std::string::npos);
}

void dump_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out.push_back('"');
  if (ensure_ascii)
    escape_units(out, QString::fromStdString(s).toStdU16String(), 0x7E);
  else
    escape_utf8(out, s);
  out.push_back('"');
}

void dump_value(std::string& out, const Json& v, const JsonDumpOptions& o, int depth) {
  const bool pretty = o.indent >= 0;
  auto newline_indent = [&](int d) {
    out += o.newline;
    out.append(static_cast<size_t>(o.indent * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); break;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d > 0 ? "Infinity" : "-Infinity";
      else
        out += float_str(d).toStdString();
      break;
    }
    case Json::value_t::string: dump_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); break;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline_indent(depth + 1);
        dump_value(out, item, o, depth + 1);
      }
      if (pretty) newline_indent(depth);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline_indent(depth + 1);
        dump_string(out, it.key(), o.ensure_ascii);
        out += ": ";
        dump_value(out, it.value(), o, depth + 1);
      }
      if (pretty) newline_indent(depth);
      out.push_back('}');
      break;
    }
    default: out += "null"; break;
  }
}

}  // namespace

std::string dump_json(const Json& value, const JsonDumpOptions& options) {
  std::string out;
  dump_value(out, value, options, 0);
  return out;
}

namespace {

// Every parse bounds nesting: a document deeper than this is invalid JSON (real answers and
// files nest a few levels). Failures name position and kind, never the text around them.
constexpr std::size_t MAX_JSON_DEPTH = 256;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The UTF-16 unit of the four hex digits at `p`.
unsigned hex_unit(const char* p) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    v = v * 16 + unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// A "\uXXXX" escape at `i` of `bytes`: its unit, or absent when it is none.
std::optional<unsigned> escape_at(std::string_view bytes, size_t i) {
  if (i + 6 > bytes.size() || bytes[i] != '\\' || bytes[i + 1] != 'u') return std::nullopt;
  for (size_t k = i + 2; k < i + 6; ++k)
    if (!is_hex(bytes[k])) return std::nullopt;
  return hex_unit(bytes.data() + i + 2);
}

// Servers written in JavaScript cut texts by UTF-16 units and may send half of a surrogate pair
// ("\ud83d" alone). The parser refuses the whole document for it; the one text gets U+FFFD
// instead. Only escapes are touched: raw bytes were already checked as UTF-8.
std::optional<std::string> mend_lone_surrogates(std::string_view bytes) {
  std::optional<std::string> out;
  size_t copied = 0;
  for (size_t i = bytes.find('\\'); i != std::string_view::npos && i < bytes.size(); i = bytes.find('\\', i)) {
    const std::optional<unsigned> unit = escape_at(bytes, i);
    if (!unit) {
      i += 2;  // any other escape, "\\" included, is two bytes
      continue;
    }
    bool lone = false;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const std::optional<unsigned> next = escape_at(bytes, i + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        i += 12;
        continue;
      }
      lone = true;
    } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
      lone = true;
    }
    if (lone) {
      if (!out) out.emplace().reserve(bytes.size());
      out->append(bytes.substr(copied, i - copied));
      out->append("\\ufffd");
      copied = i + 6;
    }
    i += 6;
  }
  if (out) out->append(bytes.substr(copied));
  return out;
}

// What the parse of a document holds in memory, followed event by event as the library and the
// standard library lay it out and as the allocator rounds its blocks, and the highest it has
// been. It counts the answer's bytes (and a mended copy of them); the lexer's record of the
// characters it read since the last text or number began, and the digits of a number; every value
// and key while it waits in its queue for its container; the container once it closes (its block,
// its members, a key's text and index) and what the queues give back then. It is an estimate, not
// a count of the allocator's, but it follows the real peak of every shape of document closely
// enough that the bound may sit just above what real answers take.
class MemoryEstimate {
 public:
  // `held` bytes are in memory for the whole parse: the input and what else the caller keeps.
  MemoryEstimate(std::size_t limit, std::size_t held) : limit_(limit) {
    add(held + values_.empty_bytes() + keys_.empty_bytes());
  }
  bool over() const { return over_; }
  // The most the lexer holds while it reads one text of `length` bytes, before it hands it over:
  // its record of the characters and its buffer of the text, each doubled to hold them as they
  // grow side by side, the one that grows last beside the half it grew from.
  static std::size_t lexing(std::size_t length) {
    const std::size_t record = std::bit_ceil(length + 2);  // the quotes too
    std::size_t buffer = INLINE_TEXT;
    while (buffer < length) buffer *= 2;
    return block(record) + heap_text(buffer) + std::max(block(record / 2), heap_text(buffer / 2));
  }
  std::size_t limit() const { return limit_; }
  std::size_t peak() const { return peak_; }

  // The lexer records every character it reads, for its error messages, in a vector that doubles
  // as it grows; it clears the record where a text or a number begins and keeps its capacity.
  bool record(std::size_t length) {
    if (length <= record_capacity_) return true;
    const std::size_t before = record_capacity_;
    record_capacity_ = std::bit_ceil(length);
    // The half it grew from last was there beside the whole for a moment.
    if (!add(block(record_capacity_) + block(record_capacity_ / 2) - block(before))) return false;
    release(block(record_capacity_ / 2));
    return true;
  }
  // A number's characters wait in the lexer's text buffer, which doubles as it grows, until the
  // next text takes the buffer along.
  bool number(std::size_t length) {
    if (length <= digits_capacity_) return true;
    const std::size_t before = heap_text(digits_capacity_);
    while (digits_capacity_ < length) digits_capacity_ *= 2;
    if (!add(heap_text(digits_capacity_) + heap_text(digits_capacity_ / 2) - before)) return false;
    release(heap_text(digits_capacity_ / 2));
    return true;
  }
  // A text of a buffer of `capacity` bytes (the lexer's, taken along): its string and its block.
  bool text(std::size_t capacity) { return took_buffer() && add(block(sizeof(std::string))) && buffer(capacity); }
  // A text copied out of the lexer's buffer, which keeps its own: its string and its exact block.
  bool copied_text(std::size_t length) { return add(block(sizeof(std::string)) + heap_text(length)); }
  // A key: its string waits in the queue of keys and its buffer moves into the object later.
  bool key(std::size_t capacity) { return took_buffer() && keys_.push(*this) && buffer(capacity); }
  // A value waits in the queue for its container.
  bool queued() { return values_.push(*this); }
  // A closed object of `members` (its keys and values waiting in the queues, their texts move
  // into it) is made at its exact size; the queues give their slots back.
  bool object(std::size_t members) {
    std::size_t index = 0, regrowth = 0;
    if (members > Json::object_t::LINEAR_MEMBERS) {
      const std::size_t slots = Json::object_t::slots_for(members);
      index = block(INDEX_BYTES) + block(slots * sizeof(std::uint64_t));
      regrowth = block(slots / 2 * sizeof(std::uint64_t));  // the table it grew from, for a moment
    }
    if (!add(block(members * sizeof(Json::object_t::value_type)) + index + regrowth)) return false;
    release(regrowth);
    keys_.pop(*this, members);
    values_.pop(*this, members);
    return add(block(sizeof(Json::object_t)));
  }
  bool array(std::size_t items) {
    if (!add(block(items * sizeof(Json)))) return false;
    values_.pop(*this, items);
    return add(block(sizeof(Json::array_t)));
  }
  // A container of `members` is taken apart when its document goes (or, after a refusal, on its
  // own): the library moves its values into a vector made at that size, and takes each one apart
  // from the back, its values joining the vector, which doubles when they fill it; `most` values
  // wait there at once. It happens while the rest of the document is still there, and while the
  // allocator may still keep the queues' blocks that were given back.
  bool taken_apart(std::size_t members, std::size_t most) {
    if (members == 0) return true;
    std::size_t capacity = members;
    while (capacity < most) capacity *= 2;
    const std::size_t grown_from = capacity > members ? block(capacity / 2 * sizeof(Json)) : 0;
    const std::size_t extra = values_.given_back() + keys_.given_back() + block(capacity * sizeof(Json)) + grown_from;
    if (!add(extra)) return false;
    release(extra);
    return true;
  }

 private:
  // One of the parse's queues, a std::deque filled and emptied at its back as libstdc++ lays it
  // out: blocks of 512 bytes, one more than the elements fill, and a map of block pointers that
  // starts with room for 8 and more than doubles once the blocks reach its end (the old map goes
  // when the new one holds the pointers).
  class Queue {
   public:
    explicit Queue(std::size_t element) : per_block_(BLOCK_BYTES / element), room_(per_block_) {}
    std::size_t empty_bytes() const { return block(map_ * sizeof(void*)) + block(BLOCK_BYTES); }
    // Its map and blocks now, and what it gave back of the most it held: blocks the allocator may
    // still keep for other requests of their size.
    std::size_t bytes() const { return block(map_ * sizeof(void*)) + (size_ / per_block_ + 1) * block(BLOCK_BYTES); }
    std::size_t given_back() const { return most_ - bytes(); }
    bool push(MemoryEstimate& m) {
      ++size_;
      if (--room_ != 0) return true;
      room_ = per_block_;
      // The last block is full: the next one is made at once, once the map has a place for it.
      const std::size_t blocks = size_ / per_block_;
      if (first_ + blocks + 1 > map_) {
        if (map_ > 2 * (blocks + 1)) {
          first_ = (map_ - blocks - 1) / 2;
        } else {
          const std::size_t grown = 2 * map_ + 2;
          if (!m.add(block(grown * sizeof(void*)))) return false;
          m.release(block(map_ * sizeof(void*)));
          map_ = grown;
          first_ = (map_ - blocks - 1) / 2;
        }
      }
      if (!m.add(block(BLOCK_BYTES))) return false;
      most_ = std::max(most_, bytes());
      return true;
    }
    void pop(MemoryEstimate& m, std::size_t n) {
      if (n == 0) return;
      const std::size_t blocks = size_ / per_block_;
      size_ -= std::min(n, size_);
      room_ = per_block_ - size_ % per_block_;
      m.release((blocks - size_ / per_block_) * block(BLOCK_BYTES));
    }

   private:
    static constexpr std::size_t BLOCK_BYTES = 512;
    std::size_t per_block_;
    std::size_t room_;  // elements the last block takes before the next one is made
    std::size_t size_ = 0;
    std::size_t map_ = 8;    // block pointers the map has room for
    std::size_t first_ = 3;  // where in the map the first block is
    std::size_t most_ = bytes();
  };

  // The index object of an indexed map: its slot vector, the members it covers and its key.
  static constexpr std::size_t INDEX_BYTES =
      sizeof(std::vector<std::uint64_t>) + sizeof(std::size_t) + sizeof(json_detail::IndexHash);
  // A string holds up to 15 bytes in itself.
  static constexpr std::size_t INLINE_TEXT = 15;
  // malloc's block for a request of n bytes: 8 bytes of header, 16-byte steps, 32 bytes at least.
  static std::size_t block(std::size_t n) { return n == 0 ? 0 : std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); }
  // A text longer than the string's own buffer lives in a block of its own.
  static std::size_t heap_text(std::size_t capacity) { return capacity > INLINE_TEXT ? block(capacity + 1) : 0; }
  // A text's buffer of `capacity`, which doubled as the lexer built it: the half it grew from was
  // there beside the whole for a moment.
  bool buffer(std::size_t capacity) {
    const std::size_t before = heap_text(capacity / 2);
    if (!add(heap_text(capacity) + before)) return false;
    release(before);
    return true;
  }
  // A text takes the lexer's buffer along, and with it the digits a number left there.
  bool took_buffer() {
    release(heap_text(digits_capacity_));
    digits_capacity_ = INLINE_TEXT;
    return true;
  }
  bool add(std::size_t n) {
    used_ += n;
    peak_ = std::max(peak_, used_);
    if (used_ <= limit_) return true;
    over_ = true;
    return false;
  }
  void release(std::size_t n) { used_ -= std::min(n, used_); }

  std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  std::size_t record_capacity_ = 0;
  std::size_t digits_capacity_ = INLINE_TEXT;
  Queue values_{sizeof(Json)};
  Queue keys_{sizeof(std::string)};
  bool over_ = false;
};

// Builds the document from the parser's events with a bound on nesting and, for answers from
// outside, on memory: the parser itself keeps no recursion, but a document nested deeper than any
// real one would be copied and walked recursively later. The values of an open container wait in
// a queue of small blocks and move into their container when it closes, so that every array and
// object is allocated once at its exact size: a container grown element by element would hold up
// to twice its elements, and three times while it moves to a larger block.
template <class J>
class BoundedDom {
 public:
  // `input`: the document the parser reads.
  BoundedDom(J& root, std::optional<MemoryEstimate> memory, std::string_view input,
             const std::function<void()>* check_cancelled = nullptr)
      : root_(root), memory_(memory), input_(input), check_cancelled_(check_cancelled) {}
  bool too_deep() const { return too_deep_; }
  const std::optional<MemoryEstimate>& memory() const { return memory_; }

  bool null() { return lexed(Token::Literal, 4) && place(J(nullptr)); }
  bool boolean(bool v) { return lexed(Token::Literal, v ? 4 : 5) && place(J(v)); }
  bool number_integer(typename J::number_integer_t v) { return digits() && place(J(v)); }
  bool number_unsigned(typename J::number_unsigned_t v) { return digits() && place(J(v)); }
  bool number_float(typename J::number_float_t v, const typename J::string_t& lexeme) {
    if (!digits()) return false;
    // A whole number beyond 64 bits (an id, as a rule) would lose its digits as a double: an
    // answer's keeps them as text, as written.
    if (memory_ && whole_number(lexeme)) {
      typename J::string_t text = lexeme;
      return memory_->copied_text(text.capacity()) && place(J(std::move(text)));
    }
    return place(J(v));
  }
  bool string(typename J::string_t& v) {
    return lexed(Token::Text) && (!memory_ || memory_->text(v.capacity())) && place(J(std::move(v)));
  }
  bool binary(typename J::binary_t& v) { return place(J::binary(std::move(v))); }
  bool key(typename J::string_t& v) {
    if (!lexed(Token::Text) || (memory_ && !memory_->key(v.capacity()))) return false;
    keys_.push_back(std::move(v));
    return true;
  }
  bool start_object(std::size_t) { return lexed(Token::Mark) && enter(); }
  bool end_object() {
    const Open open = leave();
    const std::size_t members = values_.size() - open.values;
    if (!lexed(Token::Mark) || (memory_ && !(memory_->object(members) && memory_->taken_apart(members, open.most))))
      return false;
    typename J::object_t object;
    if constexpr (requires { object.reserve(std::size_t{}); }) object.reserve(members);
    // A key given twice keeps its first place and takes its last value.
    for (std::size_t i = open.values, k = open.keys; i < values_.size(); ++i, ++k)
      object[std::move(keys_[k])] = std::move(values_[i]);
    keys_.erase(keys_.begin() + std::ptrdiff_t(open.keys), keys_.end());
    values_.erase(values_.begin() + std::ptrdiff_t(open.values), values_.end());
    return place(J(std::move(object)), std::max<std::size_t>(1, open.most));
  }
  bool start_array(std::size_t) { return lexed(Token::Mark) && enter(); }
  bool end_array() {
    const Open open = leave();
    const std::size_t count = values_.size() - open.values;
    if (!lexed(Token::Mark) || (memory_ && !(memory_->array(count) && memory_->taken_apart(count, open.most))))
      return false;
    typename J::array_t items;
    items.reserve(count);
    std::move(values_.begin() + std::ptrdiff_t(open.values), values_.end(), std::back_inserter(items));
    values_.erase(values_.begin() + std::ptrdiff_t(open.values), values_.end());
    return place(J(std::move(items)), std::max<std::size_t>(1, open.most));
  }

  // The library's message without the text around the failure ("last read: ..."), or the number it
  // could not hold ("number overflow parsing '...'", millions of digits as it may be): a damaged
  // credential file must not bring its cookie into a log line, nor an answer its text.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    std::string what = ex.what();
    for (const char* tail : {"; last read: ", " parsing '"})
      if (const size_t cut = what.find(tail); cut != std::string::npos) what.resize(cut);
    throw DecodeError(what);
  }

 private:
  struct Open {
    std::size_t values;    // where the container's values begin in values_
    std::size_t keys;      // and its keys in keys_
    std::size_t most = 0;  // the most values that wait at once while the container is taken apart
  };

  static bool whole_number(std::string_view lexeme) {
    if (!lexeme.empty() && lexeme.front() == '-') lexeme.remove_prefix(1);
    return !lexeme.empty() && std::all_of(lexeme.begin(), lexeme.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  enum class Token { Mark, Literal, Text, Number };
  static bool separator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':'; }
  static bool in_number(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }
  // Where the text that begins at `start` ends: after its closing quote, the first one that no
  // backslash escapes (an even run of backslashes before a quote escapes only themselves).
  std::size_t text_end(std::size_t start) const {
    for (std::size_t quote = input_.find('"', start + 1); quote != std::string_view::npos;
         quote = input_.find('"', quote + 1)) {
      std::size_t escapes = quote;
      while (escapes > start + 1 && input_[escapes - 1] == '\\') --escapes;
      if ((quote - escapes) % 2 == 0) return quote + 1;
    }
    return input_.size();
  }
  // What the lexer keeps of the characters it has read when the parser hands over a token, found
  // in the input as the lexer read it: the token begins after the blanks and separators that
  // follow the one before, and a mark or literal is its `length`, a text runs to its closing
  // quote, a number to the first character that is none of it. The lexer's record of characters
  // begins anew where a text or a number does.
  bool lexed(Token token, std::size_t length = 1) {
    if (!memory_) return true;
    std::size_t start = last_token_;
    while (start < input_.size() && separator(input_[start])) ++start;
    std::size_t end = start + length;
    if (token == Token::Text) end = text_end(start);
    if (token == Token::Number)
      for (end = start; end < input_.size() && in_number(input_[end]);) ++end;
    if (token == Token::Text || token == Token::Number) {
      if (!memory_->record(start - record_from_)) return false;
      record_from_ = start;
    }
    last_token_ = end;
    return memory_->record(end - record_from_);
  }
  // A number's characters.
  bool digits() { return lexed(Token::Number) && (!memory_ || memory_->number(last_token_ - record_from_)); }
  // A value in its place; `spread`: the most values that wait at once while it is taken apart,
  // itself among them. Its container's values are taken apart from the last one back, so the
  // value at position i (from 1) spreads while the i - 1 before it still wait.
  bool place(J&& v, std::size_t spread = 1) {
    if (check_cancelled_ && ++placed_ % CHECK_EVERY == 0) (*check_cancelled_)();
    if (open_.empty()) {
      root_ = std::move(v);
      // The lexer goes on to the end of the input, its record with it.
      return !memory_ || memory_->record(input_.size() - record_from_);
    }
    if (memory_ && !memory_->queued()) return false;
    values_.push_back(std::move(v));
    Open& open = open_.back();
    open.most = std::max(open.most, values_.size() - open.values - 1 + spread);
    return true;
  }
  bool enter() {
    if (open_.size() >= MAX_JSON_DEPTH) {
      too_deep_ = true;
      return false;
    }
    open_.push_back({values_.size(), keys_.size(), 0});
    return true;
  }
  Open leave() {
    const Open open = open_.back();
    open_.pop_back();
    return open;
  }

  // Values placed between two questions to the cancellation hook: a few milliseconds of reading.
  static constexpr std::size_t CHECK_EVERY = 4096;

  J& root_;
  std::optional<MemoryEstimate> memory_;
  std::string_view input_;
  const std::function<void()>* check_cancelled_;
  std::size_t placed_ = 0;
  std::size_t last_token_ = 0;   // where the token before ended
  std::size_t record_from_ = 0;  // where the lexer's record of characters begins
  std::deque<J> values_;
  std::deque<typename J::string_t> keys_;
  std::vector<Open> open_;
  bool too_deep_ = false;
};

// The bound of an answer's parse, and the bytes the caller holds beside the ones parsed.
struct OutsideBound {
  std::size_t limit;
  std::size_t held;
  std::size_t answer;  // the answer's own bytes, which a refusal names
};

template <class J>
J strict_parse(std::string_view bytes, std::optional<OutsideBound> bound = std::nullopt, std::size_t* peak = nullptr,
               const std::function<void()>* check_cancelled = nullptr) {
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
    throw DecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig)");
  if (!text::is_valid_utf8(bytes)) throw DecodeError("invalid UTF-8");
  const std::optional<std::string> mended = mend_lone_surrogates(bytes);
  const std::string_view input = mended ? std::string_view(*mended) : bytes;
  J root;
  std::optional<MemoryEstimate> memory;
  if (bound) memory.emplace(bound->limit, bound->held + bytes.size() + (mended ? mended->size() : 0));
  BoundedDom<J> dom(root, memory, input, check_cancelled && *check_cancelled ? check_cancelled : nullptr);
  try {
    const bool complete = J::sax_parse(input.begin(), input.end(), &dom);
    if (dom.too_deep()) throw DecodeError("nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    if (dom.memory() && dom.memory()->over()) throw OutsideJsonBoundError(bound->answer, bound->limit);
    if (!complete) throw DecodeError("incomplete JSON");
  } catch (const nlohmann::json::exception& e) {
    throw DecodeError(e.what());
  }
  if (peak && dom.memory()) *peak = dom.memory()->peak();
  return root;
}

template <class Parse>
std::optional<Json> try_parse(Parse parse, QString* error) {
  try {
    return parse();
  } catch (const DecodeError& e) {
    if (error) *error = QString::fromUtf8(e.what());
    return std::nullopt;
  }
}

}  // namespace

Json parse_json(std::string_view bytes, const std::function<void()>& check_cancelled) {
  return strict_parse<Json>(bytes, std::nullopt, nullptr, &check_cancelled);
}

nlohmann::json parse_unordered_json(std::string_view bytes, const std::function<void()>& check_cancelled) {
  return strict_parse<nlohmann::json>(bytes, std::nullopt, nullptr, &check_cancelled);
}

std::optional<Json> try_parse_json(std::string_view bytes, QString* error) {
  return try_parse([bytes] { return parse_json(bytes); }, error);
}

std::size_t outside_json_limit(std::size_t bytes) {
  const std::size_t small_room = bytes < OUTSIDE_JSON_SMALL_BYTES ? (OUTSIDE_JSON_SMALL_BYTES - bytes) / 2 : 0;
  return OUTSIDE_JSON_FACTOR * bytes + OUTSIDE_JSON_SLACK_BYTES + small_room;
}

namespace {

// The length of the longest text of a document between its quotes, escapes as they are written; a
// text left open runs to the end.
std::size_t longest_text(std::string_view json) {
  std::size_t longest = 0, start = 0;
  bool inside = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (!inside) {
      if (json[i] == '"') {
        inside = true;
        start = i;
      }
    } else if (json[i] == '\\') {
      ++i;
    } else if (json[i] == '"') {
      inside = false;
      longest = std::max(longest, i - start - 1);
    }
  }
  return inside ? std::max(longest, json.size() - start - 1) : longest;
}

// An answer parsed within `limit`; `peak` gets the most the parse counted.
Json parse_answer(std::string_view bytes, InvalidUtf8 invalid, std::size_t limit, std::size_t* peak = nullptr) {
  if (invalid == InvalidUtf8::Replaced && !text::is_valid_utf8(bytes)) {
    // The answer itself stays in memory beside its mended copy, which is made at its final size
    // (at most three times the answer) and parsed as the answer would be: the answer kept beside
    // it is counted, and allowed on top of the bound, so that an answer with an invalid byte
    // parses as it would without. The lexer reads a whole text before the parse can count it: a
    // text the mending made up to three times longer could take more than is left before the first
    // count, so it is asked first.
    const std::string mended = text::replace_invalid_utf8(bytes);
    const OutsideBound bound{limit + bytes.size(), bytes.size(), bytes.size()};
    if (bytes.size() + mended.size() + MemoryEstimate::lexing(longest_text(mended)) > bound.limit)
      throw OutsideJsonBoundError(bound.answer, bound.limit);
    return strict_parse<Json>(mended, bound, peak);
  }
  return strict_parse<Json>(bytes, OutsideBound{limit, 0, bytes.size()}, peak);
}

}  // namespace

std::size_t outside_json_peak(std::string_view bytes, InvalidUtf8 invalid) {
  std::size_t peak = 0;
  parse_answer(bytes, invalid, std::numeric_limits<std::size_t>::max() / 4, &peak);
  return peak;
}

Json parse_outside_json(std::string_view bytes, InvalidUtf8 invalid) {
  return parse_answer(bytes, invalid, outside_json_limit(bytes.size()));
}

std::optional<Json> try_parse_outside_json(std::string_view bytes, QString* error, InvalidUtf8 invalid) {
  return try_parse([bytes, invalid] { return parse_outside_json(bytes, invalid); }, error);
}

QString json_text_form(const Json& v) {
  if (json_is_empty(v)) return {};
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_boolean()) return QStringLiteral("True");
  if (v.is_number_unsigned()) return QString::number(v.get<unsigned long long>());
  if (v.is_number_integer()) return QString::number(v.get<long long>());
  if (v.is_number_float()) return float_str(v.get<double>());
  return QString::fromStdString(dump_json(v, {.indent = -1}));
}

QString json_text(const Json& obj, const char* key, const QString& fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return QString::fromStdString(it->get<std::string>());
}

long long json_int(const Json& obj, const char* key, long long fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return fallback;
  return it->get<long long>();
}

bool json_bool(const Json& obj, const char* key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

}  // namespace corvalen
