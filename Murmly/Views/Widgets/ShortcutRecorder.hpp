#pragma once

#include "Platform/Hotkeys/Shortcut.hpp"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QKeyEvent;
class QLabel;
class QPushButton;

namespace hotkeys {
class GlobalHotkeys;
}

namespace murmly {

// Shows the key combination of one named global shortcut and records a new one: a click (or
// Space or Enter while it has the focus) starts recording, and the next combination that leaves
// typing alone (Ctrl, Alt or Super with a key; Shift only with a key that types nothing) is made
// the shortcut at once (the old one stops working); Escape ends recording without a change.
// While it records, every global shortcut is paused, so that typing one of Murmly's own
// combinations reaches this field instead of starting a dictation; another shortcut's
// combination is refused with its name, and so are the keys Murmly pastes with. A combination that cannot be
// made global (another program holds it, the keyboard lacks the key, no display) is refused:
// the old shortcut stays in force and the reason is shown under the button. A shortcut in force
// that is not active (its grab failed at start) says so in the same place.
class ShortcutRecorder : public QWidget {
    Q_OBJECT

public:
    ShortcutRecorder(hotkeys::GlobalHotkeys& component, std::string shortcutName, QWidget* parent = nullptr);
    ~ShortcutRecorder() override;

    // Another shortcut of the component, with the name users know it by and whether its mode is
    // switched on (a mode switched off keeps its combination for when it is switched on again).
    struct OtherShortcut {
        std::string name;
        QString title;
        std::function<bool()> isSwitchedOn;
    };
    // Their combinations are refused here.
    void setOtherShortcuts(std::vector<OtherShortcut> others) { others_ = std::move(others); }

    bool isRecording() const noexcept { return isRecording_; }
    QString shortcutText() const;
    QString errorMessage() const;

    void startRecording();
    void cancelRecording();
    // Makes `shortcut` the named shortcut; on refusal keeps the old one and shows why.
    bool apply(const hotkeys::Shortcut& shortcut);

    // The combination a key press stands for: none for a lone modifier or a key without a name.
    static std::optional<hotkeys::Shortcut> shortcutFor(const QKeyEvent& event);

signals:
    void shortcutChanged();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    // A ring around the button while the field has the keyboard focus.
    void paintEvent(QPaintEvent* event) override;

private:
    static constexpr int focusRingRoom = 3;

    void refresh();
    void stopRecording();
    // Why `shortcut` cannot be this one's, or an empty text.
    QString refusal(const hotkeys::Shortcut& shortcut) const;
    void showError(const QString& message);

    hotkeys::GlobalHotkeys& component_;
    std::string name_;
    std::vector<OtherShortcut> others_;
    bool isRecording_ = false;
    QPushButton* button_;
    QLabel* error_;
};

}  // namespace murmly
