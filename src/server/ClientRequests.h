#pragma once
// ClientRequests: what the WebSocket server asks of the application for the
// messages it sends: the state of programs, windows, presets, sources and
// tallies, and the changes a client asks for. Each fills an empty object the
// caller passes. The application's controller implements it and hands itself
// to the servers when it is made (WebSocketServer::setRequests).
//
// Thread: called on the WebSocket server's thread; whenStored's call may come
// on another.

#include <functional>

class QJsonObject;
class QString;

class ClientRequests {
public:
    virtual void getProgramRequest(QJsonObject& message) = 0;
    virtual void getWindowRequest(QJsonObject& message, const QString& pro_id) = 0;
    virtual void getPresetRequest(QJsonObject& message, const QString& pro_id) = 0;
    virtual void getGridRequest(QJsonObject& message, const QString& pro_id, const QString& win_id) = 0;
    virtual void getControlRequest(QJsonObject& message, const QString& pro_id, const QString& win_id) = 0;
    virtual void getLiveRequest(QJsonObject& message, const QString& pro_id, const QString& win_id) = 0;
    virtual void getScreenRequest(QJsonObject& message, const QString& pro_id, const QString& win_id) = 0;
    virtual void getSourceGroups(QJsonObject& out) = 0;
    virtual void getTallyStates(const QString& pro_id, QJsonObject& out) = 0;
    virtual void setPtzStates(const QString& pro_id, const QJsonObject& message, QJsonObject& out) = 0;
    virtual void setTakeStates(const QString& pro_id, const QJsonObject& message, QJsonObject& out) = 0;
    virtual void switchSource(const QJsonObject& message, QJsonObject& out) = 0;
    // Runs done (on any thread) once the state files the changes so far
    // touched have been written, so a change is answered only when it is
    // stored; stored says whether the disk took every one of them.
    virtual void whenStored(std::function<void(bool stored)> done) = 0;

protected:
    ~ClientRequests() = default;
};
