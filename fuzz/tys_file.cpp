// The TYS file reader: every failure is one of its three kinds, never anything else.
#include "certificador/certificador.h"
#include "common/text.h"
#include "fuzz/fuzz_entry.h"

QUENFA_FUZZ_ENTRY(tys_file) {
    try {
        certificador::TokenSign values =
            certificador::read_token_sign_from_text(fuzz_support::as_text(data, size), "tys.json");
        FUZZ_CHECK(common::text::is_valid_utf8(values.token));
        FUZZ_CHECK(common::text::is_valid_utf8(values.sign));
        FUZZ_CHECK(common::text::is_valid_utf8(values.expiration));
    } catch (const certificador::TysFileError&) {
    }
    return 0;
}
