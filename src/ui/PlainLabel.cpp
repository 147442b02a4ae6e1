#include "PlainLabel.h"

PlainLabel::PlainLabel(QWidget* parent)
    : PlainLabel(QString(), parent)
{
}

PlainLabel::PlainLabel(const QString& text, QWidget* parent)
    : QLabel(parent)
{
    // Before the text: it is never looked at as markup, not even once.
    setTextFormat(Qt::PlainText);
    setText(text);
}
