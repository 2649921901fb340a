// The progress dialog of a long run and the Qt run host that runs it on a worker thread.

#pragma once

#include "actions/run_progress.h"

#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace app {

// The modal window shown while a long run goes on a worker thread: "Emitiendo facturas" or
// "Generando PDFs", the figures reached so far, the elapsed time (and, for invoices, an
// estimate of the time left) and "Detener". Its monitor() is what the run reports to, from
// the worker; the figures are drawn on the GUI thread at the next turn of its event loop
// (several reports before that turn are drawn once). While the run waits for a series
// another run holds, a line says so ("Esperando: otra emisión ..."). "Detener", Escape and the
// close box all ask the run to stop; the window itself closes only when finish() is called.
class RunProgressDialog : public QDialog {
public:
    RunProgressDialog(actions::RunKind kind, QWidget* parent);
    ~RunProgressDialog() override;

    actions::RunMonitor& monitor();
    // True once the user asked the run to stop.
    bool stop_asked() const;
    // Asks the run to stop, as "Detener" does.
    void ask_stop();
    // GUI thread: the run is over; draws the last figures and closes.
    void finish();

protected:
    void reject() override;

private:
    class Monitor;
    struct Figures;

    void refresh();
    void tick();
    void draw();

    actions::RunKind kind_;
    std::unique_ptr<Monitor> monitor_;
    std::unique_ptr<Figures> shown_; // the figures last drawn (GUI thread)
    QElapsedTimer elapsed_;
    QLabel* count_ = nullptr;
    QLabel* current_ = nullptr;
    QLabel* waiting_ = nullptr;
    QLabel* totals_ = nullptr;
    QLabel* time_ = nullptr;
    QLabel* status_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QPushButton* stop_ = nullptr;
    QTimer* clock_ = nullptr;
    bool finished_ = false;
};

// The window's RunHost: runs the body on a worker thread while a RunProgressDialog is open
// (modal: the main window takes no input, so no other action starts), then joins it.
// Whatever the worker shows goes through Dialogs::post_and_wait (QtDialogs: a blocking queued
// call), which the dialog's event loop serves.
class QtRunHost : public actions::RunHost {
public:
    explicit QtRunHost(QWidget* parent) : parent_(parent) {}
    // A widget disabled while a run goes (the main window's buttons), on top of the dialog's
    // modality: input that reaches the window's widgets directly still starts nothing.
    void set_inert_while_running(QWidget* widget) { inert_ = widget; }
    void run(actions::RunKind kind, const std::function<void(actions::RunMonitor&)>& body) override;
    // True while a run is going (the main window refuses to close meanwhile).
    bool running() const { return running_; }
    // The dialog of the run in progress, nullptr when none.
    RunProgressDialog* dialog() const { return dialog_; }

private:
    QPointer<QWidget> parent_;
    QPointer<QWidget> inert_;
    bool running_ = false;
    RunProgressDialog* dialog_ = nullptr;
};

// "1:05", "12:00", "1:02:03": a duration in whole seconds as the dialog shows it.
QString clock_text(long long seconds);

} // namespace app
