#pragma once

class QMainWindow;
class QWidget;

// Builds the main window's widget tree. Widgets are found again by object name and
// class wherever they are needed; no pointers are kept.
namespace MainWindowLayout {

// The History tab's place among the tabs, and its table's columns: when, program, what
// happened, camera, user.
inline constexpr int kHistoryTab = 3;
inline constexpr int kHistoryColumns = 5;
inline constexpr int kHistoryUserColumn = 4;

// Builds the tree onto the window, applies the texts and makes the first tab current.
void setup(QMainWindow* window);
// Sets every text of the tree; may be run again to re-apply them.
void applyTexts(QMainWindow* window);
// Enables a list's Remove button exactly when a row of its table is selected.
void enableRemoveButton(QWidget* window, const char* tableName, const char* buttonName);

}  // namespace MainWindowLayout
