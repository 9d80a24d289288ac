#pragma once

// A controller and its window with every system part in a temp folder: the real
// protocol server as the driver, a database, a fixture sysfs tree and filter-list folder,
// and a systemd unit folder driven by a stand-in for systemctl (systemctl_stand_in.h), with
// systemd counted as running while the folder systemd-running exists. Nothing of the
// machine itself is touched.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QEventLoop>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access_controller.h"
#include "controller_thread.h"
#include "device_filter_store_linux.h"
#include "pelk.h"
#include "protocol_server_fixture.h"
#include "systemctl_stand_in.h"
#include "systemd_service_manager.h"
#include "temporary_directory.h"
#include "window_controls.h"

struct ControllerFixture {
    // Where the controller runs: on the test's thread, called directly, or on a thread of its
    // own as in the program.
    enum class Wiring { direct, ownThread };

    // deviceTimeout: how long the controller and the window wait for the driver.
    // mediaServerSocket: the media server the controller guards; none when empty.
    explicit ControllerFixture(std::chrono::milliseconds deviceTimeout = kTransferTimeout,
                               Wiring wiring = Wiring::direct, std::string mediaServerSocket = {})
        : deviceTimeout(deviceTimeout), mediaServerSocket(std::move(mediaServerSocket)) {
        std::filesystem::create_directories(directory / "systemd");
        std::filesystem::create_directories(directory / "systemd-running");
        std::filesystem::create_directories(directory / "sys" / "class");
        writeSystemctlStandIn(directory.path());
        start(wiring);
    }

    void start(Wiring wiring) {
        window = std::make_unique<CPelk>("/nonexistent/trayicon.png",
                                         makeControlDevice(devicePath(), deviceTimeout));
        if (wiring == Wiring::ownThread) {
            thread = std::make_unique<ControllerThread>(window.get(), system());
            connectWindowToController(
                *window, [this](ControllerThread::Work work) { thread->post(std::move(work)); });
            return;
        }
        controller = std::make_unique<CAccessController>(window.get(), system());
        connectWindowToController(*window, *controller);
    }

    // camwarden ends and starts again, window and controller, on the same folder and driver.
    void restart() {
        const Wiring wiring = thread ? Wiring::ownThread : Wiring::direct;
        thread.reset();
        controller.reset();
        window.reset();
        start(wiring);
    }

    // Returns once the controller ended the work it was given before (its verdicts sent).
    void settle() {
        onController([](CAccessController&) {});
    }

    // Runs work on the controller and returns once it ran; on the controller's own thread the
    // window's event loop turns meanwhile, so that its prompts can be answered.
    void onController(const std::function<void(CAccessController&)>& work) {
        if (!thread) {
            work(*controller);
            return;
        }
        QEventLoop loop;
        thread->post([&](CAccessController& access) {
            work(access);
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
        loop.exec();
    }

    // administrator: whether the service steps run as an administrator's, who is asked for
    // no password.
    ControllerSystem system(bool administrator = true) const {
        ControllerSystem system{
            makeControlDevice(devicePath(), deviceTimeout), directory.path().string(),
            std::make_unique<SystemdServiceManager>(directory / "systemd",
                                                    (directory / "systemctl").string(),
                                                    directory / "systemd-running", administrator),
            std::make_unique<SysfsDeviceFilterStore>(directory / "sys", directory / "devices"),
            makeControlDevice(devicePath(), kDriverWatchTimeout)};
        system.eventDevice = makeControlDevice(devicePath(), kDriverWatchTimeout);
        // The machine's own media server is never guarded by a test.
        system.mediaServer = makeMediaServerGuard(mediaServerSocket);
        return system;
    }

    std::string devicePath() const { return (directory / "driver").string(); }
    std::filesystem::path databaseFile() const { return directory / "morvane" / "morvane.db"; }

    // Rows of a query on the database file, each as its column texts joined by "|".
    std::vector<std::string> rows(const std::string& sql) const {
        sqlite3* db = nullptr;
        sqlite3_open(databaseFile().c_str(), &db);
        std::vector<std::string> result;
        sqlite3_exec(
            db, sql.c_str(),
            [](void* out, int count, char** values, char**) {
                std::string row;
                for (int i = 0; i < count; ++i) {
                    row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
                }
                static_cast<std::vector<std::string>*>(out)->push_back(row);
                return 0;
            },
            &result, nullptr);
        sqlite3_close(db);
        return result;
    }

    void execute(const std::string& sql) const {
        sqlite3* db = nullptr;
        sqlite3_open(databaseFile().c_str(), &db);
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(db);
    }

    std::chrono::milliseconds deviceTimeout;
    std::string mediaServerSocket;
    TemporaryDirectory directory;
    std::unique_ptr<CPelk> window;
    // One of the two, by the wiring.
    std::unique_ptr<CAccessController> controller;
    std::unique_ptr<ControllerThread> thread;
};
