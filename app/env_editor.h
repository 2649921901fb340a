// The settings editor's dialog, drawn over actions/env_editor.

#pragma once

#include "actions/front_end.h"

#include <QDialog>

#include <string>
#include <utility>
#include <vector>

class QLineEdit;

namespace app {

// "Editar variables de entorno": a modal form with one field per key of the settings template
// (or the built-in list). "Guardar" saves through actions::save_env_editor and closes only when
// that succeeds; "Cancelar" or closing the window changes nothing. Deletes itself on close.
class EnvEditorDialog : public QDialog {
public:
    // Throws common::Error when the template cannot be read.
    EnvEditorDialog(actions::MainWindowState& state, actions::Dialogs& dialogs, QWidget* parent);

    void save();

private:
    actions::MainWindowState& state_;
    actions::Dialogs& dialogs_;
    std::vector<std::pair<std::string, QLineEdit*>> fields_; // in form order, one per key row
};

// Builds the editor over `parent` and shows it; returns at once. A template that cannot be
// read gives the error notice instead.
void open_env_editor(actions::MainWindowState& state, actions::Dialogs& dialogs, QWidget* parent);

} // namespace app
