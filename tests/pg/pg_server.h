#pragma once

#include <string>

namespace pg_test {

// The password of the role `con_clave` of every test cluster (scripts/pg_test_server.sh).
inline constexpr const char* kTestPassword = "clave-de-prueba-7Qx";

// A test cluster made by scripts/pg_test_server.sh, known by its info file.
class Server {
public:
    // The cluster of the ctest fixture (QUENFA_TEST_PG_INFO).
    static Server shared();
    // A cluster of this test's own, for tests that stop and start the server; removed by the
    // destructor.
    static Server start_private();
    Server(Server&& other) noexcept;
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // A new empty database owned by `emisor`, unique to the calling test.
    std::string create_database() const;
    // "postgresql://{user}@/{database}?host={socket folder}&port=5432".
    std::string conninfo(const std::string& database, const std::string& user = "emisor") const;
    // Runs one statement as the superuser on `database`; its first value ("" when none).
    std::string query(const std::string& database, const std::string& sql) const;

    void halt() const;   // the server stops (immediately, as when it crashes)
    void resume() const; // and starts again

private:
    explicit Server(std::string info, bool owned);
    std::string info_;
    bool owned_ = false;
    std::string host_;
};

} // namespace pg_test
