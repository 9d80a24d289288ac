#pragma once

// Ends the process at once with this status: no event loop return, no clean-up of the
// objects still alive. Buffered standard output is flushed first so no line is lost.
[[noreturn]] void endProcessNow(int status);
