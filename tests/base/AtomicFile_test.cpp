// Replacing a file atomically, the disk synced before the rename or after
// it (on a thread that holds an AtomicFile::DeferSync): the same content,
// permissions and handling of a symbolic link either way, and a failed write
// leaves no temporary file. A writer killed before its rename leaves one,
// which the start-up sweep removes, and nothing else.
#include "base/AtomicFile.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <csignal>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

namespace {

QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

TEST(AtomicFile, ReplacesContentKeepsOrSetsPermissionsAndSyncsNowOrLater)
{
    testsupport::TempHome home;
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const QFileDevice::Permissions shared = ownerOnly | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    const QFileDevice::Permissions ownerGroupOther(0x7077); // not the "user" bits, which repeat the owner's
    struct Case {
        const char* name;
        bool existing;
        AtomicFile::Access access;
        QFileDevice::Permissions expected;
    };
    const Case cases[] = {
        { "existing file keeps its permissions", true, AtomicFile::Access::Default, shared },
        { "owner-only file", true, AtomicFile::Access::OwnerOnly, ownerOnly },
        { "new file in a new folder", false, AtomicFile::Access::Default, {} },
    };
    for (const bool deferred : { false, true }) {
        QStringList toSync;
        std::optional<AtomicFile::DeferSync> defer;
        if (deferred)
            defer.emplace([&](const QString& path) { toSync << path; });
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (deferred ? ", sync deferred" : ", synced first"));
            const QString folder = home.savePath() + (deferred ? "/later/" : "/now/") + c.name;
            const QString path = folder + "/state.json";
            if (c.existing) {
                ASSERT_TRUE(testsupport::writeFile(path, "old"));
                ASSERT_TRUE(QFile::setPermissions(path, shared));
            }
            QString error;
            ASSERT_TRUE(AtomicFile::write(path, "new", &error, c.access)) << error.toStdString();
            EXPECT_EQ(contentOf(path), QByteArray("new"));
            if (c.expected) {
                EXPECT_EQ(QFile::permissions(path) & ownerGroupOther, c.expected);
            }
            // No temporary file is left beside it.
            EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList { "state.json" });
            EXPECT_TRUE(AtomicFile::sync(path));
        }
        EXPECT_EQ(toSync.size(), deferred ? 3 : 0);
    }
}

TEST(AtomicFile, ALinkInThePlaceOfTheFileIsReplacedNotFollowed)
{
    testsupport::TempHome home;
    for (const bool deferred : { false, true }) {
        SCOPED_TRACE(deferred ? "sync deferred" : "synced first");
        std::optional<AtomicFile::DeferSync> defer;
        if (deferred)
            defer.emplace([](const QString&) {});
        const QString folder = home.savePath() + (deferred ? "/later" : "/now");
        const QString elsewhere = home.savePath() + (deferred ? "/elsewhere-later" : "/elsewhere-now");
        ASSERT_TRUE(testsupport::writeFile(elsewhere, "theirs"));
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(QFile::link(elsewhere, folder + "/state.json"));

        ASSERT_TRUE(AtomicFile::write(folder + "/state.json", "ours"));
        EXPECT_FALSE(QFileInfo(folder + "/state.json").isSymLink());
        EXPECT_EQ(contentOf(folder + "/state.json"), QByteArray("ours"));
        EXPECT_EQ(contentOf(elsewhere), QByteArray("theirs"));
    }
}

TEST(AtomicFile, TemporariesOfAWriterKilledBeforeItsRenameAreRemovedAtStartAndNothingElse)
{
    testsupport::TempHome home;
    const QString folder = home.savePath() + "/programs/program_1/windows";
    const QString path = folder + "/window_1.json";
    const QByteArray before(1 << 20, 'a');
    const QByteArray after(1 << 20, 'b');
    ASSERT_TRUE(AtomicFile::write(path, before));
    const QStringList kept { "window_1.json", "window_2.json.bak", "notes.saving" };
    ASSERT_TRUE(testsupport::writeFile(folder + "/window_2.json.bak", "kept"));
    ASSERT_TRUE(testsupport::writeFile(folder + "/notes.saving", "kept"));

    // A writer that replaces the file over and over until it is killed; the
    // file is synced before each rename, which keeps a temporary there long
    // enough to be seen.
    const pid_t writer = fork();
    ASSERT_NE(writer, -1);
    if (writer == 0) {
        for (;;)
            AtomicFile::write(path, after);
    }
    const auto temporaries = [&] {
        QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
        for (const QString& name : kept)
            names.removeAll(name);
        return names;
    };
    // Stopped until it is caught between a write and its rename, then killed there.
    const bool caught = testsupport::waitFor(
        [&] {
            int status = 0;
            ::kill(writer, SIGSTOP);
            ::waitpid(writer, &status, WUNTRACED);
            if (!temporaries().isEmpty())
                return true;
            ::kill(writer, SIGCONT);
            return false;
        },
        30000);
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    ASSERT_TRUE(caught);

    EXPECT_GE(AtomicFile::removeStaleTemporaries(home.savePath()), 1);
    EXPECT_TRUE(temporaries().isEmpty());
    const QByteArray content = contentOf(path);
    EXPECT_TRUE(content == before || content == after);
    EXPECT_EQ(contentOf(folder + "/window_2.json.bak"), QByteArray("kept"));
    EXPECT_EQ(contentOf(folder + "/notes.saving"), QByteArray("kept"));
}

TEST(AtomicFile, AWriteThatFailsSaysWhyAndLeavesNothingBehind)
{
    testsupport::TempHome home;
    // A folder where the file should be: it cannot be replaced.
    const QString path = home.savePath() + "/state.json";
    ASSERT_TRUE(testsupport::writeFile(path + "/inside", "old"));
    for (const bool deferred : { false, true }) {
        SCOPED_TRACE(deferred ? "sync deferred" : "synced first");
        QStringList toSync;
        std::optional<AtomicFile::DeferSync> defer;
        if (deferred)
            defer.emplace([&](const QString& written) { toSync << written; });
        QString error;
        EXPECT_FALSE(AtomicFile::write(path, "new", &error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_TRUE(toSync.isEmpty());
        EXPECT_EQ(contentOf(path + "/inside"), QByteArray("old"));
        EXPECT_EQ(
            QDir(home.savePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList { "state.json" });
    }
}

} // namespace
