// The SQLite back end of the record: a folder's own journal or the user's.

#include "facturador/journal/sqlite_journal.h"

#include "common/digest.h"
#include "common/error.h"
#include "common/free_with.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/working_folder.h"
#include "facturador/journal/other_places.h"
#include "facturador/journal/record_marks.h"
#include "facturador/journal/shared.h"
#include "facturador/result_files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace facturador {
namespace json = common::json;
using journal_shared::ResultFile;
namespace {

using DbPtr = std::unique_ptr<sqlite3, common::FreeWith<sqlite3_close_v2>>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, common::FreeWith<sqlite3_finalize>>;

// The layout of the journal, one number per change. Every change is one step of migrate().
constexpr int kSchemaVersion = 5;

// Only these states hold an invoice; the partial index makes the database refuse a second
// holder of one (print, occurrence).
constexpr const char* kHoldingStates = "('enviando', 'emitida')";

// The user's journal's id (record_marks.h).
constexpr const char* kMarkRecordId = record_marks::kRecordIdKey;

std::string results_folder(bool testing) {
    return common::working_folder::in(testing, common::working_folder::kResultsFolder);
}

// How long a writer waits for another (a second run, a worker, `emitidas --resolver`).
constexpr int kBusyTimeoutMs = 30000;

struct SqliteStore : journal_shared::FolderTakeIn, journal_shared::SettleTarget {
    // One connection for the run's workers: one of them at a time uses it, so each
    // transaction is whole (several threads on one connection would mix their statements).
    mutable std::mutex mutex;
    std::string path;
    Origin origin; // what a run here records in its entries
    // The user's journal, which keeps every folder of the user on this machine (each entry
    // names its folder); otherwise a folder's own, which keeps only that folder.
    bool many_folders = false;
    DbPtr db;
    StmtPtr insert_statement; // insert_entry's, finalized before the connection closes
    bool read_only = false;
    int version = 0;        // the layout of this file (user_version)
    bool has_table = false; // false: created without its tables (read-only opening)
    dev_t device = 0;
    ino_t inode = 0;
    std::string record_id; // the user's journal's own id (record_marks.h)

    // What to do with a journal that cannot be used as it is.
    std::string move_aside() const {
        if (many_folders) {
            // A new journal does not know the folders this one held: it names them (from the
            // list beside the file) and how to take each in.
            return " Mueva " + path +
                   " a otra carpeta (o cámbiele el nombre) y vuelva a emitir: el registro nuevo "
                   "le indicará qué carpetas de trabajo incorporar, con quenfa-cli emitidas "
                   "--importar CARPETA, para que sus archivos de resultado/ y sus registros "
                   "propios se incorporen de nuevo.";
        }
        return " Mueva " + path +
               " a otra carpeta (o cámbiele el nombre) y vuelva a emitir: los archivos de "
               "resultado/ se incorporarán de nuevo a un registro nuevo.";
    }

    // A run is told nothing was sent; a reader (emitidas, validar) that it could not read.
    [[noreturn]] void refuse(const std::string& reason) const {
        if (read_only) {
            throw common::Error("No se pudo leer el registro de emisiones " + path + ": " + reason +
                                "." + move_aside());
        }
        throw common::Error("El registro de emisiones " + path + " " + reason +
                            ". No se envió ninguna factura." + move_aside());
    }

    // A Spanish sentence of what failed and what to do, SQLite's own text in parentheses.
    [[noreturn]] void fail(const std::string& what) const {
        const int code = db ? sqlite3_errcode(db.get()) & 0xFF : SQLITE_CANTOPEN;
        const std::string detail = db ? sqlite3_errmsg(db.get()) : "sin detalle";
        switch (code) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            refuse("no es una base de datos SQLite o está dañado (" + detail + ")");
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            throw common::Error("No se pudo " + what + " el registro de emisiones " + path +
                                ": otro programa lo tiene ocupado (" + detail +
                                "). Espere a que termine y vuelva a intentarlo.");
        case SQLITE_FULL:
            throw common::Error("No se pudo " + what + " el registro de emisiones " + path +
                                ": no queda espacio en el disco (" + detail +
                                "). Libere espacio y vuelva a intentarlo.");
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            throw common::Error("No se pudo " + what + " el registro de emisiones " + path +
                                ": no se puede abrir o escribir (" + detail +
                                "). Revise los permisos del archivo y de la carpeta.");
        default:
            throw common::Error("No se pudo " + what + " el registro de emisiones " + path + " (" +
                                detail + "). Revise el disco y vuelva a intentarlo.");
        }
    }

    void exec(const char* sql, const char* what) const {
        if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            fail(what);
        }
    }

    StmtPtr prepare(const std::string& sql, const char* what) const {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            fail(what);
        }
        return StmtPtr(stmt);
    }

    void bind(sqlite3_stmt* stmt, int index, const std::string& text) const {
        if (sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK) {
            fail("escribir en");
        }
    }

    void bind(sqlite3_stmt* stmt, int index, std::int64_t value) const {
        if (sqlite3_bind_int64(stmt, index, value) != SQLITE_OK) {
            fail("escribir en");
        }
    }

    void step_done(sqlite3_stmt* stmt, const char* what) const {
        if (sqlite3_step(stmt) != SQLITE_DONE) {
            fail(what);
        }
    }

    // One integer from a query whose first row's first column is it; `none` without a row.
    std::int64_t scalar(sqlite3_stmt* stmt, std::int64_t none) const {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            return sqlite3_column_type(stmt, 0) == SQLITE_NULL ? none
                                                               : sqlite3_column_int64(stmt, 0);
        }
        if (rc != SQLITE_DONE) {
            fail("leer");
        }
        return none;
    }

    // A write transaction taken at once (BEGIN IMMEDIATE): writers queue on the busy timeout
    // instead of failing halfway. Rolled back unless committed.
    class WriteTransaction {
    public:
        explicit WriteTransaction(const SqliteStore& store) : store_(store) {
            store_.exec("BEGIN IMMEDIATE", "escribir en");
        }
        ~WriteTransaction() {
            if (!done_) {
                sqlite3_exec(store_.db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
            }
        }
        WriteTransaction(const WriteTransaction&) = delete;
        WriteTransaction& operator=(const WriteTransaction&) = delete;
        void commit() {
            store_.exec("COMMIT", "escribir en");
            done_ = true;
        }

    private:
        const SqliteStore& store_;
        bool done_ = false;
    };

    bool table_exists(const char* name) const {
        StmtPtr stmt =
            prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", "leer");
        bind(stmt.get(), 1, std::string(name));
        return scalar(stmt.get(), 0) > 0;
    }

    void read_layout() {
        StmtPtr stmt = prepare("PRAGMA user_version", "leer");
        version = static_cast<int>(scalar(stmt.get(), 0));
        has_table = table_exists("emisiones");
    }

    // Brings the journal to kSchemaVersion in one transaction, one step per version. A
    // journal of version 0 with a table is one written before the layout had a number.
    void migrate() {
        WriteTransaction tx(*this);
        read_layout();
        if (version > kSchemaVersion) {
            throw common::Error("El registro de emisiones " + path +
                                " fue creado por una versión más nueva de Quenfa. Use esa "
                                "versión, o mueva el archivo a otra carpeta y vuelva a emitir: "
                                "los archivos de resultado/ se incorporarán de nuevo.");
        }
        if (version == kSchemaVersion) {
            return;
        }
        if (!has_table) {
            exec(R"sql(
CREATE TABLE emisiones (
    enviada TEXT NOT NULL,
    cuit TEXT NOT NULL,
    id TEXT NOT NULL,
    receptor TEXT NOT NULL,
    tipo TEXT NOT NULL,
    punto_venta TEXT NOT NULL,
    total TEXT NOT NULL,
    numero TEXT NOT NULL DEFAULT '',
    cae TEXT NOT NULL DEFAULT '',
    archivo TEXT NOT NULL DEFAULT '',
    estado TEXT NOT NULL,
    huella TEXT NOT NULL,
    ocurrencia INTEGER NOT NULL DEFAULT 0,
    motivo TEXT NOT NULL DEFAULT '',
    ambiente TEXT NOT NULL DEFAULT '',
    maquina TEXT NOT NULL DEFAULT '',
    carpeta TEXT NOT NULL DEFAULT '',
    proceso TEXT NOT NULL DEFAULT ''
);
CREATE INDEX emisiones_huella ON emisiones (huella);
CREATE INDEX emisiones_archivo ON emisiones (carpeta, archivo);
)sql",
                 "preparar");
            version = kSchemaVersion;
        }
        if (version < 2) {
            // 1 -> 2: occurrences and reasons. Holders of one print are numbered in the order
            // they were written, which is how the guard counted them before.
            exec(R"sql(
ALTER TABLE emisiones ADD COLUMN ocurrencia INTEGER NOT NULL DEFAULT 0;
ALTER TABLE emisiones ADD COLUMN motivo TEXT NOT NULL DEFAULT '';
UPDATE emisiones SET ocurrencia = (
    SELECT count(*) FROM emisiones AS e WHERE e.huella = emisiones.huella
        AND e.estado IN ('enviando', 'emitida') AND e.rowid <= emisiones.rowid)
    WHERE estado IN ('enviando', 'emitida');
CREATE INDEX IF NOT EXISTS emisiones_huella ON emisiones (huella);
)sql",
                 "actualizar");
        }
        // Shared by every path to version 2.
        exec(R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS emisiones_reserva ON emisiones (huella, ocurrencia)
    WHERE estado IN ('enviando', 'emitida');
CREATE TABLE IF NOT EXISTS marcas (clave TEXT PRIMARY KEY, valor TEXT NOT NULL);
)sql",
             "actualizar");
        if (version < 3) {
            // 2 -> 3: the environment of each entry. Older entries do not say theirs, except
            // those whose result file lies in the testing outputs, which only a testing run
            // writes; the rest stay "" (unknown).
            exec(R"sql(
ALTER TABLE emisiones ADD COLUMN ambiente TEXT NOT NULL DEFAULT '';
UPDATE emisiones SET ambiente = 'pruebas' WHERE substr(archivo, 1, 8) = 'pruebas/';
)sql",
                 "actualizar");
        }
        if (version < 4) {
            // 3 -> 4: the machine and the working folder each entry was sent from. Older
            // entries do not say (""); a folder's own journal was written in its folder.
            exec(R"sql(
ALTER TABLE emisiones ADD COLUMN maquina TEXT NOT NULL DEFAULT '';
ALTER TABLE emisiones ADD COLUMN carpeta TEXT NOT NULL DEFAULT '';
)sql",
                 "actualizar");
        }
        if (version < 5) {
            // 4 -> 5: the process that claimed an entry, while its answer is awaited (older
            // entries do not say, "": none of them is taken for one in flight); and the result
            // files an entry of a folder names, found without reading the table (every run
            // looks for the files no entry names).
            exec("ALTER TABLE emisiones ADD COLUMN proceso TEXT NOT NULL DEFAULT '';"
                 "CREATE INDEX IF NOT EXISTS emisiones_archivo ON emisiones (carpeta, archivo);",
                 "actualizar");
        }
        // Later layouts add their step above this line and raise kSchemaVersion.
        exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str(), "actualizar");
        tx.commit();
        version = kSchemaVersion;
        has_table = true;
    }

    // Adds `e`; an entry that does not say where it was sent from is this run's.
    std::int64_t insert_entry(const JournalEntry& e) {
        // Made once: a take-in adds thousands.
        if (!insert_statement) {
            insert_statement = prepare(
                "INSERT INTO emisiones (enviada, cuit, id, receptor, tipo, punto_venta, total, "
                "numero, cae, archivo, estado, huella, ocurrencia, motivo, ambiente, maquina, "
                "carpeta, proceso) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                "escribir en");
        }
        sqlite3_stmt* stmt = insert_statement.get();
        sqlite3_reset(stmt);
        const std::string state = state_text(e);
        const std::string* values[] = {&e.sent_at, &e.cuit,          &e.id,    &e.receiver,
                                       &e.type,    &e.point_of_sale, &e.total, &e.number,
                                       &e.cae,     &e.result_file,   &state,   &e.fingerprint};
        for (int i = 0; i < 12; ++i) {
            bind(stmt, i + 1, *values[i]);
        }
        bind(stmt, 13, e.occurrence);
        bind(stmt, 14, e.reason);
        bind(stmt, 15, e.environment);
        bind(stmt, 16, e.machine.empty() ? origin.machine : e.machine);
        bind(stmt, 17, e.folder.empty() ? origin.folder : e.folder);
        bind(stmt, 18, e.claimant);
        step_done(stmt, "escribir en");
        return sqlite3_last_insert_rowid(db.get());
    }

    // The take-in's questions (journal_shared::FolderTakeIn), for the user's journal.
    const std::string& machine() const override { return origin.machine; }

    // True when the count `sql`, with `texts` bound in order, is not 0.
    bool counts_any(const char* sql, std::initializer_list<const std::string*> texts) const {
        StmtPtr stmt = prepare(sql, "leer");
        int index = 0;
        for (const std::string* text : texts) {
            bind(stmt.get(), ++index, *text);
        }
        return scalar(stmt.get(), 0) > 0;
    }

    bool entry_known(const JournalEntry& e) const override {
        const std::string state = state_text(e);
        return counts_any("SELECT count(*) FROM emisiones WHERE carpeta = ? AND huella = ? AND "
                          "estado = ? AND enviada = ? AND id = ?",
                          {&e.folder, &e.fingerprint, &state, &e.sent_at, &e.id});
    }

    bool issued_known(const std::string& print, const std::string& cae) const override {
        return counts_any("SELECT count(*) FROM emisiones WHERE huella = ? AND cae = ?",
                          {&print, &cae});
    }

    bool file_known(const std::string& folder, const std::string& file) const override {
        if (!many_folders) {
            // A folder's own journal keeps only its folder, whatever path its entries recorded.
            return counts_any("SELECT count(*) FROM emisiones WHERE archivo = ?", {&file});
        }
        return counts_any("SELECT count(*) FROM emisiones WHERE carpeta = ? AND archivo = ?",
                          {&folder, &file});
    }

    std::unordered_set<std::string> files_named(const std::string& folder) const override {
        // A folder's own journal keeps only its folder, wherever the folder was when an entry
        // was written (older entries do not say).
        StmtPtr stmt =
            prepare(many_folders ? "SELECT archivo FROM emisiones WHERE carpeta = ? AND archivo "
                                   "<> ''"
                                 : "SELECT archivo FROM emisiones WHERE archivo <> ''",
                    "leer");
        if (many_folders) {
            bind(stmt.get(), 1, folder);
        }
        std::unordered_set<std::string> named;
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            named.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
        }
        if (rc != SQLITE_DONE) {
            fail("leer");
        }
        return named;
    }

    std::unordered_map<std::string, journal_shared::PrintHolders>
    holders_of(const std::vector<std::string>& prints) const override {
        StmtPtr stmt =
            prepare("SELECT estado, ocurrencia, cae FROM emisiones WHERE huella = ?", "leer");
        std::unordered_map<std::string, journal_shared::PrintHolders> found;
        for (const std::string& print : prints) {
            sqlite3_reset(stmt.get());
            bind(stmt.get(), 1, print);
            journal_shared::PrintHolders holders;
            bool any = false;
            int rc;
            while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
                any = true;
                const EntryState state =
                    entry_state(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
                if (state == EntryState::Issued || state == EntryState::Sending) {
                    holders.held.insert(sqlite3_column_int64(stmt.get(), 1));
                }
                holders.sending = holders.sending || state == EntryState::Sending;
                const char* cae = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 2));
                if (cae != nullptr && *cae != '\0') {
                    holders.caes.insert(cae);
                }
            }
            if (rc != SQLITE_DONE) {
                fail("leer");
            }
            if (any) {
                found.emplace(print, std::move(holders));
            }
        }
        return found;
    }

    void in_write_transaction(const std::function<void()>& body) override {
        WriteTransaction tx(*this);
        body();
        tx.commit();
    }

    std::optional<EntryState> holder_state(const std::string& print,
                                           std::int64_t occurrence) const override {
        return holder(print, occurrence);
    }

    void insert(const JournalEntry& e) override { insert_entry(e); }

    std::optional<std::pair<std::int64_t, EntryState>>
    same_sending(const JournalEntry& e) const override {
        // A folder's own journal keeps only its folder, whatever path its entries recorded.
        StmtPtr stmt = prepare("SELECT rowid, estado FROM emisiones WHERE (?1 = 0 OR carpeta = ?2) "
                               "AND huella = ?3 AND enviada = ?4 AND id = ?5 ORDER BY estado <> "
                               "'enviando', rowid LIMIT 1",
                               "leer");
        bind(stmt.get(), 1, std::int64_t{many_folders ? 1 : 0});
        bind(stmt.get(), 2, e.folder);
        bind(stmt.get(), 3, e.fingerprint);
        bind(stmt.get(), 4, e.sent_at);
        bind(stmt.get(), 5, e.id);
        const int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW) {
            return std::make_pair(
                std::int64_t{sqlite3_column_int64(stmt.get(), 0)},
                entry_state(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1))));
        }
        if (rc != SQLITE_DONE) {
            fail("leer");
        }
        return std::nullopt;
    }

    void store_outcome(std::int64_t entry, const Outcome& outcome) override {
        update(entry, outcome);
    }

    // The state of the entry holding (print, occurrence), nullopt when none.
    std::optional<EntryState> holder(const std::string& print, std::int64_t occurrence) const {
        StmtPtr stmt = prepare(std::string("SELECT estado FROM emisiones WHERE huella = ? AND "
                                           "ocurrencia = ? AND estado IN ") +
                                   kHoldingStates + " LIMIT 1",
                               "leer");
        bind(stmt.get(), 1, print);
        bind(stmt.get(), 2, occurrence);
        int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_ROW) {
            return entry_state(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
        }
        if (rc != SQLITE_DONE) {
            fail("leer");
        }
        return std::nullopt;
    }

    // The lowest occurrence of `print` that no entry holds.
    std::int64_t lowest_free(const std::string& print) const override {
        StmtPtr stmt = prepare(std::string("SELECT ocurrencia FROM emisiones WHERE huella = ? AND "
                                           "estado IN ") +
                                   kHoldingStates + " ORDER BY ocurrencia",
                               "leer");
        bind(stmt.get(), 1, print);
        std::int64_t next = 1;
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            if (sqlite3_column_int64(stmt.get(), 0) == next) {
                ++next;
            }
        }
        if (rc != SQLITE_DONE) {
            fail("leer");
        }
        return next;
    }

    // An entry of this run's folder names the result file `file`.
    bool file_known(const std::string& file) const {
        if (many_folders) {
            return file_known(origin.folder, file);
        }
        StmtPtr stmt = prepare("SELECT count(*) FROM emisiones WHERE archivo = ?", "leer");
        bind(stmt.get(), 1, file);
        return scalar(stmt.get(), 0) > 0;
    }

    bool has_mark(const char* key) const {
        StmtPtr stmt = prepare("SELECT count(*) FROM marcas WHERE clave = ?", "leer");
        bind(stmt.get(), 1, std::string(key));
        return scalar(stmt.get(), 0) > 0;
    }

    // Takes in the result files of the run's folder that no entry names (both environments:
    // resultado/ and pruebas/resultado/), in one transaction; nothing is written when there
    // are none.
    void take_in_results(const TakeInProgress& progress) {
        journal_shared::take_in_new_results(*this, origin.folder, origin.folder, progress);
    }

    // Completes an entry "enviando" of the result's print (entry `only` when not 0) with what
    // the result file `file` says; in the user's journal, only one of `folder` that names no
    // file yet. True when one was completed.
    bool settle_sending_from(const ResultFile& result, const std::string& folder,
                             const std::string& file, std::int64_t only) override {
        StmtPtr find = prepare("SELECT rowid FROM emisiones WHERE huella = ?1 AND estado = "
                               "'enviando' AND (?2 = 0 OR rowid = ?2) AND (?3 = 0 OR (carpeta = "
                               "?4 AND archivo = '')) ORDER BY rowid LIMIT 1",
                               "leer");
        bind(find.get(), 1, result.print);
        bind(find.get(), 2, only);
        bind(find.get(), 3, std::int64_t{many_folders ? 1 : 0});
        bind(find.get(), 4, folder);
        const std::int64_t entry = scalar(find.get(), 0);
        if (entry == 0) {
            return false;
        }
        update(entry, journal_shared::outcome_of(result, file));
        return true;
    }

    // Takes the working folder `folder_path` (its own emisiones.sqlite, when it has one, and its
    // result files) into the user's journal, all in one transaction with the folder's mark;
    // entries and files already taken in are skipped, so it can be repeated.
    std::size_t take_in_folder(const std::filesystem::path& folder_path,
                               const TakeInProgress& progress = {}) {
        std::error_code ec;
        if (!many_folders && !std::filesystem::equivalent(folder_path / kJournalFile, path, ec)) {
            throw common::Error("El registro de emisiones de la carpeta de trabajo (" + path +
                                ") no incorpora otras carpetas.");
        }
        // The folder's own journal is read first (it is another database; never this one).
        const journal_shared::FolderToTakeIn found = journal_shared::read_folder(folder_path, path);
        WriteTransaction tx(*this);
        const std::size_t added =
            journal_shared::take_in_folder(*this, found.own, found.base, found.folder, progress);
        StmtPtr mark =
            prepare("INSERT OR REPLACE INTO marcas (clave, valor) VALUES (?, ?)", "escribir en");
        bind(mark.get(), 1, folder_mark(found.folder));
        bind(mark.get(), 2, utc_text(std::time(nullptr)));
        step_done(mark.get(), "escribir en");
        tx.commit();
        if (many_folders) {
            record_marks::remember_folder(path, record_id, origin.machine, found.folder);
        } else {
            record_marks::mark_folder(record_marks::Record{JournalPlace::Kind::Folder, path, {}},
                                      origin.machine, found.folder, true);
        }
        return added;
    }

    // Takes in this folder's entries that the record's other SQLite places hold (a place of
    // kind `kind` is this one).
    void take_in_held_elsewhere(JournalPlace::Kind kind) {
        const std::vector<JournalEntry> found =
            journal_shared::held_elsewhere(kind, path, origin.folder, origin.folder);
        if (found.empty()) {
            return;
        }
        WriteTransaction tx(*this);
        journal_shared::take_in_held_elsewhere(*this, found, origin.folder, origin.folder);
        tx.commit();
    }

    // The user's journal's id, made with it (or at the first writable opening of a journal
    // of an older version) and kept in `marcas`.
    void read_record_id() {
        WriteTransaction tx(*this);
        StmtPtr add =
            prepare("INSERT OR IGNORE INTO marcas (clave, valor) VALUES (?, ?)", "escribir en");
        bind(add.get(), 1, std::string(kMarkRecordId));
        bind(add.get(), 2, record_marks::new_record_id());
        step_done(add.get(), "escribir en");
        StmtPtr get = prepare("SELECT valor FROM marcas WHERE clave = ?", "leer");
        bind(get.get(), 1, std::string(kMarkRecordId));
        if (sqlite3_step(get.get()) != SQLITE_ROW) {
            fail("leer");
        }
        record_id = reinterpret_cast<const char*>(sqlite3_column_text(get.get(), 0));
        get.reset();
        tx.commit();
    }

    // The folders the user's journal has taken in (its marks).
    std::vector<std::string> known_folders() const {
        const std::string prefix = std::string(journal_shared::kMarkFolderTakenIn) + ":";
        StmtPtr stmt = prepare("SELECT substr(clave, ?1 + 1) FROM marcas WHERE substr(clave, 1, "
                               "?1) = ?2 ORDER BY rowid",
                               "leer");
        bind(stmt.get(), 1, static_cast<std::int64_t>(prefix.size()));
        bind(stmt.get(), 2, prefix);
        std::vector<std::string> folders;
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            folders.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0)));
        }
        if (rc != SQLITE_DONE) {
            fail("leer");
        }
        return folders;
    }

    // The user's journal's mark that `folder` was taken in.
    static std::string folder_mark(const std::string& folder) {
        return std::string(journal_shared::kMarkFolderTakenIn) + ":" + folder;
    }

    // Entries left "enviando" by a run killed after their result file was written: the file
    // of that ID whose echoed request has the entry's print says what happened. It lies in
    // the results folder of the entry's environment (either one when the entry does not say).
    void recover_sending() {
        struct Pending {
            std::int64_t rowid;
            std::string cuit, id, environment;
        };
        std::vector<Pending> pending;
        {
            // In the user's journal, only this folder's (its result files are here).
            StmtPtr stmt = prepare("SELECT rowid, cuit, id, ambiente FROM emisiones WHERE estado = "
                                   "'enviando' AND archivo = '' AND (?1 = 0 OR (carpeta = ?2 AND "
                                   "maquina = ?3))",
                                   "leer");
            bind(stmt.get(), 1, std::int64_t{many_folders ? 1 : 0});
            bind(stmt.get(), 2, origin.folder);
            bind(stmt.get(), 3, origin.machine);
            int rc;
            while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
                auto text = [&](int c) {
                    return std::string(
                        reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c)));
                };
                pending.push_back({sqlite3_column_int64(stmt.get(), 0), text(1), text(2), text(3)});
            }
            if (rc != SQLITE_DONE) {
                fail("leer");
            }
        }
        if (pending.empty()) {
            return;
        }
        WriteTransaction tx(*this);
        for (const Pending& p : pending) {
            for (const bool testing : {false, true}) {
                if (!p.environment.empty() &&
                    p.environment != (testing ? kEnvironmentTesting : kEnvironmentProduction)) {
                    continue;
                }
                if (settle_sending_in(results_folder(testing) + "/" + common::fs::safe_name(p.cuit),
                                      p.id, p.rowid)) {
                    break;
                }
            }
        }
        tx.commit();
    }

    // Completes entry `rowid` (sheet ID `id`) from the first result file of that ID in
    // `folder` that holds its answer. True when one did.
    bool settle_sending_in(const std::filesystem::path& folder, const std::string& id,
                           std::int64_t rowid) {
        for (const std::string& name :
             journal_shared::result_names(folder, common::fs::safe_name(id + "-"))) {
            const std::filesystem::path path = folder / name;
            if (file_known(path.string())) {
                continue;
            }
            std::optional<ResultFile> result = journal_shared::read_result(path);
            if (result && settle_sending_from(*result, origin.folder, path.string(), rowid)) {
                return true;
            }
        }
        return false;
    }

    void update(std::int64_t entry, const Outcome& outcome) {
        StmtPtr stmt = prepare("UPDATE emisiones SET estado = ?, numero = ?, cae = ?, archivo = ?, "
                               "motivo = ?, proceso = '' WHERE rowid = ?",
                               "escribir en");
        bind(stmt.get(), 1, std::string(state_text(outcome.state)));
        bind(stmt.get(), 2, outcome.number);
        bind(stmt.get(), 3, outcome.cae);
        bind(stmt.get(), 4, outcome.result_file);
        bind(stmt.get(), 5, outcome.reason);
        bind(stmt.get(), 6, entry);
        step_done(stmt.get(), "escribir en");
    }

    // Settling's questions (journal_shared::SettleTarget).
    const Origin& here() const override { return origin; }

    std::vector<JournalEntry> settle_candidates(const Settlement& settlement) const override;

    void store_settled(const JournalEntry& e) override {
        StmtPtr stmt = prepare("UPDATE emisiones SET estado = ?, numero = ?, cae = ?, motivo = ?, "
                               "ocurrencia = ?, proceso = '' WHERE rowid = ?",
                               "escribir en");
        bind(stmt.get(), 1, std::string(state_text(e.state)));
        bind(stmt.get(), 2, e.number);
        bind(stmt.get(), 3, e.cae);
        bind(stmt.get(), 4, e.reason);
        bind(stmt.get(), 5, e.occurrence);
        bind(stmt.get(), 6, e.rowid);
        step_done(stmt.get(), "escribir en");
    }

    // The file at `path` as it was opened, to tell when it is removed or replaced.
    void remember_file() {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            throw common::Error("No se pudo abrir el registro de emisiones " + path + ": " +
                                common::fs::error_text(errno));
        }
        device = st.st_dev;
        inode = st.st_ino;
    }

    // Opens the file with SQLite; a folder, a link or anything but a regular file is refused
    // before SQLite sees it.
    void open(int flags) {
        if (common::fs::entry_kind(path) == common::fs::EntryKind::Other) {
            struct stat st {};
            ::lstat(path.c_str(), &st);
            refuse(S_ISLNK(st.st_mode)   ? "es un enlace simbólico, no un archivo"
                   : S_ISDIR(st.st_mode) ? "es una carpeta, no un archivo"
                                         : "no es un archivo común");
        }
        sqlite3* handle = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
        db.reset(handle);
        if (rc != SQLITE_OK) {
            fail("abrir");
        }
        sqlite3_extended_result_codes(handle, 0);
        sqlite3_busy_timeout(handle, kBusyTimeoutMs);
    }

    // Opens for writing: refuses a journal that cannot be written, is not a database or is
    // damaged, then brings it to the current layout.
    void open_writable() {
        open(SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX);
        if (sqlite3_db_readonly(db.get(), "main") == 1) {
            throw common::Error("El registro de emisiones " + path +
                                " es de solo lectura: no se envió ninguna factura. Dele permiso "
                                "de escritura (chmod u+w " +
                                path + ") y vuelva a emitir.");
        }
        remember_file();
        exec("PRAGMA journal_mode=WAL", "abrir");
        // Durable commits: a commit is on disk when it returns.
        exec("PRAGMA synchronous=FULL", "abrir");
        StmtPtr check = prepare("PRAGMA quick_check", "leer");
        int rc = sqlite3_step(check.get());
        if (rc != SQLITE_ROW) {
            fail("leer");
        }
        const std::string verdict =
            reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
        if (verdict != "ok") {
            refuse("está dañado (" + common::text::excerpt(verdict) + ")");
        }
        check.reset();
        migrate();
    }
};

// Creates the journal file at `path` owner-only when missing, before SQLite opens it (its WAL
// files take the same mode).
void create_journal_file(const std::filesystem::path& path) {
    if (common::fs::entry_kind(path) != common::fs::EntryKind::Missing) {
        return;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
        throw common::Error("No se pudo crear el registro de emisiones " + path.string() + ": " +
                            common::fs::error_text(errno) + ". Revise los permisos de la carpeta.");
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

// The user's journal's folder and the folders above it that are missing, owner-only.
void create_user_folder(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) {
        return;
    }
    create_user_folder(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw common::Error("No se pudo crear la carpeta del registro de emisiones " +
                            folder.string() + ": " + common::fs::error_text(errno) +
                            ". No se envió ninguna factura.");
    }
}

// The user's journal, opened for writing: its folders and file made when missing.
std::unique_ptr<SqliteStore> open_user_store(const std::filesystem::path& path) {
    create_user_folder(path.parent_path());
    create_journal_file(path);
    auto impl = std::make_unique<SqliteStore>();
    impl->path = path.string();
    impl->origin = current_origin();
    impl->many_folders = true;
    impl->open_writable();
    impl->read_record_id();
    return impl;
}

// A series held through its lock file (an open descriptor with flock on it).
class FileSeriesHold : public SeriesHold {
public:
    explicit FileSeriesHold(int fd) : fd_(fd) {}
    ~FileSeriesHold() override { ::close(fd_); }
    FileSeriesHold(const FileSeriesHold&) = delete;
    FileSeriesHold& operator=(const FileSeriesHold&) = delete;

private:
    int fd_;
};

// How long a run waits between two tries of a series another run holds.
constexpr auto kSeriesPoll = std::chrono::milliseconds(250);

JournalEntry entry_from_row(sqlite3_stmt* stmt) {
    return journal_shared::entry_from_columns(
        [stmt](int column) {
            const unsigned char* value = sqlite3_column_text(stmt, column);
            return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
        },
        [stmt](int column) { return std::int64_t{sqlite3_column_int64(stmt, column)}; });
}

// Every row `stmt` gives, a query of the columns journal_shared::entry_from_columns reads.
std::vector<JournalEntry> entries_from_rows(const SqliteStore& store, sqlite3_stmt* stmt) {
    std::vector<JournalEntry> entries;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        entries.push_back(entry_from_row(stmt));
    }
    if (rc != SQLITE_DONE) {
        store.fail("leer");
    }
    return entries;
}

std::vector<JournalEntry> SqliteStore::settle_candidates(const Settlement& settlement) const {
    StmtPtr stmt = prepare(
        "SELECT rowid, enviada, cuit, id, receptor, tipo, punto_venta, total, numero, cae, "
        "archivo, estado, huella, ocurrencia, motivo, ambiente, maquina, carpeta, proceso FROM "
        "emisiones WHERE id = ?1 AND (?2 = '' OR cuit = ?2) AND (?3 = '' OR ambiente = ?3) AND "
        "estado IN "
        "('enviando', 'emitida', 'no emitida') ORDER BY enviada, rowid",
        "leer");
    bind(stmt.get(), 1, settlement.id);
    bind(stmt.get(), 2, settlement.cuit);
    bind(stmt.get(), 3, settlement.environment);
    return entries_from_rows(*this, stmt.get());
}

// The record in one SQLite file (the store), behind the interface.
class SqliteJournal final : public Journal {
public:
    explicit SqliteJournal(std::unique_ptr<SqliteStore> store) : store_(std::move(store)) {}

    std::unordered_map<std::string, Previous>
    lookup(const std::vector<std::string>& fingerprints) const override {
        std::lock_guard lock(store_->mutex);
        std::unordered_map<std::string, Previous> found;
        if (!store_->has_table) {
            return found;
        }
        // A journal of the layout before occurrences (read-only) numbers its holders in order.
        const std::string occurrence =
            store_->version >= 2 ? "ocurrencia" : "row_number() OVER (ORDER BY rowid)";
        StmtPtr stmt =
            store_->prepare("SELECT estado, " + occurrence +
                                " FROM emisiones WHERE huella = ? AND estado IN " + kHoldingStates,
                            "leer");
        store_->exec("BEGIN", "leer");
        for (const std::string& print : fingerprints) {
            if (found.count(print) != 0) {
                continue;
            }
            sqlite3_reset(stmt.get());
            store_->bind(stmt.get(), 1, print);
            Previous previous;
            int rc;
            while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
                const char* state =
                    reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
                previous.held[sqlite3_column_int64(stmt.get(), 1)] =
                    entry_state(state) == EntryState::Issued;
            }
            if (rc != SQLITE_DONE) {
                sqlite3_exec(store_->db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
                store_->fail("leer");
            }
            if (!previous.held.empty()) {
                found[print] = std::move(previous);
            }
        }
        store_->exec("COMMIT", "leer");
        return found;
    }
    Claim claim(const ClaimRequest& request) override {
        std::lock_guard lock(store_->mutex);
        JournalEntry e = journal_shared::describe(*request.document);
        e.cuit = request.cuit;
        e.id = request.id;
        e.fingerprint = request.print;
        e.sent_at = utc_text(std::time(nullptr));
        e.state = EntryState::Sending;
        const std::string state(state_text(e.state));

        Claim claim;
        SqliteStore::WriteTransaction tx(*store_);
        if (request.occurrence == 0) {
            StmtPtr stmt =
                store_->prepare("SELECT max(ocurrencia) FROM emisiones WHERE huella = ?", "leer");
            store_->bind(stmt.get(), 1, request.print);
            e.occurrence = std::max(store_->scalar(stmt.get(), 0), request.fresh_above) + 1;
        } else {
            e.occurrence = request.occurrence;
            const std::optional<EntryState> holder =
                store_->holder(request.print, request.occurrence);
            if (holder) {
                claim.taken = true;
                claim.taken_issued = holder == EntryState::Issued;
                return claim;
            }
        }
        // The partial UNIQUE index is the last word: a second holder is refused by the database.
        StmtPtr stmt = store_->prepare(
            "INSERT INTO emisiones (enviada, cuit, id, receptor, tipo, punto_venta, "
            "total, estado, huella, ocurrencia, ambiente, maquina, carpeta, proceso) VALUES "
            "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            "escribir en");
        const std::string* values[] = {&e.sent_at,       &e.cuit,  &e.id,  &e.receiver,   &e.type,
                                       &e.point_of_sale, &e.total, &state, &e.fingerprint};
        for (int i = 0; i < 9; ++i) {
            store_->bind(stmt.get(), i + 1, *values[i]);
        }
        store_->bind(stmt.get(), 10, e.occurrence);
        store_->bind(stmt.get(), 11, e.environment);
        store_->bind(stmt.get(), 12, store_->origin.machine);
        store_->bind(stmt.get(), 13, store_->origin.folder);
        store_->bind(stmt.get(), 14, current_claimant());
        int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_CONSTRAINT) {
            claim.taken = true;
            claim.taken_issued = store_->holder(request.print, e.occurrence) == EntryState::Issued;
            return claim;
        }
        if (rc != SQLITE_DONE) {
            store_->fail("escribir en");
        }
        claim.entry = sqlite3_last_insert_rowid(store_->db.get());
        tx.commit();
        return claim;
    }
    void record_answer(std::int64_t entry, const Outcome& outcome) override {
        std::lock_guard lock(store_->mutex);
        store_->update(entry, outcome);
    }
    void record_unknown(std::int64_t entry, const std::string& reason) override {
        std::lock_guard lock(store_->mutex);
        StmtPtr stmt = store_->prepare(
            "UPDATE emisiones SET motivo = ?, proceso = '' WHERE rowid = ?", "escribir en");
        store_->bind(stmt.get(), 1, reason);
        store_->bind(stmt.get(), 2, entry);
        store_->step_done(stmt.get(), "escribir en");
    }
    void forget(std::int64_t entry) override {
        std::lock_guard lock(store_->mutex);
        StmtPtr stmt = store_->prepare("DELETE FROM emisiones WHERE rowid = ?", "escribir en");
        store_->bind(stmt.get(), 1, entry);
        store_->step_done(stmt.get(), "escribir en");
    }
    void check_in_place() const override {
        struct stat st {};
        if (::stat(store_->path.c_str(), &st) != 0 || st.st_dev != store_->device ||
            st.st_ino != store_->inode) {
            throw common::Error("el registro de emisiones " + store_->path +
                                " fue borrado o reemplazado durante la emisión");
        }
    }
    std::unique_ptr<SeriesHold> hold_series(const Series& series, const SeriesWait& wait) override {
        if (!store_->many_folders) {
            return std::make_unique<SeriesHold>();
        }
        const std::filesystem::path folder =
            std::filesystem::path(store_->path).parent_path() / "series";
        const std::string key = series.cuit + "/" + series.point_of_sale + "/" + series.type;
        auto failed = [&](int error) {
            return common::Error("No se pudo reservar la serie " + key + " en " + folder.string() +
                                 ": " + common::fs::error_text(error) +
                                 ". No se envió ninguna factura de esa serie.");
        };
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            throw failed(errno);
        }
        // One file per series, named by a digest of the series (CUIT and point of sale come from
        // the sheet).
        const std::string file =
            (folder /
             (common::sha256_hex(key, "No se pudo nombrar el bloqueo de la serie (SHA-256).")
                  .substr(0, 32) +
              ".lock"))
                .string();
        const std::string me = store_->origin.machine + ", " + store_->origin.folder;
        for (;;) {
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                throw failed(errno);
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                // Who holds it, for a run that waits.
                if (::ftruncate(fd, 0) != 0 ||
                    ::pwrite(fd, me.data(), me.size(), 0) != static_cast<ssize_t>(me.size())) {
                    const int error = errno;
                    ::close(fd);
                    throw failed(error);
                }
                return std::make_unique<FileSeriesHold>(fd);
            }
            const int error = errno;
            if (error != EWOULDBLOCK) {
                ::close(fd);
                throw failed(error);
            }
            char buffer[1024];
            const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
            ::close(fd);
            const std::string holder =
                n > 0 ? common::text::excerpt(std::string(buffer, static_cast<std::size_t>(n)))
                      : std::string("equipo desconocido");
            if (!wait || !wait(holder)) {
                return nullptr;
            }
            std::this_thread::sleep_for(kSeriesPoll);
        }
    }
    std::vector<JournalEntry> list(const EntryFilter& filter) const override {
        std::lock_guard lock(store_->mutex);
        if (!store_->has_table) {
            return {};
        }
        // Older layouts (read-only: nothing is added to them here) lack the later columns.
        const std::string extra = store_->version >= 2 ? "ocurrencia, motivo" : "0, ''";
        const std::string environment_column = store_->version >= 3 ? "ambiente" : "''";
        const std::string origin_columns = store_->version >= 4 ? "maquina, carpeta" : "'', ''";
        const std::string claimant_column = store_->version >= 5 ? "proceso" : "''";
        const std::string folder_column = store_->version >= 4 ? "carpeta" : "''";
        StmtPtr stmt = store_->prepare(
            "SELECT rowid, enviada, cuit, id, receptor, tipo, punto_venta, total, numero, cae, "
            "archivo, estado, huella, " +
                extra + ", " + environment_column + ", " + origin_columns + ", " + claimant_column +
                " FROM emisiones WHERE (?1 = '' OR cuit = ?1) AND (?2 = '' OR "
                "substr(enviada, 1, 10) >= ?2) AND (?3 = '' OR substr(enviada, 1, 10) <= ?3) AND "
                "(?4 = '' OR " +
                environment_column + " = ?4) AND (?5 = '' OR " + folder_column +
                " = ?5) ORDER BY estado <> 'enviando', enviada, rowid",
            "leer");
        store_->bind(stmt.get(), 1, filter.cuit);
        store_->bind(stmt.get(), 2, filter.from);
        store_->bind(stmt.get(), 3, filter.to);
        store_->bind(stmt.get(), 4, filter.environment);
        store_->bind(stmt.get(), 5, filter.folder);
        return entries_from_rows(*store_, stmt.get());
    }
    JournalEntry resolve(const Settlement& settlement) override {
        std::lock_guard lock(store_->mutex);
        SqliteStore::WriteTransaction tx(*store_);
        JournalEntry settled = journal_shared::resolve(*store_, settlement);
        tx.commit();
        return settled;
    }
    std::size_t take_in_folder(const std::filesystem::path& folder) override {
        std::lock_guard lock(store_->mutex);
        return store_->take_in_folder(folder);
    }
    std::string name() const override { return store_->path; }

private:
    std::unique_ptr<SqliteStore> store_;
};

} // namespace

} // namespace facturador

namespace facturador::sqlite_journal {

std::unique_ptr<Journal> open_for_run(const std::filesystem::path& path,
                                      const TakeInProgress& progress) {
    auto impl = std::make_unique<SqliteStore>();
    impl->path = path.string();
    impl->origin = current_origin();
    // Entries a record this run cannot read holds for the folder (record_marks.h).
    record_marks::check_other_records(record_marks::Record{JournalPlace::Kind::Folder,
                                                           std::filesystem::absolute(path).string(),
                                                           {}},
                                      impl->origin);
    create_journal_file(path);
    impl->open_writable();
    // The folder's entries held elsewhere first: a result file taken in then completes one
    // that is still sending.
    impl->take_in_held_elsewhere(JournalPlace::Kind::Folder);
    impl->take_in_results(progress);
    impl->recover_sending();
    // A journal that cannot be written stops the run here, before anything is sent.
    impl->exec("BEGIN IMMEDIATE; COMMIT", "escribir en");
    return std::make_unique<SqliteJournal>(std::move(impl));
}

std::unique_ptr<Journal> open_folder_for_take_in(const std::filesystem::path& path) {
    auto impl = std::make_unique<SqliteStore>();
    impl->path = path.string();
    impl->origin = current_origin();
    create_journal_file(path);
    impl->open_writable();
    return std::make_unique<SqliteJournal>(std::move(impl));
}

std::unique_ptr<Journal> open_user(const std::filesystem::path& path) {
    return std::make_unique<SqliteJournal>(open_user_store(path));
}

std::unique_ptr<Journal> open_user_for_run(const std::filesystem::path& path,
                                           const TakeInProgress& progress) {
    auto impl = open_user_store(path);
    // Entries a record this run cannot read holds for the folder (record_marks.h).
    record_marks::check_other_records(
        record_marks::Record{JournalPlace::Kind::User, impl->path, impl->record_id}, impl->origin);
    // A journal that replaced the one this folder (or another of the list) was taken into.
    record_marks::check(path, impl->record_id, impl->origin, [&](const std::string& folder) {
        return impl->has_mark(SqliteStore::folder_mark(folder).c_str());
    });
    if (!impl->has_mark(SqliteStore::folder_mark(impl->origin.folder).c_str())) {
        impl->take_in_folder(impl->origin.folder, progress);
    }
    impl->take_in_held_elsewhere(JournalPlace::Kind::User);
    impl->take_in_results(progress);
    record_marks::list_folders(path, impl->known_folders());
    record_marks::remember_folder(path, impl->record_id, impl->origin.machine, impl->origin.folder);
    impl->recover_sending();
    impl->exec("BEGIN IMMEDIATE; COMMIT", "escribir en");
    return std::make_unique<SqliteJournal>(std::move(impl));
}

namespace {

// Whether a rollback journal is left beside the journal at `path`: a writer was killed in
// the middle of a transaction before the journal was in WAL mode (while it was being made).
bool has_hot_journal(const std::string& path) {
    struct stat st {};
    const std::string rollback = path + "-journal";
    return ::lstat(rollback.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Only a connection that may write can roll back what a killed writer left half done, and a
// read-only one fails on it ("attempt to write a readonly database"). When the journal and its
// folder can be written, a read-write connection opens it just for that: its first read rolls
// the change back, and nothing else is written (no layout, no take-in, no WAL mode). True when
// it did; a journal that cannot be written is left as it is.
bool roll_back_interrupted_write(const SqliteStore& reader) {
    if (!has_hot_journal(reader.path)) {
        return false;
    }
    const std::filesystem::path folder = std::filesystem::path(reader.path).parent_path();
    if (::access(reader.path.c_str(), R_OK | W_OK) != 0 ||
        ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0) {
        return false;
    }
    SqliteStore writer;
    writer.path = reader.path;
    writer.read_only = true; // its failures are told as a reader's
    writer.open(SQLITE_OPEN_READWRITE);
    writer.exec("SELECT count(*) FROM sqlite_master", "reparar");
    return true;
}

// A store for the journal at `path` when it exists (opened by nothing yet), nullptr when not.
std::unique_ptr<SqliteStore> existing_store(const std::filesystem::path& path) {
    if (common::fs::entry_kind(path) == common::fs::EntryKind::Missing) {
        return nullptr;
    }
    auto impl = std::make_unique<SqliteStore>();
    impl->path = path.string();
    return impl;
}

} // namespace

std::unique_ptr<Journal> open_for_update(const std::filesystem::path& path) {
    std::unique_ptr<SqliteStore> impl = existing_store(path);
    if (!impl) {
        return nullptr;
    }
    impl->origin = current_origin();
    impl->open_writable();
    return std::make_unique<SqliteJournal>(std::move(impl));
}

std::unique_ptr<Journal> open_read_only(const std::filesystem::path& path) {
    std::unique_ptr<SqliteStore> impl = existing_store(path);
    if (!impl) {
        return nullptr;
    }
    impl->read_only = true;
    const bool rolled_back = roll_back_interrupted_write(*impl);
    impl->open(SQLITE_OPEN_READONLY);
    impl->remember_file();
    try {
        impl->read_layout();
    } catch (const common::Error&) {
        if (rolled_back || !has_hot_journal(impl->path)) {
            throw;
        }
        throw common::Error(
            "No se pudo leer el registro de emisiones " + impl->path +
            ": una emisión se interrumpió mientras lo escribía y quedó un cambio a medio hacer (" +
            impl->path +
            "-journal), que solo se deshace con permiso de escritura sobre el registro y su "
            "carpeta. La próxima emisión en esta carpeta lo repara al abrirlo; después vuelva a "
            "consultarlo.");
    }
    return std::make_unique<SqliteJournal>(std::move(impl));
}

} // namespace facturador::sqlite_journal
