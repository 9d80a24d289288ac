#pragma once

#include <QMainWindow>

class CAccessController;

// The program's main window.
class CPelk : public QMainWindow {
    Q_OBJECT

public:
    CPelk();

    // Set by main right after the controller is created, before the event loop runs.
    CAccessController* controller = nullptr;
};
