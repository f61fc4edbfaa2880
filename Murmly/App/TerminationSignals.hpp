#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace murmly {

// Turns SIGTERM (logout, shutdown, `kill`), SIGINT and SIGHUP into a signal on the GUI thread, so
// that the application ends through its event loop and finishes what it holds (a dictation in
// flight, unsaved history, the clipboard) instead of dying where it stands. One per process; the
// handlers go back to the default ones when it is destroyed, so a second signal after that ends
// the process at once.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void received(int signal);

private:
    void readSignal();

    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace murmly
