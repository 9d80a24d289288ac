// Windows names a process by its image's path, as the process queries read it.

#include "process_query.h"
#include "program_name.h"

std::string queryProgramName(int processId) {
    return queryProcessImagePath(processId);
}
