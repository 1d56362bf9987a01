// Names and messages from a peer or a user show as they are in every dialog that shows them: a
// computer named with markup is neither bold nor decoded, and its line breaks stay.
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTextDocument>
#include <functional>

#include "ViewerTestSupport.h"
#include "directory/FakeDirectoryLink.h"
#include "directory/MainWindow.h"
#include "ui/StatusWindow.h"
#include "ui/Toast.h"
#include "ui/UiUtils.h"

namespace {

// The name holds a tag, an entity and a quote. Rendering it as rich text, or decoding it, changes
// the string that is shown, so the test can tell the difference.
const QString kName = QStringLiteral("PC<b>X</b>&amp;\"q");

// What a label puts on the screen: its markup rendered when Qt takes the text for rich text.
QString shownText(const QLabel* l) {
    // Follows QLabel's own rule: AutoText counts as rich only when Qt::mightBeRichText says so.
    // Rich text is rendered through QTextDocument to get its plain form.
    const bool rich = l->textFormat() == Qt::RichText ||
                      (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
    if (!rich) return l->text();
    QTextDocument doc;
    doc.setHtml(l->text());
    return doc.toPlainText();
}

// Empty labels are skipped and the rest are joined with newlines in findChildren order. The
// multi-line expectations below depend on that order.
QString shownTexts(const QWidget* w) {
    QStringList out;
    for (const QLabel* l : w->findChildren<QLabel*>())
        if (!l->text().isEmpty()) out << shownText(l);
    return out.join('\n');
}

// Reads the labels of the next modal dialog, then closes it.
class ModalLabels {
public:
    // The timer has to exist before the call that opens the modal dialog. It then fires inside
    // that dialog's own event loop, every 10 ms, until a modal QDialog is active.
    ModalLabels() {
        auto* timer = new QTimer;
        timer->setInterval(10);
        // The lambda keeps its own copy of the shared pointer, so what it writes is the same
        // QString that text() reads once the modal call has returned.
        auto text = text_;
        QObject::connect(timer, &QTimer::timeout, [text, timer] {
            auto* dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dlg) return;
            *text = shownTexts(dlg);
            timer->stop();
            timer->deleteLater();
            // Rejecting the dialog ends its event loop, so the blocked call under test returns.
            dlg->done(QDialog::Rejected);
        });
        timer->start();
    }
    QString text() const { return *text_; }

private:
    std::shared_ptr<QString> text_ = std::make_shared<QString>();
};

class PlainTextDialogs : public ViewerSession {};

TEST_F(PlainTextDialogs, AComputerNamedWithMarkupShowsLiterallyEverywhere) {
    // The address is appended to the name; the Connection Info row expects the name and the
    // address on separate lines.
    d.name = (kName + " (10.0.0.7)").toStdString();
    d.after = [this](ScriptConn& c) { AnswerFullRequests(c, d); };
    server = std::make_unique<ScriptedServer>([this](ScriptConn& c) { ServeDesktop(c, d); });
    make(server->port());
    v->connection->nickname = kName.toStdString();
    v->connectSession();
    // The status window is read straight after connecting, before events are pumped, while it
    // still shows the connection step.
    QString status;
    for (QWidget* t : QApplication::topLevelWidgets())
        if (auto* s = qobject_cast<StatusWindow*>(t)) status = shownTexts(s);
    ASSERT_TRUE(PumpUntil([&] { return v->isVisible() && v->session()->imageChanged(); }));

    struct Row {
        const char* dialog;
        std::function<QString()> show;
        QString expected;
    };
    // Rows run in order against the same session, so a row must leave the viewer usable for the
    // rows after it.
    const Row rows[] = {
        {"status window", [&] { return status; }, kName},
        {"Connection Info",
         [&] {
             ModalLabels box;
             v->mnuConnectionInfoClick();
             return box.text();
         },
         kName + "\n" + kName + "\n(10.0.0.7)\n"},
        {"close question",
         [&] {
             v->close();
             if (!v->closeQuestionBox) return QString();
             const QString t = shownTexts(v->closeQuestionBox);
             // Answering No keeps the session open for the rows that follow.
             v->closeQuestionBox->button(QMessageBox::No)->click();
             return t;
         },
         "<" + kName + ">\n\nDisconnect ?"},
        {"password prompt",
         [&] {
             ModalLabels box;
             std::string password;
             v->askPassword("Password for " + kName.toStdString(), password);
             return box.text();
         },
         "Password for " + kName},
        {"information box",
         [&] {
             ModalLabels box;
             v->showInfo("Cannot reach " + kName.toStdString() + "\nRetry later");
             return box.text();
         },
         "Cannot reach " + kName + "\nRetry later"},
        {"yes/no question",
         [&] {
             ModalLabels box;
             askYesNo("Close " + kName + "?", 1);
             return box.text();
         },
         "Close " + kName + "?"},
        {"text question",
         [&] {
             ModalLabels box;
             QString value;
             askForText("", "New name for " + kName, value);
             return box.text();
         },
         "New name for " + kName},
        {"main window (a branded text)",
         [&] {
             QTemporaryDir brandDir;
             QFile f(QDir(brandDir.path()).filePath("brand.ini"));
             if (!f.open(QIODevice::WriteOnly)) return QString();
             // An INI value ends at ";": the branded text has markup without it.
             f.write("[BRAND]\ntext_admin=Help for <b>X</b> &amp more\n");
             f.close();
             FakeDirectoryLink link;
             MainWindow main(&link, false, brandDir.path(), clock);
             // Automatic timers are off and endApplication is an empty function, so building and
             // destroying the window inside the lambda stays local to this row.
             main.setTimersAutomatic(false);
             main.endApplication = [] {};
             main.show();
             return shownText(main.infoLabel);
         },
         "Help for <b>X</b> &amp more"},
        {"toast",
         [&] {
             Toast toast(v.get());
             toast.showText(kName);
             return shownText(&toast);
         },
         kName},
    };
    for (const Row& r : rows) {
        const QString shown = r.show();
        // contains is used rather than equality because a dialog can show more labels than the one
        // under test.
        EXPECT_TRUE(shown.contains(r.expected)) << r.dialog << " shows: " << shown.toStdString();
    }
}

}  // namespace
