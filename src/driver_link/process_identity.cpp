/*
 * Gives a process's program as text, preferring the path the driver sent and querying the process
 * only when that is empty.
 */
#include "process_identity.h"

#include "process_query.h"
#include "program_name.h"
#include "program_text.h"

QString processImagePath(std::int32_t processId) {
    return programText(queryProgramName(processId));
}

QString processBaseName(std::int32_t processId) {
    return programText(queryProcessBaseName(processId));
}

QString programPathOf(std::int32_t processId, const std::string& driverPath) {
    return driverPath.empty() ? processImagePath(processId) : programText(driverPath);
}

QString programBaseNameOf(std::int32_t processId, const std::string& driverPath) {
    if (driverPath.empty()) {
        return processBaseName(processId);
    }
    // Without a slash, rfind gives npos and adding 1 wraps to 0, keeping the whole name.
    return programText(std::string_view(driverPath).substr(driverPath.rfind('/') + 1));
}
