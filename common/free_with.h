// The deleter that lets a std::unique_ptr own a C library's handle.

#pragma once

// The deleter of a std::unique_ptr that owns a C library's handle: it calls the library's own
// release function F, once the pointer is not null (unique_ptr never calls it on null).
//   using StmtPtr = std::unique_ptr<sqlite3_stmt, common::FreeWith<sqlite3_finalize>>;
namespace common {

template <auto F> struct FreeWith {
    template <class T> void operator()(T* handle) const { F(handle); }
};

} // namespace common
