// The subtotal rewriter declared in pdf/netteador/netteador.h.

#include "pdf/netteador/netteador.h"

#include "common/error.h"
#include "common/fs.h"
#include "common/numbers.h"
#include "common/text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

namespace pdf::netteador {
namespace json = common::json;

namespace {

// Member `key` of `value` when both are objects, else nullptr. An absent member would read
// as an empty object, which has no Items, so it ends the search as well.
json::Value* object_member(json::Value* value, std::string_view key) {
    // Taking nullptr as input lets process_file nest three calls without a check between them: the
    // first missing step yields nullptr and the outer calls pass it on.
    if (value == nullptr || !value->is_object()) {
        return nullptr;
    }
    json::Value* member = value->find(key);
    return member != nullptr && member->is_object() ? member : nullptr;
}

// A missing member counts as zero, just as an unreadable amount does, so an item with only an
// Importe of 100 gets a Subtotal of 100.
Decimal member_amount(const json::Value& item, std::string_view key) {
    const json::Value* value = item.find(key);
    return value == nullptr ? Decimal() : to_decimal(*value);
}

// JSON has no way to write infinity, so an amount too large for a double throws here. process_file
// calls this before it writes, which leaves the file as it was.
double stored(const Decimal& amount) {
    double value = amount.to_double();
    if (!std::isfinite(value)) {
        throw common::Error("El subtotal " + amount.to_text() +
                            " excede el rango de los números que se pueden guardar.");
    }
    return value;
}

} // namespace

std::string _read_json_text(const std::filesystem::path& path,
                            const std::string& fallback_encoding) {
    std::error_code ec;
    // A failed check also gives false and falls through to read_file, so the error code needs no
    // look here.
    if (std::filesystem::is_directory(path, ec)) {
        throw common::Error("No se pudo leer el archivo " + path.string() + ": " +
                            common::fs::error_text(EISDIR));
    }
    return common::text::repair_encoding(common::fs::read_file(path), fallback_encoding);
}

Decimal to_decimal(const json::Value& value) {
    switch (value.kind()) {
    case json::Value::Kind::Integer:
        return Decimal::parse(value.integer_digits()).value_or(Decimal());
    case json::Value::Kind::Double:
        return Decimal::parse(common::numbers::shortest(value.as_double())).value_or(Decimal());
    case json::Value::Kind::String: {
        std::string text(common::text::trim_unicode(value.as_string()));
        // "1.234,56" turns into "1.234.56", which has two points and does not parse, so the amount
        // becomes 0 instead of a wrong number.
        std::replace(text.begin(), text.end(), ',', '.');
        return Decimal::parse(text).value_or(Decimal());
    }
    default:
        return Decimal();
    }
}

int process_file(const std::filesystem::path& path, const std::string& fallback_encoding) {
    std::string text = _read_json_text(path, fallback_encoding);
    json::Value document;
    try {
        document = json::parse(text);
    } catch (const json::ParseError&) {
        return 0;
    }
    json::Value* detail =
        object_member(object_member(object_member(&document, "Request"), "FeCAEReq"), "FeDetReq");
    if (detail == nullptr) {
        return 0;
    }
    json::Value* items = detail->find("Items");
    if (items == nullptr || !items->is_array()) {
        return 0;
    }

    Decimal sum;
    int count = 0;
    for (json::Value& item : items->as_array()) {
        // Such an entry stays in the array as it is and does not add to the count.
        if (!item.is_object()) {
            continue;
        }
        Decimal subtotal = member_amount(item, "IVA") + member_amount(item, "Importe");
        item.as_object().set("Subtotal", json::Value(stored(subtotal)));
        // The exact decimal is summed, not the double just stored, so rounding does not build up
        // from item to item.
        sum += subtotal;
        ++count;
    }
    if (count == 0) {
        return 0;
    }

    // The sum can exceed the range of a double even when each subtotal fits, so it goes through
    // the same check.
    json::Value subsubtotal(stored(sum));
    // The members are moved one by one into a new object because their order matters: Subsubtotal
    // must follow ImpTotal. Until the new object is assigned back, the old one holds moved-from
    // values. detail points into document, so that assignment is what the write below sees.
    json::Object rebuilt;
    bool placed = false;
    for (auto& [key, value] : detail->as_object()) {
        if (key == "Subsubtotal") {
            continue;
        }
        bool after_total = key == "ImpTotal" && !placed;
        rebuilt.set(key, std::move(value));
        if (after_total) {
            rebuilt.set("Subsubtotal", subsubtotal);
            placed = true;
        }
    }
    if (!placed) {
        rebuilt.set("Subsubtotal", subsubtotal);
    }
    *detail = json::Value(std::move(rebuilt));

    // The result file is the only record of an issued invoice's CAE: replaced whole and
    // flushed, never left half written.
    common::fs::write_file_atomic(path, json::write_indented(document, 4),
                                  common::fs::Mode::OwnerOnly, common::fs::Durability::Sync);
    return count;
}

} // namespace pdf::netteador
