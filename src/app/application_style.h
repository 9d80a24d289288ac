#pragma once

// The name of the QStyleFactory style the program uses on this platform.
const char* applicationStyleName();
