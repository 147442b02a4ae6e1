/*
 * A frameless, translucent dialog that shows an icon beside word-wrapped white text on a rounded,
 * mostly opaque black panel, and can be dragged with the left mouse button. setInfo chooses the
 * icon from ok, sets the text and shrinks or grows the dialog to fit. paintEvent draws the panel
 * itself, because the window's own background is translucent. The three mouse handlers share
 * m_offset and m_pressed: a press records where the cursor sits inside the window, and moves keep
 * that spot under the cursor until the release.
 */
#include "MsgBox.h"

#include "PlainLabel.h"
#include "base/Globals.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

MsgBox::MsgBox(QWidget* parent)
    : QDialog(parent)
    , m_icon(new PlainLabel(this))
    , m_text(new PlainLabel(this))
{
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setStyleSheet("border: none; border-radius: 8px;");

    m_icon->setObjectName("msg_icon");
    m_icon->setFixedSize(36, 36);
    m_icon->setScaledContents(true);

    m_text->setObjectName("msg_text");
    m_text->resize(50, 50);
    m_text->setWordWrap(true);
    m_text->setAlignment(Qt::AlignVCenter);
    m_text->setStyleSheet("font-size: 14px");
    QPalette palette = m_text->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    m_text->setPalette(palette);

    auto* layout = new QHBoxLayout(this);
    layout->addWidget(m_icon);
    layout->addWidget(m_text);
}

void MsgBox::setInfo(const QString& title, bool ok, const QString& text)
{
    Q_UNUSED(title)
    m_ok = ok;
    m_text->setText(text);
    // The ok flag alone chooses between the two icons; adjustSize after the new text resizes the
    // box, so a longer message grows it.
    m_icon->setPixmap(QPixmap(g_resPath + (ok ? "/img/icon_cg.png" : "/img/icon_sb.png")));
    adjustSize();
}

QString MsgBox::text() const
{
    return m_text->text();
}

void MsgBox::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event)
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Alpha 204 of 255 makes the panel about 80% opaque.
    painter.setBrush(QColor(0, 0, 0, 204));
    painter.setPen(Qt::transparent);
    // One pixel less than the size keeps the antialiased edge inside the widget; the radius of 8
    // matches the stylesheet's border-radius.
    painter.drawRoundedRect(QRect(0, 0, width() - 1, height() - 1), 8, 8, Qt::AbsoluteSize);
}

void MsgBox::mousePressEvent(QMouseEvent* event)
{
    // Example: the window at (100,100) and a press at global (130,110) give an offset of (30,10);
    // a move to (200,150) then puts the window at (170,140).
    m_offset = event->globalPos() - pos();
    // Only the left button drags; any press still sets where a drag would hold.
    if (event->button() == Qt::LeftButton)
        m_pressed = true;
}

void MsgBox::mouseMoveEvent(QMouseEvent* event)
{
    if (m_pressed)
        move(event->globalPos() - m_offset);
}

void MsgBox::mouseReleaseEvent(QMouseEvent* event)
{
    Q_UNUSED(event)
    m_pressed = false;
}
