#pragma once
// The table model of one pane of the transfer window.
#include <QAbstractTableModel>

#include "ftp/FtpPane.h"

// One pane's rows as the grid shows them; cell values are asked for on demand.
class FtpPaneModel : public QAbstractTableModel {
public:
    FtpPaneModel(FtpPane& pane, QObject* parent) : QAbstractTableModel(parent), pane_(pane) {}
    int rowCount(const QModelIndex& = QModelIndex()) const override {
        return int(pane_.rows.size());
    }
    int columnCount(const QModelIndex& = QModelIndex()) const override { return 4; }
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;
    void reset() {
        beginResetModel();
        endResetModel();
    }
    void rowChanged(int row) { emit dataChanged(index(row, 0), index(row, 3)); }
    void allChanged() {
        if (!pane_.rows.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, 3));
    }
    void headersChanged() { emit headerDataChanged(Qt::Horizontal, 0, 3); }

private:
    FtpPane& pane_;
};
