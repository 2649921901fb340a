// The PostgreSQL back end of the record: the firm's shared journal.

#include "facturador/journal/pg_journal.h"

#include "common/error.h"
#include "common/free_with.h"
#include "common/fs.h"
#include "common/text.h"
#include "common/working_folder.h"
#include "facturador/journal/other_places.h"
#include "facturador/journal/record_marks.h"
#include "facturador/journal/shared.h"
#include "facturador/result_files.h"

#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

namespace facturador {
namespace json = common::json;
using journal_shared::ResultFile;
namespace {

// The layout of the shared journal, one number per change; every change is one step of
// migrate(), recorded in quenfa_version.
constexpr int kSchemaVersion = 2;

// Advisory lock keys (two-int form): the first number tells Quenfa's locks apart from any other
// program's on the same database.
constexpr int kLockSchema = 0x51454E00; // held while the schema is created or changed
constexpr int kLockSeries = 0x51454E01; // with hashtext("{CUIT}/{PtoVta}/{tipo}")

// How long a run waits between two tries of a series another run holds.
constexpr auto kSeriesPoll = std::chrono::milliseconds(250);

// The columns of an entry for a request document; the shared journal always says the
// environment.
JournalEntry describe(const json::Value& document) {
    JournalEntry e = journal_shared::describe(document);
    if (e.environment.empty()) {
        e.environment = kEnvironmentProduction;
    }
    return e;
}

using ResultPtr = std::unique_ptr<PGresult, common::FreeWith<PQclear>>;

// One array parameter of `texts`, each element quoted: {"print","print",...}.
std::string text_array(const std::vector<std::string>& texts) {
    std::string array = "{";
    for (const std::string& t : texts) {
        array += array.size() > 1 ? ",\"" : "\"";
        for (char c : t) {
            if (c == '"' || c == '\\') {
                array += '\\';
            }
            array += c;
        }
        array += '"';
    }
    array += "}";
    return array;
}

using ConnPtr = std::unique_ptr<PGconn, common::FreeWith<PQfinish>>;

// The options of a connection string; nullptr when libpq cannot read it (its message is not
// shown: it may quote the string, password included).
using OptionsPtr = std::unique_ptr<PQconninfoOption, common::FreeWith<PQconninfoFree>>;

OptionsPtr parse_conninfo(const std::string& conninfo) {
    char* error = nullptr;
    OptionsPtr options(PQconninfoParse(conninfo.c_str(), &error));
    PQfreemem(error);
    return options;
}

std::string option(const PQconninfoOption* options, const char* key) {
    for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
        if (std::string_view(o->keyword) == key && o->val != nullptr) {
            return o->val;
        }
    }
    return {};
}

// One line, without the passwords this process may know of.
std::string scrubbed(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (secret.empty()) {
            continue;
        }
        for (std::size_t at; (at = text.find(secret)) != std::string::npos;) {
            text.replace(at, secret.size(), "[oculto]");
        }
    }
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            c = ' ';
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return common::text::excerpt(text);
}

// The connection to the shared journal and the statements on it.
struct PgStore : journal_shared::FolderTakeIn, journal_shared::SettleTarget {
    ConnPtr conn;
    Origin origin;
    std::string name;                 // how messages call the journal
    std::string record_id;            // the journal's own id (record_marks.h)
    std::vector<std::string> secrets; // passwords this process may know of, never shown
    mutable std::mutex mutex;         // one statement (or transaction) at a time

    // A Spanish sentence of what failed and what to do, the server's own text in parentheses.
    [[noreturn]] void fail(const std::string& what, const PGresult* result = nullptr) const {
        std::string detail = result != nullptr ? PQresultErrorMessage(result) : "";
        if (detail.empty() && conn) {
            detail = PQerrorMessage(conn.get());
        }
        const bool down = !conn || PQstatus(conn.get()) != CONNECTION_OK;
        throw common::Error(
            "No se pudo " + what + " el registro de emisiones compartido (" + name + ")" +
            (down ? ": se perdió la conexión con el servidor" : "") +
            (detail.empty() ? "" : " (" + scrubbed(detail, secrets) + ")") +
            (down ? ". Revise que el servidor esté disponible y vuelva a emitir: lo que quedó "
                    "en curso se incorporará entonces."
                  : "."));
    }

    // Runs one statement with its parameters (always as parameters, never in the text).
    ResultPtr run(const char* sql, const std::vector<std::string>& params,
                  const std::string& what) const {
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const std::string& p : params) {
            values.push_back(p.c_str());
        }
        ResultPtr result(PQexecParams(conn.get(), sql, static_cast<int>(values.size()), nullptr,
                                      values.data(), nullptr, nullptr, 0));
        const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            return result;
        }
        fail(what, result.get());
    }

    // A fixed text without parameters (several statements allowed).
    void exec(const char* sql, const std::string& what) const {
        ResultPtr result(PQexec(conn.get(), sql));
        const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            fail(what, result.get());
        }
    }

    static std::string text(const PGresult* r, int row, int column) {
        return PQgetisnull(r, row, column) ? std::string() : PQgetvalue(r, row, column);
    }
    static std::int64_t number(const PGresult* r, int row, int column) {
        return PQgetisnull(r, row, column) ? 0
                                           : std::strtoll(PQgetvalue(r, row, column), nullptr, 10);
    }

    // A transaction that is rolled back unless committed.
    class Transaction {
    public:
        explicit Transaction(const PgStore& store, const std::string& what)
            : store_(store), what_(what) {
            store_.exec("BEGIN", what_);
        }
        ~Transaction() {
            if (!done_ && PQstatus(store_.conn.get()) == CONNECTION_OK) {
                PQclear(PQexec(store_.conn.get(), "ROLLBACK"));
            }
        }
        // The commit's answer is what makes a claim or an outcome true.
        void commit() {
            store_.exec("COMMIT", what_);
            done_ = true;
        }
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;

    private:
        const PgStore& store_;
        std::string what_;
        bool done_ = false;
    };

    void connect(const std::string& conninfo) {
        auto options = parse_conninfo(conninfo);
        if (!options) {
            throw common::Error("La dirección del registro de emisiones compartido "
                                "(REGISTRO_EMISIONES) no es válida. Escríbala como "
                                "postgresql://usuario@servidor/base.");
        }
        const std::string password = option(options.get(), "password");
        if (!password.empty()) {
            throw common::Error("La dirección del registro de emisiones compartido "
                                "(REGISTRO_EMISIONES) lleva la contraseña escrita: quítela de la "
                                "dirección y guárdela en ~/.pgpass (o en PGPASSWORD), que el "
                                "programa no muestra ni guarda.");
        }
        if (const char* env = std::getenv("PGPASSWORD"); env != nullptr) {
            secrets.emplace_back(env);
        }
        const std::string host = option(options.get(), "host");
        const std::string port = option(options.get(), "port");
        const std::string user = option(options.get(), "user");
        const std::string dbname = option(options.get(), "dbname");
        name = "base " + (dbname.empty() ? std::string("por omisión") : dbname) + " en " +
               (host.empty() || host[0] == '/'
                    ? "este equipo"
                    : "el servidor " + host + (port.empty() ? "" : ":" + port)) +
               (user.empty() ? "" : " como usuario " + user);
        // Values of the connection string win over these defaults (it comes last).
        const char* keys[] = {"connect_timeout",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "application_name",
                              "dbname",
                              nullptr};
        const char* values[] = {"10", "30", "10", "3", "quenfa", conninfo.c_str(), nullptr};
        conn.reset(PQconnectdbParams(keys, values, 1));
        // The password libpq used, whatever its source (~/.pgpass too), is never shown either.
        if (const char* used = conn ? PQpass(conn.get()) : nullptr; used != nullptr && *used) {
            secrets.emplace_back(used);
        }
        if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
            const std::string detail = conn ? scrubbed(PQerrorMessage(conn.get()), secrets) : "";
            throw common::Error(
                "No se pudo conectar con el registro de emisiones compartido (" + name + ")" +
                (detail.empty() ? "" : " (" + detail + ")") +
                ". No se envió ninguna factura. Revise REGISTRO_EMISIONES, que el servidor esté "
                "disponible y la contraseña en ~/.pgpass (o PGPASSWORD).");
        }
        // The server's notices ("already exists, skipping") are not for the user.
        PQsetNoticeProcessor(
            conn.get(), [](void*, const char*) {}, nullptr);
        exec("SET client_encoding = 'UTF8'", "abrir");
        // A claim answered is a claim kept, whatever the server's default: without this, a
        // server that stops right after answering could forget a claim whose request then
        // went out, and the invoice would be sent again.
        exec("SET synchronous_commit = on", "abrir");
    }

    // Creates or brings the schema to kSchemaVersion in one transaction, one program at a time.
    void migrate() {
        Transaction tx(*this, "preparar");
        run("SELECT pg_advisory_xact_lock($1::int, 0)", {std::to_string(kLockSchema)}, "preparar");
        exec("CREATE TABLE IF NOT EXISTS quenfa_version (unica boolean PRIMARY KEY DEFAULT true "
             "CHECK (unica), version integer NOT NULL)",
             "preparar");
        ResultPtr r = run("SELECT version FROM quenfa_version", {}, "leer");
        const int version = PQntuples(r.get()) == 0 ? 0 : static_cast<int>(number(r.get(), 0, 0));
        if (version > kSchemaVersion) {
            throw common::Error("El registro de emisiones compartido (" + name +
                                ") fue preparado por una versión más nueva de Quenfa. Use esa "
                                "versión en este equipo.");
        }
        if (version == kSchemaVersion) {
            tx.commit();
            return;
        }
        if (version < 1) {
            exec(R"sql(
CREATE TABLE emisiones (
    entrada bigserial PRIMARY KEY,
    enviada text NOT NULL,
    cuit text NOT NULL,
    id text NOT NULL,
    receptor text NOT NULL,
    tipo text NOT NULL,
    punto_venta text NOT NULL,
    total text NOT NULL,
    numero text NOT NULL DEFAULT '',
    cae text NOT NULL DEFAULT '',
    archivo text NOT NULL DEFAULT '',
    estado text NOT NULL,
    huella text NOT NULL,
    ocurrencia bigint NOT NULL DEFAULT 0,
    motivo text NOT NULL DEFAULT '',
    maquina text NOT NULL,
    carpeta text NOT NULL,
    ambiente text NOT NULL CHECK (ambiente IN ('produccion', 'pruebas'))
);
CREATE UNIQUE INDEX emisiones_reserva ON emisiones (huella, ocurrencia)
    WHERE estado IN ('enviando', 'emitida');
CREATE INDEX emisiones_huella ON emisiones (huella);
CREATE INDEX emisiones_archivo ON emisiones (carpeta, archivo);
CREATE TABLE marcas (
    maquina text NOT NULL,
    carpeta text NOT NULL,
    clave text NOT NULL,
    valor text NOT NULL,
    PRIMARY KEY (maquina, carpeta, clave)
);
CREATE TABLE sesiones (
    pid integer PRIMARY KEY,
    maquina text NOT NULL,
    carpeta text NOT NULL,
    desde timestamptz NOT NULL DEFAULT now()
);
INSERT INTO quenfa_version (version) VALUES (1);
)sql",
                 "preparar");
        }
        if (version < 2) {
            // 1 -> 2: the process that claimed an entry, while its answer is awaited. Older
            // entries do not say (''): none of them is taken for one in flight.
            exec("ALTER TABLE emisiones ADD COLUMN proceso text NOT NULL DEFAULT ''", "preparar");
        }
        // Later layouts add their step here: "if (version < 3) {...}", then raise kSchemaVersion.
        run("UPDATE quenfa_version SET version = $1::int", {std::to_string(kSchemaVersion)},
            "preparar");
        tx.commit();
    }

    // The journal's id, kept among its marks (of no machine or folder): made with the schema,
    // or at the first run of a journal of an older version.
    void read_record_id() {
        const std::vector<std::string> key = {record_marks::kRecordIdKey};
        const char* select =
            "SELECT valor FROM marcas WHERE maquina = '' AND carpeta = '' AND clave = $1";
        ResultPtr r = run(select, key, "leer");
        if (PQntuples(r.get()) == 0) {
            run("INSERT INTO marcas (maquina, carpeta, clave, valor) VALUES ('', '', $1, $2) ON "
                "CONFLICT (maquina, carpeta, clave) DO NOTHING",
                {record_marks::kRecordIdKey, record_marks::new_record_id()}, "escribir en");
            r = run(select, key, "leer");
        }
        if (PQntuples(r.get()) == 0) {
            fail("leer");
        }
        record_id = text(r.get(), 0, 0);
    }

    // Who this connection is, for a run that waits on a series it holds.
    void announce() {
        // Sessions that ended are forgotten (their pid may come back for another).
        exec("DELETE FROM sesiones WHERE pid NOT IN (SELECT pid FROM pg_stat_activity)",
             "escribir en");
        run("INSERT INTO sesiones (pid, maquina, carpeta) VALUES (pg_backend_pid(), $1, $2) "
            "ON CONFLICT (pid) DO UPDATE SET maquina = EXCLUDED.maquina, carpeta = "
            "EXCLUDED.carpeta, desde = now()",
            {origin.machine, origin.folder}, "escribir en");
    }

    std::optional<EntryState> holder_state(const std::string& print,
                                           std::int64_t occurrence) const override {
        ResultPtr r = run("SELECT estado FROM emisiones WHERE huella = $1 AND ocurrencia = "
                          "$2::bigint AND estado IN ('enviando', 'emitida') LIMIT 1",
                          {print, std::to_string(occurrence)}, "leer");
        if (PQntuples(r.get()) == 0) {
            return std::nullopt;
        }
        return entry_state(text(r.get(), 0, 0));
    }

    void insert(const JournalEntry& e) override {
        run("INSERT INTO emisiones (enviada, cuit, id, receptor, tipo, punto_venta, total, "
            "numero, cae, archivo, estado, huella, ocurrencia, motivo, maquina, carpeta, ambiente, "
            "proceso) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13::bigint,$14,$15,$16,$17,"
            "$18)",
            {e.sent_at, e.cuit, e.id, e.receiver, e.type, e.point_of_sale, e.total, e.number, e.cae,
             e.result_file, state_text(e), e.fingerprint, std::to_string(e.occurrence), e.reason,
             e.machine, e.folder, e.environment, e.claimant},
            "escribir en");
    }

    void update(std::int64_t entry, const Outcome& outcome) const {
        ResultPtr r = run("UPDATE emisiones SET estado = $1, numero = $2, cae = $3, archivo = $4, "
                          "motivo = $5, proceso = '' WHERE entrada = $6::bigint",
                          {std::string(state_text(outcome.state)), outcome.number, outcome.cae,
                           outcome.result_file, outcome.reason, std::to_string(entry)},
                          "escribir en");
        if (std::string_view(PQcmdTuples(r.get())) != "1") {
            throw common::Error("El registro de emisiones compartido (" + name +
                                ") ya no tiene la entrada " + std::to_string(entry) +
                                " de esta emisión: alguien la borró. Se detuvo la emisión.");
        }
    }

    // The take-in's questions (journal_shared::FolderTakeIn).
    const std::string& machine() const override { return origin.machine; }

    // Settling's questions (journal_shared::SettleTarget).
    const Origin& here() const override { return origin; }

    std::vector<JournalEntry> settle_candidates(const Settlement& settlement) const override;

    void store_settled(const JournalEntry& e) override {
        run("UPDATE emisiones SET estado = $1, numero = $2, cae = $3, motivo = $4, ocurrencia = "
            "$5::bigint, proceso = '' WHERE entrada = $6::bigint",
            {std::string(state_text(e.state)), e.number, e.cae, e.reason,
             std::to_string(e.occurrence), std::to_string(e.rowid)},
            "escribir en");
    }

    bool entry_known(const JournalEntry& e) const override {
        return exists("SELECT 1 FROM emisiones WHERE carpeta = $1 AND huella = $2 AND estado = $3 "
                      "AND enviada = $4 AND id = $5",
                      {e.folder, e.fingerprint, state_text(e), e.sent_at, e.id});
    }

    std::optional<std::pair<std::int64_t, EntryState>>
    same_sending(const JournalEntry& e) const override {
        ResultPtr r = run("SELECT entrada, estado FROM emisiones WHERE carpeta = $1 AND huella = "
                          "$2 AND enviada = $3 AND id = $4 ORDER BY estado <> 'enviando', "
                          "entrada LIMIT 1 FOR UPDATE",
                          {e.folder, e.fingerprint, e.sent_at, e.id}, "leer");
        if (PQntuples(r.get()) == 0) {
            return std::nullopt;
        }
        return std::make_pair(number(r.get(), 0, 0), entry_state(text(r.get(), 0, 1)));
    }

    void store_outcome(std::int64_t entry, const Outcome& outcome) override {
        update(entry, outcome);
    }

    bool issued_known(const std::string& print, const std::string& cae) const override {
        return exists("SELECT 1 FROM emisiones WHERE huella = $1 AND cae = $2 LIMIT 1",
                      {print, cae});
    }

    bool file_known(const std::string& folder, const std::string& file) const override {
        return exists("SELECT 1 FROM emisiones WHERE carpeta = $1 AND archivo = $2 LIMIT 1",
                      {folder, file});
    }

    std::unordered_set<std::string> files_named(const std::string& folder) const override {
        ResultPtr r = run("SELECT archivo FROM emisiones WHERE carpeta = $1 AND archivo <> ''",
                          {folder}, "leer");
        std::unordered_set<std::string> named;
        named.reserve(static_cast<std::size_t>(PQntuples(r.get())));
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            named.insert(text(r.get(), i, 0));
        }
        return named;
    }

    std::unordered_map<std::string, journal_shared::PrintHolders>
    holders_of(const std::vector<std::string>& prints) const override {
        std::unordered_map<std::string, journal_shared::PrintHolders> found;
        if (prints.empty()) {
            return found;
        }
        ResultPtr r = run("SELECT huella, estado, ocurrencia, cae FROM emisiones WHERE huella = "
                          "ANY($1::text[])",
                          {text_array(prints)}, "leer");
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            journal_shared::PrintHolders& holders = found[text(r.get(), i, 0)];
            const EntryState state = entry_state(text(r.get(), i, 1));
            if (state == EntryState::Issued || state == EntryState::Sending) {
                holders.held.insert(number(r.get(), i, 2));
            }
            holders.sending = holders.sending || state == EntryState::Sending;
            if (std::string cae = text(r.get(), i, 3); !cae.empty()) {
                holders.caes.insert(std::move(cae));
            }
        }
        return found;
    }

    void in_write_transaction(const std::function<void()>& body) override {
        Transaction tx(*this, "escribir en");
        body();
        tx.commit();
    }

    std::int64_t lowest_free(const std::string& print) const override {
        ResultPtr r = run("SELECT ocurrencia FROM emisiones WHERE huella = $1 AND estado IN "
                          "('enviando', 'emitida') ORDER BY ocurrencia",
                          {print}, "leer");
        std::int64_t next = 1;
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            if (number(r.get(), i, 0) == next) {
                ++next;
            }
        }
        return next;
    }

    bool exists(const char* sql, const std::vector<std::string>& params) const {
        ResultPtr r = run(sql, params, "leer");
        return PQntuples(r.get()) > 0;
    }

    bool settle_sending_from(const ResultFile& result, const std::string& folder,
                             const std::string& file, std::int64_t only) override {
        ResultPtr r = run("SELECT entrada FROM emisiones WHERE huella = $1 AND estado = "
                          "'enviando' AND carpeta = $2 AND archivo = '' AND ($3::bigint = 0 OR "
                          "entrada = $3::bigint) ORDER BY entrada LIMIT 1 FOR UPDATE",
                          {result.print, folder, std::to_string(only)}, "leer");
        if (PQntuples(r.get()) == 0) {
            return false;
        }
        update(number(r.get(), 0, 0), journal_shared::outcome_of(result, file));
        return true;
    }

    // The folder's entries left "enviando" by a run stopped after their result file was
    // written: the file of that ID whose echoed request has the entry's print says what
    // happened.
    void recover_sending() {
        ResultPtr r = run("SELECT entrada, cuit, id, ambiente FROM emisiones WHERE estado = "
                          "'enviando' AND archivo = '' AND carpeta = $1 AND maquina = $2",
                          {origin.folder, origin.machine}, "leer");
        if (PQntuples(r.get()) == 0) {
            return;
        }
        Transaction tx(*this, "escribir en");
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            const std::int64_t entry = number(r.get(), i, 0);
            const std::string cuit = text(r.get(), i, 1);
            const std::string id = text(r.get(), i, 2);
            const bool testing = text(r.get(), i, 3) == kEnvironmentTesting;
            const std::string folder =
                common::working_folder::in(testing, common::working_folder::kResultsFolder) + "/" +
                common::fs::safe_name(cuit);
            for (const std::string& name :
                 journal_shared::result_names(folder, common::fs::safe_name(id + "-"))) {
                std::string file = folder;
                file += '/';
                file += name;
                if (exists("SELECT 1 FROM emisiones WHERE carpeta = $1 AND archivo = $2 LIMIT 1",
                           {origin.folder, file})) {
                    continue;
                }
                std::optional<ResultFile> result = journal_shared::read_result(file);
                if (result && settle_sending_from(*result, origin.folder, file, entry)) {
                    break;
                }
            }
        }
        tx.commit();
    }
};

JournalEntry entry_from_row(const PGresult* r, int row) {
    return journal_shared::entry_from_columns(
        [r, row](int column) { return std::string(PQgetvalue(r, row, column)); },
        [r, row](int column) {
            return std::int64_t{std::strtoll(PQgetvalue(r, row, column), nullptr, 10)};
        });
}

// Every row of `r`, a result of kEntryColumns.
std::vector<JournalEntry> entries_from_rows(const PGresult* r) {
    std::vector<JournalEntry> entries;
    entries.reserve(static_cast<std::size_t>(PQntuples(r)));
    for (int i = 0; i < PQntuples(r); ++i) {
        entries.push_back(entry_from_row(r, i));
    }
    return entries;
}

constexpr const char* kEntryColumns =
    "entrada, enviada, cuit, id, receptor, tipo, punto_venta, total, numero, cae, archivo, "
    "estado, huella, ocurrencia, motivo, ambiente, maquina, carpeta, proceso";

class PgSeriesHold : public SeriesHold {
public:
    PgSeriesHold(std::mutex& mutex, PGconn* conn, std::string key)
        : mutex_(mutex), conn_(conn), key_(std::move(key)) {}
    ~PgSeriesHold() override {
        // A connection that died has lost the lock with it already.
        std::lock_guard lock(mutex_);
        if (PQstatus(conn_) == CONNECTION_OK) {
            const std::string series = std::to_string(kLockSeries);
            const char* values[] = {series.c_str(), key_.c_str()};
            PQclear(PQexecParams(conn_, "SELECT pg_advisory_unlock($1::int, hashtext($2))", 2,
                                 nullptr, values, nullptr, nullptr, 0));
        }
    }

private:
    std::mutex& mutex_;
    PGconn* conn_;
    std::string key_;
};

std::vector<JournalEntry> PgStore::settle_candidates(const Settlement& settlement) const {
    ResultPtr r = run((std::string("SELECT ") + kEntryColumns +
                       " FROM emisiones WHERE id = $1 AND ($2 = '' OR cuit = $2) AND ($3 = '' OR "
                       "ambiente = $3) AND estado IN ('enviando', 'emitida', 'no emitida') ORDER "
                       "BY enviada, entrada FOR UPDATE")
                          .c_str(),
                      {settlement.id, settlement.cuit, settlement.environment}, "leer");
    return entries_from_rows(r.get());
}

// The record on the server (the store), behind the interface.
class PgJournal final : public Journal {
public:
    explicit PgJournal(std::unique_ptr<PgStore> store) : store_(std::move(store)) {}

    std::unordered_map<std::string, Previous>
    lookup(const std::vector<std::string>& fingerprints) const override {
        std::unordered_map<std::string, Previous> found;
        if (fingerprints.empty()) {
            return found;
        }
        std::lock_guard lock(store_->mutex);
        ResultPtr r = store_->run("SELECT huella, ocurrencia, estado FROM emisiones WHERE huella = "
                                  "ANY($1::text[]) AND estado IN ('enviando', 'emitida')",
                                  {text_array(fingerprints)}, "leer");
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            found[PgStore::text(r.get(), i, 0)].held[PgStore::number(r.get(), i, 1)] =
                entry_state(PgStore::text(r.get(), i, 2)) == EntryState::Issued;
        }
        return found;
    }
    Claim claim(const ClaimRequest& request) override {
        JournalEntry e = describe(*request.document);
        e.cuit = request.cuit;
        e.id = request.id;
        e.fingerprint = request.print;
        e.sent_at = utc_text(std::time(nullptr));
        e.state = EntryState::Sending;
        e.machine = store_->origin.machine;
        e.folder = store_->origin.folder;
        e.claimant = current_claimant();

        std::lock_guard lock(store_->mutex);
        Claim claim;
        // A fresh occurrence another machine takes first is tried again above it.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (request.occurrence == 0) {
                ResultPtr r = store_->run(
                    "SELECT coalesce(max(ocurrencia), 0) FROM emisiones WHERE huella = $1",
                    {request.print}, "leer");
                e.occurrence = std::max(PgStore::number(r.get(), 0, 0), request.fresh_above) + 1;
            } else {
                e.occurrence = request.occurrence;
            }
            // The partial UNIQUE index is the last word: a second holder is refused by the
            // database. One statement, committed when it returns.
            ResultPtr r = store_->run(
                "INSERT INTO emisiones (enviada, cuit, id, receptor, tipo, punto_venta, total, "
                "estado, huella, ocurrencia, maquina, carpeta, ambiente, proceso) VALUES "
                "($1,$2,$3,$4,$5,$6,$7,$8,$9,$10::bigint,$11,$12,$13,$14) ON CONFLICT (huella, "
                "ocurrencia) "
                "WHERE estado IN ('enviando', 'emitida') DO NOTHING RETURNING entrada",
                {e.sent_at, e.cuit, e.id, e.receiver, e.type, e.point_of_sale, e.total,
                 state_text(e), e.fingerprint, std::to_string(e.occurrence), e.machine, e.folder,
                 e.environment, e.claimant},
                "escribir en");
            if (PQntuples(r.get()) == 1) {
                claim.entry = PgStore::number(r.get(), 0, 0);
                return claim;
            }
            if (request.occurrence == 0) {
                continue;
            }
            const std::optional<EntryState> holder =
                store_->holder_state(request.print, e.occurrence);
            if (!holder) {
                continue; // its holder was settled "no emitida" in between: try again
            }
            claim.taken = true;
            claim.taken_issued = holder == EntryState::Issued;
            return claim;
        }
        throw common::Error("No se pudo reservar la factura " + request.id +
                            " en el registro de emisiones compartido (" + store_->name +
                            "): otras emisiones la disputan. Vuelva a emitir.");
    }
    void record_answer(std::int64_t entry, const Outcome& outcome) override {
        std::lock_guard lock(store_->mutex);
        // Committed without waiting for the server's disk: the claim is what must be durable. An
        // outcome a crashed server forgets leaves its entry "enviando", which holds the invoice
        // (never sent again) and which the folder's next run completes from the result file,
        // flushed before this. The next claim's durable commit writes it to disk anyway; this
        // halves what the journal costs each invoice.
        PgStore::Transaction tx(*store_, "escribir en");
        store_->exec("SET LOCAL synchronous_commit = off", "escribir en");
        store_->update(entry, outcome);
        tx.commit();
    }
    void record_unknown(std::int64_t entry, const std::string& reason) override {
        std::lock_guard lock(store_->mutex);
        store_->run("UPDATE emisiones SET motivo = $1, proceso = '' WHERE entrada = $2::bigint",
                    {reason, std::to_string(entry)}, "escribir en");
    }
    void forget(std::int64_t entry) override {
        std::lock_guard lock(store_->mutex);
        store_->run("DELETE FROM emisiones WHERE entrada = $1::bigint", {std::to_string(entry)},
                    "escribir en");
    }
    // The connection is still up (the claim itself is the last word).
    void check_in_place() const override {
        std::lock_guard lock(store_->mutex);
        if (PQstatus(store_->conn.get()) != CONNECTION_OK) {
            throw common::Error("se perdió la conexión con el registro de emisiones compartido (" +
                                store_->name + ")");
        }
    }
    // Waits, polling every quarter second and telling `wait` who holds the series, until the
    // series' advisory lock is free.
    std::unique_ptr<SeriesHold> hold_series(const Series& series, const SeriesWait& wait) override {
        const std::string key = series.cuit + "/" + series.point_of_sale + "/" + series.type;
        const std::string lock_class = std::to_string(kLockSeries);
        for (;;) {
            std::string holder;
            {
                std::lock_guard lock(store_->mutex);
                ResultPtr r = store_->run("SELECT pg_try_advisory_lock($1::int, hashtext($2))",
                                          {lock_class, key}, "reservar la serie en");
                if (PgStore::text(r.get(), 0, 0) == "t") {
                    return std::make_unique<PgSeriesHold>(store_->mutex, store_->conn.get(), key);
                }
                // Who holds it: the session of the lock's holder, as it announced itself.
                r = store_->run(
                    "SELECT s.maquina, s.carpeta FROM pg_locks l JOIN sesiones s ON s.pid = l.pid "
                    "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 2 AND l.database "
                    "= "
                    "(SELECT oid FROM pg_database WHERE datname = current_database()) AND "
                    "l.classid = $1::bigint::oid AND l.objid = ((hashtext($2)::bigint + "
                    "4294967296) "
                    "% 4294967296)::oid LIMIT 1",
                    {lock_class, key}, "leer");
                holder = PQntuples(r.get()) == 0
                             ? "equipo desconocido"
                             : PgStore::text(r.get(), 0, 0) + ", " + PgStore::text(r.get(), 0, 1);
            }
            if (!wait || !wait(holder)) {
                return nullptr;
            }
            std::this_thread::sleep_for(kSeriesPoll);
        }
    }
    std::vector<JournalEntry> list(const EntryFilter& filter) const override {
        std::lock_guard lock(store_->mutex);
        ResultPtr r = store_->run(
            (std::string("SELECT ") + kEntryColumns +
             " FROM emisiones WHERE ($1 = '' OR cuit = $1) AND ($2 = '' OR "
             "substr(enviada, 1, 10) >= "
             "$2) AND ($3 = '' OR substr(enviada, 1, 10) <= $3) AND ($4 = '' OR "
             "ambiente = $4) AND ($5 = '' OR carpeta = $5) ORDER "
             "BY estado <> 'enviando', enviada, entrada")
                .c_str(),
            {filter.cuit, filter.from, filter.to, filter.environment, filter.folder}, "leer");
        return entries_from_rows(r.get());
    }
    JournalEntry resolve(const Settlement& settlement) override {
        std::lock_guard lock(store_->mutex);
        PgStore::Transaction tx(*store_, "escribir en");
        JournalEntry settled = journal_shared::resolve(*store_, settlement);
        tx.commit();
        return settled;
    }
    std::size_t take_in_folder(const std::filesystem::path& folder_path) override {
        return take_in_folder(folder_path, {});
    }
    std::size_t take_in_folder(const std::filesystem::path& folder_path,
                               const TakeInProgress& progress) {
        // The folder's own journal, read first (outside the transaction: it is another database).
        const journal_shared::FolderToTakeIn found = journal_shared::read_folder(folder_path);
        std::lock_guard lock(store_->mutex);
        PgStore::Transaction tx(*store_, "escribir en");
        const std::size_t added =
            journal_shared::take_in_folder(*store_, found.own, found.base, found.folder, progress);
        store_->run(
            "INSERT INTO marcas (maquina, carpeta, clave, valor) VALUES ($1, $2, $3, $4) ON "
            "CONFLICT (maquina, carpeta, clave) DO UPDATE SET valor = EXCLUDED.valor",
            {store_->origin.machine, found.folder, journal_shared::kMarkFolderTakenIn,
             utc_text(std::time(nullptr))},
            "escribir en");
        tx.commit();
        record_marks::mark_folder(self(), store_->origin.machine, found.folder, true);
        return added;
    }
    std::string name() const override { return store_->name; }

    // A run's start: the first time this folder (on this machine) uses the shared journal, it
    // is taken in, and at every other run its result files that no entry names; then its
    // entries left sending are completed from their result files.
    void start_run(const TakeInProgress& progress) {
        // Entries a record this run cannot read holds for the folder (record_marks.h).
        record_marks::check_other_records(self(), store_->origin);
        if (!store_->exists(
                "SELECT 1 FROM marcas WHERE maquina = $1 AND carpeta = $2 AND clave = $3",
                {store_->origin.machine, store_->origin.folder,
                 journal_shared::kMarkFolderTakenIn})) {
            take_in_folder(store_->origin.folder, progress);
        }
        take_in_held_elsewhere();
        {
            // After what other places hold: a result file taken in completes an entry of theirs
            // that is still sending.
            std::lock_guard lock(store_->mutex);
            journal_shared::take_in_new_results(*store_, store_->origin.folder,
                                                store_->origin.folder, progress);
        }
        record_marks::mark_folder(self(), store_->origin.machine, store_->origin.folder, false);
        store_->recover_sending();
    }

    // This journal as a folder's mark names it.
    record_marks::Record self() const {
        return record_marks::Record{JournalPlace::Kind::Shared, store_->name, store_->record_id};
    }

    // This folder's entries that the user's journal or the folder's own hold (other_places.h).
    void take_in_held_elsewhere() {
        const std::vector<JournalEntry> found = journal_shared::held_elsewhere(
            JournalPlace::Kind::Shared, {}, store_->origin.folder, store_->origin.folder);
        if (found.empty()) {
            return;
        }
        std::lock_guard lock(store_->mutex);
        PgStore::Transaction tx(*store_, "escribir en");
        journal_shared::take_in_held_elsewhere(*store_, found, store_->origin.folder,
                                               store_->origin.folder);
        tx.commit();
    }

private:
    std::unique_ptr<PgStore> store_;
};

} // namespace

} // namespace facturador

namespace facturador::pg_journal {

namespace {

// Connects and brings the schema to the current layout.
std::unique_ptr<PgJournal> connect(const std::string& conninfo, Origin origin) {
    auto store = std::make_unique<PgStore>();
    store->origin = std::move(origin);
    store->connect(conninfo);
    store->migrate();
    store->read_record_id();
    store->announce();
    return std::make_unique<PgJournal>(std::move(store));
}

} // namespace

std::unique_ptr<Journal> open(const std::string& conninfo, Origin origin) {
    return connect(conninfo, std::move(origin));
}

std::unique_ptr<Journal> open_for_run(const std::string& conninfo, Origin origin,
                                      const TakeInProgress& progress) {
    std::unique_ptr<PgJournal> journal = connect(conninfo, std::move(origin));
    journal->start_run(progress);
    return journal;
}

bool conninfo_has_password(const std::string& conninfo) {
    auto options = parse_conninfo(conninfo);
    return options && !option(options.get(), "password").empty();
}

} // namespace facturador::pg_journal
