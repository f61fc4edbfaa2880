#pragma once

#include <QWidget>

namespace murmly {

class Motion;

// The option card of the settings tabs: draws the selectable card style behind its content,
// tracks the pointer itself, and reports a click anywhere on it that no button inside took.
class SettingsCard : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool selected READ isSelected WRITE setSelected)
    Q_PROPERTY(bool hovering READ isHovering)

public:
    explicit SettingsCard(QWidget* parent = nullptr);

    bool isSelected() const noexcept { return isSelected_; }
    void setSelected(bool selected);
    bool isHovering() const noexcept { return isHovering_; }

signals:
    void clicked();
    void hoveringChanged(bool hovering);

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void setHovering(bool hovering);

    bool isSelected_ = false;
    bool isHovering_ = false;
    // The selection and hover looks ease in and out over 0.15 s.
    Motion* selection_;
    Motion* hover_;
    bool pressed_ = false;
};

}  // namespace murmly
