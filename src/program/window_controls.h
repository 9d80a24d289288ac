#pragma once

// Where the program is put together: the window's buttons handed on to the controller.
// Only this and main know both the window and the controller.

class CAccessController;
class CPelk;

// The window's requests reach the controller from now on. They come from the user's clicks
// only, so the controller may go before the window once the event loop has ended.
void connectWindowToController(CPelk& window, CAccessController& controller);
