#pragma once

class QMainWindow;
class QWidget;

// Builds the main window's widget tree. Widgets are found again by object name and
// class wherever they are needed; no pointers are kept.
namespace MainWindowLayout {

// Builds the tree onto the window, applies the texts and makes the first tab current.
void setup(QMainWindow* window);
// Sets every text of the tree; may be run again to re-apply them.
void applyTexts(QMainWindow* window);
// Enables a list's Remove button exactly when a row of its table is selected.
void enableRemoveButton(QWidget* window, const char* tableName, const char* buttonName);

}  // namespace MainWindowLayout
