#pragma once
// A PulseAudio server of a test's own (a native socket, a 16 kHz null sink whose monitor is the
// default source), so that it can be killed, stopped or lose its microphone without taking the
// test desktop's away from the other tests. Point PULSE_SERVER at address().
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QThread>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/types.h>
#include <unistd.h>

namespace murmly::testing {

// A sound server of its own for one test, so that it can be killed or lose its microphone without
// taking the desktop's away from the other tests.
class PrivateSoundServer {
public:
    PrivateSoundServer() {
        const std::filesystem::path config = folder_ / "pulse.pa";
        std::filesystem::create_directories(folder_ / "home");
        std::ofstream(config) << "load-module module-native-protocol-unix socket=" << socket().string()
                              << " auth-anonymous=1\n"
                                 "load-module module-null-sink sink_name=private_null rate=16000 channels=1\n"
                                 "set-default-source private_null.monitor\n";
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString((folder_ / "home").string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((folder_ / "home").string()));
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        server_.setProcessEnvironment(environment);
        start();
    }
    ~PrivateSoundServer() {
        server_.kill();
        server_.waitForFinished();
        std::filesystem::remove_all(folder_);
    }
    bool ready() const { return ready_; }
    std::string address() const { return "unix:" + socket().string(); }
    bool pactl(const QStringList& arguments) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PULSE_SERVER", QString::fromStdString(address()));
        process.setProcessEnvironment(environment);
        process.start("pactl", arguments);
        return process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
    void kill() {
        server_.kill();
        server_.waitForFinished();
    }
    // The server started again on the same socket after kill(), as a user or the desktop
    // restarts a sound server that died; true once it answers.
    bool restart() {
        kill();
        start();
        return ready_;
    }
    // A hung server: the connection is accepted, nothing is ever answered.
    void pause(bool paused) { ::kill(static_cast<pid_t>(server_.processId()), paused ? SIGSTOP : SIGCONT); }

private:
    void start() {
        server_.start("pulseaudio", {"--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n", "-F",
                                     QString::fromStdString((folder_ / "pulse.pa").string()), "--disallow-exit",
                                     "--use-pid-file=no", "--realtime=no", "--high-priority=no"});
        const QDeadlineTimer deadline(30000);
        while (!(ready_ = pactl({"info"})) && !deadline.hasExpired()) QThread::msleep(100);
    }
    std::filesystem::path socket() const { return folder_ / "pulse.socket"; }
    std::filesystem::path folder_ = std::filesystem::temp_directory_path() / ("murmly-sound-" + std::to_string(::getpid()));
    QProcess server_;
    bool ready_ = false;
};

}  // namespace murmly::testing
