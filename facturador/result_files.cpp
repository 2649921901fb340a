/*
 * Decodes the invoicing service's answers, and names, checks and writes the files that keep them.
 * read_answer turns a body into the fields of a ServiceAnswer, and holds_cae applies it to a file
 * on disk, so fresh and stored answers are judged by the same rules. free_result_path relies on
 * that judgement to pass over names whose file may record an issued invoice. The path functions
 * share one folder scheme, in which the testing flag selects the environment; the same flag must
 * be given when writing and when looking up.
 */
#include "facturador/result_files.h"

#include "common/error.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/working_folder.h"

#include <cmath>
#include <filesystem>
#include <string_view>

namespace facturador {
namespace json = common::json;

namespace {

// The authorisation detail, or nullptr when a step of its path is missing or not an object.
const json::Value* authorisation_detail(const json::Value& answer) {
    static constexpr const char* kPath[] = {
        "Response",  "Envelope",        "Body", "FECAESolicitarResponse", "FECAESolicitarResult",
        "FeDetResp", "FECAEDetResponse"};
    const json::Value* node = &answer;
    for (const char* key : kPath) {
        node = node->find(key);
        if (node == nullptr) {
            return nullptr;
        }
    }
    // A list of details ends here as nullptr, since a single object is expected; read_answer then
    // leaves the number at "Error".
    return node->is_object() ? node : nullptr;
}

// CbteDesde as it goes into a file name: digits of a whole number, a text unchanged,
// "Error" for anything else (null, a fraction, a truth value, a list).
std::string number_text(const json::Value& value) {
    if (value.is_integer()) {
        return value.integer_digits();
    }
    if (value.is_string()) {
        return value.as_string();
    }
    if (value.is_double()) {
        double d = value.as_double();
        // Below 1e15 a double holds whole numbers exactly and the cast cannot overflow. 123.0
        // gives "123"; 123.5 and NaN fall through to "Error".
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
            return std::to_string(static_cast<long long>(d));
        }
    }
    return "Error";
}

} // namespace

namespace {

// "10016: Fecha inválida" for each {Code, Msg} under `holder` (an object or a list of them,
// as the service sends one or many), a text as it stands.
void collect_messages(const json::Value* holder, std::string& out) {
    // Walks the value recursively and appends to one shared text, so the separator also falls
    // between messages from separate calls. Numbers and truth values directly under the holder add
    // nothing.
    if (holder == nullptr || holder->is_null()) {
        return;
    }
    auto add = [&](const std::string& text) {
        if (!text.empty()) {
            out += (out.empty() ? "" : "; ") + text;
        }
    };
    auto text_of = [](const json::Value* v) {
        return v == nullptr || v->is_null() ? std::string()
               : v->is_string()             ? v->as_string()
                                            : json::write_compact(*v);
    };
    if (holder->is_string()) {
        add(holder->as_string());
    } else if (holder->is_array()) {
        for (const json::Value& element : holder->as_array()) {
            collect_messages(&element, out);
        }
    } else if (holder->is_object()) {
        const json::Value* code = holder->find("Code");
        const json::Value* msg = holder->find("Msg");
        // An object with either key is one message and is not searched further. Other objects are
        // wrappers, and each of their members is visited.
        if (code != nullptr || msg != nullptr) {
            const std::string c = text_of(code);
            const std::string m = text_of(msg);
            add(c.empty() ? m : m.empty() ? c : c + ": " + m);
            return;
        }
        for (const auto& member : holder->as_object()) {
            collect_messages(&member.second, out);
        }
    }
}

} // namespace

void read_answer(std::string_view body, ServiceAnswer& answer) {
    // The decoded fields are reset first, so a reused answer keeps nothing from an earlier body
    // and each early return leaves "Error" and no CAE. status and body are not touched.
    answer.number = "Error";
    answer.cae.reset();
    answer.parsed.reset();
    answer.observations.clear();
    try {
        answer.parsed = json::parse(body);
    } catch (const json::ParseError&) {
        return;
    }
    const json::Value* result = &*answer.parsed;
    // This walk stops two steps above the detail, because Errors belongs to the result. Errors are
    // therefore collected even when the answer has no detail.
    for (const char* key :
         {"Response", "Envelope", "Body", "FECAESolicitarResponse", "FECAESolicitarResult"}) {
        result = result != nullptr ? result->find(key) : nullptr;
    }
    if (result != nullptr) {
        collect_messages(result->find("Errors"), answer.observations);
    }
    const json::Value* detail = authorisation_detail(*answer.parsed);
    if (detail == nullptr) {
        answer.observations = common::text::excerpt(answer.observations, 500);
        return;
    }
    if (const json::Value* desde = detail->find("CbteDesde")) {
        answer.number = number_text(*desde);
    }
    if (const json::Value* code = detail->find("CAE"); code != nullptr && !code->is_null()) {
        answer.cae = *code;
    }
    collect_messages(detail->find("Observaciones"), answer.observations);
    // The cut comes after errors and observations are joined, so the limit applies to both
    // together.
    answer.observations = common::text::excerpt(answer.observations, 500);
}

std::string cae_text(const ServiceAnswer& answer) {
    return !answer.cae               ? ""
           : answer.cae->is_string() ? answer.cae->as_string()
                                     : json::write_compact(*answer.cae);
}

namespace wf = common::working_folder;

std::string taxpayer_folder(const char* top, const std::string& cuit, bool testing) {
    return wf::in(testing, top) + "/" + common::fs::safe_name(cuit);
}

std::string request_file_path(const std::string& cuit, const std::string& id, bool testing) {
    return taxpayer_folder(wf::kRequestsFolder, cuit, testing) + "/" +
           common::fs::safe_name(id + "-request.json");
}

std::string result_file_path(const std::string& cuit, const std::string& id,
                             const std::string& doc_nro, const std::string& tipo_cbte,
                             const std::string& punto_venta, const std::string& number,
                             bool has_cae, bool testing) {
    // The mark is empty for an issued invoice, which leaves a hyphen before the extension: ID 7,
    // document 20, type 6, point 3 and number 45 give "7-20-6-3-45-.json".
    std::string name = id + "-" + doc_nro + "-" + tipo_cbte + "-" + punto_venta + "-" + number +
                       "-" + (has_cae ? ".json" : wf::kFailedResultEnding);
    return taxpayer_folder(wf::kResultsFolder, cuit, testing) + "/" + common::fs::safe_name(name);
}

std::string raw_answer_folder(const std::string& cuit, bool testing) {
    return taxpayer_folder(wf::kResultsFolder, cuit, testing) + "/" + wf::kRawAnswersFolder;
}

std::string error_list_path(bool testing) {
    return wf::in(testing, wf::kErrorListFile);
}

void write_error_list(const FailureList& list, bool testing) {
    // The heading is written even when no ID failed, so a list with unknown outcomes alone starts
    // with a heading that has no IDs under it.
    std::string text = "Error en las siguientes IDs de facturas:\n";
    for (const std::string& id : list.failed) {
        text += id + "\n";
    }
    if (!list.unknown.empty()) {
        text += "Facturas con resultado desconocido (verificar antes de reenviar):\n";
        for (const std::string& id : list.unknown) {
            text += id + "\n";
        }
    }
    common::fs::write_file_atomic(error_list_path(testing), text, common::fs::Mode::OwnerOnly);
}

bool holds_cae(const std::filesystem::path& path) {
    std::string bytes;
    try {
        bytes = common::fs::read_plain_file(path, kMaxResultFileBytes);
    } catch (const common::Error&) {
        // When in doubt the answer is true, because false lets free_result_path hand the name out
        // again.
        return true;
    }
    if (bytes.empty()) {
        return false;
    }
    ServiceAnswer existing;
    read_answer(bytes, existing);
    // False needs proof: the content must decode as JSON and have no CAE.
    return !existing.parsed || existing.cae.has_value();
}

std::filesystem::path free_result_path(const std::filesystem::path& path, const std::string& id) {
    const std::string stem = path.stem().string();
    // The first candidate is the path itself; the numbered ones start at 2. A regular file without
    // a CAE, such as a rejection, gives up its name. The bound turns an endless search into an
    // error.
    for (int n = 1; n <= 100000; ++n) {
        std::filesystem::path candidate =
            n == 1 ? path : path.parent_path() / (stem + "-" + std::to_string(n) + ".json");
        switch (common::fs::entry_kind(candidate)) {
        case common::fs::EntryKind::Missing:
            return candidate;
        case common::fs::EntryKind::Regular:
            if (!holds_cae(candidate)) {
                return candidate;
            }
            break;
        case common::fs::EntryKind::Other:
            break;
        }
    }
    throw common::Error("No hay un nombre libre para el resultado de la factura " + id + " en " +
                        path.parent_path().string());
}

std::string keep_raw_answer(const std::string& cuit, const std::string& id, std::string_view bytes,
                            bool testing) {
    const std::string folder = raw_answer_folder(cuit, testing);
    common::fs::create_folders_durably(folder);
    // Any existing entry, whatever its kind, moves the search to the next number, so an earlier
    // raw answer is not replaced.
    for (int n = 1;; ++n) {
        std::string path =
            folder + "/" + common::fs::safe_name(id + "-" + std::to_string(n) + ".txt");
        if (common::fs::entry_kind(path) != common::fs::EntryKind::Missing) {
            continue;
        }
        common::fs::write_file_atomic(path, bytes, common::fs::Mode::OwnerOnly);
        // The new name is an entry of the folder, so the folder is flushed too before the path is
        // returned; otherwise a power cut could lose the file's name.
        common::fs::sync_directory(folder);
        return path;
    }
}

} // namespace facturador
