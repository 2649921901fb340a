// The JSON parser and writers declared in common/json.h.

#include "common/json.h"

#include "common/numbers.h"
#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>

namespace common::json {

namespace {

// Objects with more members than this keep a key -> position index.
constexpr std::size_t kIndexThreshold = 64;

} // namespace

// Lookup table for large objects, from key to position in members_. It exists only while the
// object holds more than kIndexThreshold members; a null index_ makes find() scan the list
// instead. The positions must match members_ exactly, so whatever shifts members has to rebuild
// it.
struct Object::Index {
    std::unordered_map<std::string, std::size_t> positions;
};

// ---------------------------------------------------------------------------------------------
// Object

Object::Object() = default;
// The copied index stays right because it holds positions, not pointers, and the members are
// copied in the same order.
Object::Object(const Object& other) : members_(other.members_) {
    if (other.index_) {
        index_ = std::make_unique<Index>(*other.index_);
    }
}
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object& other) {
    if (this != &other) {
        members_ = other.members_;
        index_ = other.index_ ? std::make_unique<Index>(*other.index_) : nullptr;
    }
    return *this;
}
Object& Object::operator=(Object&&) noexcept = default;
// The special members are defined here because destroying or moving the index needs the complete
// Index type, which exists only in this file.
Object::~Object() = default;

// Drops the index at 64 members or fewer, otherwise builds a new one from scratch. The new table
// is complete before it replaces the old, so an exception on the way leaves index_ as it was.
// Reserving twice the size leaves room for set() to add keys without rehashing at once.
void Object::rebuild_index() {
    if (members_.size() <= kIndexThreshold) {
        index_.reset();
        return;
    }
    auto index = std::make_unique<Index>();
    index->positions.reserve(members_.size() * 2);
    for (std::size_t i = 0; i < members_.size(); ++i) {
        index->positions.emplace(members_[i].first, i);
    }
    index_ = std::move(index);
}

// Shares the const lookup; the cast only takes off the const that as_const added to this non-const
// object.
Value* Object::find(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

// Returns null for an absent key. The pointer leads into the members_ vector, so a later set() of
// a new key or an erase() can leave it dangling.
const Value* Object::find(std::string_view key) const {
    if (index_) {
        auto it = index_->positions.find(std::string(key));
        return it == index_->positions.end() ? nullptr : &members_[it->second].second;
    }
    for (const auto& member : members_) {
        if (member.first == key) {
            return &member.second;
        }
    }
    return nullptr;
}

// An existing key keeps its place and gets the new value; a new key goes to the end, so members
// stay in order of first insertion and keys stay unique. The returned reference holds only until
// members_ next grows or shrinks.
Value& Object::set(std::string key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    members_.emplace_back(std::move(key), std::move(value));
    if (index_) {
        // The key was moved into members_ above, so the index must read it back from there; `key`
        // itself no longer holds it.
        index_->positions.emplace(members_.back().first, members_.size() - 1);
    } else if (members_.size() > kIndexThreshold) {
        // Reached when the 65th member is added: the first index is built over all of them.
        rebuild_index();
    }
    return members_.back().second;
}

// Walks the list even when there is an index, since removal shifts every later member anyway.
// Those shifted positions are why the index is rebuilt; going from 65 to 64 members drops it.
bool Object::erase(std::string_view key) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->first == key) {
            members_.erase(it);
            if (index_) {
                rebuild_index();
            }
            return true;
        }
    }
    return false;
}

std::size_t Object::size() const {
    return members_.size();
}
// Values may be changed through these iterators, but keys must not be: the index holds its own
// copies of them and would go on finding the old names.
std::vector<Object::Member>::iterator Object::begin() {
    return members_.begin();
}
std::vector<Object::Member>::iterator Object::end() {
    return members_.end();
}
std::vector<Object::Member>::const_iterator Object::begin() const {
    return members_.begin();
}
std::vector<Object::Member>::const_iterator Object::end() const {
    return members_.end();
}

// Order counts, since the member lists are compared pairwise: {"a":1,"b":2} differs from
// {"b":2,"a":1}. The index is derived data and takes no part.
bool Object::operator==(const Object& other) const {
    return members_ == other.members_;
}

// ---------------------------------------------------------------------------------------------
// Value

Value::Value() = default;
Value::Value(bool b) : kind_(Kind::Bool), bool_(b) {}
// Integers are stored as decimal digits in text_, not as a machine number, so each width of the
// constructors below, and parsed integers of any length, share one form without loss.
Value::Value(int i) : kind_(Kind::Integer), text_(std::to_string(i)) {}
Value::Value(long i) : kind_(Kind::Integer), text_(std::to_string(i)) {}
Value::Value(long long i) : kind_(Kind::Integer), text_(std::to_string(i)) {}
Value::Value(unsigned int i) : kind_(Kind::Integer), text_(std::to_string(i)) {}
Value::Value(unsigned long i) : kind_(Kind::Integer), text_(std::to_string(i)) {}
Value::Value(unsigned long long i) : kind_(Kind::Integer), text_(std::to_string(i)) {}
// Accepts infinity and NaN too; write_scalar() refuses them when the value is written.
Value::Value(double d) : kind_(Kind::Double), double_(d) {}
// Without this overload a string literal would pick the bool constructor, because pointer to bool
// is a standard conversion and beats the one to std::string. `s` must not be null.
Value::Value(const char* s) : kind_(Kind::String), text_(s) {}
Value::Value(std::string s) : kind_(Kind::String), text_(std::move(s)) {}
Value::Value(std::string_view s) : kind_(Kind::String), text_(s) {}
// Containers live on the heap, which lets a Value hold lists and objects of further Values.
Value::Value(Array a) : kind_(Kind::Array), array_(std::make_unique<Array>(std::move(a))) {}
Value::Value(Object o) : kind_(Kind::Object), object_(std::make_unique<Object>(std::move(o))) {}

// Builds an Integer from digits of any length after checking their syntax. "-12" passes; "", "-",
// "007" and "+5" throw. "-0" also passes and is kept as written, so it would not compare equal to
// "0"; the parser turns it into "0" before calling.
Value Value::integer_text(std::string digits) {
    std::size_t start = (!digits.empty() && digits[0] == '-') ? 1 : 0;
    // JSON integer syntax: no leading zeros ("0" itself excepted).
    bool ok = digits.size() > start && !(digits[start] == '0' && digits.size() > start + 1);
    for (std::size_t i = start; ok && i < digits.size(); ++i) {
        ok = digits[i] >= '0' && digits[i] <= '9';
    }
    if (!ok) {
        throw common::Error("Número entero inválido: \"" + digits + "\"");
    }
    Value v;
    v.kind_ = Kind::Integer;
    v.text_ = std::move(digits);
    return v;
}

// Deep copy: the list or object is duplicated with everything below it, so two Values never share
// a container.
Value::Value(const Value& other)
    : kind_(other.kind_), bool_(other.bool_), double_(other.double_), text_(other.text_),
      array_(other.array_ ? std::make_unique<Array>(*other.array_) : nullptr),
      object_(other.object_ ? std::make_unique<Object>(*other.object_) : nullptr) {}

// A moved-from list or object keeps its kind_ while its pointer becomes null, so afterwards it may
// only be assigned to or destroyed, not read.
Value::Value(Value&&) noexcept = default;

// The copy is finished before anything here is released. So a failed copy leaves this value
// unchanged, and a value can be assigned from one of its own elements, as in v = v.as_array()[0],
// which the move would otherwise destroy first.
Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

namespace {

// Being noreturn, it lets the accessors below end with this call and no return value, as
// as_double() does.
[[noreturn]] void kind_error(const char* wanted) {
    throw common::Error(std::string("Valor JSON de tipo inesperado: se esperaba ") + wanted);
}

} // namespace

bool Value::as_bool() const {
    if (kind_ != Kind::Bool) {
        kind_error("un booleano");
    }
    return bool_;
}

const std::string& Value::integer_digits() const {
    if (kind_ != Kind::Integer) {
        kind_error("un entero");
    }
    return text_;
}

// Takes both number kinds. An Integer is converted from its digits, so beyond 2^53 the result may
// be rounded; integer_digits() gives the exact value.
double Value::as_double() const {
    if (kind_ == Kind::Double) {
        return double_;
    }
    if (kind_ == Kind::Integer) {
        double d = 0.0;
        const char* first = text_.data();
        const char* last = first + text_.size();
        auto [ptr, ec] = std::from_chars(first, last, d);
        // from_chars leaves d untouched when the value does not fit, so without this an integer of
        // 400 digits would read as 0. Digits alone cannot underflow, hence out of range means too
        // large, and the sign picks the infinity.
        if (ec == std::errc::result_out_of_range) {
            return text_[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        }
        return d;
    }
    kind_error("un número");
}

const std::string& Value::as_string() const {
    if (kind_ != Kind::String) {
        kind_error("un texto");
    }
    return text_;
}

const Array& Value::as_array() const {
    if (kind_ != Kind::Array) {
        kind_error("una lista");
    }
    return *array_;
}

Array& Value::as_array() {
    if (kind_ != Kind::Array) {
        kind_error("una lista");
    }
    return *array_;
}

const Object& Value::as_object() const {
    if (kind_ != Kind::Object) {
        kind_error("un objeto");
    }
    return *object_;
}

Object& Value::as_object() {
    if (kind_ != Kind::Object) {
        kind_error("un objeto");
    }
    return *object_;
}

// Unlike as_object(), a value that is not an object is no error here: it gives null, just like a
// missing key.
const Value* Value::find(std::string_view key) const {
    return kind_ == Kind::Object ? object_->find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
    return kind_ == Kind::Object ? object_->find(key) : nullptr;
}

// Kinds must match first, so the integer 1 and the double 1.0 are unequal. Integers compare by
// their digits, which works because leading zeros are never stored. A NaN is unequal even to
// itself.
bool Value::operator==(const Value& other) const {
    if (kind_ != other.kind_) {
        return false;
    }
    switch (kind_) {
    case Kind::Null:
        return true;
    case Kind::Bool:
        return bool_ == other.bool_;
    case Kind::Integer:
    case Kind::String:
        return text_ == other.text_;
    case Kind::Double:
        return double_ == other.double_;
    case Kind::Array:
        return *array_ == *other.array_;
    case Kind::Object:
        return *object_ == *other.object_;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// Recursive-descent parser with a single cursor, pos_, over the text. Each parse function starts
// with the cursor on the first character of its item and leaves it just past the last one; blanks
// are skipped by the callers. The first error throws, so no partial value is ever returned.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Value parse_document() {
        if (text_.starts_with(text::kUtf8Bom)) {
            fail("el texto empieza con una marca de orden de bytes (BOM)", 0);
        }
        skip_blanks();
        Value v = parse_value(0);
        skip_blanks();
        // One document holds one value: "1 2" fails here, at the 2.
        if (pos_ != text_.size()) {
            fail("texto sobrante después del valor");
        }
        return v;
    }

private:
    [[noreturn]] void fail(const std::string& what) { fail(what, pos_); }

    [[noreturn]] void fail(const std::string& what, std::size_t at) {
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw ParseError("JSON inválido en la línea " + std::to_string(line) + ", columna " +
                             std::to_string(column) + " (byte " + std::to_string(at) + "): " + what,
                         at);
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // Only valid when at_end() is false; callers check that first.
    char peek() const { return text_[pos_]; }

    void skip_blanks() {
        while (!at_end()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else {
                break;
            }
        }
    }

    // substr() shortens at the end of the text, so a cut-off "tru" is just a mismatch. What
    // follows the word is not looked at here: in "truex" the "x" is caught by whoever expects a
    // separator or the end.
    void expect_literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) {
            fail("valor inválido");
        }
        pos_ += word.size();
    }

    // `depth` is the number of containers around this value. Only lists and objects add 1, so
    // scalars at the deepest allowed level still parse.
    Value parse_value(int depth) {
        if (at_end()) {
            fail("fin inesperado del texto");
        }
        switch (peek()) {
        case '{':
            return parse_object(depth + 1);
        case '[':
            return parse_array(depth + 1);
        case '"':
            return Value(parse_string());
        case 't':
            expect_literal("true");
            return Value(true);
        case 'f':
            expect_literal("false");
            return Value(false);
        case 'n':
            expect_literal("null");
            return Value();
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                return parse_number();
            }
            fail("valor inválido");
        }
    }

    // Bounds the recursion, and with it the stack that hostile or broken nesting can use. The
    // outermost container has depth 1, and kMaxDepth itself is still accepted. It runs before the
    // bracket is consumed, so the error points at that bracket.
    void check_depth(int depth) {
        if (depth > kMaxDepth) {
            fail("anidamiento demasiado profundo");
        }
    }

    Value parse_object(int depth) {
        check_depth(depth);
        ++pos_; // '{'
        Object object;
        skip_blanks();
        // The empty object is accepted only here, before the loop. After a ',' the loop insists on
        // a name, which makes {"a":1,} an error.
        if (!at_end() && peek() == '}') {
            ++pos_;
            return Value(std::move(object));
        }
        while (true) {
            skip_blanks();
            if (at_end() || peek() != '"') {
                fail("se esperaba un nombre entre comillas");
            }
            std::string key = parse_string();
            skip_blanks();
            if (at_end() || peek() != ':') {
                fail("se esperaba ':'");
            }
            ++pos_;
            skip_blanks();
            Value v = parse_value(depth);
            // A repeated name overwrites: {"a":1,"b":2,"a":3} gives a=3, still in first place,
            // then b=2.
            object.set(std::move(key), std::move(v));
            if (!another_element('}', "se esperaba ',' o '}'")) {
                return Value(std::move(object));
            }
        }
    }

    Value parse_array(int depth) {
        check_depth(depth);
        ++pos_; // '['
        Array array;
        skip_blanks();
        // As with objects, ']' is accepted only before the first element; in [1,] parse_value()
        // meets the ']' and fails.
        if (!at_end() && peek() == ']') {
            ++pos_;
            return Value(std::move(array));
        }
        while (true) {
            skip_blanks();
            array.push_back(parse_value(depth));
            if (!another_element(']', "se esperaba ',' o ']'")) {
                return Value(std::move(array));
            }
        }
    }

    // After an element of an object or a list: true past a ',' (another element follows),
    // false past `close` (the container ends); anything else is an error.
    bool another_element(char close, const char* expected) {
        skip_blanks();
        if (at_end()) {
            fail("fin inesperado del texto");
        }
        if (peek() == ',') {
            ++pos_;
            return true;
        }
        if (peek() != close) {
            fail(expected);
        }
        ++pos_;
        return false;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Walks the JSON number syntax first and converts afterwards, so forms from_chars would take
    // but JSON forbids, such as "1." or ".5", are rejected.
    Value parse_number() {
        std::size_t start = pos_;
        if (peek() == '-') {
            ++pos_;
        }
        if (at_end() || !is_digit(peek())) {
            fail("número inválido");
        }
        // A leading 0 ends the whole part. In "01" the number is just 0, and the 1 left over makes
        // the caller fail.
        if (peek() == '0') {
            ++pos_;
        } else {
            while (!at_end() && is_digit(peek())) {
                ++pos_;
            }
        }
        // The spelling decides the kind, not the value: 12 is an Integer that keeps its digits,
        // while 12.0 and 12e0 are Doubles.
        bool is_integer = true;
        if (!at_end() && peek() == '.') {
            is_integer = false;
            ++pos_;
            if (at_end() || !is_digit(peek())) {
                fail("número inválido");
            }
            while (!at_end() && is_digit(peek())) {
                ++pos_;
            }
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            is_integer = false;
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-')) {
                ++pos_;
            }
            if (at_end() || !is_digit(peek())) {
                fail("número inválido");
            }
            while (!at_end() && is_digit(peek())) {
                ++pos_;
            }
        }
        std::string_view number = text_.substr(start, pos_ - start);
        if (is_integer) {
            // "-0" reads as the integer 0.
            return Value::integer_text(number == "-0" ? std::string("0") : std::string(number));
        }
        double d = 0.0;
        auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
        if (ec == std::errc::result_out_of_range) {
            // Out of range is either an overflow (an error: JSON has no infinity) or an
            // underflow, which reads as zero like every other JSON reader does.
            auto parsed = common::numbers::parse_decimal(number);
            if (!parsed) {
                fail("número fuera de rango", start);
            }
            d = *parsed;
        } else if (ec != std::errc() || ptr != number.data() + number.size()) {
            fail("número inválido", start);
        }
        // Checked whichever conversion produced d, so a parsed Double is always finite and
        // write_scalar() will not refuse it.
        if (std::isinf(d)) {
            fail("número fuera de rango", start);
        }
        return Value(d);
    }

    // Reads exactly four hex digits, in either letter case, four bits at a time: "00e9" gives 14 *
    // 16 + 9 = 233. The subtraction cannot wrap because pos_ never passes the end. The cursor
    // moves only on success, so errors point at the first digit.
    unsigned parse_hex4() {
        if (text_.size() - pos_ < 4) {
            fail("secuencia \\u incompleta");
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = text_[pos_ + static_cast<std::size_t>(i)];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                fail("secuencia \\u inválida");
            }
        }
        pos_ += 4;
        return value;
    }

    // Lone surrogates in \u escapes are rejected: the texts we keep are always valid UTF-8.
    std::string parse_string() {
        ++pos_; // opening quote
        std::string out;
        while (true) {
            if (at_end()) {
                fail("texto sin comillas de cierre");
            }
            // Unsigned on purpose: where char is signed, bytes from 0x80 up would be negative and
            // fall into the control-character test below.
            auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c == '\\') {
                ++pos_;
                if (at_end()) {
                    fail("texto sin comillas de cierre");
                }
                char e = peek();
                ++pos_;
                switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    // The cursor is already past the backslash and the "u", so two back is the
                    // start of the escape, where surrogate errors are reported.
                    std::size_t escape_start = pos_ - 2;
                    unsigned cp = parse_hex4();
                    // A low surrogate is legal only as the second half of a pair, and that half is
                    // read below, so meeting one here means it stands alone.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        fail("sustituto UTF-16 suelto", escape_start);
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (text_.substr(pos_, 2) != "\\u") {
                            fail("sustituto UTF-16 suelto", escape_start);
                        }
                        pos_ += 2;
                        unsigned low = parse_hex4();
                        if (low < 0xDC00 || low > 0xDFFF) {
                            fail("sustituto UTF-16 suelto", escape_start);
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    text::append_utf8(out, cp);
                    break;
                }
                default:
                    fail("secuencia de escape inválida", pos_ - 2);
                }
                continue;
            }
            // Control characters, line breaks included, must be written as escapes inside a
            // string.
            if (c < 0x20) {
                fail("carácter de control dentro de un texto");
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
                ++pos_;
                continue;
            }
            // Takes a whole multi-byte sequence at once, after checking it; length 0 marks a
            // malformed one.
            std::size_t n = common::text::utf8_sequence_length(text_, pos_);
            if (n == 0) {
                fail("el texto no es UTF-8 válido");
            }
            out.append(text_.substr(pos_, n));
            pos_ += n;
        }
    }

    // A view, not a copy: the caller's text must outlive the parser. Parsed Values own their
    // strings and do not depend on it.
    std::string_view text_;
    // Never greater than text_.size(); substr() would throw beyond it and parse_hex4() relies on
    // it.
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Writers

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
    out += "\\u";
    out += kHex[(unit >> 12) & 0xF];
    out += kHex[(unit >> 8) & 0xF];
    out += kHex[(unit >> 4) & 0xF];
    out += kHex[unit & 0xF];
}

[[noreturn]] void invalid_text() {
    throw common::Error("No se puede escribir como JSON un texto que no es UTF-8 válido.");
}

// Decodes one UTF-8 sequence at s[i]; advances i. Throws on invalid sequences.
unsigned decode_utf8(std::string_view s, std::size_t& i) {
    std::optional<char32_t> cp = common::text::decode_utf8(s, i);
    if (!cp) {
        invalid_text();
    }
    return static_cast<unsigned>(*cp);
}

void write_string(std::string& out, std::string_view s, bool ascii_only) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Plain ASCII runs go in one piece.
        std::size_t run = i;
        while (run < s.size()) {
            auto r = static_cast<unsigned char>(s[run]);
            if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') {
                break;
            }
            ++run;
        }
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    append_u_escape(out, c);
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        std::size_t start = i;
        // Decoded even when the bytes are merely copied, because this is what validates them; it
        // also moves i past the sequence.
        unsigned cp = decode_utf8(s, i);
        if (!ascii_only) {
            out.append(s.substr(start, i - start));
        } else if (cp < 0x10000) {
            append_u_escape(out, cp);
        } else {
            // The reverse of the parser's pairing: ten bits go to each half. For 0x10FFFF, v is
            // 0xFFFFF and the halves are 0xDBFF and 0xDFFF.
            unsigned v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out += '"';
}

// Writes the kinds that have no children. Lists and objects are handled by the calling writers and
// would add nothing here.
void write_scalar(std::string& out, const Value& v, bool ascii_only) {
    switch (v.kind()) {
    case Value::Kind::Null:
        out += "null";
        break;
    case Value::Kind::Bool:
        out += v.as_bool() ? "true" : "false";
        break;
    case Value::Kind::Integer:
        out += v.integer_digits();
        break;
    case Value::Kind::Double: {
        double d = v.as_double();
        if (!std::isfinite(d)) {
            throw common::Error("No se puede escribir como JSON un número infinito o NaN.");
        }
        out += common::numbers::shortest(d);
        break;
    }
    case Value::Kind::String:
        write_string(out, v.as_string(), ascii_only);
        break;
    default:
        break;
    }
}

// The value starts right where `out` ends, with no indentation of its own; `level` applies to the
// lines after it. Elements go at level + 1 and the closing bracket back at `level`: with indent 2
// and level 1, elements get 4 blanks and the bracket 2. Neither number may be negative, as the
// cast would make the padding huge.
void write_indented_to(std::string& out, const Value& v, int indent, int level) {
    auto newline = [&](int lvl) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(lvl), ' ');
    };
    if (v.is_array()) {
        const Array& a = v.as_array();
        if (a.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const Value& e : a) {
            if (!first) {
                out += ',';
            }
            first = false;
            newline(level + 1);
            write_indented_to(out, e, indent, level + 1);
        }
        newline(level);
        out += ']';
    } else if (v.is_object()) {
        const Object& o = v.as_object();
        if (o.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (const auto& [key, member] : o) {
            if (!first) {
                out += ',';
            }
            first = false;
            newline(level + 1);
            write_string(out, key, false);
            out += ": ";
            write_indented_to(out, member, indent, level + 1);
        }
        newline(level);
        out += '}';
    } else {
        write_scalar(out, v, false);
    }
}

// One line, with ", " and ": " as separators, as in {"a": [1, 2]}. Keys and texts are escaped to
// ASCII, unlike in the indented form.
void write_compact_to(std::string& out, const Value& v) {
    if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const Value& e : v.as_array()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            write_compact_to(out, e);
        }
        out += ']';
    } else if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : v.as_object()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            write_string(out, key, true);
            out += ": ";
            write_compact_to(out, member);
        }
        out += '}';
    } else {
        write_scalar(out, v, true);
    }
}

// Numbers in one form: a whole value below 1e15 as its digits ("21"), any other double in
// its shortest round-trip text, a long integer with all its digits.
void write_canonical_number(std::string& out, const Value& value) {
    // Up to 15 digits convert to double exactly; longer ones may not, as 9007199254740993 would
    // become ...992, so they are copied. A minus sign counts towards the size, which only sends a
    // 15-digit negative down this path with the same text.
    if (value.is_integer() && value.integer_digits().size() > 15) {
        out += value.integer_digits();
        return;
    }
    double d = value.as_double();
    // Makes 21 and 21.0 both "21", and -0.0 "0". The bound also keeps the cast well within long
    // long.
    if (d == std::trunc(d) && std::fabs(d) < 1e15) {
        out += std::to_string(static_cast<long long>(d));
        return;
    }
    // The shortest form of a double needs at most 24 characters, so 32 always suffice. to_chars
    // adds no terminator, hence the length taken from result.ptr.
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
    out.append(buffer, result.ptr);
}

// Gives one text for equal content: no blanks, keys sorted, numbers in one form. {"b":1.0,"a":[2]}
// becomes {"a":[2],"b":1}, so objects that differ only in member order, unequal under ==, come out
// alike.
void write_canonical_to(std::string& out, const Value& v) {
    if (v.is_number()) {
        write_canonical_number(out, v);
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const Value& e : v.as_array()) {
            out += first ? "" : ",";
            first = false;
            write_canonical_to(out, e);
        }
        out += ']';
    } else if (v.is_object()) {
        std::vector<const Object::Member*> members;
        for (const auto& member : v.as_object()) {
            members.push_back(&member);
        }
        // Sorts pointers, so neither the object nor its values are copied or reordered. Keys
        // compare byte by byte, independent of locale.
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        out += '{';
        bool first = true;
        for (const auto* member : members) {
            out += first ? "" : ",";
            first = false;
            write_string(out, member->first, true);
            out += ':';
            write_canonical_to(out, member->second);
        }
        out += '}';
    } else {
        write_scalar(out, v, true);
    }
}

} // namespace

Value parse(std::string_view text) {
    return Parser(text).parse_document();
}

std::string write_indented(const Value& value, int indent) {
    std::string out;
    out.reserve(4096);
    write_indented_to(out, value, indent, 0);
    return out;
}

// Adds to text already begun, for a value nested at `level` in it. Note that level and indent come
// in the opposite order to write_indented_to().
void append_indented(std::string& out, const Value& value, int level, int indent) {
    write_indented_to(out, value, indent, level);
}

std::string write_compact(const Value& value) {
    std::string out;
    out.reserve(2048);
    write_compact_to(out, value);
    return out;
}

std::string write_canonical(const Value& value) {
    std::string out;
    write_canonical_to(out, value);
    return out;
}

// Whole numbers stay Integer and so keep their digits instead of passing through a double; the
// kind also matters to ==.
Value to_json(const numbers::Number& number) {
    return number.is_integer() ? Value(number.integer_value()) : Value(number.as_double());
}

} // namespace common::json
