/*
 * Saves JSON state files as indented text through AtomicFile::write and reads them back. load
 * returns an empty object when the file cannot be opened, when its text does not parse, or when
 * the top level is not an object. setAside renames a bad file with a suffix of the current time to
 * the millisecond.
 */
#include "JsonFile.h"

#include "base/AtomicFile.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>

namespace JsonFile {

bool save(const QString& path, const QJsonDocument& doc, QString* error)
{
    return AtomicFile::write(path, doc.toJson(QJsonDocument::Indented), error);
}

bool save(const QString& path, const QJsonObject& obj, QString* error)
{
    return save(path, QJsonDocument(obj), error);
}

QJsonObject load(const QString& path, bool* ok)
{
    // Set false first so that every early return leaves it false.
    if (ok)
        *ok = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QJsonParseError err {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return {};
    if (ok)
        *ok = true;
    return doc.object();
}

QString setAside(const QString& path)
{
    QString aside
        = path + QStringLiteral(".bad-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmss_zzz"));
    if (QFile::rename(path, aside)) {
        qWarning() << "[file] unreadable file kept as" << aside;
        return aside;
    }
    qWarning() << "[file] unreadable file could not be moved aside:" << path;
    return QString();
}

} // namespace JsonFile
