#pragma once

// Where the program is put together: the window's buttons handed on to the controller.
// Only this and main know both the window and the controller.

#include <functional>

class CAccessController;
class CPelk;

// Runs a piece of the controller's work: at once, or on the controller's own thread.
using ControllerRunner = std::function<void(std::function<void(CAccessController&)>)>;

// The window's requests reach the controller from now on, through run, in the order the user
// made them. They come from the user's clicks, and the History tab's coming into sight and going
// out of it, from the event loop only, so the controller may go before the window once the event
// loop has ended.
void connectWindowToController(CPelk& window, ControllerRunner run);
// The same, run at once on the window's thread.
void connectWindowToController(CPelk& window, CAccessController& controller);
