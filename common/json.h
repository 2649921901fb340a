// JSON values with ordered objects, the parser, and the compact, indented and canonical writers.

#pragma once

#include "common/error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::numbers {
class Number;
}

namespace common::json {

class Value;

// An object that keeps its members in insertion order. Setting a key that exists keeps its
// position and replaces its value.
class Object {
public:
    using Member = std::pair<std::string, Value>;

    Object();
    Object(const Object&);
    Object(Object&&) noexcept;
    Object& operator=(const Object&);
    Object& operator=(Object&&) noexcept;
    ~Object();

    Value* find(std::string_view key);
    const Value* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Inserts or replaces; returns the stored value.
    Value& set(std::string key, Value value);
    bool erase(std::string_view key);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    std::vector<Member>::iterator begin();
    std::vector<Member>::iterator end();
    std::vector<Member>::const_iterator begin() const;
    std::vector<Member>::const_iterator end() const;

    bool operator==(const Object& other) const;

private:
    // Key -> position, built once the object grows past a few members so that reading a
    // huge object with many keys stays linear. Keys must not be changed through iterators.
    struct Index;
    void rebuild_index();
    std::vector<Member> members_;
    std::unique_ptr<Index> index_;
};

using Array = std::vector<Value>;

class Value {
public:
    enum class Kind { Null, Bool, Integer, Double, String, Array, Object };

    Value(); // null
    Value(std::nullptr_t) : Value() {}
    Value(bool b);
    Value(int i);
    Value(long i);
    Value(long long i);
    Value(unsigned int i);
    Value(unsigned long i);
    Value(unsigned long long i);
    Value(double d);
    Value(const char* s);
    Value(std::string s);
    Value(std::string_view s);
    Value(Array a);
    Value(Object o);

    // An integer of any length, given as its decimal text ("-" then digits).
    static Value integer_text(std::string digits);

    Value(const Value&);
    Value(Value&&) noexcept;
    Value& operator=(const Value&);
    Value& operator=(Value&&) noexcept;
    ~Value();

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_integer() const { return kind_ == Kind::Integer; }
    bool is_double() const { return kind_ == Kind::Double; }
    bool is_number() const { return is_integer() || is_double(); }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    // Accessors throw common::Error when the kind does not match.
    bool as_bool() const;
    // The decimal digits of an integer exactly as read or built ("-12", "12345678901234567890123").
    const std::string& integer_digits() const;
    // An integer or a double as a double (integers beyond 2^53 lose precision).
    double as_double() const;
    const std::string& as_string() const;
    const Array& as_array() const;
    Array& as_array();
    const Object& as_object() const;
    Object& as_object();

    // Object member lookup: nullptr when this is not an object or the key is absent.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);

    bool operator==(const Value& other) const;

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    double double_ = 0.0;
    std::string text_; // string value, or the digits of an integer
    std::unique_ptr<Array> array_;
    std::unique_ptr<Object> object_;
};

// A malformed text. The message says where (line, column and byte offset) and what.
class ParseError : public common::Error {
public:
    ParseError(const std::string& message, std::size_t offset)
        : common::Error(message), offset_(offset) {}
    std::size_t offset() const { return offset_; }

private:
    std::size_t offset_;
};

// Nesting deeper than this is a ParseError, never a stack overflow.
inline constexpr int kMaxDepth = 512;

// Strict JSON over UTF-8 bytes: invalid UTF-8, a byte order mark, trailing text, NaN,
// comments and trailing commas are errors. A key that occurs twice keeps its first position
// and takes the last value.
Value parse(std::string_view text);

// The indented layout: one member or element per line, `indent` blanks per level, ": "
// after keys, non-ASCII written as itself, no final line break.
std::string write_indented(const Value& value, int indent = 4);

// Appends `value` in the indented layout to `out` as it stands `level` levels deep in a larger
// document (its inner lines indented to match): the same text as within write_indented, for a
// large document written a piece at a time.
void append_indented(std::string& out, const Value& value, int level, int indent = 4);

// The compact layout: ", " and ": " separators, every non-ASCII character escaped as
// \uXXXX (lower-case hex, a surrogate pair beyond the basic plane).
std::string write_compact(const Value& value);

// The canonical layout, one text for one content whatever the order of the members: members
// sorted by key (byte order), no blanks, texts, truth values and null as in the compact
// layout; a whole number below 1e15 as its digits ("21", also when it was read as 21.0), a
// longer integer with all its digits, any other number in its shortest round-trip text.
std::string write_canonical(const Value& value);

// A Number as the kind it has: the integer it still is, or the double it became.
Value to_json(const numbers::Number& number);

} // namespace common::json
