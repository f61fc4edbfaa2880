#pragma once

#include "Murmly/Core/MurmlyError.hpp"

#include <QObject>
#include <QString>

#include <optional>

namespace murmly {

// The error the interface currently shows, one at a time: a new one replaces the old, and an
// error stays until dismiss(). Lives on the GUI thread; present() may be called from any thread
// and then takes effect there, in the order of the calls.
class ErrorPresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showingError READ showingError NOTIFY showingErrorChanged)
    Q_PROPERTY(QString currentErrorDescription READ currentErrorDescription NOTIFY currentErrorChanged)

public:
    explicit ErrorPresenter(QObject* parent = nullptr);

    const std::optional<MurmlyError>& currentError() const noexcept { return currentError_; }
    bool showingError() const noexcept { return showingError_; }
    // The description of the current error; empty when there is none.
    QString currentErrorDescription() const;

    // Shows the error: currentErrorChanged is emitted every time, also for an error equal to the
    // one shown; showingErrorChanged only when nothing was shown before.
    void present(const MurmlyError& error);
    // Clears the error: currentErrorChanged every time, showingErrorChanged only when one was shown.
    void dismiss();

signals:
    void currentErrorChanged();
    void showingErrorChanged();

private:
    void presentHere(const MurmlyError& error);

    std::optional<MurmlyError> currentError_;
    bool showingError_ = false;
};

}  // namespace murmly
