// The progress dialog and the Qt run host declared in app/run_progress.h.

#include "app/run_progress.h"

#include "facturador/journal/journal.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>
#include <thread>
#include <utility>

namespace app {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

QString number(std::size_t value) {
    return QString::number(static_cast<qulonglong>(value));
}

} // namespace

QString clock_text(long long seconds) {
    if (seconds < 0) {
        seconds = 0;
    }
    const long long hours = seconds / 3600;
    const long long minutes = seconds / 60 % 60;
    const QString secs = QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (hours > 0) {
        return QStringLiteral("%1:%2:%3")
            .arg(hours)
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(secs);
    }
    return QStringLiteral("%1:%2").arg(minutes).arg(secs);
}

// Everything the dialog draws, as the worker last reported it.
struct RunProgressDialog::Figures {
    // Invoice run.
    std::size_t position = 0; // invoice in flight or last sent (i)
    std::size_t total = 0;    // invoices to send (n)
    std::size_t issued = 0;
    std::size_t failed = 0;
    std::size_t in_flight = 0;
    std::size_t parallel = 1;
    std::string id;
    std::string cuit;
    std::string waiting; // the run waits for a series another run holds: why
    std::optional<std::chrono::steady_clock::time_point> first_sent;
    // The journal's take-in of result files no entry names, as the run opens it.
    std::size_t taken_in = 0;
    std::size_t to_take_in = 0;
    // PDF run.
    std::string folder;
    std::size_t done = 0;  // renders finished over the folders so far
    std::size_t found = 0; // files found over the folders so far
    std::size_t failures = 0;
};

// The worker's side: it records the figures under a lock and asks the GUI thread to draw them
// unless a drawing is already on its way, so a burst of reports costs one drawing.
class RunProgressDialog::Monitor : public actions::RunMonitor {
public:
    explicit Monitor(RunProgressDialog* dialog) : dialog_(dialog) {}

    void invoice_starting(const facturador::InvoiceProgress& p) override {
        update([&p](Figures& f) {
            f.position = p.position;
            f.total = p.total;
            f.id = p.id;
            f.cuit = p.cuit_representado;
            f.issued = p.issued;
            f.failed = p.failed;
            f.in_flight = p.in_flight;
            f.parallel = p.parallel;
            if (!f.first_sent) {
                f.first_sent = std::chrono::steady_clock::now();
            }
        });
    }
    void invoice_finished(const facturador::InvoiceProgress& p) override {
        update([&p](Figures& f) {
            f.issued = p.issued;
            f.failed = p.failed;
            f.in_flight = p.in_flight;
        });
    }
    void results_taking_in(std::size_t done, std::size_t total) override {
        update([&](Figures& f) {
            f.taken_in = done;
            f.to_take_in = total;
        });
    }
    void invoices_waiting(const std::string& text) override {
        update([&text](Figures& f) { f.waiting = text; });
    }
    void pdf_folder_started(const std::string& folder, std::size_t files) override {
        update([&](Figures& f) {
            f.folder = folder;
            f.found += files;
        });
    }
    void pdf_file_finished(const pdf::FileOutcome& outcome) override {
        update([&outcome](Figures& f) {
            ++f.done;
            f.failures += outcome.ok ? 0 : 1;
        });
    }
    bool stop_requested() const override { return stop.load(); }

    // GUI thread: the figures to draw now.
    Figures take() {
        std::lock_guard lock(mutex_);
        pending_ = false;
        return figures_;
    }

    std::atomic<bool> stop{false};

private:
    template <class Change> void update(Change change) {
        bool post = false;
        {
            std::lock_guard lock(mutex_);
            change(figures_);
            post = !pending_;
            pending_ = true;
        }
        if (post) {
            // Qt owns the slot object it allocates for a queued call (see app/qt_dialogs.cpp).
            // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
            QMetaObject::invokeMethod(
                dialog_, [dialog = dialog_] { dialog->refresh(); }, Qt::QueuedConnection);
        }
    }

    RunProgressDialog* const dialog_;
    std::mutex mutex_;
    Figures figures_;
    bool pending_ = false;
};

RunProgressDialog::RunProgressDialog(actions::RunKind kind, QWidget* parent)
    : QDialog(parent), kind_(kind), monitor_(std::make_unique<Monitor>(this)),
      shown_(std::make_unique<Figures>()) {
    const bool invoices = kind == actions::RunKind::Invoices;
    setObjectName(QStringLiteral("run_progress"));
    setWindowTitle(invoices ? QStringLiteral("Emitiendo facturas")
                            : QStringLiteral("Generando PDFs"));
    setModal(true);
    // No close box: the run ends only at a boundary of its work.
    setWindowFlag(Qt::WindowCloseButtonHint, false);

    auto* layout = new QVBoxLayout(this);
    auto label = [this, layout](const char* name) {
        auto* l = new QLabel(this);
        l->setObjectName(QString::fromLatin1(name));
        l->setTextFormat(Qt::PlainText); // IDs and folder names come from the user's files
        layout->addWidget(l);
        return l;
    };
    count_ = label("progress_count");
    QFont big = count_->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.2);
    count_->setFont(big);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("progress_bar"));
    bar_->setTextVisible(false);
    layout->addWidget(bar_);
    current_ = label("progress_current");
    waiting_ = label("progress_waiting");
    waiting_->setWordWrap(true); // a machine's name and a folder: it may be long
    waiting_->setVisible(false);
    totals_ = label("progress_totals");
    time_ = label("progress_time");
    status_ = label("progress_status");

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    stop_ = new QPushButton(QStringLiteral("Detener"), this);
    stop_->setObjectName(QStringLiteral("stop_button"));
    stop_->setAutoDefault(false);
    buttons->addWidget(stop_);
    layout->addLayout(buttons);
    connect(stop_, &QPushButton::clicked, this, &RunProgressDialog::ask_stop);

    clock_ = new QTimer(this);
    clock_->setInterval(1000);
    connect(clock_, &QTimer::timeout, this, &RunProgressDialog::tick);
    clock_->start();
    elapsed_.start();
    setMinimumWidth(420);
    draw();
}

RunProgressDialog::~RunProgressDialog() = default;

actions::RunMonitor& RunProgressDialog::monitor() {
    return *monitor_;
}

bool RunProgressDialog::stop_asked() const {
    return monitor_->stop.load();
}

void RunProgressDialog::ask_stop() {
    if (monitor_->stop.exchange(true)) {
        return;
    }
    stop_->setEnabled(false);
    status_->setText(kind_ == actions::RunKind::Invoices
                         ? QStringLiteral("Deteniendo: se termina la factura en curso…")
                         : QStringLiteral("Deteniendo: se terminan los PDFs en curso…"));
}

void RunProgressDialog::finish() {
    finished_ = true;
    clock_->stop();
    refresh();
    done(QDialog::Accepted);
}

void RunProgressDialog::reject() {
    // Escape and the window manager's close ask for a stop; the dialog waits for the run.
    if (finished_) {
        QDialog::reject();
        return;
    }
    ask_stop();
}

void RunProgressDialog::refresh() {
    *shown_ = monitor_->take();
    draw();
}

void RunProgressDialog::tick() {
    draw();
}

void RunProgressDialog::draw() {
    const Figures& f = *shown_;
    QString time = QStringLiteral("Tiempo transcurrido: ") + clock_text(elapsed_.elapsed() / 1000);
    if (kind_ == actions::RunKind::Invoices) {
        const std::size_t done = f.issued + f.failed;
        if (f.total == 0 && f.taken_in < f.to_take_in) {
            count_->setText(qs(facturador::take_in_progress_text(f.taken_in, f.to_take_in)));
            bar_->setRange(0, static_cast<int>(std::min<std::size_t>(f.to_take_in, 1u << 30)));
            bar_->setValue(static_cast<int>(std::min<std::size_t>(f.taken_in, 1u << 30)));
        } else if (f.total == 0) {
            count_->setText(QStringLiteral("Preparando las facturas…"));
        } else {
            count_->setText(number(f.position) + QStringLiteral(" de ") + number(f.total));
            bar_->setRange(0, static_cast<int>(std::min<std::size_t>(f.total, 1u << 30)));
            bar_->setValue(static_cast<int>(std::min<std::size_t>(done, 1u << 30)));
        }
        current_->setText(f.id.empty() ? QString()
                                       : QStringLiteral("ID ") + qs(f.id) +
                                             QStringLiteral(" · CUIT representado ") + qs(f.cuit));
        waiting_->setText(qs(f.waiting));
        waiting_->setVisible(!f.waiting.empty());
        totals_->setText(
            QStringLiteral("Emitidas: ") + number(f.issued) + QStringLiteral(" · Con error: ") +
            number(f.failed) +
            (f.parallel > 1 ? QStringLiteral(" · En curso: ") + number(f.in_flight) : QString()));
        time += QStringLiteral(" · Tiempo restante estimado: ");
        if (done > 0 && f.first_sent && f.total >= done) {
            const double per_invoice =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - *f.first_sent)
                    .count() /
                static_cast<double>(done);
            time += clock_text(
                static_cast<long long>(per_invoice * static_cast<double>(f.total - done)));
        } else {
            time += QStringLiteral("calculando…");
        }
    } else {
        count_->setText(number(f.done) + QStringLiteral(" de ") + number(f.found) +
                        QStringLiteral(" archivos"));
        if (f.found > 0) {
            bar_->setRange(0, static_cast<int>(std::min<std::size_t>(f.found, 1u << 30)));
            bar_->setValue(static_cast<int>(std::min<std::size_t>(f.done, 1u << 30)));
        }
        current_->setText(f.folder.empty() ? QString()
                                           : QStringLiteral("Carpeta: ") + qs(f.folder));
        totals_->setText(QStringLiteral("Errores: ") + number(f.failures));
    }
    time_->setText(time);
}

void QtRunHost::run(actions::RunKind kind, const std::function<void(actions::RunMonitor&)>& body) {
    RunProgressDialog dialog(kind, parent_.data());
    running_ = true;
    dialog_ = &dialog;
    const bool was_enabled = inert_ && inert_->isEnabled();
    if (was_enabled) {
        inert_->setEnabled(false);
    }
    struct Reset {
        QtRunHost* host;
        bool enable;
        ~Reset() {
            host->running_ = false;
            host->dialog_ = nullptr;
            if (enable && host->inert_) {
                host->inert_->setEnabled(true);
            }
        }
    } reset{this, was_enabled};

    std::exception_ptr failure;
    bool over = false; // GUI thread only: set by the worker's last posted call
    std::thread worker([&] {
        try {
            body(dialog.monitor());
        } catch (...) {
            failure = std::current_exception();
        }
        // Queued after everything the worker posted before, so the last figures are drawn.
        // Qt owns the slot object it allocates for a queued call (see app/qt_dialogs.cpp).
        // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
        QMetaObject::invokeMethod(
            &dialog,
            [&] {
                over = true;
                dialog.finish();
            },
            Qt::QueuedConnection);
    });
    dialog.exec();
    if (!over) {
        // The loop was ended from outside (the application is quitting): the run stops at its
        // next boundary, and what it posts meanwhile is still served.
        dialog.ask_stop();
        while (!over) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        }
    }
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace app
