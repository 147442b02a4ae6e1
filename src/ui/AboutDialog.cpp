/*
 * Builds a frameless About window with a title bar, a centred logo, a row holding the version text
 * and an update button, and a notice below. The constructor fixes sizes and layout, then calls
 * retranslate to fill every translatable text, and calling retranslate again refreshes them. The
 * button opens an update page through the desktop's URL handler.
 */
#include "AboutDialog.h"

#include "PlainLabel.h"
#include "SubTitleBar.h"
#include "base/Globals.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QPixmap>
#include <QPushButton>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

namespace {
// Makes the white, 12-point, word-wrapped, frameless text boxes used for the version and notice;
// they are disabled so the user cannot edit them.
QTextEdit* makeText(QWidget* parent)
{
    auto* text = new QTextEdit(parent);
    text->setTextColor(QColor("#ffffff"));
    text->setFontPointSize(12);
    text->setWordWrapMode(QTextOption::WordWrap);
    text->setFrameShape(QFrame::NoFrame);
    text->setEnabled(false);
    return text;
}
} // namespace

AboutDialog::AboutDialog(QWidget* parent)
    : QWidget(parent)
    , m_titleBar(new SubTitleBar(this, this))
    , m_logo(new PlainLabel(this))
    , m_version(makeText(this))
    , m_checkButton(new QPushButton(this))
    , m_notice(makeText(this))
{
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setStyleSheet("background-color: #212126");

    m_titleBar->setTitle(tr("About Panoptra Pro"));
    m_titleBar->initStyles("About");

    // The image is scaled to fit within 266 by 36 with its aspect ratio kept, so it is never
    // taller than the 36-pixel label.
    m_logo->setPixmap(
        QPixmap(g_resPath + "/img/abt_logo.png").scaled(266, 36, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    m_logo->setFixedSize(226, 36);
    m_logo->setAlignment(Qt::AlignCenter);

    m_version->setFixedSize(400, 80);
    m_checkButton->setFixedSize(226, 46);
    m_checkButton->setStyleSheet("QPushButton { color: #ffffff; border-radius: 8px;    background: #2c2c33; "
                                 "font-size:16px;} QPushButton:pressed {background-color: #5c6068}");

    auto* row = new QHBoxLayout;
    row->addWidget(m_version);
    // The fixed 220-pixel gap keeps the button well to the right of the 400-pixel version box.
    row->addSpacing(220);
    row->addWidget(m_checkButton);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_titleBar);
    layout->addWidget(m_logo, 0, Qt::AlignHCenter);
    layout->addSpacing(50);
    layout->addLayout(row);
    layout->addSpacing(20);
    layout->addWidget(m_notice);

    connect(m_checkButton, &QPushButton::clicked, this, &AboutDialog::checkVersion);
    // Must follow the widgets' creation, since it writes into each of them.
    retranslate();
}

void AboutDialog::retranslate()
{
    m_titleBar->setTitle(tr("About Panoptra Pro"));
    m_titleBar->retranslate();
    m_version->setTextColor(QColor("#ffffff"));
    m_version->setPlainText(tr("Version:") + g_version + tr("\nCopyright the Panoptra Pro developers"));
    m_checkButton->setText(tr("Check Update"));
    m_notice->setPlainText(tr("Panoptra Pro receives and sends video over the local network. "
                              "The names of the network-video technologies it uses are "
                              "trademarks of their owners."));
}

void AboutDialog::checkVersion()
{
    // The address goes through tr, so a translation may point to a different page.
    QDesktopServices::openUrl(QUrl(tr("https://panoptra.example.com/pro/update")));
}
