// The simulated invoicing service: its checks of a request document, its answers and its invoice
// numbers.

#pragma once

#include "common/json.h"
#include "sim/answer.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

// The last invoice number issued per represented CUIT, point of sale and invoice type,
// kept in a small JSON state file so that numbers go on across restarts:
//   {"ultimos_numeros": {"20111111112-3-1": 12}}
// Safe to use from several threads.
class NumberBook {
public:
    // Reads the state file when it exists. Throws common::Error when it cannot be read or
    // is not of the shape above.
    explicit NumberBook(std::filesystem::path state_file);

    // "{cuit}-{pto_vta}-{tipo}".
    static std::string key(const std::string& cuit, const std::string& pto_vta,
                           const std::string& tipo);
    // The number the next invoice of `key` gets (1 for a new key), without taking it.
    long long peek(const std::string& key) const;
    // Takes the next number and stores the state file (replaced whole) before returning it.
    // Throws common::Error when the file cannot be written; the number is then not taken.
    long long take(const std::string& key);

private:
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    common::json::Object last_;
};

// The numbering series (CUIT, point of sale, type) whose request is being served. The real
// service numbers a series one invoice after another: a second request of a series that
// already has one in flight is a race the client must never start, and it is answered with a
// rejection (see invoice()). Safe to use from several threads.
class SeriesInFlight {
public:
    // Held while a request of one series is served; released when destroyed.
    class Pass {
    public:
        Pass() = default;
        Pass(SeriesInFlight* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        Pass(Pass&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        ~Pass();

    private:
        SeriesInFlight* owner_ = nullptr;
        std::string key_;
    };

    // Marks the series of the request document `body` in flight. `busy` tells whether
    // another request of that series already is; then nothing is held. A body whose series
    // cannot be read holds nothing and is never busy (its own checks refuse it).
    Pass enter(std::string_view body, bool& busy);

private:
    std::mutex mutex_;
    std::set<std::string> keys_;
};

// Why an invoice request document is refused, in Spanish, one text per fault; empty when it
// has the shape the program writes (Auth with token and sign, FeCAEReq with FeCabReq and
// FeDetReq, each member of its kind), a usable CUIT, point of sale, invoice type and date,
// at least one item, and
//   ImpTotal = ImpTotConc + ImpNeto + ImpOpEx + ImpTrib + ImpIVA  (within 0.01).
std::vector<std::string> invoice_problems(const common::json::Value& document);

// The invoicing service: `query` must carry mail, api_key and cuit_representante; `body` is
// the compact JSON request document. An accepted document takes the next number of its
// CUIT, point of sale and type from `book` and gets a 14-digit CAE due 10 days after `now`;
// a refused one gets a rejection (Resultado "R", CAE null, Observaciones with the reasons).
// Both answers carry the received document under "Request". An issued invoice's answer
// carries its log line in `issued`: CUIT, point of sale, type, number, CAE, receiver's
// document number, ImpTotal and the document's print (SHA-256 of the compact document without
// "Auth"), separated by tabs. A body that is not a JSON
// object or a query without its parameters is a 4xx {"error": ...}. With `series_busy`
// (another request of the document's series is in flight) the document is rejected without a
// number taken, its first observation saying so.
Answer invoice(const Params& query, std::string_view body, NumberBook& book,
               std::chrono::system_clock::time_point now, std::mt19937_64& random,
               bool series_busy = false);

} // namespace sim
