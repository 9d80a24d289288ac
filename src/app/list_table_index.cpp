/*
 * Answers path lookups from a set that is filled lazily: the table's signals only raise a flag,
 * and the next lookup rescans, so a burst of changes costs one scan. A lookup on another table
 * first moves the connections over to it.
 */
#include "list_table_index.h"

#include <QAbstractItemModel>
#include <QTableWidget>

ListTableIndex::~ListTableIndex() {
    forget();
}

void ListTableIndex::forget() {
    for (const QMetaObject::Connection& connection : connections_) {
        QObject::disconnect(connection);
    }
    connections_.clear();
    // paths_ keeps its old entries here; the raised flag makes the next lookup clear them before
    // use.
    table_ = nullptr;
    stale_ = true;
}

void ListTableIndex::follow(QTableWidget* table) {
    forget();
    table_ = table;
    const QAbstractItemModel* model = table->model();
    const auto markStale = [this] { stale_ = true; };
    connections_ = {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, table, markStale),
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, table, markStale),
        QObject::connect(model, &QAbstractItemModel::columnsRemoved, table, markStale),
        QObject::connect(model, &QAbstractItemModel::dataChanged, table, markStale),
        QObject::connect(model, &QAbstractItemModel::modelReset, table, markStale),
        QObject::connect(table, &QObject::destroyed, table, markStale),
    };
}

QString ListTableIndex::key(const QString& path) const {
    return ignoreCase_ ? path.toUpper() : path;
}

bool ListTableIndex::contains(QTableWidget* table, const QString& path) {
    if (table == nullptr) {
        return false;
    }
    // table_ turns null when its table is destroyed, so a new table at the same address is still
    // followed afresh.
    if (table != table_) {
        follow(table);
    }
    if (stale_) {
        paths_.clear();
        for (int row = 0; row < table->rowCount(); ++row) {
            // A cell that was never set has no item, and its row adds nothing.
            if (const QTableWidgetItem* item = table->item(row, 1)) {
                paths_.insert(key(item->text()));
            }
        }
        stale_ = false;
    }
    return paths_.contains(key(path));
}
