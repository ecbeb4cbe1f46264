#include "ui/help_window.h"

#include <QDialogButtonBox>
#include <QFile>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

// The manual lives in a resource of this static library: named here, it is linked in.
static void loadManualResource() { Q_INIT_RESOURCE(manual); }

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

}  // namespace quarrix::ui
