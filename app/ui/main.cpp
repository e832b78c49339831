// miru: start-up, the message loop and shutdown of the program.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSessionManager>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLayout>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "app/core/command_text.h"
#include "app/core/kokit_engine.h"
#include "app/core/strings.h"
#include "app/robotics/plugin_host.h"
#include "app/ui/dialogs.h"
#include "app/ui/instance_server.h"
#include "app/ui/main_window.h"
#include "miru/platform/folders.h"
#include "miru/platform/keyboard.h"
#include "miru/platform/sync.h"

namespace {

using namespace miru;

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &c, 1);
}

bool constructingApp = false;

// Qt ends with abort() when no display can be opened; the program says so in
// one line and ends with 1 instead.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    if (constructingApp && type == QtFatalMsg) {
        std::fprintf(stderr, "miru: cannot open the display\n");
        std::fflush(stderr);
        ::_exit(1);
    }
    if (constructingApp && context.category && std::strncmp(context.category, "qt.qpa", 6) == 0) return;
    const QByteArray text = msg.toLocal8Bit();
    std::fprintf(stderr, "%s\n", text.constData());
    if (type == QtFatalMsg) std::abort();
}

bool displayConfigured() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && platform[0] && std::strncmp(platform, "xcb", 3) != 0 && std::strncmp(platform, "wayland", 7) != 0)
        return true;  // offscreen, vnc and the like need no display server
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && x[0]) || (w && w[0]);
}

// The view of the start-up sequence: dialogs, keyboard state and stderr.
class QtStartupView : public core::StartupView {
public:
    void showStop(const std::string& text) override {
        std::fprintf(stderr, "miru: %s\n", text.c_str());
        ui::showMessage(nullptr, QString::fromStdString(text), ui::BoxIcon::Stop);
    }
    std::optional<core::DebugChoice> debugDialog(const core::DebugChoice& defaults) override {
        ui::DebugDialog dialog(defaults);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.choice();
    }
    bool capsLockHeld() override { return platform::capsLockOn(); }
    bool shiftCtrlHeld() override {
        // MIRU_SHIFT_CTRL=1 stands for both keys held (tests), as MIRU_CAPS_LOCK does for Caps Lock.
        if (const char* v = std::getenv("MIRU_SHIFT_CTRL"); v && v[0]) return std::strcmp(v, "0") != 0;
        const Qt::KeyboardModifiers m = QGuiApplication::queryKeyboardModifiers();
        return (m & Qt::ShiftModifier) && (m & Qt::ControlModifier);
    }
    void beep(int hz, int ms) override { ui::beep(hz, ms); }
    void warn(const std::string& line) override {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
};

// Requests of the plug-in that post to the user-interface thread.
void post(QObject* target, std::function<void()> task) {
    QMetaObject::invokeMethod(target, std::move(task), Qt::QueuedConnection);
}

}  // namespace

int main(int argc, char** argv) {
    // The command text: relative paths made absolute here, since the instance
    // that opens them may have another working folder.
    std::vector<std::string> args(argv + 1, argv + argc);
    // What the desktop passes (%U): URIs and mount points in command-text form.
    const auto mounts = core::systemMounts();
    for (std::string& a : args) a = core::launchArgument(a, mounts);
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    const std::string commandText = core::absoluteCommandText(core::commandTextFromArgs(args), cwd);

    core::KokitEngine engine;
    QtStartupView view;
    core::AppFrame frame(engine, view, core::SettingsStore(platform::configDir()));
    frame.setVersion({MIRU_VERSION_MAJOR, MIRU_VERSION_MINOR, MIRU_VERSION_PATCH});

    // A translation beside the program replaces the built-in texts.
    const std::string overlay = platform::executablePath();
    core::mutableStrings().loadOverlay(overlay.substr(0, overlay.rfind('/') + 1) + "Reso.txt");

    // Step 7: the settings.
    frame.loadSettings();

    // Step 8: one instance. The lock is held for the program's life; the
    // system frees it when this process ends in any way.
    std::unique_ptr<platform::NamedMutex> instanceLock = platform::NamedMutex::open("JJAPPMAIN");
    if (!instanceLock) {
        std::fprintf(stderr, "miru: the instance lock cannot be created\n");
        return 1;
    }
    const std::string socketPath = core::instanceSocketPath();
    if (!instanceLock->lock(0)) {
        std::string error;
        if (core::sendHandOver(socketPath, commandText, core::kHandOverTimeoutMs, error)) return 0;
        std::fprintf(stderr, "miru: %s\n", error.c_str());
        return 1;
    }

    if (!displayConfigured()) {
        std::fprintf(stderr, "miru: no display (DISPLAY and WAYLAND_DISPLAY are not set)\n");
        return 1;
    }
    qInstallMessageHandler(messageHandler);
    constructingApp = true;
    QApplication app(argc, argv);
    constructingApp = false;
    // The codec library is opened for its version (the start record names
    // it); on a thread of its own, that loading overlaps the rest of the start.
    // Started once the display's plug-in is in, so that the two loads do not
    // take turns.
    const std::jthread codecVersion([] { core::codecRuntimeVersion(); });
    QApplication::setApplicationName("miru");
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon(":/miru/icons/miru-128.png"));

    // Texts of later starts; queued by the window until it is ready.
    ui::InstanceServer server;
    std::vector<QByteArray> early;
    ui::MainWindow* window = nullptr;
    QObject::connect(&server, &ui::InstanceServer::textReceived, [&](const QByteArray& text) {
        if (window) window->commandText(text, 0);
        else early.push_back(text);
    });
    QString listenError;
    if (!server.listen(QString::fromStdString(socketPath), listenError))
        std::fprintf(stderr, "miru: later starts cannot hand over to this one: %s\n", listenError.toLocal8Bit().constData());

    // SIGTERM and SIGINT end the program the way closing the window does.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction sa{};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
    }
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
        char buf[16];
        while (::read(signalPipe[0], buf, sizeof buf) > 0) {
        }
        std::fprintf(stderr, "miru: ending on a signal\n");
        if (window) window->endOnSignal();
        else QApplication::exit(0);
    });

    // The session manager asks for our data before the session ends.
    QObject::connect(&app, &QGuiApplication::commitDataRequest, [&frame](QSessionManager&) { frame.sessionEnd(); });

    // Steps 9 to 18.
    if (!frame.startUp()) return frame.exitCode();

    // Step 19: the start-up dialog, and the main window placed as saved. The
    // window stays hidden until step 21, so it is built while the dialog
    // waits its 1000 ms: the wait then holds the building instead of
    // following it.
    auto* startupDialog = new ui::StartupDialog(
        QString::fromStdString(core::versionText(MIRU_VERSION_MAJOR, MIRU_VERSION_MINOR, MIRU_VERSION_PATCH)));
    startupDialog->show();
    std::unique_ptr<ui::MainWindow> mainWindowOwner;
    ui::MainWindow* mainWindow = nullptr;
    QTimer::singleShot(0, [&] {
        mainWindowOwner = std::make_unique<ui::MainWindow>(frame);
        mainWindow = window = mainWindowOwner.get();
        QObject::connect(mainWindow, &ui::MainWindow::quitRequested, [](int code) { QApplication::exit(code); });
        mainWindow->placeFromSettings();
        mainWindow->scanDrives();
        // Its native window, style and layout are made now, inside the wait,
        // so that showing it later only maps it.
        mainWindow->ensurePolished();
        if (QLayout* layout = mainWindow->layout()) layout->activate();
        mainWindow->createWinId();
    });

    std::unique_ptr<robotics::PluginHost> robot;
    robotics::KokitDriveRequests driveRequests;
    robotics::SerialPorts serialPorts(platform::configDir() + "/serial-ports");
    // A port opened with a log gets a window of its own ("COM%d - Log - %s").
    std::map<int, QPointer<QPlainTextEdit>> serialLogs;
    serialPorts.logSink = [&](int port, const std::string& title, const std::string& text) {
        if (!mainWindow) return;
        post(mainWindow, [mainWindow, &serialLogs, port, title, text] {
            QPointer<QPlainTextEdit>& view = serialLogs[port];
            if (!view) {
                view = new QPlainTextEdit(mainWindow);
                view->setWindowFlag(Qt::Window);
                view->setAttribute(Qt::WA_DeleteOnClose);
                view->setReadOnly(true);
                view->setObjectName(QString("serialLog%1").arg(port));
                view->resize(480, 240);
            }
            view->setWindowTitle(QString::fromStdString(title));
            view->moveCursor(QTextCursor::End);
            view->insertPlainText(QString::fromStdString(text).remove('\r'));
            view->show();
        });
    };
    bool refused = false;

    // Step 20, after the first 1000 ms: the robotics plug-in.
    // A precise timer: a coarse one may fire up to 5 % late, 50 ms here.
    QTimer::singleShot(1000, Qt::PreciseTimer, [&] {
        if (!mainWindow) return;
        const std::string pluginPath = robotics::defaultPluginPath();
        if (!pluginPath.empty() && ::access(pluginPath.c_str(), F_OK) == 0) {
            std::string error;
            robot = robotics::PluginHost::load(pluginPath, error);
            if (!robot) std::fprintf(stderr, "miru: %s\n", error.c_str());
        }
        if (robot) {
            robotics::PluginHost::Services services;
            services.drives = &driveRequests;
            services.serial = &serialPorts;
            services.post = [mainWindow](std::function<void()> task) { post(mainWindow, std::move(task)); };
            services.statusText = [mainWindow](const std::string& t) { mainWindow->setStatusText(QString::fromStdString(t)); };
            services.event = [&frame](uint16_t id, const std::string& t) { frame.log().append(id, {t}); };
            robot->setServices(std::move(services));
            robot->setDrives(mainWindow->robotDrives());
            if (!frame.startRobot(robot.get())) {
                std::fprintf(stderr, "miru: the robotics plug-in refused to start\n");
                refused = true;
                QTimer::singleShot(250, [] { QApplication::exit(1); });
                return;
            }
            mainWindow->setRobot(robot.get());
            std::fprintf(stderr, "miru: robotics plug-in \"%s\" ready: Stream and the robot menu\n",
                         robot->info().name.c_str());
        }
        // Step 21: the command line.
        if (commandText == "/IC") {
            mainWindow->startHidden();
        } else if (commandText != "/WZ") {
            mainWindow->showAsSaved();
        }
        QTimer::singleShot(500, [&] {
            startupDialog->close();
            startupDialog->deleteLater();
            mainWindow->setReady();
            if (!commandText.empty()) mainWindow->commandText(QByteArray::fromStdString(commandText), 1000);
            for (const QByteArray& t : early) mainWindow->commandText(t, 0);
            early.clear();
            std::fprintf(stderr, "miru: ready\n");
            std::fflush(stderr);
        });
    });

    // Step 22.
    const int code = QApplication::exec();
    server.close();
    if (refused) {
        frame.endAfterRefusal();
        return 1;
    }
    // Step 23.
    frame.shutDown([&] {
        if (mainWindow) mainWindow->releaseDriveHandles();
    });
    return code;
}
