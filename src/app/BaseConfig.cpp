#include "BaseConfig.h"

#include "base/ApiReplies.h"
#include "base/BusIds.h"
#include "base/CallerScope.h"
#include "base/Clock.h"
#include "base/LogOnce.h"
#include "base/ProcessExit.h"
#include "base/ThreadCheck.h"

#include "api/UsersManager.h"
#include "base/Globals.h"
#include "base/JsonFile.h"
#include "http/HttpLaterReply.h"
#include "media/GlobalData.h"
#include "model/LayoutTemplate.h"
#include "model/ProjectObject.h"
#include "output/AudioPlayback.h"
#include "output/MediaOutputManager.h"
#include "server/WebSocketServer.h"
#include "sources/MediaConnection.h"
#include "sources/ServedSources.h"
#include "sources/SourceManager.h"
#include "webrtc/WebrtcManager.h"

#include "NdiWrapper.h"

#include <QAudioDeviceInfo>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QReadWriteLock>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSettings>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>
#include <memory>

namespace {

// Loading and new programs use this address until the main window reports the real one.
const QString kPlaceholderWebUrl = QStringLiteral("https://127.0.0.1:65532/");

QString programsRoot()
{
    return g_savePath + QStringLiteral("/programs");
}

QString programDir(const QString& pro_id)
{
    return programsRoot() + QStringLiteral("/program_") + pro_id;
}

QString programListPath()
{
    return g_savePath + QStringLiteral("/programs.json");
}

// A program id becomes part of a folder path: only decimal digits qualify.
bool isProgramId(const QString& pro_id)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    return digits.match(pro_id).hasMatch();
}

} // namespace

bool compareProData(const QString& a, const QString& b)
{
    return compareData(a, b); // program ids order like window ids
}

BaseConfig* BaseConfig::getInstance()
{
    static BaseConfig* const controller = [] {
        // Made first, the registry outlives the controller that writes its file.
        GlobalData* registry = GlobalData::instance();
        static BaseConfig made;
        // The WebSocket servers answer from this controller; the mixers and
        // PTZ control act on the connections of its table, whichever manager
        // it holds at the time.
        WebSocketServer::setRequests(&made);
        ServedSources::install([](const QString& source) -> std::shared_ptr<MediaConnection> {
            SourceManager* manager = made.getSourceManager();
            return manager ? manager->getConnection(source) : nullptr;
        });
        // The mix types and labels are saved like the programs' files, and
        // their changes answered once stored.
        made.storesRegistry = true;
        registry->setSaveRequest(
            [] { made.saves.mark(GlobalData::filePath(), [] { return GlobalData::instance()->save(); }); });
        return &made;
    }();
    return controller;
}

BaseConfig::BaseConfig()
    : workerThread(new QThread(this))
    , sourceTimer(new QTimer)
{
    qCDebug(logOnce) << "BaseConfig " << QThread::currentThreadId();
    usersManager = new UsersManager;
    layoutTemplate = new LayoutTemplate;

    qRegisterMetaType<PROGRAMTYPE>("PROGRAMTYPE");
    qRegisterMetaType<WINDOWTYPE>("WINDOWTYPE");
    qRegisterMetaType<GRIDTYPE>("GRIDTYPE");
    qRegisterMetaType<PRESETTYPE>("PRESETTYPE");

    workerThread->setObjectName("controller worker");
    sourceTimer->moveToThread(workerThread);
    sourceTimer->setInterval(2000);
    connect(workerThread, &QThread::started, sourceTimer, qOverload<>(&QTimer::start));
    connect(workerThread, &QThread::finished, sourceTimer, &QTimer::stop);
    connect(sourceTimer, &QTimer::timeout, this, &BaseConfig::updateSource, Qt::DirectConnection);
}

BaseConfig::~BaseConfig()
{
    // While the programs are there to be written; nothing is written after.
    saves.stop(kShutdownSavesMs);
    if (storesRegistry)
        GlobalData::instance()->setSaveRequest(nullptr);
    stopWorker();
    // The application tears down through destroy(); a controller made by a
    // test may go without it.
    {
        QMutexLocker lock(&programsMutex);
        programs.clear();
        reservedRecords.clear();
    }
    delete usersManager;
    delete layoutTemplate;
}

void BaseConfig::initGeneralConfig()
{
    QSettings settings(g_savePath + "/general.ini", QSettings::IniFormat);
    g_is_neutral_version = settings.value("Config/isNeutralVersion", g_is_neutral_version).toBool();
    const bool show = !g_is_neutral_version;
    languageShow = settings.value("Config/languageShow", show).toBool();
    logoImgShow = settings.value("Config/logoImgShow", show).toBool();
    loginImgShow = settings.value("Config/loginImgShow", show).toBool();
    deviceNameShow = settings.value("Config/deviceNameShow", show).toBool();
}

bool BaseConfig::initConfigs()
{
    language
        = QSettings(g_savePath + "/lang.ini", QSettings::IniFormat).value("ChangeLanguage/Language", "en").toString();
    emit langChanged(language);

    initWebSocket();
    qCDebug(logOnce) << "init websocket. ";

    if (usersManager) {
        usersManager->initDataBase();
        qCDebug(logOnce) << "init users. ";
    }

    if (webrtcManager) {
        webrtcManager->init();
        qCDebug(logOnce) << "init webrtc. ";
    }

    load();
    qCDebug(logOnce) << "load projects. ";
    return true;
}

void BaseConfig::initWebSocket()
{
    if (!webSocketServer) {
        webSocketServer = WebSocketServer::instance();
        if (workerThread)
            WebSocketServer::instance()->moveToThread(workerThread);
    }
}

QSharedPointer<ProjectObject> BaseConfig::makeProgram(const QString& pro_id)
{
    QSharedPointer<ProjectObject> program(new ProjectObject(&programsMutex));
    connectPushes(program.data());
    program->setSaveRequest(
        [this, pro_id](ProjectObject::StateFile kind, const QString& id) { saveProgramFileLater(pro_id, kind, id); });
    program->setWebUrl(kPlaceholderWebUrl);
    program->setPath(programDir(pro_id));
    return program;
}

void BaseConfig::applyAddRequest(ProjectObject& program, const QString& pro_id, const QJsonObject& body)
{
    const QJsonObject resolution = body.value("resolution").toObject();
    program.setParams(pro_id, body.value("name").toString(), resolution.value("width").toDouble(),
        resolution.value("height").toDouble(), body.value("frameRate").toDouble());
    program.setAspect(resolution.value("index").toInt(), resolution.value("aspect").toDouble());
}

bool BaseConfig::load()
{
    // Nothing else reads the map yet but the savers of what loading marks
    // (the windows made afresh).
    QMutexLocker lock(&programsMutex);
    QStringList knownIds;
    // A folder goes as a stray only when a list read whole leaves it out: a
    // list that is missing, could not be read or skipped a record says
    // nothing about which folders hold programs.
    bool listWhole = false;
    QStringList listedKept;

    const QDir root(programsRoot());
    const QStringList folders = root.exists()
        ? root.entryList({ QStringLiteral("program_*") }, QDir::Dirs | QDir::NoDotAndDotDot)
        : QStringList();
    const QString listPath = programListPath();
    if (!QFileInfo::exists(listPath)) {
        if (!folders.isEmpty())
            qWarning() << "no programs list, the program folders are read back instead:" << listPath;
    } else {
        bool parsed = false;
        const QJsonObject root = JsonFile::load(listPath, &parsed);
        listWhole = parsed && root.value("data").isArray();
        if (!listWhole) {
            qWarning() << "programs list unreadable, the program folders are read back instead:" << listPath;
            // Kept for the operator instead of being overwritten by the next save.
            JsonFile::setAside(listPath);
        }
        const QJsonArray records = root.value("data").toArray();
        for (const QJsonValue& value : records) {
            const QJsonObject record = value.toObject();
            const QString pro_id = record.value("pro_id").toString();
            if (!isProgramId(pro_id)) {
                qWarning() << "programs list: skipped a program with the invalid id" << record.value("pro_id");
                listWhole = false;
                continue;
            }
            QSharedPointer<ProjectObject> program = programs.value(pro_id);
            if (!program) {
                program = makeProgram(pro_id);
                programs.insert(pro_id, program);
                program->read(record);
            }
            programNames.insert(pro_id, program->getName());
            knownIds.append(pro_id);
            // A listed program holds its id even when its folder is missing.
            lastProId = std::max(lastProId, pro_id.toInt());
        }
        for (const auto& id : root.value("kept").toArray()) {
            if (isProgramId(id.toString()))
                listedKept.append(id.toString());
        }
    }

    bool rebuilt = false;
    for (const QString& folder : folders) {
        if (!folder.contains('_'))
            continue;
        const QString id = folder.split('_').last();
        if (!BusId::isBus(id) && id.toInt() <= 0)
            continue;
        const QString folderPath = root.filePath(folder);
        if (knownIds.contains(id)) {
            if (!BusId::isBus(id))
                lastProId = std::max(lastProId, id.toInt());
            if (QSharedPointer<ProjectObject> program = programs.value(id)) {
                program->setPath(folderPath);
                program->load();
            }
        } else if (listWhole && !listedKept.contains(id)) {
            // Left by a removal that was stopped between the list and the folder.
            if (QDir(folderPath).removeRecursively())
                qWarning() << "removed the folder of a program the programs list does not hold:" << folderPath;
            else
                qWarning() << "could not remove the folder of a program the programs list does not hold:" << folderPath;
        } else if (rebuildProgram(id, folderPath)) {
            rebuilt = true;
        } else {
            // Kept, named in the list from now on so that no later start
            // takes it for a stray, and its id stays taken.
            qWarning() << "program folder kept, it could not be read back:" << folderPath;
            if (isProgramId(id)) {
                keptFolders.append(id);
                lastProId = std::max(lastProId, id.toInt());
            }
        }
    }
    // What a stop during an add or a lost file took of the windows every
    // program is made with comes back (a listed program without a folder
    // gets all of them), and the list names it.
    bool made = false;
    for (const QSharedPointer<ProjectObject>& program : qAsConst(programs))
        made = (program && !program->makeMissingWindows().isEmpty()) || made;
    // The list the folders were read back into replaces the one that was
    // missing or unreadable.
    if ((!listWhole && (!programs.isEmpty() || !keptFolders.isEmpty())) || rebuilt || made || keptFolders != listedKept)
        saveProgramListLater();
    // Left by a removal stopped before the registry was stored, or stored
    // before removals took them along.
    forgetRemovedPrograms();
    return true;
}

void BaseConfig::forgetRemovedPrograms()
{
    // Marked with the removal, so its answer waits for the registry too; a
    // kept folder's program may come back, and keeps its entries.
    QMutexLocker lock(&programsMutex);
    GlobalData::instance()->forgetPrograms([this](const QString& pro_id) {
        return !programs.contains(pro_id) && !reservedRecords.contains(pro_id) && !keptFolders.contains(pro_id);
    });
}

bool BaseConfig::rebuildProgram(const QString& pro_id, const QString& folder)
{
    if (!isProgramId(pro_id))
        return false;
    const QJsonObject found = ProjectObject::recordFromFolder(folder);
    if (found.isEmpty())
        return false;
    const QSharedPointer<ProjectObject> program = makeProgram(pro_id);
    // What the window files do not carry keeps a new program's values.
    QJsonObject record;
    program->write(record);
    for (auto it = found.constBegin(); it != found.constEnd(); ++it)
        record.insert(it.key(), it.value());
    record.insert("pro_id", pro_id);
    program->read(record);
    programs.insert(pro_id, program);
    programNames.insert(pro_id, program->getName());
    lastProId = std::max(lastProId, pro_id.toInt());
    qWarning() << "program" << pro_id << program->getName() << "read back from its folder" << folder;
    program->setPath(folder);
    program->load();
    return true;
}

void BaseConfig::openWindows()
{
    ASSERT_MAIN_THREAD("BaseConfig::openWindows");
    {
        QMutexLocker lock(&programsMutex);
        for (const QSharedPointer<ProjectObject>& program : qAsConst(programs)) {
            if (!program)
                continue;
            program->createAudioMixers();
            program->createWindows();
        }
    }
    if (!workerThread->isRunning())
        workerThread->start(QThread::InheritPriority);
}

void BaseConfig::stopWorker()
{
    if (!sourceTimer)
        return;
    if (workerThread->isRunning()) {
        // What destroy() queued to the worker runs first: a job posted
        // behind it says when it has, and the worker is ended from here,
        // within one bound. A job that quit the worker itself could end it,
        // and take down its event loop, while the post of that job is still
        // waking that loop.
        const int64_t start = monotonicMs();
        const int bound = ProcessExit::boundMs(ProcessExit::kThreadStopMs);
        const auto reached = std::make_shared<QSemaphore>();
        QMetaObject::invokeMethod(
            sourceTimer, [reached] { reached->release(); }, Qt::QueuedConnection);
        reached->tryAcquire(1, bound);
        workerThread->quit();
        const int64_t left = std::max<int64_t>(bound - (monotonicMs() - start), ProcessExit::kAfterDeadlineMs);
        if (!ProcessExit::waitForThread(*workerThread, int(left))) {
            // Still running: it keeps its thread object and its timer, which
            // must not be deleted under it, and the process ends without
            // its exit handlers.
            workerThread->setParent(nullptr);
            sourceTimer = nullptr;
            return;
        }
    }
    // Its thread has ended (or never ran), so it can go from here.
    delete sourceTimer;
    sourceTimer = nullptr;
    qCDebug(logOnce) << "BaseConfig worker thread stopped.";
}

QString BaseConfig::getWebUrl()
{
    QMutexLocker lock(&programsMutex);
    return webUrl;
}

QSharedPointer<ProjectObject> BaseConfig::getProgram(const QString& pro_id)
{
    QMutexLocker lock(&programsMutex);
    return programs.value(pro_id);
}

QStringList BaseConfig::programIds()
{
    QMutexLocker lock(&programsMutex);
    return programs.keys();
}

int BaseConfig::getLastProId()
{
    QMutexLocker lock(&programsMutex);
    return lastProId;
}

void BaseConfig::connectPushes(ProjectObject* program)
{
    // queuePush posts to the server's thread; called directly, the program's
    // pushes keep their place among the ones the requests queue.
    connect(
        program, &ProjectObject::tallyChanged, this,
        [this](const QString& pro_id) { queuePush("sendTallyRequest", pro_id); }, Qt::DirectConnection);
    connect(
        program, &ProjectObject::gridChanged, this,
        [this](const QString& pro_id, const QString& win_id) { queuePush("sendGridRequest", pro_id, win_id); },
        Qt::DirectConnection);
}

void BaseConfig::queuePush(const char* slot, const QString& pro_id, const QString& win_id)
{
    WebSocketServer* server = webSocketServer;
    if (!server)
        return;
    // Carried in the scope of the request that caused it: what the push
    // logs counts against that caller. One still queued when the teardown
    // has taken the server away is not sent: the clients are about to go.
    QMetaObject::invokeMethod(server, CallerScope::carried([this, server, slot, pro_id, win_id] {
        if (webSocketServer != server)
            return;
        if (pro_id.isNull())
            QMetaObject::invokeMethod(server, slot, Qt::DirectConnection);
        else if (win_id.isNull())
            QMetaObject::invokeMethod(server, slot, Qt::DirectConnection, Q_ARG(QString, pro_id));
        else
            QMetaObject::invokeMethod(
                server, slot, Qt::DirectConnection, Q_ARG(QString, pro_id), Q_ARG(QString, win_id));
    }),
        Qt::QueuedConnection);
}

bool BaseConfig::addProgram(const QJsonObject& body, QString message)
{
    qDebug() << "add program ...";
    if (!body.value("name").isString() || !body.contains("resolution") || !body.contains("frameRate")) {
        qDebug() << "添加制作失败，参数缺失。";
        return false;
    }
    QString pro_id;
    {
        QMutexLocker lock(&programsMutex);
        // The id is used up even when the name is refused.
        pro_id = nextProgramId();
        const QString name = body.value("name").toString();
        if (programNameTaken(QString(), name)) {
            message = "program.nameError";
            return false;
        }
        programNames.insert(pro_id, name);
    }
    return createProgram(pro_id, body);
}

QString BaseConfig::nextProgramId()
{
    QMutexLocker lock(&programsMutex);
    // Skips an id whose folder is still on disk (kept from an unreadable
    // list, or not yet removed): a new program must not take over its files.
    QString pro_id;
    do {
        pro_id = QString::number(++lastProId);
    } while (programs.contains(pro_id) || QFileInfo::exists(programDir(pro_id)));
    return pro_id;
}

QString BaseConfig::reserveProgram(const QJsonObject& body)
{
    QMutexLocker lock(&programsMutex);
    QString pro_id = nextProgramId();
    programNames.insert(pro_id, body.value("name").toString());
    // Only the record: the program is made where it is built.
    ProjectObject accepted;
    applyAddRequest(accepted, pro_id, body);
    accepted.writeAccepted(reservedRecords[pro_id]);
    return pro_id;
}

bool BaseConfig::createProgram(const QString& pro_id, const QJsonObject& body)
{
    ASSERT_MAIN_THREAD("BaseConfig::createProgram");
    // An add queued to this thread whose turn comes after the teardown
    // removed the programs.
    if (programsRemoved) {
        qWarning() << "program" << pro_id << "not made: the shutdown has begun";
        return false;
    }
    bool accepted = false;
    {
        QMutexLocker lock(&programsMutex);
        accepted = reservedRecords.contains(pro_id);
    }
    if (!accepted) {
        const QJsonObject resolution = body.value("resolution").toObject();
        if (!resolution.contains("width") || !resolution.contains("height") || !resolution.contains("index")
            || !resolution.contains("aspect")) {
            qDebug() << "添加制作失败，设置的分辨率参数不正确。";
            return false;
        }
    }
    const QSharedPointer<ProjectObject> program = makeProgram(pro_id);
    applyAddRequest(*program, pro_id, body);

    // Built without the program-map lock: its mixers, windows, renderers and
    // encoders take seconds, and every request wants that lock. No other
    // thread reaches the program before it is in the map (a saver stores its
    // record as accepted), and it enters the map finished, as if it had
    // been built under the lock.
    program->createAudioMixers();
    program->createWindows();
    emit programBuilt(pro_id);
    {
        QMutexLocker lock(&programsMutex);
        programs.insert(pro_id, program);
        reservedRecords.remove(pro_id);
    }

    queuePush("sendProgramRequest");
    // Its folder's files, and the list once more (its record as built).
    onProgramChanged(PROGRAM_ADD, pro_id);
    return true;
}

bool BaseConfig::removeProgram(const QString& pro_id, const QString&)
{
    ASSERT_MAIN_THREAD("BaseConfig::removeProgram");
    QSharedPointer<ProjectObject> program;
    {
        QMutexLocker lock(&programsMutex);
        program = programs.value(pro_id);
        if (!program) {
            qDebug() << "remove program: no program" << pro_id;
            return false;
        }
        programs.remove(pro_id);
        programNames.remove(pro_id);
    }
    // Ended once no request can reach it, without the lock every request
    // takes: its windows and mixers end threads that wait on devices.
    program->destroy();
    program.reset();
    queuePush("sendProgramRequest");
    return true;
}

// The window operations take the lock themselves and build a new window
// without it. The program stays alive meanwhile: only this thread removes
// programs.
bool BaseConfig::addWindow(const QString& pro_id, const QJsonObject& body, QString& msg)
{
    const QSharedPointer<ProjectObject> program = getProgram(pro_id);
    if (!program)
        return false;
    const bool done = program->setWindow(body, msg);
    // The file is marked with the change, before anyone can list it.
    const QString win_id = body.value(QLatin1String("win_id")).toString();
    program->onWindowChanged(WINDOW_SET_PARAM, win_id.isEmpty() ? QString::number(program->getLastWinId()) : win_id);
    queuePush("sendWindowRequest", pro_id);
    return done;
}

bool BaseConfig::addReservedWindow(const QString& pro_id, const QString& win_id, const QJsonObject& body)
{
    ASSERT_MAIN_THREAD("BaseConfig::addReservedWindow");
    const QSharedPointer<ProjectObject> program = getProgram(pro_id);
    if (!program)
        return false;
    const bool done = program->addReservedWindow(win_id, body);
    if (!done) {
        qWarning() << "window" << win_id << "of program" << pro_id << "could not be made";
        // Its record no longer names it.
        saveProgramListLater();
    }
    program->onWindowChanged(WINDOW_ADD, win_id);
    queuePush("sendWindowRequest", pro_id);
    return done;
}

bool BaseConfig::removeWindow(const QString& pro_id, const QJsonObject& body)
{
    ASSERT_MAIN_THREAD("BaseConfig::removeWindow");
    // The window leaves its program's map under the lock and ends without
    // it (onProcessClose).
    const QSharedPointer<ProjectObject> program = getProgram(pro_id);
    if (!program)
        return false;
    const bool done = program->onProcessClose(body);
    program->onWindowChanged(WINDOW_REMOVE, body.value(QLatin1String("win_id")).toString());
    // The program's record names its windows.
    if (done)
        saveProgramListLater();
    queuePush("sendWindowRequest", pro_id);
    return done;
}

void BaseConfig::onProgramChanged(PROGRAMTYPE type, const QString& pro_id)
{
    if (type == PROGRAM_REMOVE) {
        removeProgramFolderLater(pro_id);
        forgetRemovedPrograms();
    } else if (QSharedPointer<ProjectObject> program = getProgram(pro_id))
        // An add's files; after any other change, the windows' files, which
        // carry the program's name and canvas (its presets carry neither).
        program->saveFilesLater(type == PROGRAM_ADD);
    saveProgramListLater();
}

void BaseConfig::saveProgramFileLater(const QString& pro_id, ProjectObject::StateFile kind, const QString& id)
{
    const char* kindName = kind == ProjectObject::StateFile::Window ? "window" : "preset";
    saves.mark(QStringLiteral("%1/%2/%3").arg(programDir(pro_id), kindName, id), [this, pro_id, kind, id] {
        // Files are written side by side; a folder removal waits for them,
        // and a file finds its program gone once the removal may run.
        QReadLocker folders(&foldersLock);
        const QSharedPointer<ProjectObject> program = getProgram(pro_id);
        return !program || program->storeFile(kind, id);
    });
}

void BaseConfig::removeProgramFolderLater(const QString& pro_id)
{
    // The id comes from a request: it must be a program id.
    if (!isProgramId(pro_id))
        return;
    const QString folder = programDir(pro_id);
    saves.mark(folder, [this, pro_id, folder] {
        // No program may hold the id (a refused removal keeps its files).
        // Marks of the folder's files that come after this find no program
        // and store nothing, so the folder stays gone.
        QWriteLocker folders(&foldersLock);
        {
            QMutexLocker lock(&programsMutex);
            if (programs.contains(pro_id))
                return true;
        }
        QDir dir(folder);
        if (!dir.exists())
            return true;
        if (dir.removeRecursively()) {
            qDebug() << "removed the folder of the removed program" << pro_id << folder;
            return true;
        }
        qWarning() << "[file] removing failed:" << folder;
        return false;
    });
}

void BaseConfig::saveProgramListLater()
{
    saves.mark(programListPath(), [this] { return saveProgramList(); });
}

bool BaseConfig::waitForSaves(int ms)
{
    return saves.drain(ms);
}

void BaseConfig::whenStored(std::function<void(bool stored)> done)
{
    // The program files first, then the sources file: each queue calls back
    // once what was marked in it before has been written.
    saves.whenWritten([this, done = std::move(done)](bool programsStored) {
        if (SourceManager* manager = sourceManager)
            manager->whenStored([done, programsStored](bool sourcesStored) { done(programsStored && sourcesStored); });
        else
            done(programsStored);
    });
}

void BaseConfig::answerWhenStored(const HttpLaterReply& later, const QJsonObject& reply)
{
    // The change stays made in memory and its files are tried again; the
    // caller hears that a stop before then would lose it.
    whenStored(
        [later, reply](bool stored) { later.send(HttpResponse::json(stored ? reply : apireply::notStored(reply))); });
}

bool BaseConfig::saveProgramList()
{
    QJsonArray records;
    QJsonObject list;
    {
        QMutexLocker lock(&programsMutex);
        // An accepted add is stored before it is built, so a restart builds it.
        QMap<QString, QJsonObject> stored = reservedRecords;
        for (auto it = programs.cbegin(); it != programs.cend(); ++it) {
            if (it.value())
                it.value()->write(stored[it.key()]);
        }
        for (const QJsonObject& record : qAsConst(stored))
            records.append(record);
        if (!keptFolders.isEmpty())
            list.insert("kept", QJsonArray::fromStringList(keptFolders));
    }
    list.insert("data", records);
    QString error;
    if (JsonFile::save(programListPath(), list, &error))
        return true;
    qWarning() << "programs list not saved:" << error;
    return false;
}

void BaseConfig::changeUrl(const QString& url)
{
    ASSERT_MAIN_THREAD("BaseConfig::changeUrl");
    {
        QMutexLocker lock(&programsMutex);
        if (url == webUrl)
            return;
        webUrl = url;
    }
    queuePush("sendProgramRequest");
}

void BaseConfig::updateSource()
{
    if (WebSocketServer* server = webSocketServer)
        server->sendSourceRequest();
}

void BaseConfig::checkAudioDeviceValid()
{
    QtConcurrent::run(QThreadPool::globalInstance(), [this] { getAudioDevices(); });
}

void BaseConfig::getAudioDevices()
{
    const QList<QAudioDeviceInfo> devices = QAudioDeviceInfo::availableDevices(QAudio::AudioOutput);
    QMutexLocker lock(&programsMutex);
    if (devices.isEmpty()) {
        audioDeviceName.clear();
        return;
    }
    const QAudioDeviceInfo& first = devices.first();
    if (first.deviceName() == audioDeviceName)
        return;
    audioDeviceName = first.deviceName();
    for (const QSharedPointer<ProjectObject>& program : qAsConst(programs)) {
        if (program)
            program->changeAudioDevice(first);
    }
}

QJsonObject BaseConfig::programListJson()
{
    QMutexLocker lock(&programsMutex);
    QStringList ids = programs.keys();
    std::stable_sort(ids.begin(), ids.end(), compareProData);
    QJsonArray list;
    for (const QString& id : qAsConst(ids)) {
        const QSharedPointer<ProjectObject> program = programs.value(id);
        if (!program)
            return apireply::error();
        list.append(QJsonObject {
            { "pro_id", id },
            { "name", program->getName() },
            { "status", program->getStatus() },
            { "url", QStringLiteral("%1#/mobileLogin?pro_id=%3").arg(webUrl, id) },
        });
    }
    return apireply::ok(list);
}

void BaseConfig::getProgramRequest(QJsonObject& message)
{
    message = programListJson();
    message.insert("socket_type", "program");
}

QJsonObject BaseConfig::getWindowList(const QString& pro_id)
{
    QMutexLocker lock(&programsMutex);
    if (const QSharedPointer<ProjectObject> program = programs.value(pro_id))
        return program->getWindowList();
    return apireply::error();
}

void BaseConfig::getWindowRequest(QJsonObject& message, const QString& pro_id)
{
    message = getWindowList(pro_id);
    message.insert("socket_type", "window");
    message.insert("pro_id", pro_id);
}

template <typename Getter>
void BaseConfig::buildProgramMessage(
    QJsonObject& message, const char* kind, const QString& pro_id, const QString& win_id, bool withWinId, Getter getter)
{
    QMutexLocker lock(&programsMutex);
    const QSharedPointer<ProjectObject> program = programs.value(pro_id);
    if (!program) {
        apireply::addError(message);
        message.insert("socket_type", kind);
        return;
    }
    message = getter(*program);
    message.insert("pro_id", pro_id);
    if (withWinId)
        message.insert("win_id", win_id);
    message.insert("socket_type", kind);
}

void BaseConfig::getPresetRequest(QJsonObject& message, const QString& pro_id)
{
    buildProgramMessage(message, "preset", pro_id, QString(), false,
        [](const ProjectObject& program) { return program.getLayoutList(); });
}

void BaseConfig::getGridRequest(QJsonObject& message, const QString& pro_id, const QString& win_id)
{
    buildProgramMessage(message, "grid", pro_id, win_id, true,
        [&win_id](const ProjectObject& program) { return program.getLayoutParams(win_id); });
}

void BaseConfig::getControlRequest(QJsonObject& message, const QString& pro_id, const QString& win_id)
{
    buildProgramMessage(message, "tool_control", pro_id, win_id, true,
        [&win_id](const ProjectObject& program) { return program.getControlState(win_id); });
}

void BaseConfig::getLiveRequest(QJsonObject& message, const QString& pro_id, const QString& win_id)
{
    buildProgramMessage(message, "live", pro_id, win_id, true,
        [&win_id](const ProjectObject& program) { return program.getOutputType(win_id); });
}

void BaseConfig::getScreenRequest(QJsonObject& message, const QString& pro_id, const QString& win_id)
{
    buildProgramMessage(message, "screen", pro_id, win_id, true,
        [&win_id](const ProjectObject& program) { return program.getWinPosition(win_id); });
}

void BaseConfig::destroy()
{
    ASSERT_MAIN_THREAD("BaseConfig::destroy");
    // Asked for by every way out (the HTTPS server's teardown, queued, and
    // the shell's after the event loop), and re-entered from the posted
    // calls it runs below: the teardown runs once, with each of its bounds.
    if (destroyed) {
        qCDebug(logOnce) << "BaseConfig::destroy: under way or done already";
        return;
    }
    destroyed = true;
    qCDebug(logOnce) << "BaseConfig::destroy " << onMainThread();

    // Saves that acknowledged requests queued to this thread run before the
    // programs go: a stop right after an "ok" keeps what it acknowledged.
    // The controller's own first (it makes the windows and programs that
    // the programs' saves then write), then each program's.
    if (QThread::currentThread() == thread()) {
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        QMutexLocker lock(&programsMutex);
        for (const QSharedPointer<ProjectObject>& program : programs.values()) {
            if (program && program->thread() == thread())
                QCoreApplication::sendPostedEvents(program.data(), QEvent::MetaCall);
        }
    }
    // Then every file those and the requests before them marked, while the
    // programs are still in the map; and then no more. A write after the
    // programs have left the map would store that empty map over the files
    // (the next start would take the program folders for strays), so what
    // the disk does not take now is left as the disk has it, and logged.
    // Savers stuck on a stalled disk are left to it, and the process ends
    // without its exit handlers. The sources file's last changes get their
    // try here too, also when a thread was left behind and discovery is not
    // stopped below.
    bool stored = saves.stopAtShutdown(kShutdownSavesMs);
    if (SourceManager* manager = sourceManager)
        stored = manager->stopSaves() && stored;
    if (stored)
        qCDebug(logOnce) << "BaseConfig::destroy saves written." << onMainThread();
    else
        qCWarning(logOnce) << "BaseConfig::destroy: state files not stored (named above).";

    if (audioCheckTimer && audioCheckTimer->isActive())
        audioCheckTimer->stop();
    qCDebug(logOnce) << "BaseConfig::destroy check audio timer done." << onMainThread();

    if (WebSocketServer* server = webSocketServer.exchange(nullptr)) {
        // A start-up stopped before openWindows never ran the worker the
        // server lives on: it runs now for the teardown, and stopWorker ends it.
        if (server->thread() == workerThread && !workerThread->isRunning() && !workerThread->isFinished())
            workerThread->start(QThread::InheritPriority);
        QMetaObject::invokeMethod(server, "onDestroyAll", Qt::QueuedConnection);
    }
    qCDebug(logOnce) << "BaseConfig::destroy websocket done." << onMainThread();
    // The worker ends now, while the shutdown's deadline is still ahead: a
    // push it is running waits for the programs' lock, which the removal
    // below holds until the last window has stopped (tens of seconds for a
    // big show on a loaded machine). Stopped after that, it would be given
    // what is left past the deadline, and left behind. With the server gone
    // it has nothing more to do.
    stopWorker();

    // A thread left running (the HTTPS thread, whose handlers reach all of
    // what follows, or a saver) would find it torn down under it: the
    // programs with their windows and outputs, the users, the layouts,
    // discovery and the browser sessions stay as they are, and the process
    // ends in ProcessExit::finish without its exit handlers.
    const auto keptForALeftThread = [] {
        if (!ProcessExit::threadLeftBehind())
            return false;
        qCWarning(logOnce)
            << "BaseConfig::destroy: a thread was left behind, what it may use is kept until the process ends.";
        return true;
    };
    if (keptForALeftThread())
        return;

    {
        // Programs leave the map only: their folders and the list stay, so
        // the next start brings every one of them back. Each ends here with
        // its mixers and windows, also one that something else still holds:
        // none is left for the destructor. An accepted add not built yet is
        // only its record, and none is built from here on (createProgram).
        QMutexLocker lock(&programsMutex);
        const QStringList ids = programs.keys();
        for (const QString& id : ids)
            removeProgram(id, QString());
        programs.clear();
        programsRemoved = true;
    }
    qCDebug(logOnce) << "BaseConfig::destroy remove program done." << onMainThread();
    // The mixers' playbacks end on threads of their own, which nothing waited
    // for: the ones still ending get what is left of the shutdown's bound, and
    // one whose sound server does not answer is let go.
    AudioPlayback::waitForEnds(ProcessExit::boundMs(ProcessExit::kThreadStopMs));
    // A window's render thread that did not stop may still send to the
    // outputs and sessions below: they stay too.
    if (keptForALeftThread())
        return;

    // The windows' network outputs end here, while the network backend still
    // runs, not in a destructor at process exit.
    MediaOutputManager::instance().destroy();
    qCDebug(logOnce) << "BaseConfig::destroy ndi outputs done." << onMainThread();

    delete usersManager;
    usersManager = nullptr;
    delete layoutTemplate;
    layoutTemplate = nullptr;

    if (SourceManager* manager = sourceManager.exchange(nullptr))
        manager->stopDiscover();
    qCDebug(logOnce) << "BaseConfig::destroy stop discover done." << onMainThread();
    // The network senders and receivers let go above, or earlier with their
    // windows and sources, end their threads on their own; one that stops
    // answering is left behind here, within the shutdown's bounds.
    NDIlib_wait_for_destroyed(uint32_t(ProcessExit::boundMs(ProcessExit::kThreadStopMs)));

    if (webrtcManager) {
        webrtcManager->destroy();
        webrtcManager = nullptr;
    }
    qCDebug(logOnce) << "BaseConfig::destroy done" << onMainThread();
}
