#include "Murmly/Views/Widgets/UpdateAlertDriver.hpp"

#include <QApplication>
#include <QMessageBox>

namespace murmly {

UpdateAlertDriver::Message UpdateAlertDriver::updateFoundMessage(const softwareupdate::UpdateItem& item,
                                                                 const std::string& currentVersion) {
    QStringList details;
    if (item.title) details << QString::fromStdString(*item.title);
    if (item.releaseNotes) details << QString::fromStdString(*item.releaseNotes);
    if (item.link) details << "More information: " + QString::fromStdString(*item.link);
    details << "Install it with your system's package manager.";
    return {"Update Available",
            QString("Murmly %1 is available. You have %2.")
                .arg(QString::fromStdString(item.version), QString::fromStdString(currentVersion)),
            details.join("\n\n")};
}

UpdateAlertDriver::Message UpdateAlertDriver::upToDateMessage(const std::string& currentVersion) {
    return {"You're up to date!",
            QString("Murmly %1 is the newest version available.").arg(QString::fromStdString(currentVersion)), {}};
}

UpdateAlertDriver::Message UpdateAlertDriver::errorMessage(const softwareupdate::UpdateError& error) {
    return {"Update Error", "Murmly could not check for updates.", QString::fromStdString(error.description())};
}

void UpdateAlertDriver::showUpdateFound(const softwareupdate::UpdateItem& item, const std::string& currentVersion) {
    show(updateFoundMessage(item, currentVersion));
}

void UpdateAlertDriver::showUpToDate(const softwareupdate::UpdateItem&, const std::string& currentVersion) {
    show(upToDateMessage(currentVersion));
}

void UpdateAlertDriver::showUpdateError(const softwareupdate::UpdateError& error) { show(errorMessage(error)); }

void UpdateAlertDriver::show(Message message) {
    QMetaObject::invokeMethod(
        qApp,
        [message] {
            auto* box = new QMessageBox(QMessageBox::Information, message.title, message.text, QMessageBox::Ok);
            box->setObjectName("updateAlert");
            // Texts from the feed are shown as they are, never as markup.
            box->setTextFormat(Qt::PlainText);
            if (!message.informativeText.isEmpty()) {
                // Escaped and wrapped, so that the label treats it as markup of our own only.
                box->setInformativeText("<p>" + message.informativeText.toHtmlEscaped().replace('\n', "<br>") + "</p>");
            }
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->show();
            box->raise();
            box->activateWindow();
        },
        Qt::QueuedConnection);
}

}  // namespace murmly
