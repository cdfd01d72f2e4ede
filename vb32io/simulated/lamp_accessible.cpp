#include "vb32io/simulated/lamp_accessible.h"

#include "vb32io/simulated/lamp_panel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>

#include <array>

namespace {

// One lamp: no widget of its own, the panel draws it.
class LampAccessible : public QAccessibleInterface {
public:
    LampAccessible(LampPanel *panel, int line)
        : m_panel(panel)
        , m_line(line)
    {
    }

    bool isValid() const override { return m_panel; }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_panel ? m_panel->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(m_panel); }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *focusChild() const override { return nullptr; }
    QVector<QPair<QAccessibleInterface *, QAccessible::Relation>>
    relations(QAccessible::Relation) const override { return {}; }

    QString text(QAccessible::Text kind) const override
    {
        return kind == QAccessible::Name ? LampPanel::lineName(m_line) : QString();
    }
    void setText(QAccessible::Text, const QString &) override {}

    QRect rect() const override
    {
        if (!m_panel)
            return {};
        const QRect lamp = LampPanel::lampRect(m_line);
        return QRect(m_panel->mapToGlobal(lamp.topLeft()), lamp.size());
    }

    QAccessible::Role role() const override { return QAccessible::CheckBox; }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!m_panel)
            return state;
        // A lamp shows the port; the user cannot switch it.
        state.checkable = true;
        state.readOnly = true;
        state.checked = m_panel->isLit(m_line);
        state.invisible = !m_panel->isVisible();
        return state;
    }

private:
    QPointer<LampPanel> m_panel;
    int m_line;
};

class LampPanelAccessible : public QAccessibleWidget {
public:
    explicit LampPanelAccessible(LampPanel *panel)
        : QAccessibleWidget(panel, QAccessible::Window)
    {
        for (int line = 0; line < LampPanel::Lines; ++line)
            m_lamps[line] = QAccessible::registerAccessibleInterface(new LampAccessible(panel, line));
    }

    // The cache deletes the panel's interface as the panel goes; the lamps'
    // have no object of their own and go with it.
    ~LampPanelAccessible() override
    {
        for (QAccessible::Id lamp : m_lamps)
            QAccessible::deleteAccessibleInterface(lamp);
    }

    int childCount() const override { return LampPanel::Lines; }

    QAccessibleInterface *child(int index) const override
    {
        return index >= 0 && index < LampPanel::Lines ? QAccessible::accessibleInterface(m_lamps[index]) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        for (int line = 0; line < LampPanel::Lines; ++line)
            if (QAccessible::accessibleInterface(m_lamps[line]) == child)
                return line;
        return -1;
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        for (int line = 0; line < LampPanel::Lines; ++line)
            if (QAccessibleInterface *lamp = child(line); lamp->rect().contains(x, y))
                return lamp;
        return nullptr;
    }

private:
    std::array<QAccessible::Id, LampPanel::Lines> m_lamps{};
};

QAccessibleInterface *lampPanelAccessible(const QString &, QObject *object)
{
    if (auto *panel = qobject_cast<LampPanel *>(object))
        return new LampPanelAccessible(panel);
    return nullptr;
}

} // namespace

void installLampAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(lampPanelAccessible);
        return true;
    }();
    (void)installed;
}

void announceLamps(LampPanel *panel, unsigned changed)
{
    QAccessibleInterface *window = QAccessible::queryAccessibleInterface(panel);
    if (!window)
        return;
    QAccessible::State checked;
    checked.checked = true;
    for (const bool lit : {false, true})
        for (int line = 0; line < LampPanel::Lines; ++line)
            if ((changed & (1u << line)) && panel->isLit(line) == lit) {
                QAccessibleStateChangeEvent event(window->child(line), checked);
                QAccessible::updateAccessibility(&event);
            }
}
