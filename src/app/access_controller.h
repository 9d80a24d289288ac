#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "control_device.h"
#include "filter_packet.h"
#include "process_record.h"

class CFrmSettings;
class CPelk;

// The one object that holds the state of access control: the driver connection, the
// prompt, the database connection and the two program lists.
class CAccessController {
public:
    // Makes one attempt to open the device; a failure is not reported and every later
    // device operation tries again.
    explicit CAccessController(CPelk* window,
                               std::unique_ptr<ControlDevice> device = makeControlDevice());
    ~CAccessController();
    CAccessController(const CAccessController&) = delete;
    CAccessController& operator=(const CAccessController&) = delete;

private:
    sqlite3* database;
    CPelk* window;
    std::unique_ptr<CFrmSettings> promptDialog;
    std::unique_ptr<ControlDevice> deviceHandle;
    std::int32_t installStatus;
    std::vector<std::unique_ptr<ProcessRecord>> whiteList;
    std::vector<std::unique_ptr<ProcessRecord>> blackList;
    bool isProtected;
    bool shutOff;
    std::unique_ptr<PacketBuffer> packetBuffer;
};
