#include "Murmly/Pipeline/PermissionService.hpp"

#include "Platform/Audio/AudioInputEngine.hpp"
#include "Platform/Input/AccessibilityTrust.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <thread>

namespace murmly {

PermissionService::PermissionService(QObject* parent) : QObject(parent) {}

void PermissionService::setAccessibilityGranted(bool granted) {
    if (accessibilityGranted_ == granted) return;
    accessibilityGranted_ = granted;
    emit accessibilityGrantedChanged();
}

void PermissionService::setMicrophoneGranted(bool granted) {
    if (microphoneGranted_ == granted) return;
    microphoneGranted_ = granted;
    emit microphoneGrantedChanged();
}

void PermissionService::requestMicrophone(std::function<void(bool granted)> completion) {
    QPointer<PermissionService> self(this);
    std::thread([self, completion = std::move(completion)]() mutable {
        const bool granted = audio::AudioInputEngine::isInputAvailable();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, granted, completion = std::move(completion)] {
                if (self) self->setMicrophoneGranted(granted);
                if (completion) completion(granted);
            },
            Qt::QueuedConnection);
    }).detach();
}

void PermissionService::refreshAccessibility() {
    QTimer::singleShot(accessibilityRefreshDelay, this, [this] { checkAccessibilityNow(); });
}

void PermissionService::checkAccessibilityNow() {
    // Asks the X server and, in a Wayland session, the desktop portal, either of which can hang
    // for seconds: not on the GUI thread, which the answer reaches through its event loop. Only
    // the answer to the latest check counts.
    const std::uint64_t check = ++accessibilityCheck_;
    QPointer<PermissionService> self(this);
    std::thread([self, check] {
        auto trust = input::AccessibilityTrust::check();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, check, trust = std::move(trust)] {
                if (self && check == self->accessibilityCheck_) self->applyAccessibility(trust);
            },
            Qt::QueuedConnection);
    }).detach();
}

void PermissionService::applyAccessibility(const input::AccessibilityTrust::Result& trust) {
    const QString issue = QString::fromStdString(trust.reason);
    if (issue != accessibilityIssue_) {
        accessibilityIssue_ = issue;
        emit accessibilityIssueChanged();
    }
    setAccessibilityGranted(trust.trusted);
    emit accessibilityRefreshed();
}

}  // namespace murmly
