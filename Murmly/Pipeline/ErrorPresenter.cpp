#include "Murmly/Pipeline/ErrorPresenter.hpp"

#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <QMetaObject>
#include <QPointer>
#include <QThread>

namespace murmly {
namespace {

const sonaric::AppLogger& errorLog() {
    static const sonaric::AppLogger instance{"Errors"};
    return instance;
}

}  // namespace

ErrorPresenter::ErrorPresenter(QObject* parent) : QObject(parent) {}

QString ErrorPresenter::currentErrorDescription() const {
    return currentError_ ? QString::fromStdString(currentError_->description()) : QString();
}

void ErrorPresenter::present(const MurmlyError& error) {
    if (QThread::currentThread() == thread()) {
        presentHere(error);
        return;
    }
    QPointer<ErrorPresenter> self(this);
    QMetaObject::invokeMethod(
        this, [self, error] { if (self) self->presentHere(error); }, Qt::QueuedConnection);
}

void ErrorPresenter::presentHere(const MurmlyError& error) {
    // Also in the log, for a report of what went wrong (the texts never hold a key).
    errorLog().warning("shown to the user: " + error.description());
    currentError_ = error;
    emit currentErrorChanged();
    if (!showingError_) {
        showingError_ = true;
        emit showingErrorChanged();
    }
}

void ErrorPresenter::dismiss() {
    currentError_.reset();
    emit currentErrorChanged();
    if (showingError_) {
        showingError_ = false;
        emit showingErrorChanged();
    }
}

}  // namespace murmly
