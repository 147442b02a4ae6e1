#include "AtomicFile.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace AtomicFile {

namespace {

thread_local const std::function<void(const QString&)>* t_later = nullptr;

bool failed(const QString& path, const QString& why, QString* error)
{
    qWarning() << "[file] writing failed:" << path << why;
    if (error)
        *error = why;
    return false;
}

QString errnoText(const char* step)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(step), QString::fromLocal8Bit(std::strerror(errno)));
}

// Syncs the file or folder at path; a path that is gone is fine.
bool syncPath(const QByteArray& path, int flags)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        return errno == ENOENT;
    const bool done = ::fsync(fd) == 0;
    ::close(fd);
    return done;
}

// The name of a temporary file: the target's, a mark no state file carries,
// and a random part, so that temporaries a kill left behind are found again.
const char kTemporaryMark[] = ".saving-";

// The new bytes in a fresh file beside the target, renamed over it: the
// target itself is replaced, never a file a symbolic link there points to.
// With syncNow the new file reaches the disk before the rename and the
// folder entry after it; otherwise the caller syncs later.
bool replace(const QString& path, const QByteArray& bytes, QString* error, Access access, bool syncNow)
{
    const QByteArray target = QFile::encodeName(path);
    QByteArray temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        temp = target + kTemporaryMark + QByteArray::number(QRandomGenerator::global()->generate(), 36);
        // 0666 as any new file: the process's umask decides.
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return failed(path, errnoText("cannot create a temporary file"), error);

    QString why;
    struct stat old = {};
    if (access == Access::OwnerOnly) {
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0)
            why = errnoText("chmod");
    } else if (::lstat(target.constData(), &old) == 0 && S_ISREG(old.st_mode)
        && ::fchmod(fd, old.st_mode & 07777) != 0) {
        why = errnoText("chmod");
    }
    for (qint64 done = 0; why.isEmpty() && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno != EINTR)
            why = errnoText("write");
        done += std::max<ssize_t>(n, 0);
    }
    if (syncNow && why.isEmpty() && ::fsync(fd) != 0)
        why = errnoText("fsync");
    if (::close(fd) != 0 && why.isEmpty())
        why = errnoText("close");
    if (why.isEmpty() && ::rename(temp.constData(), target.constData()) != 0)
        why = errnoText("rename");
    if (!why.isEmpty()) {
        ::unlink(temp.constData());
        return failed(path, why, error);
    }
    // The rename is durable once the folder is: a power loss after it could
    // otherwise bring back the old file.
    if (syncNow && !syncPath(QFile::encodeName(QFileInfo(path).absolutePath()), O_DIRECTORY))
        qWarning() << "[file] cannot sync the folder of" << path << QString::fromLocal8Bit(std::strerror(errno));
    return true;
}

} // namespace

bool write(const QString& path, const QByteArray& bytes, QString* error, Access access)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!replace(path, bytes, error, access, !t_later))
        return false;
    if (t_later)
        (*t_later)(path);
    return true;
}

int removeStaleTemporaries(const QString& folder)
{
    int removed = 0;
    QDirIterator it(folder, { QStringLiteral("*") + QLatin1String(kTemporaryMark) + QStringLiteral("*") },
        QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFile::remove(path)) {
            ++removed;
            qDebug() << "[file] removed a temporary file a stopped write left:" << path;
        }
    }
    return removed;
}

bool sync(const QString& path)
{
    // The content first, then the folder entry that names it.
    const bool done = syncPath(QFile::encodeName(path), 0)
        && syncPath(QFile::encodeName(QFileInfo(path).absolutePath()), O_DIRECTORY);
    if (!done)
        qWarning() << "[file] cannot sync" << path << QString::fromLocal8Bit(std::strerror(errno));
    return done;
}

DeferSync::DeferSync(std::function<void(const QString&)> later)
    : m_later(std::move(later))
{
    Q_ASSERT(!t_later);
    t_later = &m_later;
}

DeferSync::~DeferSync()
{
    t_later = nullptr;
}

} // namespace AtomicFile
