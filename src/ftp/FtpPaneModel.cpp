/*
 * Shows an FtpPane through Qt's table model interface without copying its rows. Column 0 shows
 * only the folder or file icon, columns 1 to 3 show name, size and date, and headers show the
 * pane's sort arrow. Whoever changes pane rows must call reset or the changed signals, because the
 * model reads the pane on every request.
 */
#include "ftp/FtpPaneModel.h"

#include <QApplication>
#include <QColor>
#include <QStyle>

#include "ftp/FtpProtocol.h"
#include "ui/UiUtils.h"

QVariant FtpPaneModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(pane_.rows.size())) return {};
    const FtpFileRecord& record = pane_.rows[size_t(index.row())];
    // Marked rows are painted yellow in every column, whatever the display role.
    if (role == Qt::BackgroundRole && record.selected) return QColor(Qt::yellow);
    if (role == Qt::DecorationRole && index.column() == 0)
        return QApplication::style()->standardIcon(record.icon == 0 ? QStyle::SP_DirIcon
                                                                    : QStyle::SP_FileIcon);
    // Only display text follows. Any other role, and the icon role outside column 0, gets an empty
    // value.
    if (role != Qt::DisplayRole) return {};
    switch (index.column()) {
        case 1:
            return record.name;
        case 2:
            return record.folder ? QStringLiteral("Folder")
                                 : QString::fromStdString(ftp::formatSize(uint64_t(record.size)));
        case 3:
            return record.date;
        default:
            return {};
    }
}

QVariant FtpPaneModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case 1:
            return FtpPane::headerText(QStringLiteral("Name"), u'N', pane_.sortMode);
        case 2:
            return FtpPane::headerText(QStringLiteral("Size"), u'S', pane_.sortMode);
        case 3:
            return FtpPane::headerText(QStringLiteral("Modified"), u'D', pane_.sortMode);
        default:
            // Section 0 holds the icon column and has no title.
            return QString();
    }
}
