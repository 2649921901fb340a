/*
 * Runs a PostgreSQL test cluster through a shell script and queries it with libpq. A Server is
 * tied to its cluster by the path of an info file: the script is given that path for each action,
 * and the constructor reads the socket host from it, so the cluster must be started before a
 * Server is built. Only a Server from start_private owns its cluster and stops it when destroyed.
 */
#include "tests/pg/pg_server.h"

#include "tests/support/build_paths.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace pg_test {
namespace {

const std::string kScript = std::string(test_support::source_dir()) + "/scripts/pg_test_server.sh";

// Returns the raw status of std::system, so callers may only compare it with 0.
int run_script(const std::string& action, const std::string& info) {
    const std::string command = "'" + kScript + "' " + action + " '" + info + "'";
    return std::system(command.c_str());
}

std::string read_host(const std::string& info) {
    std::ifstream in(info);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PGHOST=", 0) == 0) {
            return line.substr(7);
        }
    }
    // Also reached when the file cannot be opened, as the loop then reads no line.
    throw std::runtime_error("no PGHOST in " + info);
}

} // namespace

// host_ is read from info_, not from the moved-from parameter; this relies on info_ being declared
// before host_.
Server::Server(std::string info, bool owned)
    : info_(std::move(info)), owned_(owned), host_(read_host(info_)) {}

Server::Server(Server&& other) noexcept
    : info_(std::move(other.info_)), owned_(other.owned_), host_(std::move(other.host_)) {
    // Without this the moved-from object's destructor would stop a cluster still in use.
    other.owned_ = false;
}

Server::~Server() {
    if (owned_) {
        run_script("stop", info_);
    }
}

Server Server::shared() {
    const char* info = std::getenv("QUENFA_TEST_PG_INFO");
    if (info == nullptr) {
        throw std::runtime_error("QUENFA_TEST_PG_INFO is not set: run these tests through ctest "
                                 "(fixture postgresql)");
    }
    return Server(info, false);
}

Server Server::start_private() {
    static std::atomic<int> counter{0};
    // The process id separates test processes running at once, the counter the clusters of one
    // process.
    const std::string info = "/tmp/quenfa-pg-private-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter++) + ".info";
    if (run_script("start", info) != 0) {
        throw std::runtime_error("could not start a private test cluster");
    }
    return Server(info, true);
}

std::string Server::conninfo(const std::string& database, const std::string& user) const {
    return "postgresql://" + user + "@/" + database + "?host=" + host_ + "&port=5432";
}

std::string Server::query(const std::string& database, const std::string& sql) const {
    PGconn* conn = PQconnectdb(conninfo(database, "postgres").c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied before PQfinish; the result's
        // error below is likewise copied before PQclear.
        const std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("test cluster: " + message);
    }
    PGresult* result = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    std::string value;
    std::string error;
    // A command without rows, such as CREATE DATABASE, takes neither branch and returns "".
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 && PQnfields(result) > 0) {
        value = PQgetvalue(result, 0, 0);
    } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        error = PQresultErrorMessage(result);
    }
    PQclear(result);
    PQfinish(conn);
    if (!error.empty()) {
        throw std::runtime_error("test cluster: " + error);
    }
    return value;
}

std::string Server::create_database() const {
    static std::atomic<int> counter{0};
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id and counter make the name unique; the test name only helps reading. Process
    // 4321's first database in RefusesUntilTheFolderIsTakenIn/To_usuario is
    // t4321_0refusesuntilthefolderistakenin. Lower case matters: PostgreSQL folds the unquoted
    // name in CREATE DATABASE, but not the one in a connection string.
    std::string name = "t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    if (test != nullptr) {
        for (char c : std::string(test->name()).substr(0, 30)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                                : '_';
        }
    }
    query("postgres", "CREATE DATABASE " + name + " OWNER emisor");
    return name;
}

void Server::halt() const {
    if (run_script("halt", info_) != 0) {
        throw std::runtime_error("could not stop the test cluster");
    }
}

void Server::resume() const {
    if (run_script("resume", info_) != 0) {
        throw std::runtime_error("could not start the test cluster again");
    }
}

} // namespace pg_test
