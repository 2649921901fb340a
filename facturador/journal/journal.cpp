// The record's value types: state texts, invoice prints, origins and times.

#include "facturador/journal/journal.h"

#include "common/digest.h"
#include "common/text.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace facturador {
namespace json = common::json;

namespace {

// Each state and the text it is stored and shown as.
constexpr std::pair<EntryState, std::string_view> kStateTexts[] = {
    {EntryState::Sending, "enviando"},
    {EntryState::Issued, "emitida"},
    {EntryState::Rejected, "rechazada"},
    {EntryState::Unavailable, "fallida (servicio no disponible)"},
    {EntryState::NotIssued, "no emitida"},
};

// `Auth.{key}` of a request document as text, "" when missing; a number or a flag as its
// compact text.
std::string auth_text(const json::Value& document, const char* key) {
    const json::Value* auth = document.find("Auth");
    // A missing `Auth` and a missing key both end as "", so neither stops the fingerprint; it is
    // then built with an empty line in that place.
    const json::Value* value = auth != nullptr ? auth->find(key) : nullptr;
    if (value == nullptr) {
        return {};
    }
    return value->is_string() ? value->as_string() : json::write_compact(*value);
}

// The first line of the file at `path`, "" when it cannot be read.
std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The start time (field 22 of /proc/PID/stat, clock ticks after boot) of the running process
// `pid` (digits only); "" when there is no such process or it has ended (a zombie waiting for
// its parent is no longer running).
std::string process_start(const std::string& pid) {
    const std::string stat = first_line("/proc/" + pid + "/stat");
    // The name (field 2) is in parentheses and may hold anything: fields 3 on follow the last.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return {};
    }
    // What follows the last parenthesis begins with field 3, the state letter, so the fields can
    // be split on blanks from here.
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    fields >> state;
    if (state.empty() || state == "Z" || state == "X" || state == "x") {
        return {};
    }
    std::string field;
    // Field 3 is already read: the 19 reads numbered 4 to 22 each overwrite `field`, and the last
    // one leaves the start time in it.
    for (int number = 4; number <= 22 && fields >> field; ++number) {
    }
    return common::text::all_digits(field) ? field : std::string();
}

} // namespace

std::string current_claimant() {
    const std::string pid = std::to_string(::getpid());
    const std::string start = process_start(pid);
    const std::string boot = first_line("/proc/sys/kernel/random/boot_id");
    // claimant_alive() splits the text on blanks again, so an empty part or a boot id with a space
    // would shift the others; no claimant is given instead.
    if (start.empty() || boot.empty() || boot.find(' ') != std::string::npos) {
        return {};
    }
    return pid + " " + start + " " + boot;
}

bool claimant_alive(const std::string& claimant, const std::string& machine) {
    // A pid, a start time and a boot id say something only about the machine they were read on, so
    // the machine is compared before /proc is looked at.
    if (claimant.empty() || machine != current_origin().machine) {
        return false;
    }
    std::istringstream parts(claimant);
    std::string pid, start, boot;
    // The pid becomes part of a /proc path, so it must be plain digits, at most 9 of them.
    if (!(parts >> pid >> start >> boot) || !common::text::all_digits(pid) || pid.size() > 9) {
        return false;
    }
    // Start ticks count from boot, so a pid and start pair could recur after a restart; the boot
    // id rules that out. `start` is not empty here, so the "" process_start() gives for an ended
    // process never matches.
    return boot == first_line("/proc/sys/kernel/random/boot_id") && start == process_start(pid);
}

std::string_view state_text(EntryState state) {
    for (const auto& [known, text] : kStateTexts) {
        if (known == state) {
            return text;
        }
    }
    return {};
}

EntryState entry_state(std::string_view text) {
    for (const auto& [state, known] : kStateTexts) {
        if (known == text) {
            return state;
        }
    }
    return EntryState::Other;
}

std::string state_text(const JournalEntry& entry) {
    return entry.state == EntryState::Other ? entry.other_state
                                            : std::string(state_text(entry.state));
}

// The hashed text is two lines and the canonical document, such as "20111111112\ntrue\n{...}". Any
// change to it changes the prints, and entries stored under the old ones would no longer be found
// as the same invoice.
std::string fingerprint(const json::Value& document) {
    std::string text = auth_text(document, "Cuit") + "\n" + auth_text(document, "testing") + "\n";
    if (document.is_object()) {
        // The members are erased from a copy: the caller's document keeps its `Auth`.
        json::Object rest = document.as_object();
        rest.erase("Auth");
        // What the subtotal rewriter adds to a stored result is not part of the invoice.
        json::Value* request = rest.find("FeCAEReq");
        // These pointers lead into `rest`, so the erasures below change what is hashed; they must
        // be done before `rest` is moved from.
        json::Value* detail = request != nullptr ? request->find("FeDetReq") : nullptr;
        if (detail != nullptr && detail->is_object()) {
            detail->as_object().erase("Subsubtotal");
            if (json::Value* items = detail->find("Items"); items != nullptr && items->is_array()) {
                for (json::Value& item : items->as_array()) {
                    if (item.is_object()) {
                        item.as_object().erase("Subtotal");
                    }
                }
            }
        }
        text += json::write_canonical(json::Value(std::move(rest)));
    } else {
        text += json::write_canonical(document);
    }
    return common::sha256_hex(text, "No se pudo calcular la huella de una factura (SHA-256).");
}

Origin current_origin() {
    Origin origin;
    char host[HOST_NAME_MAX + 1] = {};
    // One byte less than the zeroed buffer is offered, so the name ends in a null even when it is
    // cut short.
    if (::gethostname(host, sizeof host - 1) == 0) {
        origin.machine = host;
    }
    // An empty machine means "not recorded" to origin_text() and "this machine" in a Settlement,
    // so a fixed word takes its place.
    if (origin.machine.empty()) {
        origin.machine = "desconocida";
    }
    // With an error code nothing is thrown: a folder that cannot be determined ends as "".
    // Resolving links gives one folder the same text whichever path led to it.
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::current_path(ec);
    if (!ec) {
        folder = std::filesystem::weakly_canonical(folder, ec);
    }
    origin.folder = folder.string();
    return origin;
}

std::string utc_text(std::time_t t) {
    // Every part is zero-padded and goes from year to second, so these texts sort in time order; 0
    // gives "1970-01-01 00:00:00".
    std::tm parts{};
    gmtime_r(&t, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
    return buffer;
}

std::string take_in_progress_text(std::size_t done, std::size_t total) {
    return "Incorporando resultados anteriores: " + std::to_string(done) + " de " +
           std::to_string(total);
}

Earlier earlier_state(const std::unordered_map<std::string, Previous>& held,
                      const std::string& print, std::int64_t occurrence) {
    // With {1: true, 2: false} held for the print, occurrence 1 is Issued, 2 is Unknown and 3 is
    // New, as is any occurrence of a print not in the map.
    auto it = held.find(print);
    if (it == held.end()) {
        return Earlier::New;
    }
    auto at = it->second.held.find(occurrence);
    if (at == it->second.held.end()) {
        return Earlier::New;
    }
    return at->second ? Earlier::Issued : Earlier::Unknown;
}

std::string series_wait_text(const Series& series, const std::string& holder) {
    return "Esperando: otra emisión (" + holder + ") está enviando la serie " + series.cuit + "/" +
           series.point_of_sale + "/" + series.type;
}

std::optional<std::string> settlement_problem(const Settlement& settlement) {
    // A number or CAE given with a "not issued" settlement is not looked at.
    if (!settlement.issued) {
        return std::nullopt;
    }
    // The service numbers the invoices of a series from 1 up to 99999999.
    const std::string& number = settlement.number;
    // Eight digits cannot exceed 99999999, so the length bounds the value without converting it.
    // The last test refuses zero in any length and the empty text; "00000042" passes.
    if (number.size() > 8 || !common::text::all_digits(number) ||
        number.find_first_not_of('0') == std::string::npos) {
        return "El número de la factura (--numero) debe ser un número entero de 1 a 99999999, "
               "escrito solo con dígitos (sin signo, puntos ni espacios).";
    }
    if (settlement.cae.size() != 14 || !common::text::all_digits(settlement.cae)) {
        return std::string("El CAE (--cae) debe tener exactamente 14 dígitos, sin espacios ni "
                           "otros signos.");
    }
    return std::nullopt;
}

std::string origin_text(const std::string& machine, const std::string& folder) {
    if (machine.empty() || folder.empty()) {
        return "equipo y carpeta sin registrar";
    }
    return "equipo " + machine + ", carpeta " + folder;
}

std::int64_t Journal::record_sending(const std::string& cuit, const std::string& id,
                                     const json::Value& document) {
    ClaimRequest request;
    request.cuit = cuit;
    request.id = id;
    request.document = &document;
    request.print = fingerprint(document);
    // The request's occurrence stays 0, which asks for a fresh one, so `taken` is not looked at.
    // The entry must exist before record_unknown() can end its time in flight.
    const std::int64_t entry = claim(request).entry;
    record_unknown(entry, "");
    return entry;
}

} // namespace facturador
