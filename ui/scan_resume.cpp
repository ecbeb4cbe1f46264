// The window's side of resumable scans: a scan into a destination folder keeps its session there,
// and Scan offers to resume a session of the chosen source that an interrupted scan (of the window
// or of the command line) left behind.
#include <unistd.h>

#include <QListWidget>
#include <QMessageBox>

#include "engine/scan/saving.h"
#include "ui/file_list.h"
#include "ui/main_window.h"

namespace quarrix::ui {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

}  // namespace

bool WindowHost::checkpointDue() const {
    return w_.session_ && w_.session_->due();
}

void WindowHost::scanCheckpoint(const ScanPosition& at) {
    if (!w_.session_) return;
    w_.session_->checkpoint(at, w_.s_);
    if (std::string why = w_.session_->takeError(); !why.empty())
        message(why + " (the scan goes on, but cannot be resumed if it is interrupted)", Icon::Exclamation);
}

bool MainWindow::ask(const QString& text) {
    if (questionAsker_) return questionAsker_(text);
    return QMessageBox::question(this, "Quarrix", text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::Yes) == QMessageBox::Yes;
}

std::optional<ScanPosition> MainWindow::prepareSession(bool& go) {
    go = true;
    session_.reset();
    // Without a folder there is nowhere to keep a session; a scan that cannot run keeps none either.
    if (s_.destinationFolder.empty() || !s_.driveHandle.valid() || shownDrive_ < 0 ||
        shownDrive_ >= static_cast<int>(drives_.size()) || s_.sectorsPerBlock <= 0 || s_.blockCount <= 0 ||
        s_.scanArea == 0)
        return {};
    // A second scan into this folder, of another window or of the command line, would remove the
    // running one's session and write over its report: this one does not start.
    std::string lockRefusal;
    std::unique_ptr<disk::FolderLock> lock =
        disk::FolderLock::take(s_.destinationFolder, "quarrix (the window)", lockRefusal);
    if (!lock) {
        showMessage(qs(lockRefusal), Icon::Error);
        go = false;
        return {};
    }
    const DriveEntry& d = drives_[shownDrive_];
    ScanSession now;
    std::string readError;
    now.source = identifySource(s_.driveHandle, d.path.toStdString(), d.partition, readError);
    if (!readError.empty()) showMessage(qs(readError), Icon::None);
    now.settings = sessionSettings(host_, s_);
    takeGeometry(now, s_);

    const std::string path = sessionPathIn(s_.destinationFolder);
    ScanSession earlier;
    std::string error;
    std::optional<ScanPosition> resume;
    // A session of another source is simply replaced: it is not this drive's to offer.
    if (readSession(path, earlier, error, now.source.size) == SessionRead::Ok &&
        earlier.source.path == now.source.path && earlier.source.partition == now.source.partition) {
        const std::string why = sessionMismatch(earlier, now);
        const QString where = "The destination folder holds an interrupted scan of this drive";
        if (why.empty()) {
            const std::int64_t reached = fixedWholePart(earlier.reached.blockIndex);
            const std::int64_t blocks = std::max<std::int64_t>(1, fixedWholePart(earlier.blockCount));
            const QString text = where + QString(
                                             ": it reached block %1 of %2 (%3%) and found %4 file(s).\n\n"
                                             "Resume it? No starts a new scan.")
                                             .arg(reached)
                                             .arg(blocks)
                                             .arg(reached * 100 / blocks)
                                             .arg(earlier.reached.filesDetected);
            if (ask(text)) {
                resume = earlier.reached;
                now.files = earlier.files;
                now.held = earlier.held;
            }
        } else if (!ask(where + " that cannot be resumed now: " + qs(why) +
                        ".\n\nStart a new scan? No leaves it, to be resumed with its own settings.")) {
            go = false;
            return {};
        }
    }
    if (!resume) ::unlink(path.c_str());
    removeLeftoverParts(s_.destinationFolder);
    removeStaleSessionTemps(s_.destinationFolder);
    if (resume) {
        // The files listed before the interruption come back to the list; saved ones are in the folder.
        for (const SessionEntry& f : now.files)
            if (f.state == SessionEntry::State::Listed) LstFiles->addItem(QString::number(f.sector));
    }
    session_ = std::make_unique<SessionRecorder>(path, std::move(now), checkpointInterval_);
    session_->holdFolderLock(std::move(lock));
    return resume;
}

void MainWindow::finishSession() {
    if (!session_) return;
    // Cancelled: the session goes on from where the scan stopped. Stopped at the item limit: it
    // keeps its last point to resume from.
    // A scan whose area was cut at the drive's end finished too: its blocks past the end hold nothing.
    if (s_.stoppedAt) {
        session_->writeNow(*s_.stoppedAt, s_);
        if (std::string why = session_->takeError(); !why.empty()) showMessage(qs(why), Icon::Exclamation);
    } else if (s_.scanFinished) {
        session_->remove();
    }
    session_.reset();
}

}  // namespace quarrix::ui
