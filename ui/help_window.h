// The user manual, shipped inside the program: the user's part of the README, shown in a window of
// its own, so Help works without a network, a browser or an installed documentation folder.
#pragma once

#include <QDialog>

class QTextBrowser;

namespace quarrix::ui {

class HelpWindow : public QDialog {
    Q_OBJECT
public:
    explicit HelpWindow(QWidget* parent = nullptr);
    // The manual's text, as Markdown; empty only if the build lost it.
    static QString manualText();
    // Scrolls the manual to the heading with this text; false when it has none.
    bool showSection(const QString& heading);
    // The heading of the manual's part about the window, where Help opens.
    static constexpr const char* kWindowSection = "The window";

    QTextBrowser* Browser = nullptr;
};

}  // namespace quarrix::ui
