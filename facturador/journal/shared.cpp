// What the journal back ends share: entry columns, result files, settling and the take-in.

#include "facturador/journal/shared.h"

#include "common/error.h"
#include "common/fs.h"
#include "common/working_folder.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <future>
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
        // The kind the listing gives (no call per file where the file system tells it); a link
        // is never followed.
        std::error_code kind;
        if (name.rfind(prefix, 0) == 0 && name.ends_with(".json") && !file.is_symlink(kind) &&
            file.is_regular_file(kind)) {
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

bool copy_of_issued(const PrintHolders& holders, const ResultFile& result) {
    return result.answer.cae && holders.caes.count(cae_text(result.answer)) != 0;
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

std::vector<std::string> unnamed_results(const FolderTakeIn& target,
                                         const std::filesystem::path& base,
                                         const std::string& folder) {
    std::vector<std::string> files = all_result_files(base);
    if (files.empty()) {
        return files;
    }
    const std::unordered_set<std::string> named = target.files_named(folder);
    std::erase_if(files, [&named](const std::string& file) { return named.count(file) != 0; });
    return files;
}

namespace {

// How many result files are read before what their prints hold is asked, in one query.
constexpr std::size_t kTakeInBatch = 512;

// How often the take-in tells how far it went (in files).
constexpr std::size_t kProgressEvery = 200;

// The entry a result file no entry names becomes (its occurrence still to be given).
JournalEntry entry_of(const ResultFile& result, const std::filesystem::path& base,
                      const std::string& file, const std::string& machine,
                      const std::string& folder) {
    JournalEntry e = describe(*result.request);
    if (e.environment.empty()) {
        // The testing outputs hold only what a testing run wrote.
        e.environment = file.rfind(std::string(common::working_folder::kTestingRoot) + "/", 0) == 0
                            ? kEnvironmentTesting
                            : kEnvironmentProduction;
    }
    e.fingerprint = result.print;
    struct stat st {};
    e.sent_at =
        utc_text(::stat((base / file).c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr));
    const std::string name = std::filesystem::path(file).filename().string();
    e.id = name.substr(0, name.find('-'));
    e.number = result.answer.number;
    e.cae = cae_text(result.answer);
    e.result_file = file;
    e.reason = result.answer.observations;
    e.machine = machine;
    e.folder = folder;
    e.state = result.answer.cae ? EntryState::Issued : EntryState::Rejected;
    return e;
}

// The lowest occurrence `holders` leaves free (searched from where the last search ended, so
// one print taken in again and again costs no more per file).
std::int64_t lowest_free(PrintHolders& holders) {
    while (holders.held.count(holders.free_from) != 0) {
        ++holders.free_from;
    }
    return holders.free_from;
}

using Batch = std::vector<std::optional<ResultFile>>;

// Reads the result files `files[start, end)` of the working folder `base`.
Batch read_batch(const std::filesystem::path& base, const std::vector<std::string>& files,
                 std::size_t start, std::size_t end) {
    Batch batch;
    batch.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
        batch.push_back(read_result(base / files[i]));
    }
    return batch;
}

// What the entries of the prints met so far hold, kept as the take-in adds to them.
class PrintIndex {
public:
    explicit PrintIndex(FolderTakeIn& target) : target_(target) {}

    // Reads, in one query, what the prints of `batch` that were not met before hold.
    void load(const Batch& batch) {
        std::vector<std::string> missing;
        std::unordered_set<std::string> asked;
        for (const std::optional<ResultFile>& result : batch) {
            if (result && known_.count(result->print) == 0 && asked.insert(result->print).second) {
                missing.push_back(result->print);
            }
        }
        if (missing.empty()) {
            return;
        }
        std::unordered_map<std::string, PrintHolders> found = target_.holders_of(missing);
        for (std::string& print : missing) {
            auto it = found.find(print);
            known_.emplace(std::move(print),
                           it == found.end() ? PrintHolders{} : std::move(it->second));
        }
    }

    PrintHolders& at(const std::string& print) { return known_.at(print); }

    // Reads `print` again (an entry of it changed behind the index).
    void reload(const std::string& print) {
        std::unordered_map<std::string, PrintHolders> found = target_.holders_of({print});
        auto it = found.find(print);
        known_[print] = it == found.end() ? PrintHolders{} : std::move(it->second);
    }

private:
    FolderTakeIn& target_;
    std::unordered_map<std::string, PrintHolders> known_;
};

// Takes one result file in; true when an entry was added.
bool take_in_result(FolderTakeIn& target, PrintIndex& index, const ResultFile& result,
                    const std::filesystem::path& base, const std::string& folder,
                    const std::string& file) {
    PrintHolders& holders = index.at(result.print);
    // A run stopped between its answer and its journal update left the entry "enviando".
    if (holders.sending && target.settle_sending_from(result, folder, file, 0)) {
        index.reload(result.print);
        return false;
    }
    if (copy_of_issued(holders, result)) {
        return false; // the same invoice, taken in from another file, folder or machine
    }
    JournalEntry e = entry_of(result, base, file, target.machine(), folder);
    if (e.state == EntryState::Issued) {
        e.occurrence = lowest_free(holders);
        holders.held.insert(e.occurrence);
    }
    if (!e.cae.empty()) {
        holders.caes.insert(e.cae);
    }
    target.insert(e);
    return true;
}

} // namespace

std::size_t take_in_results(FolderTakeIn& target, const std::filesystem::path& base,
                            const std::string& folder, const std::vector<std::string>& files,
                            const TakeInProgress& progress) {
    if (files.empty()) {
        return 0;
    }
    if (progress) {
        progress(0, files.size());
    }
    PrintIndex index(target);
    std::size_t added = 0;
    // The next batch is read (and its prints made) on another thread while this one adds the
    // entries of the batch in hand: reading and writing each take about half of the time.
    std::future<Batch> next;
    for (std::size_t start = 0; start < files.size(); start += kTakeInBatch) {
        const std::size_t end = std::min(files.size(), start + kTakeInBatch);
        const Batch batch = next.valid() ? next.get() : read_batch(base, files, start, end);
        if (end < files.size()) {
            next = std::async(std::launch::async, read_batch, std::cref(base), std::cref(files),
                              end, std::min(files.size(), end + kTakeInBatch));
        }
        index.load(batch);
        for (std::size_t i = start; i < end; ++i) {
            if (const std::optional<ResultFile>& result = batch[i - start]) {
                added += take_in_result(target, index, *result, base, folder, files[i]);
            }
            if (progress && ((i + 1) % kProgressEvery == 0 || i + 1 == files.size())) {
                progress(i + 1, files.size());
            }
        }
    }
    return added;
}

std::size_t take_in_new_results(FolderTakeIn& target, const std::filesystem::path& base,
                                const std::string& folder, const TakeInProgress& progress) {
    if (unnamed_results(target, base, folder).empty()) {
        return 0;
    }
    std::size_t added = 0;
    target.in_write_transaction([&] {
        // Again inside the transaction: another program may have taken some in meanwhile.
        added =
            take_in_results(target, base, folder, unnamed_results(target, base, folder), progress);
    });
    return added;
}

std::size_t take_in_folder(FolderTakeIn& target, const std::vector<JournalEntry>& own,
                           const std::filesystem::path& base, const std::string& folder,
                           const TakeInProgress& progress) {
    std::size_t added = 0;
    for (const JournalEntry& e : own) {
        added += take_in_entry(target, e, base, folder);
    }
    return added +
           take_in_results(target, base, folder, unnamed_results(target, base, folder), progress);
}

} // namespace facturador::journal_shared
