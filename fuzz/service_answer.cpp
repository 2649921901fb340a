// The invoicing service's answer: whatever it holds, the result file it names stays one file
// inside resultado/<CUIT>/.
#include "facturador/invoicing_client.h"
#include "fuzz/fuzz_entry.h"

#include <filesystem>

QUENFA_FUZZ_ENTRY(service_answer) {
    facturador::ServiceAnswer answer;
    facturador::read_answer(fuzz_support::as_text(data, size), answer);
    if (!answer.parsed) {
        FUZZ_CHECK(answer.number == "Error" && !answer.cae);
    }
    std::filesystem::path path(facturador::result_file_path(
        "20123456789", "7", "30111222333", "1", "2", answer.number, answer.cae.has_value()));
    FUZZ_CHECK(path.parent_path() == std::filesystem::path("resultado") / "20123456789");
    const std::string name = path.filename().string();
    FUZZ_CHECK(name != "." && name != ".." && name.find('/') == std::string::npos);
    return 0;
}
