// The main window: the fields, the buttons that call the actions, and the testing band.

#pragma once

#include "actions/credentials.h"
#include "actions/front_end.h"
#include "app/run_progress.h"
#include "app/startup.h"
#include "pdf/render.h"

#include <QMainWindow>

#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace app {

inline constexpr const char* kIconFile = "Velk-blanco-en-fondo-negro.ico";
inline constexpr const char* kTestingTitleSuffix = " — AMBIENTE DE PRUEBAS";
inline constexpr const char* kTestingBandText =
    "Ambiente de pruebas: nada de lo que se emita tiene validez fiscal";

// The main window: its widgets hold the main window state, and each button runs one action
// with this window as the state and the injected Dialogs for everything it shows or asks.
class PDFGeneratorApp : public QMainWindow, public actions::MainWindowState {
public:
    // Builds the window from the start-up values. Loads the logo from kTempLogoFile and
    // deletes that file at once; throws common::Error when it cannot be loaded.
    PDFGeneratorApp(const actions::StartupValues& startup, actions::Dialogs& dialogs,
                    QWidget* parent = nullptr);

    std::string mail() const override;
    std::string api_key() const override;
    std::string token() const override;
    std::string sign() const override;
    std::string cuit_representante() const override;
    bool testing() const override;
    std::string csv_path() const override { return csv_path_; }
    std::string excel_path() const override { return excel_path_; }
    std::string logo_path() const override { return logo_path_; }

    void set_mail(const std::string& value) override;
    void set_api_key(const std::string& value) override;
    void set_token(const std::string& value) override;
    void set_sign(const std::string& value) override;
    void set_cuit_representante(const std::string& value) override;
    void set_testing(bool value) override;
    void set_csv_path(const std::string& value) override;
    void set_excel_path(const std::string& value) override;
    void set_logo_path(const std::string& value) override { logo_path_ = value; }
    void set_title(const std::string& title) override;
    void set_token_expiration(const std::string& expiration) override;

    // The status line at the foot: folder, sheet, environment and until when the token is
    // valid. Redrawn after every change of those and once a minute.
    void update_status();

    // One method per button.
    void open_env_editor();
    void refresh_and_update_gui();
    void load_token_sign();
    void select_csv();
    void select_excel();
    void preview_data();
    void select_logo();
    void generate_invoices();
    void generate_pdfs();
    void open_emission_record();
    void open_donation_page();
    void open_web_page();

    // The field update posted after a start-up renewal: token and sign from the TYS file.
    void sync_from_file_safe(const std::string& path);

    // Where "Generar Facturas" and "Generar PDFs" run: a worker behind a modal progress dialog.
    QtRunHost& run_host() { return run_host_; }

protected:
    // Refused while a run is going: its worker still needs the window's dialogs.
    void closeEvent(QCloseEvent* event) override;

private:
    void build_layout(const actions::StartupValues& startup);
    void load_icon();
    static void write_testing_setting(bool ticked);
    actions::RefreshOptions refresh_options();
    // The title and the testing band follow the Testing box.
    void show_environment();
    // The box changed environment: the title, the band, and that environment's credentials.
    void environment_changed();

    actions::Dialogs& dialogs_;
    ::pdf::ServiceSettings pdf_service_; // captured at start-up, for every PDF run
    std::string csv_path_;
    std::string excel_path_;
    std::string logo_path_;

    QLineEdit* mail_ = nullptr;
    QLineEdit* api_key_ = nullptr;
    QLineEdit* token_ = nullptr;
    QLineEdit* sign_ = nullptr;
    QLineEdit* cuit_ = nullptr;
    QCheckBox* testing_ = nullptr;
    QLabel* testing_band_ = nullptr; // shown while Testing is ticked
    std::string base_title_ = "Quenfa";
    QLabel* status_ = nullptr;
    std::string token_expiration_;          // of the token in the field, empty when unknown
    QPushButton* refresh_button_ = nullptr; // disabled while a token refresh runs
    QtRunHost run_host_{this};
};

} // namespace app
