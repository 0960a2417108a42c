#pragma once

#include "views/designsystem/HvIdentityPalette.h"

#include <QPointer>
#include <QWidget>

namespace halvane {

class VMRecord;

// A VM's identity mark: its symbol in white on a rounded square filled with its identity
// palette as a diagonal gradient, inside a faint white border. The large glyph casts a soft
// shadow in the palette's start colour; the small one casts none. An unknown symbol leaves
// the square, its border and shadow without a symbol. Hidden from assistive technology: the
// row or header that shows it names the VM.
class HvOSGlyph final : public QWidget
{
    Q_OBJECT

public:
    enum class Size { small, large };
    Q_ENUM(Size)

    HvOSGlyph(const QString &symbolName, const HvIdentityPalette &palette, Size size,
              QWidget *parent = nullptr);

    QString symbolName() const { return m_symbolName; }
    void setSymbolName(const QString &symbolName);
    const HvIdentityPalette &identityPalette() const { return m_palette; }
    void setIdentityPalette(const HvIdentityPalette &palette);
    Size glyphSize() const { return m_size; }

    // Shows a VM's list symbol and palette and follows its changes (OS type, version label,
    // image source) until the record is destroyed or another is followed. The record must
    // live on the GUI thread.
    void followRecord(const VMRecord *record);

    struct Metrics
    {
        int side;
        qreal cornerRadius;
        int symbolPointSize;
        qreal shadowRadius;
        qreal shadowOffset;
    };
    static Metrics metrics(Size size);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refreshShadow();
    void takeRecord();

    QString m_symbolName;
    HvIdentityPalette m_palette;
    Size m_size;
    QPointer<const VMRecord> m_record;
    QMetaObject::Connection m_recordConnection;
};

} // namespace halvane
