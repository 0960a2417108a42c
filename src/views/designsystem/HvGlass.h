#pragma once

#include "views/designsystem/HvTokens.h"

#include <QWidget>

#include <optional>

class QAbstractScrollArea;
class QPainter;
class QRectF;

namespace halvane {

// The glass surfaces. Each one asks usesGlass() every time it paints, never once for good, so
// switching it switches every surface at its next paint.
namespace Hv {

// Whether surfaces are glass or the older regular material. The other platform chose by its
// system release; here both are painted by us and no host lacks anything glass needs, so it is
// glass, unless a test switches it (GlassOverride).
bool usesGlass();

// Replaces usesGlass()'s answer until destroyed (tests of both looks). GUI thread only.
class GlassOverride
{
public:
    explicit GlassOverride(bool glass);
    ~GlassOverride();
    GlassOverride(const GlassOverride &) = delete;
    GlassOverride &operator=(const GlassOverride &) = delete;

private:
    std::optional<bool> m_previous;
};

// The card background: glass is the base colour at 85 % opacity inside a 1 px border;
// before glass it is the regular material. A radius of 0 gives square corners.
void paintGlassCard(QPainter &painter, const QRectF &rect, qreal cornerRadius,
                    const QPalette &palette);
// The tinted card: glass as above with the tint at 20 % over it; before glass only the tint
// at 10 %.
void paintTintedGlassCard(QPainter &painter, const QRectF &rect, qreal cornerRadius,
                          const QPalette &palette, const HvDynamicColor &tint);

} // namespace Hv

// Gives `widget` the card background (`hvGlassCard`): it is painted under the widget's own
// drawing on each paint. Applying it again replaces the earlier settings. The decoration is
// a child object of the widget.
void hvGlassCard(QWidget *widget, qreal cornerRadius);
void hvGlassCard(QWidget *widget, const HvDynamicColor &tint, qreal cornerRadius);

// Gives a scrolling pane the soft top edge of glass: while glass is in use and the content is
// scrolled, the content fades out under the top edge. Before glass nothing is drawn. The
// overlay is a child of the pane's viewport and takes no clicks.
void hvScrollEdgeEffect(QAbstractScrollArea *area);

// The container that gathers one screen's glass surfaces. It adds no margin, spacing or
// background on either branch; our painted surfaces need no shared container to blend.
class HvGlassGroup final : public QWidget
{
    Q_OBJECT

public:
    // Takes ownership of `content`.
    explicit HvGlassGroup(QWidget *content, QWidget *parent = nullptr);

    QWidget *content() const { return m_content; }

private:
    QWidget *m_content;
};

// A choice card the user can select (`hvSelectableCard`): accent fill at 12 % and a 2 px
// accent border inside the edge when selected, the regular material and a clear border when
// not; the same size and hit area in both states. A press anywhere on the card, its padding
// and the gaps between its children included, emits clicked().
class HvSelectableCard : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(bool selected READ isSelected WRITE setSelected NOTIFY selectedChanged)

public:
    explicit HvSelectableCard(QWidget *parent = nullptr);

    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);

    static constexpr qreal cornerRadius = 10;
    static constexpr qreal borderWidth = 2;

Q_SIGNALS:
    void clicked();
    void selectedChanged(bool selected);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    bool m_selected = false;
    bool m_pressed = false;
};

} // namespace halvane
