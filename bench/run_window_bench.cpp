// "Generar Facturas" through the window's worker path (actions::generate_invoices with the
// window's QtRunHost: worker thread, modal progress dialog, notices posted to the GUI thread)
// issuing 200 invoices against a loopback invoicing service that answers after 50 ms, while
// a 10 ms QTimer on the GUI thread records the largest gap between two of its ticks: the
// longest the window went without its event loop turning (target: at most 100 ms).
//   bench_run_window [INVOICES] [LATENCY_MS]
// Run under QT_QPA_PLATFORM=offscreen (set by the program when unset). Prints one line per
// figure; exits 1 when the largest gap, less the time the GUI thread spent runnable but
// waiting for a CPU (from /proc/thread-self/schedstat: a loaded machine's share), is above
// 100 ms, or when the run did not issue everything. Both figures are printed.
#include "actions/generate_invoices.h"
#include "actions/plain_state.h"
#include "app/qt_dialogs.h"
#include "app/run_progress.h"
#include "bench/invoice_bench_support.h"
#include "common/settings.h"
#include "tests/support/fake_server.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The Qt dialogs with the confirmation answered yes and the notices printed, not shown.
class UnattendedDialogs : public app::QtDialogs {
public:
    std::vector<std::string> notices;
    void notice(common::NoticeKind, const std::string& title, const std::string& text) override {
        notices.push_back(title + ": " + text);
    }
    bool question(const std::string&, const std::string&) override { return true; }
    int choose(const std::string&, const std::string&, const std::vector<std::string>&, int,
               const std::string&) override {
        return 1; // "Emitir todas"
    }
};

// Nanoseconds this thread has spent waiting for a CPU while runnable (second field of
// /proc/thread-self/schedstat); 0 when the kernel does not tell.
long long runqueue_wait_ns() {
    std::ifstream in("/proc/thread-self/schedstat");
    long long on_cpu = 0;
    long long waiting = 0;
    in >> on_cpu >> waiting;
    return in ? waiting : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    const int invoices = argc > 1 ? std::atoi(argv[1]) : 200;
    const int latency_ms = argc > 2 ? std::atoi(argv[2]) : 50;
    QApplication qt(argc, argv);

    const bench_support::ScratchFolder work("quenfa-bench-run-window");
    bench_support::write_invoice_sheet("facturas.csv", invoices);

    test_support::FakeServer server;
    int counter = 0;
    server.set_handler([&](const test_support::RecordedRequest&) {
        return test_support::CannedAnswer{200, bench_support::issued_answer(++counter),
                                          "application/json",
                                          std::chrono::milliseconds(latency_ms)};
    });
    common::settings::set("URL_FACTURADOR", server.base_url());

    actions::PlainMainWindowState state;
    state.token_ = "TOKEN";
    state.sign_ = "SIGN";
    state.csv_ = "facturas.csv";
    UnattendedDialogs dialogs;
    // The program's main window is on screen before any click: fonts and style are loaded.
    QLabel window(QStringLiteral("Quenfa"));
    window.resize(600, 550);
    window.show();
    app::QtRunHost host(&window);

    // The GUI thread's pulse: the largest gap between two ticks of a 10 ms timer.
    QElapsedTimer clock;
    qint64 last = 0;
    bool measuring = false; // from the click on
    long long last_wait_ns = 0;
    qint64 largest_own = 0; // the largest gap minus the time spent waiting for a CPU
    qint64 largest = 0;
    qint64 largest_at = 0; // when the largest gap ended, from the start of the pulse
    long ticks = 0;
    std::vector<qint64> gaps;
    QTimer pulse;
    pulse.setInterval(10);
    QObject::connect(&pulse, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        const long long waited_ns = runqueue_wait_ns();
        if (!measuring) {
            last = now;
            last_wait_ns = waited_ns;
            return;
        }
        // The part of the gap in which the GUI thread was runnable but had no CPU (a loaded
        // machine) is not the program's doing; the rest is.
        const qint64 own = now - last - (waited_ns - last_wait_ns) / 1000000;
        largest_own = std::max(largest_own, own);
        last_wait_ns = waited_ns;
        gaps.push_back(now - last);
        if (now - last > largest) {
            largest = now - last;
            largest_at = now;
        }
        last = now;
        ++ticks;
    });

    QElapsedTimer wall;
    qint64 click_at = 0;
    // Started from the event loop, as a click would be, once the window has been on screen for
    // a while; gaps are counted from the click to the end of the run.
    QTimer::singleShot(500, [&] {
        wall.start();
        click_at = clock.elapsed();
        // The gap that ends at the first tick after the click counts from the click.
        last = click_at;
        last_wait_ns = runqueue_wait_ns();
        measuring = true;
        actions::generate_invoices(state, dialogs, &host);
        const double seconds = static_cast<double>(wall.elapsed()) / 1000.0;
        pulse.stop();
        std::sort(gaps.begin(), gaps.end());
        const qint64 p99 = gaps.empty() ? 0 : gaps[gaps.size() * 99 / 100];
        std::printf("invoices: %d, service latency: %d ms, requests: %zu\n", invoices, latency_ms,
                    server.request_count());
        std::printf("run time: %.2f s (%.1f ms per invoice)\n", seconds,
                    seconds * 1000.0 / std::max(1, invoices));
        std::printf("GUI ticks: %ld, largest event-loop gap: %lld ms, 99th percentile: %lld ms "
                    "(10 ms timer)\n",
                    ticks, static_cast<long long>(largest), static_cast<long long>(p99));
        std::printf("largest gap ended %lld ms after the click\n",
                    static_cast<long long>(largest_at - click_at));
        std::printf("largest gap less the GUI thread's wait for a CPU: %lld ms\n",
                    static_cast<long long>(largest_own));
        for (const std::string& notice : dialogs.notices) {
            std::printf("notice: %s\n", notice.c_str());
        }
        // On a loaded machine the raw gap includes the scheduler's delays; the verdict is on the
        // program's own share.
        const bool ok =
            largest_own <= 100 && server.request_count() == static_cast<size_t>(invoices);
        std::printf("%s\n", ok ? "OK: no stall above 100 ms" : "FAILED");
        QCoreApplication::exit(ok ? 0 : 1);
    });
    clock.start();
    pulse.start();
    return QApplication::exec();
}
