// The simulated invoicing service declared in sim/invoicing.h.

#include "sim/invoicing.h"

#include "common/digest.h"
#include "common/error.h"
#include "common/fs.h"
#include "common/numbers.h"
#include "sim/certifier.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <utility>

namespace sim {

namespace json = common::json;

namespace {

// Empty text is not a number here, so the checks that use this need no separate test for
// emptiness.
bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return !s.empty();
}

} // namespace

// A missing file is a fresh start: the book stays empty, every series begins at 1 and the first
// take writes the file. A file that is there but malformed throws, since starting over silently
// would hand out numbers already used.
NumberBook::NumberBook(std::filesystem::path state_file) : path_(std::move(state_file)) {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) {
        return;
    }
    json::Value state;
    // Only parse errors are reworded here, to name the file; a failure to read it passes through
    // as it is.
    try {
        state = json::parse(common::fs::read_file(path_));
    } catch (const json::ParseError& e) {
        throw common::Error("El archivo de estado " + path_.string() + " no es JSON: " + e.what());
    }
    const json::Value* numbers = state.find("ultimos_numeros");
    if (numbers == nullptr || !numbers->is_object()) {
        throw common::Error("El archivo de estado " + path_.string() +
                            " no tiene el objeto \"ultimos_numeros\".");
    }
    // Every entry is checked before the book takes them over. peek and take call stoll and add 1
    // without further checks, and 15 digits leave ample room in a long long: 999999999999999 + 1
    // still fits.
    for (const auto& [key, value] : numbers->as_object()) {
        if (!value.is_integer() || value.integer_digits().size() > 15 ||
            value.integer_digits()[0] == '-') {
            throw common::Error("El archivo de estado " + path_.string() +
                                " tiene un número no válido en \"" + key + "\".");
        }
    }
    last_ = numbers->as_object();
}

// Joins the three texts as they are: 30000000000, 3 and 6 give "30000000000-3-6". series_key_of
// builds its key here too, so the in-flight guard and the book mean the same series by the same
// text.
std::string NumberBook::key(const std::string& cuit, const std::string& pto_vta,
                            const std::string& tipo) {
    return cuit + "-" + pto_vta + "-" + tipo;
}

// Tells the next number without using it up. The lock ends with the call, so another request may
// take that number right after; only take reserves one.
long long NumberBook::peek(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const json::Value* last = last_.find(key);
    return last == nullptr ? 1 : std::stoll(last->integer_digits()) + 1;
}

// The lock is held from reading the last number to storing the new one, so two callers cannot get
// the same number. With 41 stored it returns 42, and 42 is what the file then holds.
long long NumberBook::take(const std::string& key) {
    std::lock_guard lock(mutex_);
    const json::Value* last = last_.find(key);
    const long long next = last == nullptr ? 1 : std::stoll(last->integer_digits()) + 1;
    // The change is made on a copy and reaches last_ only after the file is written. If the write
    // throws, memory still agrees with the file and the number has not been used up.
    json::Object updated = last_;
    updated.set(key, json::Value(next));
    json::Object state;
    state.set("ultimos_numeros", updated);
    common::fs::write_file_atomic(path_, json::write_indented(json::Value(std::move(state))));
    last_ = std::move(updated);
    return next;
}

namespace {

// The shapes a member of the request may have. A new one needs a case in both kind_name and
// has_kind; neither switch has a default, so compilers can warn about a forgotten case.
enum class Kind { Text, Integer, Number, Bool, TextOrNull, NumberOrText, Object, Array };

const char* kind_name(Kind kind) {
    switch (kind) {
    case Kind::Text:
        return "un texto";
    case Kind::Integer:
        return "un entero";
    case Kind::Number:
        return "un número";
    case Kind::Bool:
        return "true o false";
    case Kind::TextOrNull:
        return "un texto o null";
    case Kind::NumberOrText:
        return "un número o un texto";
    case Kind::Object:
        return "un objeto";
    case Kind::Array:
        return "una lista";
    }
    return "";
}

// Null passes only as TextOrNull; for the other kinds a null member is a fault, even when the
// member is optional.
bool has_kind(const json::Value& v, Kind kind) {
    switch (kind) {
    case Kind::Text:
        return v.is_string();
    case Kind::Integer:
        return v.is_integer();
    case Kind::Number:
        return v.is_number();
    case Kind::Bool:
        return v.is_bool();
    case Kind::TextOrNull:
        return v.is_string() || v.is_null();
    case Kind::NumberOrText:
        return v.is_number() || v.is_string();
    case Kind::Object:
        return v.is_object();
    case Kind::Array:
        return v.is_array();
    }
    return false;
}

// `optional` excuses only absence: a member that is present must still have its kind.
struct Member {
    const char* name;
    Kind kind;
    bool optional = false;
};

// Checks the members of `object` (at `path`) against `members`; returns false when one is
// missing or of another kind (each fault is added to `problems`).
bool check_members(const json::Value& object, const std::string& path,
                   std::initializer_list<Member> members, std::vector<std::string>& problems) {
    bool ok = true;
    // Goes on after a fault, so one answer lists every missing or mistyped member at this level.
    // Members not in the list are ignored.
    for (const Member& m : members) {
        const json::Value* v = object.find(m.name);
        const std::string where = path.empty() ? m.name : path + "." + m.name;
        if (v == nullptr) {
            if (!m.optional) {
                problems.push_back("Falta " + where + ".");
                ok = false;
            }
        } else if (!has_kind(*v, m.kind)) {
            problems.push_back(where + " debe ser " + kind_name(m.kind) + ".");
            ok = false;
        }
    }
    return ok;
}

// Says nothing when the list is absent or is not an array, because check_members on the parent has
// already reported that where it is a fault.
void check_list(const json::Value* list, const std::string& path,
                std::initializer_list<Member> members, std::vector<std::string>& problems) {
    if (list == nullptr || !list->is_array()) {
        return;
    }
    const json::Array& elements = list->as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        // Elements are named by their index from 0, as in "FeCAEReq.FeDetReq.Items[0].IVA debe ser
        // un número."
        const std::string where = path + "[" + std::to_string(i) + "]";
        if (!elements[i].is_object()) {
            problems.push_back(where + " debe ser un objeto.");
        } else {
            check_members(elements[i], where, members, problems);
        }
    }
}

// Formats an amount for the Spanish messages, with a decimal comma: 121.50 reads "121,50".
std::string amount(double value) {
    std::string text = common::numbers::fixed2(value);
    for (char& c : text) {
        if (c == '.') {
            c = ',';
        }
    }
    return text;
}

} // namespace

// Checks structure first and values after, gathering as many faults as it can. An empty list is
// what lets invoice take a number, and invoice then reads members without testing them again, so
// dropping a structural check here can break that code.
std::vector<std::string> invoice_problems(const json::Value& document) {
    std::vector<std::string> problems;
    if (!document.is_object()) {
        problems.push_back("El documento debe ser un objeto JSON.");
        return problems;
    }
    // Without both objects there is nothing to look into, and the find calls below are
    // dereferenced directly, so this has to return early.
    if (!check_members(document, "", {{"Auth", Kind::Object}, {"FeCAEReq", Kind::Object}},
                       problems)) {
        return problems;
    }
    const json::Value& auth = *document.find("Auth");
    // A fault inside Auth does not stop the run: the flag only skips the value checks of this
    // section, so the header and the detail still get theirs. cab_ok and det_ok work the same way.
    const bool auth_ok = check_members(auth, "Auth",
                                       {{"Token", Kind::Text},
                                        {"Sign", Kind::Text},
                                        {"Cuit", Kind::Text},
                                        {"Denominacion_Representado", Kind::Text},
                                        {"Condicion_IVA", Kind::Text},
                                        {"testing", Kind::Bool}},
                                       problems);
    const json::Value& req = *document.find("FeCAEReq");
    if (!check_members(req, "FeCAEReq", {{"FeCabReq", Kind::Object}, {"FeDetReq", Kind::Object}},
                       problems)) {
        return problems;
    }
    const json::Value& cab = *req.find("FeCabReq");
    const bool cab_ok = check_members(
        cab, "FeCAEReq.FeCabReq",
        {{"CantReg", Kind::Integer}, {"PtoVta", Kind::Text}, {"CbteTipo", Kind::Text}}, problems);
    const json::Value& det = *req.find("FeDetReq");
    const std::string det_path = "FeCAEReq.FeDetReq";
    const bool det_ok = check_members(det, det_path,
                                      {{"Concepto", Kind::Text},
                                       {"DocTipo", Kind::Text},
                                       {"DocNro", Kind::Text},
                                       {"Denominacion_receptor", Kind::Text},
                                       {"Condicion_venta", Kind::Text},
                                       {"Domicilio_emisor", Kind::Text},
                                       {"Domicilio_receptor", Kind::Text},
                                       {"CbteFch", Kind::Text},
                                       {"Items", Kind::Array},
                                       {"ImpTotal", Kind::Number},
                                       {"ImpTotConc", Kind::Number},
                                       {"ImpNeto", Kind::Number},
                                       {"ImpOpEx", Kind::Number},
                                       {"ImpTrib", Kind::Number},
                                       {"ImpIVA", Kind::Number},
                                       {"FchServDesde", Kind::TextOrNull},
                                       {"FchServHasta", Kind::TextOrNull},
                                       {"FchVtoPago", Kind::TextOrNull},
                                       {"MonId", Kind::Text},
                                       {"MonCotiz", Kind::Number},
                                       {"CondicionIVAReceptorId", Kind::Text},
                                       {"CbtesAsoc", Kind::Array, true},
                                       {"Tributos", Kind::Array},
                                       {"Iva", Kind::Array, true}},
                                      problems);
    // The results of the list checks do not enter det_ok. Code further down that walks a list must
    // therefore expect elements that are not objects or lack members.
    check_list(det.find("Items"), det_path + ".Items",
               {{"Descripcion", Kind::Text},
                {"Cantidad", Kind::Number},
                {"PrecioUnitario", Kind::Number},
                {"Bonificacion", Kind::Number},
                {"AlicuotaIVA", Kind::NumberOrText},
                {"IVA", Kind::Number},
                {"Importe", Kind::Number}},
               problems);
    check_list(det.find("CbtesAsoc"), det_path + ".CbtesAsoc",
               {{"Tipo", Kind::Text}, {"PtoVta", Kind::Text}, {"Nro", Kind::Text}}, problems);
    check_list(det.find("Tributos"), det_path + ".Tributos",
               {{"Id", Kind::Text},
                {"Desc", Kind::Text},
                {"BaseImp", Kind::Number},
                {"Alic", Kind::Number},
                {"Importe", Kind::Number}},
               problems);
    check_list(det.find("Iva"), det_path + ".Iva",
               {{"Id", Kind::Text}, {"BaseImp", Kind::Number}, {"Importe", Kind::Number}},
               problems);

    if (auth_ok) {
        for (const char* name : {"Token", "Sign"}) {
            if (auth.find(name)->as_string().empty()) {
                problems.push_back(std::string("Auth.") + name + " está vacío.");
            }
        }
        // As the real service: a token is valid only in the environment it was issued for.
        const std::optional<bool> token_testing =
            token_environment(auth.find("Token")->as_string());
        const bool testing = auth.find("testing")->as_bool();
        // A token without one of the simulator's marks gives none and passes. One issued for
        // testing and sent with testing false is rejected, and so is the reverse.
        if (token_testing && *token_testing != testing) {
            problems.push_back(std::string("ValidacionDeToken: el token fue otorgado para el "
                                           "ambiente de ") +
                               (*token_testing ? "homologación" : "producción") +
                               " y la factura se pidió en el de " +
                               (testing ? "homologación" : "producción") + " (Auth.testing).");
        }
        const std::string& cuit = auth.find("Cuit")->as_string();
        if (cuit.size() != 11 || !all_digits(cuit)) {
            problems.push_back("Auth.Cuit debe tener 11 dígitos (\"" + cuit + "\").");
        }
    }
    if (cab_ok) {
        // Compared by its digits, so a huge integer needs no conversion. One document carries one
        // invoice, which is why the answer repeats a single number as CbteDesde and CbteHasta.
        if (cab.find("CantReg")->integer_digits() != "1") {
            problems.push_back("FeCAEReq.FeCabReq.CantReg debe ser 1.");
        }
        const std::string& pto_vta = cab.find("PtoVta")->as_string();
        if (pto_vta.size() > 5 || !all_digits(pto_vta)) {
            problems.push_back("El punto de venta debe ser un número de hasta 5 dígitos (\"" +
                               pto_vta + "\").");
        }
        const std::string& tipo = cab.find("CbteTipo")->as_string();
        if (tipo.size() > 3 || !all_digits(tipo)) {
            problems.push_back("El tipo de comprobante debe ser un número de hasta 3 dígitos (\"" +
                               tipo + "\").");
        }
    }
    if (det_ok) {
        // Only the form is looked at: eight digits, as in 20240501.
        const std::string& fecha = det.find("CbteFch")->as_string();
        if (fecha.size() != 8 || !all_digits(fecha)) {
            problems.push_back("La fecha del comprobante debe tener la forma AAAAMMDD (\"" + fecha +
                               "\").");
        }
        if (det.find("Items")->as_array().empty()) {
            problems.push_back("La factura no tiene ítems.");
        }
        // det_ok guarantees that all five members are numbers. For a net of 100 and a tax of 21
        // with the rest at 0, ImpTotal has to be 121.
        double parts = 0.0;
        for (const char* name : {"ImpTotConc", "ImpNeto", "ImpOpEx", "ImpTrib", "ImpIVA"}) {
            parts += det.find(name)->as_double();
        }
        const double total = det.find("ImpTotal")->as_double();
        // The sheet check (quenfa-cli validar) applies the same rule.
        if (!common::numbers::same_amount(total, parts)) {
            problems.push_back("ImpTotal (" + amount(total) +
                               ") no coincide con ImpTotConc + ImpNeto + ImpOpEx + ImpTrib + "
                               "ImpIVA (" +
                               amount(parts) + ").");
        }
        // ImpIVA is the sum of the Iva list (none when the list is absent).
        double iva_list = 0.0;
        bool iva_list_ok = true;
        if (const json::Value* iva = det.find("Iva"); iva != nullptr && iva->is_array()) {
            for (const json::Value& rate : iva->as_array()) {
                const json::Value* importe = rate.is_object() ? rate.find("Importe") : nullptr;
                if (importe == nullptr || !importe->is_number()) {
                    iva_list_ok = false; // told by the list's own check
                    break;
                }
                iva_list += importe->as_double();
            }
        }
        const double imp_iva = det.find("ImpIVA")->as_double();
        // Skipped when an entry had no usable Importe: a partial sum would add a second,
        // misleading complaint about the same fault.
        if (iva_list_ok && !common::numbers::same_amount(imp_iva, iva_list)) {
            problems.push_back("ImpIVA (" + amount(imp_iva) +
                               ") no coincide con la suma de los importes de Iva (" +
                               amount(iva_list) + ").");
        }
    }
    return problems;
}

namespace {

// Used to echo request members into the answer: one that was not sent appears as null, so the
// answer keeps its shape even for a badly incomplete request.
json::Value copy_or_null(const json::Value* v) {
    return v == nullptr ? json::Value() : *v;
}

// Builds text, not a number, so leading zeros are kept and the length is exactly `count`.
std::string random_digits(std::mt19937_64& random, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(static_cast<char>('0' + random() % 10));
    }
    return out;
}

// Local date and time run together: 01:00 UTC on 2 May 2024 becomes "20240501220000".
std::string process_stamp(std::chrono::system_clock::time_point now) {
    const LocalTime l = argentina_time(now);
    char text[80]; // room for any int in every field (see iso_argentina)
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", l.year, l.month, l.day, l.hour,
                  l.minute, l.second);
    return text;
}

} // namespace

namespace {

// "{cuit}-{pto_vta}-{tipo}" of a request document, as NumberBook keys it; empty when the
// document has no such texts.
std::string series_key_of(const json::Value& document) {
    // Runs before any validation, so each level may be absent and is tested before the next is
    // looked up.
    const json::Value* auth = document.find("Auth");
    const json::Value* req = document.find("FeCAEReq");
    const json::Value* cab = req != nullptr ? req->find("FeCabReq") : nullptr;
    const json::Value* cuit = auth != nullptr ? auth->find("Cuit") : nullptr;
    const json::Value* pto_vta = cab != nullptr ? cab->find("PtoVta") : nullptr;
    const json::Value* tipo = cab != nullptr ? cab->find("CbteTipo") : nullptr;
    if (cuit == nullptr || pto_vta == nullptr || tipo == nullptr || !cuit->is_string() ||
        !pto_vta->is_string() || !tipo->is_string()) {
        return {};
    }
    return NumberBook::key(cuit->as_string(), pto_vta->as_string(), tipo->as_string());
}

} // namespace

// Leaving the series is tied to the life of the Pass, so the key is released on every way out,
// exceptions included. A Pass without an owner holds no key. The SeriesInFlight must outlive its
// passes, since this locks its mutex.
SeriesInFlight::Pass::~Pass() {
    if (owner_ != nullptr) {
        std::lock_guard lock(owner_->mutex_);
        owner_->keys_.erase(key_);
    }
}

// Marks the series of a request as in progress for as long as the returned Pass lives, so the
// caller has to keep it until the answer is made. An empty Pass with `busy` false means the
// request has no usable series and is not held back.
SeriesInFlight::Pass SeriesInFlight::enter(std::string_view body, bool& busy) {
    busy = false;
    std::string key;
    try {
        json::Value document = json::parse(body);
        if (document.is_object()) {
            key = series_key_of(document);
        }
    } catch (const json::ParseError&) {
        // A body that does not parse is not reported here; invoice parses it again and answers
        // 400.
        return {};
    }
    if (key.empty()) {
        return {};
    }
    std::lock_guard lock(mutex_);
    // The insert is both the test and the claim, in one step under the lock: of two requests for a
    // series, the second finds the key there and is told it is busy. Its empty Pass cannot release
    // the first one's key.
    if (!keys_.insert(key).second) {
        busy = true;
        return {};
    }
    return Pass(this, std::move(key));
}

// Faults in the query or in the JSON itself answer 4xx. Once the body is an object, the answer is
// a 200 with the full response, marked "A" or "R", except when the state cannot be saved.
// `series_busy` is the flag set by SeriesInFlight::enter.
Answer invoice(const Params& query, std::string_view body, NumberBook& book,
               std::chrono::system_clock::time_point now, std::mt19937_64& random,
               bool series_busy) {
    for (const char* name : {"mail", "api_key", "cuit_representante"}) {
        auto it = query.find(name);
        if (it == query.end() || it->second.empty()) {
            return json_error(401, std::string("Falta el parámetro ") + name + ".");
        }
    }
    json::Value document;
    try {
        document = json::parse(body);
    } catch (const json::ParseError& e) {
        return json_error(400, std::string("El cuerpo no es JSON válido: ") + e.what());
    }
    if (!document.is_object()) {
        return json_error(400, "El cuerpo debe ser un objeto JSON.");
    }

    std::vector<std::string> problems = invoice_problems(document);
    const json::Value* auth = document.find("Auth");
    const json::Value* req = document.find("FeCAEReq");
    const json::Value* cab = req ? req->find("FeCabReq") : nullptr;
    const json::Value* det = req ? req->find("FeDetReq") : nullptr;
    // Gives a pointer into `document`, or null when the parent or the text is missing. These
    // pointers are good only until the document is moved into the answer at the end.
    auto text_at = [](const json::Value* parent, const char* name) -> const std::string* {
        const json::Value* v = parent ? parent->find(name) : nullptr;
        return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
    };
    const std::string* cuit = text_at(auth, "Cuit");
    const std::string* pto_vta = text_at(cab, "PtoVta");
    const std::string* tipo = text_at(cab, "CbteTipo");
    // Worked out apart from `problems`, because a rejected request can still name its series and
    // then be told that series' next number.
    const bool numbered =
        cuit && pto_vta && tipo && all_digits(*cuit) && all_digits(*pto_vta) && all_digits(*tipo);
    // Adding a problem is what stops the number from being taken. It goes first so that the log
    // detail, which quotes the first problem, names the race.
    if (series_busy) {
        // As the real service answers such a race: the number asked for is not the next one.
        problems.insert(problems.begin(),
                        "Hay otro pedido en curso de la misma serie (CUIT " +
                            (cuit ? *cuit : std::string()) + ", punto de venta " +
                            (pto_vta ? *pto_vta : std::string()) + ", tipo " +
                            (tipo ? *tipo : std::string()) +
                            "): el comprobante no corresponde al próximo a autorizar. Los "
                            "comprobantes de una serie se piden de a uno.");
    }

    json::Value number;
    std::string cae_text;
    // Taking the number is the one lasting effect, so it waits until nothing is left to reject. An
    // empty list also proves that cuit, pto_vta and tipo are not null.
    if (problems.empty()) {
        try {
            number = json::Value(book.take(NumberBook::key(*cuit, *pto_vta, *tipo)));
        } catch (const common::Error& e) {
            return json_error(500,
                              std::string("El simulador no pudo guardar su estado: ") + e.what());
        }
        // Appended rather than "7" + digits: GCC 12 at -O3 reports a false -Wrestrict on
        // a literal plus a temporary string.
        cae_text = "7";
        // With the leading 7 this makes 14 digits.
        cae_text += random_digits(random, 13);
    } else if (numbered) {
        // peek leaves the book untouched, so a rejection uses up no number. If the series cannot
        // be told either, `number` stays null in the answer.
        number = json::Value(book.peek(NumberBook::key(*cuit, *pto_vta, *tipo)));
    }
    const bool approved = problems.empty();

    json::Object head;
    head.set("Cuit", copy_or_null(auth ? auth->find("Cuit") : nullptr));
    head.set("PtoVta", copy_or_null(cab ? cab->find("PtoVta") : nullptr));
    head.set("CbteTipo", copy_or_null(cab ? cab->find("CbteTipo") : nullptr));
    head.set("FchProceso", process_stamp(now));
    head.set("CantReg", 1);
    head.set("Resultado", approved ? "A" : "R");
    head.set("Reproceso", "N");

    json::Object detail;
    // These come from the request as sent, whatever their kind, so a rejected answer shows the
    // caller what was received.
    for (const char* name : {"Concepto", "DocTipo", "DocNro"}) {
        detail.set(name, copy_or_null(det ? det->find(name) : nullptr));
    }
    detail.set("CbteDesde", number);
    detail.set("CbteHasta", number);
    detail.set("CbteFch", copy_or_null(det ? det->find("CbteFch") : nullptr));
    detail.set("Resultado", approved ? "A" : "R");
    if (approved) {
        detail.set("Observaciones", json::Value());
        detail.set("CAE", cae_text);
        // Ten days after `now`, in local time: an invoice approved on 2024-05-01 gets "20240511".
        detail.set("CAEFchVto", yyyymmdd(now + std::chrono::hours(24 * 10)));
    } else {
        json::Array observations;
        // Raised before each use, so the first observation has code 10001 and the next 10002. The
        // codes follow the position in the list, not the kind of fault.
        int code = 10000;
        for (const std::string& problem : problems) {
            json::Object obs;
            obs.set("Code", ++code);
            obs.set("Msg", problem);
            observations.emplace_back(std::move(obs));
        }
        json::Object obs_list;
        obs_list.set("Obs", std::move(observations));
        detail.set("Observaciones", std::move(obs_list));
        detail.set("CAE", json::Value());
        detail.set("CAEFchVto", json::Value());
    }

    // Wraps the two halves from the inside out: FeCabResp and FeDetResp under
    // FECAESolicitarResult, then FECAESolicitarResponse, Body and Envelope.
    json::Object det_resp;
    det_resp.set("FECAEDetResponse", std::move(detail));
    json::Object result;
    result.set("FeCabResp", std::move(head));
    result.set("FeDetResp", std::move(det_resp));
    json::Object solicitar;
    solicitar.set("FECAESolicitarResult", std::move(result));
    json::Object soap_body;
    soap_body.set("FECAESolicitarResponse", std::move(solicitar));
    json::Object envelope;
    envelope.set("Body", std::move(soap_body));
    json::Object response;
    response.set("Envelope", std::move(envelope));
    Answer answer;
    // Before the document moves: `pto_vta` and `tipo` point into it.
    if (approved) {
        answer.detail = "aprobada " + *pto_vta + "-" + *tipo + "-" + number.integer_digits();
        // Works on a copy, since the Request part of the answer still echoes Auth. Without Auth
        // the digest depends only on the invoice, so the same invoice sent with a fresh token has
        // the same digest.
        json::Object unsigned_document = document.as_object();
        unsigned_document.erase("Auth");
        const json::Value* doc_nro = det ? det->find("DocNro") : nullptr;
        const json::Value* total = det ? det->find("ImpTotal") : nullptr;
        // Eight fields separated by tabs: cuit, point of sale, type, number, CAE, DocNro, total
        // and digest. DocNro is written as JSON, so its text keeps its quotes.
        answer.issued =
            *cuit + "\t" + *pto_vta + "\t" + *tipo + "\t" + number.integer_digits() + "\t" +
            cae_text + "\t" + (doc_nro ? json::write_compact(*doc_nro) : std::string()) + "\t" +
            (total ? json::write_compact(*total) : std::string()) + "\t" +
            common::sha256_hex(json::write_compact(json::Value(std::move(unsigned_document))),
                               "No se pudo calcular la huella del pedido.");
    } else {
        // Not approved means at least one problem, so front() has something to return.
        answer.detail = "rechazada: " + problems.front();
    }
    json::Object top;
    // The document is given away only now: the detail and the issued line above still read through
    // pointers into it.
    top.set("Request", std::move(document));
    top.set("Response", std::move(response));
    answer.body = json::write_indented(json::Value(std::move(top)), 2);
    return answer;
}

} // namespace sim
