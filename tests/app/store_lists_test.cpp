/*
 * Drives the real window and controller on a temporary data folder and compares up to three views
 * of the same lists: the controller's records, the rows of the window's tables and the tblprocess
 * rows in the SQLite file. Store builds and wires these parts. The tests then act through
 * controller calls, button clicks or SQL on a second connection, and read the views back through
 * small helpers. Changes made by side SQL reach the records and tables only after loadLists, so
 * that call has to come between the two. Where a message box is expected, a ModalAnswerer must
 * exist before the step that opens it.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "access_controller.h"
#include "database_location.h"
#include "modal_answerer.h"
#include "pelk.h"
#include "program_text.h"
#include "temporary_directory.h"
#include "window_controls.h"

namespace {

namespace fs = std::filesystem;

// Status 1 puts a row in the allowed list and 0 in the blocked one; the fourth value is the procid
// and the fifth the messagecount. So "prc1|1|0|-1|0" is an allowed program with procid -1 and no
// messages counted.
const std::vector<std::string> kDefaultRows = {"prc1|1|0|-1|0", "prc2|0|0|-1|0", "prc3|0|0|-1|0",
                                               "prc4|1|0|-1|0", "prc5|1|0|-1|0"};

// The real window and controller on a data folder of their own, with no driver.
class Store {
public:
    // Open and NoDataFolder both run openStore while constructing; NoDataFolder only hands the
    // controller an empty folder name. Closed leaves the store unopened, so the test decides what
    // happens first.
    enum class Start { Open, Closed, NoDataFolder };

    // The initialisers use directory, which works because it is declared before window and
    // controller. Window and controller each get a device object of their own.
    explicit Store(Start start = Start::Open)
        : window((directory / "no-tray-icon.png").string(), device()),
          controller(&window,
                     {device(),
                      start == Start::NoDataFolder ? std::string() : directory.path().string()}) {
        // Connected before openStore, so that what the first load produces reaches the tables and
        // not only the controller's lists.
        connectWindowToController(window, controller);
        if (start != Start::Closed) {
            controller.openStore();
        }
    }

    // findChild gives null for an unknown name and the tests use the result unchecked, so the
    // names must match the window's object names exactly.
    QTableWidget* table(const char* name) { return window.findChild<QTableWidget*>(name); }
    QPushButton* button(const char* name) { return window.findChild<QPushButton*>(name); }
    // Derived from the same folder the controller is given, so the side connections below open the
    // very file it works on.
    std::string file() const { return databasePath(directory.path().string()); }

    // Runs SQL on a connection of its own, as another program would.
    void sideExec(const char* sql, const std::vector<SqlValue>& values = {}) {
        sqlite3* connection = nullptr;
        // sqlite3_open creates a missing file, so this is for stores whose database has already
        // been made.
        sqlite3_open(file().c_str(), &connection);
        EXPECT_TRUE(runStatement(connection, sql, values, nullptr)) << sql;
        // Closed at once, so that no side connection is left holding a lock when the controller
        // next writes.
        sqlite3_close(connection);
    }

    // The tblprocess rows in the file, columns joined with "|", paths as raw bytes.
    std::vector<std::string> storedRows() {
        std::vector<std::string> rows;
        sqlite3* connection = nullptr;
        // Read-only, so that looking at the rows can neither change the database nor create a
        // missing one.
        sqlite3_open_v2(file().c_str(), &connection, SQLITE_OPEN_READONLY, nullptr);
        runStatement(
            connection, "select * from tblprocess order by rowid;", {}, [&](sqlite3_stmt* row) {
                std::string text;
                for (int i = 0; i < sqlite3_column_count(row); ++i) {
                    // SQLite converts number columns to text here, so one call serves all columns.
                    // It returns null for an SQL NULL, from which no std::string may be built, and
                    // its buffer lasts only until the next step, hence the copy.
                    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(row, i));
                    text += (i > 0 ? "|" : "") + std::string(value ? value : "NULL");
                }
                rows.push_back(text);
            });
        sqlite3_close(connection);
        return rows;
    }

    // Declared first, so destroyed last: the folder outlives the controller and window that use
    // files in it.
    TemporaryDirectory directory;
    CPelk window;
    CAccessController controller;

private:
    std::unique_ptr<ControlDevice> device() {
        // Nothing in these tests creates "nodevice", which is how the store comes to run without a
        // driver.
        return makeControlDevice((directory / "nodevice").string());
    }
};

// Keeps list order and duplicates, so a test can check the order of loading or count repeated
// paths.
QStringList pathsOf(const CAccessController::RecordList& list) {
    QStringList paths;
    for (const auto& record : list) {
        paths << record->path;
    }
    return paths;
}

// Column 1 of every row in row order; column 0 of each row must show the same path.
QStringList rowsOf(QTableWidget* table) {
    QStringList paths;
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem* name = table->item(row, 0);
        const QTableWidgetItem* path = table->item(row, 1);
        // A missing cell is reported as a failure instead of crashing the run. The row is left
        // out, so the result is then shorter than the table.
        if (name == nullptr || path == nullptr) {
            ADD_FAILURE() << "row " << row << " lacks a cell";
            continue;
        }
        EXPECT_EQ(name->text(), path->text()) << "row " << row;
        paths << path->text();
    }
    return paths;
}

// Works on its own copy. Used where only the content matters, because table rows and records need
// not come in the same order.
QStringList sorted(QStringList paths) {
    paths.sort();
    return paths;
}

// Returns the first match, or null. The record still belongs to the list, so the pointer must not
// be used after a reload has replaced the records.
const ProcessRecord* recordIn(const CAccessController::RecordList& list, const QString& path) {
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const auto& record) { return record->path == path; });
    return found != list.end() ? found->get() : nullptr;
}

TEST(StoreLists, NewDatabaseLoadsTheDefaultRowsIntoListsAndTables) {
    Store store;

    EXPECT_EQ(pathsOf(store.controller.whiteListRecords()), QStringList({"prc1", "prc4", "prc5"}));
    EXPECT_EQ(pathsOf(store.controller.blackListRecords()), QStringList({"prc2", "prc3"}));
    // The braces hold pointers to the controller's two lists, so the loop reads the lists
    // themselves and copies no records.
    for (const auto* list :
         {&store.controller.whiteListRecords(), &store.controller.blackListRecords()}) {
        for (const auto& record : *list) {
            EXPECT_EQ(record->irpcount, 0);
            EXPECT_EQ(record->procid, -1);
            EXPECT_EQ(record->messagecount, 0);
        }
    }
    EXPECT_EQ(sorted(rowsOf(store.table("whitelist"))), QStringList({"prc1", "prc4", "prc5"}));
    EXPECT_EQ(sorted(rowsOf(store.table("blacklist"))), QStringList({"prc2", "prc3"}));
    // Loading makes no row current, so there is nothing to remove yet and both Remove buttons
    // start disabled.
    EXPECT_FALSE(store.button("pushButton_2")->isEnabled());
    EXPECT_FALSE(store.button("pushButton_4")->isEnabled());
    EXPECT_EQ(store.storedRows(), kDefaultRows);
}

TEST(StoreLists, NoDataFolderRunsWithEmptyListsAndSaysSoAtStartUp) {
    // Start-up tells the user that the lists cannot be read, rather than running silently
    // with none.
    ModalAnswerer answerer({ModalAnswerer::press("OK")});
    // openStore runs inside this constructor and opens the message box there, so the answerer has
    // to be in place already.
    Store store(Store::Start::NoDataFolder);
    EXPECT_TRUE(answerer.finished());
    ASSERT_EQ(answerer.seen().size(), 1);
    EXPECT_TRUE(
        answerer.seen()[0].startsWith("The lists of allowed and blocked programs could "
                                      "not be read."));
    EXPECT_TRUE(answerer.seen()[0].contains("no data folder"));

    EXPECT_TRUE(store.controller.whiteListRecords().empty());
    EXPECT_TRUE(store.controller.blackListRecords().empty());
    EXPECT_EQ(store.table("whitelist")->rowCount(), 0);
    EXPECT_EQ(store.table("blacklist")->rowCount(), 0);
    // insertWhiteListRecord reports the failure by its result; addToBlackList gives none here, so
    // its failure shows only in the list staying empty.
    EXPECT_FALSE(store.controller.insertWhiteListRecord("/usr/bin/cam", 0, 1));
    store.controller.addToBlackList("/usr/bin/cam", 0, 1);
    EXPECT_TRUE(store.controller.blackListRecords().empty());
    EXPECT_FALSE(fs::exists(store.directory / "morvane"));
}

TEST(StoreLists, SortedTablesKeepEachRecordInOneRowAcrossReloads) {
    for (const Qt::SortOrder order : {Qt::DescendingOrder, Qt::AscendingOrder}) {
        SCOPED_TRACE(order == Qt::DescendingOrder ? "descending" : "ascending");
        Store store;
        QTableWidget* table = store.table("whitelist");
        // With sorting on, QTableWidget moves a row as soon as its cell in the sort column is set.
        // Cells filled in by row number could then land in different rows, which rowsOf would
        // report.
        table->sortItems(0, order);

        for (const char* path : {"/usr/bin/zoom", "/a/cam", "/opt/m/app"}) {
            store.controller.addToWhiteList(path, 0, 0);
        }

        // Ascending by character code: "/" comes before "p", so the three added paths precede the
        // defaults. Reversed, prc5 is first and "/a/cam" last.
        QStringList expected = {"/a/cam", "/opt/m/app", "/usr/bin/zoom", "prc1", "prc4", "prc5"};
        if (order == Qt::DescendingOrder) {
            std::reverse(expected.begin(), expected.end());
        }
        EXPECT_EQ(rowsOf(table), expected);
        EXPECT_EQ(sorted(pathsOf(store.controller.whiteListRecords())), sorted(expected));
    }
}

TEST(StoreLists, ReloadRestoresTheCurrentRowOnlyWhileItExistsAndRemoveFollowsIt) {
    Store store;
    QTableWidget* table = store.table("whitelist");
    QPushButton* remove = store.button("pushButton_2");
    store.controller.addToWhiteList("/usr/bin/cam", 0, 0);
    ASSERT_EQ(table->rowCount(), 4);

    // Row 3 is the last of the four rows. Column 1 is chosen on purpose: the reload brings back
    // the row but sets column 0.
    table->setCurrentCell(3, 1);
    store.controller.loadLists();
    EXPECT_EQ(table->currentRow(), 3);
    EXPECT_EQ(table->currentColumn(), 0);
    EXPECT_TRUE(remove->isEnabled());

    // Deleted behind the controller's back, which leaves rows 0 to 2. The remembered row 3 no
    // longer exists, so no row becomes current rather than a neighbour.
    store.sideExec("delete from tblprocess where path='/usr/bin/cam';");
    store.controller.loadLists();
    EXPECT_EQ(table->rowCount(), 3);
    EXPECT_EQ(table->currentRow(), -1);
    EXPECT_FALSE(remove->isEnabled());
}

TEST(StoreLists, RemoveButtonsDeleteTheSelectedProgramUntilTheListIsEmpty) {
    Store store;
    QTableWidget* table = store.table("blacklist");
    QPushButton* remove = store.button("pushButton_4");

    for (int left = table->rowCount(); left > 0; --left) {
        // Row 0 is chosen afresh in each round, because the rows below move up and a removal
        // leaves no row current.
        table->setCurrentCell(0, 1);
        ASSERT_TRUE(remove->isEnabled());
        // The text is copied before the click, since the removal rebuilds the table and the item
        // would be gone afterwards.
        const QString selected = table->item(0, 1)->text();
        remove->click();
        ASSERT_EQ(table->rowCount(), left - 1);
        EXPECT_FALSE(rowsOf(table).contains(selected));
        EXPECT_FALSE(pathsOf(store.controller.blackListRecords()).contains(selected));
    }

    EXPECT_TRUE(store.controller.blackListRecords().empty());
    EXPECT_FALSE(remove->isEnabled());
    EXPECT_EQ(store.storedRows(),
              (std::vector<std::string>{"prc1|1|0|-1|0", "prc4|1|0|-1|0", "prc5|1|0|-1|0"}));
    EXPECT_EQ(store.table("whitelist")->rowCount(), 3);
}

TEST(StoreLists, RemoveClickedTwiceRemovesOnlyTheChosenProgram) {
    Store store;
    for (const char* tableName : {"whitelist", "blacklist"}) {
        SCOPED_TRACE(tableName);
        QTableWidget* table = store.table(tableName);
        // Wrapped in std::string because == on two char pointers would compare addresses, not
        // names.
        QPushButton* remove =
            store.button(tableName == std::string("whitelist") ? "pushButton_2" : "pushButton_4");
        const QStringList before = rowsOf(table);
        // With a single row, a wrong second removal would have nothing to delete and would go
        // unnoticed.
        ASSERT_GE(before.size(), 2);
        table->setCurrentCell(0, 1);
        remove->click();
        // The first removal disables the button, and click() on a disabled button does nothing.
        // From prc2 and prc3, just the one in row 0 goes.
        remove->click();
        EXPECT_EQ(rowsOf(table), before.mid(1));
        // Nothing the user did not choose is current, and Remove waits for a new choice.
        EXPECT_EQ(table->currentRow(), -1);
        EXPECT_FALSE(remove->isEnabled());
    }
}

TEST(StoreLists, PathsWithQuotesAndAnyLettersRoundTripAsUtf8) {
    const char* const paths[] = {"/opt/it's/app", "/opt/カメラ/app", "/opt/Größe/app"};
    for (const bool white : {true, false}) {
        for (const char* path : paths) {
            SCOPED_TRACE(std::string(path) + (white ? " allowed" : " blocked"));
            // A new store for each of the six combinations, so the last stored row is the one just
            // added and kDefaultRows is the right end state.
            Store store;
            auto& controller = store.controller;
            // A reference to the controller's own list, so the checks below see each later add and
            // remove.
            const auto& list =
                white ? controller.whiteListRecords() : controller.blackListRecords();
            QTableWidget* table = store.table(white ? "whitelist" : "blacklist");
            const std::string status = white ? "1" : "0";

            // The last argument is the procid: the record and the stored row start with 41, and
            // updateProcId then turns the row's value into 42.
            white ? controller.addToWhiteList(path, 0, 41) : controller.addToBlackList(path, 0, 41);
            ASSERT_NE(recordIn(list, path), nullptr);
            EXPECT_EQ(recordIn(list, path)->procid, 41);
            EXPECT_TRUE(rowsOf(table).contains(path));

            controller.updateProcId(path, 42);
            controller.updateMessageCount(path, 1);
            // The newest row has the highest rowid and so comes last. For an allowed path it ends
            // in "|1|0|42|1": status, 0, new procid, new messagecount.
            EXPECT_EQ(store.storedRows().back(), std::string(path) + "|" + status + "|0|42|1");

            white ? controller.removeFromWhiteList(path) : controller.removeFromBlackList(path);
            EXPECT_EQ(recordIn(list, path), nullptr);
            EXPECT_FALSE(rowsOf(table).contains(path));
            EXPECT_EQ(store.storedRows(), kDefaultRows);
        }
    }
}

TEST(StoreLists, RowWrittenInLatin1IsReadBackAndRemovedThroughTheWindow) {
    Store store;
    // F6 and DF are ö and ß in Latin-1 but are not valid UTF-8 here. The literal is split after
    // \xDF because the escape would otherwise take the following "e" as another hex digit.
    store.sideExec("insert into tblprocess values(?,1,0,5,0);", {std::string("/opt/Gr\xF6\xDF"
                                                                             "e/cam")});
    store.controller.loadLists();
    const QString path = "/opt/Größe/cam";

    ASSERT_NE(recordIn(store.controller.whiteListRecords(), path), nullptr);
    EXPECT_EQ(recordIn(store.controller.whiteListRecords(), path)->procid, 5);
    QTableWidget* table = store.table("whitelist");
    // The row is looked up rather than assumed; indexOf gives -1 for a missing path, which the
    // next check stops at.
    const int row = static_cast<int>(rowsOf(table).indexOf(path));
    ASSERT_GE(row, 0);

    // The path held in the program is Unicode text, yet the update has to find the row by its
    // Latin-1 bytes, and must leave those bytes as they were.
    store.controller.updateProcId(path, 6);
    EXPECT_EQ(store.storedRows().back(),
              "/opt/Gr\xF6\xDF"
              "e/cam|1|0|6|0");

    table->setCurrentCell(row, 1);
    store.button("pushButton_2")->click();
    EXPECT_EQ(recordIn(store.controller.whiteListRecords(), path), nullptr);
    EXPECT_FALSE(rowsOf(table).contains(path));
    EXPECT_EQ(store.storedRows(), kDefaultRows);
}

TEST(StoreLists, PathsThatAreNotUtf8AreStoredAsTheirBytesAndStayApart) {
    Store store;
    const QString allowed = programText("/opt/bad\xFF\xFEname");
    const QString blocked = programText("/opt/bad\xFE\xFFname");
    store.controller.addToWhiteList(allowed, 0, 41);
    store.controller.addToBlackList(blocked, 0, 42);
    // Changes the allowed row alone, from 41 to 43; the blocked row keeps 42, which shows that the
    // two names were not mixed up.
    store.controller.updateProcId(allowed, 43);

    std::vector<std::string> expected = kDefaultRows;
    expected.insert(expected.end(),
                    {"/opt/bad\xFF\xFEname|1|0|43|0", "/opt/bad\xFE\xFFname|0|0|42|0"});
    EXPECT_EQ(store.storedRows(), expected);
    store.controller.loadLists();
    ASSERT_NE(recordIn(store.controller.whiteListRecords(), allowed), nullptr);
    EXPECT_EQ(recordIn(store.controller.whiteListRecords(), allowed)->procid, 43);
    EXPECT_EQ(recordIn(store.controller.whiteListRecords(), blocked), nullptr);
    EXPECT_TRUE(store.controller.isInWhiteList(allowed));
    EXPECT_FALSE(store.controller.isInWhiteList(blocked));
    EXPECT_TRUE(store.controller.isInBlackList(blocked));

    QTableWidget* table = store.table("blacklist");
    table->setCurrentCell(static_cast<int>(rowsOf(table).indexOf(blocked)), 1);
    store.button("pushButton_4")->click();
    // The blocked path was added last, so its row is the final one and the allowed row must
    // survive the click.
    expected.pop_back();
    EXPECT_EQ(store.storedRows(), expected);
    EXPECT_TRUE(store.controller.isInWhiteList(allowed));
}

TEST(StoreLists, RemovalDeletesEveryDuplicateOfItsStatusOnly) {
    Store store;
    // Five rows for one path: three allowed, one blocked, and one with status 2, which is shown in
    // neither list.
    for (const int status : {1, 0, 1, 2, 1}) {
        store.sideExec("insert into tblprocess values('/usr/bin/cam',?,0,0,0);", {status});
    }
    store.controller.loadLists();
    EXPECT_EQ(pathsOf(store.controller.whiteListRecords()).count("/usr/bin/cam"), 3);

    // One call deletes all three rows of status 1. The rows of status 0 and 2 stay, in their order
    // of insertion.
    store.controller.removeFromWhiteList("/usr/bin/cam");
    std::vector<std::string> expected = kDefaultRows;
    expected.insert(expected.end(), {"/usr/bin/cam|0|0|0|0", "/usr/bin/cam|2|0|0|0"});
    EXPECT_EQ(store.storedRows(), expected);
    EXPECT_FALSE(pathsOf(store.controller.whiteListRecords()).contains("/usr/bin/cam"));
    EXPECT_FALSE(rowsOf(store.table("whitelist")).contains("/usr/bin/cam"));
    EXPECT_TRUE(rowsOf(store.table("blacklist")).contains("/usr/bin/cam"));

    store.controller.removeFromBlackList("/usr/bin/cam");
    // The second entry from the end is the status 0 row, so the status 2 row is what remains of
    // the five.
    expected.erase(expected.end() - 2);
    EXPECT_EQ(store.storedRows(), expected);
    EXPECT_FALSE(rowsOf(store.table("blacklist")).contains("/usr/bin/cam"));
}

TEST(StoreLists, UpdateAndDeleteOfAnAbsentPathSucceedAndChangeNothing) {
    Store store;
    // Only the exact bytes match: no prefix, no other letter case, no trailing blank.
    for (const char* absent : {"/usr/bin/absent", "prc", "PRC1", "prc1 ", ""}) {
        SCOPED_TRACE(absent);
        // True means that the statement ran, not that a row was deleted.
        EXPECT_TRUE(store.controller.deleteWhiteListRecord(absent));
        EXPECT_TRUE(store.controller.deleteBlackListRecord(absent));
        store.controller.updateProcId(absent, 7);
        store.controller.updateMessageCount(absent, 1);
        EXPECT_EQ(store.storedRows(), kDefaultRows);
    }
}

TEST(StoreLists, FailedStatementsLeaveListsAndTablesUntouched) {
    using Controller = CAccessController;
    // Each case breaks the database with sideSql, then tries the plain record call and the call
    // that also refreshes the lists. A dropped table fails when the statement is prepared; the
    // trigger lets it be prepared and fails it on stepping, so both points of failure are covered.
    const struct {
        const char* name;
        const char* sideSql;
        std::function<bool(Controller&)> record;
        std::function<void(Controller&)> change;
        QString reason;  // SQLite's
    } cases[] = {
        {"insert, table gone", "drop table tblprocess;",
         [](Controller& c) { return c.insertWhiteListRecord("/usr/bin/cam", 0, 1); },
         [](Controller& c) { c.addToWhiteList("/usr/bin/cam", 0, 1); },
         "no such table: tblprocess"},
        {"insert refused while stepping",
         "CREATE TRIGGER refuse BEFORE INSERT ON tblprocess BEGIN SELECT RAISE(ABORT,'no'); END;",
         [](Controller& c) { return c.insertBlackListRecord("/usr/bin/cam", 0, 1); },
         [](Controller& c) { c.addToBlackList("/usr/bin/cam", 0, 1); }, "no"},
        {"delete, table gone", "drop table tblprocess;",
         [](Controller& c) { return c.deleteBlackListRecord("prc2"); },
         [](Controller& c) { c.removeFromBlackList("prc2"); }, "no such table: tblprocess"},
        {"delete refused while stepping",
         "CREATE TRIGGER refuse BEFORE DELETE ON tblprocess BEGIN SELECT RAISE(ABORT,'no'); END;",
         [](Controller& c) { return c.deleteWhiteListRecord("prc1"); },
         [](Controller& c) { c.removeFromWhiteList("prc1"); }, "no"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store store;
        // A reload would replace every record and every table cell.
        const auto snapshot = [&] {
            // Collects addresses rather than texts: a reload of unchanged rows would give equal
            // texts but new objects.
            std::vector<const void*> objects;
            for (const auto* list :
                 {&store.controller.whiteListRecords(), &store.controller.blackListRecords()}) {
                for (const auto& record : *list) {
                    objects.push_back(record.get());
                }
            }
            for (const char* name : {"whitelist", "blacklist"}) {
                QTableWidget* table = store.table(name);
                for (int row = 0; row < table->rowCount(); ++row) {
                    objects.push_back(table->item(row, 0));
                    objects.push_back(table->item(row, 1));
                }
            }
            return objects;
        };
        const auto before = snapshot();
        store.sideExec(c.sideSql);

        // No answerer exists yet, so this call has to report its failure by returning false,
        // without a message box.
        EXPECT_FALSE(c.record(store.controller));
        {
            // A removal that failed is told (adding is told by the decision that asks for it).
            const bool removal = std::string(c.name).starts_with("delete");
            // One OK is prepared for a removal and none for an insert, so the count of boxes seen
            // must be 1 or 0.
            ModalAnswerer answerer(removal ? std::initializer_list{ModalAnswerer::press("OK")}
                                           : std::initializer_list<ModalAnswerer::Answer>{});
            c.change(store.controller);
            EXPECT_TRUE(answerer.finished());
            EXPECT_EQ(answerer.seen().size(), removal ? 1 : 0);
        }

        // The same objects in the same places mean that the failed change triggered no reload.
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(pathsOf(store.controller.whiteListRecords()),
                  QStringList({"prc1", "prc4", "prc5"}));
        EXPECT_EQ(pathsOf(store.controller.blackListRecords()), QStringList({"prc2", "prc3"}));
    }
}

TEST(StoreLists, UpdatesReachTheRecordsOnlyAtTheNextReload) {
    Store store;
    store.controller.addToWhiteList("/usr/bin/cam", 0, 41);
    // Kept across the two updates below to show that they leave this very object in the list,
    // still with messagecount 0 and procid 41.
    const ProcessRecord* record = recordIn(store.controller.whiteListRecords(), "/usr/bin/cam");
    ASSERT_NE(record, nullptr);

    store.controller.updateMessageCount("/usr/bin/cam", 1);
    store.controller.updateProcId("/usr/bin/cam", 42);
    EXPECT_EQ(recordIn(store.controller.whiteListRecords(), "/usr/bin/cam"), record);
    EXPECT_EQ(record->messagecount, 0);
    EXPECT_EQ(record->procid, 41);

    store.controller.loadLists();
    // Looked up again because loadLists has replaced the records and the old pointer no longer
    // points to one. The new record carries the stored values 1 and 42.
    record = recordIn(store.controller.whiteListRecords(), "/usr/bin/cam");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->messagecount, 1);
    EXPECT_EQ(record->procid, 42);
}

// FAILS with the current openDatabase: sqlite3_open creates an empty "morvane.db" when
// the first statement runs before the database exists (openStore after a failed
// createDatabase, e.g. on a full disk). Every later createDatabase takes that file,
// which has no tables, for the database, so the lists and the installation flag are
// never recovered. The long-lived connection must not create the file.
TEST(StoreLists, AStatementBeforeTheDatabaseExistsLeavesItsCreationToCreateDatabase) {
    // Closed keeps the constructor from calling openStore, so loadLists below is the first call to
    // touch the database.
    Store store(Store::Start::Closed);
    // The folder is made by hand because SQLite can create a file but not the folder it lies in;
    // without it, the case this test is about could not arise.
    fs::create_directories(store.directory / "morvane");

    store.controller.loadLists();
    EXPECT_TRUE(store.controller.whiteListRecords().empty());

    EXPECT_TRUE(store.controller.createDatabase());
    EXPECT_EQ(store.storedRows(), kDefaultRows);
}

}  // namespace
