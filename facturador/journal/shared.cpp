// What the journal back ends share: entry columns, result files, settling and the take-in.

#include "facturador/journal/shared.h"

#include "common/error.h"
#include "common/fs.h"
#include "common/working_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <utility>

namespace facturador::journal_shared {
namespace json = common::json;

std::string member_text(const json::Value& document, std::initializer_list<const char*> path) {
    const json::Value* node = &document;
    for (const char* key : path) {
        node = node->find(key);
        if (node == nullptr) {
            return {};
        }
    }
    return node->is_string() ? node->as_string() : json::write_compact(*node);
}

std::string environment_of(const json::Value& document) {
    const json::Value* auth = document.find("Auth");
    const json::Value* testing = auth != nullptr ? auth->find("testing") : nullptr;
    if (testing == nullptr || !testing->is_bool()) {
        return {};
    }
    return testing->as_bool() ? kEnvironmentTesting : kEnvironmentProduction;
}

JournalEntry describe(const json::Value& document) {
    JournalEntry e;
    e.cuit = member_text(document, {"Auth", "Cuit"});
    e.receiver = member_text(document, {"FeCAEReq", "FeDetReq", "DocNro"});
    e.type = member_text(document, {"FeCAEReq", "FeCabReq", "CbteTipo"});
    e.point_of_sale = member_text(document, {"FeCAEReq", "FeCabReq", "PtoVta"});
    e.total = member_text(document, {"FeCAEReq", "FeDetReq", "ImpTotal"});
    e.environment = environment_of(document);
    return e;
}

std::optional<ResultFile> read_result(const std::filesystem::path& path) {
    std::optional<ResultFile> out(std::in_place);
    try {
        read_answer(common::fs::read_plain_file(path, kMaxResultFileBytes), out->answer);
    } catch (const common::Error&) {
        return std::nullopt;
    }
    out->request = out->answer.parsed ? out->answer.parsed->find("Request") : nullptr;
    if (out->request == nullptr || !out->request->is_object()) {
        return std::nullopt;
    }
    out->print = fingerprint(*out->request);
    return out;
}

std::vector<std::string> result_names(const std::filesystem::path& folder,
                                      const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = file.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.ends_with(".json") &&
            common::fs::entry_kind(file.path()) == common::fs::EntryKind::Regular) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> all_result_files(const std::filesystem::path& base) {
    std::vector<std::string> files;
    for (bool testing : {false, true}) {
        const std::string root =
            common::working_folder::in(testing, common::working_folder::kResultsFolder);
        std::vector<std::string> folders;
        std::error_code ec;
        for (const auto& folder : std::filesystem::directory_iterator(base / root, ec)) {
            if (folder.is_directory(ec) && !folder.is_symlink(ec)) {
                folders.push_back(folder.path().filename().string());
            }
        }
        std::sort(folders.begin(), folders.end());
        for (const std::string& folder : folders) {
            for (const std::string& name : result_names(base / root / folder, "")) {
                std::string file = root;
                file += '/';
                file += folder;
                file += '/';
                file += name;
                files.push_back(std::move(file));
            }
        }
    }
    return files;
}

std::string environment_from_files(const JournalEntry& e, const std::filesystem::path& base) {
    namespace wf = common::working_folder;
    if (e.result_file.rfind(std::string(wf::kTestingRoot) + "/", 0) == 0) {
        return kEnvironmentTesting;
    }
    const std::filesystem::path request = base / wf::in(true, wf::kRequestsFolder) /
                                          common::fs::safe_name(e.cuit) /
                                          common::fs::safe_name(e.id + "-request.json");
    try {
        if (common::fs::entry_kind(request) == common::fs::EntryKind::Regular &&
            fingerprint(json::parse(common::fs::read_plain_file(request, kMaxResultFileBytes))) ==
                e.fingerprint) {
            return kEnvironmentTesting;
        }
    } catch (const std::exception&) {
        // Unreadable: the print still tells the two apart in every claim.
    }
    return kEnvironmentProduction;
}

FolderToTakeIn read_folder(const std::filesystem::path& folder_path,
                           const std::filesystem::path& journal) {
    FolderToTakeIn out;
    std::error_code ec;
    out.base = std::filesystem::weakly_canonical(folder_path, ec);
    if (ec || !std::filesystem::is_directory(out.base, ec)) {
        throw common::Error("No existe la carpeta " + folder_path.string() + ".");
    }
    out.folder = out.base.string();
    const std::filesystem::path own = out.base / kJournalFile;
    if (!journal.empty() && std::filesystem::equivalent(own, journal, ec)) {
        return out;
    }
    if (auto found =
            open_journal(JournalPlace{JournalPlace::Kind::Folder, own, {}}, JournalUse::Read)) {
        out.own = found->list({});
    }
    return out;
}

namespace {

// How the reason of an entry the user settled starts.
constexpr std::string_view kSettledByUser = "resuelta por el usuario";

// An entry the user settled (and may correct): not issued, or issued by a settlement.
bool settled_by_user(const JournalEntry& e) {
    return e.state == EntryState::NotIssued ||
           (e.state == EntryState::Issued && e.reason.rfind(kSettledByUser, 0) == 0);
}

// What a settlement says of the invoice: "emitida con número 15 y CAE ..." or "no emitida".
std::string settled_text(EntryState state, const std::string& number, const std::string& cae) {
    return state == EntryState::Issued ? "emitida con número " + number + " y CAE " + cae
                                       : std::string(state_text(EntryState::NotIssued));
}

// The reason a settled entry keeps: when and that the user settled it, and what it said before
// (for an entry settled before, also what that settlement said).
std::string settled_reason(const JournalEntry& entry) {
    std::string before = entry.reason;
    if (settled_by_user(entry)) {
        before = settled_text(entry.state, entry.number, entry.cae) + ", " + before;
    }
    return std::string(kSettledByUser) + " el " + utc_text(std::time(nullptr)) + " UTC" +
           (before.empty() ? "" : "; antes: " + before);
}

bool origin_known(const JournalEntry& e) {
    return !e.machine.empty() && !e.folder.empty();
}

std::string entry_origin(const JournalEntry& e) {
    return origin_text(e.machine, e.folder);
}

// The entries of `scope` (machine, folder) among `open`; an entry that recorded no origin
// only when it is the only one.
std::vector<JournalEntry> in_scope(const std::vector<JournalEntry>& open, const Origin& scope) {
    std::vector<JournalEntry> found;
    for (const JournalEntry& e : open) {
        if (origin_known(e) && e.machine == scope.machine && e.folder == scope.folder) {
            found.push_back(e);
        }
    }
    if (found.empty() && open.size() == 1 && !origin_known(open.front())) {
        found.push_back(open.front());
    }
    return found;
}

// The refusal when the ID's entries are all of other origins: each origin named once.
[[noreturn]] void only_elsewhere(const std::vector<JournalEntry>& open, const Settlement& s,
                                 const Origin& scope) {
    std::vector<std::string> places;
    bool unrecorded = false;
    for (const JournalEntry& e : open) {
        unrecorded = unrecorded || !origin_known(e);
        const std::string place = entry_origin(e);
        if (std::find(places.begin(), places.end(), place) == places.end()) {
            places.push_back(place);
        }
    }
    std::string text = "El registro de emisiones no tiene ninguna factura con ID " + s.id +
                       (s.cuit.empty() ? "" : " del CUIT " + s.cuit) +
                       (s.environment.empty() ? "" : " del ambiente " + s.environment) +
                       " de resultado desconocido (o ya resuelta) enviada desde " +
                       origin_text(scope.machine, scope.folder) + ". Las hay enviadas desde: ";
    for (std::size_t i = 0; i < places.size(); ++i) {
        text += (i == 0 ? "" : "; ") + places[i];
    }
    text += ". Indique cuál con --carpeta RUTA y, si es de otro equipo, --maquina NOMBRE.";
    if (unrecorded) {
        text += " Una factura sin equipo ni carpeta registrados se anota solo cuando es la única "
                "con ese ID.";
    }
    throw common::Error(text);
}

} // namespace

JournalEntry resolve(SettleTarget& target, const Settlement& settlement) {
    if (std::optional<std::string> problem = settlement_problem(settlement)) {
        throw common::Error(*problem);
    }
    const std::string& id = settlement.id;
    Origin scope = settlement.origin;
    if (scope.machine.empty()) {
        scope.machine = target.here().machine;
    }
    if (scope.folder.empty()) {
        scope.folder = target.here().folder;
    }
    // Unknown outcomes, and what the user settled before (which may be corrected).
    std::vector<JournalEntry> open;
    for (JournalEntry& e : target.settle_candidates(settlement)) {
        if (e.state == EntryState::Sending || settled_by_user(e)) {
            open.push_back(std::move(e));
        }
    }
    if (open.empty()) {
        throw common::Error(
            "El registro de emisiones no tiene ninguna factura con ID " + id +
            (settlement.cuit.empty() ? "" : " del CUIT " + settlement.cuit) +
            (settlement.environment.empty() ? "" : " del ambiente " + settlement.environment) +
            " de resultado desconocido. Vea la lista con quenfa-cli emitidas.");
    }
    const std::vector<JournalEntry> here = in_scope(open, scope);
    if (here.empty()) {
        only_elsewhere(open, settlement, scope);
    }
    // An unknown outcome is settled before anything settled earlier is corrected. An entry
    // in flight is no unknown outcome yet: its run may still record the answer, or die
    // leaving it unknown, and what the user finds at the provider meanwhile may not be the end
    // of it.
    std::vector<JournalEntry> found;
    const JournalEntry* in_flight = nullptr;
    for (const JournalEntry& e : here) {
        if (e.state == EntryState::Sending && e.in_flight) {
            in_flight = in_flight != nullptr ? in_flight : &e;
        } else if (e.state == EntryState::Sending) {
            found.push_back(e);
        }
    }
    if (found.empty() && in_flight != nullptr) {
        throw common::Error("La factura " + id + " enviada " + in_flight->sent_at + " UTC desde " +
                            entry_origin(*in_flight) +
                            " está en curso: una emisión que sigue abierta la está enviando y "
                            "espera la respuesta del servicio. Espere a que esa emisión termine "
                            "y vuelva a ver su estado con quenfa-cli emitidas. No se cambió nada.");
    }
    const bool correcting = found.empty();
    if (correcting) {
        found = here;
    }
    const std::string what = correcting ? " ya resueltas" : " de resultado desconocido";
    const std::string from = " enviadas desde " + entry_origin(found.front());
    for (const JournalEntry& other : found) {
        if (other.cuit != found.front().cuit) {
            throw common::Error("Hay facturas con ID " + id + what + " de varios CUIT" + from +
                                "; indique cuál con --cuit.");
        }
        // Settling a testing invoice for a production one (or the other way round) would
        // make the guard send a fiscal invoice twice or never.
        if (other.environment != found.front().environment) {
            throw common::Error("Hay facturas con ID " + id + what + " de los dos ambientes" +
                                from +
                                "; indique cuál con --ambiente produccion o --ambiente pruebas.");
        }
    }
    if (correcting && found.size() > 1) {
        throw common::Error("Hay " + std::to_string(found.size()) + " facturas con ID " + id +
                            what + from +
                            " y ninguna de resultado desconocido: no se puede saber cuál "
                            "corregir. No se cambió nada.");
    }
    // Of several sendings of one ID, the oldest is settled first.
    JournalEntry settled = found.front();
    const EntryState state = settlement.issued ? EntryState::Issued : EntryState::NotIssued;
    if (correcting && settled.state == state &&
        (!settlement.issued ||
         (settled.number == settlement.number && settled.cae == settlement.cae))) {
        throw common::Error("La factura " + id + " enviada " + settled.sent_at + " UTC desde " +
                            entry_origin(settled) + " ya está anotada como " +
                            settled_text(state, settled.number, settled.cae) +
                            ". No se cambió nada.");
    }
    // Issued, it holds its invoice: an entry settled "no emitida" before held nothing, and
    // another run may have claimed its occurrence since.
    if (settlement.issued && settled.state == EntryState::NotIssued &&
        (settled.occurrence <= 0 || target.holder_state(settled.fingerprint, settled.occurrence))) {
        settled.occurrence = target.lowest_free(settled.fingerprint);
    }
    settled.reason = settled_reason(settled);
    settled.state = state;
    settled.number = settlement.number;
    settled.cae = settlement.cae;
    target.store_settled(settled);
    return settled;
}

bool copy_of_issued(const FolderTakeIn& target, const ResultFile& result) {
    return result.answer.cae && target.issued_known(result.print, cae_text(result.answer));
}

Outcome outcome_of(const ResultFile& result, const std::string& file) {
    Outcome outcome;
    outcome.state = result.answer.cae ? EntryState::Issued : EntryState::Rejected;
    outcome.number = result.answer.number;
    outcome.cae = cae_text(result.answer);
    outcome.result_file = file;
    outcome.reason = result.answer.observations;
    return outcome;
}

bool take_in_entry(FolderTakeIn& target, JournalEntry e, const std::filesystem::path& base,
                   const std::string& folder) {
    // The folder is where its files are now (what the take-in of its result files checks
    // against); the machine, the one that sent it when the folder's journal says so.
    if (e.machine.empty()) {
        e.machine = target.machine();
    }
    e.folder = folder;
    if (e.environment.empty()) {
        e.environment = environment_from_files(e, base);
    }
    // Already here: the same print, state and time from this folder, or an issued invoice
    // whose CAE an entry already holds.
    if (target.entry_known(e) || (e.state == EntryState::Issued && !e.cae.empty() &&
                                  target.issued_known(e.fingerprint, e.cae))) {
        return false;
    }
    if (e.state == EntryState::Issued || e.state == EntryState::Sending) {
        if (e.occurrence <= 0 || target.holder_state(e.fingerprint, e.occurrence)) {
            e.occurrence = target.lowest_free(e.fingerprint);
        }
    }
    target.insert(e);
    return true;
}

bool take_in_file(FolderTakeIn& target, const std::filesystem::path& base,
                  const std::string& folder, const std::string& file) {
    if (target.file_known(folder, file)) {
        return false;
    }
    std::optional<ResultFile> result = read_result(base / file);
    if (!result) {
        return false;
    }
    // A run stopped between its answer and its journal update left the entry "enviando".
    if (target.settle_sending_from(*result, folder, file, 0)) {
        return false;
    }
    if (copy_of_issued(target, *result)) {
        return false; // the same invoice, taken in from another folder or machine
    }
    const std::string cae = cae_text(result->answer);
    JournalEntry e = describe(*result->request);
    if (e.environment.empty()) {
        e.environment = kEnvironmentProduction;
    }
    e.fingerprint = result->print;
    struct stat st {};
    e.sent_at =
        utc_text(::stat((base / file).c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr));
    const std::string name = std::filesystem::path(file).filename().string();
    e.id = name.substr(0, name.find('-'));
    e.number = result->answer.number;
    e.cae = cae;
    e.result_file = file;
    e.reason = result->answer.observations;
    e.machine = target.machine();
    e.folder = folder;
    if (result->answer.cae) {
        e.state = EntryState::Issued;
        e.occurrence = target.lowest_free(e.fingerprint);
    } else {
        e.state = EntryState::Rejected;
    }
    target.insert(e);
    return true;
}

std::size_t take_in_folder(FolderTakeIn& target, const std::vector<JournalEntry>& own,
                           const std::filesystem::path& base, const std::string& folder) {
    std::size_t added = 0;
    for (const JournalEntry& e : own) {
        added += take_in_entry(target, e, base, folder);
    }
    for (const std::string& file : all_result_files(base)) {
        added += take_in_file(target, base, folder, file);
    }
    return added;
}

} // namespace facturador::journal_shared
