#pragma once

#include <QAbstractButton>
#include <QStringList>
#include <QWidget>

#include <functional>

class QVariantAnimation;

namespace halvane {

// Where the user stands in a short sequence of steps. The numbered style is a row of
// numbered circles joined by short lines, with a label beside each circle that has one; each
// step is a button that calls `onSelect` with its index, and a disabled button when there is
// no `onSelect`. The dots style is a row of small capsules, the current one wide. The caller
// owns the current index; a change glides over 0.18 s (jumps when animations are off).
class HvStepIndicator final : public QWidget
{
    Q_OBJECT

public:
    enum class Style { numbered, dots };
    Q_ENUM(Style)

    enum class StepState { completed, current, upcoming };
    Q_ENUM(StepState)

    // `stepCount` must not be negative (a negative count shows no steps).
    HvStepIndicator(int stepCount, int currentIndex, const QStringList &labels, Style style,
                    std::function<void(int)> onSelect = {}, QWidget *parent = nullptr);
    ~HvStepIndicator() override;

    int stepCount() const { return m_stepCount; }
    int currentIndex() const { return m_currentIndex; }
    void setCurrentIndex(int index);
    Style style() const { return m_style; }
    const QStringList &labels() const { return m_labels; }

    StepState stepState(int index) const;
    // Numbered style: one connector before every step but the first; the connector leading
    // into step i is completed once the current index reaches i.
    int connectorCount() const;
    bool isConnectorCompleted(int stepIndex) const;
    // The button of step i (numbered style), or null.
    QAbstractButton *stepButton(int index) const;
    // The current index that the drawing has reached (differs from currentIndex() only while a
    // change is gliding), as a value from the previous index (0) to the current one (1).
    qreal transitionProgress() const { return m_progress; }

    static constexpr int circleDiameter = 24;
    static constexpr int connectorMinimumLength = 20;
    static constexpr int connectorMaximumLength = 48;
    static constexpr int connectorMargin = 8;
    static constexpr int dotHeight = 6;
    static constexpr int dotWidth = 6;
    static constexpr int currentDotWidth = 18;
    static constexpr int dotSpacing = 8;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    friend class HvStepNode;
    friend class HvStepConnector;

    void buildNumbered();
    // A state's colour blended from the previous index to the current one.
    QColor blended(const std::function<QColor(int index)> &colorAt) const;

    int m_stepCount;
    int m_currentIndex;
    int m_previousIndex;
    QStringList m_labels;
    Style m_style;
    std::function<void(int)> m_onSelect;
    QList<QAbstractButton *> m_nodes;
    QList<QWidget *> m_connectors;
    QVariantAnimation *m_animation;
    qreal m_progress = 1;
};

// One numbered step: its circle and, when it has one, its label.
class HvStepNode final : public QAbstractButton
{
    Q_OBJECT

public:
    HvStepNode(HvStepIndicator *indicator, int index, const QString &label);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont labelFont(bool current) const;

    HvStepIndicator *m_indicator;
    int m_index;
    QString m_label;
};

} // namespace halvane
