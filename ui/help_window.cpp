#include "ui/help_window.h"

#include <QAbstractTextDocumentLayout>
#include <QDialogButtonBox>
#include <QFile>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QVBoxLayout>

// The manual lives in a resource of this static library: named here, it is linked in.
static void loadManualResource() {
    Q_INIT_RESOURCE(manual);
}

namespace quarrix::ui {

QString HelpWindow::manualText() {
    loadManualResource();
    QFile f(QStringLiteral(":/quarrix/manual.md"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

HelpWindow::HelpWindow(QWidget* parent) : QDialog(parent) {
    setObjectName("HelpWindow");
    setWindowTitle("Quarrix help");
    auto* l = new QVBoxLayout(this);
    Browser = new QTextBrowser(this);
    Browser->setObjectName("Browser");
    Browser->setOpenExternalLinks(true);
    const QString text = manualText();
    if (text.isEmpty())
        Browser->setPlainText("The manual is missing from this build.");
    else
        Browser->setMarkdown(text);
    l->addWidget(Browser, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::hide);
    l->addWidget(buttons);
    // About 90 characters a line and 40 lines, within the screen the window is on.
    const QFontMetrics fm = fontMetrics();
    resize(fm.averageCharWidth() * 95, fm.lineSpacing() * 40);
}

bool HelpWindow::showSection(const QString& heading) {
    QTextDocument* doc = Browser->document();
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        if (b.blockFormat().headingLevel() == 0 || b.text().trimmed() != heading) continue;
        // The heading at the top of the view, not merely somewhere on screen.
        QTextCursor c(b);
        Browser->setTextCursor(c);
        const int top = static_cast<int>(doc->documentLayout()->blockBoundingRect(b).top());
        Browser->verticalScrollBar()->setValue(top);
        return true;
    }
    return false;
}

}  // namespace quarrix::ui
