#pragma once

// Waiting in GUI tests: the test's own event loop keeps turning, so that the window, its
// prompts and the queued calls of the controller's thread go on meanwhile.

#include <chrono>
#include <functional>

// Runs the event loop until done() holds or the bound passes; false when it passed.
bool runUntil(const std::function<bool()>& done,
              std::chrono::milliseconds bound = std::chrono::seconds(10));

// Runs the event loop for this long.
void runFor(std::chrono::milliseconds time);
