// The compact problem list: what goes in comes out field for field, in the orders the sheet
// check and the preview rely on, however long the texts and however many the problems.

#include "facturador/problem_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using facturador::Problem;
using facturador::ProblemList;
using Severity = Problem::Severity;
constexpr auto E = Severity::Error;
constexpr auto W = Severity::Warning;

Problem make(Severity severity, std::size_t row, std::optional<std::string> id,
             std::optional<std::string> column, std::string message,
             std::optional<std::size_t> position = std::nullopt) {
    Problem p;
    p.severity = severity;
    p.row = row;
    p.id = std::move(id);
    p.column = std::move(column);
    p.message = std::move(message);
    p.position = position.value_or(row);
    return p;
}

struct Fields {
    Severity severity;
    std::optional<std::string> id;
    std::size_t row;
    std::optional<std::string> column;
    std::string message;
    std::size_t position;
    bool operator==(const Fields&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Fields& f) {
    return out << (f.severity == E ? "E" : "W") << " row " << f.row << " position " << f.position
               << " id " << f.id.value_or("<none>") << " column " << f.column.value_or("<none>")
               << ": " << f.message.substr(0, 60) << " (" << f.message.size() << " bytes)";
}

Fields fields(const Problem& p) {
    return {p.severity, p.id, p.row, p.column, p.message, p.position};
}

std::vector<Fields> all(const ProblemList& list) {
    std::vector<Fields> out;
    for (const facturador::ProblemView view : list) {
        out.push_back(fields(view));
    }
    return out;
}

TEST(ProblemList, GivesBackEveryFieldAsInserted) {
    const std::string long_message(3 << 20, 'x'); // longer than a block of the text store
    const std::string long_id = std::string(70000, 'I') + "\n|'\xC3\xA9";
    const std::vector<Problem> cases = {
        make(E, 2, "1003", "Neto", "El valor \"x\" no es un número."),
        make(W, 1, std::nullopt, std::nullopt, "Falta la columna \"Facturar\"."),
        make(E, 7, "", "", ""), // empty texts are texts, not absent ones
        make(W, 3, "1003", "Neto", "El valor \"x\" no es un número."), // the same texts again
        make(E, 5, long_id, "ID", long_message),
        make(W, 9, "A-1", std::nullopt, "Otra línea\nde texto", 4), // position before the row
        make(E, std::size_t{1} << 40, "z", "IVA", "fila lejana", (std::size_t{1} << 40) + 3),
        make(W, 4, "1003", "Neto", long_message + "y"), // a long text that differs at its end
    };
    ProblemList list;
    for (const Problem& p : cases) {
        list.push_back(p);
    }
    ASSERT_EQ(list.size(), cases.size());
    EXPECT_EQ(list.errors(), 4u);
    EXPECT_EQ(list.warnings(), 4u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(fields(list[i]), fields(cases[i])) << "problem " << i;
    }
    // The same through the iterator and the initializer list.
    std::vector<Fields> expected;
    for (const Problem& p : cases) {
        expected.push_back(fields(p));
    }
    EXPECT_EQ(all(list), expected);
    const ProblemList copy = list;
    EXPECT_EQ(all(copy), expected);
    EXPECT_EQ(all(ProblemList{cases[0], cases[1]}),
              (std::vector<Fields>{expected[0], expected[1]}));

    // An ID given afterwards (the check learns a row's ID only once the row is read).
    list.set_id(1, "77");
    EXPECT_EQ(list[1].id, "77");
    EXPECT_EQ(list[0].id, "1003");
}

TEST(ProblemList, SortsByRowErrorsFirstThenInTheOrderFound) {
    struct Case {
        const char* name;
        std::vector<Problem> in;
        std::vector<std::string> out; // messages in the expected order
    };
    const std::vector<Case> cases = {
        {"already sorted", {make(E, 2, "1", "A", "a"), make(W, 3, "1", "A", "b")}, {"a", "b"}},
        {"a warning before an error of its row",
         {make(W, 2, "1", "A", "w1"), make(E, 2, "1", "B", "e1"), make(W, 2, "1", "C", "w2"),
          make(E, 2, "1", "D", "e2")},
         {"e1", "e2", "w1", "w2"}},
        {"problems of whole invoices found after the reading",
         {make(E, 2, "1", "A", "r2"), make(W, 4, "2", "A", "r4"), make(E, 6, "3", "A", "r6"),
          make(W, 5, "2", std::nullopt, "late5"), make(E, 4, "2", std::nullopt, "late4e"),
          make(W, 2, "1", std::nullopt, "late2w"), make(W, 1, std::nullopt, "Facturar", "h")},
         {"h", "r2", "late2w", "late4e", "r4", "late5", "r6"}},
        {"rows out of order from the start",
         {make(W, 9, "x", std::nullopt, "9w"), make(E, 3, "x", std::nullopt, "3e"),
          make(W, 3, "x", std::nullopt, "3w"), make(E, 9, "x", std::nullopt, "9e"),
          make(E, 3, "x", std::nullopt, "3e2")},
         {"3e", "3e2", "3w", "9e", "9w"}},
        {"rows beyond 2^31",
         {make(W, std::size_t{1} << 40, "x", std::nullopt, "far w"),
          make(E, 3, "x", std::nullopt, "3e"),
          make(E, std::size_t{1} << 40, "x", std::nullopt, "far e"),
          make(W, 3, "x", std::nullopt, "3w"),
          make(E, (std::size_t{1} << 31) + 1, "y", "A", "mid")},
         {"3e", "3w", "mid", "far e", "far w"}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        ProblemList list;
        for (const Problem& p : c.in) {
            list.push_back(p);
        }
        list.sort_by_row();
        std::vector<std::string> messages;
        for (const facturador::ProblemView p : list) {
            messages.emplace_back(p.message);
        }
        EXPECT_EQ(messages, c.out) << c.name;
        // Every field travels with its record.
        for (const facturador::ProblemView p : list) {
            const auto in = std::find_if(c.in.begin(), c.in.end(),
                                         [&](const Problem& q) { return q.message == p.message; });
            ASSERT_NE(in, c.in.end());
            EXPECT_EQ(fields(p), fields(*in)) << c.name;
        }
    }
}

TEST(ProblemList, PutsErrorsFirstKeepingTheirOrder) {
    ProblemList list{make(W, 1, std::nullopt, std::nullopt, "w1"), make(E, 2, "1", "A", "e2"),
                     make(W, 3, "2", "B", "w3"), make(E, 4, "3", "C", "e4"),
                     make(E, 9, "4", std::nullopt, "e9")};
    list.errors_first();
    std::vector<std::string> messages;
    for (const facturador::ProblemView p : list) {
        messages.emplace_back(p.message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"e2", "e4", "e9", "w1", "w3"}));
    EXPECT_EQ(list[1].column, "C");
    EXPECT_EQ(list[4].id, "2");
}

// Many problems of few texts, as a sheet wrong on every row gives: every one comes back in
// row order with its own ID, and the shared texts are kept once.
TEST(ProblemList, ManyProblemsSortedWithTheirOwnFields) {
    ProblemList list;
    const std::size_t rows = 50000;
    for (std::size_t r = 2; r < rows; ++r) {
        list.add(E, std::to_string(r / 3), r, "Neto", "La celda está vacía.");
        list.add(W, std::to_string(r / 3), r, "Fecha", "Fecha lejana " + std::to_string(r % 17));
    }
    // Problems of whole invoices, found after the reading, on every tenth row backwards.
    for (std::size_t r = rows - 1; r >= 2; r -= 10) {
        list.add(E, std::to_string(r / 3), r, std::nullopt, "Total " + std::to_string(r));
        if (r < 12) {
            break;
        }
    }
    list.sort_by_row();
    std::size_t late = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const facturador::ProblemView p = list[i];
        ASSERT_EQ(p.id, std::to_string(p.row / 3)) << i;
        if (i > 0) {
            const facturador::ProblemView q = list[i - 1];
            ASSERT_TRUE(q.row < p.row || (q.row == p.row && !(q.severity == W && p.severity == E)))
                << i;
            // Within a row, the error found first (while reading) stays first.
            if (q.row == p.row && q.severity == E && p.severity == E) {
                EXPECT_EQ(q.message, "La celda está vacía.") << i;
                EXPECT_EQ(p.message, "Total " + std::to_string(p.row)) << i;
                ++late;
            }
        }
    }
    EXPECT_EQ(late, (rows - 1 - 2) / 10 + 1);
    EXPECT_EQ(list.size(), 2 * (rows - 2) + late);
}

} // namespace
