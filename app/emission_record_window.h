// The "Registro de emisiones" window over the journal's entries.

#pragma once

#include "actions/emission_record.h"
#include "actions/front_end.h"

#include <QWidget>

#include <cstddef>
#include <memory>
#include <vector>

class QComboBox;
class QLabel;
class QTableView;

namespace app {

// "Registro de emisiones": a non-modal top-level window over the working folder's emission
// journal, as `quenfa-cli emitidas` lists it (unknown outcomes first, highlighted), with
// filters by environment, represented CUIT and state. "Actualizar" reads the journal again
// (read-only: a run may be writing it); a double click on an entry opens the folder of its
// result file (actions::open_result_folder).
class EmissionRecordWindow : public QWidget {
public:
    EmissionRecordWindow(actions::EmissionRecord record, actions::Dialogs& dialogs,
                         QWidget* parent = nullptr);

    // Reads the journal again, keeping the filters as chosen. A journal that can no longer be
    // read is told by a notice and the window keeps what it showed.
    void reload();
    // The filters as the three boxes choose them.
    actions::RecordFilter filter() const;
    // The entry on row `row` of the table (as filtered), nullptr when there is none.
    const facturador::JournalEntry* entry_at(int row) const;

private:
    void fill_choices();
    void apply_filter();

    actions::Dialogs& dialogs_;
    std::shared_ptr<const actions::EmissionRecord> record_;
    std::shared_ptr<const std::vector<std::size_t>> rows_;
    QComboBox* environment_ = nullptr;
    QComboBox* cuit_ = nullptr;
    QComboBox* state_ = nullptr;
    QLabel* summary_ = nullptr;
    QTableView* view_ = nullptr;
};

// Creates and shows one more record window over `record` (deleted when closed; closing it
// never ends the program).
EmissionRecordWindow* open_emission_record_window(actions::EmissionRecord&& record,
                                                  actions::Dialogs& dialogs);

} // namespace app
