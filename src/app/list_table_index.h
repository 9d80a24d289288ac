#pragma once

#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QSet>
#include <QString>

class QTableWidget;

// The program paths in column 1 of a list table, so that a lookup needs no scan of every
// row. The table stays the truth: the index follows it and is rebuilt after any change
// of its rows or cells.
class ListTableIndex {
public:
    explicit ListTableIndex(bool ignoreCase) : ignoreCase_(ignoreCase) {}
    ~ListTableIndex();
    ListTableIndex(const ListTableIndex&) = delete;
    ListTableIndex& operator=(const ListTableIndex&) = delete;

    // Whether some row of the table holds the path in column 1.
    bool contains(QTableWidget* table, const QString& path);

private:
    void follow(QTableWidget* table);
    void forget();
    QString key(const QString& path) const;

    bool ignoreCase_;
    QPointer<QTableWidget> table_;
    QList<QMetaObject::Connection> connections_;
    bool stale_ = true;
    QSet<QString> paths_;
};
