/*
 * Supplies the fixed identity under which the driver's service is installed.
 */
#include "service_manager.h"

ServiceDefinition tarqService() {
    return {"tarq", "Tarq Protector", driverFilePath()};
}
