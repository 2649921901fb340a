/*
 * Keeps a SQLite table with one row per invoice sending, so that a later run can recognise an
 * invoice by its content. A request document is reduced to a SHA-256 fingerprint that ignores
 * member order and number spelling, and lookup() counts the stored rows that share it.
 * record_sending() inserts a row and returns its rowid, which record_answer() or forget() then
 * takes to complete or delete that row. Opening for a run creates or upgrades the table and fills
 * a new journal from stored result files, while the read-only opening leaves the layout as it
 * finds it. Impl owns the connection and turns SQLite failures into common::Error.
 */
#include "facturador/journal.h"

#include "common/error.h"
#include "common/fs.h"
#include "facturador/invoicing_client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

namespace facturador {
namespace json = common::json;
namespace {

// Numbers in one form: a whole value below 1e15 as its digits ("21"), any other double in
// its shortest round-trip text, a long integer with all its digits.
void write_number(const json::Value& value, std::string& out) {
    // Long integers skip the double below: past 2^53 neighbouring integers share one double, so
    // 9007199254740992 and 9007199254740993 would come out with the same text.
    if (value.is_integer() && value.integer_digits().size() > 15) {
        out += value.integer_digits();
        return;
    }
    double d = value.as_double();
    // 21 and 21.0 both give "21", and -0.0 gives "0". The 1e15 bound also keeps the cast within
    // long long; infinities and NaN fail this test and go on to to_chars.
    if (d == std::trunc(d) && std::fabs(d) < 1e15) {
        out += std::to_string(static_cast<long long>(d));
        return;
    }
    // The shortest round-trip text of a double takes at most 24 characters, so it fits. to_chars
    // writes no terminator, hence the append up to result.ptr.
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
    out.append(buffer, result.ptr);
}

// Appends one text for all spellings of the same content: {"b":1.0,"a":2} and {"a":2,"b":1} both
// give {"a":2,"b":1}. Array order is kept, since there it is part of the content. Stored
// fingerprints rest on this form, so a change here stops old rows from matching.
void write_canonical(const json::Value& value, std::string& out) {
    switch (value.kind()) {
    case json::Value::Kind::Integer:
    case json::Value::Kind::Double:
        write_number(value, out);
        return;
    case json::Value::Kind::Array: {
        out += '[';
        bool first = true;
        for (const json::Value& element : value.as_array()) {
            out += first ? "" : ",";
            first = false;
            write_canonical(element, out);
        }
        out += ']';
        return;
    }
    case json::Value::Kind::Object: {
        std::vector<const json::Object::Member*> members;
        for (const auto& member : value.as_object()) {
            members.push_back(&member);
        }
        // Sorting pointers by member name makes the text independent of the order in which the
        // document was built, and leaves the document itself as it was.
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return a->first < b->first; });
        out += '{';
        bool first = true;
        for (const auto* member : members) {
            out += first ? "" : ",";
            first = false;
            // The name goes through the JSON writer so that quotes inside it are escaped and
            // cannot read as structure.
            out += json::write_compact(json::Value(member->first));
            out += ':';
            write_canonical(member->second, out);
        }
        out += '}';
        return;
    }
    default:
        out += json::write_compact(value);
        return;
    }
}

// Lowercase hex, two characters per byte with the high half first (0x3f gives "3f"), so 64
// characters for the 32-byte digest.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw common::Error("No se pudo calcular la huella de una factura (SHA-256).");
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0F];
    }
    return out;
}

// A text member along `path`, "" when missing; numbers as their compact text.
std::string member_text(const json::Value& document, std::initializer_list<const char*> path) {
    const json::Value* node = &document;
    for (const char* key : path) {
        node = node->find(key);
        if (node == nullptr) {
            return {};
        }
    }
    // A CUIT given as the string "20" or as the number 20 yields the same text. A JSON null that
    // is present yields "null", unlike a missing member.
    return node->is_string() ? node->as_string() : json::write_compact(*node);
}

// This layout makes text order equal to time order, and its first ten characters are the date;
// list() relies on both when it sorts and filters.
std::string utc_text(std::time_t t) {
    std::tm parts{};
    gmtime_r(&t, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
    return buffer;
}

// sqlite3_close_v2 accepts a connection that still has statements open: it is released once the
// last of them is finalized.
struct DbDeleter {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using DbPtr = std::unique_ptr<sqlite3, DbDeleter>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// Run at each opening for a run, so both statements must do nothing when their object exists; an
// existing table therefore gains no new column from here. The index on huella is not unique
// because one invoice may have several rows, such as a rejected sending and a later issued one.
// Rows are addressed by SQLite's implicit rowid.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS emisiones (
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
    ambiente TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS emisiones_huella ON emisiones (huella);
)sql";

} // namespace

// Of Auth only Cuit and testing count, so its other members may differ between two sendings of the
// same invoice without changing the result, while the same invoice in the other environment gets
// another fingerprint. The hashed text is, for example, "20\nfalse\n" followed by the canonical
// form of the remaining members.
std::string fingerprint(const json::Value& document) {
    std::string text = member_text(document, {"Auth", "Cuit"}) + "\n" +
                       member_text(document, {"Auth", "testing"}) + "\n";
    if (document.is_object()) {
        // Works on a copy, because the caller's document must keep its Auth.
        json::Object rest = document.as_object();
        rest.erase("Auth");
        write_canonical(json::Value(std::move(rest)), text);
    } else {
        write_canonical(document, text);
    }
    return sha256_hex(text);
}

// The connection and the path, which is kept for error texts. The statements here are shared by
// the seeding and by the Journal methods.
struct Journal::Impl {
    std::string path;
    DbPtr db;

    // `what` is a verb phrase that completes the message: "leer" gives "No se pudo leer el
    // registro de emisiones ...". SQLite reports the connection's latest error, so another call
    // made in between can change the reason shown.
    [[noreturn]] void fail(const std::string& what) const {
        std::string reason = db ? sqlite3_errmsg(db.get()) : "sin detalle";
        throw common::Error("No se pudo " + what + " el registro de emisiones " + path + ": " +
                            reason);
    }

    void exec(const char* sql, const char* what) const {
        if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            fail(what);
        }
    }

    // On failure SQLite leaves stmt null, so there is nothing to finalize before throwing.
    StmtPtr prepare(const char* sql, const char* what) const {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db.get(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
            fail(what);
        }
        return StmtPtr(stmt);
    }

    // Indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the text, so the caller's string need
    // not outlive the call.
    void bind(sqlite3_stmt* stmt, int index, const std::string& text) const {
        if (sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT) != SQLITE_OK) {
            fail("escribir en");
        }
    }

    // Journals written before the environment was kept lack its column.
    bool has_environment() const {
        // An unknown column already fails at prepare, so the query is never stepped. Finalizing
        // the null statement of the failed case does nothing.
        sqlite3_stmt* stmt = nullptr;
        const bool found = sqlite3_prepare_v2(db.get(), "SELECT ambiente FROM emisiones LIMIT 0",
                                              -1, &stmt, nullptr) == SQLITE_OK;
        sqlite3_finalize(stmt);
        return found;
    }

    // Returns the new row's rowid, the handle for record_answer() and forget(); e.rowid is
    // ignored.
    std::int64_t insert(const JournalEntry& e) {
        StmtPtr stmt = prepare(
            "INSERT INTO emisiones (enviada, cuit, id, receptor, tipo, punto_venta, total, "
            "numero, cae, archivo, estado, huella, ambiente) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
            "escribir en");
        // The order must match the column list above. A new column needs a change in four places:
        // that list, the placeholders, this array and the loop bound. Every column is bound, so
        // the table's defaults do not come into play.
        const std::string* values[] = {&e.sent_at,    &e.cuit,          &e.id,    &e.receiver,
                                       &e.type,       &e.point_of_sale, &e.total, &e.number,
                                       &e.cae,        &e.result_file,   &e.state, &e.fingerprint,
                                       &e.environment};
        for (int i = 0; i < 13; ++i) {
            bind(stmt.get(), i + 1, *values[i]);
        }
        if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
            fail("escribir en");
        }
        // This is the latest insert on the connection, whichever thread made it, so no other
        // insert may run on it between the step and this call.
        return sqlite3_last_insert_rowid(db.get());
    }

    // Every result file under resultado/ that echoes its request, taken in once.
    void seed_from_results() {
        // The path is relative, so the working directory decides which results are found. Without
        // the folder the journal simply starts empty.
        std::error_code ec;
        if (!std::filesystem::is_directory("resultado", ec)) {
            return;
        }
        // One transaction for the whole import: a single durable commit instead of one per row,
        // and other connections see none of the rows until all are in.
        exec("BEGIN IMMEDIATE", "escribir en");
        // Looks exactly one level down: resultado/x/y.json is taken in, while files directly in
        // resultado/ or in deeper folders are not.
        for (const auto& folder : std::filesystem::directory_iterator("resultado", ec)) {
            if (!folder.is_directory(ec)) {
                continue;
            }
            for (const auto& file : std::filesystem::directory_iterator(folder.path(), ec)) {
                const std::string name = file.path().filename().string();
                // The length test comes first because size() - 5 would wrap around for a shorter
                // name.
                if (!file.is_regular_file(ec) || name.size() < 5 ||
                    name.compare(name.size() - 5, 5, ".json") != 0) {
                    continue;
                }
                seed_one(file.path(), name);
            }
        }
        exec("COMMIT", "escribir en");
    }

    // A file that cannot be read, is not JSON or has no "Request" object is passed over, so a
    // stray file does not stop the run. A failing insert does throw.
    void seed_one(const std::filesystem::path& path, const std::string& name) {
        std::string bytes;
        try {
            bytes = common::fs::read_file(path);
        } catch (const common::Error&) {
            return;
        }
        ServiceAnswer answer;
        read_answer(bytes, answer);
        const json::Value* request = answer.parsed ? answer.parsed->find("Request") : nullptr;
        if (request == nullptr || !request->is_object()) {
            return;
        }
        JournalEntry e = describe(*request);
        struct stat st {};
        // The file's modification time stands in for the moment of sending; the current time is
        // used only when stat fails.
        e.sent_at = utc_text(::stat(path.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr));
        // The id is what precedes the first "-": "15-6-2.json" gives "15".
        e.id = name.substr(0, name.find('-'));
        e.number = answer.number;
        e.cae = answer.cae ? (answer.cae->is_string() ? answer.cae->as_string()
                                                      : json::write_compact(*answer.cae))
                           : "";
        e.result_file = path.string();
        // An answer exists, so a seeded row is issued or rejected, never sending; the presence of
        // a CAE decides.
        e.state = answer.cae ? kStateIssued : kStateRejected;
        insert(e);
    }

    // Fills what the request itself tells; sent_at, id, state and the answer's fields are left to
    // the caller. Members missing from the document become "".
    static JournalEntry describe(const json::Value& document) {
        JournalEntry e;
        e.cuit = member_text(document, {"Auth", "Cuit"});
        e.receiver = member_text(document, {"FeCAEReq", "FeDetReq", "DocNro"});
        e.type = member_text(document, {"FeCAEReq", "FeCabReq", "CbteTipo"});
        e.point_of_sale = member_text(document, {"FeCAEReq", "FeCabReq", "PtoVta"});
        e.total = member_text(document, {"FeCAEReq", "FeDetReq", "ImpTotal"});
        e.fingerprint = fingerprint(document);
        const json::Value* auth = document.find("Auth");
        const json::Value* testing = auth != nullptr ? auth->find("testing") : nullptr;
        // Only a real boolean sets the environment. Otherwise it stays empty, and list() leaves
        // the row out when it is asked for a particular environment.
        if (testing != nullptr && testing->is_bool()) {
            e.environment = testing->as_bool() ? kEnvironmentTesting : kEnvironmentProduction;
        }
        return e;
    }
};

Journal::Journal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Journal::~Journal() = default;

// The steps depend on their order: the file must exist before SQLite opens it, the table before
// its columns are checked, and the column before seeding inserts into it.
std::unique_ptr<Journal> Journal::open_for_run(const std::filesystem::path& path) {
    auto impl = std::make_unique<Impl>();
    impl->path = path.string();
    std::error_code ec;
    // Noted before the file is created, since the seeding further down depends on it.
    const bool fresh = !std::filesystem::exists(path, ec);
    if (fresh) {
        // Created owner-only before SQLite opens it; its WAL files take the same mode.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // O_EXCL makes this fail if the file appeared after the check above, and O_NOFOLLOW
        // refuses a symbolic link.
        if (fd < 0) {
            throw common::Error("No se pudo crear el registro de emisiones " + impl->path + ": " +
                                common::fs::error_text(errno));
        }
        ::close(fd);
    }
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE, SQLite does not make a missing file itself, which would bypass
    // the 0600 mode above. FULLMUTEX serializes calls, so threads may share the connection.
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    // SQLite usually hands back a handle even when opening fails. Owning it before the check gets
    // it closed and lets fail() read its message.
    impl->db.reset(db);
    if (rc != SQLITE_OK) {
        impl->fail("abrir");
    }
    // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    impl->exec("PRAGMA journal_mode=WAL", "abrir");
    // Durable commits: a commit is on disk when it returns.
    impl->exec("PRAGMA synchronous=FULL", "abrir");
    impl->exec(kSchema, "preparar");
    // Rows already present get '', meaning that their environment is not known.
    if (!impl->has_environment()) {
        impl->exec("ALTER TABLE emisiones ADD COLUMN ambiente TEXT NOT NULL DEFAULT ''",
                   "preparar");
    }
    // Only for a new journal: seeding an existing one would insert the same result files again at
    // every run.
    if (fresh) {
        impl->seed_from_results();
    }
    // A journal that cannot be written stops the run here, before anything is sent.
    impl->exec("BEGIN IMMEDIATE; COMMIT", "escribir en");
    return std::unique_ptr<Journal>(new Journal(std::move(impl)));
}

// Returns null when there is no journal yet, and creates nothing. An older table stays without its
// environment column, which list() allows for.
std::unique_ptr<Journal> Journal::open_read_only(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    impl->path = path.string();
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    impl->db.reset(db);
    if (rc != SQLITE_OK) {
        impl->fail("abrir");
    }
    sqlite3_busy_timeout(db, 5000);
    return std::unique_ptr<Journal>(new Journal(std::move(impl)));
}

// The result holds only fingerprints with at least one issued or sending row; a missing key means
// that nothing stands against sending. Rejected rows do not count.
std::unordered_map<std::string, Previous>
Journal::lookup(const std::vector<std::string>& fingerprints) const {
    std::unordered_map<std::string, Previous> found;
    StmtPtr stmt = impl_->prepare("SELECT estado, count(*) FROM emisiones WHERE huella = ? AND "
                                  "estado IN ('emitida', 'enviando') GROUP BY estado",
                                  "leer");
    // The transaction makes all the counts come from one state of the journal, even if another
    // connection commits meanwhile.
    impl_->exec("BEGIN", "leer");
    for (const std::string& print : fingerprints) {
        if (found.count(print) != 0) {
            continue;
        }
        // SQLite refuses to bind to a statement that has been stepped and not reset.
        sqlite3_reset(stmt.get());
        impl_->bind(stmt.get(), 1, print);
        Previous previous;
        int rc;
        // At most two rows come back, one per state: ('emitida', 2) and ('enviando', 1) give
        // issued 2 and unknown 1. The WHERE clause lets no third state through, so whatever is not
        // issued is sending.
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
            const char* state = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
            auto count = static_cast<std::size_t>(sqlite3_column_int64(stmt.get(), 1));
            (std::string_view(state) == kStateIssued ? previous.issued : previous.unknown) = count;
        }
        if (rc != SQLITE_DONE) {
            impl_->exec("ROLLBACK", "leer");
            impl_->fail("leer");
        }
        if (previous.issued + previous.unknown > 0) {
            found[print] = previous;
        }
    }
    impl_->exec("COMMIT", "leer");
    return found;
}

// Outside a transaction the row is committed, and on disk, when this returns. If the process dies
// before the answer is recorded, the row stays "enviando" and lookup() reports it as unknown. The
// cuit passed in replaces the document's; number, CAE and result file stay empty until
// record_answer().
std::int64_t Journal::record_sending(const std::string& cuit, const std::string& id,
                                     const json::Value& document) {
    JournalEntry e = Impl::describe(document);
    e.cuit = cuit;
    e.id = id;
    e.sent_at = utc_text(std::time(nullptr));
    e.state = kStateSending;
    return impl_->insert(e);
}

// Overwrites all four columns, so an empty argument clears the stored value. An entry that matches
// no row changes nothing and raises no error.
void Journal::record_answer(std::int64_t entry, const std::string& state, const std::string& number,
                            const std::string& cae, const std::string& result_file) {
    StmtPtr stmt = impl_->prepare(
        "UPDATE emisiones SET estado = ?, numero = ?, cae = ?, archivo = ? WHERE rowid = ?",
        "escribir en");
    impl_->bind(stmt.get(), 1, state);
    impl_->bind(stmt.get(), 2, number);
    impl_->bind(stmt.get(), 3, cae);
    impl_->bind(stmt.get(), 4, result_file);
    sqlite3_bind_int64(stmt.get(), 5, entry);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        impl_->fail("escribir en");
    }
}

// Once the row is gone, lookup() no longer counts it. Its number must not be used again: SQLite
// may give the same rowid to a later insert.
void Journal::forget(std::int64_t entry) {
    StmtPtr stmt = impl_->prepare("DELETE FROM emisiones WHERE rowid = ?", "escribir en");
    sqlite3_bind_int64(stmt.get(), 1, entry);
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        impl_->fail("escribir en");
    }
}

// An empty argument switches its filter off. Dates are "YYYY-MM-DD" in UTC and both ends are
// included: from and to "2024-05-01" also match "2024-05-01 23:59:59", as only the first ten
// characters are compared. Sending rows come first, because `estado <> 'enviando'` is 0 for them,
// then the rest by time.
std::vector<JournalEntry> Journal::list(const std::string& cuit, const std::string& from,
                                        const std::string& to,
                                        const std::string& environment) const {
    // A journal not yet opened by a run of this version has no environment column (read-only
    // here: it is not added).
    StmtPtr stmt = impl_->prepare(
        impl_->has_environment()
            ? "SELECT rowid, enviada, cuit, id, receptor, tipo, punto_venta, total, numero, cae, "
              "archivo, estado, huella, ambiente FROM emisiones WHERE (?1 = '' OR cuit = ?1) AND "
              "(?2 = '' OR substr(enviada, 1, 10) >= ?2) AND (?3 = '' OR substr(enviada, 1, 10) "
              "<= ?3) AND (?4 = '' OR ambiente = ?4) ORDER BY estado <> 'enviando', enviada, rowid"
            : "SELECT rowid, enviada, cuit, id, receptor, tipo, punto_venta, total, numero, cae, "
              "archivo, estado, huella, '' FROM emisiones WHERE (?1 = '' OR cuit = ?1) AND (?2 = "
              "'' OR substr(enviada, 1, 10) >= ?2) AND (?3 = '' OR substr(enviada, 1, 10) <= ?3) "
              "AND ?4 = '' ORDER BY estado <> 'enviando', enviada, rowid",
        "leer");
    // Both statements use the same four numbered parameters, so these bindings fit either one. On
    // a table without the environment column, asking for an environment yields no rows.
    impl_->bind(stmt.get(), 1, cuit);
    impl_->bind(stmt.get(), 2, from);
    impl_->bind(stmt.get(), 3, to);
    impl_->bind(stmt.get(), 4, environment);
    std::vector<JournalEntry> entries;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        // The text is copied at once, because SQLite's pointer lasts only until the next step.
        // NULL becomes "".
        auto text = [&](int column) {
            const unsigned char* value = sqlite3_column_text(stmt.get(), column);
            return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
        };
        JournalEntry e;
        // The column numbers follow the SELECT order, which both statements share; the older
        // layout supplies '' as column 13.
        e.rowid = sqlite3_column_int64(stmt.get(), 0);
        e.sent_at = text(1);
        e.cuit = text(2);
        e.id = text(3);
        e.receiver = text(4);
        e.type = text(5);
        e.point_of_sale = text(6);
        e.total = text(7);
        e.number = text(8);
        e.cae = text(9);
        e.result_file = text(10);
        e.state = text(11);
        e.fingerprint = text(12);
        e.environment = text(13);
        entries.push_back(std::move(e));
    }
    // The loop also ends on an error; without this check a partial list would pass for the whole
    // one.
    if (rc != SQLITE_DONE) {
        impl_->fail("leer");
    }
    return entries;
}

} // namespace facturador
