#pragma once
// PlainLabel: every label of the desktop windows. It shows its text as the
// characters the text holds. A QLabel guesses from its text whether that is
// markup, and these labels show texts that come from elsewhere (an error the
// system reports, with a path or an address in it): such a text must neither
// change how it looks nor make the label load a file or an image it names.
//
// Owner: its Qt parent. Thread: GUI only.
#include <QLabel>

class PlainLabel : public QLabel {
    Q_OBJECT
public:
    explicit PlainLabel(QWidget* parent = nullptr);
    explicit PlainLabel(const QString& text, QWidget* parent = nullptr);
};
