#include "access_controller.h"

#include "filter_exchange.h"
#include "frm_settings.h"

CAccessController::CAccessController(CPelk* window, std::unique_ptr<ControlDevice> device)
    : database(nullptr),
      window(nullptr),
      promptDialog(std::make_unique<CFrmSettings>()),
      deviceHandle(std::move(device)),
      // Nothing is installed until the database says otherwise.
      installStatus(0),
      isProtected(false),
      shutOff(false),
      packetBuffer(std::make_unique_for_overwrite<PacketBuffer>()) {
    ensureDeviceOpen(*deviceHandle);
    this->window = window;
}

CAccessController::~CAccessController() {
    // Members go in reverse order: the block list before the allow list, then the rest.
    if (database != nullptr) {
        sqlite3_close(database);
    }
}
