#include "ftp/FtpPaneModel.h"

#include <QApplication>
#include <QColor>
#include <QStyle>

#include "ui/UiUtils.h"

QVariant FtpPaneModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(pane_.rows.size())) return {};
    const FtpFileRecord& r = pane_.rows[size_t(index.row())];
    if (role == Qt::BackgroundRole && r.selected) return QColor(Qt::yellow);
    if (role == Qt::DecorationRole && index.column() == 0)
        return QApplication::style()->standardIcon(r.icon == 0 ? QStyle::SP_DirIcon
                                                               : QStyle::SP_FileIcon);
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case 1:
            return r.name;
        case 2:
            return r.folder ? QStringLiteral("Folder") : FormatSize(3, uint64_t(r.size));
        case 3:
            return r.date;
        default:
            return {};
    }
}

QVariant FtpPaneModel::headerData(int section, Qt::Orientation o, int role) const {
    if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case 1:
            return FtpPane::headerText(QStringLiteral("Name"), u'N', pane_.sortMode);
        case 2:
            return FtpPane::headerText(QStringLiteral("Size"), u'S', pane_.sortMode);
        case 3:
            return FtpPane::headerText(QStringLiteral("Modified"), u'D', pane_.sortMode);
        default:
            return QString();
    }
}
