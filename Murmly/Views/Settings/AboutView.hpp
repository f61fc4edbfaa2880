#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace murmly {

// The application's symbol, name, version and description, a button that starts an update
// check, and the credits. `updaterViewModel` is the update controller's observable model: an
// object with the Boolean property "canCheckForUpdates" (with a change signal) and the invokable
// "checkForUpdates()"; the button follows the property while the tab is shown. Without one the
// button stays disabled.
class AboutView : public QWidget {
    Q_OBJECT

public:
    // `checkForUpdates`, when given, is called instead of the model's invokable of that name.
    explicit AboutView(QObject* updaterViewModel, std::function<void()> checkForUpdates = {}, QWidget* parent = nullptr);

    QPushButton* checkForUpdatesButton() const { return checkButton_; }
    // One credit row: the label right-aligned in a column 120 pixels wide, then the value.
    static QWidget* creditRow(const QString& label, const QString& value, QWidget* parent);

private slots:
    void refresh();

private:
    QPointer<QObject> updaterViewModel_;
    std::function<void()> checkForUpdates_;
    QPushButton* checkButton_;
};

}  // namespace murmly
