#pragma once
// Process-wide registry of what each program knows about each of its
// sources: the audio mix type and label (kept across restarts in
// "source_contents.json"), the ids of the source's users in the program, and
// the two audio inputs through which its audio reaches the program's mixers.
//
// Anyone who reaches a control panel's road may name any source, and every
// name shown on a position gets a default label: such a label, which no one
// set, is kept only while the program shows the source (the program tells
// the registry what it shows, forgetDefaultNames), unless someone other than
// a caller without a login put the source on a position; an entry that holds
// nothing goes. Reading a label (an operator's read or push included) makes
// no one's default lasting. So the file holds what was set and what is
// shown, and a stranger's names cannot make it, or the cost of each of its
// writes, grow.
// A removed program's entries go with it (forgetPrograms): ids are given
// out again after a restart, and the next holder of one must not inherit them.
//
// One instance for the process, made on first use and destroyed at exit.
// Every operation takes the registry's recursive lock, so the GUI and HTTPS
// threads (model), the mixer threads and every source's audio thread (sink
// lookups, once per audio frame) may call it concurrently. The file is
// written by whoever was given the saves (the controller's saver, so that a
// change is answered once it is stored, and retried when the disk refused
// it); without one, a change writes it at once.
#include "SourceContent.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>

class GlobalData {
public:
    using SourceMap = QMap<QString, QMap<QString, SourceContent>>; // pro_id -> source -> content

    static GlobalData* instance();

    // Replaces the registry with the file's content; a missing or broken file
    // leaves it empty. Sinks and user ids always start empty.
    void load();
    // Writes every entry's mix type and label to the file (atomically);
    // false when the disk did not take it (logged).
    bool save();
    // request runs instead of save() on each change of a stored value: whoever
    // gave it calls save() later. An empty one makes changes write at once.
    void setSaveRequest(std::function<void()> request);
    static QString filePath();

    // Setters return false and change nothing when a key argument (program,
    // source, bus, id) is empty; the stored values may be empty. A setter
    // that changes nothing stored writes nothing.
    bool setAudioMixType(const QString& pro_id, const QString& source, const QString& type);
    QString getAudioMixType(const QString& pro_id, const QString& source) const;
    // A label someone set: kept whether or not the source is shown.
    bool setPatternName(const QString& pro_id, const QString& source, const QString& name);
    QString getPatternName(const QString& pro_id, const QString& source) const;
    // Why a source's label is asked for: it is being put on a position or a
    // bus (an assignment, a take, a layout or preset applied), or only read
    // (a layout's description, a push built from it).
    enum class LabelUse { Read, Placement };
    // The source's label; when it has none, defaultName (what a position
    // calls it) becomes its label. Put on a position for anyone but a caller
    // without a login (CallerScope), a source keeps that label for good; read,
    // or put there for a stranger, until forgetDefaultNames lets it go or a
    // logged-in caller puts the source on a position too. With an empty key
    // argument, defaultName, and nothing is kept.
    QString patternNameOr(const QString& pro_id, const QString& source, const QString& defaultName, LabelUse use);
    // The program shows the sources in shown and no others: the default
    // labels of the others go, and so does every entry left holding nothing.
    void forgetDefaultNames(const QString& pro_id, const QSet<QString>& shown);
    // The programs gone names no longer exist: what the file keeps of them
    // (labels, mix types) goes, so that a program given one of their ids
    // later starts from the defaults. Users and sinks stay with whoever
    // still holds them.
    void forgetPrograms(const std::function<bool(const QString& pro_id)>& gone);

    // bus is "pvw" or "pgm", compared exactly; another bus stores nothing.
    bool setAudioSink(
        const QString& pro_id, const QString& source, const QString& bus, std::shared_ptr<AudioMixSink> sink);
    bool removeAudioSink(const QString& pro_id, const QString& source, const QString& bus);
    std::shared_ptr<AudioMixSink> getAudioSink(const QString& pro_id, const QString& source, const QString& bus) const;
    // The mixers ({pro_id, bus}) that hold an input for the source, in every program.
    QList<QPair<QString, QString>> audioSinkHolders(const QString& source) const;

    bool setSrcId(const QString& pro_id, const QString& source, const QString& id);
    bool removeSrcId(const QString& pro_id, const QString& source, const QString& id);
    int getSrcCount(const QString& pro_id, const QString& source) const;

    SourceMap initSourceMap();
    // Releases every sink; the stored values and user ids stay.
    void destroy();

private:
    GlobalData() = default;
    const SourceContent* find(const QString& pro_id, const QString& source) const;
    QString storedText(const QString& pro_id, const QString& source, QString SourceContent::*field) const;
    // After a change of the entry (the lock held): the entry goes when it
    // holds nothing any more, and the file is saved when stored is true.
    void settle(const QString& pro_id, const QString& source, bool stored);
    void saveChange();

    SourceMap source_map;
    std::function<void()> save_request;
    mutable QRecursiveMutex registry_mutex;
};
