// Tests of the token and sign actions: loading them from a file and refreshing them.

#include "actions/credentials.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_certifier.h"
#include "tests/support/fake_server.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using common::NoticeKind;
using test_support::certifier_answer;
using test_support::CertifierEnv;
using test_support::FakeMainWindow;
using test_support::FakeServer;
using test_support::RecordedNotice;
using test_support::ScriptedDialogs;
using test_support::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// This notice is already recorded when actions::worker returns, while kCompleted is still waiting
// in dialogs_.posted. The lists compared below depend on that order.
const RecordedNotice kStored{NoticeKind::Information, "Certificador",
                             "Token y Sign generados y guardados en 'tys.json'."};
const RecordedNotice kCompleted{NoticeKind::Information, "Refresco completado",
                                "Token y Sign renovados correctamente."};
const RecordedNotice kNotGenerated{NoticeKind::Error, "Error al refrescar",
                                   "El archivo con Token/Sign no se pudo generar."};

// The two expiries sort the credentials for the tests that switch environment: a file with kFresh
// (2030) brings no offer to refresh, one with kOld (2020) does.
const std::string kFresh = certifier_answer("NUEVO", "FIRMA", "2030-01-01T00:00:00Z");
const std::string kOld = certifier_answer("VIEJO", "VIEJA", "2020-01-01T00:00:00Z");

// --- load_token_sign --------------------------------------------------------------------

class LoadTokenSign : public test_support::InTempDir {
protected:
    FakeMainWindow state_;
    ScriptedDialogs dialogs_;

    // Queues the path that the scripted file dialog gives back, then runs the action. The answer
    // has to be queued first, because the action asks for it during the call; an empty string
    // plays a cancelled dialog.
    void load(const std::string& answer) {
        dialogs_.file_answers.push_back(answer);
        actions::load_token_sign(state_, dialogs_);
    }
    // Compares with the placeholders that the fake window starts with. Nothing resets the window
    // between rounds, so one call after a loop covers each round before it.
    void expect_fields_untouched() {
        EXPECT_EQ(state_.token_, "Ejemplo-de-tu-token");
        EXPECT_EQ(state_.sign_, "Ejemplo-de-tu-sign");
        EXPECT_EQ(state_.title_, "Quenfa");
    }
};

TEST_F(LoadTokenSign, FillsTokenAndSignOnly) {
    // The expiry is text that is no date, and the load still succeeds. This action wants the
    // member to be present, as the next test but one shows, but does not judge its value.
    write_text("elegido.json", certifier_answer("T1", "S1", "no se mira", ""));
    load("elegido.json");
    ASSERT_EQ(dialogs_.file_dialogs.size(), 1u);
    ASSERT_EQ(dialogs_.file_dialogs[0].size(), 1u);
    EXPECT_EQ(dialogs_.file_dialogs[0][0].name, "JSON files");
    EXPECT_EQ(dialogs_.file_dialogs[0][0].pattern, "*.json");
    EXPECT_EQ(state_.token_, "T1");
    EXPECT_EQ(state_.sign_, "S1");
    // A file chosen by hand leaves the title alone; the "(Token actualizado)" mark belongs to
    // sync_from_file_safe.
    EXPECT_EQ(state_.title_, "Quenfa");
    EXPECT_THAT(dialogs_.notices,
                ElementsAre(RecordedNotice{NoticeKind::Information, "Éxito",
                                           "Token y Sign cargados exitosamente."}));
}

TEST_F(LoadTokenSign, CancelledDialogAsksForAFile) {
    load("");
    EXPECT_THAT(dialogs_.notices,
                ElementsAre(RecordedNotice{NoticeKind::Error, "Error",
                                           "Por favor, seleccione un archivo JSON válido."}));
    expect_fields_untouched();
}

TEST_F(LoadTokenSign, MissingMemberOrNotJsonIsReportedAsCorrupt) {
    // Three ways to reach the same message: valid JSON that has both credentials but no
    // expirationTime, text that is not JSON, and a complete document behind a UTF-8 byte order
    // mark. The last one shows that the mark is not skipped.
    const std::pair<std::string, std::string> files[] = {
        {"sin-expiracion.json",
         R"({"response_dict":{"loginTicketResponse":{"credentials":{"token":"t","sign":"s"},)"
         R"("header":{}}}})"},
        {"texto.json", "token: abc"},
        {"bom.json", "\xEF\xBB\xBF" + certifier_answer("t", "s", "x")},
    };
    for (const auto& [name, content] : files) {
        write_text(name, content);
        // ElementsAre matches the whole list, so a notice left from the previous file would fail
        // this round.
        dialogs_.notices.clear();
        load(name);
        EXPECT_THAT(dialogs_.notices,
                    ElementsAre(RecordedNotice{
                        NoticeKind::Error, "Error",
                        "El archivo JSON no contiene la información requerida o está corrupto."}))
            << name;
    }
    expect_fields_untouched();
}

TEST_F(LoadTokenSign, OtherFailuresShowTheirDescription) {
    // Here the JSON parses and has the expected names, but credentials is an array where an object
    // is needed. That is told apart from a missing member and gets its own description.
    write_text("arreglo.json",
               R"({"response_dict":{"loginTicketResponse":{"credentials":[],"header":{}}}})");
    // The byte E9 is "é" in Latin-1 but an incomplete sequence in UTF-8, so the text cannot be
    // read as JSON. The third name in the loop is a file that was never written.
    write_text("latin1.json", "{\"a\": \"caf\xe9\"}");
    for (const char* name : {"arreglo.json", "latin1.json", "no-existe.json"}) {
        dialogs_.notices.clear();
        load(name);
        ASSERT_EQ(dialogs_.notices.size(), 1u) << name;
        EXPECT_EQ(dialogs_.notices[0].kind, NoticeKind::Error);
        EXPECT_EQ(dialogs_.notices[0].title, "Error");
        // Only the file name is pinned, since the rest of the description varies with the cause.
        // The next check keeps these failures out of the "corrupto" message of the previous test.
        EXPECT_THAT(dialogs_.notices[0].text, HasSubstr(name));
        EXPECT_THAT(dialogs_.notices[0].text, ::testing::Not(HasSubstr("corrupto")));
    }
    expect_fields_untouched();
}

// --- sync_from_file_safe ----------------------------------------------------------------

class SyncFromFile : public LoadTokenSign {};

TEST_F(SyncFromFile, FillsFieldsAndMarksTheTitle) {
    write_text("tys.json", kFresh);
    // Here the path is given by the caller, so no file dialog is involved. Success raises no
    // notice; the changed title is what tells the user.
    actions::sync_from_file_safe(state_, dialogs_, "tys.json");
    EXPECT_EQ(state_.token_, "NUEVO");
    EXPECT_EQ(state_.sign_, "FIRMA");
    EXPECT_EQ(state_.title_, "Quenfa (Token actualizado)");
    EXPECT_TRUE(dialogs_.notices.empty());
}

TEST_F(SyncFromFile, ReportsMissingPathMemberOrBadFile) {
    // No path at all is a warning, unlike the two errors that follow. The notices are not cleared
    // between the three calls, so their indexes below follow the order of the calls.
    actions::sync_from_file_safe(state_, dialogs_, std::nullopt);
    write_text("sin-token.json",
               R"({"response_dict":{"loginTicketResponse":{"credentials":{"sign":"s"},)"
               R"("header":{"expirationTime":"x"}}}})");
    actions::sync_from_file_safe(state_, dialogs_, "sin-token.json");
    write_text("roto.json", "{");
    actions::sync_from_file_safe(state_, dialogs_, "roto.json");
    ASSERT_EQ(dialogs_.notices.size(), 3u);
    EXPECT_EQ(dialogs_.notices[0],
              (RecordedNotice{NoticeKind::Warning, "Token no disponible",
                              "No se encontró archivo TYS para leer Token/Sign."}));
    // The text after the colon is the name of the absent member in single quotes, here 'token',
    // because the file has sign and expirationTime only.
    EXPECT_EQ(dialogs_.notices[1], (RecordedNotice{NoticeKind::Error, "Error",
                                                   "No se pudo actualizar token/sign: 'token'"}));
    EXPECT_EQ(dialogs_.notices[2].title, "Error");
    EXPECT_THAT(dialogs_.notices[2].text,
                ::testing::StartsWith("No se pudo actualizar token/sign: "));
    EXPECT_THAT(dialogs_.notices[2].text, HasSubstr("roto.json"));
    expect_fields_untouched();
}

// --- the refresh worker -------------------------------------------------------------------

class RefreshWorker : public LoadTokenSign {
protected:
    CertifierEnv env_;
    FakeServer server_;
    // Runs after env_ and server_ are constructed, so the server's address is known by the time
    // the certifier settings are pointed at it.
    void SetUp() override { env_.configure(server_.base_url()); }
};

TEST_F(RefreshWorker, ShowsTheCertifierNoticeThenUpdatesFieldsThenCompletes) {
    server_.push_answer({200, kFresh, "application/json", {}});
    std::vector<bool> busy;
    // The worker is called directly on the test's thread. What it posts stays in dialogs_.posted
    // until the test runs it, which lets each step be checked apart.
    actions::worker(state_, dialogs_, [&busy](bool b) { busy.push_back(b); });

    // The certifier's notice was shown (and closed) while the worker ran; the rest is posted.
    EXPECT_THAT(dialogs_.notices, ElementsAre(kStored));
    EXPECT_EQ(state_.token_, "Ejemplo-de-tu-token");
    // In order: the field update, the completion notice, and the call that reports busy as false.
    // The fields keep their placeholders until the first of them runs.
    ASSERT_EQ(dialogs_.posted.size(), 3u);

    // Takes the function out of the queue before calling it, so the queue is already consistent if
    // the function posts more work.
    auto run_next = [this] {
        auto fn = std::move(dialogs_.posted.front());
        dialogs_.posted.pop_front();
        fn();
    };
    run_next(); // the field update
    EXPECT_EQ(state_.token_, "NUEVO");
    EXPECT_EQ(state_.sign_, "FIRMA");
    EXPECT_EQ(state_.title_, "Quenfa (Token actualizado)");
    EXPECT_THAT(dialogs_.notices, ElementsAre(kStored));
    run_next(); // the completion notice
    EXPECT_THAT(dialogs_.notices, ElementsAre(kStored, kCompleted));
    // Busy goes off after the completion notice, not before it. The worker itself reports only
    // false; the true comes from refresh_and_update_gui, as the background test shows.
    EXPECT_TRUE(busy.empty());
    run_next();
    EXPECT_THAT(busy, ElementsAre(false));
}

TEST_F(RefreshWorker, FailedCallWithAnOlderFileIsOneNoticeInPlainWords) {
    // An older file on disk must not pass for the result of the failed call: its credentials stay
    // out of the fields, no completion notice follows, and its bytes are left as they were.
    write_text("tys.json", kOld);
    server_.push_answer({503, "", "text/plain", {}});
    actions::worker(state_, dialogs_);
    dialogs_.run_posted();
    EXPECT_THAT(dialogs_.notices,
                ElementsAre(RecordedNotice{NoticeKind::Error, "Error al refrescar",
                                           "el certificador respondió 503: servicio no "
                                           "disponible; intente de nuevo en unos minutos"}));
    expect_fields_untouched();
    EXPECT_EQ(test_support::read_text("tys.json"), kOld);
}

TEST_F(RefreshWorker, FirstRefreshWithoutFileAndFailingCall) {
    // Status 200 is not enough: a body without the credentials is a failure too. The message shows
    // the body indented by two spaces, so the one-line object sent here comes back on three lines.
    server_.push_answer({200, "{\"result\": null}", "application/json", {}});
    actions::worker(state_, dialogs_);
    dialogs_.run_posted();
    EXPECT_THAT(dialogs_.notices,
                ElementsAre(RecordedNotice{NoticeKind::Error, "Error al refrescar",
                                           "Error en respuesta del servidor:\n{\n"
                                           "  \"result\": null\n}"}));
    expect_fields_untouched();
}

TEST_F(RefreshWorker, TitleMarksOnlyTheLastRefreshThatSucceeded) {
    server_.push_answer({200, kFresh, "application/json", {}});
    actions::worker(state_, dialogs_);
    dialogs_.run_posted();
    EXPECT_EQ(state_.title_, "Quenfa (Token actualizado)");
    // The second refresh fails after one that worked. The title loses its mark, going back from
    // "Quenfa (Token actualizado)" to "Quenfa", so it speaks of the latest attempt and not of the
    // token in the fields.
    server_.push_answer({503, "", "text/plain", {}});
    actions::worker(state_, dialogs_);
    dialogs_.run_posted();
    EXPECT_EQ(state_.title_, "Quenfa");
    // The fields keep the token of the refresh that succeeded.
    EXPECT_EQ(state_.token_, "NUEVO");
}

TEST_F(RefreshWorker, SettingsFailureIsTheOnlyNotice) {
    // Has to come after SetUp, which configures the certifier settings. The request count of 0
    // below shows that the worker gives up before it contacts the server.
    test_support::unset_setting("URL_CERTIFICADOR");
    actions::worker(state_, dialogs_);
    dialogs_.run_posted();
    EXPECT_THAT(dialogs_.notices,
                ElementsAre(RecordedNotice{NoticeKind::Error, "Error al refrescar",
                                           "Falta la variable URL_CERTIFICADOR en .env"}));
    EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(RefreshWorker, MissingPrerequisitesStartNoWorker) {
    // Without the certificate the refresh is refused before start_thread is called. The
    // in-progress state must not stay set after a refusal, because a press made during a refresh
    // is ignored.
    std::filesystem::remove("cert.pem");
    bool started = false;
    actions::RefreshOptions options;
    options.start_thread = [&started](std::function<void()>) { started = true; };
    EXPECT_FALSE(actions::refresh_and_update_gui(state_, dialogs_, options));
    EXPECT_FALSE(started);
    EXPECT_FALSE(actions::refresh_in_progress());
    EXPECT_THAT(dialogs_.notices,
                ElementsAre(RecordedNotice{
                    NoticeKind::Error, "Datos incompletos",
                    "Para refrescar el token necesitás cargar MAIL/API KEY/CUIT y los "
                    "certificados/llaves correspondientes."}));
}

// Dialogs that note, at every post, whether a refresh still counts as in progress.
class InProgressAtPostDialogs : public ScriptedDialogs {
public:
    std::vector<bool> in_progress_at_post;
    void post(std::function<void()> fn) override {
        // Read before the work is handed on, so the value is the one that held at the moment of
        // the post. Sampling it when the work runs would prove nothing about the worker.
        in_progress_at_post.push_back(actions::refresh_in_progress());
        ScriptedDialogs::post(std::move(fn));
    }
};

// The program ends at once while a refresh is in progress and tears the dialogs down
// otherwise, so the worker must not reach them after it stops counting as in progress.
TEST_F(RefreshWorker, StaysInProgressUntilItsLastPost) {
    for (bool succeeds : {true, false}) {
        // The failing round sends a good body with status 500, so the status alone makes it fail.
        server_.push_answer({succeeds ? 200 : 500, kFresh, "application/json", {}});
        // New dialogs for each round, so that the posts recorded for the success do not count in
        // the failure.
        InProgressAtPostDialogs dialogs;
        actions::RefreshOptions options;
        options.on_busy_changed = [](bool) {};
        // Runs the worker inside the call. When refresh_and_update_gui returns the worker has
        // ended, and the check that nothing is in progress needs no waiting.
        options.start_thread = [](std::function<void()> body) { body(); };
        ASSERT_TRUE(actions::refresh_and_update_gui(state_, dialogs, options));
        // Success: field update, completion notice, busy off; failure: error notice, busy off.
        const std::vector<bool> expected(succeeds ? 3 : 2, true);
        // The length checks the number of posts and the values check the state at each one: a post
        // made too late would show as false. The certifier's notice does not go through post, so
        // it is not counted.
        EXPECT_EQ(dialogs.in_progress_at_post, expected) << "succeeds: " << succeeds;
        EXPECT_FALSE(actions::refresh_in_progress());
    }
}

// Dialogs whose post and post_and_wait queue work for the "GUI thread" (the test's thread),
// which runs it in run_until(); a worker blocks in post_and_wait until the GUI ran the notice.
class GuiLoopDialogs : public ScriptedDialogs {
public:
    void post(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
        cv_.notify_all();
    }
    // Must be called from a thread other than the one in run_until; on that thread it would wait
    // for work that nobody is left to run. The queued function refers to fn and done on this
    // call's stack, which works because the call does not return until done is true.
    void post_and_wait(std::function<void()> fn) override {
        std::unique_lock lock(mutex_);
        bool done = false;
        queue_.push_back([&] {
            fn();
            // The lock is taken only after fn has run. The mutex is not recursive, so holding it
            // during fn would block if fn posted more work.
            std::lock_guard inner(mutex_);
            done = true;
            cv_.notify_all();
        });
        cv_.notify_all();
        // Waiting releases the mutex, which lets the GUI thread take the item and later set done.
        // The predicate covers spurious wake-ups.
        cv_.wait(lock, [&] { return done; });
    }
    // Runs queued work on this thread until `stop` holds (checked after each item).
    void run_until(const std::function<bool()>& stop) {
        while (!stop()) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                // The 20 s limit turns a worker that never posts into a test failure instead of an
                // endless wait in this loop.
                if (!cv_.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return !queue_.empty(); })) {
                    ADD_FAILURE() << "nothing posted";
                    return;
                }
                fn = std::move(queue_.front());
                queue_.pop_front();
            }
            // Called after the inner block has released the mutex: the queued functions lock it
            // themselves, and the worker can go on posting while a notice is shown.
            fn();
        }
    }
    // Waits (without running anything) until some work is queued.
    bool wait_until_queued() {
        std::unique_lock lock(mutex_);
        // Returns false when 20 s pass with an empty queue. The work found stays queued for a
        // later run_until.
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !queue_.empty(); });
    }

private:
    // Guards queue_ and also the done flag of each post_and_wait call.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

// Main window state that fails the test when touched off the GUI thread.
class GuiOnlyWindow : public FakeMainWindow {
public:
    // Taken when the window is constructed, so the window has to be created on the thread that
    // plays the GUI. Only the three setters below check it; reading the fields directly does not.
    std::thread::id gui = std::this_thread::get_id();
    void set_token(const std::string& v) override {
        EXPECT_EQ(std::this_thread::get_id(), gui);
        FakeMainWindow::set_token(v);
    }
    void set_sign(const std::string& v) override {
        EXPECT_EQ(std::this_thread::get_id(), gui);
        FakeMainWindow::set_sign(v);
    }
    void set_title(const std::string& v) override {
        EXPECT_EQ(std::this_thread::get_id(), gui);
        FakeMainWindow::set_title(v);
    }
};

TEST_F(RefreshWorker, RunsInTheBackgroundAndIgnoresASecondPress) {
    server_.push_answer({200, kFresh, "application/json", {}});
    GuiOnlyWindow window;
    GuiLoopDialogs gui;
    std::vector<bool> busy;
    std::thread worker_thread;
    actions::RefreshOptions options;
    options.on_busy_changed = [&busy, &window](bool b) {
        EXPECT_EQ(std::this_thread::get_id(), window.gui);
        busy.push_back(b);
    };
    // Unlike the tests above, this one uses a real thread. The handle lives outside the lambda so
    // that the test can join it; destroying a std::thread that is still joinable ends the program.
    options.start_thread = [&worker_thread](std::function<void()> body) {
        worker_thread = std::thread(std::move(body));
    };

    ASSERT_TRUE(actions::refresh_and_update_gui(window, gui, options));
    EXPECT_TRUE(actions::refresh_in_progress());
    // Busy is reported as true during the call itself, before any queued work has run.
    EXPECT_THAT(busy, ElementsAre(true));
    // While the worker waits for the certifier's notice to be closed, a second press is
    // ignored and the fields are untouched.
    ASSERT_TRUE(gui.wait_until_queued());
    // The worker cannot have finished here: it is blocked in post_and_wait, and this thread has
    // not run the queued notice yet.
    EXPECT_FALSE(actions::refresh_and_update_gui(window, gui, options));
    EXPECT_EQ(window.token_, "Ejemplo-de-tu-token");

    // Busy starts as one entry, true, and the worker's last post adds false, making two. The
    // callback runs on this thread, so reading the vector here needs no lock.
    gui.run_until([&] { return busy.size() == 2; });
    // Joined only after the queue has been run, since the worker waits for its notice and an
    // earlier join would never return. It has to precede the in-progress check, because the last
    // post may run before the worker has cleared that state.
    worker_thread.join();
    EXPECT_THAT(busy, ElementsAre(true, false));
    EXPECT_FALSE(actions::refresh_in_progress());
    EXPECT_THAT(gui.notices, ElementsAre(kStored, kCompleted));
    EXPECT_EQ(window.token_, "NUEVO");
    EXPECT_EQ(window.title_, "Quenfa (Token actualizado)");
    // One request in all: the ignored second press sent nothing.
    EXPECT_EQ(server_.request_count(), 1u);
}

// --- one token per environment -------------------------------------------------------------

class Environments : public RefreshWorker {
protected:
    void SetUp() override {
        // The base settings come first; the testing environment then gets a name, certificate and
        // key of its own, so that either environment can be made incomplete alone.
        RefreshWorker::SetUp();
        write_text("cert_t.pem", "C");
        write_text("key_t.pem", "K");
        test_support::set_setting("CN_TESTING", "prueba");
        test_support::set_setting("CERTIFICADO_TESTING", "cert_t.pem");
        test_support::set_setting("LLAVE_TESTING", "key_t.pem");
    }
    // As the window's box does: TESTING written, then the switch.
    void tick(bool testing) {
        state_.set_testing(testing);
        test_support::set_setting("TESTING", testing ? "true" : "false");
        actions::RefreshOptions options;
        // Keeps the worker's body instead of running it. The size of started_ tells how many
        // refreshes began, and a test runs one when it chooses by calling the stored function.
        options.start_thread = [this](std::function<void()> body) { started_.push_back(body); };
        actions::switch_environment(state_, dialogs_, options);
    }
    std::vector<std::function<void()>> started_;
};

TEST_F(Environments, SwitchingLoadsThatEnvironmentsCredentialsOrOffersToRefreshThem) {
    write_text("tys.json", kFresh);
    write_text("tys_pruebas.json", certifier_answer("PRUEBA", "FPRUEBA", "2030-01-01T00:00:00Z"));
    struct Case {
        bool testing;
        const char* token;
        const char* sign;
    };
    // The return to testing in the third step shows that a switch loads the file each time and not
    // just the first time an environment is seen.
    for (const Case& c : {Case{true, "PRUEBA", "FPRUEBA"}, Case{false, "NUEVO", "FIRMA"},
                          Case{true, "PRUEBA", "FPRUEBA"}}) {
        tick(c.testing);
        EXPECT_EQ(state_.token_, c.token);
        EXPECT_EQ(state_.sign_, c.sign);
    }
    EXPECT_TRUE(dialogs_.questions.empty());
    EXPECT_TRUE(started_.empty());

    // An expired testing file: its credentials are shown, and a refresh is offered ("Sí" by
    // default); the refresh writes the testing file only.
    write_text("tys_pruebas.json", kOld);
    // Goes to production first so that the next tick is a real change to testing. The production
    // file is still current, so this step asks nothing and leaves the queued answer for the next
    // one.
    tick(false);
    dialogs_.answers.push_back(true);
    tick(true);
    EXPECT_EQ(state_.token_, "VIEJO");
    // The recorded question joins three parts with bars: the title, the text and the default
    // button.
    EXPECT_EQ(dialogs_.questions.back(),
              "Token y Sign de PRUEBAS|No hay Token y Sign vigentes para el ambiente de PRUEBAS. "
              "¿Pedirlos ahora al certificador?|Sí");
    ASSERT_EQ(started_.size(), 1u);
    // The server's answer only has to be there before started_[0]() runs, since accepting the
    // offer has not contacted the certifier yet.
    server_.push_answer(
        {200, certifier_answer("OTRO", "FOTRO", "2030-01-01T00:00:00Z"), "application/json", {}});
    started_[0]();
    dialogs_.run_posted();
    EXPECT_EQ(state_.token_, "OTRO");
    EXPECT_EQ(test_support::read_text("tys.json"), kFresh);
    EXPECT_THAT(server_.requests().back().query, HasSubstr("&testing=true&"));

    // No file at all: the placeholders; declined offer; no offer when the certifier settings
    // of that environment are incomplete.
    std::filesystem::remove("tys_pruebas.json");
    tick(false);
    // The answer is a refusal, so started_ still holds just the one refresh accepted earlier.
    dialogs_.answers.push_back(false);
    tick(true);
    EXPECT_EQ(state_.token_, "Ejemplo-de-tu-token");
    EXPECT_EQ(state_.sign_, "Ejemplo-de-tu-sign");
    EXPECT_EQ(started_.size(), 1u);
    // With the certificate gone a refresh for testing could not succeed, so none is offered. The
    // count is taken first and must be the same after switching there and back, although the
    // testing file is still absent.
    std::filesystem::remove("cert_t.pem");
    const std::size_t asked = dialogs_.questions.size();
    tick(false);
    tick(true);
    EXPECT_EQ(dialogs_.questions.size(), asked);
}

TEST_F(Environments, SwitchingTellsTheExpiryOfTheTokenItLoads) {
    // The same token text in both files (a copied file) with two expiries, then another token,
    // then none: the expiry shown is always the one of the environment switched to.
    write_text("tys.json", certifier_answer("IGUAL", "F", "2030-01-01T00:00:00Z"));
    write_text("tys_pruebas.json", certifier_answer("IGUAL", "F", "2031-06-30T12:00:00Z"));
    // The window starts with the token text that both files share and with the production expiry.
    // Code that refreshed the expiry only when the token text changed would keep 2030 in the first
    // case, where 2031 is expected.
    state_.set_token("IGUAL");
    state_.set_token_expiration("2030-01-01T00:00:00Z");
    struct Case {
        bool testing;
        std::optional<std::string> tys_pruebas; // written first; "": removed
        const char* token;
        const char* expiration;
    };
    // Each case starts from the state the previous one left, so their order matters. The files
    // written in the third case and removed in the fifth are what the later switches find.
    const Case cases[] = {
        {true, std::nullopt, "IGUAL", "2031-06-30T12:00:00Z"},
        {false, std::nullopt, "IGUAL", "2030-01-01T00:00:00Z"},
        {true, certifier_answer("OTRO", "F", "2032-02-02T00:00:00Z"), "OTRO",
         "2032-02-02T00:00:00Z"},
        {false, std::nullopt, "IGUAL", "2030-01-01T00:00:00Z"},
        {true, "", "Ejemplo-de-tu-token", ""},
    };
    // One answer is enough because only the last case asks. The expiries before it lie between
    // 2030 and 2032, and the count of questions at the end confirms it.
    dialogs_.answers.push_back(false); // the offer to refresh, when the testing file is gone
    for (const Case& c : cases) {
        if (c.tys_pruebas) {
            std::filesystem::remove("tys_pruebas.json");
            if (!c.tys_pruebas->empty()) {
                write_text("tys_pruebas.json", *c.tys_pruebas);
            }
        }
        tick(c.testing);
        EXPECT_EQ(state_.token_, c.token) << c.testing;
        EXPECT_EQ(state_.expiration_, c.expiration) << c.token;
    }
    EXPECT_EQ(dialogs_.questions.size(), 1u);
}

TEST_F(Environments, ARefreshForTheOtherEnvironmentDoesNotReachTheFields) {
    // Both are set, as the window's box does: the worker asks for the environment of the TESTING
    // setting, while the window's own state is what its result is compared with later.
    state_.set_testing(true);
    test_support::set_setting("TESTING", "true");
    server_.push_answer({200, kFresh, "application/json", {}});
    actions::worker(state_, dialogs_);
    // The box was switched back to production while the certifier answered.
    state_.set_testing(false);
    // The environments are compared when the posted update runs, not when it is queued. The window
    // changed in between, so the token stays in tys_pruebas.json and the completion notice says
    // why.
    dialogs_.run_posted();
    EXPECT_EQ(state_.token_, "Ejemplo-de-tu-token");
    // Only the last notice is compared, because the certifier's own notice about the stored file
    // comes before it.
    EXPECT_EQ(dialogs_.notices.back(),
              (RecordedNotice{NoticeKind::Information, "Refresco completado",
                              "Token y Sign renovados correctamente.\nSon del ambiente de "
                              "PRUEBAS (tys_pruebas.json): no se cargaron porque la ventana está "
                              "en el ambiente de PRODUCCIÓN."}));
}

TEST_F(Environments, TheTokenOfTheOtherEnvironmentIsNamed) {
    write_text("tys.json", kFresh);
    write_text("tys_pruebas.json", certifier_answer("PRUEBA", "FPRUEBA", "2030-01-01T00:00:00Z"));
    struct Case {
        bool testing;
        const char* token;
        std::string mismatch;
    };
    // The token's environment is found by looking for its text in the two files. "NUEVO" is in
    // tys.json, so with testing on it is a mismatch; "OTRO" is in neither file, so nothing can be
    // said about it.
    const Case cases[] = {
        {false, "NUEVO", ""},
        {true, "PRUEBA", ""},
        {false, "OTRO", ""}, // loaded from elsewhere: nothing to tell
        {true, "NUEVO",
         "El Token y Sign cargados son los del ambiente de PRODUCCIÓN y la emisión sería en el "
         "de PRUEBAS. Cambie la casilla Testing o cargue el Token y Sign de PRUEBAS."},
        {false, "PRUEBA",
         "El Token y Sign cargados son los del ambiente de PRUEBAS y la emisión sería en el de "
         "PRODUCCIÓN. Cambie la casilla Testing o cargue el Token y Sign de PRODUCCIÓN."},
    };
    for (const Case& c : cases) {
        // The fields are set directly, without tick, so the TESTING setting does not follow. The
        // answer goes by the window's state.
        state_.testing_ = c.testing;
        state_.token_ = c.token;
        EXPECT_EQ(actions::credentials_environment_mismatch(state_), c.mismatch) << c.token;
    }
    // The same credentials in both files (one copied over the other): which environment the
    // token is for cannot be told, so neither environment sends it; both files are named.
    write_text("tys_pruebas.json", kFresh);
    // Both environments give the message, each naming its own file first and asking for
    // credentials of its own.
    for (bool testing : {true, false}) {
        state_.testing_ = testing;
        state_.token_ = "NUEVO";
        const std::string shown = testing ? "PRUEBAS" : "PRODUCCIÓN";
        EXPECT_EQ(actions::credentials_environment_mismatch(state_),
                  std::string("El Token cargado está en los dos archivos TYS, ") +
                      (testing ? "tys_pruebas.json (PRUEBAS) y tys.json (PRODUCCIÓN)"
                               : "tys.json (PRODUCCIÓN) y tys_pruebas.json (PRUEBAS)") +
                      ": uno es copia del otro y un Token sirve para un solo ambiente. No se "
                      "envió ninguna factura. Pida Token y Sign de " +
                      shown +
                      " con \"Refrescar Token y Sign\" (quenfa-cli token) o cargue el archivo de "
                      "ese ambiente.")
            << testing;
        state_.token_ = "OTRO"; // given apart (quenfa-cli --token): nothing to tell
        EXPECT_EQ(actions::credentials_environment_mismatch(state_), "");
    }
    // One file named for both environments is no copy.
    test_support::EnvGuard tys_testing{"TYS_FILE_TESTING"};
    // Both environments now read the same path, so finding the token in "both" files is no sign of
    // a copy. The identical contents alone would have given the message above.
    test_support::set_setting("TYS_FILE_TESTING", "tys.json");
    state_.testing_ = true;
    state_.token_ = "NUEVO";
    EXPECT_EQ(actions::credentials_environment_mismatch(state_), "");
}

} // namespace
