// The main window declared in app/main_window.h.

#include "app/main_window.h"

#include "actions/credentials.h"
#include "actions/emission_record.h"
#include "actions/file_pickers.h"
#include "actions/generate_invoices.h"
#include "actions/generate_pdfs.h"
#include "actions/preview_data.h"
#include "actions/window_status.h"
#include "app/env_editor.h"
#include "common/error.h"
#include "common/setting_keys.h"
#include "common/settings.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>
#include <iostream>
#include <system_error>

namespace app {

namespace {

// Repeated as a literal in kStyleSheet, so the two must change together. The central widget is a
// plain QWidget, which the sheet's type selectors do not match, and gets this colour through its
// palette instead.
constexpr const char* kBackground = "#2e2e2e";
constexpr int kEntryChars = 36;

// A style sheet set on the window also reaches its child widgets and dialogs, so a message box
// parented here gets the dark background and white text. Widgets that need other colours must
// override it, as the testing band does.
const char* const kStyleSheet = R"(
QMainWindow, QFrame, QLabel, QMessageBox, QStatusBar { background-color: #2e2e2e; }
QLabel { color: white; }
)";

// Qt holds text as UTF-16 and the rest of the program uses std::string. This and str() convert as
// UTF-8, so accented letters survive the trip both ways.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}
std::string str(const QString& text) {
    return text.toStdString();
}

// Reads the logo file and removes it whatever the outcome, so no temporary file stays.
QPixmap take_logo(const char* path) {
    // The pixmap holds the decoded image in memory, so the file is no longer needed once load()
    // returns. A second call with the same path fails unless the file has been written again.
    QPixmap logo;
    bool loaded = logo.load(QString::fromUtf8(path), "PNG");
    std::error_code ec;
    // Comes before the check on `loaded` so that a file that fails to load is deleted too. The
    // error_code overload keeps a failed deletion from throwing; its result is ignored.
    std::filesystem::remove(path, ec);
    if (!loaded) {
        throw common::Error(std::string("No se pudo cargar el logo del programa: ") + path);
    }
    return logo;
}

// The parent owns the button and deletes it. The caller still has to put it in a layout and
// connect its click.
QPushButton* make_button(const QString& text, const QString& name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    return button;
}

// A full-width frame: the label on the left, 2 px below it the entry (36 characters wide,
// centred text), 3 px above and below the frame.
QLineEdit* add_input(QVBoxLayout* column, const QString& label_text, const QString& name,
                     const std::string& value, bool masked) {
    // Created without a parent: column->addWidget() below gives it one, provided the column is
    // already installed on a widget. The returned entry belongs to this frame, so callers keep the
    // pointer but must not delete it.
    auto* frame = new QFrame;
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(0, 3, 0, 3);
    layout->setSpacing(2);
    auto* label = new QLabel(label_text, frame);
    layout->addWidget(label, 0, Qt::AlignLeft);
    auto* entry = new QLineEdit(qs(value), frame);
    entry->setObjectName(name);
    entry->setAlignment(Qt::AlignCenter);
    if (masked) {
        entry->setEchoMode(QLineEdit::Password);
    }
    // 36 average characters plus the entry's frame and text margins, narrower only when the
    // column is; a narrower entry stays centred.
    int width = entry->fontMetrics().horizontalAdvance(QLatin1Char('0')) * kEntryChars + 10;
    // With a "0" 8 px wide the width is 8 * 36 + 10 = 298, so the entry grows to at most 298 px
    // and can shrink to 298 / 3 = 99 px.
    entry->setMaximumWidth(width);
    entry->setMinimumWidth(width / 3);
    entry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(entry);
    column->addWidget(frame);
    return entry;
}

// No alignment is passed, so the button stretches across the column. The gaps of neighbours add
// up: two buttons with 4 above and 4 below stand 8 px apart, because the columns' own spacing is
// 0.
void add_full_width(QVBoxLayout* column, QPushButton* button, int above, int below) {
    column->addSpacing(above);
    column->addWidget(button);
    column->addSpacing(below);
}

} // namespace

// Throws if the logo cannot be loaded, so no window exists in that case. The service settings and
// the token's expiry are stored before the body runs, because the first status line already needs
// the expiry.
PDFGeneratorApp::PDFGeneratorApp(const actions::StartupValues& startup, actions::Dialogs& dialogs,
                                 QWidget* parent)
    : QMainWindow(parent), dialogs_(dialogs), pdf_service_(startup.pdf_service),
      token_expiration_(startup.token_expiration) {
    setWindowTitle(qs(actions::window_title(false)));
    resize(600, 550);
    load_icon();
    setStyleSheet(QString::fromLatin1(kStyleSheet));
    build_layout(startup);
    // Gives the status line its first text; build_layout creates the label but leaves it empty.
    update_status();
    // "Token vencido" shows up on its own once the expiry has passed.
    auto* clock = new QTimer(this);
    connect(clock, &QTimer::timeout, this, &PDFGeneratorApp::update_status);
    // The interval is in milliseconds. An expiry can therefore show up to about a minute late,
    // unless another change redraws the line sooner.
    clock->start(60 * 1000);
}

// The name is relative, so the icon is looked for in the working directory. Unlike the logo, a
// missing icon is tolerated: the window keeps its default one and a line goes to standard output.
void PDFGeneratorApp::load_icon() {
    QImageReader reader(QString::fromUtf8(kIconFile));
    QImage image = reader.read();
    if (image.isNull()) {
        std::cout << "Icon file not found or invalid: " << kIconFile << std::endl;
        return;
    }
    setWindowIcon(QIcon(QPixmap::fromImage(image)));
}

void PDFGeneratorApp::build_layout(const actions::StartupValues& startup) {
    // Done before the first widget is created, so a logo that fails to load stops the layout at
    // its start.
    QPixmap logo = take_logo(kTempLogoFile);

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    central->setAutoFillBackground(true);
    QPalette background = central->palette();
    background.setColor(QPalette::Window, QColor(kBackground));
    central->setPalette(background);
    setCentralWidget(central);
    // This widget contains the fields and buttons, so handing it over covers them together. The
    // status bar lies outside it.
    run_host_.set_inert_while_running(central);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(10, 8, 10, 8);

    auto* main_frame = new QFrame(central);
    main_frame->setObjectName(QStringLiteral("main_frame"));
    outer->addWidget(main_frame);
    auto* main = new QVBoxLayout(main_frame);
    main->setContentsMargins(0, 0, 0, 0);
    main->setSpacing(0);

    auto* logo_label = new QLabel(main_frame);
    logo_label->setObjectName(QStringLiteral("logo"));
    logo_label->setPixmap(logo);
    main->addWidget(logo_label, 0, Qt::AlignHCenter);
    main->addSpacing(8);

    auto* welcome = new QLabel(QStringLiteral("Bienvenido al Facturador"), main_frame);
    welcome->setObjectName(QStringLiteral("welcome"));
    QFont welcome_font = welcome->font();
    // Scales the desktop's own font size instead of fixing one: a 10 pt default becomes 14 pt.
    welcome_font.setPointSizeF(welcome_font.pointSizeF() * 1.4);
    welcome_font.setBold(true);
    welcome->setFont(welcome_font);
    main->addWidget(welcome, 0, Qt::AlignHCenter);
    main->addSpacing(5);

    // Impossible to miss while Testing is ticked: nothing issued then has fiscal validity.
    testing_band_ = new QLabel(QString::fromUtf8(kTestingBandText), main_frame);
    testing_band_->setObjectName(QStringLiteral("testing_band"));
    testing_band_->setAlignment(Qt::AlignCenter);
    testing_band_->setWordWrap(true);
    // The selector names the object, so it outranks the window's general QLabel rule. It must
    // match the object name set above, or the band falls back to white on dark grey.
    testing_band_->setStyleSheet(QStringLiteral(
        "QLabel#testing_band { background: #e67e22; color: #1a1a1a; font-weight: bold; "
        "padding: 4px; border-radius: 3px; }"));
    main->addWidget(testing_band_);
    main->addSpacing(5);

    auto* edit_env = make_button(QStringLiteral("Editar variables de entorno"),
                                 QStringLiteral("edit_env_button"), main_frame);
    main->addSpacing(4);
    main->addWidget(edit_env, 0, Qt::AlignHCenter);
    main->addSpacing(6);

    auto* columns = new QHBoxLayout;
    columns->setSpacing(5);
    // The stretch factor gives the two columns the height left over by the widgets above them.
    main->addLayout(columns, 1);

    auto* left_frame = new QFrame(main_frame);
    auto* left = new QVBoxLayout(left_frame);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(0);
    auto* right_frame = new QFrame(main_frame);
    auto* right = new QVBoxLayout(right_frame);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    // Equal stretch factors share the width evenly between both columns.
    columns->addWidget(left_frame, 1);
    columns->addWidget(right_frame, 1);

    mail_ =
        add_input(left, QStringLiteral("Mail:"), QStringLiteral("mail_entry"), startup.mail, false);
    api_key_ = add_input(left, QStringLiteral("API Key:"), QStringLiteral("api_key_entry"),
                         startup.api_key, true);
    auto* refresh = make_button(QStringLiteral("Refrescar Token y Sign"),
                                QStringLiteral("refresh_token_button"), left_frame);
    add_full_width(left, refresh, 4, 4);
    // Kept as a member because refresh_options() has to reach this button long after the layout is
    // built.
    refresh_button_ = refresh;
    auto* load = make_button(QStringLiteral("Cargar Token y Sign desde JSON"),
                             QStringLiteral("load_token_button"), left_frame);
    add_full_width(left, load, 4, 4);
    token_ = add_input(left, QStringLiteral("Token:"), QStringLiteral("token_entry"), startup.token,
                       true);
    sign_ =
        add_input(left, QStringLiteral("Sign:"), QStringLiteral("sign_entry"), startup.sign, true);
    cuit_ = add_input(left, QStringLiteral("CUIT Representante:"), QStringLiteral("cuit_entry"),
                      startup.cuit_representante, false);
    left->addStretch(1);

    testing_ = new QCheckBox(QStringLiteral("Testing (ambiente de pruebas)"), right_frame);
    testing_->setObjectName(QStringLiteral("testing_check"));
    // The window's style sheet has no rule for check boxes, so the colours are set through the
    // palette.
    QPalette check_palette = testing_->palette();
    check_palette.setColor(QPalette::WindowText, QColor(Qt::gray));
    // Fusion draws the check mark area's outline from Window and its fill from Base.
    check_palette.setColor(QPalette::Window, QColor(Qt::gray));
    check_palette.setColor(QPalette::Base, QColor(kBackground));
    check_palette.setColor(QPalette::Text, QColor(Qt::white));
    testing_->setPalette(check_palette);
    // The start-up value is shown without writing TESTING; only later sets write it.
    testing_->setChecked(startup.testing);
    right->addSpacing(5);
    right->addWidget(testing_, 0, Qt::AlignHCenter);
    right->addSpacing(5);

    right->addSpacing(5);
    // One row of the table below: the caption, the object name and the method its click runs.
    struct BlockButton {
        const char* text;
        const char* name;
        void (PDFGeneratorApp::*action)();
    };
    // Rows appear from top to bottom in this order. A new button needs just a new row, as long as
    // its method takes no arguments and returns void.
    const BlockButton block[] = {
        {"Seleccionar CSV", "select_csv_button", &PDFGeneratorApp::select_csv},
        {"Seleccionar Excel", "select_excel_button", &PDFGeneratorApp::select_excel},
        {"Previsualizar Datos", "preview_button", &PDFGeneratorApp::preview_data},
        {"Seleccionar logo", "select_logo_button", &PDFGeneratorApp::select_logo},
        {"Generar Facturas", "generate_invoices_button", &PDFGeneratorApp::generate_invoices},
        {"Generar PDFs", "generate_pdfs_button", &PDFGeneratorApp::generate_pdfs},
        {"Registro de emisiones", "emission_record_button", &PDFGeneratorApp::open_emission_record},
        {"Donar", "donate_button", &PDFGeneratorApp::open_donation_page},
    };
    for (const auto& item : block) {
        auto* button =
            make_button(QString::fromUtf8(item.text), QString::fromUtf8(item.name), right_frame);
        add_full_width(right, button, 2, 2);
        // The signal carries a checked flag; Qt drops it because the methods take no parameter.
        connect(button, &QPushButton::clicked, this, item.action);
    }
    right->addSpacing(8);
    right->addStretch(1);

    auto* footer = new QLabel(QStringLiteral("En la página web podrás ver actualizaciones \n"
                                             "del programa, tutoriales y versión web."),
                              right_frame);
    footer->setObjectName(QStringLiteral("footer"));
    footer->setAlignment(Qt::AlignCenter);
    right->addWidget(footer, 0, Qt::AlignHCenter);
    right->addSpacing(4);
    auto* web = make_button(QStringLiteral("Ir a la página web"), QStringLiteral("web_button"),
                            right_frame);
    right->addWidget(web, 0, Qt::AlignHCenter);

    connect(edit_env, &QPushButton::clicked, this, &PDFGeneratorApp::open_env_editor);
    connect(refresh, &QPushButton::clicked, this, &PDFGeneratorApp::refresh_and_update_gui);
    connect(load, &QPushButton::clicked, this, &PDFGeneratorApp::load_token_sign);
    connect(web, &QPushButton::clicked, this, &PDFGeneratorApp::open_web_page);
    // clicked comes from the user's clicks and not from setChecked(), so set_testing() has to
    // repeat these two steps itself. The setting is written first, so that TESTING already agrees
    // with the box when the environment's credentials are switched.
    connect(testing_, &QCheckBox::clicked, this, [this](bool ticked) {
        write_testing_setting(ticked);
        environment_changed();
    });
    // Unlike clicked, toggled also fires when code changes the box, so the status line follows
    // both ways.
    connect(testing_, &QCheckBox::toggled, this, &PDFGeneratorApp::update_status);
    // A token typed by hand has no known expiry.
    connect(token_, &QLineEdit::textEdited, this, [this] {
        // textEdited is not emitted by setText(), so a token placed by set_token() does not pass
        // through here and lose an expiry that is still right.
        token_expiration_.clear();
        update_status();
    });

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("status_line"));
    // A long folder is cut at the window's edge instead of widening the window.
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    status_->setMinimumWidth(1);
    statusBar()->setSizeGripEnabled(false);
    statusBar()->addWidget(status_, 1);
    // Needs the check box and the band to exist already. It brings the band and the title into
    // line with the start-up value, which was set before the signals were connected.
    show_environment();
}

void PDFGeneratorApp::update_status() {
    // The label is created near the end of build_layout, so a call made before that has nothing to
    // draw on.
    if (status_ == nullptr) {
        return;
    }
    // Asked afresh on each redraw. With the error_code overload a folder that has vanished gives
    // an empty text instead of an exception, which must not escape from a slot called by Qt's
    // event loop.
    std::error_code ec;
    std::string folder = std::filesystem::current_path(ec).string();
    // The Excel sheet wins when both paths are set: with "a.csv" and "b.xlsx" the line shows
    // "b.xlsx".
    const std::string& sheet = !excel_path_.empty() ? excel_path_ : csv_path_;
    QString text = qs(actions::status_line(folder, sheet, testing(),
                                           actions::token_status_text(token(), token_expiration_)));
    status_->setText(text);
    // The label may be cut at the window's edge; the tooltip still gives the full text.
    status_->setToolTip(text);
}

// This getter and those below read the widgets directly, so an action sees what is typed at that
// moment, with no separate save step.
std::string PDFGeneratorApp::mail() const {
    return str(mail_->text());
}
std::string PDFGeneratorApp::api_key() const {
    return str(api_key_->text());
}
std::string PDFGeneratorApp::token() const {
    return str(token_->text());
}
std::string PDFGeneratorApp::sign() const {
    return str(sign_->text());
}
std::string PDFGeneratorApp::cuit_representante() const {
    return str(cuit_->text());
}
bool PDFGeneratorApp::testing() const {
    return testing_->isChecked();
}

void PDFGeneratorApp::set_mail(const std::string& value) {
    mail_->setText(qs(value));
}
void PDFGeneratorApp::set_api_key(const std::string& value) {
    api_key_->setText(qs(value));
}
// Call this before set_token_expiration(): a different token clears the stored expiry, so the
// reverse order would lose it. Setting the same token again keeps the expiry.
void PDFGeneratorApp::set_token(const std::string& value) {
    if (str(token_->text()) != value) {
        token_expiration_.clear(); // a new token's expiry is told by set_token_expiration
    }
    token_->setText(qs(value));
    update_status();
}
void PDFGeneratorApp::set_token_expiration(const std::string& expiration) {
    token_expiration_ = expiration;
    update_status();
}
// Leaves the Excel path as it is. While that path is not empty the status line goes on showing it,
// so a caller that wants the CSV shown must empty it too.
void PDFGeneratorApp::set_csv_path(const std::string& value) {
    csv_path_ = value;
    update_status();
}
void PDFGeneratorApp::set_excel_path(const std::string& value) {
    excel_path_ = value;
    update_status();
}
void PDFGeneratorApp::set_sign(const std::string& value) {
    sign_->setText(qs(value));
}
void PDFGeneratorApp::set_cuit_representante(const std::string& value) {
    cuit_->setText(qs(value));
}

void PDFGeneratorApp::set_testing(bool value) {
    // Read before setChecked(), which would otherwise hide the difference. The setting is written
    // even when the box does not change, but the credentials are switched only on a real change,
    // so a repeated call with the same value does not switch again.
    const bool changed = testing_->isChecked() != value;
    testing_->setChecked(value);
    write_testing_setting(value);
    if (changed) {
        environment_changed();
    }
}

// Rebuilds the title from base_title_ each time, so the suffix cannot pile up: "Quenfa" becomes
// "Quenfa — AMBIENTE DE PRUEBAS" and returns to "Quenfa" when the box is cleared.
void PDFGeneratorApp::show_environment() {
    const bool testing = testing_->isChecked();
    testing_band_->setVisible(testing);
    setWindowTitle(qs(base_title_ + (testing ? kTestingTitleSuffix : "")));
}

void PDFGeneratorApp::environment_changed() {
    show_environment();
    // Passes the same options as the refresh button, so a refresh started from here disables that
    // button as well.
    actions::switch_environment(*this, dialogs_, refresh_options());
}

void PDFGeneratorApp::write_testing_setting(bool ticked) {
    // The setting is stored as text, in lower case. Both ways of changing the box, by click and by
    // set_testing(), write it through here.
    common::settings::set(common::settings::key::kTesting.name, ticked ? "true" : "false");
}

// Expects the title without the testing suffix; show_environment() adds it when the box is ticked,
// so a title that already had it would show it twice.
void PDFGeneratorApp::set_title(const std::string& title) {
    base_title_ = title;
    show_environment();
    update_status();
}

void PDFGeneratorApp::open_env_editor() {
    // The qualifier is required: without it the name would find this method instead of the free
    // function. The window serves both as the state the dialog works on and as its parent, so it
    // outlives the dialog.
    app::open_env_editor(*this, dialogs_, this);
}
actions::RefreshOptions PDFGeneratorApp::refresh_options() {
    actions::RefreshOptions options;
    // One refresh at a time: the button stays disabled until the worker has posted its results.
    options.on_busy_changed = [button = QPointer<QPushButton>(refresh_button_)](bool busy) {
        // The QPointer turns null when the button is destroyed, so a notice that arrives after the
        // window has gone does nothing. The callback captures the button and not the window for
        // the same reason.
        if (button) {
            button->setEnabled(!busy);
        }
    };
    return options;
}
void PDFGeneratorApp::refresh_and_update_gui() {
    actions::refresh_and_update_gui(*this, dialogs_, refresh_options());
}
void PDFGeneratorApp::load_token_sign() {
    actions::load_token_sign(*this, dialogs_);
}
void PDFGeneratorApp::select_csv() {
    actions::select_csv(*this, dialogs_);
}
void PDFGeneratorApp::select_excel() {
    actions::select_excel(*this, dialogs_);
}
void PDFGeneratorApp::preview_data() {
    actions::preview_data(*this, dialogs_);
}
void PDFGeneratorApp::select_logo() {
    actions::select_logo(*this, dialogs_);
}
void PDFGeneratorApp::generate_invoices() {
    // Passing the run host ties the run to this window: closeEvent() asks the same object whether
    // a run is still going.
    actions::generate_invoices(*this, dialogs_, &run_host_);
}
void PDFGeneratorApp::generate_pdfs() {
    // Uses the service settings copied when the window was built, so values edited later do not
    // reach PDF runs until the program is started again.
    actions::generate_pdfs(*this, dialogs_, pdf_service_, nullptr, &run_host_);
}
void PDFGeneratorApp::open_emission_record() {
    actions::open_emission_record(dialogs_);
}
void PDFGeneratorApp::closeEvent(QCloseEvent* event) {
    // A close event counts as accepted unless ignore() is called, so returning alone would still
    // close the window. The request is not remembered: the user has to close again once the run
    // ends. A token refresh does not hold the window open; main() deals with that case after the
    // event loop ends.
    if (run_host_.running()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}
void PDFGeneratorApp::open_donation_page() {
    actions::open_web_page(dialogs_, QUENFA_DONATION_URL);
}
void PDFGeneratorApp::open_web_page() {
    actions::open_web_page(dialogs_, QUENFA_WEB_URL);
}
void PDFGeneratorApp::sync_from_file_safe(const std::string& path) {
    actions::sync_from_file_safe(*this, dialogs_, path);
}

} // namespace app
