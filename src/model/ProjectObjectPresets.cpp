// ProjectObject: the presets of a program and their use by windows.
#include "ProjectObject.h"

#include "LayoutTemplate.h"
#include "Preset.h"
#include "WindowObject.h"

#include <QDebug>

#include <algorithm>

// ---- Presets ---------------------------------------------------------------

bool ProjectObject::presetNameTaken(const QString& presetName) const
{
    return std::find(presetNames.cbegin(), presetNames.cend(), presetName) != presetNames.cend();
}

// A null entry in the window map counts as showing nothing; a preset that any window shows is one
// removeLayout refuses to remove.
bool ProjectObject::presetShown(const QString& layout_id) const
{
    return std::any_of(windows.cbegin(), windows.cend(),
        [&](const QSharedPointer<WindowObject>& window) { return window && window->getLayoutId() == layout_id; });
}

// The preset takes its template's layout, with the template's own id and count replaced by the
// preset's. For example, with lastPresetId at 4 it becomes preset "5", and after a refused name
// the next add gets "6".
bool ProjectObject::addLayout(const QJsonObject& request, QString& msg, QString* made_id)
{
    if (!request.contains("name") || !request.contains("template_id")) {
        qDebug() << "ProjectObject addLayout failed, because there is no name or template_id.";
        return false;
    }
    // The id is used up even when the name is refused.
    const QString layout_id = QString::number(++lastPresetId);
    const QString presetName = request.value("name").toString();
    if (presetNameTaken(presetName)) {
        msg = "preset.nameError";
        qDebug() << "ProjectObject addLayout failed, because preset name is error.";
        return false;
    }

    const QString template_id = request.value("template_id").toString();
    int count = 0;
    QJsonObject layout;
    // Without a template store, the count stays 0 and the layout holds only the members inserted
    // below, so setLayoutJson alone decides whether the add goes through.
    if (layoutTemplate) {
        count = layoutTemplate->getLayoutCount(template_id);
        layout = layoutTemplate->getSelecctTemplate(template_id);
    }
    layout.remove("template_id");
    layout.remove("template_count");
    layout.insert("layout_id", layout_id);
    layout.insert("layout_count", count);
    layout.insert("name", presetName);

    // The preset is listed, and its name taken, only once it holds its
    // template's layout: a template_id naming no template is refused whole.
    QSharedPointer<Preset> preset(new Preset);
    if (!preset->setLayoutJson(pro_id, layout)) {
        qDebug() << "ProjectObject addLayout failed, because template_id names no template.";
        return false;
    }
    presetNames.insert(layout_id, presetName);
    presets.insert(layout_id, preset);
    // made_id is set only on success, so the save queued after the add writes just a preset that
    // exists.
    if (made_id)
        *made_id = layout_id;
    return true;
}

bool ProjectObject::removeLayout(const QString& layout_id, QString& msg)
{
    // value() gives null both for an unknown id and for one stored as null, and both are refused
    // with msg left as it was.
    if (!presets.value(layout_id)) {
        qDebug() << "未找到要删除的这个预设";
        return false;
    }
    // In use means some window shows it now; the preset's own list of users
    // is not what decides.
    if (presetShown(layout_id)) {
        qDebug() << "这个预设正在使用中";
        msg = "这个预设正在使用中";
        return false;
    }
    presets[layout_id].reset();
    presets.remove(layout_id);
    // Dropping the name lets a later add or resave use it again.
    presetNames.remove(layout_id);
    return true;
}

bool ProjectObject::setLayoutName(const QString& layout_id, const QJsonObject& request, QString& msg)
{
    // An unknown preset or a request without "name" is refused without a message.
    if (!presets.contains(layout_id) || !request.contains("name"))
        return false;
    const QString newName = request.value("name").toString();
    const auto known = presetNames.constFind(layout_id);
    // A preset renamed to the name it already has passes without the check. For example, preset
    // "3" named "News" renamed "News" succeeds even though presetNameTaken would find "News".
    if (known != presetNames.constEnd() && known.value() != newName && presetNameTaken(newName)) {
        msg = "preset.nameError";
        return false;
    }
    // The name map and the preset itself are both updated, so presetNameTaken sees the new name at
    // once.
    presetNames.insert(layout_id, newName);
    if (const QSharedPointer<Preset> preset = presets.value(layout_id))
        preset->setLayoutName(newName);
    return true;
}

bool ProjectObject::setLayout(const QString& win_id, const QString& layout_id)
{
    qDebug() << "setLayout" << win_id << layout_id;
    const QSharedPointer<WindowObject> window = windows.value(win_id);
    if (!window) {
        qDebug() << QString("ProjectObject setLayout failed, because win_id[%1] is invalid.").arg(win_id);
        return false;
    }
    // The old id is read before the new preset is checked, so a refused layout_id leaves every
    // used state as it was.
    const QString old = window->getLayoutId();
    const QSharedPointer<Preset> preset = presets.value(layout_id);
    if (!preset) {
        qDebug() << QString("ProjectObject setLayout failed, because layout_id[%1] is invalid.").arg(layout_id);
        return false;
    }

    // Clearing the old preset before marking the new one matters when they are the same. Setting
    // window "2" to its current preset "4" clears and then sets "4", which leaves it marked as
    // used by "2".
    if (const QSharedPointer<Preset> previous = presets.value(old))
        previous->setUsedState(win_id, false);
    preset->setUsedState(win_id, true);
    qDebug() << "setLayout update usedState successful. " << win_id << layout_id;

    // Rendering pauses while the window takes the layout over. A window of a
    // stopped program stays stopped.
    applyStatus(window);
    // Rendering resumes only after both load and changeAll have run, so no frame is drawn with the
    // window half-changed.
    window->enableRender(false);
    qDebug() << "setLayout enableRender(false) successful. " << win_id << layout_id;
    window->load(preset, "win_load");
    qDebug() << "setLayout load() successful. " << win_id << layout_id;
    window->changeAll(pro_id, false);
    qDebug() << "setLayout changeAll() successful. " << win_id << layout_id;
    window->enableRender(true);
    qDebug() << QString("ProjectObject setLayout success, id:[%1] layout_id[%2].").arg(win_id, layout_id);
    return true;
}

QSharedPointer<WindowObject> ProjectObject::requestWindow(const QJsonObject& request, const char* missing) const
{
    // A request without "win_id" gives null without logging; only an id that names no window logs
    // `missing`.
    if (!request.contains("win_id"))
        return nullptr;
    QSharedPointer<WindowObject> window = windows.value(request.value("win_id").toString());
    if (!window)
        qDebug() << missing;
    return window;
}

bool ProjectObject::modifyLayout(const QJsonObject& request, QString& /*msg*/)
{
    const QSharedPointer<WindowObject> window = requestWindow(request, "未找到要修改的这个窗口");
    if (!window)
        return false;
    // The request itself becomes the layout, minus the two members that address it. changeAll runs
    // even when setLayoutJson refuses, and the reply is setLayoutJson's result.
    QJsonObject layout = request;
    layout.remove("pro_id");
    layout.remove("win_id");
    const bool applied = window->setLayoutJson(pro_id, layout);
    window->changeAll(pro_id, true);
    return applied;
}

bool ProjectObject::saveLayout(const QJsonObject& request, QString& /*msg*/)
{
    const QSharedPointer<WindowObject> window = requestWindow(request, "未找到要保存的这个预设");
    if (!window)
        return false;
    // A window whose layout id names no preset is refused. Otherwise the window's modified flag is
    // cleared and its current layout is copied into the preset it shows.
    const QSharedPointer<Preset> preset = presets.value(window->getLayoutId());
    if (!preset)
        return false;
    window->setModified(false);
    preset->load(window, "none");
    return true;
}

bool ProjectObject::resaveLayout(const QString& win_id, const QJsonObject& request, QString& msg, QString* made_id)
{
    if (!request.contains("name"))
        return false;
    const QString presetName = request.value("name").toString();
    if (presetNameTaken(presetName)) {
        msg = "preset.nameError";
        qDebug() << "ProjectObject resaveLayout failed, because preset name is error.";
        return false;
    }
    // The copy is taken from the preset named by "layout_id" when there is one. With an empty or
    // unknown id it falls back to window win_id, which a QSharedPointer<Preset> can hold only
    // because WindowObject derives from Preset.
    QSharedPointer<Preset> source;
    const QString copied = request.value("layout_id").toString();
    if (!copied.isEmpty())
        source = presets.value(copied);
    if (!source)
        source = windows.value(win_id);
    if (!source)
        return false;

    // Unlike addLayout, the id is used up only once a name and a source have been accepted.
    const QString new_id = QString::number(++lastPresetId);
    presetNames.insert(new_id, presetName);
    QSharedPointer<Preset> preset(new Preset);
    presets.insert(new_id, preset);
    preset->load(source, "none");
    // Name and id are set after load, so the copy keeps neither the source's name nor its id.
    preset->setLayoutName(presetName);
    preset->setLayoutId(new_id);
    if (made_id)
        *made_id = new_id;
    return true;
}
