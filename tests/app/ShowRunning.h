#pragma once
// A fixture: the built application running in a home of its own, its
// network outputs in a registry of the test's own (where panoptra_grab finds
// them), and the operator's show made in it.
#include "../ndi/NdiTestKit.h"

#include "AppProcess.h"
#include "AppPrograms.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>

namespace apptest {

class ShowRunning : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeDeviceConfig(home.path(), ports.http, ports.websocket);
        start();
        ASSERT_TRUE(show.make(ports.http));
    }
    // Starts the application (again, after a stop) in the same home.
    void start()
    {
        app = std::make_unique<App>(home.path());
        ASSERT_TRUE(app->waitForLogLine("show .")) << app->process.readAllStandardError().toStdString();
    }

    ndikit::ScopedRegistry registry; // first: where the application's outputs and panoptra_grab meet
    QTemporaryDir home;
    const ServerPorts ports = distinctFreePorts();
    std::unique_ptr<App> app;
    Show show;
};

} // namespace apptest
