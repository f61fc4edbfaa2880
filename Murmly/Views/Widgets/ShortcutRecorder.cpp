#include "Murmly/Views/Widgets/ShortcutRecorder.hpp"

#include "Murmly/Pipeline/HotkeyService.hpp"
#include "Murmly/Views/Widgets/Color.hpp"
#include "Murmly/Views/Widgets/SelectableCardStyle.hpp"
#include "Murmly/Views/Widgets/SystemStyle.hpp"
#include "Platform/Hotkeys/GlobalHotkeys.hpp"
#include "Platform/Hotkeys/HotkeyError.hpp"

#include <X11/keysym.h>

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace murmly {
namespace {

// The X keysym of a key from Qt's key code, for platforms that give no native keysym.
unsigned long keysymFromQtKey(int key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return XK_a + (key - Qt::Key_A);
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return XK_0 + (key - Qt::Key_0);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return XK_F1 + (key - Qt::Key_F1);
    switch (key) {
    case Qt::Key_Space: return XK_space;
    case Qt::Key_Return: return XK_Return;
    case Qt::Key_Tab: return XK_Tab;
    case Qt::Key_Backspace: return XK_BackSpace;
    case Qt::Key_Delete: return XK_Delete;
    case Qt::Key_Home: return XK_Home;
    case Qt::Key_End: return XK_End;
    case Qt::Key_PageUp: return XK_Prior;
    case Qt::Key_PageDown: return XK_Next;
    case Qt::Key_Left: return XK_Left;
    case Qt::Key_Right: return XK_Right;
    case Qt::Key_Up: return XK_Up;
    case Qt::Key_Down: return XK_Down;
    case Qt::Key_Comma: return XK_comma;
    case Qt::Key_Period: return XK_period;
    case Qt::Key_Slash: return XK_slash;
    case Qt::Key_Minus: return XK_minus;
    case Qt::Key_Equal: return XK_equal;
    case Qt::Key_Semicolon: return XK_semicolon;
    default: return 0;
    }
}

bool isModifierKey(int key) {
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Meta ||
           key == Qt::Key_Super_L || key == Qt::Key_Super_R || key == Qt::Key_AltGr || key == Qt::Key_CapsLock ||
           key == Qt::Key_NumLock;
}

}  // namespace

ShortcutRecorder::ShortcutRecorder(hotkeys::GlobalHotkeys& component, std::string shortcutName, QWidget* parent)
    : QWidget(parent), component_(component), name_(std::move(shortcutName)) {
    setObjectName("shortcutRecorder");
    setFocusPolicy(Qt::StrongFocus);
    auto* layout = new QVBoxLayout(this);
    // Room for the focus ring around the button.
    layout->setContentsMargins(focusRingRoom, focusRingRoom, focusRingRoom, focusRingRoom);
    layout->setSpacing(focusRingRoom + 1);
    button_ = new QPushButton(this);
    button_->setObjectName("recorderButton");
    button_->setFocusPolicy(Qt::NoFocus);
    button_->setMinimumWidth(120);
    layout->addWidget(button_, 0, Qt::AlignLeft);
    error_ = new QLabel(this);
    error_->setObjectName("recorderError");
    error_->setWordWrap(true);
    error_->setFont(SystemStyle::font(SystemStyle::TextStyle::caption2));
    error_->setStyleSheet(QString("color: %1;").arg(SystemStyle::failure(palette()).name()));
    error_->hide();
    layout->addWidget(error_);
    connect(button_, &QPushButton::clicked, this, [this] { isRecording_ ? cancelRecording() : startRecording(); });
    refresh();
}

ShortcutRecorder::~ShortcutRecorder() {
    if (isRecording_) component_.setPaused(false);
}

QString ShortcutRecorder::shortcutText() const {
    const auto shortcut = component_.shortcut(name_);
    return shortcut ? QString::fromStdString(shortcut->toString()) : QString();
}

QString ShortcutRecorder::errorMessage() const { return error_->isHidden() ? QString() : error_->text(); }

void ShortcutRecorder::refresh() {
    if (isRecording_) {
        button_->setText(tr("Type shortcut…"));
    } else {
        const QString text = shortcutText();
        button_->setText(text.isEmpty() ? tr("Record Shortcut") : text);
        // A shortcut in force that could not be grabbed (at start, before any change here) looks
        // like any other unless it says so.
        if (error_->isHidden()) {
            if (const auto error = component_.registrationError(name_)) {
                showError(tr("Not active: %1.").arg(QString::fromStdString(error->description())));
            }
        }
    }
}

void ShortcutRecorder::showError(const QString& message) {
    error_->setText(message);
    error_->setVisible(!message.isEmpty());
}

void ShortcutRecorder::startRecording() {
    if (!isRecording_) component_.setPaused(true);
    isRecording_ = true;
    showError({});
    setFocus(Qt::OtherFocusReason);
    refresh();
}

void ShortcutRecorder::stopRecording() {
    if (isRecording_) component_.setPaused(false);
    isRecording_ = false;
}

void ShortcutRecorder::cancelRecording() {
    stopRecording();
    refresh();
}

QString ShortcutRecorder::refusal(const hotkeys::Shortcut& shortcut) const {
    // The keys Murmly pastes with, and combinations that would take typing from other programs.
    if (const auto reason = HotkeyService::recordingRefusalOf(shortcut)) return QString::fromStdString(*reason) + ".";
    const QString keys = QString::fromStdString(shortcut.toString());
    for (const auto& other : others_) {
        if (other.name == name_ || component_.shortcut(other.name) != shortcut) continue;
        if (other.isSwitchedOn && !other.isSwitchedOn()) {
            // Its card hides the shortcut: say where the keys are held and how to free them.
            return tr("%1 is kept for %2, which is switched off. Choose another shortcut, or switch %2 on and "
                      "give it another one first.")
                .arg(keys, other.title);
        }
        return tr("%1 is already the shortcut of %2. Choose another shortcut.").arg(keys, other.title);
    }
    return {};
}

bool ShortcutRecorder::apply(const hotkeys::Shortcut& shortcut) {
    stopRecording();
    try {
        component_.setShortcut(name_, shortcut);
        showError({});
    } catch (const hotkeys::HotkeyError& error) {
        const QString keys = QString::fromStdString(shortcut.toString());
        switch (error.errorCase()) {
        case hotkeys::HotkeyError::Case::shortcutTaken:
            showError(tr("%1 is already used by another program. Choose another shortcut.").arg(keys));
            break;
        case hotkeys::HotkeyError::Case::keyUnavailable:
            showError(tr("%1 cannot be typed on this keyboard.").arg(keys));
            break;
        case hotkeys::HotkeyError::Case::displayUnavailable:
            showError(tr("Global shortcuts need an X11 display; none is available."));
            break;
        case hotkeys::HotkeyError::Case::refused:
            showError(QString::fromStdString(error.description()) + ".");
            break;
        }
        refresh();
        return false;
    }
    refresh();
    emit shortcutChanged();
    return true;
}

std::optional<hotkeys::Shortcut> ShortcutRecorder::shortcutFor(const QKeyEvent& event) {
    if (isModifierKey(event.key())) return std::nullopt;
    unsigned long keysym = event.nativeVirtualKey();
    if (keysym >= XK_A && keysym <= XK_Z) keysym = XK_a + (keysym - XK_A);  // the key, not the shifted letter
    if (keysym == 0) keysym = keysymFromQtKey(event.key());
    if (keysym == 0) return std::nullopt;
    unsigned modifiers = 0;
    const auto held = event.modifiers();
    if (held & Qt::ShiftModifier) modifiers |= hotkeys::Shortcut::shift;
    if (held & Qt::ControlModifier) modifiers |= hotkeys::Shortcut::control;
    if (held & Qt::AltModifier) modifiers |= hotkeys::Shortcut::alt;
    if (held & Qt::MetaModifier) modifiers |= hotkeys::Shortcut::super;
    return hotkeys::Shortcut{keysym, modifiers};
}

void ShortcutRecorder::keyPressEvent(QKeyEvent* event) {
    if (!isRecording_) {
        // The field takes the keyboard focus, so the keyboard can start it as a click does.
        const int key = event->key();
        if (event->modifiers() == Qt::NoModifier &&
            (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && isEnabled()) {
            event->accept();
            startRecording();
            return;
        }
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        cancelRecording();
        return;
    }
    const auto shortcut = shortcutFor(*event);
    if (!shortcut) return;  // a modifier alone: wait for the key
    if (const QString reason = refusal(*shortcut); !reason.isEmpty()) {
        // Still recording: the next combination is taken.
        showError(reason);
        return;
    }
    apply(*shortcut);
}

void ShortcutRecorder::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void ShortcutRecorder::focusOutEvent(QFocusEvent* event) {
    if (isRecording_) cancelRecording();
    QWidget::focusOutEvent(event);
    update();
}

void ShortcutRecorder::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    if (!hasFocus()) return;
    // The button takes no focus itself (the keys typed must reach this field): the field shows
    // where the keyboard is, in the accent, as a graphic that stands 3:1 from the window and from
    // the tint of the chosen card it sits on.
    const QColor window = palette().color(QPalette::Window);
    const QColor card = Color::over(SelectableCardStyle{true, false}.look().fill, window);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Color::readableOn(SystemStyle::accentMark(palette()), card, 3.0), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(button_->geometry()).adjusted(-2, -2, 2, 2), 6, 6);
}

}  // namespace murmly
